// GAFF2 atom types from a molecule's chemistry: elements, formal charges and bonds
// with their Kekulé orders (hydrogens as atoms). Ring sizes, the planar/aromatic ring
// classes and the conjugation pairs (cc/cd, ce/cf, nc/nd, ...) are perceived here from
// that graph alone; coordinates are not used.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kalvane::gaff {

struct ChemBond {
    uint32_t a = 0, b = 0;
    uint8_t order = 1;  // 1, 2 or 3 (a Kekulé structure: no aromatic orders)
};

struct ChemMolecule {
    std::vector<uint8_t> atomic_numbers;
    std::vector<int8_t> formal_charges;  // empty: all neutral
    std::vector<ChemBond> bonds;
};

// One type per atom (elements without a GAFF2 type get their element symbol, as
// "Na" or "Fe"). Throws ParamError for a bond that names a missing atom or an order
// outside 1-3.
std::vector<std::string> gaff2_atom_types(const ChemMolecule& mol);

// "C", "Cl", ...; "DU" for 0 and numbers past 103.
const char* element_symbol(uint8_t atomic_number);

}  // namespace kalvane::gaff
