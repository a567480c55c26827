/*
 * Tests for the TM-align engine, built on small geometry helpers: random 3.8 Å walks, an ideal
 * helix, a fixed rigid motion and a two-matrix reference DP. The checks run from length-dependent
 * scales, Kabsch fits and TM-score kernels through the DP, seeds and iterative refinement to the
 * full pairwise pipeline and the fixed-correspondence batch scorer. Several tests set
 * KALVANE_NUM_THREADS and must unset it afterwards so later tests run with the default. Tests that
 * read PDB files from the shared test data are guarded by KALVANE_REQUIRE_TESTDATA.
 */
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <set>

#include "io/pdb.hpp"
#include "test_helpers.hpp"
#include "tmalign/error.hpp"
#include "tmalign/kabsch.hpp"
#include "tmalign/nwdp_tm.hpp"
#include "tmalign/parallel.hpp"
#include "tmalign/pipeline.hpp"
#include "tmalign/refine.hpp"
#include "tmalign/score.hpp"
#include "tmalign/seed.hpp"
#include "tmalign/ss.hpp"

using namespace kalvane;
using namespace kalvane::tmalign;

namespace {

// A compact random-walk CA trace with 3.8 Å steps.
Points random_trace(size_t n, unsigned seed) {
    // Each step is a Gaussian direction scaled to length 3.8, so consecutive points are exactly
    // 3.8 Å apart. A fixed seed gives the same trace on every run.
    std::mt19937 g(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    Points p(n);
    Point cur{0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
        float v[3] = {d(g), d(g), d(g)};
        float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        for (int k = 0; k < 3; ++k) cur[k] += 3.8f * v[k] / len;
        p[i] = cur;
    }
    return p;
}

// Ideal α-helix: 3.8 Å between successive CA, 1.5 Å rise, 100° per residue.
Points helix(size_t n) {
    Points p(n);
    const float rad = 2.3f;
    for (size_t i = 0; i < n; ++i) {
        // Consecutive points are 100° apart on a circle of radius 2.3 Å and rise 1.5 Å. The chord
        // is 2·2.3·sin 50° ≈ 3.52 Å, so the step is √(3.52² + 1.5²) ≈ 3.83 Å.
        const float a = 100.0f * 3.14159265f / 180.0f * i;
        p[i] = {rad * std::cos(a), rad * std::sin(a), 1.5f * i};
    }
    return p;
}

// A rigid motion applied as r·p + t, with r stored row-major.
struct Motion {
    float r[3][3];
    float t[3];
};

Motion some_motion() {
    // The rotation is built as rx·rz in double and rounded to float once, so a point is turned by
    // 0.9 rad about z before −0.4 rad about x.
    const double a = 0.9, c = std::cos(a), s = std::sin(a);
    // Rotation about z then x.
    const double rz[3][3] = {{c, -s, 0}, {s, c, 0}, {0, 0, 1}};
    const double b = -0.4, cb = std::cos(b), sb = std::sin(b);
    const double rx[3][3] = {{1, 0, 0}, {0, cb, -sb}, {0, sb, cb}};
    Motion m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double v = 0;
            for (int k = 0; k < 3; ++k) v += rx[i][k] * rz[k][j];
            m.r[i][j] = static_cast<float>(v);
        }
    m.t[0] = 12.0f;
    m.t[1] = -3.5f;
    m.t[2] = 40.0f;
    return m;
}

Points moved(const Points& p, const Motion& m) {
    Points out(p.size());
    for (size_t i = 0; i < p.size(); ++i)
        for (int k = 0; k < 3; ++k)
            out[i][k] = m.r[k][0] * p[i][0] + m.r[k][1] * p[i][1] + m.r[k][2] * p[i][2] + m.t[k];
    return out;
}

Alignment identity_alignment(size_t n) {
    Alignment a(n);
    for (size_t i = 0; i < n; ++i) a[i] = {static_cast<int32_t>(i), static_cast<int32_t>(i)};
    return a;
}

float det(const std::array<std::array<float, 3>, 3>& m) {
    // Cofactor expansion along the first row. A proper rotation has determinant +1, and a
    // reflection has −1.
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// The DP written out with two full matrices, the traceback re-deciding
// non-diagonal cells from the neighbours: the formulation nwdp_tm must match.
Alignment full_matrix_dp(size_t n1, size_t n2, const std::vector<float>& s, float g) {
    // val holds the best score ending at each cell, and path marks cells whose best move was the
    // diagonal. Row 0 and column 0 stay at zero, so leading and trailing gaps cost nothing.
    std::vector<std::vector<float>> val(n1 + 1, std::vector<float>(n2 + 1, 0.0f));
    std::vector<std::vector<bool>> path(n1 + 1, std::vector<bool>(n2 + 1, false));
    // The gap penalty is added only when the neighbour was itself a diagonal cell. Opening a gap
    // costs g, and running on in an already open gap is free.
    auto up_of = [&](size_t i, size_t j) { return path[i - 1][j] ? val[i - 1][j] + g : val[i - 1][j]; };
    auto left_of = [&](size_t i, size_t j) { return path[i][j - 1] ? val[i][j - 1] + g : val[i][j - 1]; };
    for (size_t i = 1; i <= n1; ++i)
        for (size_t j = 1; j <= n2; ++j) {
            float d = val[i - 1][j - 1] + s[(i - 1) * n2 + (j - 1)];
            float up = up_of(i, j), left = left_of(i, j);
            // Ties favour the diagonal. Between up and left, an equal score picks left.
            if (up <= d && left <= d) {
                path[i][j] = true;
                val[i][j] = d;
            } else {
                val[i][j] = up <= left ? left : up;
            }
        }
    Alignment out;
    size_t i = n1, j = n2;
    while (i > 0 && j > 0) {
        if (path[i][j]) {
            out.push_back({int32_t(i - 1), int32_t(j - 1)});
            --i, --j;
        } else if (up_of(i, j) <= left_of(i, j)) {
            out.push_back({kNone, int32_t(j - 1)});
            --j;
        } else {
            out.push_back({int32_t(i - 1), kNone});
            --i;
        }
    }
    // After the loop, one of i and j is zero. The other side's leftover residues are emitted
    // before reversing, so they come out in ascending order at the start.
    for (size_t k = i; k > 0; --k) out.push_back({int32_t(k - 1), kNone});
    for (size_t k = j; k > 0; --k) out.push_back({kNone, int32_t(k - 1)});
    std::reverse(out.begin(), out.end());
    return out;
}

// CA trace of one chain of the first model of a PDB file from the shared data.
Points ca_trace(const std::string& file, const std::string& chain) {
    // Only atoms of the first model are used, and models is read as one model number per atom when
    // it is present. Atoms that are not CA, are HETATM, or belong to another chain are skipped.
    // Alternate locations other than blank, 'A' or 0 are dropped, so each residue contributes one
    // CA. Coordinates are read from a flat xyz array.
    auto parsed = io::parse_pdb_file((test::testdata() / "structures" / file).string());
    const auto& t = parsed.atoms;
    Points out;
    const uint32_t first = parsed.models.empty() ? 0 : parsed.models.front();
    for (size_t i = 0; i < t.atom_names.size(); ++i) {
        if (!parsed.models.empty() && parsed.models[i] != first) continue;
        if (t.atom_names[i] != "CA" || t.is_hetatm[i] || t.chain_ids[i] != chain) continue;
        if (t.alt_locs[i] != U' ' && t.alt_locs[i] != U'A' && t.alt_locs[i] != 0) continue;
        out.push_back({t.coords[3 * i], t.coords[3 * i + 1], t.coords[3 * i + 2]});
    }
    return out;
}

}  // namespace

TEST(TmParams, LengthDependentScales) {
    // For length 21 the formula 1.24·∛6 − 1.8 ≈ 0.45 is below 0.5, and the returned value is 0.5.
    // For length 100 it is 1.24·∛85 − 1.8 ≈ 3.65.
    EXPECT_EQ(d0_final(21), 0.5f);
    EXPECT_NEAR(d0_final(100), 1.24 * std::cbrt(85.0) - 1.8, 1e-5);
    EXPECT_EQ(search_params(19).d0, 0.968f);
    EXPECT_EQ(search_params(19).d0_search, 4.5f);
    EXPECT_NEAR(search_params(300).d0, 1.24 * std::cbrt(285.0) - 1.8 + 0.8, 1e-5);
    // d0_search stays at 8 even for a huge length, and score_d8(100) = 1.5·100^0.3 + 3.5 ≈ 9.47.
    EXPECT_EQ(search_params(100000).d0_search, 8.0f);
    EXPECT_NEAR(score_d8(100), 1.5 * std::pow(100.0, 0.3) + 3.5, 1e-5);
    EXPECT_EQ(final_search_params(21).d0_search, 4.5f);
}

TEST(TmKabsch, SelfMirrorAndFailures) {
    Points p = random_trace(30, 1);
    Superposition s = kabsch_superpose(p, p);
    EXPECT_FALSE(std::isnan(s.rmsd));
    EXPECT_NEAR(s.rmsd, 0.0f, 1e-3f);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(s.translation[i], 0.0f, 1e-3f);
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(s.rotation[i][j], i == j ? 1.0f : 0.0f, 1e-5f);
    }
    // Negating y makes a mirror image. The fit still returns a proper rotation with determinant
    // +1, so the mirrored points cannot be matched and the rmsd stays above 0.5.
    Points m = p;
    for (auto& q : m) q[1] = -q[1];
    s = kabsch_superpose(p, m);
    EXPECT_NEAR(det(s.rotation), 1.0f, 1e-5f);
    EXPECT_GT(s.rmsd, 0.5f);

