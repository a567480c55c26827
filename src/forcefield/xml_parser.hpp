// Reader of force-field XML files: one forward pass with a pull reader, keeping
// every value as written (no unit conversion, no type/class resolution).
// Failures throw ParseError with the display texts "IO error: ...",
// "XML parsing error: ...", "Missing required attribute: ...",
// "Invalid attribute value: ..." and "Feature not implemented: ...".
#pragma once
#include <string>
#include <vector>

#include "forcefield/types.hpp"

namespace kalvane::forcefield {

// One file, with the files it names in <Include file="..."/> read where the
// element stands (paths relative to the including file; a cycle is an error).
ForceField parse_forcefield_xml(const std::string& path);

// Several files read in order into one force field (a protein file and a water
// file, say); named after their stems joined by "+". A relative path that names
// no existing file is looked up in `search_dirs` in order.
ForceField load_forcefields(const std::vector<std::string>& paths, const std::vector<std::string>& search_dirs = {});

// The file a force-field name stands for: the path itself when it exists, else
// the first match under `search_dirs`; otherwise ParseError "IO error: ..." that
// says where it was looked for.
std::string resolve_forcefield_path(const std::string& path, const std::vector<std::string>& search_dirs);

}  // namespace kalvane::forcefield
