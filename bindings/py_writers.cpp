// write_pdb, write_mmcif, write_xtc: structures and trajectories back to files.
#include <cmath>

#include "io/structure_writers.hpp"
#include "io/xtc_writer.hpp"
#include "py/toolkit.hpp"
#include "util/log.hpp"
#include "util/units.hpp"

namespace kalvane::py {
namespace {

// Logging target of the debug line each writer emits after a successful write.
constexpr const char* kTarget = "kalvane::bindings::py_writers";

// A real-valued array (any numeric dtype, nested lists too) as float32, C order.
struct RealArray {
    // Owns the converted float32 array, keeping data valid for as long as this struct lives.
    Ref array;
    // Points into array's buffer; C order puts element (i, j) of an (n, 3) array at offset 3*i +
    // j.
    const float* data = nullptr;
    // Copy of the dimensions, used by the callers' shape checks and error messages.
    std::vector<npy_intp> shape;
    // Total element count, the product of shape.
    size_t size = 0;
};

RealArray real_array(PyObject* o, const char* name) {
    // Strings and bytes are refused by type before any conversion, so a text argument gets an
    // error that names its Python type.
    if (PyUnicode_Check(o) || PyBytes_Check(o)) raise_type_error(std::string("argument '") + name + "': expected an array of numbers, got " + type_name(o));
    // The first conversion passes no dtype, so numpy picks the natural kind, which is checked
    // before any cast is forced.
    Ref any = check(PyArray_FromAny(o, nullptr, 0, 0, 0, nullptr));
    auto* a = reinterpret_cast<PyArrayObject*>(any.get());
    const char kind = PyArray_DESCR(a)->kind;
    // Only float, signed and unsigned integer kinds pass; booleans, complex numbers and objects
    // are refused here rather than cast by FORCECAST below.
    if (kind != 'f' && kind != 'i' && kind != 'u')
        raise_type_error(std::string("argument '") + name + "': expected an array of real numbers, got dtype " +
                         std::string(1, kind) + " (" + type_name(o) + ")");
    RealArray r;
    // The forced cast to contiguous, read-only float32 is what lets data be read as a plain float
    // array; integers and float64 input are converted.
    r.array = check(PyArray_FromAny(any.get(), PyArray_DescrFromType(NPY_FLOAT32), 0, 0,
                                    NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST, nullptr));
    auto* c = reinterpret_cast<PyArrayObject*>(r.array.get());
    r.data = static_cast<const float*>(PyArray_DATA(c));
    r.shape.assign(PyArray_DIMS(c), PyArray_DIMS(c) + PyArray_NDIM(c));
    r.size = static_cast<size_t>(PyArray_SIZE(c));
    return r;
}

std::string shape_text(const std::vector<npy_intp>& shape) {
    std::string s = "(";
    for (size_t k = 0; k < shape.size(); ++k) s += (k ? ", " : "") + std::to_string(shape[k]);
    // One-dimensional shapes get a trailing comma as in Python tuples: {3} prints "(3,)", {2, 3}
    // prints "(2, 3)".
    return s + (shape.size() == 1 ? ",)" : ")");
}

// Item of the structure dict, or null when absent (borrowed).
PyObject* item(PyObject* d, const char* key) {
    PyObject* v = PyDict_GetItemString(d, key);  // borrowed, no exception
    // None counts as absent, so a key set to None behaves as if it were missing.
    return v == Py_None ? nullptr : v;
}

// A missing or None key raises ValueError naming the key and the layout expected.
PyObject* required(PyObject* d, const char* key, const char* layout) {
    PyObject* v = item(d, key);
    if (!v) raise_value_error(std::string("structure has no '") + key + "' (expected a " + layout + " dict)");
    return v;
}

std::string key_name(const char* key) { return std::string("structure['") + key + "']"; }

// One character per atom: "", " " or None for none.
std::vector<char32_t> char_column(PyObject* o, const char* key) {
    const std::string name = key_name(key);
    // PySequence_Fast would accept a bare str as a sequence of characters, so it is rejected
    // first.
    if (PyUnicode_Check(o)) raise_str_as_sequence(name.c_str());
    Ref seq = check(PySequence_Fast(o, ("argument '" + name + "': expected a sequence of str").c_str()));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    std::vector<char32_t> out(static_cast<size_t>(n), U' ');
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);  // borrowed
        if (item == Py_None) continue;
        if (!PyUnicode_Check(item))
            raise_type_error("argument '" + name + "': expected str or None, got " + type_name(item));
        const Py_ssize_t len = PyUnicode_GetLength(item);
        if (len == 0) continue;
        // The first character is read before the length test, which is sound because len is at
        // least 1 here; the test then rejects "AB" and reports its position.
        const auto c = static_cast<char32_t>(PyUnicode_ReadChar(item, 0));
        if (len != 1)
            raise_value_error(name + "[" + std::to_string(i) + "] must be one character, got '" + to_str(item, key) + "'");
        if (c != U' ') out[static_cast<size_t>(i)] = c;
    }
    return out;
}

