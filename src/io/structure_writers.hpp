// PDB and mmCIF writers: one atom table (any number of models) to a file written
// through a temporary name and a rename, gzip-compressed when the name ends in ".gz".
//
// Chains and residue numbers come in two flavours as mmCIF has them: label
// (`chain_ids`, `res_ids`) and author (`auth_chain_ids`, `auth_res_ids`); an empty
// author column means "the same as the label column". PDB files carry the author
// values. Optional columns left empty take their usual defaults (blank alternate
// location and insertion code, occupancy 1, B-factor 0, one model, hetero flags
// derived from the residue name).
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kalvane::io {

struct StructureToWrite {
    size_t num_atoms = 0;
    std::vector<float> coords;  // x, y, z per atom, Angstrom
    std::vector<std::string> atom_names, res_names, elements, chain_ids;
    std::vector<int32_t> res_ids;
    std::vector<std::string> auth_chain_ids;    // optional
    std::vector<int32_t> auth_res_ids;          // optional
    std::vector<char32_t> insertion_codes;      // optional; U' ' = none
    std::vector<char32_t> alt_locs;             // optional; U' ' = none
    std::vector<float> occupancy, b_factors;    // optional
    std::vector<uint8_t> is_hetatm;             // optional
    std::vector<int64_t> model_ids;             // optional; consecutive atoms share a model
    std::vector<std::array<size_t, 2>> bonds;   // optional; known bonds (CONECT / struct_conn)

    // The atom's author chain and residue number.
    const std::string& auth_chain(size_t i) const { return auth_chain_ids.empty() ? chain_ids[i] : auth_chain_ids[i]; }
    int32_t auth_res(size_t i) const { return auth_res_ids.empty() ? res_ids[i] : auth_res_ids[i]; }
    char32_t insertion(size_t i) const { return insertion_codes.empty() ? U' ' : insertion_codes[i]; }
    char32_t alt_loc(size_t i) const { return alt_locs.empty() ? U' ' : alt_locs[i]; }
    float occ(size_t i) const { return occupancy.empty() ? 1.0f : occupancy[i]; }
    float bfac(size_t i) const { return b_factors.empty() ? 0.0f : b_factors[i]; }
    int64_t model(size_t i) const { return model_ids.empty() ? 1 : model_ids[i]; }
    bool hetero(size_t i) const;
};

// Checks column lengths, finite coordinates and bond indices; throws ParseError
// naming the offending column or atom.
void check_structure(const StructureToWrite& s);

// Throws ParseError when a value does not fit the PDB columns (a chain identifier
// longer than one character, a name longer than four, a coordinate beyond
// -999.999..9999.999), IoError when the file cannot be written.
void write_pdb_file(const std::string& path, const StructureToWrite& s);
// The PDB text itself (what write_pdb_file writes).
std::string format_pdb(const StructureToWrite& s);

void write_mmcif_file(const std::string& path, const StructureToWrite& s);
// `block` names the data block (letters, digits, '-', '_'; others become '_').
std::string format_mmcif(const StructureToWrite& s, const std::string& block);

// Hybrid-36 text of `value` in `width` characters: decimal while it fits, then
// upper-case base 36 starting at "A0000" (width 5) / "A000" (width 4), then lower
// case. Nothing when the value does not fit at all.
std::string hybrid36(int width, int64_t value);

}  // namespace kalvane::io
