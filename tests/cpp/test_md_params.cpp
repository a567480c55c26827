// Parameter assignment on a small synthetic molecule read from an XML force
// field: torsion selection and de-duplication, padding, 1-4 pairs and
// exceptions, per-type charges, element fallbacks and non-polymer groups.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "core/processing/residues.hpp"
#include "forcefield/topology.hpp"
#include "forcefield/xml_parser.hpp"
#include "physics/md_params.hpp"
#include "test_helpers.hpp"

using namespace kalvane;

namespace {

const char* kXml = R"(<ForceField>
 <AtomTypes>
  <Type name="T1" class="K1" element="C" mass="12"/>
  <Type name="T2" class="K2" element="C" mass="12"/>
  <Type name="T3" class="K3" element="C" mass="12"/>
  <Type name="T4" class="K4" element="C" mass="12"/>
  <Type name="T5" class="K5" element="C" mass="12"/>
 </AtomTypes>
 <Residues>
  <Residue name="CHN">
   <Atom name="C1" type="T1" charge="0.1"/>
   <Atom name="C2" type="T2" charge="-0.2"/>
   <Atom name="C3" type="T2" charge="0.3"/>
   <Atom name="C4" type="T3" charge="-0.4"/>
   <Atom name="C5" type="T4"/>
   <Atom name="C6" type="T5" charge="0.0"/>
  </Residue>
 </Residues>
 <HarmonicBondForce>
  <Bond type1="T2" type2="T1" length="0.15" k="1000"/>
  <Bond class1="K2" class2="K1" length="9" k="9"/>
 </HarmonicBondForce>
 <PeriodicTorsionForce>
  <Proper class1="" class2="K2" class3="K2" class4="" periodicity1="6" phase1="0" k1="5.0"/>
  <Proper class1="K1" class2="K2" class3="K2" class4="K3" periodicity1="1" phase1="0" k1="1.0" periodicity2="2" phase2="3.14159" k2="0.5"/>
  <Proper class1="K3" class2="K2" class3="K2" class4="K1" periodicity1="1" phase1="0" k1="9.0" periodicity2="3" phase2="0" k2="0.2" periodicity3="4" phase3="0" k3="0.1"/>
  <Proper class1="X" class2="K2" class3="K3" class4="X" periodicity1="2" phase1="0" k1="0.3" periodicity2="3" phase2="0" k2="0.0"/>
  <Proper class1="" class2="K3" class3="K4" class4="" periodicity1="2" phase1="0" k1="0.0"/>
 </PeriodicTorsionForce>
 <NonbondedForce coulomb14scale="0.5" lj14scale="0.25">
  <Atom type="T1" sigma="0.3" epsilon="0.4"/>
  <Atom type="T2" sigma="0.32" epsilon="0.5"/>
  <Atom class="K3" sigma="0.34" epsilon="0.6"/>
  <Atom type="T4" charge="0.7" sigma="0.36" epsilon="0.7"/>
  <Exception type1="T3" type2="T1" chargeProd="0.123" sigma="0.2" epsilon="0.05"/>
 </NonbondedForce>
 <GBSAOBCForce>
  <Atom type="T1" charge="0.5" radius="0.17" scale="0.72"/>
  <Atom type="K3" radius="0.155" scale="0.79"/>
 </GBSAOBCForce>
</ForceField>
)";

void add(core::RawAtomData& raw, const char* name, const char* res, const char* el, float x, float y, int res_id = 1,
         bool het = false) {
    core::AtomRecord a;
    a.atom_name = name;
    a.res_name = res;
    a.element = el;
    a.chain_id = "A";
    a.res_id = res_id;
    a.is_hetatm = het;
    a.x = x;
    a.y = y;
    core::add_atom(raw, std::move(a));
}

struct Fixture {
    forcefield::ForceField ff;
    core::processing::ProcessedStructure s;
    forcefield::Topology topo;
};