std::vector<std::array<size_t, 2>> bond_rows(PyObject* o) {
    // The natural dtype kind is checked first, so float input is refused rather than truncated by
    // the forced int64 cast.
    Ref any = check(PyArray_FromAny(o, nullptr, 0, 0, 0, nullptr));
    const char kind = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(any.get()))->kind;
    // Empty input passes whatever its kind, since an empty list converts to a float array.
    if (PyArray_SIZE(reinterpret_cast<PyArrayObject*>(any.get())) != 0 && kind != 'i' && kind != 'u')
        raise_type_error("structure['bonds'] must hold atom indices (integers), got dtype kind " + std::string(1, kind));
    Ref arr = check(PyArray_FromAny(any.get(), PyArray_DescrFromType(NPY_INT64), 0, 0,
                                    NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST, nullptr));
    auto* a = reinterpret_cast<PyArrayObject*>(arr.get());
    const npy_intp n = PyArray_SIZE(a);
    // Empty input also skips the shape check and yields no bonds; anything else must be rows of
    // two.
    if (n != 0 && (PyArray_NDIM(a) != 2 || PyArray_DIM(a, 1) != 2))
        raise_value_error("structure['bonds'] must have shape (n, 2), got " +
                          shape_text({PyArray_DIMS(a), PyArray_DIMS(a) + PyArray_NDIM(a)}));
    const auto* p = static_cast<const int64_t*>(PyArray_DATA(a));
    // The buffer holds n values, two per bond, so a (3, 2) array gives 6 values and 3 bonds.
    std::vector<std::array<size_t, 2>> out(static_cast<size_t>(n / 2));
    for (size_t k = 0; k < out.size(); ++k) {
        // Negative indices are rejected before the cast to size_t.
        if (p[2 * k] < 0 || p[2 * k + 1] < 0) raise_value_error("structure['bonds'] holds a negative atom index");
        out[k] = {static_cast<size_t>(p[2 * k]), static_cast<size_t>(p[2 * k + 1])};
    }
    return out;
}

std::vector<float> optional_floats(PyObject* d, const char* key) {
    PyObject* v = item(d, key);
    // Absence gives an empty vector, which the writers receive as a column with no values.
    if (!v) return {};
    RealArray a = real_array(v, key_name(key).c_str());
    // The floats are copied out, so the result outlives the temporary array.
    return {a.data, a.data + a.size};
}

