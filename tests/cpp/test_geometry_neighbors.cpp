// Cell list, k-nearest neighbours and radial-basis features.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "geometry/cell_list.hpp"
#include "geometry/neighbors.hpp"
#include "geometry/radial_basis.hpp"
#include "test_helpers.hpp"

using namespace kalvane::geometry;

TEST(CellList, QueryMatchesBruteForceAndEdges) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-20.0f, 20.0f);
    std::vector<Point> pts(600);
    for (auto& p : pts) p = {u(rng), u(rng), u(rng)};
    CellList cl(pts, 4.0f);
    for (size_t i = 0; i < pts.size(); i += 7) {
        auto got = cl.query_neighbors(pts[i], pts, 4.0f);
        std::sort(got.begin(), got.end());
        std::vector<size_t> want;
        for (size_t j = 0; j < pts.size(); ++j) {
            float dx = pts[j][0] - pts[i][0], dy = pts[j][1] - pts[i][1], dz = pts[j][2] - pts[i][2];
            if ((dx * dx + dy * dy) + dz * dz <= 16.0f) want.push_back(j);
        }
        EXPECT_EQ(got, want);  // includes i itself
    }
    // Inclusive cutoff; a point two cells away is not seen even with a larger cutoff.
    std::vector<Point> line = {{0, 0, 0}, {1, 0, 0}, {2.5f, 0, 0}};
    CellList c1(line, 1.0f);
    EXPECT_EQ(c1.query_neighbors(line[0], line, 1.0f), (std::vector<size_t>{0, 1}));
    EXPECT_EQ(c1.query_neighbors(line[0], line, 3.0f), (std::vector<size_t>{0, 1}));
    // NaN coordinates never match and do not disturb the origin.
    float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<Point> with_nan = {{nan, nan, nan}, {0, 0, 0}, {0.5f, 0, 0}};
    CellList c2(with_nan, 1.0f);
    EXPECT_EQ(c2.origin()[0], 0.0f);
    EXPECT_EQ(c2.query_neighbors(with_nan[1], with_nan, 1.0f), (std::vector<size_t>{1, 2}));
    EXPECT_TRUE(CellList({}, 1.0f).query_neighbors({0, 0, 0}, {}, 1.0f).empty());
    auto lists = find_neighbors_within_cutoff_fast(line, 1.0f);
    EXPECT_EQ(lists[1], (std::vector<size_t>{0}));
    for (size_t i = 0; i < lists.size(); ++i) EXPECT_EQ(std::count(lists[i].begin(), lists[i].end(), i), 0);
}

TEST(Knn, OrderTiesAndSizes) {
    EXPECT_TRUE(find_k_nearest_neighbors({}, 3).empty());
    auto one = find_k_nearest_neighbors({{0, 0, 0}}, 3);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(one[0].empty());
    std::vector<Point> pts = {{0, 0, 0}, {2, 0, 0}, {-2, 0, 0}, {0, 0, 0}, {5, 0, 0}};
    for (const auto& l : find_k_nearest_neighbors(pts, 0)) EXPECT_TRUE(l.empty());
    auto all = find_k_nearest_neighbors(pts, 10);
    EXPECT_EQ(all[0], (std::vector<size_t>{3, 1, 2, 4}));  // coincident first, equal distances by index
    auto two = find_k_nearest_neighbors(pts, 2);
    EXPECT_EQ(two[0], (std::vector<size_t>{3, 1}));
    EXPECT_EQ(two[4], (std::vector<size_t>{1, 0}));
    // Random points: agreement with a full sort.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 50.0f);
    std::vector<Point> r(200);
    for (auto& p : r) p = {u(rng), u(rng), u(rng)};
    auto knn = find_k_nearest_neighbors(r, 16);
    for (size_t i = 0; i < r.size(); i += 13) {
        std::vector<std::pair<float, size_t>> d;
        for (size_t j = 0; j < r.size(); ++j)
            if (j != i) {
                float dx = r[i][0] - r[j][0], dy = r[i][1] - r[j][1], dz = r[i][2] - r[j][2];
                d.emplace_back((dx * dx + dy * dy) + dz * dz, j);
            }
        std::sort(d.begin(), d.end());
        for (size_t t = 0; t < 16; ++t) EXPECT_EQ(knn[i][t], d[t].second);
    }
    // NaN points still give full-length lists.
    float nan = std::numeric_limits<float>::quiet_NaN();
    auto with_nan = find_k_nearest_neighbors({{0, 0, 0}, {nan, nan, nan}, {1, 0, 0}}, 5);
    for (const auto& l : with_nan) EXPECT_EQ(l.size(), 2u);
    EXPECT_EQ(with_nan[0][0], 2u);
}

