// Force kernels, residue frame and CMAP splines against closed-form values,
// and the attached force features of a real protein against a double-precision
// brute-force sum.
#include <cmath>
#include <limits>
#include <random>

#include "core/processing/residues.hpp"
#include "physics/cmap.hpp"
#include "physics/forces.hpp"
#include "pipeline/attachment.hpp"
#include "pipeline/parse_structure.hpp"
#include "test_helpers.hpp"
#include "util/error.hpp"

namespace kalvane::physics {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(PhysicsForces, CoulombPairs) {
    struct Case {
        Point target, source;
        float qt, qs;
        bool exclude_self;
        Point expected;
    };
    const Case cases[] = {
        // like charges 1 Å apart along x: the target is pushed away from the source
        {{0, 0, 0}, {1, 0, 0}, 1.0f, 1.0f, true, {-332.0636f, 0, 0}},
        // opposite charges attract; 2 Å along z gives a quarter of the magnitude
        {{0, 0, 0}, {0, 0, 2}, 1.0f, -1.0f, false, {0, 0, 332.0636f / 4}},
        // coincident points: skipped with exclude_self, zero direction without it
        {{1, 1, 1}, {1, 1, 1}, 1.0f, 1.0f, true, {0, 0, 0}},
        {{1, 1, 1}, {1, 1, 1}, 1.0f, 1.0f, false, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        auto f = compute_coulomb_forces({c.target}, {c.source}, {c.qt}, {c.qs}, c.exclude_self);
        ASSERT_EQ(f.size(), 1u);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(f[0][k], c.expected[k], 1e-3f);
    }
    // a source without a charge (shorter charge list) does not take part; nor does a target
    auto f = compute_coulomb_forces({{0, 0, 0}, {5, 0, 0}}, {{1, 0, 0}, {2, 0, 0}}, {1.0f}, {1.0f}, true);
    EXPECT_NEAR(f[0][0], -332.0636f, 1e-3f);
    EXPECT_EQ(f[1][0], 0.0f);
}

TEST(PhysicsForces, LennardJonesPairs) {
    const float sigma = 3.0f, eps = 0.2f;
    // at d = sigma: repulsive 24 eps / sigma, pushing the target away (negative x)
    auto f = compute_lj_forces({{0, 0, 0}}, {{sigma, 0, 0}}, {sigma}, {eps}, {sigma}, {eps}, true);
    EXPECT_NEAR(f[0][0], -24.0f * eps / sigma, 1e-5f);
    // at the minimum 2^(1/6) sigma the force vanishes
    const float rmin = std::pow(2.0f, 1.0f / 6.0f) * sigma;
    f = compute_lj_forces({{0, 0, 0}}, {{0, rmin, 0}}, {sigma}, {eps}, {sigma}, {eps}, true);
    EXPECT_NEAR(f[0][1], 0.0f, 1e-5f);
    // mixing: sigma_ij is the mean, eps_ij the geometric mean; at 2 sigma_ij it attracts
    const float s1 = 2.0f, s2 = 4.0f, e1 = 0.1f, e2 = 0.4f, d = 6.0f;
    f = compute_lj_forces({{0, 0, 0}}, {{0, 0, d}}, {s1}, {e1}, {s2}, {e2}, false);
    const double s = 3.0 / d, s6 = std::pow(s, 6), mag = (2 * s6 * s6 - s6) * 24 * 0.2 / d;
    EXPECT_NEAR(f[0][2], -mag, 1e-6);
    EXPECT_GT(f[0][2], 0.0f);
    // a zero epsilon silences the pair; a clamped close contact stays finite
    f = compute_lj_forces({{0, 0, 0}}, {{1, 0, 0}}, {3.0f}, {0.0f}, {3.0f}, {0.5f}, true);
    EXPECT_EQ(f[0][0], 0.0f);
    f = compute_lj_forces({{0, 0, 0}}, {{0.1f, 0, 0}}, {3.0f}, {1.0f}, {3.0f}, {1.0f}, true);
    EXPECT_FLOAT_EQ(f[0][0], -1e6f);
}

TEST(PhysicsFrame, VirtualCBetaAndFrame) {
    const Point n{-0.525f, 1.363f, 0.0f}, ca{0, 0, 0}, c{1.526f, 0, 0};
    const Point cb = compute_c_beta(n, ca, c);
    EXPECT_NEAR(cb[0], -0.527f, 2e-3f);
    EXPECT_NEAR(cb[1], -0.774f, 2e-3f);
    EXPECT_NEAR(cb[2], -1.212f, 2e-3f);
    EXPECT_NEAR(std::sqrt(cb[0] * cb[0] + cb[1] * cb[1] + cb[2] * cb[2]), 1.53f, 0.01f);

    float block[15] = {n[0], n[1], n[2], ca[0], ca[1], ca[2], c[0], c[1], c[2], kNaN, kNaN, kNaN, 9, 9, 9};
    ResidueFrame fr = compute_backbone_frame(block);
    EXPECT_NEAR(fr.e_c[0], 1.0f, 1e-6f);
    const float len = std::sqrt(cb[0] * cb[0] + cb[1] * cb[1] + cb[2] * cb[2]);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(fr.e_b[k], cb[k] / len, 1e-5f);
    EXPECT_NEAR(fr.normal[2], 1.0f, 1e-5f);  // x cross (upper half of the xy plane) = +z

    float degenerate[15] = {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};  // N on CA
    fr = compute_backbone_frame(degenerate);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(fr.e_n[k], 0.0f);
        EXPECT_EQ(fr.normal[k], 0.0f);
    }
}

TEST(PhysicsFrame, ProjectionAndCountCheck) {
    std::vector<float> bb = {-0.525f, 1.363f, 0, 0, 0, 0, 1.526f, 0, 0, kNaN, kNaN, kNaN, 1, 1, 0};
    // every atom feels (5, 0, 0): mean (5, 0, 0) lies along e_C
    std::vector<Point> forces(5, Point{5, 0, 0});
    auto feats = project_backbone_forces(forces, bb);
    ASSERT_EQ(feats.size(), 5u);
    EXPECT_NEAR(feats[0], 5.0f, 1e-5f);
    EXPECT_NEAR(feats[1], 5.0f * -0.525f / std::sqrt(0.525f * 0.525f + 1.363f * 1.363f), 1e-5f);
    EXPECT_NEAR(feats[3], 0.0f, 1e-5f);
    EXPECT_NEAR(feats[4], 5.0f, 1e-5f);
    EXPECT_THROW(project_backbone_forces(std::vector<Point>(4), bb), InternalError);
}

TEST(PhysicsCmap, SplineDerivatives) {
    // constant grid: all derivatives vanish
    auto p = compute_bicubic_params(std::vector<std::vector<double>>(4, std::vector<double>(6, 2.5)));
    ASSERT_EQ(p.size(), 4u);
    ASSERT_EQ(p[0].size(), 6u);
    for (auto& row : p)
        for (auto& q : row) {
            EXPECT_EQ(q[0], 2.5);
            for (int k = 1; k < 4; ++k) EXPECT_NEAR(q[k], 0.0, 1e-12);
        }
    // 1 x 1: the matrix is [1] and b is 0
    p = compute_bicubic_params({{7.0}});
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0][0][0], 7.0);
    EXPECT_EQ(p[0][0][1], 0.0);
    EXPECT_TRUE(compute_bicubic_params({}).empty());
    EXPECT_TRUE(compute_bicubic_params({{}}).empty());
    EXPECT_THROW(compute_bicubic_params({{1, 2, 3}, {1, 2}}), Error);
    // a sampled sine: spline slopes approach the exact derivative per grid step
    const int n = 36;
    std::vector<double> y(n);
    for (int i = 0; i < n; ++i) y[i] = std::sin(2 * M_PI * i / n);
    auto d = solve_periodic_spline_derivatives(y);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(d[i], 2 * M_PI / n * std::cos(2 * M_PI * i / n), 1e-4);
}

