// Radius of gyration, plain and weighted.
#pragma once
#include <array>
#include <cstddef>
#include <vector>

namespace kalvane::geometry {

// 0 for no points; otherwise sqrt of the mean squared distance to the centroid.
float radius_of_gyration(const std::vector<std::array<float, 3>>& points);

// Weighted by `weights` (only the first min(len(points), len(weights)) entries
// are used); 0 when either list is empty or the weights sum to zero.
float weighted_radius_of_gyration(const std::vector<std::array<float, 3>>& points, const std::vector<float>& weights);

}  // namespace kalvane::geometry
