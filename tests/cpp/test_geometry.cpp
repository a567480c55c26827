/*
 * Checks the geometry routines against independent arithmetic: the 3×3 decomposition with
 * proper-rotation factors, the two optimal-rotation routes, Kabsch RMSD for single sets and flat
 * frame batches, and the plain and weighted radius of gyration. The anonymous-namespace helpers
 * build seeded random point clouds, axis rotations, rigid transforms and uncentred
 * cross-covariance matrices. The tests then compare results with determinants, rebuilt matrices,
 * sampled rotations or a one-by-one loop rather than stored reference values.
 */
#include <cmath>
#include <limits>
#include <random>

#include "geometry/radius_of_gyration.hpp"
#include "geometry/rmsd.hpp"
#include "geometry/svd3.hpp"
#include "test_helpers.hpp"

using namespace kalvane::geometry;

namespace {

// Cofactor expansion along the first row. A proper rotation gives +1 and a reflection gives −1,
// which is how the tests tell the two apart.
double det3(const Mat3d& m) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Rotation about a unit axis by angle (radians).
Mat3d axis_rotation(std::array<double, 3> a, double angle) {
    // Normalising here lets callers pass any direction, such as {1, 2, 3}, instead of a unit
    // vector.
    double n = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    for (double& v : a) v /= n;
    // Rotation about a unit axis, with C = 1 − cos. For example, angle 0 gives c = 1, s = 0 and C
    // = 0, so the result is the identity.
    const double c = std::cos(angle), s = std::sin(angle), C = 1 - c;
    return {{{c + a[0] * a[0] * C, a[0] * a[1] * C - a[2] * s, a[0] * a[2] * C + a[1] * s},
             {a[1] * a[0] * C + a[2] * s, c + a[1] * a[1] * C, a[1] * a[2] * C - a[0] * s},
             {a[2] * a[0] * C - a[1] * s, a[2] * a[1] * C + a[0] * s, c + a[2] * a[2] * C}}};
}

std::vector<Point> random_points(size_t n, unsigned seed, double scale = 10.0) {
    // A fixed seed makes each call with the same arguments return the same cloud. Each coordinate
    // is drawn independently with standard deviation `scale`.
    std::mt19937 g(seed);
    std::normal_distribution<double> d(0.0, scale);
    std::vector<Point> p(n);
    for (auto& q : p) q = {static_cast<float>(d(g)), static_cast<float>(d(g)), static_cast<float>(d(g))};
    return p;
}

std::vector<Point> transform(const std::vector<Point>& p, const Mat3d& r, std::array<double, 3> t) {
    std::vector<Point> out(p.size());
    // Computes r·p + t in double and rounds to float only when storing, so the transform adds just
    // one rounding per coordinate.
    for (size_t i = 0; i < p.size(); ++i)
        for (int k = 0; k < 3; ++k)
            out[i][k] = static_cast<float>(r[k][0] * p[i][0] + r[k][1] * p[i][1] + r[k][2] * p[i][2] + t[k]);
    return out;
}

// H = Σ a bᵀ of two point sets (no centring).
Mat3d cross_covariance(const std::vector<Point>& a, const std::vector<Point>& b) {
    // Zero-initialised so the sums start from 0. Products are accumulated in double even though
    // the points are float.
    Mat3d h{};
    for (size_t i = 0; i < a.size(); ++i)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) h[r][c] += static_cast<double>(a[i][r]) * b[i][c];
    return h;
}

}  // namespace

