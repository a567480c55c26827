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

void put_be32(std::vector<unsigned char>& out, uint32_t v) {
    out.push_back(static_cast<unsigned char>(v >> 24));
    out.push_back(static_cast<unsigned char>(v >> 16));
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}
void put_f32(std::vector<unsigned char>& out, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    put_be32(out, v);
}

// MSB-first bit stream (the order the decoder reads).
struct BitWriter {
    std::vector<unsigned char>& out;
    uint64_t acc = 0;  // pending bits, right-aligned
    int pending = 0;   // < 8 after every call

    void bits(int n, uint32_t value) {  // 0 <= n <= 32, value < 2^n
        if (n == 0) return;
        acc = (acc << n) | value;
        pending += n;
        while (pending >= 8) {
            pending -= 8;
            out.push_back(static_cast<unsigned char>(acc >> pending));
        }
        acc &= (uint64_t(1) << pending) - 1;
    }
    void finish() {
        if (pending > 0) out.push_back(static_cast<unsigned char>(acc << (8 - pending)));
        pending = 0;
        acc = 0;
    }
};

// Three integers as one mixed-radix number of `nbits` bits, least significant byte first.
inline void send_ints(BitWriter& bw, int nbits, const uint32_t sizes[3], const uint32_t nums[3]) {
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
    int32_t minint[3], maxint[3];
    int32_t smallidx;
    std::vector<unsigned char> bytes;
};

