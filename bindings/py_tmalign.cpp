// tm_align and tm_scores_fixed_correspondence.
#include <string>

#include "array_checks.hpp"
#include "py/toolkit.hpp"
#include "tmalign/parallel.hpp"
#include "tmalign/pipeline.hpp"

namespace kalvane::py {
namespace {

// Point i takes floats 3i, 3i+1 and 3i+2, so flat must hold at least 3n values; with n = 2 and six
// floats, point 1 is built from floats 3 to 5.
std::vector<tmalign::Point> as_points(const std::vector<float>& flat, size_t n) {
    std::vector<tmalign::Point> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = {flat[3 * i], flat[3 * i + 1], flat[3 * i + 2]};
    return out;
}

KALVANE_FUNCTION(tm_align, "(coords1, coords2)",
                 "Structural alignment of two CA traces ((N, 3) real-valued arrays, Angstrom; read as float32). "
                 "Returns a dict with 'rotation' (3, 3) and 'translation' (3,) mapping coords1 onto coords2, "
                 "'tm_score_norm1', 'tm_score_norm2' (normalised by the length of coords1 / coords2), "
                 "'n_aligned', 'rmsd' (of the aligned pairs after their own superposition), 'aligned_pairs' "
                 "(int32 (n_aligned, 2): indices into coords1 and coords2, in alignment order) and 'd0_norm1', "
                 "'d0_norm2' (the distance scale of each TM-score, Angstrom).") {
    auto [c1_obj, c2_obj] = parse_args<2>(args, kwargs, "OO:tm_align", {"coords1", "coords2"});
    size_t n1 = 0, n2 = 0;
    // Each converter reports its row count through the out parameter, and that count, not the
    // vector size, sizes the point lists below.
    std::vector<float> flat1 = to_points_real(c1_obj, "coords1", &n1);
    std::vector<float> flat2 = to_points_real(c2_obj, "coords2", &n2);
    const auto x = as_points(flat1, n1);
    const auto y = as_points(flat2, n2);
    // The alignment runs with the interpreter lock released and touches only the C++ point copies,
    // so no Python object is read until the result is back.
    tmalign::TmAlignResult r = with_stage("tm_align failed", [&] {
        return without_gil([&] { return tmalign::tmalign_pair_serial(x, y); });
    });
    std::vector<float> rotation;
    rotation.reserve(9);
    // Rows are appended one after another, giving the row-major order that the (3, 3) array below
    // is built on.
    for (const auto& row : r.rotation) rotation.insert(rotation.end(), row.begin(), row.end());
    std::vector<float> translation(r.translation.begin(), r.translation.end());
    Ref out = new_dict();
    dict_set(out, "rotation", to_array(std::move(rotation), {3, 3}, "rotation"));
    dict_set(out, "translation", to_array(std::move(translation), {3}, "translation"));
    dict_set(out, "tm_score_norm1", new_float(r.tm_score_norm1));
    dict_set(out, "tm_score_norm2", new_float(r.tm_score_norm2));
    dict_set(out, "n_aligned", new_int(static_cast<int64_t>(r.n_aligned)));
    dict_set(out, "rmsd", new_float(r.rmsd));
    std::vector<int32_t> pairs;
    pairs.reserve(2 * r.aligned_pairs.size());
    // Each pair adds its coords1 index and then its coords2 index, so the flat buffer reads as
    // n_aligned rows of two.
    for (const auto& p : r.aligned_pairs) pairs.insert(pairs.end(), p.begin(), p.end());
    dict_set(out, "aligned_pairs",
             to_array(std::move(pairs), {static_cast<npy_intp>(r.aligned_pairs.size()), 2}, "aligned_pairs"));
    // Each d0 is taken from the same length as its TM-score's normalisation: n1 for norm1, n2 for
    // norm2.
    dict_set(out, "d0_norm1", new_float(tmalign::d0_final(n1)));
    dict_set(out, "d0_norm2", new_float(tmalign::d0_final(n2)));
    return out;
}

KALVANE_FUNCTION(tm_scores_fixed_correspondence, "(query, candidates)",
                 "TM-scores of a float32 (n_res, 3) query against every frame of a float32 (n_frames, n_res, 3) "
                 "array with residue i paired to residue i; frames are scored in parallel. Returns float32 "
                 "(n_frames,).") {
    auto [query_obj, cand_obj] =
        parse_args<2>(args, kwargs, "OO:tm_scores_fixed_correspondence", {"query", "candidates"});
    size_t n_query = 0;
    std::vector<float> flat_query = to_points_strict(query_obj, "query", &n_query);
    ArrayCopyF32 cands = to_f32_array(cand_obj, "candidates", 3);
    // The last axis must be 3 because the buffer is reinterpreted as packed points below; any
    // other width would shift every coordinate.
    if (cands.shape[2] != 3)
        raise_value_error("expected an (n_frames, n_res, 3) candidate array, got shape " + shape_text(cands.shape));
    if (const float* bad = first_non_finite(cands.data))
        raise_value_error("candidate array contains a non-finite value (" + value_text(*bad) +
                          "); NaN/Inf coordinates would silently corrupt the score instead of erroring");
    const size_t n_frames = static_cast<size_t>(cands.shape[0]);
    const size_t n_res = static_cast<size_t>(cands.shape[1]);
    const auto query = as_points(flat_query, n_query);
    // The reinterpretation below holds only when a Point is exactly three packed floats, so the
    // build fails if that changes.
    static_assert(sizeof(tmalign::Point) == 3 * sizeof(float));
    // Frame f is points f*n_res to (f+1)*n_res - 1; with 4 frames of 10 residues the span holds 40
    // points and frame 2 starts at point 20. The span borrows cands.data, which lives until this
    // function returns.
    const tmalign::PointSpan frames(reinterpret_cast<const tmalign::Point*>(cands.data.data()), n_frames * n_res);
    std::vector<float> scores = with_stage("tm_scores_fixed_correspondence failed", [&] {
        return without_gil(
            [&] { return tmalign::parallel::tm_scores_fixed_correspondence(query, frames, n_frames, n_res); });
    });
    return to_array(std::move(scores), {static_cast<npy_intp>(n_frames)}, "scores");
}

}  // namespace
}  // namespace kalvane::py