    // The rmsd from the singular values equals the rmsd of the moved points.
    Points y = random_trace(30, 2);
    s = kabsch_superpose(p, y);
    double sum = 0;
    for (size_t i = 0; i < p.size(); ++i) sum += dist2(s.apply(p[i]), y[i]);
    EXPECT_NEAR(s.rmsd, std::sqrt(sum / p.size()), 1e-3);

    // Unequal lengths, empty input and a NaN coordinate all give the same failure value: an
    // infinite rmsd with the identity rotation and zero translation.
    const float inf = std::numeric_limits<float>::infinity();
    Points nan_pts = p;
    nan_pts[3][0] = std::numeric_limits<float>::quiet_NaN();
    for (auto r : {kabsch_superpose(p, Points(p.begin(), p.end() - 1)), kabsch_superpose(Points{}, Points{}),
                   kabsch_superpose(nan_pts, p)}) {
        EXPECT_EQ(r.rmsd, inf);
        EXPECT_EQ(r.rotation[1][1], 1.0f);
        EXPECT_EQ(r.translation[2], 0.0f);
    }
}

TEST(TmScore, EvaluateAndFastScore) {
    Points p = random_trace(40, 3);
    Alignment ident = identity_alignment(40);
    // Under the identity motion, each self-pair is at distance 0 and contributes 1, so 40 pairs
    // normalised by length 50 give 0.8.
    EXPECT_EQ(evaluate_tm_score(p, p, ident, 2.0f, Superposition::identity(), 50), 40.0f / 50.0f);
    Alignment with_bad = ident;
    // Pairs that point past either trace (45 and 99), or that contain kNone, add nothing to the
    // score.
    with_bad.push_back({45, 3});
    with_bad.push_back({kNone, 7});
    with_bad.push_back({2, 99});
    EXPECT_EQ(evaluate_tm_score(p, p, with_bad, 2.0f, Superposition::identity(), 50), 40.0f / 50.0f);
    EXPECT_EQ(evaluate_tm_score(p, p, ident, 2.0f, Superposition::identity(), 0), 0.0f);

    Points q = moved(p, some_motion());
    EXPECT_NEAR(get_score_fast(p, q, ident, 2.0f, 4.5f, 40), 1.0f, 1e-5f);
    EXPECT_EQ(get_score_fast(p, q, ident, 2.0f, 4.5f, 0), 0.0f);
    // One or two pairs still give a score.
    EXPECT_GT(get_score_fast(p, q, Alignment{{0, 0}}, 2.0f, 4.5f, 40), 0.0f);
    EXPECT_GT(get_score_fast(p, q, Alignment{{0, 0}, {5, 5}}, 2.0f, 4.5f, 40), 0.0f);
    // Unrelated traces: the fast score is the best of its passes, so at least the plain fit's score.
    Points r = random_trace(40, 4);
    const float fast = get_score_fast(p, r, ident, 2.0f, 4.5f, 40);
    // Only a lower bound is checked: the fast score must be at least the score under the plain
    // Kabsch fit of all pairs.
    EXPECT_GE(fast, evaluate_tm_score(p, r, ident, 2.0f, kabsch_superpose(p, r), 40));
    EXPECT_LT(fast, 0.6f);
}

