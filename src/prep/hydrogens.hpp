// Hydrogen placement. Every residue is matched by name to its component of the
// compiled-in component table (prep/components.hpp), which gives the bond orders,
// formal charges and hydrogen names of its atoms. Each heavy atom gets the
// hydrogens its component gives it, corrected for the links to other residues
// (peptide, phosphodiester, disulfide, glycosidic bonds), chain ends, the
// protonation variant of the residue (HID/HIE/HIP, ASH, GLH, LYN, CYX) and the pH
// (carboxylates, phosphates), minus the hydrogens it already carries. Positions
// are built from the real neighbours with ideal angles and bond lengths; names are
// the dictionary names (HB2/HB3 told apart by the component's ideal geometry).
// A residue that is not in the table, or that holds heavy atoms its component
// does not know, gets no hydrogens and a warning naming it.
#pragma once
#include <cstdint>
#include <optional>

#include "core/processing/residues.hpp"
#include "prep/relax.hpp"

namespace kalvane::prep {

struct HydrogenResult {
    size_t added = 0;
    size_t iterations = 0;
    float energy = 0.0f;
};

// Appends the missing hydrogens to the structure's atom table (and the new heavy
// atom to hydrogen bonds to `bonds`); returns how many were added. Hydrogens the
// structure already has are kept. Never fails.
size_t add_hydrogens(core::processing::ProcessedStructure& structure, BondList& bonds, float ph = 7.0f);

// add_hydrogens, then (when `relax` and something was added) the rotor
// relaxation of the new hydrogens, written back into the atom table. Hydrogens
// read from the file never move; conjugated groups (amide and guanidinium NH2,
// aromatic and carboxylic OH, base amines) are not rotors.
HydrogenResult add_hydrogens_with_relax(core::processing::ProcessedStructure& structure, BondList& bonds,
                                        bool relax, std::optional<size_t> max_iterations, float ph = 7.0f);

}  // namespace kalvane::prep