// Degenerate and awkward matrices: the decomposition must terminate, reproduce H,
// keep both factors proper rotations and give the best proper rotation.
TEST(Svd3, DegenerateInputsGiveProperFactorsThatReproduceH) {
    auto pts = random_points(30, 1);
    // The line passes through the origin, the plane is z = 0, and `same` repeats one point. These
    // give rank-one, rank-two and rank-one matrices.
    std::vector<Point> line(12), plane(12), same(12, Point{3.0f, -2.0f, 5.0f});
    for (size_t i = 0; i < line.size(); ++i) {
        line[i] = {1.0f * i, 2.0f * i, -0.5f * i};
        plane[i] = {std::cos(0.7f * i) * 5, std::sin(0.7f * i) * 5, 0.0f};
    }
    std::vector<Point> mirror = pts;
    // Flipping z makes `mirror` a reflection of `pts`, so no proper rotation maps one set onto the
    // other.
    for (auto& p : mirror) p[2] = -p[2];
    struct Case {
        const char* name;
        Mat3d h;
    };
    const Case cases[] = {
        {"zero", Mat3d{}},
        {"identity", Mat3d{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}},
        {"equal singular values, reflection", Mat3d{{{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}},
        {"coincident points", cross_covariance(same, same)},
        {"collinear points", cross_covariance(line, line)},
        {"coplanar points", cross_covariance(plane, plane)},
        {"mirror image", cross_covariance(pts, mirror)},
        {"rotated copy", cross_covariance(pts, transform(pts, axis_rotation({1, 2, 3}, 2.0), {0, 0, 0}))},
        {"tiny scale", Mat3d{{{1e-300, 2e-300, 0}, {0, 3e-300, 0}, {1e-300, 0, 5e-301}}}},
        {"huge scale", Mat3d{{{1e300, 2e300, 0}, {0, 3e300, 0}, {1e300, 0, 5e299}}}},
        {"rank one", Mat3d{{{1, 2, 3}, {2, 4, 6}, {-1, -2, -3}}}},
    };
    for (const auto& c : cases) {
        Svd3 d;
        ASSERT_TRUE(svd3_proper(c.h, d)) << c.name;
        EXPECT_NEAR(det3(d.u), 1.0, 1e-9) << c.name;
        EXPECT_NEAR(det3(d.v), 1.0, 1e-9) << c.name;
        // The largest absolute entry sets every tolerance. For the zero matrix it stays 0, so the
        // max with 1e-300 keeps the tolerance above zero.
        double scale = 0;
        for (auto& r : c.h)
            for (double e : r) scale = std::max(scale, std::fabs(e));
        for (int r = 0; r < 3; ++r)
            for (int col = 0; col < 3; ++col) {
                double v = 0;
                // Rebuilds H = U·diag(s)·Vᵀ. Here d.v[col][k] is entry `col` of the k-th right
                // singular vector.
                for (int k = 0; k < 3; ++k) v += d.u[r][k] * d.s[k] * d.v[col][k];
                EXPECT_NEAR(v, c.h[r][col], 1e-9 * std::max(scale, 1e-300)) << c.name;
            }
        // Singular values come in descending order. Only the last may be negative, because keeping
        // both factors proper moves any reflection into its sign, hence the fabs.
        EXPECT_GE(d.s[0], d.s[1] - 1e-12 * scale) << c.name;
        EXPECT_GE(d.s[1], std::fabs(d.s[2]) - 1e-9 * scale) << c.name;

        // The rotation maximises trace(R·H) over proper rotations: no sampled rotation beats it.
        Mat3d r;
        double trace;
        ASSERT_TRUE(optimal_rotation(c.h, r, trace));
        EXPECT_NEAR(det3(r), 1.0, 1e-9) << c.name;
        // The seed is fixed, so the same 200 random rotations probe every case.
        std::mt19937 g(7);
        std::uniform_real_distribution<double> u(-1, 1);
        for (int k = 0; k < 200; ++k) {
            Mat3d q = axis_rotation({u(g), u(g), u(g)}, 3.14159 * u(g));
            double tq = 0;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) tq += q[i][j] * c.h[j][i];
            EXPECT_LE(tq, trace + 1e-9 * std::max(scale, 1e-300)) << c.name;
        }
    }
}

// The quaternion route and the full decomposition agree on the optimum, and on
// the rotation wherever it is unique.
TEST(Svd3, QuaternionRouteMatchesTheDecomposition) {
    std::mt19937 g(3);
    std::normal_distribution<double> n(0.0, 1.0);
    for (int trial = 0; trial < 500; ++trial) {
        Mat3d h;
        for (auto& r : h)
            for (double& e : r) e = n(g) * (trial % 7 == 0 ? 1e-6 : 50.0);
        if (trial % 5 == 1)  // rank two
            for (int c = 0; c < 3; ++c) h[2][c] = 0.3 * h[0][c] - 2.0 * h[1][c];
        Mat3d r1, r2;
        double t1, t2;
        ASSERT_TRUE(optimal_rotation(h, r1, t1));
        ASSERT_TRUE(optimal_rotation_svd(h, r2, t2));
        double scale = 0;
        for (auto& r : h)
            for (double e : r) scale = std::max(scale, std::fabs(e));
        EXPECT_NEAR(t1, t2, 1e-10 * scale) << trial;
        EXPECT_NEAR(det3(r1), 1.0, 1e-10);
        Svd3 d;
        ASSERT_TRUE(svd3_proper(h, d));
        // The optimal rotation is unique only when s1 + s2 and s0 − s1 are both clearly positive
        // relative to the scale. Otherwise several rotations reach the same trace, so only the
        // traces are compared.
        const double gap = std::min(d.s[1] + d.s[2], d.s[0] - d.s[1]) / scale;
        if (gap > 1e-3)
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) EXPECT_NEAR(r1[i][j], r2[i][j], 1e-8) << trial;
    }
}

