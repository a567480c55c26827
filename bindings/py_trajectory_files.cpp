// parse_trr and parse_dcd: whole trajectories in one call.
#include "io/dcd.hpp"
#include "io/trr.hpp"
#include "io/xdr.hpp"
#include "py/toolkit.hpp"

namespace kalvane::py {
namespace {

KALVANE_FUNCTION(parse_trr, "(path)",
                 "Read every frame of a TRR trajectory (single or double precision).\n\n"
                 "Returns a dict with 'num_frames', 'num_atoms', 'times' (ps), 'coordinates'\n"
                 "(Angstrom) and, when present, 'velocities' (nm/ps) and 'box_vectors' (Angstrom).\n"
                 "A file cut short inside a frame gives its whole frames and a warning on the\n"
                 "'kalvane' logger naming the frames read and the byte offset where they end.") {
    auto [path_obj] = parse_args<1>(args, kwargs, "O:parse_trr", {"path"});
    std::string path = to_path(path_obj, "path");
    // Frames are joined into flat buffers before the lock is taken back.
    std::vector<float> coords, velocities;
    // Velocities are flattened only when the file carries them; otherwise the vector stays empty
    // and never becomes an array.
    io::TrrTrajectory t = without_gil([&] {
        io::TrrTrajectory r = io::parse_trr(path);
        coords = io::flatten_frames(r.positions);
        if (r.velocities) velocities = io::flatten_frames(*r.velocities);
        return r;
    });
    // These two counts shape every per-frame array, so positions and velocities each become
    // (num_frames, num_atoms, 3).
    auto nf = static_cast<npy_intp>(t.num_frames);
    auto na = static_cast<npy_intp>(t.num_atoms);
    Ref d = new_dict();
    dict_set(d, "num_frames", new_int(static_cast<int64_t>(t.num_frames)));
    dict_set(d, "num_atoms", new_int(static_cast<int64_t>(t.num_atoms)));
    dict_set(d, "times", to_array(std::move(t.times), {nf}, "times"));
    dict_set(d, "coordinates", to_array(std::move(coords), {nf, na, 3}, "coords"));
    if (t.velocities) dict_set(d, "velocities", to_array(std::move(velocities), {nf, na, 3}, "velocities"));
    // Box vectors are optional. Each frame's values are appended in order, nine per frame as
    // reserved, and read back as (num_frames, 3, 3), so 4 frames give 36 floats.
    if (t.box_vectors) {
        std::vector<float> box;
        box.reserve(9 * t.box_vectors->size());
        for (const auto& b : *t.box_vectors) box.insert(box.end(), b.begin(), b.end());
        dict_set(d, "box_vectors", to_array(std::move(box), {nf, 3, 3}, "box_vectors"));
    }
    return d;
}

KALVANE_FUNCTION(parse_dcd, "(path)",
                 "Read a DCD trajectory (either byte order).\n\n"
                 "Returns a dict with 'num_frames', 'num_atoms', 'times', 'coordinates'\n"
                 "(Angstrom) and, when the file has unit cells, 'unit_cells' (float64,\n"
                 "a, b, c, alpha, beta, gamma in degrees). A file holding fewer whole frames\n"
                 "than its header gives is read to its last whole frame, with a warning on the\n"
                 "'kalvane' logger naming both counts and the byte offset where the data stops.") {
    auto [path_obj] = parse_args<1>(args, kwargs, "O:parse_dcd", {"path"});
    std::string path = to_path(path_obj, "path");
    // The whole file is parsed without the lock, and its coordinates already arrive as one buffer,
    // so they are moved into the array with no flattening step.
    io::DcdTrajectory t = without_gil([&] { return io::parse_dcd(path); });
    auto nf = static_cast<npy_intp>(t.num_frames);
    Ref d = new_dict();
    dict_set(d, "num_frames", new_int(static_cast<int64_t>(t.num_frames)));
    dict_set(d, "num_atoms", new_int(static_cast<int64_t>(t.num_atoms)));
    dict_set(d, "times", to_array(std::move(t.times), {nf}, "times"));
    dict_set(d, "coordinates",
             to_array(std::move(t.coordinates), {nf, static_cast<npy_intp>(t.num_atoms), 3}, "coords"));
    // Unit cells appear only when the file has them and keep six values per frame, so 4 frames
    // give a (4, 6) array.
    if (t.unit_cells) dict_set(d, "unit_cells", to_array(std::move(*t.unit_cells), {nf, 6}, "unit_cells"));
    return d;
}

}  // namespace
}  // namespace kalvane::py
