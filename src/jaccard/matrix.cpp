#include "jaccard/matrix.hpp"

#include <algorithm>

#include "jaccard/distance.hpp"
#include "util/parallel.hpp"

namespace kalvane::jaccard {

namespace {

// Tile edge of the triangle copies done on the calling thread (keeps both the
// rows read and the columns written in cache).
constexpr size_t kTile = 64;

// Workers compute row i against every j > i. Row i of the upper triangle is
// written straight into the matrix (each row has one writer); values that belong
// below the diagonal go to a per-row buffer when the metric is asymmetric.
template <typename PairFn>
void upper_rows(const SketchStore& store, float* m, std::vector<std::vector<float>>* lower, size_t threads,
                PairFn pair) {
    const size_t n = store.size();
    if (n < 2) return;
    // Sketches without repeated values take the block merge; the count is the same.
    std::vector<uint8_t> distinct(n);
    for (size_t k = 0; k < n; ++k) distinct[k] = strictly_ascending(store.sketch(k));
    util::parallel_for(
        n - 1,
        [&](size_t i) {
            std::span<const int64_t> a = store.sketch(i);
            float* row = m + i * n;
            float* low = nullptr;
            if (lower) {
                (*lower)[i].resize(n - i - 1);
                low = (*lower)[i].data();
            }
            for (size_t j = i + 1; j < n; ++j) {
                std::span<const int64_t> b = store.sketch(j);
                uint64_t inter = distinct[i] && distinct[j] ? intersection_count_distinct(a, b)
                                                            : intersection_count(a, b);
                pair(a.size(), b.size(), inter, row[j], low ? low[j - i - 1] : row[j]);
            }
        },
        threads);
}

}  // namespace

std::vector<float> pairwise_jaccard_distance(const SketchStore& store, size_t threads) {
    const size_t n = store.size();
    std::vector<float> m(n * n, 0.0f);
    upper_rows(store, m.data(), nullptr, threads,
               [](size_t na, size_t nb, uint64_t inter, float& up, float&) {
                   if (na == 0 || nb == 0) {
                       up = 1.0f;
                       return;
                   }
                   double i = static_cast<double>(inter);
                   up = static_cast<float>(1.0 - i / (static_cast<double>(na) + static_cast<double>(nb) - i));
               });
    for (size_t ib = 0; ib < n; ib += kTile)
        for (size_t jb = ib; jb < n; jb += kTile)
            for (size_t i = ib; i < std::min(ib + kTile, n); ++i)
                for (size_t j = std::max(jb, i + 1); j < std::min(jb + kTile, n); ++j) m[j * n + i] = m[i * n + j];
    return m;
}

std::vector<float> pairwise_containment(const SketchStore& store, size_t threads) {
    const size_t n = store.size();
    std::vector<float> m(n * n, 0.0f);
    for (size_t k = 0; k < n; ++k) m[k * n + k] = 1.0f;
    std::vector<std::vector<float>> lower(n);
    upper_rows(store, m.data(), &lower, threads,
               [](size_t na, size_t nb, uint64_t inter, float& up, float& low) {
                   double i = static_cast<double>(inter);
                   up = na ? static_cast<float>(i / static_cast<double>(na)) : 0.0f;
                   low = nb ? static_cast<float>(i / static_cast<double>(nb)) : 0.0f;
               });
    for (size_t ib = 0; ib < n; ib += kTile)
        for (size_t jb = ib; jb < n; jb += kTile)
            for (size_t i = ib; i < std::min(ib + kTile, n); ++i)
                for (size_t j = std::max(jb, i + 1); j < std::min(jb + kTile, n); ++j)
                    m[j * n + i] = lower[i][j - i - 1];
    return m;
}

}  // namespace kalvane::jaccard
