/*
 * Encodes frames into the XTC byte layout: a big-endian header, then raw floats for 9 atoms or
 * fewer, or else a compressed block. To compress, coordinates are turned into integers at the
 * given precision, bit widths are taken from each axis's range via xtc_tables, and atoms are sent
 * whole, each followed by runs of small differences whose size index adapts from one atom to the
 * next. write_xtc_file encodes batches of frames on worker threads, writes them in order while
 * recording each frame's start, commits the file and then stores an offsets sidecar so readers
 * skip their scan.
 */
#include "io/xtc_writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "io/xdr.hpp"
#include "io/xtc.hpp"
#include "io/xtc_reader.hpp"
#include "io/xtc_tables.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"

namespace kalvane::io {

namespace {

using namespace xtc_tables;

// Big-endian, as XDR orders every 32-bit field.
void put_be32(std::vector<unsigned char>& out, uint32_t v) {
    out.push_back(static_cast<unsigned char>(v >> 24));
    out.push_back(static_cast<unsigned char>(v >> 16));
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}
void put_f32(std::vector<unsigned char>& out, float f) {
    uint32_t v;
    // The float's bit pattern is copied unchanged and then written big-endian like an integer.
    std::memcpy(&v, &f, 4);
    put_be32(out, v);
}

// MSB-first bit stream (the order the decoder reads) into a buffer sized beforehand.
struct BitWriter {
    unsigned char* p;
    // n < 32 before each call and nb <= 32, so at most 63 pending bits fit in the 64-bit
    // accumulator.
    uint64_t acc = 0;  // pending bits in the low `n` bits (higher bits are stale)
    int n = 0;         // < 32 after every call

