// Minimal reader for NumPy .npz archives (ZIP container, stored members,
// .npy v1-v3 headers): enough to read small numeric arrays by name.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kalvane::io {

struct NpyArray {
    std::string descr;            // e.g. "<i8"
    bool fortran_order = false;
    std::vector<uint64_t> shape;  // empty for a 0-d array
    std::vector<unsigned char> data;

    uint64_t element_count() const;
};

class NpzArchive {
public:
    // Reads the archive's directory; throws IoFailure on open/read errors and
    // on a damaged or unsupported container.
    explicit NpzArchive(const std::string& path);

    // The array stored under `name` (the member "name.npy"); none when absent,
    // compressed or malformed.
    std::optional<NpyArray> array(const std::string& name) const;

private:
    struct Member {
        std::string name;
        uint16_t method = 0;
        uint64_t compressed_size = 0;
        uint64_t local_offset = 0;
    };
    std::vector<unsigned char> bytes_;
    std::vector<Member> members_;
};

// Parses one .npy image; none when malformed.
std::optional<NpyArray> parse_npy(const unsigned char* data, size_t size);

// One integer stored as an int64 scalar, int64 array of length 1, int32 scalar
// or int32 array of length 1 (tried in that order); none otherwise.
std::optional<uint64_t> npz_scalar_as_u64(const NpzArchive& archive, const std::string& name);

}  // namespace kalvane::io
