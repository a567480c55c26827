// The in-memory molecular-mechanics parameter set read from a force-field XML
// file. Values keep the units of the file; class strings hold whatever attribute
// supplied them (classN, else typeN); the empty string stands for "any".
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kalvane::forcefield {

struct AtomType {
    std::string name;
    std::string class_name;  // `class` attribute, else `type`, else the name
    std::string element;     // empty when absent
    float mass = 0;
    std::optional<float> charge;
};

struct ResidueAtom {
    std::string name;
    std::string type;
    std::optional<float> charge;
};

struct ResidueTemplate {
    std::string name;
    std::vector<ResidueAtom> atoms;
    std::vector<std::pair<std::string, std::string>> bonds;
    std::vector<std::string> external_bonds;
    std::optional<uint32_t> override_level;
    std::vector<std::string> allowed_patches;  // <AllowPatch name="..."/>
};

// A change to one or more residue templates (terminal groups, disulfides...).
// Atom names of a patch over several residues carry the residue's place in
// the patch as a prefix ("1:SG", "2:SG").
struct ResiduePatch {
    std::string name;
    uint32_t residues = 1;
    std::vector<ResidueAtom> add_atoms, change_atoms;
    std::vector<std::string> remove_atoms;
    std::vector<std::pair<std::string, std::string>> add_bonds, remove_bonds;
    std::vector<std::string> add_external_bonds, remove_external_bonds;
    std::vector<std::string> apply_to;  // <ApplyToResidue name="..."/>, with the place prefix if any
};

struct HarmonicBondParam {
    std::string class1, class2;
    float k = 0, length = 0;
};

struct HarmonicAngleParam {
    std::string class1, class2, class3;
    float k = 0, angle = 0;
};

// A Urey-Bradley term of an angle class1-class2-class3: a harmonic spring
// between the angle's outer atoms, E = k (r - d)^2 with k as the file writes it.
struct UreyBradleyParam {
    std::string class1, class2, class3;
    float k = 0, d = 0;
};

struct TorsionTerm {
    uint32_t periodicity = 0;
    float phase = 0;
    float k = 0;
};

struct ProperTorsionParam {
    std::string class1, class2, class3, class4;
    std::vector<TorsionTerm> terms;
};

struct ImproperTorsionParam {
    std::string class1, class2, class3, class4;  // class1 is the centre atom
    std::vector<TorsionTerm> terms;
    // How the matched outer atoms are put in order (the `ordering` attribute of
    // the torsion section): "default", "amber", "charmm" or "smirnoff".
    std::string ordering = "default";
};

struct NonbondedParam {
    std::string atom_type;
    float charge = 0, sigma = 0, epsilon = 0;
    bool has_charge = false;  // whether the file gave a charge for this type
};

struct NonbondedException {
    std::string type1, type2;
    float charge_prod = 0, sigma = 0, epsilon = 0;
};

// Lennard-Jones terms kept apart from the charges (a LennardJonesForce
// section): σ, ε per type or class, with separate 1-4 values where given.
struct LennardJonesParam {
    std::string atom_type;  // `type`, else `class`
    float sigma = 0, epsilon = 0;
    std::optional<float> sigma14, epsilon14;
};

// A pair of types whose Lennard-Jones σ, ε replace the combined values (NBFIX).
struct NBFixPair {
    std::string type1, type2;
    float sigma = 0, epsilon = 0;
};

struct GBSAOBCParam {
    std::string atom_type;
    float radius = 0, scale = 0;
};

struct CMAPGrid {
    std::vector<float> energies;  // row-major
    size_t size = 0;              // edge length
};

struct CMAPTorsion {
    std::string class1, class2, class3, class4, class5;
    size_t map_index = 0;
};

struct CMAPData {
    std::vector<CMAPGrid> maps;
    std::vector<CMAPTorsion> torsions;
};

struct ForceField {
    std::string name;
    std::vector<AtomType> atom_types;
    std::vector<ResidueTemplate> residue_templates;
    std::vector<ResiduePatch> patches;  // from Patches/Patch
    std::vector<HarmonicBondParam> harmonic_bonds;
    std::vector<HarmonicAngleParam> harmonic_angles;
    std::vector<ProperTorsionParam> proper_torsions;
    std::vector<ImproperTorsionParam> improper_torsions;
    std::vector<NonbondedParam> nonbonded_params;
    std::vector<GBSAOBCParam> gbsa_obc_params;
    std::vector<NonbondedException> nonbonded_exceptions;
    std::optional<CMAPData> cmap;
    std::unordered_map<std::string, size_t> atom_type_index;
    std::unordered_map<std::string, size_t> residue_index;
    float lj14scale = 0.5f;
    float coulomb14scale = 0.833333f;
    std::vector<LennardJonesParam> lennard_jones;  // from LennardJonesForce/Atom
    std::vector<NBFixPair> nbfix_pairs;             // from LennardJonesForce/NBFixPair
    float lj_force_14scale = 1.0f;                  // lj14scale of the LennardJonesForce section
    std::vector<UreyBradleyParam> urey_bradleys;    // from AmoebaUreyBradleyForce/UreyBradley
    // Harmonic impropers E = k (theta - theta0)^2 of a CustomTorsionForce with
    // exactly that energy (CHARMM files): one term each, phase theta0 and k.
    std::vector<ImproperTorsionParam> harmonic_impropers;
    // Sections and entries read but not representable in the parameters
    // (Urey-Bradley terms, custom torsions, patches...), one text each, so the
    // parameterisation can say once what it leaves out.
    std::vector<std::string> unsupported;
    size_t template_virtual_sites = 0;  // <VirtualSite> entries of residue templates (extra points)

    static ForceField make(std::string name);
    // Name -> position maps; for a repeated name the later position wins.
    void build_indices();
    const AtomType* get_atom_type(const std::string& name) const;
    const ResidueTemplate* get_residue(const std::string& name) const;
    const ResiduePatch* get_patch(const std::string& name) const;
};

}  // namespace kalvane::forcefield