TEST(RadialBasis, ValuesShapeAndSkips) {
    float nan = std::numeric_limits<float>::quiet_NaN();
    // Two residues; residue 1 lacks CB (slot 4). Slots: N, CA, C, O, CB.
    std::vector<float> bb = {0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0,
                             0, 5, 0, 1, 5, 0, 2, 5, 0, 3, 5, 0, nan, nan, nan};
    std::vector<std::vector<size_t>> nbr = {{1, 7}, {0, 0}};
    auto r = compute_radial_basis_with_shape(bb, nbr);
    EXPECT_EQ(r.shape, (std::array<size_t, 3>{2, 2, 400}));
    ASSERT_EQ(r.values.size(), 1600u);
    const float mu[2] = {2.0f, 2.0f + 20.0f / 15.0f};
    for (size_t p = 0; p < 25; ++p) {
        int a = kRbfPairSlots[p][0], b = kRbfPairSlots[p][1];
        const float* v = &r.values[p * 16];
        if (b == 4) {  // neighbour's CB is absent
            for (int c = 0; c < 16; ++c) EXPECT_EQ(v[c], 0.0f);
            continue;
        }
        float dx = static_cast<float>(a - b), dy = -5.0f;
        float d = std::sqrt(dx * dx + dy * dy + 1e-6f);
        for (int c = 0; c < 2; ++c) EXPECT_NEAR(v[c], std::exp(-(d - mu[c]) * (d - mu[c]) / 1.5625f), 1e-6f);
    }
    for (size_t x = 400; x < 800; ++x) EXPECT_EQ(r.values[x], 0.0f);  // neighbour index 7 >= n_res
    // Coincident atoms: d = 0.001.
    auto self = compute_radial_basis(bb, {{0}, {1}});
    EXPECT_NEAR(self[0], std::exp(-(0.001f - 2.0f) * (0.001f - 2.0f) / 1.5625f), 1e-7f);
    auto empty = compute_radial_basis_with_shape(bb, {{}, {}});
    EXPECT_EQ(empty.shape, (std::array<size_t, 3>{2, 0, 400}));
    EXPECT_TRUE(empty.values.empty());
}

TEST(RadialBasis, ExponentialMatchesLibm) {
    // Over the whole range the Gaussians use, within 2 ulp of std::exp.
    for (float x = 0.0f; x > -120.0f; x -= 0.0137f) {
        float want = std::exp(x), got = rbf_exp(x);
        if (want < 1.1754944e-38f) {
            EXPECT_LE(std::fabs(got - want), 1.2e-38f) << x;  // subnormal range
        } else {
            EXPECT_LE(std::fabs(got - want), 2.5e-7f * want) << x;
        }
    }
    EXPECT_EQ(rbf_exp(0.0f), 1.0f);
}

namespace {
// The documented arithmetic, one value at a time with the scalar exponential.
std::vector<float> reference_rbf(const std::vector<float>& bb, const std::vector<std::vector<size_t>>& nbr, size_t K) {
    const size_t n_res = bb.size() / 15;
    std::vector<float> out(n_res * K * 400, 0.0f);
    for (size_t i = 0; i < n_res && i < nbr.size(); ++i)
        for (size_t n = 0; n < std::min(K, nbr[i].size()); ++n) {
            const size_t j = nbr[i][n];
            if (j >= n_res) continue;
            for (size_t p = 0; p < 25; ++p) {
                const float* a = &bb[i * 15 + 3 * static_cast<size_t>(kRbfPairSlots[p][0])];
                const float* b = &bb[j * 15 + 3 * static_cast<size_t>(kRbfPairSlots[p][1])];
                if (std::isnan(a[0]) || std::isnan(b[0])) continue;
                float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
                float d = std::sqrt(((dx * dx) + (dy * dy)) + (dz * dz) + 1e-6f);
                for (size_t c = 0; c < 16; ++c) {
                    float mu = 2.0f + (20.0f * static_cast<float>(c)) / 15.0f;
                    float t = d - mu;
                    out[(i * K + n) * 400 + p * 16 + c] = rbf_exp((t * t) * -0.64f);
                }
            }
        }
    return out;
}

std::vector<uint32_t> bits_of(const std::vector<float>& v) {
    std::vector<uint32_t> b(v.size());
    std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
    return b;
}
}  // namespace

