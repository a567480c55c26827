#include "geometry/neighbors.hpp"

#include <algorithm>

namespace kalvane::geometry {

std::vector<std::vector<size_t>> find_k_nearest_neighbors(const std::vector<Point>& points, size_t k) {
    std::vector<std::vector<size_t>> result;
    const size_t n = points.size();
    if (n == 0) return result;
    result.resize(n);
    const size_t m = std::min(n - 1, k);
    if (m == 0) return result;
    struct Cand {
        float d2;
        uint32_t j;
    };
    std::vector<Cand> cand(n - 1);
    // Ordering by (distance, index) keeps equal distances in index order both
    // with and without the partial selection. NaN distances compare as larger
    // than every number so the comparison stays a strict weak order.
    auto less = [](const Cand& a, const Cand& b) {
        bool an = a.d2 != a.d2, bn = b.d2 != b.d2;
        if (an || bn) return !an && bn ? true : (an && bn ? a.j < b.j : false);
        if (a.d2 != b.d2) return a.d2 < b.d2;
        return a.j < b.j;
    };
    for (size_t i = 0; i < n; ++i) {
        const Point& p = points[i];
        size_t c = 0;
        for (size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            float dx = p[0] - points[j][0], dy = p[1] - points[j][1], dz = p[2] - points[j][2];
            cand[c++] = {(dx * dx + dy * dy) + dz * dz, static_cast<uint32_t>(j)};
        }
        if (m < n - 1) {
            std::nth_element(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(m - 1), cand.end(), less);
            std::sort(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(m), less);
        } else {
            std::sort(cand.begin(), cand.end(), less);
        }
        auto& out = result[i];
        out.resize(m);
        for (size_t t = 0; t < m; ++t) out[t] = cand[t].j;
    }
    return result;
}

}  // namespace kalvane::geometry
