// Coordinate-only typing of small molecules over a reduced set of GAFF atom
// types (element, neighbour count and the ring-based aromatic flag), and a
// generic parameter set built from those types: GAFF Lennard-Jones values,
// zero charges and one default constant per bonded term (nm, kJ/mol).
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "forcefield/topology.hpp"
#include "physics/md_params.hpp"

namespace kalvane::gaff {

struct GaffAtomType {
    std::string name;
    std::string element;
    std::string description;
    float mass = 0.0f;     // u
    float sigma = 0.0f;    // nm
    float epsilon = 0.0f;  // kJ/mol
};

struct GaffParameters {
    std::unordered_map<std::string, GaffAtomType> types;

    static GaffParameters new_();  // the fixed table
    static const GaffParameters& instance();
    const GaffAtomType* find(const std::string& name) const;

    // Type of an atom from its element, number of bonded atoms and aromatic flag.
    static std::optional<std::string> assign_atom_type(std::string_view element, size_t neighbors, bool aromatic);
};

// One type (or none) per atom; hydrogens and amine nitrogens are refined from
// the first-pass types of their neighbours.
std::vector<std::optional<std::string>> assign_gaff_types(const std::vector<std::string>& elements,
                                                          const forcefield::Topology& topology);

// Throws ParamError "Missing residue template: Coordinate/element count mismatch: C vs E".
physics::MDParameters parameterize_molecule(const std::vector<std::array<float, 3>>& coords,
                                            const std::vector<std::string>& elements, float bond_tolerance);

}  // namespace kalvane::gaff
