// mmCIF reader: the _atom_site loop only, line by line.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/atom_table.hpp"

namespace kalvane::io {

core::ParsedStructure parse_mmcif_file(const std::string& path);

// Splits one (trimmed) data line into values; quotes follow the CIF rules
// (a closing quote counts only before whitespace or the end of the line).
void parse_cif_values(std::string_view line, std::vector<std::string_view>& out);
std::vector<std::string_view> parse_cif_values(std::string_view line);

using CifColumnMap = std::unordered_map<std::string, size_t>;
std::optional<core::AtomRecord> extract_atom_record(const std::vector<std::string_view>& values,
                                                    const CifColumnMap& columns);

}  // namespace kalvane::io