TEST(TmScoreFun8, CutRelaxesAndFarPairsDoNotCount) {
    // Pairs 10, 11, ... Å apart: none is within a cut of 1, so the cut grows by 0.5 to 12.5.
    Points xt, ya;
    // xt is the origin six times, and ya lies on the x axis at 10 to 15 Å from it.
    for (int k = 0; k < 6; ++k) {
        xt.push_back({0, 0, 0});
        ya.push_back({10.0f + k, 0, 0});
    }
    std::vector<uint32_t> sel;
    float s = score_fun8(xt, ya, 6, 1.0f, 1.0f, 11.0f, sel);
    EXPECT_EQ(sel, (std::vector<uint32_t>{0, 1, 2}));
    // Only the pairs at 10 and 11 Å are within score_d8 = 11.
    EXPECT_FLOAT_EQ(s, (1.0f / (100.0f + 1.0f) + 1.0f / (121.0f + 1.0f)) / 6.0f);
    EXPECT_GT(score_fun8(xt, ya, 6, 1.0f, 1.0f, 11.0f, sel, PairSum::All), s);
    // Three pairs or fewer: no relaxation.
    score_fun8(Points(xt.begin(), xt.begin() + 3), Points(ya.begin(), ya.begin() + 3), 6, 1.0f, 1.0f, 11.0f, sel);
    EXPECT_TRUE(sel.empty());
    EXPECT_EQ(score_fun8(xt, ya, 0, 1.0f, 1.0f, 11.0f, sel), 0.0f);
}

