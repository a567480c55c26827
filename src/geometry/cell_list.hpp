// Uniform-grid spatial index over a list of points with a fixed-radius query
// that inspects the 27 cells around the query point.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace kalvane::geometry {

using Point = std::array<float, 3>;

struct CellKey {
    int32_t x, y, z;
    bool operator==(const CellKey&) const = default;
};
struct CellKeyHash {
    size_t operator()(const CellKey& k) const noexcept {
        uint64_t h = static_cast<uint32_t>(k.x) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<uint32_t>(k.y) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
        h ^= static_cast<uint32_t>(k.z) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
        return static_cast<size_t>(h);
    }
};

class CellList {
public:
    CellList(const std::vector<Point>& points, float cell_size);
    // Indices of the indexed points within `cutoff` (inclusive) of `point`, in
    // cell-enumeration order; complete only when cutoff <= cell_size.
    // `points` must be the list that built the index.
    std::vector<size_t> query_neighbors(const Point& point, const std::vector<Point>& points, float cutoff) const;
    void query_neighbors(const Point& point, const std::vector<Point>& points, float cutoff,
                         std::vector<size_t>& out) const;

    CellKey key_of(const Point& p) const;
    float cell_size() const { return cell_size_; }
    const Point& origin() const { return origin_; }

private:
    std::unordered_map<CellKey, std::vector<size_t>, CellKeyHash> cells_;
    float cell_size_;
    Point origin_{0, 0, 0};
};

// For each point, the other points within cutoff (cell-enumeration order).
std::vector<std::vector<size_t>> find_neighbors_within_cutoff_fast(const std::vector<Point>& points, float cutoff);

}  // namespace kalvane::geometry
