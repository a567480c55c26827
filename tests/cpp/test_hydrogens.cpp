// Fragment library format and fitting, hydrogen placement and rotor relaxation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "assets/fragments.hpp"
#include "core/processing/residues.hpp"
#include "geometry/fragment_library.hpp"
#include "geometry/topology.hpp"
#include "prep/hydrogens.hpp"
#include "prep/relax.hpp"
#include "util/error.hpp"

using namespace kalvane;
using geometry::FVec3;

namespace {

struct Rec {
    std::string element;
    int8_t charge = 0, code = 0;
    std::vector<uint8_t> orders;
    std::array<FVec3, 3> ref{};
    std::vector<FVec3> hs;
};

std::vector<unsigned char> encode(const std::vector<Rec>& recs, uint32_t version = 1) {
    std::vector<unsigned char> out = {'F', 'R', 'A', 'G'};
    auto u32 = [&](uint32_t v) { for (int k = 0; k < 4; ++k) out.push_back((v >> (8 * k)) & 0xff); };
    auto f32 = [&](float f) { uint32_t v; std::memcpy(&v, &f, 4); u32(v); };
    u32(version);
    u32(static_cast<uint32_t>(recs.size()));
    for (const auto& r : recs) {
        out.push_back(r.element.size() > 0 ? r.element[0] : 0);
        out.push_back(r.element.size() > 1 ? r.element[1] : 0);
        out.push_back(static_cast<unsigned char>(r.charge));
        out.push_back(static_cast<unsigned char>(r.code));
        out.push_back(static_cast<unsigned char>(r.orders.size()));
        for (auto o : r.orders) out.push_back(o);
        out.push_back(static_cast<unsigned char>(r.hs.size()));
        for (auto& p : r.ref) for (float c : p) f32(c);
        for (auto& p : r.hs) for (float c : p) f32(c);
    }
    return out;
}

std::string parse_error(const std::vector<unsigned char>& bytes) {
    try {
        geometry::FragmentLibrary::from_binary(bytes);
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

geometry::Mat3 random_rotation(std::mt19937& rng) {
    std::normal_distribution<double> g;
    double q[4] = {g(rng), g(rng), g(rng), g(rng)};
    double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    double w = q[0] / n, x = q[1] / n, y = q[2] / n, z = q[3] / n;
    return {{{float(1 - 2 * (y * y + z * z)), float(2 * (x * y - w * z)), float(2 * (x * z + w * y))},
             {float(2 * (x * y + w * z)), float(1 - 2 * (x * x + z * z)), float(2 * (y * z - w * x))},
             {float(2 * (x * z - w * y)), float(2 * (y * z + w * x)), float(1 - 2 * (x * x + y * y))}}};
}

FVec3 rotate_vec(const geometry::Mat3& r, const FVec3& v) {
    return {r[0][0] * v[0] + r[0][1] * v[1] + r[0][2] * v[2], r[1][0] * v[0] + r[1][1] * v[1] + r[1][2] * v[2],
            r[2][0] * v[0] + r[2][1] * v[1] + r[2][2] * v[2]};
}

double det(const geometry::Mat3& m) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

float dist(const FVec3& a, const FVec3& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

}  // namespace

TEST(FragmentLibrary, HeaderAndRecordErrors) {
    auto good = encode({Rec{"C", 0, 0, {1}, {}, {{1, 0, 0}}}});
    struct Case { std::vector<unsigned char> bytes; std::string message; };
    std::vector<Case> cases = {
        {std::vector<unsigned char>(good.begin(), good.begin() + 11), "Data too short for header"},
        {[&] { auto b = good; b[0] = 'X'; return b; }(), "Invalid header magic"},
        {encode({}, 2), "Unsupported version: 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.bytes), c.message);
    // A record cut short is an error, never an out-of-bounds read.
    for (size_t cut = 13; cut < good.size(); cut += 7) {
        std::vector<unsigned char> b(good.begin(), good.begin() + cut);
        EXPECT_NE(parse_error(b), "") << cut;
    }
    EXPECT_EQ(geometry::FragmentLibrary::from_binary(encode({})).size(), 0u);
}

TEST(FragmentLibrary, KeysDecodeSortAndReplace) {
    auto bytes = encode({Rec{"n", 0, 0, {2, 1, 1}, {}, {{1, 0, 0}}},
                         Rec{"Fe", 2, -1, {}, {}, {}},
                         Rec{"N", 0, 0, {1, 2, 1}, {}, {{0, 1, 0}, {0, 0, 1}}}});
    bytes.push_back(0xAB);  // trailing bytes are ignored
    auto lib = geometry::FragmentLibrary::from_binary(bytes);
    EXPECT_EQ(lib.size(), 2u);
    const auto* n = lib.get({"N", {1, 1, 2}, 0, 0});
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->hydrogens.size(), 2u);  // the later record replaced the earlier one
    EXPECT_NE(lib.get({"FE", {}, 2, -1}), nullptr);
    EXPECT_EQ(lib.get({"FE", {}, 2, 0}), nullptr);
    auto a = geometry::calculate_hydrogen_positions(lib, "n", 0, 0, {2, 1, 1}, {0, 0, 0}, {});
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->size(), 2u);
    EXPECT_FALSE(geometry::calculate_hydrogen_positions(lib, "O", 0, 0, {1}, {0, 0, 0}, {}).has_value());
    auto none = geometry::calculate_hydrogen_positions(lib, "FE", 2, -1, {}, {0, 0, 0}, {});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST(FragmentLibrary, EmbeddedAssetCoversProteinCentres) {
    auto lib = geometry::FragmentLibrary::from_binary(assets::fragments_frag());
    struct Case { geometry::FragmentKey key; size_t hydrogens; };
    std::vector<Case> cases = {
        {{"C", {1}, 0, 0}, 3},        {{"C", {1, 1}, 0, 0}, 2},    {{"N", {1, 1}, 0, 0}, 1},
        {{"N", {1}, 1, 0}, 3},        {{"N", {1}, 0, 0}, 2},       {{"O", {1}, 0, 0}, 1},
        {{"S", {1}, 0, 0}, 1},        {{"C", {1, 1, 1}, 0, 1}, 1}, {{"C", {1, 1, 1}, 0, -1}, 1},
        {{"C", {1, 1, 2}, 0, 0}, 0},  {{"O", {2}, 0, 0}, 0},       {{"N", {}, 0, 0}, 3},
    };
    for (const auto& c : cases) {
        const auto* f = lib.get(c.key);
        ASSERT_NE(f, nullptr) << c.key.element;
        EXPECT_EQ(f->hydrogens.size(), c.hydrogens) << c.key.element;
        for (const auto& h : f->hydrogens) {
            float len = std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
            EXPECT_GT(len, 0.9f);
            EXPECT_LT(len, 1.4f);
        }
    }
    // Alpha carbons only under the handedness codes.
    EXPECT_EQ(lib.get({"C", {1, 1, 1}, 0, 0}), nullptr);
    // Code 4 (aromatic ring, guanidinium) centres, keyed neutral.
    struct Deloc { geometry::FragmentKey key; size_t hydrogens; };
    for (const auto& c : std::vector<Deloc>{{{"C", {4, 4}, 0, 0}, 1}, {{"C", {1, 4, 4}, 0, 0}, 0},
                                            {{"N", {4, 4}, 0, 0}, 1}, {{"N", {1, 4}, 0, 0}, 1},
                                            {{"N", {4}, 0, 0}, 2}, {{"C", {4, 4, 4}, 0, 0}, 0}}) {
        const auto* f = lib.get(c.key);
        ASSERT_NE(f, nullptr) << c.key.element << c.key.bonds.size();
        EXPECT_EQ(f->hydrogens.size(), c.hydrogens);
    }
    // The process-wide table is the same parse.
    geometry::init_fragment_library();
    ASSERT_NE(geometry::fragment_library_if_initialized(), nullptr);
    EXPECT_EQ(geometry::fragment_library_if_initialized()->size(), lib.size());
}

TEST(FragmentLibrary, KabschRecoversRotationsAndStaysProper) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-2, 2);
    for (int trial = 0; trial < 50; ++trial) {
        auto r = random_rotation(rng);
        std::array<FVec3, 3> f, t;
        for (int k = 0; k < 3; ++k) {
            f[k] = {u(rng), u(rng), u(rng)};
            t[k] = rotate_vec(r, f[k]);
        }
        auto got = geometry::kabsch_rotation(t, f);
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) EXPECT_NEAR(got[a][b], r[a][b], 1e-4);
    }
    // Collinear real points, and a mirror-image set: still a proper rotation.
    std::array<FVec3, 3> f = {FVec3{1, 0, 0}, FVec3{0, 1, 0}, FVec3{0, 0, 1}};
    std::array<FVec3, 3> collinear = {FVec3{1, 1, 1}, FVec3{2, 2, 2}, FVec3{-1, -1, -1}};
    std::array<FVec3, 3> mirror = {FVec3{-1, 0, 0}, FVec3{0, 1, 0}, FVec3{0, 0, 1}};
    EXPECT_NEAR(det(geometry::kabsch_rotation(collinear, f)), 1.0, 1e-4);
    EXPECT_NEAR(det(geometry::kabsch_rotation(mirror, f)), 1.0, 1e-4);
    // One-neighbour fragment: the doubled vector is matched exactly.
    std::array<FVec3, 3> fr = {FVec3{1.5f, 0, 0}, FVec3{1.5f, 0, 0}, FVec3{0, 0, 0}};
    std::array<FVec3, 3> re = {FVec3{0, 0, 1.5f}, FVec3{0, 0, 1.5f}, FVec3{3, 3, 3}};
    auto r1 = geometry::kabsch_rotation(re, fr);
    auto mapped = rotate_vec(r1, fr[0]);
    EXPECT_NEAR(dist(mapped, re[0]), 0.0f, 1e-4);
}

namespace {

// An alanine dipeptide-like chain (ALA-ALA) with ideal heavy-atom geometry
// built from the embedded ALA fragment conventions: atoms N, CA, C, O, CB per residue.
core::processing::ProcessedStructure two_alanines(bool second_chain_b = false) {
    core::RawAtomData raw;
    const float xyz[][3] = {
        {-0.966f, 0.493f, 1.500f}, {0.257f, 0.418f, 0.692f}, {-0.094f, 0.017f, -0.716f},
        {-1.056f, -0.682f, -0.923f}, {1.204f, -0.620f, 1.296f},
    };
    const char* names[] = {"N", "CA", "C", "O", "CB"};
    const char* elems[] = {"N", "C", "C", "O", "C"};
    // Second residue: the first translated so its N sits 1.33 A from the first C.
    float shift[3] = {0.6f, 0.2f, -3.0f};
    for (int r = 0; r < 2; ++r)
        for (int a = 0; a < 5; ++a) {
            core::AtomRecord rec;
            rec.atom_name = names[a];
            rec.element = elems[a];
            rec.res_name = "ALA";
            rec.chain_id = (second_chain_b && r == 1) ? "B" : "A";
            rec.res_id = r + 1;
            rec.x = xyz[a][0] + r * shift[0];
            rec.y = xyz[a][1] + r * shift[1];
            rec.z = xyz[a][2] + r * shift[2];
            rec.serial = r * 5 + a + 1;
            core::add_atom(raw, std::move(rec));
        }
    return core::processing::from_raw(std::move(raw));
}

}  // namespace

TEST(Hydrogens, PlacementCountsNamesAndBonds) {
    geometry::init_fragment_library();
    auto s = two_alanines();
    prep::BondList bonds = {{0, 1}, {1, 2}, {2, 3}, {1, 4}, {5, 6}, {6, 7}, {7, 8}, {6, 9}, {2, 5}};
    size_t before = bonds.size();
    size_t added = prep::add_hydrogens(s, bonds);
    // Residue 1: NH3+ (3), HA (1), CB (3); residue 2: N-H (1), HA (1), CB (3);
    // the last C has no OXT and still gets no hydrogen.
    EXPECT_EQ(added, 12u);
    ASSERT_EQ(s.raw.num_atoms, 22u);
    ASSERT_EQ(bonds.size(), before + added);
    std::vector<std::string> names(s.raw.atom_names.begin() + 10, s.raw.atom_names.end());
    // Dictionary names: NH3+ of the N-terminus, then the backbone H of the second residue.
    std::vector<std::string> expect = {"H1", "H2", "H3", "HA", "HB1", "HB2", "HB3", "H", "HA", "HB1", "HB2", "HB3"};
    EXPECT_EQ(names, expect);
    std::vector<size_t> parents;
    for (size_t k = before; k < bonds.size(); ++k) {
        EXPECT_EQ(bonds[k].second, 10 + (k - before));
        parents.push_back(bonds[k].first);
    }
    EXPECT_EQ(parents, (std::vector<size_t>{0, 0, 0, 1, 4, 4, 4, 5, 6, 9, 9, 9}));
    for (size_t k = 10; k < 22; ++k) {
        size_t p = parents[k - 10];
        FVec3 h = {s.raw.coords[3 * k], s.raw.coords[3 * k + 1], s.raw.coords[3 * k + 2]};
        FVec3 c = {s.raw.coords[3 * p], s.raw.coords[3 * p + 1], s.raw.coords[3 * p + 2]};
        EXPECT_NEAR(dist(h, c), 1.05f, 0.08f);
        EXPECT_EQ(s.raw.serials[k], static_cast<int32_t>(k + 1));
        EXPECT_EQ(s.raw.res_ids[k], s.raw.res_ids[p]);
        EXPECT_EQ(s.raw.elements[k], "H");
    }
    // The alpha hydrogen points away from N, C and CB.
    FVec3 ha = {s.raw.coords[3 * 13], s.raw.coords[3 * 13 + 1], s.raw.coords[3 * 13 + 2]};
    for (size_t nb : {0, 2, 4}) {
        FVec3 x = {s.raw.coords[3 * nb], s.raw.coords[3 * nb + 1], s.raw.coords[3 * nb + 2]};
        EXPECT_GT(dist(ha, x), 1.9f) << nb;
    }
    EXPECT_EQ(s.residues[0].atom_count, 12u);
    EXPECT_EQ(s.residues[1].atom_count, 10u);
    EXPECT_EQ(s.atom_kinds.size(), 22u);
}

TEST(Hydrogens, IsolatedAtomsExistingHydrogensAndThreads) {
    geometry::init_fragment_library();
    // No bonds: every heavy atom is isolated, and still gets the hydrogens its
    // component gives it (each N starts its chain and is NH3+; C and O get none).
    auto s = two_alanines(true);
    for (auto& r : s.raw.res_ids) r = 5;
    prep::BondList none;
    size_t added = prep::add_hydrogens(s, none);
    EXPECT_EQ(added, 14u);
    std::vector<std::string> names(s.raw.atom_names.begin() + 10, s.raw.atom_names.begin() + 17);
    EXPECT_EQ(names, (std::vector<std::string>{"H1", "H2", "H3", "HA", "HB1", "HB2", "HB3"}));
    EXPECT_EQ(s.raw.chain_ids[17], "B");
    // Hydrogens already there (bonded to their atoms) are kept and not added again.
    auto t = two_alanines();
    prep::BondList b = {{0, 1}, {1, 2}, {2, 3}, {1, 4}, {5, 6}, {6, 7}, {7, 8}, {6, 9}, {2, 5}};
    EXPECT_EQ(prep::add_hydrogens(t, b), 12u);  // b now also holds the new heavy atom-hydrogen bonds
    EXPECT_EQ(prep::add_hydrogens(t, b), 0u);
    EXPECT_EQ(t.raw.num_atoms, 22u);

    std::vector<std::vector<float>> runs;
    for (const char* threads : {"1", "3"}) {
        setenv("KALVANE_NUM_THREADS", threads, 1);
        auto u = two_alanines();
        auto c = u.extract_all_coords();
        prep::BondList bb = geometry::infer_bonds(c, u.raw.elements, 1.3f);
        prep::add_hydrogens(u, bb);
        runs.push_back(u.raw.coords);
    }
    unsetenv("KALVANE_NUM_THREADS");
    EXPECT_EQ(runs[0], runs[1]);
}

TEST(Relax, RotorsTurnRigidlyAndStopRules) {
    geometry::init_fragment_library();
    auto s = two_alanines();
    auto coords0 = s.extract_all_coords();
    prep::BondList bonds = geometry::infer_bonds(coords0, s.raw.elements, 1.3f);
    prep::add_hydrogens(s, bonds);
    auto groups = prep::find_rotatable_groups(s.raw.elements, s.raw.num_atoms, bonds);
    // Two methyls and the NH3+; the backbone N-H and the alpha carbons are not rotors.
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].center, 0u);
    EXPECT_EQ(groups[1].center, 4u);
    EXPECT_EQ(groups[2].center, 9u);
    for (const auto& g : groups) EXPECT_EQ(g.hydrogens.size(), 3u);

    std::vector<prep::Point3> start = s.extract_all_coords();
    prep::RelaxSettings zero;
    zero.max_iterations = 0;
    auto c0 = start;
    auto r0 = prep::relax_hydrogens(c0, s.raw.elements, nullptr, bonds, zero);
    EXPECT_EQ(r0.iterations, 0u);
    // No step taken: the energy is that of the starting positions, which are kept.
    EXPECT_TRUE(std::isfinite(r0.energy));
    EXPECT_EQ(c0, start);

    prep::RelaxSettings one;
    one.max_iterations = 1;
    auto c1 = start;
    EXPECT_LE(prep::relax_hydrogens(c1, s.raw.elements, nullptr, bonds, one).iterations, 1u);

    auto c = start;
    auto r = prep::relax_hydrogens(c, s.raw.elements, nullptr, bonds, {});
    EXPECT_GT(r.iterations, 0u);
    EXPECT_TRUE(std::isfinite(r.energy));
    std::vector<bool> moving(c.size());
    for (const auto& g : groups) for (size_t h : g.hydrogens) moving[h] = true;
    for (size_t i = 0; i < c.size(); ++i)
        if (!moving[i]) EXPECT_EQ(c[i], start[i]) << i;
    // Rigid turns: bond lengths and H-X-anchor angles kept.
    for (const auto& g : groups)
        for (size_t h : g.hydrogens) {
            EXPECT_NEAR(dist(c[h], c[g.center]), dist(start[h], start[g.center]), 1e-4);
            EXPECT_NEAR(dist(c[h], c[g.anchor]), dist(start[h], start[g.anchor]), 1e-4);
        }
    // Energy at the end is not above the start energy of a single evaluation.
    prep::RelaxSettings once = one;
    auto cs = start;
    auto first = prep::relax_hydrogens(cs, s.raw.elements, nullptr, bonds, once);
    EXPECT_LE(r.energy, first.energy + 1e-3f);

    // Nothing rotatable: untouched, (0, 0).
    std::vector<prep::Point3> water = {{0, 0, 0}, {0.96f, 0, 0}, {-0.24f, 0.93f, 0}};
    auto w = water;
    auto rw = prep::relax_hydrogens(w, {"O", "H", "H"}, nullptr, {{0, 1}, {0, 2}}, {});
    EXPECT_EQ(rw.iterations, 0u);
    EXPECT_EQ(rw.energy, 0.0f);
    EXPECT_EQ(w, water);
}

