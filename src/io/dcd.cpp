#include "io/dcd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/log.hpp"
#include "util/parallel.hpp"

namespace kalvane::io {

namespace {

constexpr const char* kLogTarget = "kalvane::io::dcd";

[[noreturn]] void format_error(const std::string& text) { throw DcdError("Invalid DCD file: " + text); }

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

constexpr uint32_t kCharmmVersion = 24;

}  // namespace

uint32_t DcdReader::u32(const unsigned char* p) const { return little_endian ? le32(p) : load_be32(p); }

DcdReader::DcdReader(const std::string& path) : file_(io_errors([&] { return InputFile(path, 1 << 16); })) {
    io_errors([&] {
        unsigned char b[4];
        file_.read_exact(b, 4);
        uint32_t first = le32(b);
        if (first == 84) {
            little_endian = true;
        } else if (__builtin_bswap32(first) == 84) {
            little_endian = false;
        } else {
            format_error("First record length should be 84, got " + std::to_string(int32_t(first)) + " (LE) or " +
                         std::to_string(int32_t(__builtin_bswap32(first))) + " (BE)");
        }
        file_.read_exact(b, 4);
        if (std::memcmp(b, "CORD", 4) != 0) format_error("DCD magic signature 'CORD' not found");
        unsigned char ctl[80];
        file_.read_exact(ctl, 80);
        auto word = [&](int i) { return u32(ctl + 4 * i); };
        n_frames = word(0);
        istart = static_cast<int32_t>(word(1));
        nsavc = static_cast<int32_t>(word(2));
        uint32_t dbits = word(9);
        std::memcpy(&delta, &dbits, 4);
        has_unit_cell = word(10) != 0;
        charmm_version = static_cast<int32_t>(word(19));
        if (word(8) != 0) format_error("fixed atoms are not supported");
        if (word(11) != 0) format_error("4D coordinates are not supported");
        file_.read_exact(b, 4);  // end marker

        file_.read_exact(b, 4);
        int32_t title = static_cast<int32_t>(u32(b));
        if (title < 0) format_error("negative title record length " + std::to_string(title));
        file_.advance(static_cast<uint64_t>(title) + 4);

        unsigned char rec[12];
        file_.read_exact(rec, 12);
        int32_t natoms = static_cast<int32_t>(u32(rec + 4));
        if (natoms < 0) format_error("negative atom count " + std::to_string(natoms));
        n_atoms = static_cast<size_t>(natoms);
        data_start = file_.tell();
        frame_size = 12 * uint64_t(n_atoms) + (has_unit_cell ? 80 : 24);
    });
}

bool DcdReader::frame_present() {
    return io_errors([&] {
        // The whole frame must be present before buffers are sized from the atom count.
        uint64_t here = file_.tell();
        if (here >= known_size_ || frame_size > known_size_ - here) {
            known_size_ = file_.metadata().size;
            if (here >= known_size_ || frame_size > known_size_ - here) return false;
        }
        return true;
    });
}

void DcdReader::warn_if_short(size_t frames_read, bool to_end) const {
    const uint64_t size = io_errors([&] { return file_.metadata().size; });
    const uint64_t data_end = std::min(size, data_start + frames_read * frame_size);
    if (frames_read < n_frames || (to_end && data_end < size))
        LOG_WARN(kLogTarget, cut_short_message("DCD", file_.path(), frames_read, data_end, size, n_frames));
}

bool DcdReader::read_frame_to(float* coords, std::optional<std::array<double, 6>>& unit_cell) {
    if (!frame_present()) return false;
    return io_errors([&] {
        // One read per frame, then the records are checked and unpacked in memory.
        frame_buf_.resize(static_cast<size_t>(frame_size));
        unsigned char* f = frame_buf_.data();
        size_t pos = 0;
        if (has_unit_cell) {
            file_.read_exact(f, 56);
            if (u32(f) != 48) format_error("Unit cell block length mismatch");
            std::array<double, 6> uc;
            for (int k = 0; k < 6; ++k) {
                const unsigned char* c = f + 4 + 8 * k;
                uint64_t bits = little_endian ? (uint64_t(le32(c)) | (uint64_t(le32(c + 4)) << 32)) : load_be64(c);
                std::memcpy(&uc[static_cast<size_t>(k)], &bits, 8);
            }
            unit_cell = uc;
            pos = 56;
        } else {
            unit_cell.reset();
        }
        const size_t block = 4 * n_atoms;
        for (size_t axis = 0; axis < 3; ++axis) {
            file_.read_exact(f + pos, 4);
            if (u32(f + pos) != block) format_error("Coordinate block " + std::to_string(axis) + " length mismatch");
            file_.read_exact(f + pos + 4, block + 4);
            const unsigned char* in = f + pos + 4;
            pos += block + 8;
            if (n_atoms == 0) continue;  // coords may be null: no arithmetic on it
            float* out = coords + axis;
            if (little_endian) {
                for (size_t i = 0; i < n_atoms; ++i) std::memcpy(out + 3 * i, in + 4 * i, 4);
            } else {
                for (size_t i = 0; i < n_atoms; ++i) {
                    uint32_t u = load_be32(in + 4 * i);
                    std::memcpy(out + 3 * i, &u, 4);
                }
            }
        }
        return true;
    });
}

bool DcdReader::read_frame_into(DcdFrame& frame) {
    if (!frame_present()) return false;  // before the buffer is sized from the header's atom count
    frame.coords.resize(3 * n_atoms);
    return read_frame_to(frame.coords.data(), frame.unit_cell);
}

std::optional<DcdFrame> DcdReader::read_frame() {
    DcdFrame f;
    if (!read_frame_into(f)) return std::nullopt;
    return f;
}

std::array<double, 6> dcd_cell_to_lengths_angles(const std::array<double, 6>& s) {
    auto g = [](double x) { return std::fabs(x) <= 1.0 ? std::acos(x) * 57.29577951308232 : x; };
    return {s[0], s[2], s[5], g(s[4]), g(s[3]), g(s[1])};
}

namespace {

// Three little-endian blocks of n floats (x, y, z; any alignment) to n
// interleaved points. Only moves bits, so NaN payloads survive.
void interleave_le(const unsigned char* bx, const unsigned char* by, const unsigned char* bz, float* out,
                   size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= n; i += 4) {
        const __m128 x = _mm_loadu_ps(reinterpret_cast<const float*>(bx + 4 * i));
        const __m128 y = _mm_loadu_ps(reinterpret_cast<const float*>(by + 4 * i));
        const __m128 z = _mm_loadu_ps(reinterpret_cast<const float*>(bz + 4 * i));
        const __m128 xy01 = _mm_unpacklo_ps(x, y);                                // x0 y0 x1 y1
        const __m128 xy23 = _mm_unpackhi_ps(x, y);                                // x2 y2 x3 y3
        const __m128 z0x1 = _mm_shuffle_ps(z, xy01, _MM_SHUFFLE(2, 2, 0, 0));     // z0 z0 x1 x1
        const __m128 y1z1 = _mm_shuffle_ps(xy01, z, _MM_SHUFFLE(1, 1, 3, 3));     // y1 y1 z1 z1
        const __m128 z2x3 = _mm_shuffle_ps(z, xy23, _MM_SHUFFLE(2, 2, 2, 2));     // z2 z2 x3 x3
        const __m128 y3z3 = _mm_shuffle_ps(xy23, z, _MM_SHUFFLE(3, 3, 3, 3));     // y3 y3 z3 z3
        float* o = out + 3 * i;
        _mm_storeu_ps(o, _mm_shuffle_ps(xy01, z0x1, _MM_SHUFFLE(2, 0, 1, 0)));     // x0 y0 z0 x1
        _mm_storeu_ps(o + 4, _mm_shuffle_ps(y1z1, xy23, _MM_SHUFFLE(1, 0, 2, 0))); // y1 z1 x2 y2
        _mm_storeu_ps(o + 8, _mm_shuffle_ps(z2x3, y3z3, _MM_SHUFFLE(2, 0, 2, 0))); // z2 x3 y3 z3
    }
#endif
    for (; i < n; ++i) {
        std::memcpy(out + 3 * i, bx + 4 * i, 4);
        std::memcpy(out + 3 * i + 1, by + 4 * i, 4);
        std::memcpy(out + 3 * i + 2, bz + 4 * i, 4);
    }
}

// Reads up to n bytes at `at`; returns the count (short at end of file or on a read error).
size_t pread_upto(int fd, unsigned char* dst, size_t n, uint64_t at) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, dst + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

}  // namespace