// Double-precision reference of the backbone force features.
std::vector<double> reference_features(const std::vector<float>& bb_in, const std::vector<std::array<float, 3>>& src,
                                       const std::vector<float>& tq, const std::vector<float>& sq, bool lj,
                                       const std::vector<float>& ts = {}, const std::vector<float>& te = {},
                                       const std::vector<float>& ss = {}, const std::vector<float>& se = {}) {
    std::vector<float> bb = bb_in;
    fill_virtual_c_beta(bb);
    const size_t n_res = bb.size() / 15;
    std::vector<double> out;
    for (size_t r = 0; r < n_res; ++r) {
        double F[3] = {0, 0, 0};
        for (size_t a = 0; a < 5; ++a) {
            const size_t t = 5 * r + a;
            const float* p = &bb[3 * t];
            for (size_t j = 0; j < src.size(); ++j) {
                double rv[3] = {src[j][0] - (double)p[0], src[j][1] - (double)p[1], src[j][2] - (double)p[2]};
                double d = std::sqrt(rv[0] * rv[0] + rv[1] * rv[1] + rv[2] * rv[2]);
                if (d < 1e-8) continue;
                double f;
                if (lj) {
                    double e = std::sqrt((double)te[t] * se[j]);
                    if (e < 1e-10) continue;
                    double s6 = std::pow((ts[t] + (double)ss[j]) * 0.5 / d, 6);
                    f = (2 * s6 * s6 - s6) * 24 * e / d;
                } else {
                    f = 332.0636 * tq[t] * sq[j] / (d * d);
                }
                f = std::clamp(f, -1e6, 1e6);
                for (int k = 0; k < 3; ++k) F[k] -= f * rv[k] / d / 5.0;
            }
        }
        ResidueFrame fr = compute_backbone_frame(&bb[15 * r]);
        auto dot = [&](const Point& e) { return F[0] * e[0] + F[1] * e[1] + F[2] * e[2]; };
        out.insert(out.end(), {dot(fr.e_c), dot(fr.e_n), dot(fr.e_b), dot(fr.normal),
                               std::sqrt(F[0] * F[0] + F[1] * F[1] + F[2] * F[2])});
    }
    return out;
}