Fixture make(bool with_ligand) {
    Fixture f;
    f.ff = forcefield::parse_forcefield_xml(test::write_temp("chain.xml", kXml));
    core::RawAtomData raw;
    const char* names[6] = {"C1", "C2", "C3", "C4", "C5", "C6"};
    for (int i = 0; i < 6; ++i) add(raw, names[i], "CHN", "C", 1.25f * i, (i % 2) ? 0.85f : 0.0f);
    if (with_ligand) {
        // A HETATM ligand without template and a water (no template either), far away.
        add(raw, "C1", "LIG", "C", 50, 0, 2, true);
        add(raw, "O1", "LIG", "O", 51.2f, 0, 2, true);
        add(raw, "ZZ", "LIG", "Zz", 52.4f, 0, 2, true);
        add(raw, "O", "HOH", "O", 80, 0, 3, true);
    }
    f.s = core::processing::from_raw(std::move(raw));
    f.topo = forcefield::generate_topology(f.s.extract_all_coords(), f.s.raw.elements, 1.3f);
    return f;
}

}  // namespace

TEST(MDParams, TorsionSelectionDedupAndPadding) {
    auto f = make(false);
    ASSERT_EQ(f.topo.bonds.size(), 5u);
    ASSERT_EQ(f.topo.proper_dihedrals.size(), 3u);
    auto p = physics::parameterize_structure(f.s, f.topo, f.ff, {});
    EXPECT_EQ(p.num_parameterized, 6u);
    EXPECT_EQ(p.num_skipped, 0u);

    // Bonds by type name or class, first in file order; unmatched bonds get zeros.
    ASSERT_EQ(p.bond_params.size(), 5u);
    EXPECT_FLOAT_EQ(p.bond_params[0][0], 0.15f);
    EXPECT_FLOAT_EQ(p.bond_params[0][1], 1000.0f);
    EXPECT_FLOAT_EQ(p.bond_params[1][0], 0.0f);

    // C1-C2-C3-C4: two specific parameters fit (forward and reverse); the first
    // one's terms are taken, not the union (which would count a dihedral listed
    // in both directions twice), and the generic one is ignored. C2-C3-C4-C5:
    // generic, k = 0 term skipped. C3-C4-C5-C6: only a zero term, so no dihedral.
    ASSERT_EQ(p.dihedrals.size(), 2u);
    EXPECT_EQ(p.max_dihedral_terms, 2u);
    ASSERT_EQ(p.dihedral_params.size(), 2u * 2u * 3u);
    const std::vector<float> first(p.dihedral_params.begin(), p.dihedral_params.begin() + 6);
    EXPECT_EQ(first, (std::vector<float>{1, 0, 1.0f, 2, 3.14159f, 0.5f}));
    const std::vector<float> second(p.dihedral_params.begin() + 6, p.dihedral_params.end());
    EXPECT_EQ(second, (std::vector<float>{2, 0, 0.3f, 0, 0, 0}));
    EXPECT_TRUE(p.impropers.empty());
    EXPECT_EQ(p.max_improper_terms, 0u);

    // 1-4 pairs of all three dihedrals; (C1, C4) from the exception, the others scaled.
    ASSERT_EQ(p.pairs_14.size(), 3u);
    EXPECT_EQ(p.exception_14_params[0], (std::array<float, 3>{0.123f, 0.2f, 0.05f}));
    // (C2, C5): C5 takes its charge from the per-type table (no template charge).
    EXPECT_FLOAT_EQ(p.charges[4], 0.7f);
    EXPECT_FLOAT_EQ(p.exception_14_params[1][0], (0.5f * -0.2f) * 0.7f);
    EXPECT_FLOAT_EQ(p.exception_14_params[1][1], (0.32f + 0.36f) * 0.5f);
    EXPECT_FLOAT_EQ(p.exception_14_params[1][2], std::sqrt(0.5f * 0.7f) * 0.25f);
    // σ/ε by type, else by class (T3 only has a class entry); T5 has none: zeros.
    EXPECT_FLOAT_EQ(p.sigmas[3], 0.34f);
    EXPECT_FLOAT_EQ(p.sigmas[5], 0.0f);
    EXPECT_EQ(p.atom_types[3], "T3");
    // GBSA values by type, else class; atoms with neither get zeros.
    ASSERT_TRUE(p.gbsa_radii && p.gbsa_scales);
    EXPECT_EQ(*p.gbsa_radii, (std::vector<float>{0.17f, 0, 0, 0.155f, 0, 0}));
    EXPECT_EQ(*p.gbsa_scales, (std::vector<float>{0.72f, 0, 0, 0.79f, 0, 0}));
    EXPECT_FALSE(p.cmap_energy_grids.size());
}

