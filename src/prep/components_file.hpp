// Component chemistry by name: the compiled-in table, then a dictionary file named at
// run time by KALVANE_COMPONENTS (the full components.cif of the wwPDB, or any mmCIF
// file with _chem_comp_atom / _chem_comp_bond blocks, plain or gzipped) for the
// components the table lacks. Each name looked up in the file costs one pass over it
// (until its block); a file of just the blocks needed is the quickest.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "prep/components.hpp"

namespace kalvane::prep {

// The component named `name`, or nullptr. Components read from the file are kept for
// the life of the process (per file path and modification time). Throws IoError when
// KALVANE_COMPONENTS names a file that cannot be read, ParamError when its block for
// `name` is malformed.
const Component* find_component(std::string_view name);

// The block "data_<name>" of a dictionary file, or nothing when the file has none.
std::optional<Component> read_component(const std::string& path, std::string_view name);

}  // namespace kalvane::prep
