// Helpers shared by the PDB and mmCIF writers (not part of their interface).
#pragma once
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "io/structure_writers.hpp"

namespace kalvane::io {

bool is_water_name(std::string_view res_name);
// Residue index of each atom: a new residue starts wherever the model, chain,
// number, insertion code or name changes from the previous atom.
std::vector<uint32_t> residue_of_atoms(const StructureToWrite& s, size_t* count);
// Bonds worth recording beside the coordinates (readers rebuild the rest from
// residue templates): those of hetero groups other than water, and bonds between
// residues other than the polymer backbone link (disulfides, covalent ligands).
// Sorted pairs (i < j), without repeats.
std::vector<std::array<size_t, 2>> bonds_to_record(const StructureToWrite& s, const std::vector<uint32_t>& residue);
// Upper-case element symbol; inferred from the name when the column is empty.
std::string element_of(const StructureToWrite& s, size_t i);

}  // namespace kalvane::io
