// Molecular-mechanics topology from a bond graph: angles, proper dihedrals and
// impropers, ring membership and aromaticity; and the naming of structure
// hydrogens after a residue template's hydrogens by their nearest heavy atom.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/processing/residues.hpp"
#include "forcefield/types.hpp"
#include "geometry/topology.hpp"

namespace kalvane::forcefield {

using geometry::Bond;

struct Angle {
    size_t i = 0, j = 0, k = 0;  // j central, i < k
    auto operator<=>(const Angle&) const = default;
};

struct Dihedral {
    size_t i = 0, j = 0, k = 0, l = 0;
    bool improper = false;  // proper: j-k central bond; improper: j central atom, i < k < l
    auto operator<=>(const Dihedral&) const = default;
};

class Topology {
public:
    std::vector<Bond> bonds;
    std::vector<Angle> angles;                 // sorted
    std::vector<Dihedral> proper_dihedrals;    // sorted
    std::vector<Dihedral> improper_dihedrals;  // by central atom
    std::unordered_map<size_t, std::vector<size_t>> adjacency;

    static Topology make(std::vector<Bond> bonds, const std::vector<std::string>& elements);

    const std::vector<size_t>& neighbors(size_t atom) const;
    // Whether `atom` lies on a ring of at most max_size atoms.
    bool is_in_ring(size_t atom, size_t max_size) const;
    // Three-neighbour C and two/three-neighbour N on a ring of at most six atoms.
    std::vector<bool> compute_aromaticity(const std::vector<std::string>& elements) const;

private:
    bool dfs_ring_search(size_t start, size_t current, size_t previous, size_t depth, size_t max_size,
                         std::unordered_set<size_t>& visited) const;
};

// infer_bonds, then Topology::make.
Topology generate_topology(const std::vector<std::array<float, 3>>& coords, const std::vector<std::string>& elements,
                           float tolerance, const std::vector<int32_t>* groups = nullptr);

// Limits of bond inference on a structure's atoms: single-atom ions take no
// bond (their contacts to ligands are not covalent), each water bonds only
// within itself (a water hydrogen may point at a neighbour's oxygen).
std::vector<int32_t> bond_groups(const core::processing::ProcessedStructure& structure);

// Bonds inferred on a structure's atoms (tolerance 1.3, within bond_groups)
// and the topology built on them.
Topology structure_topology(const core::processing::ProcessedStructure& structure);

// Names the unmatched hydrogens of one residue after the template's hydrogens:
// each goes to the nearest already-matched heavy atom of its residue (within
// 1.5 Å) and takes that atom's first template hydrogen name not yet used.
// `matched` maps template atom names to structure atom indices; `used` holds the
// template names already taken and receives the new ones.
std::unordered_map<size_t, std::string> assign_template_hydrogens(
    const core::processing::ProcessedStructure& structure, const ResidueTemplate& tmpl,
    const std::unordered_map<std::string, size_t>& matched, std::unordered_set<std::string>& used,
    const std::vector<size_t>& hydrogens, const ForceField& ff);

}  // namespace kalvane::forcefield
