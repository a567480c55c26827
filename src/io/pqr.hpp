// PQR reader: whitespace-separated atom records carrying charge and radius.
// Fields: record serial name resname [chain] resid x y z charge radius; with eleven
// or more fields the fifth is the chain, with exactly ten there is no chain column.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/atom_table.hpp"

namespace kalvane::io {

core::RawAtomData parse_pqr_file(const std::string& path);
// The same table as a parsed structure of one model, as the other readers return theirs.
inline core::ParsedStructure parse_pqr_structure(const std::string& path) { return {parse_pqr_file(path), {}}; }
std::optional<core::AtomRecord> parse_pqr_line(std::string_view line);

}  // namespace kalvane::io