TEST(TmSearch, FindsRigidMotionAndHandlesTinyInputs) {
    Points p = random_trace(60, 5);
    const Motion m = some_motion();
    Points q = moved(p, m);
    // The moved copy is built from the same points, so the search must return the motion itself,
    // with every pair at distance 0.
    SearchResult r = tmscore8_search(p, q, 60, 2.5f, 4.5f);
    EXPECT_NEAR(r.score, 1.0f, 1e-4f);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(r.superposition.translation[i], m.t[i], 1e-2f);
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(r.superposition.rotation[i][j], m.r[i][j], 1e-4f);
    }
    // The search beats (or equals) the plain least-squares fit on a pair list with outliers.
    Points noisy = q;
    // Moving a quarter of the pairs 12 Å drags the plain least-squares fit off, while the search
    // can fit the other 45 pairs alone.
    for (size_t k = 0; k < 15; ++k) noisy[k][0] += 12.0f;
    const float plain = evaluate_tm_score(p, noisy, identity_alignment(60), 2.5f, kabsch_superpose(p, noisy), 60);
    EXPECT_GT(tmscore8_search(p, noisy, 60, 2.5f, 4.5f).score, plain);

    // Even a three-point trace is enough to recover an exact fit.
    SearchResult three = tmscore8_search(Points(p.begin(), p.begin() + 3), Points(q.begin(), q.begin() + 3), 3,
                                         0.968f, 4.5f);
    EXPECT_NEAR(three.score, 1.0f, 1e-4f);
    // With no points, the search reports score 0 and the failure value of the superposition.
    SearchResult none = tmscore8_search(Points{}, Points{}, 10, 1.0f, 4.5f);
    EXPECT_EQ(none.score, 0.0f);
    EXPECT_TRUE(std::isinf(none.superposition.rmsd));
}

TEST(TmDp, CharacterCases) {
    auto pairs = [](const Alignment& a) { return a; };
    // Identical strings align along the diagonal. With a −1 gap, "HHH" against "EE" leaves the
    // first H unpaired.
    EXPECT_EQ(pairs(nwdp_tm_char("HEC", "HEC", -1.0f)), (Alignment{{0, 0}, {1, 1}, {2, 2}}));
    EXPECT_EQ(nwdp_tm_char("HHH", "EE", -1.0f), (Alignment{{0, kNone}, {1, 0}, {2, 1}}));
    // If either string is empty, the alignment is empty and the other side is not emitted as gaps.
    EXPECT_TRUE(nwdp_tm_char("", "HH", -1.0f).empty());
    EXPECT_TRUE(nwdp_tm_char("HH", "", -1.0f).empty());
    EXPECT_EQ(nwdp_tm(1, 1, [](size_t, float* row) { row[0] = 0.3f; }, -0.6f), (Alignment{{0, 0}}));
}