// Unpacks one whole frame held in memory; false when a record marker is wrong.
bool DcdReader::unpack_frame(const unsigned char* f, float* coords, double* cell) const {
    size_t pos = 0;
    if (has_unit_cell) {
        if (u32(f) != 48) return false;
        std::array<double, 6> uc;
        for (int k = 0; k < 6; ++k) {
            const unsigned char* c = f + 4 + 8 * k;
            uint64_t bits = little_endian ? (uint64_t(le32(c)) | (uint64_t(le32(c + 4)) << 32)) : load_be64(c);
            std::memcpy(&uc[static_cast<size_t>(k)], &bits, 8);
        }
        const auto lengths_angles = dcd_cell_to_lengths_angles(uc);
        std::copy(lengths_angles.begin(), lengths_angles.end(), cell);
        pos = 56;
    }
    const size_t block = 4 * n_atoms;
    const unsigned char* axis[3];
    for (size_t a = 0; a < 3; ++a) {
        if (u32(f + pos) != block) return false;
        axis[a] = f + pos + 4;
        pos += block + 8;
    }
    if (little_endian) {
        interleave_le(axis[0], axis[1], axis[2], coords, n_atoms);
    } else {
        for (size_t i = 0; i < n_atoms; ++i)
            for (size_t a = 0; a < 3; ++a) {
                const uint32_t u = load_be32(axis[a] + 4 * i);
                std::memcpy(coords + 3 * i + a, &u, 4);
            }
    }
    return true;
}