TEST(Svd3, NonFiniteInputIsRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    Svd3 d;
    // A single NaN or infinite entry anywhere makes both routines return false.
    EXPECT_FALSE(svd3_proper(Mat3d{{{1, 0, 0}, {0, nan, 0}, {0, 0, 1}}}, d));
    EXPECT_FALSE(svd3_proper(Mat3d{{{inf, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, d));
    Mat3d r;
    double t;
    EXPECT_FALSE(optimal_rotation(Mat3d{{{1, 0, nan}, {0, 1, 0}, {0, 0, 1}}}, r, t));
}

TEST(KabschRmsd, RigidCopyMirrorAndDegenerateSets) {
    auto a = random_points(40, 3);
    const Mat3d rot = axis_rotation({0.3, -1, 0.2}, 1.1);
    // b = rot·a + (5, −7, 12). Centring removes the translation, so the RMSD is near 0 and the
    // recovered rotation equals rot.
    auto b = transform(a, rot, {5, -7, 12});
    RmsdResult r = rmsd_with_centering(a, b);
    EXPECT_NEAR(r.rmsd, 0.0f, 1e-4f);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(r.rotation[i][j], rot[i][j], 1e-5);

    auto m = a;
    // Negating x mirrors the set. The best proper rotation cannot undo this, so the RMSD stays
    // above 1 while the rotation keeps determinant +1.
    for (auto& p : m) p[0] = -p[0];
    r = rmsd_with_centering(a, m);
    EXPECT_GT(r.rmsd, 1.0f);
    Mat3d rd;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) rd[i][j] = r.rotation[i][j];
    EXPECT_NEAR(det3(rd), 1.0, 1e-5);

    // Coincident points: zero, never NaN.
    std::vector<Point> same(5, Point{1.0f, 2.0f, 3.0f});
    EXPECT_EQ(rmsd_with_centering(same, same).rmsd, 0.0f);

    const float inf = std::numeric_limits<float>::infinity();
    // Empty input and sets of different lengths (3 against 4) both report infinity.
    EXPECT_EQ(kabsch_rmsd({}, {}).rmsd, inf);
    EXPECT_EQ(kabsch_rmsd(random_points(3, 1), random_points(4, 1)).rmsd, inf);
    auto bad = a;
    bad[7][1] = std::numeric_limits<float>::quiet_NaN();
    // A NaN coordinate gives infinite RMSD and an identity rotation, as the two checked entries
    // show.
    RmsdResult nr = rmsd_with_centering(bad, b);
    EXPECT_EQ(nr.rmsd, inf);
    EXPECT_EQ(nr.rotation[0][0], 1.0f);
    EXPECT_EQ(nr.rotation[0][1], 0.0f);
}

TEST(KabschRmsd, FrameBatchEqualsOneByOne) {
    auto q = random_points(25, 11);
    std::vector<float> frames;
    std::vector<std::vector<Point>> sets;
    for (int f = 0; f < 6; ++f) {
        // Each frame is q plus a small cloud (scale 0.5) that is rotated and shifted, so every
        // RMSD is small but nonzero.
        auto p = transform(random_points(25, 100 + f, 0.5), axis_rotation({1, f + 1.0, 2}, 0.4 * f), {f * 1.0, 2, 3});
        for (size_t i = 0; i < p.size(); ++i)
            for (int k = 0; k < 3; ++k) p[i][k] += q[i][k];
        sets.push_back(p);
        // Frames are stored back to back as x, y, z per point, which is the flat layout
        // kabsch_rmsd_frames reads.
        for (auto& pt : p) frames.insert(frames.end(), pt.begin(), pt.end());
    }
    auto batch = kabsch_rmsd_frames(q, frames.data(), sets.size());
    ASSERT_EQ(batch.size(), sets.size());
    for (size_t f = 0; f < sets.size(); ++f) EXPECT_NEAR(batch[f], rmsd_with_centering(q, sets[f]).rmsd, 1e-5f);
    // Far from the origin, and lengths that leave a partial group of four points.
    for (size_t n : {1u, 2u, 3u, 5u, 67u, 130u}) {
        auto a = random_points(n, 50 + n);
        auto b = transform(a, axis_rotation({2, 1, -1}, 0.8), {1000, -2000, 500});
        // The sine perturbation keeps the RMSD from being exactly zero. The 1000-scale translation
        // tests precision away from the origin.
        for (size_t i = 0; i < n; ++i) b[i][i % 3] += 0.3f * std::sin(1.0f * i);
        std::vector<float> flat;
        for (auto& pt : b) flat.insert(flat.end(), pt.begin(), pt.end());
        EXPECT_NEAR(kabsch_rmsd_frames(a, flat.data(), 1)[0], rmsd_with_centering(a, b).rmsd, 1e-4f) << n;
    }
    // Asking for zero frames gives an empty result rather than an error.
    EXPECT_TRUE(kabsch_rmsd_frames(q, frames.data(), 0).empty());
}

TEST(RadiusOfGyration, PlainAndWeighted) {
    // No points or a single point give 0. Points 0 and 2 have their centre at 1, so Rg = 1.
    EXPECT_EQ(radius_of_gyration({}), 0.0f);
    EXPECT_EQ(radius_of_gyration({{1.0f, 2.0f, 3.0f}}), 0.0f);
    EXPECT_FLOAT_EQ(radius_of_gyration({{0, 0, 0}, {2, 0, 0}}), 1.0f);
    auto p = random_points(50, 5);
    // Equal weights cancel out, so any constant weight gives the unweighted value. All-zero or
    // empty weights give 0.
    EXPECT_FLOAT_EQ(weighted_radius_of_gyration(p, std::vector<float>(50, 2.5f)), radius_of_gyration(p));
    EXPECT_EQ(weighted_radius_of_gyration(p, std::vector<float>(50, 0.0f)), 0.0f);
    EXPECT_EQ(weighted_radius_of_gyration(p, {}), 0.0f);
    // A heavy point pulls the centre: two points of weights 1 and 3, 4 Å apart:
    // centre 3 Å from the light one, Rg = sqrt((1·9 + 3·1) / 4) = sqrt(3).
    EXPECT_FLOAT_EQ(weighted_radius_of_gyration({{0, 0, 0}, {4, 0, 0}}, {1.0f, 3.0f}), std::sqrt(3.0f));
    // Only the first min(len) entries are used.
    EXPECT_FLOAT_EQ(weighted_radius_of_gyration({{0, 0, 0}, {2, 0, 0}, {100, 0, 0}}, {1.0f, 1.0f}), 1.0f);
}
