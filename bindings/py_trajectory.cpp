// XTC entry points: parse_xtc, parse_mdc, read_xtc_lazy, read_xtc_parallel,
// frame_count, n_atoms, read_xtc_ca_distogram.
#include "io/xdr.hpp"
#include "io/xtc_reader.hpp"
#include "py/toolkit.hpp"

namespace kalvane::py {
namespace {

// Atom indices: a sequence of non-negative integers (a negative one is a ValueError
// naming the argument, not the integer conversion's OverflowError).
std::vector<size_t> atom_indices(PyObject* o, const char* name) {
    // Each entry is checked with its position, so for [0, -2] the message cites index -2 at
    // position 1.
    std::vector<int64_t> v = to_i64_vec(o, name);
    std::vector<size_t> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] < 0)
            raise_value_error(std::string("argument '") + name + "': index " + std::to_string(v[i]) +
                              " at position " + std::to_string(i) + " is negative (atom indices count from 0)");
        out[i] = static_cast<size_t>(v[i]);
    }
    return out;
}

std::optional<std::vector<size_t>> optional_indices(PyObject* o, const char* name) {
    // An absent argument becomes nullopt, while a present but empty sequence becomes an empty
    // vector, so the readers can tell the two apart.
    if (is_absent(o)) return std::nullopt;
    return atom_indices(o, name);
}

// Every stride-th frame: a positive integer (1 when not given).
size_t stride_of(PyObject* o) {
    // A null object means the optional argument was not passed, and a stride of 1 reads every
    // frame.
    if (!o) return 1;
    int64_t v = to_i64(o, "stride");
    // Zero and negative values are rejected before the cast to size_t, where -1 would turn into a
    // huge stride.
    if (v < 1)
        raise_value_error("argument 'stride': must be a positive integer (1 reads every frame), got " +
                          std::to_string(v));
    return static_cast<size_t>(v);
}

Ref frames_to_pydict(io::XtcFrames&& f) {
    // Counts are cast once to numpy's index type and every shape below is built from them: 10
    // frames of 5 atoms give coordinates (10, 5, 3) and box_vectors (10, 3, 3).
    auto nf = static_cast<npy_intp>(f.num_frames);
    auto na = static_cast<npy_intp>(f.num_atoms);
    Ref d = new_dict();
    dict_set(d, "num_frames", new_int(static_cast<int64_t>(f.num_frames)));
    dict_set(d, "num_atoms", new_int(static_cast<int64_t>(f.num_atoms)));
    // The buffers are moved into the arrays, so f's vectors are empty once the dict is built.
    dict_set(d, "coordinates", to_array(std::move(f.coordinates), {nf, na, 3}, "coords"));
    dict_set(d, "box_vectors", to_array(std::move(f.box_vectors), {nf, 3, 3}, "box_vectors"));
    dict_set(d, "times", to_array(std::move(f.times), {nf}, "times"));
    // This is reported beside num_frames because striding or a file cut short can make the two
    // counts differ.
    dict_set(d, "total_frames_on_disk", new_int(static_cast<int64_t>(f.total_frames_on_disk)));
    return d;
}

KALVANE_FUNCTION(parse_xtc, "(path)",
                 "Read every frame of an XTC trajectory in one pass.\n\n"
                 "Returns a dict with 'num_frames', 'num_atoms', 'times' (ps) and\n"
                 "'coordinates' (float32, (num_frames, num_atoms, 3), Angstrom). A file cut\n"
                 "short inside a frame gives its whole frames and a warning on the 'kalvane'\n"
                 "logger naming the frames read and the byte offset where they end.") {
    auto [path_obj] = parse_args<1>(args, kwargs, "O:parse_xtc", {"path"});
    std::string path = to_path(path_obj, "path");
    std::vector<float> coords;
    // Flattening inside the released-lock region keeps the copy of every frame off the interpreter
    // lock; coords is filled by reference and read only after the lambda returns.
    io::XtcTrajectory t = without_gil([&] {
        io::XtcTrajectory r = io::parse_xtc_file(path);
        coords = io::flatten_frames(r.coords);
        return r;
    });
    auto nf = static_cast<npy_intp>(t.num_frames);
    Ref d = new_dict();
    dict_set(d, "num_frames", new_int(static_cast<int64_t>(t.num_frames)));
    dict_set(d, "num_atoms", new_int(static_cast<int64_t>(t.num_atoms)));
    dict_set(d, "times", to_array(std::move(t.times), {nf}, "times"));
    // The shape uses t.num_atoms, so the flattened buffer must hold num_frames * num_atoms * 3
    // floats.
    dict_set(d, "coordinates",
             to_array(std::move(coords), {nf, static_cast<npy_intp>(t.num_atoms), 3}, "coords"));
    return d;
}

