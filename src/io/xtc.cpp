/*
 * Decodes XTC frames: a 56-byte header followed either by up to nine raw big-endian coordinates or
 * by a compressed block of bit-packed integers. XtcDecoder reads the header and block size through
 * its InputFile and checks that the block's bytes exist. It then copies them into a zero-padded
 * scratch buffer and passes them to xtc_decompress, which walks a BitReader over them. Each atom
 * is either a full-range integer triple or, inside a run, a small delta from the previous atom.
 * The width of those deltas moves up and down the kMagicInts table as the runs direct, and the
 * decoded integers are scaled by 1/precision into floats.
 */
#include "io/xtc.hpp"
#include "io/xtc_tables.hpp"

#include <cstring>

namespace kalvane::io {

namespace {

using xtc_tables::kFirstIdx;
using xtc_tables::kLastIdx;
using xtc_tables::kMagicInts;
using xtc_tables::bits_for;
using xtc_tables::bits_for_product;
// Zero bytes after the block: one decoder step reads at most 21 bytes past a
// position that is still inside the block (8-byte loads included).
constexpr size_t kPadding = 32;

// MSB-first bit stream over a zero-padded buffer.
struct BitReader {
    const unsigned char* data;
    uint64_t pos = 0;  // in bits

    // Loads the eight bytes starting at the byte that holds pos, shifts out the 0–7 bits already
    // consumed and keeps the top n bits. Because at least 57 bits remain after that shift, bits64
    // stops at 57 and the buffer needs padding past its end. n == 0 is handled separately because
    // shifting a 64-bit value by 64 is undefined.
    uint32_t bits(int n) {  // 0 <= n <= 32
        if (n == 0) return 0;
        uint64_t w = load_be64(data + (pos >> 3)) << (pos & 7);
        pos += static_cast<uint64_t>(n);
        return static_cast<uint32_t>(w >> (64 - n));
    }
    uint64_t bits64(int n) {  // 0 <= n <= 57
        if (n == 0) return 0;
        uint64_t w = load_be64(data + (pos >> 3)) << (pos & 7);
        pos += static_cast<uint64_t>(n);
        return w >> (64 - n);
    }
};

// Reads three integers packed as one mixed-radix number of `nbits` bits, stored
// least significant byte first.
template <typename Wide>
inline void unpack3(BitReader& br, int nbits, const uint32_t sizes[3], uint32_t out[3]) {
    // Whole bytes come first, each shifted eight bits above the one before, and a final partial
    // group goes on top. The result is then split by repeated division, with z as the lowest
    // digit. With sizes {10, 20, 30}, the value 1234 gives z = 4; the quotient 41 then gives y = 1
    // and x = 2.
    Wide v = 0;
    int shift = 0;
    while (nbits > 8) {
        v |= static_cast<Wide>(br.bits(8)) << shift;
        shift += 8;
        nbits -= 8;
    }
    if (nbits > 0) v |= static_cast<Wide>(br.bits(nbits)) << shift;
    out[2] = static_cast<uint32_t>(v % sizes[2]);
    v /= sizes[2];
    out[1] = static_cast<uint32_t>(v % sizes[1]);
    v /= sizes[1];
    out[0] = static_cast<uint32_t>(v);
}

inline void receive_ints(BitReader& br, int nbits, const uint32_t sizes[3], uint32_t out[3]) {
    // Blocks wider than 57 bits exceed one bits64 read, so they take the byte-by-byte path with
    // 128-bit arithmetic.
    if (nbits > 57) {
        unpack3<unsigned __int128>(br, nbits, sizes, out);
        return;
    }
    // One read of all the bits, then the bytes reversed: the first byte read is
    // the least significant one, a trailing partial byte the most significant.
    const int r = nbits & 7, m = nbits >> 3;
    uint64_t w = br.bits64(nbits);
    uint64_t v = m > 0 ? __builtin_bswap64(w >> r) >> (64 - 8 * m) : 0;
    v |= (w & ((uint64_t(1) << r) - 1)) << (8 * m);
    // Values that fit in 32 bits are divided in 32-bit arithmetic; both paths yield the same three
    // digits.
    if (v <= 0xFFFFFFFFu) {
        uint32_t v32 = static_cast<uint32_t>(v);
        out[2] = v32 % sizes[2];
        v32 /= sizes[2];
        out[1] = v32 % sizes[1];
        out[0] = v32 / sizes[1];
        return;
    }
    out[2] = static_cast<uint32_t>(v % sizes[2]);
    v /= sizes[2];
    out[1] = static_cast<uint32_t>(v % sizes[1]);
    out[0] = static_cast<uint32_t>(v / sizes[1]);
}

}  // namespace

void xtc_decompress(const unsigned char* data, uint64_t nbytes, uint32_t natoms, const int32_t minint[3],
                    const int32_t maxint[3], int32_t smallidx, float precision, float* out) {
    uint32_t sizeint[3];
    int bitsizeint[3] = {0, 0, 0};
    int bitsize = 0;
    bool large = false;
    // Each span maxint − minint + 1 must lie in 1..2^32−1. If any span exceeds 2^24, the three
    // coordinates are read as separate fixed-width fields; otherwise they are read as one
    // mixed-radix number of bits_for_product bits.
    for (int k = 0; k < 3; ++k) {
        int64_t span = int64_t(maxint[k]) - int64_t(minint[k]) + 1;
        if (span <= 0 || span > 0xFFFFFFFFll) throw_invalid("invalid XTC coordinate range");
        sizeint[k] = static_cast<uint32_t>(span);
        if (sizeint[k] > 0xFFFFFF) large = true;
    }
    if (large) {
        for (int k = 0; k < 3; ++k) bitsizeint[k] = bits_for(sizeint[k]);
    } else {
        bitsize = bits_for_product(sizeint);
    }
    if (smallidx < kFirstIdx || smallidx >= kLastIdx)
        throw_invalid("invalid XTC small-index value " + std::to_string(smallidx));

    // smallidx indexes kMagicInts and is checked before use. smallnum is half of the current small
    // size, and smaller is half of the size one step down, clamped at kFirstIdx.
    int smaller = kMagicInts[std::max(kFirstIdx, smallidx - 1)] / 2;
    int smallnum = kMagicInts[smallidx] / 2;
    uint32_t sizesmall[3];
    sizesmall[0] = sizesmall[1] = sizesmall[2] = static_cast<uint32_t>(kMagicInts[smallidx]);

    // The reciprocal is computed once in double and reused as a float multiplier.
    const float inv_precision = static_cast<float>(1.0 / static_cast<double>(precision));
    // The limit is checked between reads, not inside BitReader. A read that crosses it only
    // reaches the zero padding, and the next check throws.
    const uint64_t limit_bits = nbytes * 8;
    BitReader br{data};
    uint32_t i = 0;
    int run = 0;
    float* lfp = out;
    // Each coordinate is cast back to signed before scaling, because the additions of minint and
    // of deltas wrap modulo 2^32 and only the signed reading is the value. For example, 1234 at
    // precision 1000 becomes 1.234.
    auto emit = [&](const uint32_t c[3]) {
        lfp[0] = static_cast<float>(static_cast<int32_t>(c[0])) * inv_precision;
        lfp[1] = static_cast<float>(static_cast<int32_t>(c[1])) * inv_precision;
        lfp[2] = static_cast<float>(static_cast<int32_t>(c[2])) * inv_precision;
        lfp += 3;
    };

    while (i < natoms) {
        if (br.pos > limit_bits) throw_invalid("XTC compressed data ends early");
        uint32_t thiscoord[3];
        if (large) {
            thiscoord[0] = br.bits(bitsizeint[0]);
            thiscoord[1] = br.bits(bitsizeint[1]);
            thiscoord[2] = br.bits(bitsizeint[2]);
        } else {
            receive_ints(br, bitsize, sizeint, thiscoord);
        }
        ++i;
        for (int k = 0; k < 3; ++k) thiscoord[k] += static_cast<uint32_t>(minint[k]);
        uint32_t prevcoord[3] = {thiscoord[0], thiscoord[1], thiscoord[2]};

        int is_smaller = 0;
        // A set flag bit means a 5-bit field follows that packs the run length with a size change:
        // run % 3 values of 0, 1 and 2 become is_smaller −1, 0 and +1. A field of 7 gives run 6
        // (two small atoms) and is_smaller 0; a field of 0 gives run 0 and is_smaller −1. Without
        // the flag, run keeps its previous value.
        if (br.bits(1) == 1) {
            run = static_cast<int>(br.bits(5));
            is_smaller = run % 3;
            run -= is_smaller;
            is_smaller--;
        }
        if (br.pos > limit_bits) throw_invalid("XTC compressed data ends early");
        if (run > 0) {
            // This is checked before any run atom is written, so out never receives more than
            // natoms triples; run / 3 is the number of small atoms.
            if (static_cast<uint64_t>(i) + static_cast<uint64_t>(run / 3) > natoms)
                throw_invalid("XTC compressed data holds more atoms than the frame");
            for (int k = 0; k < run; k += 3) {
                // A run may hold ten atoms: the block may end inside it.
                if (br.pos > limit_bits) throw_invalid("XTC compressed data ends early");
                receive_ints(br, smallidx, sizesmall, thiscoord);
                ++i;
                for (int a = 0; a < 3; ++a)
                    thiscoord[a] += prevcoord[a] - static_cast<uint32_t>(smallnum);
                if (k == 0) {
                    // The first small atom was stored before its big neighbour
                    // (water molecules compress better this way): swap back.
                    for (int a = 0; a < 3; ++a) std::swap(thiscoord[a], prevcoord[a]);
                    emit(prevcoord);
                } else {
                    prevcoord[0] = thiscoord[0];
                    prevcoord[1] = thiscoord[1];
                    prevcoord[2] = thiscoord[2];
                }
                emit(thiscoord);
            }
            if (br.pos > limit_bits) throw_invalid("XTC compressed data ends early");
        } else {
            emit(thiscoord);
        }
        // The size change takes effect after this atom. The small width steps one table entry up
        // or down, and smallnum and smaller slide with it; smaller becomes 0 at the bottom of the
        // table.
        smallidx += is_smaller;
        if (smallidx < kFirstIdx || smallidx >= kLastIdx)
            throw_invalid("invalid XTC small-index value " + std::to_string(smallidx));
        if (is_smaller < 0) {
            smallnum = smaller;
            smaller = smallidx > kFirstIdx ? kMagicInts[smallidx - 1] / 2 : 0;
        } else if (is_smaller > 0) {
            smaller = smallnum;
            smallnum = kMagicInts[smallidx] / 2;
        }
        sizesmall[0] = sizesmall[1] = sizesmall[2] = static_cast<uint32_t>(kMagicInts[smallidx]);
    }
}

XtcDecoder::XtcDecoder(const std::string& path, size_t buffer_size) : file_(path, buffer_size) {}

// The header holds the magic, the atom count, the step, the time, nine box floats and the atom
// count again, at byte offsets 0, 4, 8, 12, 16–51 and 52.
XtcHeader XtcDecoder::read_header() {
    unsigned char b[56];
    file_.read_exact(b, sizeof b);
    XtcHeader h;
    h.magic = static_cast<int32_t>(load_be32(b));
    if (h.magic != kXtcMagic && h.magic != kXtcMagicLarge)
        throw_invalid("Invalid XTC magic number: " + std::to_string(h.magic) + " (expected 1995 or 2023)");
    int32_t natoms = static_cast<int32_t>(load_be32(b + 4));
    if (natoms < 0) throw_invalid("Invalid XTC atom count: " + std::to_string(natoms));
    h.natoms = static_cast<uint32_t>(natoms);
    h.step = load_be32(b + 8);
    h.time = be_f32(b + 12);
    for (int k = 0; k < 9; ++k) h.box[static_cast<size_t>(k)] = be_f32(b + 16 + 4 * k);
    int32_t repeat = static_cast<int32_t>(load_be32(b + 52));
    if (repeat != natoms)
        throw_invalid("XTC atom counts disagree: " + std::to_string(natoms) + " and " + std::to_string(repeat));
    return h;
}

uint64_t XtcDecoder::read_block_size(uint32_t magic) {
    unsigned char b[8];
    if (magic == kXtcMagicLarge) {
        file_.read_exact(b, 8);
        return load_be64(b);
    }
    file_.read_exact(b, 4);
    return load_be32(b);
}

// Follows read_frame_into's layout without decoding. Nine or fewer atoms take 12 bytes each.
// Otherwise there are 32 bytes of precision, ranges and smallidx, then the byte count and a block
// rounded up to 4 bytes. Only the count is read, so a truncation past it surfaces at the next
// read.
uint64_t XtcDecoder::skip_positions(const XtcHeader& h) {
    if (h.natoms <= 9) {
        file_.advance(12ull * h.natoms);
        return file_.tell();
    }
    file_.advance(32);
    const uint64_t count = read_block_size(h.magic);
    file_.advance((count + 3) & ~uint64_t(3));
    return file_.tell();
}

void XtcDecoder::read_frame_into(XtcFrame& frame) {
    XtcHeader h = read_header();
    frame.step = h.step;
    frame.time = h.time;
    frame.box = h.box;
    // Small uncompressed frames store no precision field, so they keep 1000.
    frame.precision = 1000.0f;
    if (h.natoms <= 9) {
        frame.positions.resize(3ull * h.natoms);
        // The largest read here is 9 atoms × 3 coordinates × 4 bytes = 108 bytes.
        unsigned char b[108];
        file_.read_exact(b, 12ull * h.natoms);
        for (size_t k = 0; k < 3ull * h.natoms; ++k) frame.positions[k] = be_f32(b + 4 * k);
        return;
    }
    unsigned char b[32];
    file_.read_exact(b, sizeof b);
    frame.precision = be_f32(b);
    int32_t minint[3], maxint[3];
    for (int k = 0; k < 3; ++k) {
        minint[k] = static_cast<int32_t>(load_be32(b + 4 + 4 * k));
        maxint[k] = static_cast<int32_t>(load_be32(b + 16 + 4 * k));
    }
    int32_t smallidx = static_cast<int32_t>(load_be32(b + 28));
    const uint64_t nbytes = read_block_size(h.magic);
    // Rounding up to a multiple of 4 wraps for a count near 2^64, and the comparison detects it.
    uint64_t padded = (nbytes + 3) & ~uint64_t(3);
    if (padded < nbytes) throw_invalid("XTC compressed block size overflows");
    // The bytes must exist before anything is sized from the counts.
    uint64_t here = file_.tell();
    // The size is cached to spare an fstat per frame and is refreshed only when a block seems to
    // run past it; the first compressed frame always refreshes it from 0.
    if (here > known_size_ || padded > known_size_ - here) {
        known_size_ = file_.metadata().size;  // the file may have grown since
        if (here > known_size_ || padded > known_size_ - here) throw_eof();
    }
    // Every loop step of the decoder consumes at least two bits and yields at most 11 atoms.
    if (h.natoms > nbytes * 44 + 11) throw_invalid("XTC atom count does not fit the compressed block");
    // The scratch buffer only grows. The 32 bytes past the block give BitReader room for its
    // eight-byte loads near the end.
    if (compressed_.size() < padded + kPadding) compressed_.resize(padded + kPadding);
    file_.read_exact(compressed_.data(), static_cast<size_t>(padded));
    // The padding is cleared on every frame because an earlier, larger block may have left bytes
    // there.
    std::memset(compressed_.data() + padded, 0, kPadding);
    frame.positions.resize(3ull * h.natoms);
    xtc_decompress(compressed_.data(), nbytes, h.natoms, minint, maxint, smallidx, frame.precision,
                   frame.positions.data());
}

XtcFrame XtcDecoder::read_frame_here() {
    XtcFrame f;
    read_frame_into(f);
    return f;
}

XtcFrame XtcDecoder::read_frame_at(uint64_t offset) {
    file_.seek(offset);
    return read_frame_here();
}

// data_end is set before each attempt, so after the loop it holds the start of the frame that
// failed, which is also the end of the last complete one. Only UnexpectedEof ends the loop
// quietly; it can come from the header, the existence check or the block read.
std::vector<XtcFrame> XtcDecoder::read_all_frames(uint64_t* data_end) {
    std::vector<XtcFrame> frames;
    for (;;) {
        if (data_end) *data_end = file_.tell();
        XtcFrame f;
        try {
            read_frame_into(f);
        } catch (const IoFailure& e) {
            if (e.is_eof()) break;
            throw;
        }
        frames.push_back(std::move(f));
    }
    return frames;
}

}  // namespace kalvane::io