// Either layout the readers and the pipeline return, as the writers' table.
io::StructureToWrite structure_from_dict(PyObject* d) {
    if (!PyDict_Check(d))
        raise_type_error("argument 'structure': expected a dict from parse_pdb, parse_mmcif or parse_structure, got " +
                         type_name(d));
    io::StructureToWrite s;
    // The presence of 'atom_res_names' alone decides the layout, and every later key lookup
    // follows from it.
    const bool full = item(d, "atom_res_names") != nullptr;
    const char* layout = full ? "Full-layout parse_structure" : "parse_pdb/parse_mmcif";
    // The full layout reads only 'coordinates'; the other layout prefers 'coords' and falls back
    // to 'coordinates'.
    PyObject* coords = full ? required(d, "coordinates", layout)
                            : (item(d, "coords") ? item(d, "coords") : required(d, "coordinates", layout));
    RealArray xyz = real_array(coords, "structure['coordinates']");
    // The total must split into triples and, with two or more axes, the last must be 3: a flat
    // (6,) array passes as 2 atoms, while (2, 4) fails.
    if (xyz.size % 3 != 0 || (xyz.shape.size() >= 2 && xyz.shape.back() != 3))
        raise_value_error("structure coordinates must have shape (n_atoms, 3), got " + shape_text(xyz.shape));
    s.coords.assign(xyz.data, xyz.data + xyz.size);
    s.num_atoms = xyz.size / 3;
    // Both helpers go through required(), so every column read with them is mandatory for its
    // layout.
    auto strs = [&](const char* key) { return to_str_vec(required(d, key, layout), key_name(key).c_str()); };
    auto ints = [&](const char* key) { return to_i32_vec(required(d, key, layout), key_name(key).c_str()); };
    if (full) {
        s.atom_names = strs("atom_names");
        s.res_names = strs("atom_res_names");
        s.elements = strs("atom_elements");
        s.res_ids = ints("atom_residue_ids");
        s.chain_ids = strs("chain_ids");
        if (PyObject* kinds = item(d, "molecule_type")) {
            // Polymer atoms are ATOM records; ligands, water and ions HETATM.
            std::vector<int32_t> k = to_i32_vec(kinds, "structure['molecule_type']");
            s.is_hetatm.resize(k.size());
            // Any non-zero code marks the atom as hetero; only 0 keeps it an ATOM record.
            for (size_t i = 0; i < k.size(); ++i) s.is_hetatm[i] = k[i] != 0;
        }
        if (PyObject* v = item(d, "atom_insertion_codes")) s.insertion_codes = char_column(v, "atom_insertion_codes");
        if (PyObject* v = item(d, "atom_alt_locs")) s.alt_locs = char_column(v, "atom_alt_locs");
    } else {
        s.atom_names = strs("atom_names");
        s.res_names = strs("res_names");
        s.elements = strs("elements");
        s.res_ids = ints("res_ids");
        s.chain_ids = strs("chain_ids");
        // 'is_hetatm' wins over 'hetero' when both exist; either is read as integers.
        PyObject* het = item(d, "is_hetatm") ? item(d, "is_hetatm") : item(d, "hetero");
        if (het) {
            std::vector<int32_t> h = to_i32_vec(het, "structure['is_hetatm']");
            s.is_hetatm.assign(h.begin(), h.end());
        }
        if (PyObject* v = item(d, "alt_locs")) s.alt_locs = char_column(v, "alt_locs");
        if (PyObject* v = item(d, "insertion_codes")) s.insertion_codes = char_column(v, "insertion_codes");
        // Model, author chain and author number columns are read only in this layout.
        if (PyObject* v = item(d, "model_ids")) s.model_ids = to_i64_vec(v, "structure['model_ids']");
        if (PyObject* v = item(d, "auth_chain_ids")) s.auth_chain_ids = to_str_vec(v, "structure['auth_chain_ids']");
        if (PyObject* v = item(d, "auth_residue_ids")) s.auth_res_ids = to_i32_vec(v, "structure['auth_residue_ids']");
    }
    s.b_factors = optional_floats(d, "b_factors");
    // 'occupancy' is preferred and 'occupancies' is the fallback; with neither key the column
    // stays empty.
    s.occupancy = item(d, "occupancy") ? optional_floats(d, "occupancy") : optional_floats(d, "occupancies");
    // Bonds are optional in both layouts.
    if (PyObject* b = item(d, "bonds")) s.bonds = bond_rows(b);
    return s;
}

KALVANE_FUNCTION(write_pdb, "(structure, path)",
                 "Write a structure as a PDB file: a dict from parse_pdb/parse_mmcif or a Full-layout\n"
                 "parse_structure result. ATOM/HETATM records with alternate locations, insertion codes,\n"
                 "occupancies and B-factors where the dict has them, TER after each polymer chain,\n"
                 "MODEL records when it has several models ('model_ids'), CONECT records for known\n"
                 "bonds of hetero groups and between residues (disulfides) when it has 'bonds'.\n"
                 "Author chains and numbers ('auth_chain_ids', 'auth_residue_ids') are used when present.\n"
                 "The file appears complete or not at all (temporary name, then rename); a name ending\n"
                 "in .gz is gzip-compressed. Values that do not fit the fixed columns (chain names longer\n"
                 "than one character, for one) raise ValueError: write mmCIF for those.") {
    auto [structure_obj, path_obj] = parse_args<2>(args, kwargs, "OO:write_pdb", {"structure", "path"});
    std::string path = to_path(path_obj, "path");
    PyObject* structure = structure_obj;  // a plain variable: lambdas cannot capture structured bindings (clang)
    // The dict is read with the lock held because it touches Python objects; only the file write
    // runs without it, on the C++ copy.
    io::StructureToWrite s = with_stage("write_pdb failed", [&] { return structure_from_dict(structure); });
    with_stage("write_pdb failed", [&] { without_gil([&] { io::write_pdb_file(path, s); }); });
    LOG_DEBUG(kTarget, "write_pdb: ", path, ": ", s.num_atoms, " atoms");
    return none();
}