TEST(Relax, UffTableAndPairs) {
    auto c = prep::get_uff_params("cl");
    ASSERT_TRUE(c.has_value());
    EXPECT_FLOAT_EQ(c->first, 3.947f);
    EXPECT_FLOAT_EQ(c->second, 0.227f);
    EXPECT_FALSE(prep::get_uff_params("SE").has_value());
    // A hydroxyl hydrogen facing an oxygen uses the shortened contact distance;
    // an atom without parameters takes no part.
    std::vector<prep::Point3> xyz = {{0, 0, 0}, {1.43f, 0, 0}, {1.8f, 0.9f, 0}, {3.5f, 1.5f, 0}, {5, 5, 5}};
    std::vector<std::string> el = {"C", "O", "H", "O", "SE"};
    prep::BondList bonds = {{0, 1}, {1, 2}};
    std::vector<int32_t> gmap = {-1, -1, 0, -1, -1};
    std::vector<float> q = {0, -0.5f, 0.4f, -0.5f, 0};
    prep::EnergyMinimizer m(xyz, el, &q, 10.0f, bonds, gmap, 1);
    ASSERT_EQ(m.pairs().size(), 2u);  // H-C (1-3) and H-O; not H-O(bonded), not SE
    EXPECT_EQ(m.pairs()[0].j, 0u);
    EXPECT_EQ(m.pairs()[1].j, 3u);
    EXPECT_NEAR(m.pairs()[1].r0, (2.886f + 3.5f) / 2 * 0.79f, 1e-5);
    EXPECT_NEAR(m.pairs()[0].r0, (2.886f + 3.851f) / 2, 1e-5);
    EXPECT_NEAR(m.pairs()[1].qq, 0.4f * -0.5f * 332.0636f, 1e-3);
    EXPECT_NEAR(m.pairs()[1].eps, std::sqrt(0.044f * 0.06f), 1e-6);
}

