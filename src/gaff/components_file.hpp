// Component chemistry for GAFF typing: the compiled-in table, or a dictionary file
// named at run time by KALVANE_COMPONENTS (the full components.cif of the wwPDB, or
// any mmCIF file with _chem_comp_atom / _chem_comp_bond blocks, plain or gzipped),
// which is searched first.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "prep/components.hpp"

namespace kalvane::gaff {

// The component named `name`, or nullptr. Components read from the file are kept for
// the life of the process (per file path and modification time). Throws IoError when
// KALVANE_COMPONENTS names a file that cannot be read, ParamError when its block for
// `name` is malformed.
const prep::Component* find_component(const std::string& name);

// The block "data_<name>" of a dictionary file, or nothing when the file has none.
std::optional<prep::Component> read_component(const std::string& path, std::string_view name);

}  // namespace kalvane::gaff
