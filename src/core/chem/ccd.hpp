// Chemical-component types (the _chem_comp.type of the wwPDB Chemical Component
// Dictionary) by component identifier, decoded once from the compiled-in asset.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <unordered_map>

namespace kalvane::core::chem {

// Type text of a component ("L-PEPTIDE LINKING", "non-polymer", ...) or nothing.
// Exact, case-sensitive on the identifier. The first call decodes the table.
std::optional<std::string_view> chem_comp_type(std::string_view id);

// Peptide-linking types, compared ignoring ASCII case ("PEPTIDE-LIKE" is not one).
bool is_peptide_linking_type(std::string_view type);

// Provenance text and size of the table (decodes it if needed).
const std::string& ccd_version();
size_t ccd_entry_count();

struct TransparentHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct CcdTable {
    std::string version;
    std::unordered_map<std::string, std::string, TransparentHash, std::equal_to<>> types;
};
// Decodes a zstd-compressed ChemCompTypeTable; throws kalvane::Error naming the
// failed step. Used on the embedded asset, exposed for testing.
CcdTable decode_ccd_table(std::string_view zstd_frame);

}  // namespace kalvane::core::chem