KALVANE_FUNCTION(write_mmcif, "(structure, path)",
                 "Write a structure as an mmCIF file (dicts as for write_pdb): an _atom_site loop with\n"
                 "label and author columns and model numbers, and _struct_conn rows for known bonds\n"
                 "between residues. Written through a temporary name; .gz compresses.") {
    auto [structure_obj, path_obj] = parse_args<2>(args, kwargs, "OO:write_mmcif", {"structure", "path"});
    std::string path = to_path(path_obj, "path");
    PyObject* structure = structure_obj;  // a plain variable: lambdas cannot capture structured bindings (clang)
    io::StructureToWrite s = with_stage("write_mmcif failed", [&] { return structure_from_dict(structure); });
    with_stage("write_mmcif failed", [&] { without_gil([&] { io::write_mmcif_file(path, s); }); });
    LOG_DEBUG(kTarget, "write_mmcif: ", path, ": ", s.num_atoms, " atoms");
    return none();
}

// Box per frame as nine values in nanometres from Angstrom input: (3,) lengths,
// (3, 3) vectors, or either shape with a leading frame axis.
std::vector<std::array<float, 9>> boxes(PyObject* o, size_t n_frames) {
    // Every frame starts as nine zeros, which is what is written when no box is given.
    std::vector<std::array<float, 9>> out(n_frames, std::array<float, 9>{});
    if (is_absent(o)) return out;
    RealArray b = real_array(o, "box");
    const auto& sh = b.shape;
    auto bad = [&] {
        raise_value_error("box must have shape (3,), (3, 3), (n_frames, 3) or (n_frames, 3, 3) with n_frames = " +
                          std::to_string(n_frames) + ", got " + shape_text(sh));
    };
    bool per_frame;
    bool lengths;
    // The shape sets both flags. (3,) is one set of lengths for all frames. (3, 3) is one matrix
    // for all frames, unless there are exactly 3 frames, in which case it is read as per-frame
    // lengths. (n_frames, 3) gives lengths per frame and (n_frames, 3, 3) a matrix per frame.
    if (sh.size() == 1 && sh[0] == 3) per_frame = false, lengths = true;
    else if (sh.size() == 2 && sh[0] == 3 && sh[1] == 3 && n_frames != 3) per_frame = false, lengths = false;
    else if (sh.size() == 2 && sh[1] == 3 && static_cast<size_t>(sh[0]) == n_frames) per_frame = true, lengths = true;
    else if (sh.size() == 3 && sh[1] == 3 && sh[2] == 3 && static_cast<size_t>(sh[0]) == n_frames) per_frame = true, lengths = false;
    else bad();
    for (size_t f = 0; f < n_frames; ++f) {
        // A shared box is re-read from its start for every frame; a per-frame box steps by 3 or 9
        // floats, so frame 2 of per-frame lengths starts at float 6.
        const float* p = b.data + (per_frame ? f * (lengths ? 3 : 9) : 0);
        auto& box = out[f];
        // Lengths fill the diagonal, slots 0, 4 and 8 of the row-major nine, and the off-diagonal
        // slots keep their zeros.
        if (lengths) {
            box[0] = p[0] * units::nm_per_angstrom<>;
            box[4] = p[1] * units::nm_per_angstrom<>;
            box[8] = p[2] * units::nm_per_angstrom<>;
        } else {
            for (int k = 0; k < 9; ++k) box[static_cast<size_t>(k)] = p[k] * units::nm_per_angstrom<>;
        }
        // The check runs after unit conversion and covers all nine values of each frame.
        for (float v : box)
            if (!std::isfinite(v)) raise_value_error("box holds a value that is not finite");
    }
    return out;
}