size_t DcdReader::read_frames_bulk(size_t count, float* coords, double* cells) const {
    if (count == 0 || frame_size == 0) return 0;
    const size_t fs = static_cast<size_t>(frame_size);
    const size_t per_frame = 3 * n_atoms;
    // Reads of about 512 KB stay in the core's cache between the kernel's copy and the unpacking.
    const size_t per_read = std::max<size_t>(1, (size_t(512) << 10) / fs);
    // Work is handed out in runs of about 8 MB of output, so that each freshly faulted
    // (huge) page of the result is zeroed and filled by one core, not by both in turn.
    const size_t per_chunk = std::max<size_t>(per_read, (size_t(8) << 20) / (4 * per_frame + 1));
    const size_t chunks = (count + per_chunk - 1) / per_chunk;
    // Worker threads only pay off when there is real data to move.
    const size_t threads = count * frame_size >= (uint64_t(8) << 20) ? 0 : 1;
    std::atomic<size_t> first_bad{count};
    const int fd = file_.fd();
    util::parallel_for(
        chunks,
        [&](size_t c) {
            const size_t c0 = c * per_chunk;
            const size_t c1 = std::min(count, c0 + per_chunk);
            thread_local std::vector<unsigned char> buf;
            for (size_t f0 = c0; f0 < c1; f0 += per_read) {
                if (f0 >= first_bad.load(std::memory_order_relaxed)) return;
                const size_t nf = std::min(per_read, c1 - f0);
                if (buf.size() < nf * fs) buf.resize(nf * fs);
                const size_t got = pread_upto(fd, buf.data(), nf * fs, data_start + f0 * fs);
                size_t good = got / fs;
                for (size_t k = 0; k < good; ++k) {
                    const size_t f = f0 + k;
                    if (!unpack_frame(buf.data() + k * fs, coords + f * per_frame, cells ? cells + 6 * f : nullptr)) {
                        good = k;
                        break;
                    }
                }
                if (good < nf) {
                    size_t seen = first_bad.load(std::memory_order_relaxed);
                    while (f0 + good < seen && !first_bad.compare_exchange_weak(seen, f0 + good)) {
                    }
                    return;
                }
            }
        },
        threads);
    return first_bad.load();
}

DcdTrajectory parse_dcd(const std::string& path) {
    DcdReader reader(path);
    DcdTrajectory t;
    t.num_atoms = reader.n_atoms;
    // Reserve no more than the file can hold, whatever NSET claims.
    auto frames_in_file = [&] {
        size_t n = 0;
        try {
            uint64_t size = file_metadata(reader.fd()).size;
            if (size > reader.data_start && reader.frame_size > 0) n = (size - reader.data_start) / reader.frame_size;
        } catch (const Error&) {
        }
        return n;
    };
    size_t fit = frames_in_file();
    const size_t expect = std::min(reader.n_frames, fit);
    const size_t per_frame = 3 * reader.n_atoms;
    reserve_large(t.coordinates, expect * per_frame);
    t.coordinates.resize(expect * per_frame);  // left uninitialised: every value is written below
    if (reader.has_unit_cell) t.unit_cells.emplace(expect * 6, 0.0);

    // The whole, well-formed frames the file holds, straight into the result
    // (on all cores for large files); from the first frame that is missing or
    // malformed on, the frame-by-frame reader takes over and reports the fault
    // (or reads frames appended since the size was taken). A file that holds
    // fewer whole frames than the header gives is read to its last whole frame.
    const size_t good =
        reader.read_frames_bulk(expect, t.coordinates.data(), reader.has_unit_cell ? t.unit_cells->data() : nullptr);
    t.num_frames = good;
    t.coordinates.resize(good * per_frame);
    if (t.unit_cells) t.unit_cells->resize(good * 6);
    if (good < reader.n_frames) {
        reader.seek_frame(good);
        std::optional<std::array<double, 6>> cell;
        for (size_t i = good; i < reader.n_frames; ++i) {
            // No buffer grows for a frame the file does not hold (it may have grown since it was
            // measured): the header's counts alone must not claim memory.
            if (i >= fit && (fit = frames_in_file()) <= i) break;
            if (t.coordinates.size() < (i + 1) * per_frame) t.coordinates.resize((i + 1) * per_frame);
            if (!reader.read_frame_to(t.coordinates.data() + i * per_frame, cell)) break;
            if (cell) {
                auto c = dcd_cell_to_lengths_angles(*cell);
                t.unit_cells->insert(t.unit_cells->end(), c.begin(), c.end());
            }
            ++t.num_frames;
        }
        t.coordinates.resize(t.num_frames * per_frame);
        reader.warn_if_short(t.num_frames, false);
    }
    t.times.assign(t.num_frames, 0.0f);
    return t;
}

