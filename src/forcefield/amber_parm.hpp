// Amber parameter files (the format of AmberTools' gaff2.dat and parm10.dat: masses,
// bonds, angles, torsions, impropers and "MOD4 RE" Lennard-Jones values) read into the
// same ForceField model as the XML files, in its units: nm, rad, kJ/mol, with harmonic
// constants as k in E = k/2 (x - x0)^2 and the Amber wildcard X as "any".
#pragma once
#include <string>
#include <string_view>

#include "forcefield/types.hpp"

namespace kalvane::forcefield {

// Throws IoError when the file cannot be read and ParseError "<path>: line N: ..." for
// a line of a section that does not hold its numbers. Residue templates stay empty.
ForceField read_amber_parm(const std::string& path);
ForceField parse_amber_parm(std::string_view text, const std::string& name);

}  // namespace kalvane::forcefield