KALVANE_FUNCTION(write_xtc, "(path, coordinates, box=None, time=None, step=None, precision=1000)",
                 "Write frames as an XTC trajectory. coordinates: (n_frames, n_atoms, 3) in Angstrom (a\n"
                 "single (n_atoms, 3) frame also works), stored in nanometres rounded to 1/precision nm.\n"
                 "box: Angstrom, (3,) edge lengths or (3, 3) vectors for every frame, or per frame\n"
                 "(n_frames, 3) / (n_frames, 3, 3); zero when None. time: picoseconds per frame (frame\n"
                 "index when None); step: integer step per frame (frame index when None). Frames are\n"
                 "encoded on worker threads; the file is written through a temporary name, then the\n"
                 "'.offsets' sidecar that read_xtc_lazy and friends trust is written beside it.") {
    auto [path_obj, coords_obj, box_obj, time_obj, step_obj, prec_obj] =
        parse_args<6>(args, kwargs, "OO|OOOO:write_xtc", {"path", "coordinates", "box", "time", "step", "precision"});
    std::string path = to_path(path_obj, "path");
    RealArray xyz = real_array(coords_obj, "coordinates");
    size_t n_frames, n_atoms;
    // A 2-D (n_atoms, 3) array is treated as a single frame.
    if (xyz.shape.size() == 3 && xyz.shape[2] == 3) {
        n_frames = static_cast<size_t>(xyz.shape[0]);
        n_atoms = static_cast<size_t>(xyz.shape[1]);
    } else if (xyz.shape.size() == 2 && xyz.shape[1] == 3) {
        n_frames = 1;
        n_atoms = static_cast<size_t>(xyz.shape[0]);
    } else {
        raise_value_error("coordinates must have shape (n_frames, n_atoms, 3), got " + shape_text(xyz.shape));
    }
    const float precision = prec_obj ? to_f32(prec_obj, "precision") : 1000.0f;
    // The negated comparison also rejects NaN, which fails every comparison.
    if (!(precision > 0.0f) || !std::isfinite(precision)) raise_value_error("precision must be a positive number");
    std::vector<std::array<float, 9>> box = boxes(box_obj, n_frames);
    std::vector<float> times;
    // Times are read as float32 and must match the frame count one to one.
    if (!is_absent(time_obj)) {
        RealArray t = real_array(time_obj, "time");
        if (t.size != n_frames)
            raise_value_error("time has " + std::to_string(t.size) + " values for " + std::to_string(n_frames) + " frames");
        times.assign(t.data, t.data + t.size);
    }
    std::vector<int64_t> steps;
    if (!is_absent(step_obj)) {
        // A plain int is taken as a one-element list, which passes the count check only when there
        // is one frame.
        steps = PyLong_Check(step_obj) ? std::vector<int64_t>{to_i64(step_obj, "step")} : to_i64_vec(step_obj, "step");
        if (steps.size() != n_frames)
            raise_value_error("step has " + std::to_string(steps.size()) + " values for " + std::to_string(n_frames) + " frames");
        for (int64_t v : steps)
            if (v < 0 || v > 0xFFFFFFFFll) raise_value_error("step values must lie in 0..4294967295");
    }
    // The atom count is passed as uint32 below, and this check bounds it to 2^31 - 1.
    if (n_atoms > 0x7FFFFFFF) raise_value_error("too many atoms for an XTC frame");

    // The frames point into the array (kept alive by `xyz`); Angstrom to nanometres
    // happens while encoding.
    std::vector<io::XtcFrameToWrite> frames(n_frames);
    for (size_t f = 0; f < n_frames; ++f) {
        frames[f].positions = xyz.data + f * n_atoms * 3;
        frames[f].box = box[f];
        // Frame f defaults to time f and step f, so a three-frame file written without them has
        // times 0, 1 and 2.
        frames[f].time = times.empty() ? static_cast<float>(f) : times[f];
        frames[f].step = static_cast<uint32_t>(steps.empty() ? static_cast<int64_t>(f) : steps[f]);
    }
    with_stage("write_xtc failed", [&] {
        // Precision and the unit factor go to the encoder together; steps and n_atoms were
        // range-checked above, so both uint32 casts are exact.
        without_gil([&] { io::write_xtc_file(path, frames, static_cast<uint32_t>(n_atoms), precision, units::nm_per_angstrom<>); });
    });
    LOG_DEBUG(kTarget, "write_xtc: ", path, ": ", n_frames, " frames of ", n_atoms, " atoms");
    return none();
}

}  // namespace
}  // namespace kalvane::py
