// Hydrogen placement: every heavy atom is described by its element, its heavy
// neighbours and the orders of its bonds to them; the matching fragment of the
// fragment library is fitted onto the real neighbours and its hydrogens are
// appended to the atom table, each bonded to its heavy atom.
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

// Appends the hydrogens to the structure's atom table (and the new heavy-atom
// to hydrogen bonds to `bonds`); returns how many were added. Never fails.
size_t add_hydrogens(core::processing::ProcessedStructure& structure, BondList& bonds);

// add_hydrogens, then (when `relax` and something was added) the rotor
// relaxation of the new hydrogens, written back into the atom table.
HydrogenResult add_hydrogens_with_relax(core::processing::ProcessedStructure& structure, BondList& bonds,
                                        bool relax, std::optional<size_t> max_iterations);

}  // namespace kalvane::prep