    void bits(int nb, uint32_t value) {  // 0 <= nb <= 32, value < 2^nb
        acc = (acc << nb) | value;
        n += nb;
        // Example: n = 28, nb = 8 gives n = 36; the top 32 pending bits (acc >> 4) go out as four
        // bytes and 4 bits stay pending.
        if (n >= 32) {
            n -= 32;
            const uint32_t w = static_cast<uint32_t>(acc >> n);
            p[0] = static_cast<unsigned char>(w >> 24);
            p[1] = static_cast<unsigned char>(w >> 16);
            p[2] = static_cast<unsigned char>(w >> 8);
            p[3] = static_cast<unsigned char>(w);
            p += 4;
        }
    }
    void finish() {
        // Flushes whole pending bytes, then pads the last partial byte with zero bits on the
        // right. No bounds are checked, so the buffer must already be large enough.
        for (; n >= 8; n -= 8) *p++ = static_cast<unsigned char>(acc >> (n - 8));
        if (n > 0) *p++ = static_cast<unsigned char>(acc << (8 - n));
        n = 0;
    }
};

// Three integers as one mixed-radix number of `nbits` bits, least significant byte first.
inline void send_ints(BitWriter& bw, int nbits, const uint32_t sizes[3], const uint32_t nums[3]) {
    if (nbits <= 64) {
        // The mixed-radix value is n0*s1*s2 + n1*s2 + n2; each num must be below its size.
        uint64_t v = (static_cast<uint64_t>(nums[0]) * sizes[1] + nums[1]) * sizes[2] + nums[2];
        // m whole bytes, least significant first, are the byte-reversed low 8m bits;
        // the r remaining (most significant) bits follow.
        const int m = (nbits - 1) >> 3, r = nbits - 8 * m;
        if (m > 0) {
            const uint64_t low = m == 8 ? v : (v & ((uint64_t(1) << (8 * m)) - 1));
            const uint64_t w = __builtin_bswap64(low) >> (64 - 8 * m);
            // bits() takes at most 32 bits, so more than four bytes are sent in two calls, high
            // part first.
            if (8 * m > 32) {
                bw.bits(8 * m - 32, static_cast<uint32_t>(w >> 32));
                bw.bits(32, static_cast<uint32_t>(w));
            } else {
                bw.bits(8 * m, static_cast<uint32_t>(w));
            }
            // Shifting a 64-bit value by 64 is undefined, hence the explicit 0.
            v = m == 8 ? 0 : v >> (8 * m);
        }
        bw.bits(r, static_cast<uint32_t>(v));
        return;
    }
    // Above 64 bits the 128-bit value is sent a byte at a time, least significant first, and ends
    // with the remaining high bits.
    unsigned __int128 v = (static_cast<unsigned __int128>(nums[0]) * sizes[1] + nums[1]) * sizes[2] + nums[2];
    while (nbits > 8) {
        bw.bits(8, static_cast<uint32_t>(v & 0xFF));
        v >>= 8;
        nbits -= 8;
    }
    if (nbits > 0) bw.bits(nbits, static_cast<uint32_t>(v));
}

inline int64_t iabs(int64_t v) { return v < 0 ? -v : v; }

// The compressed block (after the byte count) for natoms > 9.
struct Compressed {
    // Per-axis integer bounds and the starting small-size index, written before the byte count;
    // bytes holds the bit stream.
    int32_t minint[3], maxint[3];
    int32_t smallidx;
    std::vector<unsigned char> bytes;
};

void compress(const float* pos, uint32_t natoms, float precision, float scale, std::vector<int32_t>& ints,
              Compressed& c) {
    // ints receives the integer coordinates; the loop below swaps atom pairs in it, so it is
    // scratch, not a copy of the input.
    ints.resize(3ull * natoms);
    // Single precision throughout, rounding half away from zero, as the format's
    // reference writer does: the same nanometre input gives the same integers.
    const size_t count = 3ull * natoms;
    const float fs = scale, fp = precision;
    constexpr float kMaxAbs = 2147483520.0f;  // the largest float below 2^31 - 2
    // Two branch-free passes that vectorise: the range check (NaN fails it), then
    // the conversion of values known to fit.
    int outside = 0;
    // The multiplication order pos * fs * fp is the same here, in the error check and in the
    // conversion, so all three see the same value.
    for (size_t k = 0; k < count; ++k) outside |= !(std::fabs(pos[k] * fs * fp) < kMaxAbs);
    // Scanned again only on failure, to name the first coordinate that does not fit.
    if (outside) {
        for (size_t k = 0; k < count; ++k) {
            const float x = pos[k] * fs * fp;
            if (!(std::fabs(x) < kMaxAbs))
                throw XtcError("atom " + std::to_string(k / 3) + ": coordinate " + std::to_string(pos[k] * fs) +
                               " nm does not fit the XTC integer range at precision " + std::to_string(precision));
        }
    }
    int32_t* out = ints.data();
    for (size_t k = 0; k < count; ++k) {
        const float x = pos[k] * fs * fp;
        // Adding ±0.5 and then truncating rounds half away from zero: 2.5 becomes 3 and -2.5
        // becomes -3.
        out[k] = static_cast<int32_t>(x + std::copysign(0.5f, x));
    }
    int32_t lo[3], hi[3];
    for (int k = 0; k < 3; ++k) lo[k] = hi[k] = natoms ? out[k] : 0;
    for (uint32_t i = 0; i < natoms; ++i) {
        const int32_t* a = out + 3ull * i;
        lo[0] = std::min(lo[0], a[0]);
        lo[1] = std::min(lo[1], a[1]);
        lo[2] = std::min(lo[2], a[2]);
        hi[0] = std::max(hi[0], a[0]);
        hi[1] = std::max(hi[1], a[1]);
        hi[2] = std::max(hi[2], a[2]);
    }
    // The smallest Manhattan distance between consecutive atoms picks the starting small-size
    // index.
    int64_t mindiff = INT64_MAX;
    for (uint32_t i = 1; i < natoms; ++i) {
        const int32_t* a = out + 3ull * i;
        const int64_t d = iabs(int64_t(a[0]) - a[-3]) + iabs(int64_t(a[1]) - a[-2]) + iabs(int64_t(a[2]) - a[-1]);
        mindiff = std::min(mindiff, d);
    }
    uint32_t sizeint[3];
    int bitsizeint[3] = {0, 0, 0};
    bool large = false;
    for (int k = 0; k < 3; ++k) {
        c.minint[k] = static_cast<int32_t>(lo[k]);
        c.maxint[k] = static_cast<int32_t>(hi[k]);
        // Example: an axis from -500 to 499 has span 1000; three such axes give a product near
        // 1e9, which bits_for_product fits in 30 bits.
        const int64_t span = int64_t(hi[k]) - lo[k] + 1;
        if (span > 0xFFFFFFFFll) throw XtcError("coordinates span more than the XTC integer range");
        sizeint[k] = static_cast<uint32_t>(span);
        // A span above 24 bits on any axis switches to separate per-axis widths instead of one
        // combined number.
        if (sizeint[k] > 0xFFFFFF) large = true;
    }
    int bitsize = 0;
    if (large) {
        for (int k = 0; k < 3; ++k) bitsizeint[k] = bits_for(sizeint[k]);
    } else {
        bitsize = bits_for_product(sizeint);
    }

    int smallidx = kFirstIdx;
    while (smallidx < kLastIdx - 1 && kMagicInts[smallidx] < mindiff) ++smallidx;
    c.smallidx = smallidx;
    // The index may move by one step per atom, within a window of eight entries ending at maxidx.
    const int maxidx = std::min(kLastIdx - 1, smallidx + 8);
    const int minidx = maxidx - 8;
    int smaller = kMagicInts[std::max(kFirstIdx, smallidx - 1)] / 2;
    // Differences are sent offset by smallnum, so a step of d must satisfy |d| < smallnum to fit
    // in [0, kMagicInts[smallidx]).
    int smallnum = kMagicInts[smallidx] / 2;
    uint32_t sizesmall[3];
    sizesmall[0] = sizesmall[1] = sizesmall[2] = static_cast<uint32_t>(kMagicInts[smallidx]);
    const int larger = kMagicInts[maxidx] / 2;

    // At most: every atom sent whole (3 x 32 bits) plus a run flag and length.
    c.bytes.resize(static_cast<size_t>(natoms) * 14 + 64);
    BitWriter bw{c.bytes.data()};
    int32_t prev[3] = {0, 0, 0};
    uint32_t tmp[3 * 8 + 3];
    int prevrun = -1;
    uint32_t i = 0;
    int32_t* p = ints.data();
    while (i < natoms) {
        int32_t* cur = p + 3ull * i;
        int is_smaller;
        // is_smaller is +1 when the atom is within `larger` of the previous one on every axis and
        // the index can rise, -1 when it can fall, otherwise 0; smallidx changes by this amount
        // after the atom.
        if (smallidx < maxidx && i >= 1 && iabs(int64_t(cur[0]) - prev[0]) < larger &&
            iabs(int64_t(cur[1]) - prev[1]) < larger && iabs(int64_t(cur[2]) - prev[2]) < larger)
            is_smaller = 1;
        else if (smallidx > minidx)
            is_smaller = -1;
        else
            is_smaller = 0;
        bool is_small = false;
        if (i + 1 < natoms && iabs(int64_t(cur[0]) - cur[3]) < smallnum && iabs(int64_t(cur[1]) - cur[4]) < smallnum &&
            iabs(int64_t(cur[2]) - cur[5]) < smallnum) {
            // The second atom goes first: a water's hydrogens then follow their
            // oxygen as small steps.
            std::swap(cur[0], cur[3]);
            std::swap(cur[1], cur[4]);
            std::swap(cur[2], cur[5]);
            is_small = true;
        }
        uint32_t big[3];
        // Offsets from minint lie in [0, sizeint), which the whole-atom encoding requires.
        for (int k = 0; k < 3; ++k) big[k] = static_cast<uint32_t>(int64_t(cur[k]) - c.minint[k]);
        if (large) {
            for (int k = 0; k < 3; ++k) bw.bits(bitsizeint[k], big[k]);
        } else {
            send_ints(bw, bitsize, sizeint, big);
        }
        // prev is now the atom just sent whole, which after a swap is the original second atom.
        prev[0] = cur[0];
        prev[1] = cur[1];
        prev[2] = cur[2];
        ++i;
        int run = 0;
        if (!is_small && is_smaller == -1) is_smaller = 0;
        // A run holds at most 8 atoms (24 values), each stored as its difference plus smallnum.
        while (is_small && run < 8 * 3) {
            const int32_t* a = p + 3ull * i;
            const int64_t dx = int64_t(a[0]) - prev[0], dy = int64_t(a[1]) - prev[1], dz = int64_t(a[2]) - prev[2];
            if (is_smaller == -1 && dx * dx + dy * dy + dz * dz >= int64_t(smaller) * smaller) is_smaller = 0;
            tmp[run++] = static_cast<uint32_t>(dx + smallnum);
            tmp[run++] = static_cast<uint32_t>(dy + smallnum);
            tmp[run++] = static_cast<uint32_t>(dz + smallnum);
            prev[0] = a[0];
            prev[1] = a[1];
            prev[2] = a[2];
            ++i;
            is_small = false;
            if (i < natoms) {
                const int32_t* b = p + 3ull * i;
                is_small = iabs(int64_t(b[0]) - prev[0]) < smallnum && iabs(int64_t(b[1]) - prev[1]) < smallnum &&
                           iabs(int64_t(b[2]) - prev[2]) < smallnum;
            }
        }
        // A 1 bit plus the 5-bit code run + is_smaller + 1 is sent when the run length or the
        // index changes; otherwise a single 0 bit repeats the previous run length. Example: run 6
        // with no change gives code 7.
        if (run != prevrun || is_smaller != 0) {
            prevrun = run;
            bw.bits(1, 1);
            bw.bits(5, static_cast<uint32_t>(run + is_smaller + 1));
        } else {
            bw.bits(1, 0);
        }
        // Each small atom is one three-value number with all radices kMagicInts[smallidx], sent
        // with smallidx as its bit count.
        for (int k = 0; k < run; k += 3) send_ints(bw, smallidx, sizesmall, &tmp[k]);
        if (is_smaller != 0) {
            // smallnum and smaller then follow the new index the same way the decoder must track
            // it.
            smallidx += is_smaller;
            if (is_smaller < 0) {
                smallnum = smaller;
                smaller = smallidx > kFirstIdx ? kMagicInts[smallidx - 1] / 2 : 0;
            } else {
                smaller = smallnum;
                smallnum = kMagicInts[smallidx] / 2;
            }
            sizesmall[0] = sizesmall[1] = sizesmall[2] = static_cast<uint32_t>(kMagicInts[smallidx]);
        }
    }
    bw.finish();
    // Trims the buffer to the bytes actually written.
    c.bytes.resize(static_cast<size_t>(bw.p - c.bytes.data()));
}

}  // namespace

void encode_xtc_frame(const XtcFrameToWrite& f, uint32_t natoms, float precision, float scale,
                      std::vector<unsigned char>& out) {
    // Checks that need no coordinates come first; !(precision > 0) also rejects NaN.
    if (!(precision > 0.0f) || !std::isfinite(precision)) throw XtcError("XTC precision must be a positive number");
    if (natoms > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
        throw XtcError("too many atoms for an XTC frame");
    // Scratch reused by every frame a thread encodes.
    thread_local Compressed c;
    thread_local std::vector<int32_t> ints;
    // Frames of 9 atoms or fewer are stored as plain floats, with no precision field.
    const bool compressed = natoms > 9;
    if (compressed) compress(f.positions, natoms, precision, scale, ints, c);
    out.reserve(out.size() + 92 + (compressed ? c.bytes.size() : 12ull * natoms));
    // Blocks beyond the 32-bit byte count use the large-frame magic (64-bit count).
    const bool large_frame = compressed && c.bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max());
    put_be32(out, static_cast<uint32_t>(large_frame ? kXtcMagicLarge : kXtcMagic));
    put_be32(out, natoms);
    put_be32(out, f.step);
    put_f32(out, f.time);
    for (float b : f.box) put_f32(out, b);
    put_be32(out, natoms);
    // Each raw float is checked for finiteness, unlike the compressed path, which checks the
    // integer range.
    if (!compressed) {
        for (size_t k = 0; k < 3ull * natoms; ++k) {
            const float v = f.positions[k] * scale;
            if (!std::isfinite(v)) throw XtcError("atom " + std::to_string(k / 3) + ": coordinate is not finite");
            put_f32(out, v);
        }
        return;
    }
    put_f32(out, precision);
    for (int k = 0; k < 3; ++k) put_be32(out, static_cast<uint32_t>(c.minint[k]));
    for (int k = 0; k < 3; ++k) put_be32(out, static_cast<uint32_t>(c.maxint[k]));
    put_be32(out, static_cast<uint32_t>(c.smallidx));
    const uint64_t nbytes = c.bytes.size();
    if (large_frame) {
        // The 64-bit byte count is written high word first.
        put_be32(out, static_cast<uint32_t>(nbytes >> 32));
        put_be32(out, static_cast<uint32_t>(nbytes));
    } else {
        put_be32(out, static_cast<uint32_t>(nbytes));
    }
    out.insert(out.end(), c.bytes.begin(), c.bytes.end());
    // Pads to a 4-byte boundary: 13 bytes of data get 3 zero bytes, and 12 get none.
    out.resize(out.size() + ((4 - nbytes % 4) % 4), 0);
}

void write_xtc_file(const std::string& path, const std::vector<XtcFrameToWrite>& frames, uint32_t natoms,
                    float precision, float scale) {
    util::AtomicFile file(path);
    std::vector<uint64_t> offsets;
    offsets.reserve(frames.size());
    // Frames are encoded in batches on worker threads and written in order.
    const size_t batch = 64;
    for (size_t first = 0; first < frames.size(); first += batch) {
        const size_t count = std::min(batch, frames.size() - first);
        auto encoded = util::parallel_map(count, [&](size_t k) {
            std::vector<unsigned char> bytes;
            encode_xtc_frame(frames[first + k], natoms, precision, scale, bytes);
            return bytes;
        });
        for (const auto& bytes : encoded) {
            // file.written() before each write is that frame's starting offset, the value the
            // reader's offset table holds.
            offsets.push_back(file.written());
            file.write(bytes.data(), bytes.size());
        }
    }
    file.commit();
    // The sidecar describes the file as renamed into place (size and time stamp).
    try {
        // Reading the metadata after commit makes the sidecar match the renamed file. A failure
        // only logs a warning; the trajectory stays written.
        OffsetCache::from_metadata(path_metadata(path), natoms, std::move(offsets)).store(path);
    } catch (const std::exception& e) {
        LOG_WARN("kalvane::io::xtc_writer", "could not write the offsets sidecar of ", path, ": ", e.what());
    }
}

}  // namespace kalvane::io