// ------------------------------------------------------------------ writer

namespace {
void put32(std::vector<unsigned char>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put_f64(std::vector<unsigned char>& out, double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(u >> (8 * i)));
}
}  // namespace

DcdWriter::DcdWriter(const std::string& path, size_t n_atoms, float delta, bool has_unit_cell)
    : path_(path), n_atoms_(n_atoms), has_unit_cell_(has_unit_cell) {
    if (n_atoms > 0x1FFFFFFF) throw DcdError("IO error: too many atoms for a DCD file");
    if (path.find('\0') != std::string::npos) throw DcdError("IO error: file name contained an unexpected NUL byte");
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw IoError(errno, path).with_prefix("IO error");

    std::vector<unsigned char> h;
    h.reserve(512);
    put32(h, 84);
    for (char c : {'C', 'O', 'R', 'D'}) h.push_back(static_cast<unsigned char>(c));
    uint32_t ctl[20] = {};
    ctl[0] = 0;  // NSET, updated after every frame
    ctl[1] = 0;  // ISTART
    ctl[2] = 1;  // NSAVC
    ctl[3] = 0;  // NSTEP, updated after every frame
    std::memcpy(&ctl[9], &delta, 4);
    ctl[10] = has_unit_cell ? 1 : 0;
    ctl[19] = kCharmmVersion;
    for (uint32_t w : ctl) put32(h, w);
    put32(h, 84);

    char title[2][81];
    std::snprintf(title[0], sizeof title[0], "%-80s", "REMARKS FILENAME=trajectory.dcd CREATED BY KALVANE");
    std::snprintf(title[1], sizeof title[1], "%-80s", "REMARKS DCD WRITER");
    put32(h, 4 + 160);
    put32(h, 2);
    h.insert(h.end(), title[0], title[0] + 80);
    h.insert(h.end(), title[1], title[1] + 80);
    put32(h, 4 + 160);

    put32(h, 4);
    put32(h, static_cast<uint32_t>(n_atoms));
    put32(h, 4);
    try {
        write_all(h.data(), h.size());
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
}

DcdWriter::~DcdWriter() {
    if (fd_ >= 0) ::close(fd_);
}

void DcdWriter::write_all(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd_, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw IoError(errno, path_).with_prefix("IO error");
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void DcdWriter::write_at(uint64_t offset, const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            throw IoError(errno, path_).with_prefix("IO error");
        }
        p += w;
        offset += static_cast<uint64_t>(w);
        n -= static_cast<size_t>(w);
    }
}

void DcdWriter::write_frame(const float* xyz, const std::array<double, 6>* cell) {
    if (fd_ < 0) throw DcdError("IO error: the DCD writer is closed");
    buffer_.clear();
    buffer_.reserve(12 * n_atoms_ + 80);
    if (has_unit_cell_) {
        std::array<double, 6> c = cell ? *cell : std::array<double, 6>{0, 0, 0, 90, 90, 90};
        // CHARMM order: A, gamma, B, beta, alpha, C (angles in degrees).
        put32(buffer_, 48);
        for (double v : {c[0], c[5], c[1], c[4], c[3], c[2]}) put_f64(buffer_, v);
        put32(buffer_, 48);
    }
    const uint32_t marker = static_cast<uint32_t>(4 * n_atoms_);
    for (size_t axis = 0; axis < 3; ++axis) {
        put32(buffer_, marker);
        size_t at = buffer_.size();
        buffer_.resize(at + 4 * n_atoms_);
        unsigned char* out = buffer_.data() + at;
        for (size_t i = 0; i < n_atoms_; ++i) std::memcpy(out + 4 * i, xyz + 3 * i + axis, 4);
        put32(buffer_, marker);
    }
    write_all(buffer_.data(), buffer_.size());
    ++frames_;
    // Header counts: NSET (word 0) and NSTEP (word 3); the file is complete again.
    std::vector<unsigned char> w;
    put32(w, static_cast<uint32_t>(frames_));
    write_at(8, w.data(), 4);
    write_at(8 + 12, w.data(), 4);
}

void DcdWriter::finalize() {
    if (fd_ < 0) return;
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) throw IoError(errno, path_).with_prefix("IO error");
}

}  // namespace kalvane::io
