// XTC frame decoding: the header layout, the compressed-coordinate encoding
// (both the 1995 and the 2023 frame magic) and sequential/positioned access.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "io/xdr.hpp"

namespace kalvane::io {

constexpr int32_t kXtcMagic = 1995;
constexpr int32_t kXtcMagicLarge = 2023;

struct XtcHeader {
    int32_t magic = 0;
    uint32_t natoms = 0;
    uint32_t step = 0;
    float time = 0.0f;
    std::array<float, 9> box{};
};

struct XtcFrame {
    uint32_t step = 0;
    float time = 0.0f;
    std::array<float, 9> box{};  // row i = box vector i, nanometres
    float precision = 1000.0f;
    std::vector<float> positions;  // x, y, z per atom, nanometres
};

// Decodes XTC frames from one open file; the file position is the decoder's.
class XtcDecoder {
public:
    explicit XtcDecoder(const std::string& path, size_t buffer_size = InputFile::kDefaultBuffer);

    void rewind() { file_.seek(0); }
    uint64_t tell() const { return file_.tell(); }

    // Fields up to the repeated atom count. Short read: IoFailure(UnexpectedEof);
    // a bad magic or inconsistent counts: IoFailure(InvalidData).
    XtcHeader read_header();
    // Moves past the coordinate block of the frame whose header was just read,
    // without decoding or checking that the bytes exist; returns the new position.
    uint64_t skip_positions(const XtcHeader& header);

    XtcFrame read_frame_at(uint64_t offset);
    XtcFrame read_frame_here();
    // Decodes the frame at the current position into `frame`, reusing its storage.
    void read_frame_into(XtcFrame& frame);
    // Frames from the current position until the file ends; a last frame cut
    // short is dropped; any other failure is thrown. `data_end`, when given,
    // receives the offset where the last complete frame ends.
    std::vector<XtcFrame> read_all_frames(uint64_t* data_end = nullptr);

    InputFile& file() { return file_; }

private:
    // Byte count of a compressed coordinate block: 4 bytes, or 8 in large-file frames.
    uint64_t read_block_size(uint32_t magic);

    InputFile file_;
    std::vector<unsigned char> compressed_;
    uint64_t known_size_ = 0;
};

// Decodes a compressed coordinate block (the bytes after the byte count).
// `data` must be followed by at least 32 readable zero bytes.
void xtc_decompress(const unsigned char* data, uint64_t nbytes, uint32_t natoms, const int32_t minint[3],
                    const int32_t maxint[3], int32_t smallidx, float precision, float* out);

}  // namespace kalvane::io
