// TM-score of an alignment under a superposition, and the fast three-pass score
// used to rank candidate alignments.
#pragma once
#include "tmalign/types.hpp"

namespace kalvane::tmalign {

// Σ 1/(d²/d0² + 1) over the aligned pairs under `sup`, divided by L (0 when L = 0).
float evaluate_tm_score(PointSpan x, PointSpan y, const Alignment& alignment, float d0, const Superposition& sup,
                        size_t length);

// Best of three superposition-and-score passes over the aligned pairs.
float get_score_fast(PointSpan x, PointSpan y, const Alignment& alignment, float d0, float d0_search, size_t length);

// The same on already paired lists (xa[k] with ya[k]).
float get_score_fast_pairs(PointSpan xa, PointSpan ya, float d0, float d0_search, size_t length);

}  // namespace kalvane::tmalign
