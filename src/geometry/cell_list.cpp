/*
 * Buckets points into cubic cells of side cell_size, counted from the per-axis minimum of the
 * points. A fixed-radius query scans the 27 cells around the query's cell and tests squared
 * distances. The constructor fixes origin_ and fills cells_ with point indices, so a query must
 * pass the same points vector for those indices to mean anything.
 * find_neighbors_within_cutoff_fast builds an index whose cell size equals the cutoff and drops
 * each point from its own list.
 */
#include "geometry/cell_list.hpp"

#include <cmath>
#include <limits>

#include "util/error.hpp"

namespace kalvane::geometry {
namespace {

// Float to int32 with saturation; NaN becomes 0.
int32_t saturate(float v) {
    // Clamping before the cast keeps it defined, since converting an out-of-range float to int32
    // is undefined behaviour. For example, 3e9 gives INT32_MAX.
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Unsigned addition wraps, so the offset +1 from a key saturated at INT32_MAX gives INT32_MIN
// without signed overflow.
int32_t wrap_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

CellList::CellList(const std::vector<Point>& points, float cell_size) : cell_size_(cell_size) {
    // With no points, origin_ stays zero and cells_ stays empty, so every query returns nothing.
    if (points.empty()) return;
    constexpr float kMax = std::numeric_limits<float>::max();
    origin_ = {kMax, kMax, kMax};
    for (const Point& p : points)
        for (int a = 0; a < 3; ++a)
            if (p[a] < origin_[a]) origin_[a] = p[a];  // false for NaN
    // Each index lands in exactly one cell.
    for (size_t i = 0; i < points.size(); ++i) cells_[key_of(points[i])].push_back(i);
}

CellKey CellList::key_of(const Point& p) const {
    return {saturate(std::floor((p[0] - origin_[0]) / cell_size_)),
            saturate(std::floor((p[1] - origin_[1]) / cell_size_)),
            saturate(std::floor((p[2] - origin_[2]) / cell_size_))};
}

void CellList::query_neighbors(const Point& p, const std::vector<Point>& points, float cutoff,
                               std::vector<size_t>& out) const {
    out.clear();
    // out was cleared above, so an empty index yields an empty result.
    if (cells_.empty()) return;
    const CellKey c = key_of(p);
    const float cut2 = cutoff * cutoff;
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dz = -1; dz <= 1; ++dz) {
                // A point within one cell size differs by at most one cell per axis, which is why
                // offsets -1..1 suffice.
                auto it = cells_.find({wrap_add(c.x, dx), wrap_add(c.y, dy), wrap_add(c.z, dz)});
                if (it == cells_.end()) continue;
                for (size_t j : it->second) {
                    // Stored indices are checked against a shorter vector than the one that built
                    // the index.
                    if (j >= points.size()) throw InternalError("cell list queried with a different point list");
                    const Point& q = points[j];
                    float ddx = q[0] - p[0], ddy = q[1] - p[1], ddz = q[2] - p[2];
                    float d2 = (ddx * ddx + ddy * ddy) + ddz * ddz;
                    if (d2 <= cut2) out.push_back(j);
                }
            }
}

std::vector<size_t> CellList::query_neighbors(const Point& p, const std::vector<Point>& points, float cutoff) const {
    std::vector<size_t> out;
    query_neighbors(p, points, cutoff, out);
    return out;
}

std::vector<std::vector<size_t>> find_neighbors_within_cutoff_fast(const std::vector<Point>& points, float cutoff) {
    std::vector<std::vector<size_t>> result;
    if (points.empty()) return result;
    CellList cl(points, cutoff);
    result.resize(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        cl.query_neighbors(points[i], points, cutoff, result[i]);
        // The query point always matches itself at distance zero, so it is removed here.
        std::erase(result[i], i);
    }
    return result;
}

}  // namespace kalvane::geometry
