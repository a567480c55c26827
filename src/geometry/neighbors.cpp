#include "geometry/neighbors.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

#include "util/parallel.hpp"

namespace kalvane::geometry {

namespace {

// A candidate as one integer that orders like (distance, index): squared
// distances are never negative, so their bit patterns order like the values;
// every NaN becomes the one pattern above +inf, so NaNs come last, by index.
inline uint64_t candidate_key(float d2, uint32_t j) {
    uint32_t bits = std::bit_cast<uint32_t>(d2);
    if (d2 != d2) bits = 0x7FC00000u;
    return (uint64_t(bits) << 32) | j;
}

// Up to this many neighbours a row keeps its best candidates in a small buffer
// while scanning; beyond it, selection among all candidates is as cheap.
constexpr size_t kBufferedLimit = 256;

}  // namespace

NeighborSearch::NeighborSearch(const std::vector<Point>& points, size_t k)
    : n_(points.size()), m_(points.empty() ? 0 : std::min(points.size() - 1, k)), px_(n_), py_(n_), pz_(n_) {
    for (size_t j = 0; j < n_; ++j) {
        px_[j] = points[j][0];
        py_[j] = points[j][1];
        pz_[j] = points[j][2];
    }
}

void NeighborSearch::rows(size_t i0, size_t i1, std::vector<std::vector<size_t>>& result) const {
    const size_t n = n_, m = m_;
    if (m == 0) {
        for (size_t i = i0; i < i1; ++i) result[i].clear();
        return;
    }
    const std::vector<float>&px = px_, &py = py_, &pz = pz_;
    std::vector<float> d2(n);
    std::vector<uint64_t> cand(m <= kBufferedLimit ? 0 : n - 1);
    std::vector<uint64_t> best(m <= kBufferedLimit ? 4 * m : 0);
    for (size_t i = i0; i < i1; ++i) {
        const float x = px[i], y = py[i], z = pz[i];
        for (size_t j = 0; j < n; ++j) {
            const float dx = x - px[j], dy = y - py[j], dz = z - pz[j];
            d2[j] = (dx * dx + dy * dy) + dz * dz;
        }
        auto& out = result[i];
        out.resize(m);
        if (m <= kBufferedLimit) {
            // Candidates below the m-th smallest key seen so far go to a small buffer;
            // when it is full it is cut back to its m smallest, which raises the bar.
            // Most candidates fail the one comparison, so a row costs little more
            // than a pass over the distances.
            const size_t cap = best.size();
            size_t cnt = 0;
            uint64_t bar = ~uint64_t(0);
            // The bar's distance, once it is a number: a candidate farther away (or NaN)
            // is dropped on one float comparison.
            float bar_d2 = std::numeric_limits<float>::infinity();
            bool bar_is_number = false;
            auto offer = [&](size_t j) {
                if (bar_is_number && !(d2[j] <= bar_d2)) return;
                const uint64_t key = candidate_key(d2[j], static_cast<uint32_t>(j));
                if (key >= bar) return;
                best[cnt++] = key;
                if (cnt == cap) {
                    std::nth_element(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(m - 1), best.end());
                    bar = best[m - 1];
                    bar_d2 = std::bit_cast<float>(static_cast<uint32_t>(bar >> 32));
                    bar_is_number = bar_d2 == bar_d2;
                    cnt = m;
                }
            };
            // Outwards from i along the chain: sequence neighbours tend to be spatial
            // ones, so the bar drops early.
            for (size_t j = i + 1; j < n; ++j) offer(j);
            for (size_t j = i; j-- > 0;) offer(j);
            auto first = best.begin(), last = best.begin() + static_cast<std::ptrdiff_t>(cnt);
            std::nth_element(first, first + static_cast<std::ptrdiff_t>(m - 1), last);
            std::sort(first, first + static_cast<std::ptrdiff_t>(m));
            for (size_t t = 0; t < m; ++t) out[t] = static_cast<uint32_t>(best[t]);
            continue;
        }
        size_t c = 0;
        for (size_t j = 0; j < n; ++j)
            if (j != i) cand[c++] = candidate_key(d2[j], static_cast<uint32_t>(j));
        if (m < n - 1) {
            std::nth_element(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(m - 1), cand.end());
            std::sort(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(m));
        } else {
            std::sort(cand.begin(), cand.end());
        }
        for (size_t t = 0; t < m; ++t) out[t] = static_cast<uint32_t>(cand[t]);
    }
}

std::vector<std::vector<size_t>> find_k_nearest_neighbors(const std::vector<Point>& points, size_t k) {
    std::vector<std::vector<size_t>> result;
    const size_t n = points.size();
    if (n == 0) return result;
    result.resize(n);
    if (std::min(n - 1, k) == 0) return result;
    const NeighborSearch search(points, k);
    // Rows in blocks on worker threads for large inputs; each row is computed
    // alone, so the lists do not depend on the split.
    constexpr size_t kRowsPerBlock = 64;
    const size_t blocks = (n + kRowsPerBlock - 1) / kRowsPerBlock;
    util::parallel_for(
        blocks, [&](size_t b) { search.rows(b * kRowsPerBlock, std::min(n, (b + 1) * kRowsPerBlock), result); },
        n >= 256 ? 0 : 1);
    return result;
}

}  // namespace kalvane::geometry