KALVANE_FUNCTION(parse_mdc, "(path)", "Compressed (MDC) trajectories; disabled in this build.") {
    auto [path_obj] = parse_args<1>(args, kwargs, "O:parse_mdc", {"path"});
    // The path is still converted, so a wrong argument type raises its own TypeError before the
    // ImportError that every call ends in.
    to_path(path_obj, "path");
    raise(PyExc_ImportError, "MDC (MDCompress) support is disabled in this build.");
}

KALVANE_FUNCTION(read_xtc_lazy, "(path, stride=1, atom_indices=None)",
                 "Read strided frames of an XTC trajectory by random access.\n\n"
                 "Frame offsets are kept in a '<path>.offsets' sidecar. stride is a positive\n"
                 "integer; atom_indices are non-negative. Returns a dict with\n"
                 "'num_frames', 'num_atoms', 'coordinates' (Angstrom), 'box_vectors'\n"
                 "(Angstrom), 'times' (ps) and 'total_frames_on_disk'. A file cut short\n"
                 "inside a frame gives its whole frames and a warning on the 'kalvane' logger.") {
    auto [path_obj, stride_obj, atoms_obj] =
        parse_args<3>(args, kwargs, "O|OO:read_xtc_lazy", {"path", "stride", "atom_indices"});
    std::string path = to_path(path_obj, "path");
    size_t stride = stride_of(stride_obj);
    auto atoms = optional_indices(atoms_obj, "atom_indices");
    // All arguments are converted and validated while the lock is held; only the file reading runs
    // without it.
    io::XtcFrames f = without_gil([&] { return io::read_xtc_lazy(path, stride, atoms); });
    return frames_to_pydict(std::move(f));
}

KALVANE_FUNCTION(read_xtc_parallel, "(path, stride=1, atom_indices=None)",
                 "Like read_xtc_lazy, with frames decoded on worker threads (one file handle each).") {
    auto [path_obj, stride_obj, atoms_obj] =
        parse_args<3>(args, kwargs, "O|OO:read_xtc_parallel", {"path", "stride", "atom_indices"});
    std::string path = to_path(path_obj, "path");
    size_t stride = stride_of(stride_obj);
    auto atoms = optional_indices(atoms_obj, "atom_indices");
    // Same conversion order as read_xtc_lazy; only the reader called with the lock released
    // differs.
    io::XtcFrames f = without_gil([&] { return io::read_xtc_parallel(path, stride, atoms); });
    return frames_to_pydict(std::move(f));
}

KALVANE_FUNCTION(frame_count, "(path)", "Number of complete frames of an XTC trajectory.") {
    auto [path_obj] = parse_args<1>(args, kwargs, "O:frame_count", {"path"});
    std::string path = to_path(path_obj, "path");
    size_t n = without_gil([&] { return io::xtc_frame_count(path); });
    return new_int(static_cast<int64_t>(n));
}

KALVANE_FUNCTION(n_atoms, "(path)", "Atoms per frame of an XTC trajectory.") {
    auto [path_obj] = parse_args<1>(args, kwargs, "O:n_atoms", {"path"});
    std::string path = to_path(path_obj, "path");
    size_t n = without_gil([&] { return io::xtc_n_atoms(path); });
    return new_int(static_cast<int64_t>(n));
}

KALVANE_FUNCTION(read_xtc_ca_distogram, "(path, atom_indices, stride=1)",
                 "Pairwise distances (Angstrom, minimum image in the frame's box) between the\n"
                 "given atoms for strided frames: float32 (n_frames, n_pairs), pairs in\n"
                 "upper-triangle row order.") {
    auto [path_obj, atoms_obj, stride_obj] =
        parse_args<3>(args, kwargs, "OO|O:read_xtc_ca_distogram", {"path", "atom_indices", "stride"});
    std::string path = to_path(path_obj, "path");
    // Indices are mandatory here and go through the same non-negative check as the optional ones
    // of the other readers.
    std::vector<size_t> atoms = atom_indices(atoms_obj, "atom_indices");
    size_t stride = stride_of(stride_obj);
    size_t n_frames = 0;
    // The reader reports how many frames it produced through n_frames, which sizes the first axis
    // below.
    std::vector<float> d = without_gil([&] { return io::read_xtc_ca_distogram(path, atoms, stride, &n_frames); });
    size_t m = atoms.size();
    // There is one column per unordered pair: 4 atoms give 4*3/2 = 6 columns. With 0 or 1 atoms
    // the product is 0, so there are no columns.
    auto pairs = static_cast<npy_intp>(m * (m - 1) / 2);
    return to_array(std::move(d), {static_cast<npy_intp>(n_frames), pairs}, "distogram");
}

}  // namespace
}  // namespace kalvane::py
