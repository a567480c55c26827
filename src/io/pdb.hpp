// PDB reader: fixed-column ATOM/HETATM records with MODEL numbers.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/atom_table.hpp"

namespace kalvane::io {

// Reads every atom of every model. Throws ParseError (no atoms) or IoError.
core::ParsedStructure parse_pdb_file(const std::string& path);

// One ATOM/HETATM line (as read, not trimmed); nothing if the line is not usable.
std::optional<core::AtomRecord> parse_atom_line(std::string_view line);

}  // namespace kalvane::io
