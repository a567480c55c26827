// NeRF placement and the compressed-chain decoder on hand-built and real entries.
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "geometry/nerf.hpp"
#include "io/foldcomp.hpp"
#include "test_helpers.hpp"
#include "util/error.hpp"

using kalvane::geometry::Nerf;
using kalvane::geometry::Vec3f;

namespace {

// Euclidean distance computed in double so the float inputs do not add rounding to the tolerance
// checks.
double dist(const Vec3f& a, const Vec3f& b) {
    double s = 0;
    for (int i = 0; i < 3; ++i) s += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return std::sqrt(s);
}

// Angle at vertex b between rays to a and c, from the normalised dot product through acos, in
// degrees.
double angle_deg(const Vec3f& a, const Vec3f& b, const Vec3f& c) {
    double u[3], v[3], dot = 0, nu = 0, nv = 0;
    for (int i = 0; i < 3; ++i) {
        u[i] = double(a[i]) - b[i];
        v[i] = double(c[i]) - b[i];
        dot += u[i] * v[i];
        nu += u[i] * u[i];
        nv += v[i] * v[i];
    }
    return std::acos(dot / std::sqrt(nu * nv)) * 180.0 / M_PI;
}

// Signed torsion of p0-p1-p2-p3: both outer bonds are projected onto the plane normal to the
// middle bond, and atan2 of the projections gives an angle in the range -180 to 180.
double dihedral_deg(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2, const Vec3f& p3) {
    auto sub = [](const Vec3f& a, const Vec3f& b) {
        return std::array<double, 3>{double(a[0]) - b[0], double(a[1]) - b[1], double(a[2]) - b[2]};
    };
    auto cross = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
        return std::array<double, 3>{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    };
    auto dot = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
        return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    };
    auto b0 = sub(p0, p1), b1 = sub(p2, p1), b2 = sub(p3, p2);
    double n1 = std::sqrt(dot(b1, b1));
    // The middle bond must be unit length, or the projections below would subtract the wrong
    // component.
    for (auto& x : b1) x /= n1;
    std::array<double, 3> v, w;
    for (int i = 0; i < 3; ++i) {
        v[i] = b0[i] - dot(b0, b1) * b1[i];
        w[i] = b2[i] - dot(b2, b1) * b1[i];
    }
    // Taking y through cross(b1, v) gives the angle its sign, which an acos of the dot product
    // alone would lose.
    double x = dot(v, w), y = dot(cross(b1, v), w);
    return std::atan2(y, x) * 180.0 / M_PI;
}

}  // namespace

// For each case the new atom d must sit at distance r from c, form angle theta at c with b, and
// have torsion phi about the b-c bond.
TEST(Nerf, PlacesBondAngleAndTorsion) {
    Vec3f a{0.3f, -1.2f, 0.5f}, b{1.1f, 0.1f, -0.2f}, c{2.4f, 0.4f, 0.6f};
    struct Case {
        float r, theta, phi;
    } cases[] = {{1.3311f, 117.0f, -45.0f}, {1.4581f, 121.5f, 180.0f}, {1.5281f, 109.0f, 60.0f},
                 {1.0f, 90.0f, -179.0f}};
    for (const auto& cs : cases) {
        Vec3f d = Nerf::place_atom(a, b, c, cs.r, cs.theta, cs.phi);
        EXPECT_NEAR(dist(c, d), cs.r, 1e-5);
        EXPECT_NEAR(angle_deg(b, c, d), cs.theta, 1e-3);
        double dh = dihedral_deg(a, b, c, d) - cs.phi;
        // Wrapping the difference into the range -180 to 180 makes a target of 180 match a
        // measured -180.
        dh = std::remainder(dh, 360.0);
        EXPECT_NEAR(dh, 0.0, 1e-3) << cs.phi;
    }
}

// When a, b and c lie on one line the plane through them is undefined; the test only checks that d
// is finite and at the requested bond length.
TEST(Nerf, CollinearFrameFallsBackToFixedNormal) {
    for (Vec3f c : {Vec3f{3.0f, 0.0f, 0.0f}, Vec3f{0.0f, 3.0f, 0.0f}}) {
        Vec3f a{0, 0, 0}, b{c[0] / 2, c[1] / 2, 0};
        Vec3f d = Nerf::place_atom(a, b, c, 1.5f, 110.0f, 30.0f);
        for (float x : d) EXPECT_TRUE(std::isfinite(x));
        EXPECT_NEAR(dist(c, d), 1.5, 1e-5);
    }
}

TEST(FoldComp, RecordUnpacking) {
    // type 14, omega 0x5A3, psi 0xABC, phi 0x123, then the three angles.
    const uint8_t b[8] = {static_cast<uint8_t>((14 << 3) | 0x5), 0xA3, 0xAB, 0xC1, 0x23, 7, 8, 9};
    auto r = kalvane::io::unpack_backbone_record(b);
    EXPECT_EQ(r.residue_type, 14);
    EXPECT_EQ(r.omega, 0x5A3);
    EXPECT_EQ(r.psi, 0xABC);
    EXPECT_EQ(r.phi, 0x123);
    EXPECT_EQ(r.ca_c_n, 7);
    EXPECT_EQ(r.c_n_ca, 8);
    EXPECT_EQ(r.n_ca_c, 9);
}

