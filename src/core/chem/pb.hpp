// A minimal reader of the Protocol Buffers wire format: enough to walk the
// fields of a message and read varints and length-delimited payloads.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace kalvane::core::chem::pb {

enum class WireType : uint8_t { Varint = 0, Fixed64 = 1, Len = 2, Fixed32 = 5 };

struct Field {
    uint32_t number = 0;
    WireType type = WireType::Varint;
    uint64_t varint = 0;      // Varint, Fixed64 and Fixed32 values
    std::string_view bytes;   // Len payload
};

// Iterates the fields of one message. next() returns false at the end; a
// malformed message sets failed() and stops.
class Reader {
public:
    explicit Reader(std::string_view message) : data_(message) {}
    bool next(Field& field);
    bool failed() const { return failed_; }

private:
    std::optional<uint64_t> read_varint();
    std::string_view data_;
    size_t pos_ = 0;
    bool failed_ = false;
};

}  // namespace kalvane::core::chem::pb
