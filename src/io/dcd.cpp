#include "io/dcd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace kalvane::io {

namespace {

[[noreturn]] void format_error(const std::string& text) { throw DcdError("Invalid DCD file: " + text); }

template <typename F>
auto dcd_io(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const IoFailure& e) {
        throw DcdError(std::string("IO error: ") + e.what());
    }
}

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

constexpr uint32_t kCharmmVersion = 24;

}  // namespace

uint32_t DcdReader::u32(const unsigned char* p) const { return little_endian ? le32(p) : load_be32(p); }

DcdReader::DcdReader(const std::string& path) : file_(dcd_io([&] { return InputFile(path, 1 << 16); })) {
    dcd_io([&] {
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
    return dcd_io([&] {
        if (file_.at_eof()) return false;
        // The coordinates must be present before buffers are sized from the atom count.
        uint64_t here = file_.tell();
        if (here >= known_size_ || 12 * uint64_t(n_atoms) > known_size_ - here) {
            known_size_ = file_.metadata().size;
            if (here >= known_size_ || 12 * uint64_t(n_atoms) > known_size_ - here) throw_eof();
        }
        return true;
    });
}

bool DcdReader::read_frame_to(float* coords, std::optional<std::array<double, 6>>& unit_cell) {
    if (!frame_present()) return false;
    return dcd_io([&] {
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

DcdTrajectory parse_dcd(const std::string& path) {
    DcdReader reader(path);
    DcdTrajectory t;
    t.num_atoms = reader.n_atoms;
    // Reserve no more than the file can hold, whatever NSET claims.
    auto frames_in_file = [&] {
        size_t fit = 0;
        try {
            uint64_t size = path_metadata(path).size;
            if (size > reader.data_start && reader.frame_size > 0) fit = (size - reader.data_start) / reader.frame_size;
        } catch (const Error&) {
        }
        return fit;
    };
    size_t fit = frames_in_file();
    size_t expect = std::min(reader.n_frames, fit);
    const size_t per_frame = 3 * reader.n_atoms;
    reserve_large(t.coordinates, expect * per_frame);  // grown frame by frame while the pages are hot
    if (reader.has_unit_cell) {
        t.unit_cells.emplace();
        t.unit_cells->reserve(expect * 6);
    }
    std::optional<std::array<double, 6>> cell;
    for (size_t i = 0; i < reader.n_frames; ++i) {
        // No buffer grows for a frame the file does not hold (the file may
        // have grown since it was measured): a header's counts alone must not
        // claim memory.
        if (i >= fit && (fit = frames_in_file()) <= i)
            throw DcdError("IO error: failed to fill whole buffer (the file holds " + std::to_string(i) + " of " +
                           std::to_string(reader.n_frames) + " frames)");
        if (t.coordinates.size() < (i + 1) * per_frame) t.coordinates.resize((i + 1) * per_frame);
        if (!reader.read_frame_to(t.coordinates.data() + i * per_frame, cell)) {
            throw DcdError("IO error: failed to fill whole buffer (the file holds " + std::to_string(i) +
                           " of " + std::to_string(reader.n_frames) + " frames)");
        }
        if (cell) {
            auto c = dcd_cell_to_lengths_angles(*cell);
            t.unit_cells->insert(t.unit_cells->end(), c.begin(), c.end());
        }
        ++t.num_frames;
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
    : n_atoms_(n_atoms), has_unit_cell_(has_unit_cell) {
    if (n_atoms > 0x1FFFFFFF) throw DcdError("IO error: too many atoms for a DCD file");
    if (path.find('\0') != std::string::npos) throw DcdError("IO error: file name contained an unexpected NUL byte");
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw DcdError("IO error: " + os_error_text(errno));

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
            throw DcdError("IO error: " + os_error_text(errno));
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
            throw DcdError("IO error: " + os_error_text(errno));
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
    if (rc != 0) throw DcdError("IO error: " + os_error_text(errno));
}

}  // namespace kalvane::io
