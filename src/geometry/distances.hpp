// All pairwise distances of a point set, under the minimum-image convention of an
// orthorhombic box when the box is usable. Single precision, one fixed arithmetic
// order: the vectorised and the scalar paths give bit-identical results.
#pragma once
#include <array>
#include <cstddef>
#include <vector>

namespace kalvane::geometry {

// n(n-1)/2 distances in upper-triangle row order: (0,1), (0,2), ..., (0,n-1), (1,2), ...
// For each pair d = p_j - p_i per axis; with a box of three finite, positive lengths L
// each component becomes d - L * round(d / L) (halves away from zero); otherwise (no box,
// or any length zero, negative, infinite or NaN) plain Euclidean distances.
std::vector<float> pairwise_distances_mic(const std::vector<std::array<float, 3>>& points,
                                          const std::array<float, 3>* box_lengths);
// Same, for n interleaved points at `xyz`, written to `out` (n(n-1)/2 values).
void pairwise_distances_mic_into(const float* xyz, size_t n, const std::array<float, 3>* box_lengths, float* out);

}  // namespace kalvane::geometry
