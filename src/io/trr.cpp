#include "io/trr.hpp"

#include "util/log.hpp"
#include "util/units.hpp"

namespace kalvane::io {

namespace {

constexpr int32_t kTrrMagic = 1993;
constexpr const char* kLogTarget = "kalvane::io::trr";
// XTC and TRR store nanometres; the readers report ångströms.
constexpr float kAngstromPerNm = units::angstrom_per_nm<>;

[[noreturn]] void format_error(const std::string& text) { throw TrrError("Invalid TRR file: " + text); }

}  // namespace

std::optional<TrrFrame> TrrReader::read_frame() {
    // The end of the trajectory is the end of the file; bytes too few for a magic
    // number are a frame cut short like any other.
    if (file_.at_eof()) return std::nullopt;
    const int32_t magic = xdr_.read_i32();
    if (magic != kTrrMagic)
        format_error("Invalid TRR magic: expected 1993, got " + std::to_string(magic));
    xdr_.read_string();  // version text
    int32_t h[13];
    for (int32_t& v : h) v = xdr_.read_i32();
    const int32_t box_size = h[2], vir_size = h[3], pres_size = h[4], top_size = h[5], sym_size = h[6];
    const int32_t x_size = h[7], v_size = h[8], f_size = h[9], natoms = h[10], step = h[11];
    if (natoms < 0) format_error("negative atom count " + std::to_string(natoms));
    // Frames without positions, velocities or forces are later filled with
    // zeros for their atom count: an atom count that no data backs would
    // let a few header bytes demand any amount of memory. Writers emit a
    // frame only when it carries at least one of the three.
    if (natoms > 0 && x_size <= 0 && v_size <= 0 && f_size <= 0)
        format_error("a frame claims " + std::to_string(natoms) +
                     " atoms but holds no positions, velocities or forces");

    int64_t real_size;
    if (x_size > 0 && natoms != 0) {
        int64_t per = 3 * int64_t(natoms);
        real_size = x_size < per ? 0 : x_size / per;
    } else {
        real_size = box_size / 9;
    }
    const bool dbl = real_size == 8;
    auto read_real = [&]() -> float { return dbl ? static_cast<float>(xdr_.read_f64()) : xdr_.read_f32(); };

    TrrFrame frame;
    frame.step = step;
    frame.natoms = static_cast<size_t>(natoms);
    frame.time = read_real();
    read_real();  // lambda
    if (box_size > 0) {
        for (float& b : frame.box) b = read_real() * kAngstromPerNm;
        frame.has_box = true;
    }
    for (int32_t skip : {vir_size, pres_size, top_size, sym_size})
        if (skip > 0) xdr_.skip(static_cast<uint64_t>(skip));

    const size_t n = 3 * static_cast<size_t>(natoms);
    const uint64_t block_bytes = uint64_t(n) * (dbl ? 8 : 4);
    auto read_block = [&](float scale) {
        // The bytes must exist before a buffer is sized from the atom count.
        uint64_t here = file_.tell(), size = file_.metadata().size;
        if (here > size || block_bytes > size - here) throw_eof();
        std::vector<float> out(n);
        if (dbl) {
            scratch_.resize(n);
            xdr_.read_f64_array(scratch_.data(), n);
            for (size_t k = 0; k < n; ++k) out[k] = static_cast<float>(scratch_[k]) * scale;
        } else {
            xdr_.read_f32_array(out.data(), n);
            if (scale != 1.0f)
                for (float& v : out) v *= scale;
        }
        return out;
    };
    if (x_size > 0) frame.x = read_block(kAngstromPerNm);
    if (v_size > 0) frame.v = read_block(1.0f);
    if (f_size > 0) frame.f = read_block(1.0f);
    return frame;
}

TrrTrajectory parse_trr(const std::string& path) {
    InputFile file = io_errors([&] { return InputFile(path, 1 << 16); });
    TrrReader reader(file);
    std::vector<TrrFrame> frames;
    uint64_t data_end = 0;
    bool cut = false;
    io_errors([&] {
        for (;;) {
            data_end = file.tell();
            std::optional<TrrFrame> f;
            try {
                f = reader.read_frame();
            } catch (const IoFailure& e) {
                if (!e.is_eof()) throw;
                cut = true;
                break;
            }
            if (!f) break;
            frames.push_back(std::move(*f));
        }
    });
    if (cut) {
        const uint64_t size = io_errors([&] { return file.metadata().size; });
        if (frames.empty())
            format_error("No frames found in TRR file (the file ends inside its first frame, after " +
                         std::to_string(size) + " bytes)");
        LOG_WARN(kLogTarget, cut_short_message("TRR", path, frames.size(), data_end, size));
    }
    if (frames.empty()) format_error("No frames found in TRR file");

    TrrTrajectory t;
    t.num_frames = frames.size();
    // The atom count comes from the first header, so a first frame that carries
    // only velocities or forces still gives every array the same atom axis.
    t.num_atoms = frames.front().natoms;
    bool any_v = false, any_f = false, any_box = false;
    for (const auto& f : frames) {
        any_v |= f.v.has_value();
        any_f |= f.f.has_value();
        any_box |= f.has_box;
    }
    if (any_v) t.velocities.emplace();
    if (any_f) t.forces.emplace();
    if (any_box) t.box_vectors.emplace();
    for (auto& f : frames) {
        t.positions.push_back(f.x ? std::move(*f.x) : std::vector<float>(3 * f.natoms, 0.0f));
        if (any_v) t.velocities->push_back(f.v ? std::move(*f.v) : std::vector<float>(3 * f.natoms, 0.0f));
        if (any_f) t.forces->push_back(f.f ? std::move(*f.f) : std::vector<float>(3 * f.natoms, 0.0f));
        if (any_box) t.box_vectors->push_back(f.box);
        t.times.push_back(f.time);
    }
    return t;
}

}  // namespace kalvane::io
