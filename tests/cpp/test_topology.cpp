// Bond inference, angle/dihedral/improper generation, rings and aromaticity,
// and naming of hydrogens after template hydrogens.
#include <cmath>
#include <set>

#include "core/processing/residues.hpp"
#include "forcefield/topology.hpp"
#include "io/pdb.hpp"
#include "test_helpers.hpp"

using namespace kalvane;
using geometry::Bond;
using P = std::array<float, 3>;

TEST(BondInference, DistanceRuleTable) {
    struct Case {
        const char* e1;
        const char* e2;
        float d;
        bool bonded;
    } cases[] = {
        {"C", "C", 1.54f, true},  {"C", "C", 2.0f, false}, {"C", "C", 0.3f, false},
        {"Ca", "O", 2.9f, true},  {"X", "X", 3.8f, true},  {"X", "X", 4.1f, false},
        {"H", "H", 0.74f, true},  {"c", "c", 1.9f, true},
    };
    for (const auto& c : cases) {
        auto b = geometry::infer_bonds({P{0, 0, 0}, P{c.d, 0, 0}}, {c.e1, c.e2}, 1.3f);
        EXPECT_EQ(b.size(), c.bonded ? 1u : 0u) << c.e1 << "-" << c.e2 << " at " << c.d;
    }
    EXPECT_FLOAT_EQ(geometry::get_covalent_radius("Ca"), 1.76f);
    EXPECT_FLOAT_EQ(geometry::get_covalent_radius("X"), 1.5f);
    EXPECT_FLOAT_EQ(geometry::get_covalent_radius("cl"), 1.02f);
    EXPECT_FLOAT_EQ(geometry::get_covalent_radius("B"), 1.5f);
    EXPECT_TRUE(geometry::infer_bonds({}, {}, 1.3f).empty());
    // Shorter element list: the extra atom takes the default radius, nothing is read out of bounds.
    EXPECT_EQ(geometry::infer_bonds({P{0, 0, 0}, P{1.2f, 0, 0}}, {"C"}, 1.3f).size(), 1u);
}

TEST(BondInference, BridgedPairsAndThreeMemberedRings) {
    // P-O-P with P...P 2.58 A (within (1.07 + 1.07) x 1.3) and a P-O-P angle of
    // about 108 degrees: the two P are bridged, not bonded.
    const float h = 1.29f, y = 0.93f;
    auto pop = geometry::infer_bonds({P{-h, 0, 0}, P{0, y, 0}, P{h, 0, 0}}, {"P", "O", "P"}, 1.3f);
    EXPECT_EQ(std::set<Bond>(pop.begin(), pop.end()), (std::set<Bond>{{0, 1}, {1, 2}}));
    // Cyclopropane (C-C 1.51 A) and an epoxide (C-C 1.47, C-O 1.43): all three bonds.
    auto ring = [](float a, float b, float c, std::vector<std::string> el) {
        // triangle with sides a (0-1), b (1-2), c (0-2)
        const float x = (a * a + c * c - b * b) / (2 * a);
        return geometry::infer_bonds({P{0, 0, 0}, P{a, 0, 0}, P{x, std::sqrt(c * c - x * x), 0}}, el, 1.3f);
    };
    EXPECT_EQ(ring(1.51f, 1.51f, 1.51f, {"C", "C", "C"}).size(), 3u);
    EXPECT_EQ(ring(1.47f, 1.43f, 1.43f, {"C", "C", "O"}).size(), 3u);
    // Flagged atoms (single-atom ions) take part in no bond.
    std::vector<int32_t> ions{geometry::kFreeAtom, geometry::kNoBonds, geometry::kFreeAtom};
    auto na = geometry::infer_bonds({P{0, 0, 0}, P{2.3f, 0, 0}, P{1.2f, 0, 0}}, {"O", "NA", "C"}, 1.3f, &ions);
    EXPECT_EQ(na, (std::vector<Bond>{{0, 2}}));
    // Atoms of a closed group (a water) bond only among themselves, even when
    // a hydrogen lies nearer to another water's oxygen.
    std::vector<int32_t> waters{0, 0, 1};
    auto two = geometry::infer_bonds({P{0, 0, 0}, P{1.1f, 0, 0}, P{2.1f, 0, 0}}, {"O", "H", "O"}, 1.3f, &waters);
    EXPECT_EQ(two, (std::vector<Bond>{{0, 1}}));
    // A water hydrogen 1.03 A from its own oxygen and 1.2 A from a neighbour's:
    // one bond, to the nearer oxygen.
    auto hoh = geometry::infer_bonds({P{0, 0, 0}, P{1.03f, 0, 0}, P{2.23f, 0, 0}}, {"O", "H", "O"}, 1.3f);
    EXPECT_EQ(hoh, (std::vector<Bond>{{0, 1}}));
}