TEST(TmDp, MatchesTheFullMatrixFormulation) {
    // Both runs cover the same trials, once with lane count 0 and once with 4 lanes. The trials
    // use sizes up to 40 and, from trial 60 on, up to 130, gaps of 0, −0.6 and −1, and on odd
    // trials 0/1 scores that create many ties.
    for (size_t lanes : {size_t{0}, size_t{4}}) {
        detail::force_dp_lanes(lanes);
        std::mt19937 g(9);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (int trial = 0; trial < 90; ++trial) {
            // Up to 40 residues, and some longer ones (rows are filled in blocks).
            const size_t n1 = 1 + g() % (trial < 60 ? 40 : 130), n2 = 1 + g() % (trial < 60 ? 40 : 130);
            const float gap = trial % 3 == 0 ? 0.0f : (trial % 3 == 1 ? -0.6f : -1.0f);
            std::vector<float> s(n1 * n2);
            // Sparse, tie-rich scores exercise the tie rules.
            for (float& v : s) v = trial % 2 ? (u(g) < 0.3f ? 1.0f : 0.0f) : u(g);
            // The row callback copies row i of the score matrix into the buffer that nwdp_tm
            // supplies.
            Alignment a = nwdp_tm(n1, n2, [&](size_t i, float* row) { std::copy_n(&s[i * n2], n2, row); }, gap);
            ASSERT_EQ(a, full_matrix_dp(n1, n2, s, gap)) << "trial " << trial;
            // Every residue once, increasing on both sides.
            int32_t last_i = -1, last_j = -1;
            size_t ni = 0, nj = 0;
            for (const auto& e : a) {
                if (e.i != kNone) {
                    EXPECT_EQ(e.i, last_i + 1);
                    last_i = e.i;
                    ++ni;
                }
                if (e.j != kNone) {
                    EXPECT_EQ(e.j, last_j + 1);
                    last_j = e.j;
                    ++nj;
                }
            }
            EXPECT_EQ(ni, n1);
            EXPECT_EQ(nj, n2);
        }
        // The TM kernel, fused into the fill, against the same scores row by row.
        Points px = random_trace(77, 3), py = random_trace(45, 4);
        const Motion m = some_motion();
        Superposition t;
        for (int a = 0; a < 3; ++a) {
            t.translation[a] = m.t[a];
            for (int b = 0; b < 3; ++b) t.rotation[a][b] = m.r[a][b];
        }
        for (float gap : {-0.6f, 0.0f}) {
            std::vector<float> s(px.size() * py.size());
            for (size_t i = 0; i < px.size(); ++i)
                for (size_t j = 0; j < py.size(); ++j) {
                    const Point q = t.apply(px[i]);
                    const float dx = q[0] - py[j][0], dy = q[1] - py[j][1], dz = q[2] - py[j][2];
                    // This is the same per-pair kernel 1/(d²/d0² + 1) with d0 = 3.1, applied to x
                    // after the motion t. It lets the fused kernel be compared with the plain DP
                    // on identical scores.
                    s[i * py.size() + j] = 1.0f / ((dx * dx + dy * dy + dz * dz) / (3.1f * 3.1f) + 1.0f);
                }
            EXPECT_EQ(nwdp_tm_kernel(px, py, t, 3.1f, gap), full_matrix_dp(px.size(), py.size(), s, gap));
        }
    }
    // The lane setting is left at 0 after the test, the value the first pass uses.
    detail::force_dp_lanes(0);
}

TEST(TmDpIter, RecoversTheIdentityAlignmentOfAMovedCopy) {
    Points p = random_trace(50, 12);
    Points q = moved(p, some_motion());
    const SearchParams sp = search_params(50);
    // Start from a shifted register: the refinement must find the true pairing.
    Alignment start;
    // y residue j starts paired with x residue j + 3, and the last three y residues have no
    // partner.
    for (int j = 0; j < 50; ++j) start.push_back({j + 3 < 50 ? j + 3 : kNone, j});
    DpIterResult r = dp_iter(p, q, start, sp.d0, sp.d0_search, 50, 0, 2, 30);
    EXPECT_NEAR(r.score, 1.0f, 1e-4f);
    EXPECT_EQ(r.alignment, identity_alignment(50));
    // An empty x gives score 0 and returns the starting alignment unchanged.
    DpIterResult empty = dp_iter(Points{}, q, start, sp.d0, sp.d0_search, 50, 0, 2, 30);
    EXPECT_EQ(empty.score, 0.0f);
    EXPECT_EQ(empty.alignment, start);
}

