// Residue and atom vocabularies: residue-type codes, the 37- and 14-slot atom
// layouts, heavy atoms of the standard residues, protonation-variant aliases,
// element inference, element masses and bond-order rules. Constant tables plus
// small lookups; the fast lookups below need no table construction.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kalvane::core::chem {

inline constexpr int kNumRestypes = 21;  // 20 standard residues + UNK
inline constexpr int kUnkRestype = 20;
inline constexpr int kAtom37 = 37;
inline constexpr int kAtom14 = 14;

inline constexpr std::array<const char*, 21> kRestypeNames = {
    "ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE", "LEU",
    "LYS", "MET", "PHE", "PRO", "SER", "THR", "TRP", "TYR", "VAL", "UNK"};
inline constexpr std::array<char, 21> kRestypeLetters = {'A', 'R', 'N', 'D', 'C', 'Q', 'E', 'G', 'H', 'I', 'L',
                                                         'K', 'M', 'F', 'P', 'S', 'T', 'W', 'Y', 'V', 'X'};

inline constexpr std::array<const char*, 37> kAtom37Names = {
    "N",   "CA",  "C",   "CB",  "O",   "CG",  "CG1", "CG2", "OG",  "OG1", "SG",  "CD",  "CD1",
    "CD2", "ND1", "ND2", "OD1", "OD2", "SD",  "CE",  "CE1", "CE2", "CE3", "NE",  "NE1", "NE2",
    "OE1", "OE2", "CH2", "NH1", "NH2", "OH",  "CZ",  "CZ2", "CZ3", "NZ",  "OXT"};

// Atom14 names per residue type (index as kRestypeNames); "" marks an empty slot.
extern const std::array<std::array<const char*, 14>, 21> kAtom14Names;

// Restype index 0-20 of an exact three-letter name, or nothing (callers use 20).
std::optional<int> restype_index(std::string_view name);
// Atom37 slot of an atom name, or -1.
int atom37_slot(std::string_view atom_name);
// Atom14 slot of an atom name within a residue type, or -1.
int atom14_slot(int restype, std::string_view atom_name);
// Heavy atoms of a standard residue name (empty for anything else).
const std::vector<std::string>& residue_atoms(std::string_view name);
// 1 where the atom37 slot belongs to the residue type's heavy atoms.
const std::array<std::array<uint8_t, 37>, 21>& standard_atom_mask();
// Standard name of a protonation-variant name, or nothing.
std::optional<std::string_view> variant_alias(std::string_view name);

// Table-building forms of the lookups above.
std::unordered_map<std::string, int> build_resname_to_idx();
std::unordered_map<std::string, int> build_atom_order();
std::unordered_map<std::string, std::vector<std::string>> get_residue_atoms();
std::unordered_map<std::string, std::array<std::string, 14>> build_restype_atom14_names();
std::array<std::array<uint8_t, 37>, 21> build_standard_atom_mask();
std::unordered_map<std::string, std::string> build_variant_alias_table();

// The standard name when `name` is a variant alias and the residue's heavy atoms
// (`present_atoms`) are compatible with it: at most `max_foreign` names outside
// the standard heavy-atom list, unless `trust_name`.
std::optional<std::string> resolve_variant_alias(std::string_view name, const std::set<std::string>& present_atoms,
                                                 bool trust_name, size_t max_foreign);

std::string infer_element(std::string_view atom_name);

// Residue names of water as crystallographers and MD programs write them
// (HOH, WAT, SOL, TIP3, TIP4, SPC, T3P, ...).
bool is_water_residue_name(std::string_view res_name);
// Element of a monatomic ion residue named as the PDB or an MD program names it
// (NA, SOD, CL, CLA, K, POT, MG, CAL, ZN2, ...), or nothing.
std::optional<std::string_view> ion_residue_element(std::string_view res_name);
// Element of an atom that the file gives none for: the ion's element when the
// residue is a named monatomic ion and the atom carries the residue's or the
// element's name, else the first character of the atom name (empty for an empty name).
std::string element_from_names(std::string_view atom_name, std::string_view res_name);
float get_mass(std::string_view element);

// 1 single, 2 double, 4 aromatic/delocalised.
int get_bond_order(std::string_view res_name, std::string_view atom_a, std::string_view atom_b);
bool is_ring_atom_his(std::string_view name);
bool is_ring_atom_trp(std::string_view name);
bool is_ring_atom_phe_tyr(std::string_view name);

}  // namespace kalvane::core::chem