TEST(Relax, ConformersDoNotMeetAndOverlapsStopWithoutNaN) {
    // A methyl (conformer A) right on top of a carbon of conformer B: the pair is
    // never formed, so relaxation sees nothing but the blank-location atoms.
    std::vector<prep::Point3> xyz = {{0, 0, 0}, {1.53f, 0, 0}, {-0.36f, 1.03f, 0}, {-0.36f, -0.51f, 0.89f},
                                     {-0.36f, -0.51f, -0.89f}, {-0.36f, 1.03f, 0}};
    std::vector<std::string> el = {"C", "C", "H", "H", "H", "C"};
    prep::BondList bonds = {{0, 1}, {0, 2}, {0, 3}, {0, 4}};
    std::vector<char32_t> alt = {U'A', U' ', U'A', U'A', U'A', U'B'};
    std::vector<int32_t> gmap = {-1, -1, 0, 0, 0, -1};
    prep::EnergyMinimizer separate(xyz, el, nullptr, 10.0f, bonds, gmap, 1, &alt);
    for (const auto& p : separate.pairs()) EXPECT_NE(p.j, 5u);
    auto c = xyz;
    auto r = prep::relax_hydrogens(c, el, nullptr, bonds, {}, &alt);
    EXPECT_TRUE(std::isfinite(r.energy));
    // Without the locations the hydrogen sits on the carbon: the energy is not
    // finite and the loop stops at once, leaving the positions as they were.
    auto d = xyz;
    auto bad = prep::relax_hydrogens(d, el, nullptr, bonds, {});
    EXPECT_EQ(bad.iterations, 0u);
    EXPECT_EQ(d, xyz);
    // A centre marked not movable forms no group.
    std::vector<uint8_t> movable = {0, 1, 1, 1, 1, 1};
    EXPECT_TRUE(prep::find_rotatable_groups(el, el.size(), bonds, &movable).empty());
}