TEST(TmSecondaryStructure, HelixStrandAndShortTraces) {
    // A four-residue helix is all coil. In a twelve-residue helix, the two residues at each end
    // stay coil.
    EXPECT_EQ(make_sec(helix(4)), "CCCC");
    const std::string h = make_sec(helix(12));
    EXPECT_EQ(h, "CCHHHHHHHHCC");
    // Extended strand: 3.3 Å rise per residue along x with a small zigzag.
    Points strand;
    for (int i = 0; i < 10; ++i) strand.push_back({3.3f * i, (i % 2) ? 1.0f : -1.0f, 0.0f});
    const std::string e = make_sec(strand);
    EXPECT_EQ(e.substr(0, 2), "CC");
    EXPECT_EQ(e.substr(2, 6), "EEEEEE");
    EXPECT_EQ(e.substr(8), "CC");
}

TEST(TmSeeds, FailuresAndShapes) {
    Points two = random_trace(2, 1), p = random_trace(40, 2), q = random_trace(35, 3);
    // Each seed builder reports failure through an error code rather than by throwing.
    // kNoPreviousPairs comes when the previous alignment has no pair with both sides present.
    EXPECT_EQ(thread_gapless(two, p, 2, 1, 4.5f, 5, 1).error, kTooShort);
    EXPECT_EQ(get_initial5(two, p, 2, 1, 4.5f).error, kTooShort);
    EXPECT_EQ(get_initial_fgt(p, two, 2, 1, 4.5f).error, kTooShort);
    EXPECT_EQ(get_initial_ss(Points{}, p).error, kNoResidues);
    EXPECT_EQ(get_initial_ss(two, p).error, kTooShort);
    EXPECT_EQ(get_initial_ssplus(p, q, Alignment{{0, kNone}, {kNone, 0}}, 1.0f).error, kNoPreviousPairs);

    // min_ali above both lengths: no offset, empty alignment.
    SeedResult none = thread_gapless(p, q, 35, 1, 4.5f, 100, 1);
    EXPECT_TRUE(none.ok());
    EXPECT_TRUE(none.alignment.empty());
    // The gapless seed of a moved copy is the zero offset.
    Points pm = moved(p, some_motion());
    SeedResult g = thread_gapless(p, pm, 40, 2.0f, 4.5f, 20, 1);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g.alignment, identity_alignment(40));

    // Far-apart consecutive CAs (all > 4.25 Å): the fragment cut grows until a fragment exists.
    Points sparse;
    // Consecutive points are over 6 Å apart, so no fragment exists at the starting cut.
    for (int i = 0; i < 30; ++i) sparse.push_back({6.0f * i, 0.5f * (i % 3), 0.0f});
    SeedResult f = get_initial_fgt(sparse, p, 30, 1.5f, 4.5f);
    ASSERT_TRUE(f.ok());
    // Equal fragment lengths and equal chain lengths: both sides threaded, pairs still (x, y).
    Points a = random_trace(30, 21), b = random_trace(30, 22);
    for (const SeedResult& r : {f, get_initial_fgt(a, b, 30, 1.5f, 4.5f), get_initial_fgt(q, p, 35, 1.5f, 4.5f)}) {
        ASSERT_TRUE(r.ok());
        EXPECT_GT(r.alignment.size(), 0u);
        for (const auto& e : r.alignment) {
            // Every index must fall inside its trace. 40 is the larger of the lengths involved.
            EXPECT_TRUE(e.i == kNone || e.i < 40);
            EXPECT_TRUE(e.j == kNone || e.j < 40);
        }
    }
    // On a rigid copy the local seed must already pair residues so that the score reaches 1.
    SeedResult local = get_initial5(p, pm, 40, 2.0f, 4.5f);
    ASSERT_TRUE(local.ok());
    EXPECT_NEAR(score_alignment(local.alignment, p, pm, 2.0f, 40), 1.0f, 1e-4f);
}

