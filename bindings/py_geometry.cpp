// radius_of_gyration, weighted_radius_of_gyration, kabsch_rmsd, kabsch_rmsd_batch.
#include <string>

#include "geometry/radius_of_gyration.hpp"
#include "geometry/rmsd.hpp"
#include "array_checks.hpp"
#include "py/toolkit.hpp"

namespace kalvane::py {
namespace {

// Accepts either a nested list or a float32 (N, 3) array, through to_points_flexible.
KALVANE_FUNCTION(radius_of_gyration, "(coordinates)",
                 "Radius of gyration of a point set (list of [x, y, z] or float32 (N, 3) array); 0 when empty.") {
    auto [coords_obj] = parse_args<1>(args, kwargs, "O:radius_of_gyration", {"coordinates"});
    auto points = to_points_flexible(coords_obj, "coordinates");
    return new_float(geometry::radius_of_gyration(points));
}

KALVANE_FUNCTION(weighted_radius_of_gyration, "(coordinates, weights)",
                 "Radius of gyration with per-point weights (for example masses); 0 when the weights sum to 0.") {
    auto [coords_obj, weights_obj] =
        parse_args<2>(args, kwargs, "OO:weighted_radius_of_gyration", {"coordinates", "weights"});
    // The weights are converted before the coordinates, so a malformed weights argument is
    // reported first. A length mismatch, such as 4 points with 3 weights, raises ValueError before
    // any computation.
    std::vector<float> weights = to_f32_vec(weights_obj, "weights");
    auto points = to_points_flexible(coords_obj, "coordinates");
    if (points.size() != weights.size()) raise_value_error("coordinates and weights must be the same length");
    return new_float(geometry::weighted_radius_of_gyration(points, weights));
}

KALVANE_FUNCTION(kabsch_rmsd, "(coords_a, coords_b)",
                 "RMSD after optimal superposition (each set centred on its centroid, then the best proper "
                 "rotation of a onto b). Returns {'rmsd': float, 'rotation': 3 rows of 3 floats}.") {
    auto [a_obj, b_obj] = parse_args<2>(args, kwargs, "OO:kabsch_rmsd", {"coords_a", "coords_b"});
    auto a = to_points_flexible(a_obj, "coords_a");
    auto b = to_points_flexible(b_obj, "coords_b");
    if (a.size() != b.size()) raise_value_error("coords_a and coords_b must be the same length");
    // Returns both the RMSD and the 3x3 rotation of the centred sets.
    geometry::RmsdResult r = geometry::rmsd_with_centering(a, b);
    // The rotation is copied row by row into a list of 3 lists of 3 floats, which is the form the
    // docstring promises.
    Ref rows = new_list(3);
    for (Py_ssize_t i = 0; i < 3; ++i) {
        std::vector<float> row(r.rotation[static_cast<size_t>(i)].begin(), r.rotation[static_cast<size_t>(i)].end());
        list_set(rows, i, float_list(row));
    }
    Ref out = new_dict();
    dict_set(out, "rmsd", new_float(r.rmsd));
    dict_set(out, "rotation", rows);
    return out;
}

// The dtype and rank of the candidates are checked before conversion. A float64 or 2-D input
// therefore raises TypeError instead of being silently cast or reshaped by PyArray_FromAny.
KALVANE_FUNCTION(kabsch_rmsd_batch, "(query, candidates)",
                 "Kabsch RMSD of a float32 (n_res, 3) query against every frame of a float32 "
                 "(n_frames, n_res, 3) array; returns float32 (n_frames,).") {
    auto [query_obj, cand_obj] = parse_args<2>(args, kwargs, "OO:kabsch_rmsd_batch", {"query", "candidates"});
    ArrayCopyF32 query = to_f32_array(query_obj, "query", 2);
    if (!PyArray_Check(cand_obj) || PyArray_TYPE(reinterpret_cast<PyArrayObject*>(cand_obj)) != NPY_FLOAT32)
        raise_type_error("argument 'candidates': expected a numpy float32 array, got " + type_name(cand_obj));
    if (PyArray_NDIM(reinterpret_cast<PyArrayObject*>(cand_obj)) != 3)
        raise_type_error("argument 'candidates': expected a 3-dimensional array, got " +
                         std::to_string(PyArray_NDIM(reinterpret_cast<PyArrayObject*>(cand_obj))) + " dimensions");
    // The query must have exactly three columns, so a (50, 4) query is rejected with its shape in
    // the message.
    if (query.shape[1] != 3) raise_value_error("expected an (n_res, 3) query array, got shape " + shape_text(query.shape));
    const size_t n_res = static_cast<size_t>(query.shape[0]);
    // An empty query is refused outright.
    if (n_res == 0) raise_value_error("query has no residues");
    // first_non_finite points at the first NaN or Inf in the query, or is null when every value is
    // finite.
    if (const float* bad = first_non_finite(query.data))
        raise_value_error("query contains a non-finite value (" + value_text(*bad) +
                          "); select the observed residues explicitly rather than relying on NaN to propagate");
    // A C-contiguous view of the frames (a copy only when the input is strided).
    // The reference keeps the buffer alive and unresizable while the frames are
    // read with the lock released; the frames are never written.
    Ref frames = check(PyArray_FromAny(cand_obj, PyArray_DescrFromType(NPY_FLOAT32), 3, 3, NPY_ARRAY_CARRAY_RO,
                                       nullptr));
    auto* fa = reinterpret_cast<PyArrayObject*>(frames.get());
    // The three dimensions are copied so they can be checked and passed to shape_text.
    std::vector<npy_intp> cshape(PyArray_DIMS(fa), PyArray_DIMS(fa) + 3);
    if (cshape[2] != 3)
        raise_value_error("expected an (n_frames, n_res, 3) candidate array, got shape " + shape_text(cshape));
    // The residue count must match the query. For example, a (50, 3) query with (10, 48, 3)
    // candidates raises "expected 50 residues ... found 48".
    if (static_cast<size_t>(cshape[1]) != n_res)
        raise_value_error("expected " + std::to_string(n_res) + " residues to match the query's topology, found " +
                          std::to_string(cshape[1]));

    const size_t n_frames = static_cast<size_t>(cshape[0]);
    std::vector<geometry::Point> q(n_res);
    // Repacks the flat row-major query copy into Points, taking residue i from data[3i],
    // data[3i+1] and data[3i+2].
    for (size_t i = 0; i < n_res; ++i) q[i] = {query.data[3 * i], query.data[3 * i + 1], query.data[3 * i + 2]};
    // The buffer holds n_frames*n_res*3 contiguous floats and is owned by frames for the rest of
    // the call.
    const float* data = static_cast<const float*>(PyArray_DATA(fa));
    geometry::CheckedFrameRmsd r =
        without_gil([&] { return geometry::kabsch_rmsd_frames_checked(q, data, n_frames); });
    // A value of size_t(-1) means every candidate value was finite. Any other value is a flat
    // index into data, and the offending value is read back for the message.
    if (r.first_non_finite != static_cast<size_t>(-1))
        raise_value_error("candidate array contains a non-finite value (" + value_text(data[r.first_non_finite]) +
                          "); NaN/Inf coordinates would silently corrupt the superposition instead of erroring");
    std::vector<float> rmsd = std::move(r.rmsd);
    // The output is a 1-D float32 array with one RMSD per frame.
    return to_array(std::move(rmsd), {static_cast<npy_intp>(n_frames)}, "rmsd values");
}

}  // namespace
}  // namespace kalvane::py
