#include "tmalign/parallel.hpp"

#include <algorithm>

#include "tmalign/error.hpp"
#include "tmalign/score.hpp"
#include "util/parallel.hpp"

namespace kalvane::tmalign::parallel {

namespace {

template <typename FrameAt>
std::vector<float> score_all(PointSpan query, size_t n_frames, FrameAt frame_at) {
    const size_t n = query.size();
    std::vector<float> scores(n_frames, 0.0f);
    if (n_frames == 0) return scores;
    // With the identity correspondence every residue pair is aligned, so the
    // pair lists are the query and the frame themselves.
    const float d0 = d0_final(n);
    const float d0_search = search_params(n).d0_search;
    // Frames are claimed in blocks, so that workers do not keep writing
    // neighbouring slots of the same cache line; every score still goes to its
    // frame's slot, whatever the thread count.
    constexpr size_t kBlock = 32;
    const size_t blocks = (n_frames + kBlock - 1) / kBlock;
    util::parallel_for(blocks, [&](size_t b) {
        const size_t end = std::min(n_frames, (b + 1) * kBlock);
        for (size_t f = b * kBlock; f < end; ++f) scores[f] = get_score_fast_pairs(query, frame_at(f), d0, d0_search, n);
    });
    return scores;
}

}  // namespace

std::vector<float> tm_scores_fixed_correspondence(PointSpan query, const std::vector<Points>& candidates) {
    if (query.empty()) throw AlignError::no_residues();
    for (const Points& c : candidates)
        if (c.size() != query.size()) throw AlignError::topology_mismatch(query.size(), c.size());
    return score_all(query, candidates.size(), [&](size_t f) { return PointSpan(candidates[f]); });
}

std::vector<float> tm_scores_fixed_correspondence(PointSpan query, PointSpan frames, size_t n_frames, size_t n_res) {
    if (query.empty()) throw AlignError::no_residues();
    if (n_frames > 0 && n_res != query.size()) throw AlignError::topology_mismatch(query.size(), n_res);
    return score_all(query, n_frames, [&](size_t f) { return frames.subspan(f * n_res, n_res); });
}

}  // namespace kalvane::tmalign::parallel
