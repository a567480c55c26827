// One pairwise structural alignment of two CA traces.
#pragma once
#include <array>

#include "tmalign/seed.hpp"
#include "tmalign/types.hpp"

namespace kalvane::tmalign {

struct TmAlignResult {
    Alignment alignment;   // the best alignment (every residue of both chains once)
    size_t n_aligned = 0;  // aligned pairs within score_d8(Lmin) after superposition
    std::array<std::array<float, 3>, 3> rotation{};
    std::array<float, 3> translation{};  // coords2[j] ≈ rotation·coords1[i] + translation
    float tm_score_norm1 = 0.0f;         // normalised by the length of structure 1
    float tm_score_norm2 = 0.0f;         // normalised by the length of structure 2
    // The n_aligned pairs (index into structure 1, index into structure 2) in
    // alignment order, and their RMSD under their own least-squares superposition.
    std::vector<std::array<int32_t, 2>> aligned_pairs;
    float rmsd = 0.0f;
};

// TM-score of the alignment's aligned pairs under their own least-squares superposition.
float score_alignment(const Alignment& alignment, PointSpan x, PointSpan y, float d0, size_t length);

// The full pipeline: seeds, refinement, final scores. Throws AlignError.
TmAlignResult tmalign_pair_serial(PointSpan x, PointSpan y);

// Refines the seeds in order and scores the best alignment. Throws AlignError.
TmAlignResult tmalign_pair_from_seeds(PointSpan x, PointSpan y, size_t lmin, float d0, float d0_search,
                                      const SeedResult& gapless, const SeedResult& secondary,
                                      const SeedResult& local, const SeedResult& fragment);

}  // namespace kalvane::tmalign