TEST(FoldComp, ChainIdResidueNumbersAndErrors) {
    kalvane::io::FoldCompHeader h;
    h.idx_residue = 40;
    // Six minimum values and step sizes, one per stored angle, map the integer record fields back
    // to degrees.
    h.mins = {-180, -180, -180, 100, 100, 100};
    h.steps = {0.1f, 0.1f, 0.2f, 0.1f, 0.1f, 0.1f};
    kalvane::io::FoldCompAnchors anchors;
    anchors.atoms.push_back({Vec3f{0, 0, 0}, Vec3f{1.4581f, 0, 0}, Vec3f{2.0f, 1.45f, 0}});
    // Three default records decode into three residues of three backbone atoms each: nine atoms
    // and 27 floats, numbered from idx_residue upwards.
    std::vector<kalvane::io::BackboneRecord> recs(3);
    // A byte above 0x7F checks that the chain id comes out as the two-byte UTF-8 text given, not
    // as a raw byte.
    for (auto [byte, text] : {std::pair<uint8_t, const char*>{0x41, "A"}, {0xC4, "\xC3\x84"}}) {
        h.chain = byte;
        auto s = kalvane::io::reconstruct(h, recs, anchors);
        ASSERT_TRUE(s.chain_ids.has_value());
        EXPECT_EQ(*s.chain_ids, std::vector<std::string>{text});
        EXPECT_EQ(*s.residue_index, (std::vector<int32_t>{40, 40, 40, 41, 41, 41, 42, 42, 42}));
        EXPECT_EQ(*s.chain_index, std::vector<int32_t>(9, 0));
        EXPECT_EQ(s.coordinates.size(), 27u);
    }
    // An entry with no residue records cannot be rebuilt and is refused with IoError.
    EXPECT_THROW(kalvane::io::reconstruct(h, {}, anchors), kalvane::IoError);
    // Four bytes that do not form a valid entry are refused as well.
    EXPECT_THROW(kalvane::io::read_foldcomp_from_reader("FCMX"), kalvane::IoError);
}

TEST(FoldComp, RealEntryReadsAlikeFromFileAndMemory) {
    KALVANE_REQUIRE_TESTDATA();
    auto path = (kalvane::test::testdata() / "foldcomp" / "test.fcz").string();
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto from_file = kalvane::io::read_foldcomp(path);
    auto from_memory = kalvane::io::read_foldcomp_from_reader(ss.str());
    EXPECT_EQ(from_file.coordinates, from_memory.coordinates);
    // 276 residues, each with N, CA and C at three floats per atom.
    EXPECT_EQ(from_file.coordinates.size(), 276u * 9);
    EXPECT_EQ(from_file.residue_index->front(), 447);
    // Consecutive CA atoms of a real chain sit 3.8 A apart (cis peptides ~2.9).
    for (size_t k = 1; k < 276; ++k) {
        // Offset 3 within a residue's nine floats selects CA, the second backbone atom.
        const float* a = &from_file.coordinates[9 * (k - 1) + 3];
        const float* b = &from_file.coordinates[9 * k + 3];
        double d = std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                             (a[2] - b[2]) * (a[2] - b[2]));
        EXPECT_GT(d, 2.7);
        EXPECT_LT(d, 3.95);
    }
}

TEST(FoldComp, EveryStoredAtomOfARealEntry) {
    KALVANE_REQUIRE_TESTDATA();
    auto path = (kalvane::test::testdata() / "foldcomp" / "test_af.fcz").string();
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    auto full = kalvane::io::read_foldcomp_atoms(path);
    auto backbone = kalvane::io::read_foldcomp_from_reader(bytes);
    const auto& t = full.atoms;
    EXPECT_EQ(full.sequence, "MIRQKIFVFIVKSRRNSICPAIRRKEDY");
    ASSERT_EQ(t.num_atoms, 243u);  // 84 backbone, 28 O, 130 side-chain atoms, OXT
    EXPECT_EQ(t.atom_names.back(), "OXT");
    // The sequence holds 28 residues and the last one is numbered 28.
    EXPECT_EQ(t.res_ids.back(), 28);
    EXPECT_EQ((std::vector<std::string>(t.atom_names.begin(), t.atom_names.begin() + 8)),
              (std::vector<std::string>{"N", "CA", "C", "O", "CB", "CG", "SD", "CE"}));
    EXPECT_EQ(t.elements[6], "S");
    // N, CA, C are the backbone decoding's, in the same order.
    size_t k = 0;
    for (size_t i = 0; i < t.num_atoms; ++i) {
        const std::string& a = t.atom_names[i];
        if (a != "N" && a != "CA" && a != "C") continue;
        for (int axis = 0; axis < 3; ++axis) EXPECT_EQ(t.coords[3 * i + axis], backbone.coordinates[3 * k + axis]);
        ++k;
    }
    // Three backbone atoms for each of 28 residues give 84.
    EXPECT_EQ(k, 84u);
    // Carbonyl O at the fixed C=O length; the B-factor is the residue's stored confidence.
    const float* c = &t.coords[3 * 2];
    const float* o = &t.coords[3 * 3];
    const double co = std::sqrt((c[0] - o[0]) * (c[0] - o[0]) + (c[1] - o[1]) * (c[1] - o[1]) +
                                (c[2] - o[2]) * (c[2] - o[2]));
    EXPECT_NEAR(co, 1.23, 1e-4);
    EXPECT_NEAR(t.b_factors[0], 56.93, 1e-3);
    // A torsion count that disagrees with the sequence is refused.
    std::string wrong = bytes;
    // Overwriting one header byte leaves the stored count out of step with the sequence length.
    wrong[4 + 12] = static_cast<char>(157);
    EXPECT_THROW(kalvane::io::read_foldcomp_atoms_from_reader(wrong), kalvane::IoError);
    // Cutting off the final byte leaves the last record incomplete, which must also throw.
    EXPECT_THROW(kalvane::io::read_foldcomp_atoms_from_reader(bytes.substr(0, bytes.size() - 1)), kalvane::IoError);
}
