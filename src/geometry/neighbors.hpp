// Brute-force k-nearest-neighbour search (one point per residue in practice).
#pragma once
#include <vector>

#include "geometry/cell_list.hpp"

namespace kalvane::geometry {

// For every point, the min(k, n - 1) nearest other points, nearest first; equal
// distances keep ascending index order.
std::vector<std::vector<size_t>> find_k_nearest_neighbors(const std::vector<Point>& points, size_t k);

// The same search one block of rows at a time, for callers that do more work
// per row on the same thread.
class NeighborSearch {
public:
    NeighborSearch(const std::vector<Point>& points, size_t k);
    // Fills result[i] for i in [i0, i1) (result has one entry per point).
    void rows(size_t i0, size_t i1, std::vector<std::vector<size_t>>& result) const;
    size_t neighbours_per_row() const { return m_; }

private:
    size_t n_, m_;
    std::vector<float> px_, py_, pz_;
};

}  // namespace kalvane::geometry