TEST(BondInference, ProteinBondsAreChemical) {
    KALVANE_REQUIRE_TESTDATA();
    auto parsed = io::parse_pdb_file((test::testdata() / "structures" / "1l2y.pdb").string());
    auto models = core::split_by_model(parsed.atoms, parsed.models);
    auto s = core::processing::from_raw(std::move(models.front()));
    auto bonds = geometry::infer_bonds(s.extract_all_coords(), s.raw.elements, 1.3f);
    // Trp-cage model 1: 20 residues, 304 atoms; every atom is bonded, each H exactly once,
    // and all bonds are i < j within 2.5 Å.
    std::vector<int> degree(s.raw.num_atoms, 0);
    for (auto [i, j] : bonds) {
        ASSERT_LT(i, j);
        ++degree[i];
        ++degree[j];
    }
    for (size_t i = 0; i < s.raw.num_atoms; ++i) {
        EXPECT_GT(degree[i], 0) << s.raw.atom_names[i];
        if (s.raw.elements[i] == "H") EXPECT_EQ(degree[i], 1) << s.raw.atom_names[i] << " " << s.raw.res_ids[i];
        if (s.raw.elements[i] == "C") EXPECT_LE(degree[i], 4);
    }
    // Peptide bonds: C(i)-N(i+1) for all 19 links.
    size_t peptide = 0;
    for (auto [i, j] : bonds)
        if (s.raw.atom_names[i] == "C" && s.raw.atom_names[j] == "N" && s.raw.res_ids[j] == s.raw.res_ids[i] + 1)
            ++peptide;
    EXPECT_EQ(peptide, 19u);
}

TEST(Topology, WaterAndCarbonyl) {
    auto water = forcefield::Topology::make({{0, 1}, {0, 2}}, {"O", "H", "H"});
    ASSERT_EQ(water.angles.size(), 1u);
    EXPECT_EQ(water.angles[0], (forcefield::Angle{1, 0, 2}));
    EXPECT_TRUE(water.proper_dihedrals.empty());
    EXPECT_TRUE(water.improper_dihedrals.empty());

    // Acetone-like: central C(0) bonded to O(3), C(1), C(2); each methyl carbon has one H.
    auto t = forcefield::Topology::make({{0, 3}, {0, 2}, {0, 1}, {1, 4}, {2, 5}}, {"C", "C", "C", "O", "H", "H"});
    ASSERT_EQ(t.improper_dihedrals.size(), 1u);
    EXPECT_EQ(t.improper_dihedrals[0], (forcefield::Dihedral{1, 0, 2, 3, true}));
    EXPECT_EQ(t.angles.size(), 5u);  // 3 around C0, one at each methyl carbon
    std::set<std::array<size_t, 4>> props;
    for (const auto& d : t.proper_dihedrals) {
        EXPECT_FALSE(d.improper);
        EXPECT_LT(d.j, d.k);
        props.insert({d.i, d.j, d.k, d.l});
    }
    // Central bonds C0-C1 and C0-C2, each written with the lower index second.
    std::set<std::array<size_t, 4>> expect{{2, 0, 1, 4}, {3, 0, 1, 4}, {1, 0, 2, 5}, {3, 0, 2, 5}};
    EXPECT_EQ(props, expect);
    // Lower-case one-letter element: no improper.
    auto lower = forcefield::Topology::make({{0, 3}, {0, 2}, {0, 1}}, {"c", "C", "C", "O"});
    EXPECT_TRUE(lower.improper_dihedrals.empty());
    // Three-membered ring: no dihedral whose ends coincide.
    auto tri = forcefield::Topology::make({{0, 1}, {1, 2}, {0, 2}}, {"C", "C", "C"});
    for (const auto& d : tri.proper_dihedrals) EXPECT_NE(d.i, d.l);
}