TEST(TmPipeline, IdenticalMovedAndFragment) {
    Points p = random_trace(50, 30);
    TmAlignResult same = tmalign_pair_serial(p, p);
    EXPECT_NEAR(same.tm_score_norm1, 1.0f, 1e-5f);
    EXPECT_NEAR(same.tm_score_norm2, 1.0f, 1e-5f);
    EXPECT_EQ(same.n_aligned, 50u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(same.translation[i], 0.0f, 1e-3f);
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(same.rotation[i][j], i == j ? 1.0f : 0.0f, 1e-5f);
    }
    const Motion m = some_motion();
    TmAlignResult mv = tmalign_pair_serial(p, moved(p, m));
    EXPECT_NEAR(mv.tm_score_norm2, 1.0f, 1e-5f);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(mv.translation[i], m.t[i], 1e-2f);
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(mv.rotation[i][j], m.r[i][j], 1e-4f);
    }
    // A 30-residue piece of a 120-residue chain: high on its own length, low on the long one.
    Points longer = random_trace(120, 31);
    Points piece(longer.begin() + 40, longer.begin() + 70);
    TmAlignResult fr = tmalign_pair_serial(piece, longer);
    // The same pairs are scored against 30 and against 120 residues, so the ratio of the two
    // scores is close to 30/120 = 0.25.
    EXPECT_GT(fr.tm_score_norm1, 0.95f);
    EXPECT_LT(fr.tm_score_norm2, 0.3f);
    EXPECT_NEAR(fr.tm_score_norm2 / fr.tm_score_norm1, 0.25f, 0.05f);
}

TEST(TmPipeline, Errors) {
    try {
        // An empty structure is reported as NoResidues.
        tmalign_pair_serial(random_trace(10, 1), Points{});
        FAIL();
    } catch (const AlignError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::NoResidues);
        EXPECT_STREQ(e.what(), "structure has no residues with a resolved C\u03b1 atom");
    }
    try {
        // Two-residue chains are too short for any seed, and the pipeline reports this as a
        // Parse-kind error.
        tmalign_pair_serial(random_trace(2, 1), random_trace(2, 2));
        FAIL();
    } catch (const AlignError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Parse);
        EXPECT_STREQ(e.what(), "PDB parse error: No seed produced a usable alignment");
    }
    EXPECT_STREQ(AlignError::topology_mismatch(120, 118).what(),
                 "expected 120 residues to match the query's topology, found 118");
    EXPECT_EQ(std::string(AlignError::io(ENOENT).what()).rfind("IO error: ", 0), 0u);
}

TEST(TmPipeline, FinalScoresAreSearchedPerNormalisation) {
    KALVANE_REQUIRE_TESTDATA();
    // Lysozyme (129) against an unrelated 128-residue chain and against itself moved.
    Points a = ca_trace("1aki.pdb", "A"), b = ca_trace("3o5r.pdb", "A");
    ASSERT_EQ(a.size(), 129u);
    ASSERT_EQ(b.size(), 128u);
    TmAlignResult r = tmalign_pair_serial(a, b);
    // Each score is the best over superpositions searched with its own d0: the
    // structure-1 score is at least the score the structure-2 motion gives it.
    Superposition t2;
    t2.rotation = r.rotation;
    t2.translation = r.translation;
    Points xa, ya;
    collect_pairs(r.alignment, a, b, xa, ya);
    const float d8 = score_d8(128);
    float under_t2 = 0;
    for (size_t k = 0; k < xa.size(); ++k) {
        const float d2 = dist2(t2.apply(xa[k]), ya[k]);
        if (std::sqrt(d2) <= d8) under_t2 += 1.0f / (d2 / (d0_final(129) * d0_final(129)) + 1.0f);
    }
    EXPECT_GE(r.tm_score_norm1 + 1e-6f, under_t2 / 129.0f);
    EXPECT_GT(r.tm_score_norm1, 0.2f);
    EXPECT_LT(r.tm_score_norm1, 0.5f);
}

