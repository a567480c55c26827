/*
 * Walks one protocol-buffer message field by field. next() reads a varint key, takes the field
 * number from key >> 3 and the wire type from key & 7, reads that type's value and moves pos_ past
 * it. A truncated or unsupported field latches failed_, after which next() keeps returning false.
 * A false return with failed() unset therefore means a clean end.
 */
#include "core/chem/pb.hpp"

#include <cstring>

namespace kalvane::core::chem::pb {

// Seven payload bits per byte, low group first: 0xAC 0x02 gives 44 | 2 << 7 = 300. The loop reads
// at most ten bytes.
std::optional<uint64_t> Reader::read_varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (pos_ >= data_.size()) return std::nullopt;
        auto b = static_cast<uint8_t>(data_[pos_++]);
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) return v;
    }
    return std::nullopt;  // more than ten bytes
}

bool Reader::next(Field& f) {
    if (failed_ || pos_ >= data_.size()) return false;
    auto fail = [&] {
        failed_ = true;
        return false;
    };
    auto key = read_varint();
    if (!key) return fail();
    f.number = static_cast<uint32_t>(*key >> 3);
    if (f.number == 0) return fail();
    // Cleared so that no value from the previous field survives into one of a different wire type.
    f.bytes = {};
    f.varint = 0;
    switch (*key & 7) {
        case 0: {
            auto v = read_varint();
            if (!v) return fail();
            f.type = WireType::Varint;
            f.varint = *v;
            return true;
        }
        case 1:
            if (data_.size() - pos_ < 8) return fail();
            f.type = WireType::Fixed64;
            std::memcpy(&f.varint, data_.data() + pos_, 8);  // little-endian hosts only
            pos_ += 8;
            return true;
        case 2: {
            auto len = read_varint();
            // The length is compared with the bytes left before any cast, so an oversized length
            // fails instead of wrapping. bytes is a view into the message.
            if (!len || *len > data_.size() - pos_) return fail();
            f.type = WireType::Len;
            f.bytes = data_.substr(pos_, static_cast<size_t>(*len));
            pos_ += static_cast<size_t>(*len);
            return true;
        }
        case 5: {
            if (data_.size() - pos_ < 4) return fail();
            uint32_t v;
            std::memcpy(&v, data_.data() + pos_, 4);
            f.type = WireType::Fixed32;
            f.varint = v;
            pos_ += 4;
            return true;
        }
        default:
            return fail();  // groups (3, 4) and unknown wire types
    }
}

}  // namespace kalvane::core::chem::pb