void expect_close(const std::vector<float>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    double scale = 0;
    for (double w : want) scale = std::max(scale, std::fabs(w));
    size_t bad = 0;
    for (size_t i = 0; i < got.size(); ++i)
        if (!(std::fabs(got[i] - want[i]) <= 1e-3 * std::fabs(want[i]) + 1e-5 * scale)) ++bad;
    EXPECT_EQ(bad, 0u) << "of " << got.size();
}

TEST(PhysicsAttachment, RealProteinAgainstDoubleReference) {
    KALVANE_REQUIRE_TESTDATA();
    auto parsed = pipeline::read_structure_file((test::testdata() / "structures" / "1aki.pdb").string());
    auto tables = pipeline::select_models(std::move(parsed), std::nullopt, true);
    auto s = core::processing::from_raw(std::move(tables[0]));
    const size_t n_atoms = s.raw.num_atoms;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> q(-0.8f, 0.8f), sig(0.25f, 0.38f), eps(0.2f, 0.9f);
    std::vector<float> charges(n_atoms), sigmas(n_atoms), epsilons(n_atoms);
    for (size_t i = 0; i < n_atoms; ++i) {
        charges[i] = q(rng);
        sigmas[i] = sig(rng);    // nm, as parameterisation leaves them
        epsilons[i] = eps(rng);  // kJ/mol
    }
    s.raw.charges = charges;
    const auto bb = s.extract_backbone_coords(false);
    const auto src = s.extract_all_coords();

    pipeline::Attachments out;
    pipeline::attach_electrostatics(out, s);
    ASSERT_TRUE(out.electrostatic_features);
    expect_close(*out.electrostatic_features,
                 reference_features(bb, src, s.extract_backbone_charges(false), charges, false));

    // without parameters every atom has sigma 3.5 Å and epsilon 0.1 kcal/mol
    pipeline::attach_vdw(out, s);
    ASSERT_TRUE(out.vdw_features);
    const size_t nb = bb.size() / 3;
    expect_close(*out.vdw_features,
                 reference_features(bb, src, {}, {}, true, std::vector<float>(nb, 3.5f), std::vector<float>(nb, 0.1f),
                                    std::vector<float>(n_atoms, 3.5f), std::vector<float>(n_atoms, 0.1f)));

    // force-field sigmas (nm) and epsilons (kJ/mol) enter the kernel in Å and kcal/mol;
    // a virtual CB (glycine) keeps the defaults
    s.raw.sigmas = sigmas;
    s.raw.epsilons = epsilons;
    auto ts = s.extract_backbone_sigmas(false), te = s.extract_backbone_epsilons(false);
    for (size_t i = 0; i < nb; ++i)
        if (!std::isnan(bb[3 * i])) {
            ts[i] *= 10.0f;
            te[i] *= 0.23900573f;
        }
    std::vector<float> ss = sigmas, se = epsilons;
    for (auto& v : ss) v *= 10.0f;
    for (auto& v : se) v *= 0.23900573f;
    pipeline::attach_vdw(out, s);
    expect_close(*out.vdw_features, reference_features(bb, src, {}, {}, true, ts, te, ss, se));
}

}  // namespace
}  // namespace kalvane::physics
