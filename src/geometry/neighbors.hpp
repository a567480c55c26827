// Brute-force k-nearest-neighbour search (one point per residue in practice).
#pragma once
#include <vector>

#include "geometry/cell_list.hpp"

namespace kalvane::geometry {

// For every point, the min(k, n - 1) nearest other points, nearest first; equal
// distances keep ascending index order.
std::vector<std::vector<size_t>> find_k_nearest_neighbors(const std::vector<Point>& points, size_t k);

}  // namespace kalvane::geometry