TEST(RadialBasis, VectorKernelGivesTheScalarBitsOnAnyThreadCount) {
    // 150 residues x 30 neighbours: large enough for worker threads. Missing atoms,
    // out-of-range and missing neighbour entries, distances from 0 to far beyond 22 A.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-30.0f, 30.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const size_t n_res = 150, K = 30;
    std::vector<float> bb(n_res * 15);
    for (float& v : bb) v = u(rng);
    for (size_t i = 0; i < n_res; i += 7) bb[i * 15 + 12] = nan;  // no CB
    for (size_t i = 3; i < n_res; i += 11) bb[i * 15 + 0] = nan;  // no N
    bb[5 * 15 + 3] = bb[6 * 15 + 3];                                 // coincident CAs
    bb[5 * 15 + 4] = bb[6 * 15 + 4];
    bb[5 * 15 + 5] = bb[6 * 15 + 5];
    std::vector<std::vector<size_t>> nbr(n_res - 1);  // the last residue has no list
    for (size_t i = 0; i < nbr.size(); ++i) {
        nbr[i].resize(i % 9 == 4 ? K - 3 : K);  // some short lists
        for (size_t n = 0; n < nbr[i].size(); ++n) nbr[i][n] = (i * 31 + n * 7) % (n_res + 5);  // some >= n_res
    }
    nbr[5][0] = 6;
    const auto want = bits_of(reference_rbf(bb, nbr, K));
    for (const char* threads : {"1", "2", "3"}) {
        setenv("KALVANE_NUM_THREADS", threads, 1);
        EXPECT_EQ(bits_of(compute_radial_basis(bb, nbr)), want) << threads << " threads";
        // Into a buffer full of garbage: every value is written.
        std::vector<float> out(n_res * K * 400, 123.0f);
        compute_radial_basis_into(bb, nbr, K, out.data());
        EXPECT_EQ(bits_of(out), want) << threads << " threads";
    }
    unsetenv("KALVANE_NUM_THREADS");
    // Each build of the kernel this processor can run, called directly: the
    // baseline (library fmaf) always, the AVX2+FMA and AVX-512 ones where present.
    size_t ran = 0;
    for (auto set : {RbfInstructionSet::Baseline, RbfInstructionSet::Avx2Fma, RbfInstructionSet::Avx512}) {
        std::vector<float> out(n_res * K * 400, -7.0f);
        if (!compute_radial_basis_rows_on(set, bb, nbr, K, 0, n_res, out.data())) continue;
        ++ran;
        EXPECT_EQ(bits_of(out), want) << "instruction set " << static_cast<int>(set);
    }
    EXPECT_GE(ran, 1u);
}

TEST(Knn, LargeInputsMatchAFullSortOnAnyThreadCount) {
    // 700 points on a coarse grid (many equal distances) plus NaN points.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> u(0, 12);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<Point> pts(700);
    for (auto& p : pts) p = {static_cast<float>(u(rng)), static_cast<float>(u(rng)), static_cast<float>(u(rng))};
    pts[10] = {nan, 0.0f, 0.0f};
    pts[500] = {0.0f, nan, 0.0f};
    auto reference = [&](size_t i, size_t k) {
        std::vector<std::pair<float, size_t>> d;
        for (size_t j = 0; j < pts.size(); ++j)
            if (j != i) {
                float dx = pts[i][0] - pts[j][0], dy = pts[i][1] - pts[j][1], dz = pts[i][2] - pts[j][2];
                d.emplace_back((dx * dx + dy * dy) + dz * dz, j);
            }
        // Ascending distance, equal distances by index, NaN last by index.
        std::stable_sort(d.begin(), d.end(), [](const auto& a, const auto& b) {
            const bool an = std::isnan(a.first), bn = std::isnan(b.first);
            if (an || bn) return !an && bn;
            return a.first < b.first;
        });
        std::vector<size_t> out;
        for (size_t t = 0; t < k; ++t) out.push_back(d[t].second);
        return out;
    };
    for (const char* threads : {"1", "2"}) {
        setenv("KALVANE_NUM_THREADS", threads, 1);
        // Up to 256 neighbours are kept in a small buffer while scanning (1, 30, 100);
        // more are selected among all candidates (300).
        for (size_t k : {size_t(1), size_t(30), size_t(100), size_t(300)}) {
            auto knn = find_k_nearest_neighbors(pts, k);
            ASSERT_EQ(knn.size(), pts.size());
            for (size_t i = 0; i < pts.size(); ++i) {
                ASSERT_EQ(knn[i], reference(i, k)) << "point " << i << ", k " << k << ", " << threads << " threads";
            }
        }
    }
    unsetenv("KALVANE_NUM_THREADS");
}
