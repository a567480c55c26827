// Superposition search on a fixed pair list, and the alternating
// alignment/superposition refinement.
#pragma once
#include <vector>

#include "tmalign/types.hpp"

namespace kalvane::tmalign {

// Which pairs add to the score of score_fun8: only those within score_d8 (the
// alignment search), or every pair (final scores of one normalisation).
enum class PairSum { WithinD8, All };

struct SearchOptions {
    size_t step = 40;  // shift between fragment starts
    PairSum sum = PairSum::WithinD8;
};

// Positions k with |xt_k − ya_k| < d (d relaxed by 0.5 until 3 qualify when
// there are more than 3 pairs) into `selected`; returns the score sum / L.
float score_fun8(PointSpan xt, PointSpan ya, size_t length, float d0, float d, float d8,
                 std::vector<uint32_t>& selected, PairSum sum = PairSum::WithinD8);

struct SearchResult {
    Superposition superposition;
    float score = 0.0f;
};

// Fragment-seeded search for the superposition maximising the score of the
// paired lists xa, ya. Empty lists give the failure superposition and 0.
SearchResult tmscore8_search(PointSpan xa, PointSpan ya, size_t length, float d0, float d0_search,
                             const SearchOptions& options = {});

struct DpIterResult {
    Alignment alignment;
    float score = 0.0f;
};

// Alternates DP under the current superposition and a superposition search on
// the new alignment; gap values −0.6 (g = 0) and 0.0 (g = 1), for g in [g1, g2).
DpIterResult dp_iter(PointSpan x, PointSpan y, const Alignment& initial, float d0, float d0_search, size_t length,
                     int g1, int g2, int iteration_max);

}  // namespace kalvane::tmalign
