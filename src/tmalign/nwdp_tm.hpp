// Global alignment dynamic programming with no end-gap penalty and a gap
// penalty paid only when a gap opens right after an aligned pair.
#pragma once
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "tmalign/types.hpp"

namespace kalvane::tmalign {

// Fills row i of the pair scores: row[j] = s(i, j) for j in [0, len2).
using RowScores = std::function<void(size_t i, float* row)>;

// Alignment maximising the summed pair score with gap value g (zero or negative).
// Lists every residue of both structures once, increasing along both chains.
Alignment nwdp_tm(size_t len1, size_t len2, const RowScores& rows, float gap);

// nwdp_tm with s(i, j) = 1 when a[i] == b[j], else 0.
Alignment nwdp_tm_char(std::string_view a, std::string_view b, float gap);

// nwdp_tm with the TM kernel 1/(d²/d0² + 1), d² = |T·x_i − y_j|².
Alignment nwdp_tm_kernel(PointSpan x, PointSpan y, const Superposition& sup, float d0, float gap);

namespace detail {
// Tests only: 4 forces the four-lane fill on any machine, 0 restores the choice
// by processor. Not thread-safe; results are the same either way.
void force_dp_lanes(size_t lanes);
}  // namespace detail

}  // namespace kalvane::tmalign
