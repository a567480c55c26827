// Reader of force-field XML files: one forward pass with a pull reader, keeping
// every value as written (no unit conversion, no type/class resolution).
// Failures throw ParseError with the display texts "IO error: ...",
// "XML parsing error: ...", "Missing required attribute: ...",
// "Invalid attribute value: ..." and "Feature not implemented: ...".
#pragma once
#include <string>

#include "forcefield/types.hpp"

namespace kalvane::forcefield {

ForceField parse_forcefield_xml(const std::string& path);

}  // namespace kalvane::forcefield