Compressed compress(const float* pos, uint32_t natoms, float precision, std::vector<int32_t>& ints) {
    Compressed c;
    ints.resize(3ull * natoms);
    constexpr double kMaxAbs = static_cast<double>(std::numeric_limits<int32_t>::max() - 2);
    int64_t lo[3] = {INT64_MAX, INT64_MAX, INT64_MAX}, hi[3] = {INT64_MIN, INT64_MIN, INT64_MIN};
    int64_t mindiff = INT64_MAX;
    for (uint32_t i = 0; i < natoms; ++i) {
        for (int k = 0; k < 3; ++k) {
            const double x = static_cast<double>(pos[3 * i + k]) * precision;
            if (!std::isfinite(x) || std::fabs(x) >= kMaxAbs)
                throw XtcError("atom " + std::to_string(i) + ": coordinate " + std::to_string(pos[3 * i + k]) +
                               " nm does not fit the XTC integer range at precision " + std::to_string(precision));
            const auto v = static_cast<int32_t>(x >= 0 ? x + 0.5 : x - 0.5);
            ints[3 * i + k] = v;
            lo[k] = std::min<int64_t>(lo[k], v);
            hi[k] = std::max<int64_t>(hi[k], v);
        }
        if (i > 0) {
            const int32_t* a = &ints[3 * i];
            const int64_t d = iabs(int64_t(a[0]) - a[-3]) + iabs(int64_t(a[1]) - a[-2]) + iabs(int64_t(a[2]) - a[-1]);
            mindiff = std::min(mindiff, d);
        }
    }
    uint32_t sizeint[3];
    int bitsizeint[3] = {0, 0, 0};
    bool large = false;
    for (int k = 0; k < 3; ++k) {
        c.minint[k] = static_cast<int32_t>(lo[k]);
        c.maxint[k] = static_cast<int32_t>(hi[k]);
        const int64_t span = hi[k] - lo[k] + 1;
        if (span > 0xFFFFFFFFll) throw XtcError("coordinates span more than the XTC integer range");
        sizeint[k] = static_cast<uint32_t>(span);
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
    const int maxidx = std::min(kLastIdx - 1, smallidx + 8);
    const int minidx = maxidx - 8;
    int smaller = kMagicInts[std::max(kFirstIdx, smallidx - 1)] / 2;
    int smallnum = kMagicInts[smallidx] / 2;
    uint32_t sizesmall[3];
    sizesmall[0] = sizesmall[1] = sizesmall[2] = static_cast<uint32_t>(kMagicInts[smallidx]);
    const int larger = kMagicInts[maxidx] / 2;

    c.bytes.reserve(static_cast<size_t>(natoms) * 4 + 64);
    BitWriter bw{c.bytes};
    int32_t prev[3] = {0, 0, 0};
    uint32_t tmp[3 * 8 + 3];
    int prevrun = -1;
    uint32_t i = 0;
    int32_t* p = ints.data();
    while (i < natoms) {
        int32_t* cur = p + 3ull * i;
        int is_smaller;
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
        for (int k = 0; k < 3; ++k) big[k] = static_cast<uint32_t>(int64_t(cur[k]) - c.minint[k]);
        if (large) {
            for (int k = 0; k < 3; ++k) bw.bits(bitsizeint[k], big[k]);
        } else {
            send_ints(bw, bitsize, sizeint, big);
        }
        prev[0] = cur[0];
        prev[1] = cur[1];
        prev[2] = cur[2];
        ++i;
        int run = 0;
        if (!is_small && is_smaller == -1) is_smaller = 0;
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
        if (run != prevrun || is_smaller != 0) {
            prevrun = run;
            bw.bits(1, 1);
            bw.bits(5, static_cast<uint32_t>(run + is_smaller + 1));
        } else {
            bw.bits(1, 0);
        }
        for (int k = 0; k < run; k += 3) send_ints(bw, smallidx, sizesmall, &tmp[k]);
        if (is_smaller != 0) {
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
    return c;
}

}  // namespace

void encode_xtc_frame(const XtcFrameToWrite& f, uint32_t natoms, float precision, std::vector<unsigned char>& out) {
    if (!(precision > 0.0f) || !std::isfinite(precision)) throw XtcError("XTC precision must be a positive number");
    if (natoms > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
        throw XtcError("too many atoms for an XTC frame");
    Compressed c;
    bool compressed = natoms > 9;
    if (compressed) {
        thread_local std::vector<int32_t> ints;
        c = compress(f.positions, natoms, precision, ints);
    }
    // Blocks beyond the 32-bit byte count use the large-frame magic (64-bit count).
    const bool large_frame = compressed && c.bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max());
    put_be32(out, static_cast<uint32_t>(large_frame ? kXtcMagicLarge : kXtcMagic));
    put_be32(out, natoms);
    put_be32(out, f.step);
    put_f32(out, f.time);
    for (float b : f.box) put_f32(out, b);
    put_be32(out, natoms);
    if (!compressed) {
        for (size_t k = 0; k < 3ull * natoms; ++k) {
            if (!std::isfinite(f.positions[k])) throw XtcError("atom " + std::to_string(k / 3) + ": coordinate is not finite");
            put_f32(out, f.positions[k]);
        }
        return;
    }
    put_f32(out, precision);
    for (int k = 0; k < 3; ++k) put_be32(out, static_cast<uint32_t>(c.minint[k]));
    for (int k = 0; k < 3; ++k) put_be32(out, static_cast<uint32_t>(c.maxint[k]));
    put_be32(out, static_cast<uint32_t>(c.smallidx));
    const uint64_t nbytes = c.bytes.size();
    if (large_frame) {
        put_be32(out, static_cast<uint32_t>(nbytes >> 32));
        put_be32(out, static_cast<uint32_t>(nbytes));
    } else {
        put_be32(out, static_cast<uint32_t>(nbytes));
    }
    out.insert(out.end(), c.bytes.begin(), c.bytes.end());
    out.resize(out.size() + ((4 - nbytes % 4) % 4), 0);
}

void write_xtc_file(const std::string& path, const std::vector<XtcFrameToWrite>& frames, uint32_t natoms,
                    float precision) {
    util::AtomicFile file(path);
    std::vector<uint64_t> offsets;
    offsets.reserve(frames.size());
    // Frames are encoded in batches on worker threads and written in order.
    const size_t batch = 64;
    for (size_t first = 0; first < frames.size(); first += batch) {
        const size_t count = std::min(batch, frames.size() - first);
        auto encoded = util::parallel_map(count, [&](size_t k) {
            std::vector<unsigned char> bytes;
            encode_xtc_frame(frames[first + k], natoms, precision, bytes);
            return bytes;
        });
        for (const auto& bytes : encoded) {
            offsets.push_back(file.written());
            file.write(bytes.data(), bytes.size());
        }
    }
    file.commit();
    // The sidecar describes the file as renamed into place (size and time stamp).
    try {
        OffsetCache::from_metadata(path_metadata(path), natoms, std::move(offsets)).store(path);
    } catch (const std::exception& e) {
        LOG_WARN("kalvane::io::xtc_writer", "could not write the offsets sidecar of ", path, ": ", e.what());
    }
}

}  // namespace kalvane::io
