#include "geometry/neighbors.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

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

// Up to this many neighbours a row keeps its best candidates by insertion;
// beyond it, selection and sorting of all candidates is cheaper.
constexpr size_t kInsertionLimit = 64;

}  // namespace

std::vector<std::vector<size_t>> find_k_nearest_neighbors(const std::vector<Point>& points, size_t k) {
    std::vector<std::vector<size_t>> result;
    const size_t n = points.size();
    if (n == 0) return result;
    result.resize(n);
    const size_t m = std::min(n - 1, k);
    if (m == 0) return result;
    std::vector<float> px(n), py(n), pz(n);
    for (size_t j = 0; j < n; ++j) {
        px[j] = points[j][0];
        py[j] = points[j][1];
        pz[j] = points[j][2];
    }
    auto rows = [&](size_t i0, size_t i1) {
        std::vector<float> d2(n);
        std::vector<uint64_t> cand(m <= kInsertionLimit ? 0 : n - 1);
        std::vector<uint64_t> best(m);
        for (size_t i = i0; i < i1; ++i) {
            const float x = px[i], y = py[i], z = pz[i];
            for (size_t j = 0; j < n; ++j) {
                const float dx = x - px[j], dy = y - py[j], dz = z - pz[j];
                d2[j] = (dx * dx + dy * dy) + dz * dz;
            }
            auto& out = result[i];
            out.resize(m);
            if (m <= kInsertionLimit) {
                // The m smallest keys kept sorted while scanning: most candidates fail the
                // comparison with the current m-th key, so a row costs little more than a pass.
                size_t cnt = 0;
                auto offer = [&](size_t j) {
                    const uint64_t key = candidate_key(d2[j], static_cast<uint32_t>(j));
                    if (cnt == m) {
                        if (key >= best[m - 1]) return;
                    } else {
                        ++cnt;
                    }
                    size_t pos = cnt - 1;
                    while (pos > 0 && best[pos - 1] > key) {
                        best[pos] = best[pos - 1];
                        --pos;
                    }
                    best[pos] = key;
                };
                // Outwards from i along the chain: sequence neighbours tend to be spatial
                // ones, so the list fills with near candidates first and later ones mostly
                // fail the comparison (scanning towards i would insert nearly every one).
                for (size_t j = i + 1; j < n; ++j) offer(j);
                for (size_t j = i; j-- > 0;) offer(j);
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
    };
    // Rows in blocks on worker threads for large inputs; each row is computed
    // alone, so the lists do not depend on the split.
    constexpr size_t kRowsPerBlock = 64;
    const size_t blocks = (n + kRowsPerBlock - 1) / kRowsPerBlock;
    util::parallel_for(
        blocks, [&](size_t b) { rows(b * kRowsPerBlock, std::min(n, (b + 1) * kRowsPerBlock)); },
        n >= 256 ? 0 : 1);
    return result;
}

}  // namespace kalvane::geometry