TEST(Topology, RingsAndAromaticity) {
    // Benzene (0-5) with H on each; cyclohexane (6-11) with two H-stand-ins (extra C)
    // per carbon; an amine N (12) with three substituents outside rings.
    std::vector<Bond> bonds;
    std::vector<std::string> el;
    for (int i = 0; i < 6; ++i) el.push_back("C");
    for (int i = 0; i < 6; ++i) el.push_back("C");
    el.push_back("N");
    for (size_t i = 0; i < 6; ++i) bonds.push_back({std::min(i, (i + 1) % 6), std::max(i, (i + 1) % 6)});
    for (size_t i = 0; i < 6; ++i) bonds.push_back({6 + std::min(i, (i + 1) % 6), 6 + std::max(i, (i + 1) % 6)});
    size_t next = 13;
    for (size_t i = 0; i < 6; ++i) {
        el.push_back("H");
        bonds.push_back({i, next++});
    }
    for (size_t i = 6; i < 12; ++i)
        for (int h = 0; h < 2; ++h) {
            el.push_back("H");
            bonds.push_back({i, next++});
        }
    for (int s = 0; s < 3; ++s) {
        el.push_back("C");
        bonds.push_back({12, next++});
    }
    auto t = forcefield::Topology::make(bonds, el);
    auto arom = t.compute_aromaticity(el);
    for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(arom[i]) << i;
    for (size_t i = 6; i < 12; ++i) {
        EXPECT_FALSE(arom[i]) << i;
        EXPECT_TRUE(t.is_in_ring(i, 6));
        EXPECT_FALSE(t.is_in_ring(i, 5));
    }
    EXPECT_FALSE(arom[12]);
    EXPECT_FALSE(t.is_in_ring(12, 6));
}

namespace {
forcefield::ForceField methyl_ff() {
    auto ff = forcefield::ForceField::make("t");
    ff.atom_types = {{"CT", "CT", "C", 12.0f, {}}, {"HC", "HC", "H", 1.0f, {}}};
    forcefield::ResidueTemplate r;
    r.name = "MET1";
    r.atoms = {{"C1", "CT", {}}, {"HA", "HC", {}}, {"HB", "HC", {}}, {"HC", "HC", {}}};
    r.bonds = {{"C1", "HA"}, {"HB", "C1"}, {"C1", "HC"}};
    ff.residue_templates = {r};
    ff.build_indices();
    return ff;
}

core::processing::ProcessedStructure methyl_structure(float h_dist) {
    core::RawAtomData raw;
    auto add = [&](const char* name, const char* el, float x, float y) {
        core::AtomRecord a;
        a.atom_name = name;
        a.element = el;
        a.res_name = "MET1";
        a.chain_id = "A";
        a.res_id = 1;
        a.x = x;
        a.y = y;
        core::add_atom(raw, std::move(a));
    };
    add("C1", "C", 0, 0);
    add("H1", "H", h_dist, 0);
    add("H2", "H", 0, h_dist);
    return core::processing::from_raw(std::move(raw));
}
}  // namespace

TEST(TemplateHydrogens, NearestHeavyAtomNamesInBondOrder) {
    auto ff = methyl_ff();
    const auto& tmpl = *ff.get_residue("MET1");
    auto s = methyl_structure(1.09f);
    std::unordered_map<std::string, size_t> matched{{"C1", 0}};
    std::unordered_set<std::string> used{"C1"};
    auto m = forcefield::assign_template_hydrogens(s, tmpl, matched, used, {1, 2}, ff);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m.at(1), "HA");
    EXPECT_EQ(m.at(2), "HB");
    EXPECT_TRUE(used.count("HA") && used.count("HB"));

    auto far = methyl_structure(1.6f);
    std::unordered_set<std::string> used2{"C1"};
    EXPECT_TRUE(forcefield::assign_template_hydrogens(far, tmpl, matched, used2, {1, 2}, ff).empty());
}