TEST(MDParams, GroupsWithoutTemplate) {
    auto f = make(true);
    ASSERT_EQ(f.s.ligands.size(), 1u);
    // Fail (the default) names every group that would be left without parameters.
    try {
        physics::parameterize_structure(f.s, f.topo, f.ff, {});
        FAIL() << "expected the groups without template to be refused";
    } catch (const ParamError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("Missing residue template: 4 atoms would be left without parameters: no template for "
                            "2 residues: LIG A 2 (3 atoms); HOH A 3 (1 atom)."),
                  std::string::npos)
            << text;
    }
    // SkipWarn: element values for their atoms, counted as skipped.
    auto p = physics::parameterize_structure(f.s, f.topo, f.ff, {true, core::MissingResidueMode::SkipWarn});
    EXPECT_EQ(p.num_parameterized, 6u);
    EXPECT_EQ(p.num_skipped, 4u);
    EXPECT_FLOAT_EQ(p.sigmas[6], 0.34f);
    EXPECT_FLOAT_EQ(p.epsilons[6], 0.36f);
    EXPECT_FLOAT_EQ(p.sigmas[7], 0.296f);
    EXPECT_FLOAT_EQ(p.sigmas[8], 0.35f);  // unknown element: 0.35 nm like the other values in nm
    EXPECT_FLOAT_EQ(p.epsilons[8], 0.1f);
    EXPECT_EQ(p.charges[6], 0.0f);
    EXPECT_EQ(p.atom_types[9], "");

    // A polymer residue without template fails in Fail mode only.
    auto ff = f.ff;
    ff.residue_templates.clear();
    ff.build_indices();
    try {
        physics::parameterize_structure(f.s, f.topo, ff, {});
        FAIL() << "expected a missing template";
    } catch (const ParamError& e) {
        EXPECT_NE(std::string(e.what()).find("Missing residue template: 10 atoms would be left without parameters: "
                                             "no template for 3 residues: CHN "),
                  std::string::npos)
            << e.what();
    }
    auto q = physics::parameterize_structure(f.s, f.topo, ff, {true, core::MissingResidueMode::SkipWarn});
    EXPECT_EQ(q.num_parameterized, 0u);
    EXPECT_EQ(q.num_skipped, 10u);
}

TEST(ForceFieldFiles, NamesLookedUpInSearchFolders) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("kalvane_ff_" + std::to_string(::getpid()));
    fs::create_directories(dir / "sub");
    {
        std::ofstream(dir / "sub" / "w.xml") << "<ForceField><AtomTypes><Type name=\"OW\" mass=\"16\"/></AtomTypes></ForceField>";
    }
    EXPECT_EQ(forcefield::resolve_forcefield_path("sub/w.xml", {dir.string()}), (dir / "sub" / "w.xml").string());
    try {
        forcefield::resolve_forcefield_path("sub/none.xml", {});
        FAIL() << "no error";
    } catch (const IoError& e) {
        EXPECT_EQ(e.error_number(), ENOENT);
        EXPECT_EQ(e.path(), "sub/none.xml");
        EXPECT_NE(std::string(e.what()).find("OpenMM is not installed"), std::string::npos) << e.what();
    }
    try {
        forcefield::resolve_forcefield_path("none.xml", {dir.string()});
        FAIL() << "no error";
    } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find("not among OpenMM's force fields"), std::string::npos) << e.what();
    }
    const auto ff = forcefield::load_forcefields({"sub/w.xml", "sub/w.xml"}, {dir.string()});
    EXPECT_EQ(ff.name, "w+w");
    EXPECT_EQ(ff.atom_types.size(), 2u);
    fs::remove_all(dir);
}