TEST(TmFixedCorrespondence, OrderThreadsAndErrors) {
    Points q = random_trace(120, 40);
    std::vector<Points> cands;
    std::mt19937 g(1);
    std::normal_distribution<float> d(0.0f, 1.5f);
    // There are 37 noisy copies of one moved trace. The noise scale is (f % 5)·0.5, so frames 0,
    // 5, 10, … are exact rigid copies.
    for (int f = 0; f < 37; ++f) {
        Points c = moved(q, some_motion());
        for (auto& p : c)
            for (float& v : p) v += d(g) * (f % 5) * 0.5f;
        cands.push_back(c);
    }
    // The thread count is read from KALVANE_NUM_THREADS on each call. Results must be bitwise
    // equal for 1, 2 and 5 threads.
    setenv("KALVANE_NUM_THREADS", "1", 1);
    auto one = parallel::tm_scores_fixed_correspondence(q, cands);
    setenv("KALVANE_NUM_THREADS", "2", 1);
    auto two = parallel::tm_scores_fixed_correspondence(q, cands);
    setenv("KALVANE_NUM_THREADS", "5", 1);
    auto five = parallel::tm_scores_fixed_correspondence(q, cands);
    unsetenv("KALVANE_NUM_THREADS");
    ASSERT_EQ(one.size(), cands.size());
    EXPECT_EQ(one, two);
    EXPECT_EQ(one, five);
    const float d0 = d0_final(120), d0s = search_params(120).d0_search;
    // Each frame's value must equal get_score_fast with the identity alignment and the length-120
    // scales, computed directly.
    for (size_t f = 0; f < cands.size(); ++f)
        EXPECT_EQ(one[f], get_score_fast(q, cands[f], identity_alignment(120), d0, d0s, 120));
    EXPECT_NEAR(one[0], 1.0f, 1e-5f);  // noise-free frame: a rigid copy

    EXPECT_TRUE(parallel::tm_scores_fixed_correspondence(q, {}).empty());
    // Frame 5 now has 118 points and frame 9 has 119. The message names 118, the length of frame
    // 5.
    cands[5].pop_back();
    cands[5].pop_back();
    cands[9].pop_back();
    try {
        parallel::tm_scores_fixed_correspondence(q, cands);
        FAIL();
    } catch (const AlignError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::TopologyMismatch);
        EXPECT_STREQ(e.what(), "expected 120 residues to match the query's topology, found 118");
    }
    EXPECT_THROW(parallel::tm_scores_fixed_correspondence(Points{}, cands), AlignError);
}

TEST(TmPipeline, SameResultOnAnyNumberOfCores) {
    KALVANE_REQUIRE_TESTDATA();
    // Real pairs long enough for the seeds to be built and refined on two workers,
    // against the same pipeline run serially from its seeds.
    const std::pair<Points, Points> pairs[] = {
        {ca_trace("1aki.pdb", "A"), ca_trace("3o5r.pdb", "A")},
        {ca_trace("5eil.pdb", "A"), ca_trace("5eil.pdb", "B")},
        {ca_trace("1dix.pdb", "A"), ca_trace("1o1z.pdb", "A")},
    };
    for (const auto& [x, y] : pairs) {
        const size_t lmin = std::min(x.size(), y.size());
        const SearchParams p = search_params(lmin);
        // The serial reference feeds the four seeds (gapless threading with min_ali = max(lmin/2,
        // 5), secondary-structure, local and fragment seeds) straight into the refinement.
        TmAlignResult serial = tmalign_pair_from_seeds(
            x, y, lmin, p.d0, p.d0_search,
            thread_gapless(x, y, lmin, p.d0, p.d0_search, std::max<size_t>(lmin / 2, 5), 1), get_initial_ss(x, y),
            get_initial5(x, y, lmin, p.d0, p.d0_search), get_initial_fgt(x, y, lmin, p.d0, p.d0_search));
        // Each thread count must reproduce the reference exactly, including the alignment, scores
        // and motion.
        for (const char* threads : {"1", "2", "4"}) {
            setenv("KALVANE_NUM_THREADS", threads, 1);
            TmAlignResult r = tmalign_pair_serial(x, y);
            EXPECT_EQ(r.alignment, serial.alignment) << threads;
            EXPECT_EQ(r.n_aligned, serial.n_aligned) << threads;
            EXPECT_EQ(r.tm_score_norm1, serial.tm_score_norm1) << threads;
            EXPECT_EQ(r.tm_score_norm2, serial.tm_score_norm2) << threads;
            EXPECT_EQ(r.rotation, serial.rotation) << threads;
            EXPECT_EQ(r.translation, serial.translation) << threads;
        }
        unsetenv("KALVANE_NUM_THREADS");
    }
}
