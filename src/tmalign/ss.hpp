// Secondary structure of a CA trace from distances among five consecutive residues.
#pragma once
#include <string>

#include "tmalign/types.hpp"

namespace kalvane::tmalign {

// One letter per residue: 'H' helix, 'E' strand, 'T' turn, 'C' coil. The first
// two and last two residues are always 'C'; traces shorter than 5 are all 'C'.
std::string make_sec(PointSpan points);

}  // namespace kalvane::tmalign
