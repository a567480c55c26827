// Stored atoms of each residue type of a compressed chain and how each is
// placed from three atoms before it: the carbonyl O and the side chain, in the
// order the entry keeps their torsions (which is also the usual PDB atom order).
#pragma once
#include <cstdint>
#include <span>

namespace kalvane::io {

// One atom placed with NeRF: bonded to atom c at bond_length (A), with the angle
// b-c-atom of bond_angle (degrees) and the dihedral a-b-c-atom stored per atom.
// a, b, c index the residue's atoms: 0 N, 1 CA, 2 C, 3 O, then the side chain.
struct PlacedAtom {
    const char* name;
    uint8_t a, b, c;
    float bond_length;
    float bond_angle;
};

struct ResidueAtoms {
    const char* name;  // three-letter residue name
    char letter;       // one-letter code
    std::span<const PlacedAtom> placed;  // O first, then the side chain
};

// The residue of a backbone record's type code: 0..19 in "ARNDCQEGHILKMFPSTWYV"
// order; any other code is an unknown residue ("UNK", "X") with no stored atoms
// beyond N, CA, C.
const ResidueAtoms& residue_atoms(uint8_t type_code);

}  // namespace kalvane::io
