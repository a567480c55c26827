// What the PDB and mmCIF writers share: checks, residue grouping and hybrid-36 numbers.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include "io/structure_writers.hpp"
#include "io/structure_writers_detail.hpp"
#include "util/error.hpp"

namespace kalvane::io {

namespace {

// Built once on first use. When no hetero flags are given, only these residue names count as
// polymer; every other name is hetero.
const std::unordered_set<std::string_view>& polymer_residues() {
    static const std::unordered_set<std::string_view> names = {
        "ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE", "LEU", "LYS", "MET", "PHE",
        "PRO", "SER", "THR", "TRP", "TYR", "VAL", "SEC", "PYL", "UNK",
        // protonation variants the pipeline names
        "HID", "HIE", "HIP", "HSD", "HSE", "HSP", "CYX", "CYM", "ASH", "GLH", "LYN",
        // nucleotides
        "A", "C", "G", "U", "I", "DA", "DC", "DG", "DT", "DI", "DU"};
    return names;
}

}  // namespace

// Bonds of these residues are not recorded, even though they are hetero groups.
bool is_water_name(std::string_view res) {
    return res == "HOH" || res == "WAT" || res == "DOD" || res == "H2O" || res == "SOL" || res == "TIP3" ||
           res == "TIP" || res == "T3P";
}

// The is_hetatm column wins when present. Otherwise the name decides: "ALA" is polymer, while
// "HOH" or "ATP" is hetero.
bool StructureToWrite::hetero(size_t i) const {
    if (!is_hetatm.empty()) return is_hetatm[i] != 0;
    return polymer_residues().count(res_names[i]) == 0;
}

// Required columns must have one entry per atom (coordinates three). Optional columns must be
// empty or full length. For example, 10 atoms with 9 residue names throw "residue names has 9
// entries for 10 atoms".
void check_structure(const StructureToWrite& s) {
    const size_t n = s.num_atoms;
    auto need = [&](size_t got, size_t want, const char* what) {
        if (got != want)
            throw ParseError(std::string(what) + " has " + std::to_string(got) + " entries for " + std::to_string(n) +
                             " atoms");
    };
    need(s.coords.size(), 3 * n, "coordinates (x, y, z values)");
    need(s.atom_names.size(), n, "atom names");
    need(s.res_names.size(), n, "residue names");
    need(s.elements.size(), n, "elements");
    need(s.chain_ids.size(), n, "chain identifiers");
    need(s.res_ids.size(), n, "residue numbers");
    auto optional = [&](size_t got, const char* what) {
        if (got != 0) need(got, n, what);
    };
    optional(s.auth_chain_ids.size(), "author chain identifiers");
    optional(s.auth_res_ids.size(), "author residue numbers");
    optional(s.insertion_codes.size(), "insertion codes");
    optional(s.alt_locs.size(), "alternate locations");
    optional(s.occupancy.size(), "occupancies");
    optional(s.b_factors.size(), "B-factors");
    optional(s.is_hetatm.size(), "hetero flags");
    optional(s.model_ids.size(), "model numbers");
    // The message names atom i / 3, so a bad z value of atom 4 (index 14) reports atom 4.
    for (size_t i = 0; i < 3 * n; ++i)
        if (!std::isfinite(s.coords[i]))
            throw ParseError("atom " + std::to_string(i / 3) + " has a coordinate that is not finite");
    for (const auto& b : s.bonds)
        if (b[0] >= n || b[1] >= n)
            throw ParseError("bond (" + std::to_string(b[0]) + ", " + std::to_string(b[1]) + ") refers to an atom beyond the " +
                             std::to_string(n) + " atoms");
}

// The index only grows, so a residue that comes back after another gets a new index. For example,
// A1, A1, A2, B1 gives 0, 0, 1, 2 and count 3; an empty table gives count 0.
std::vector<uint32_t> residue_of_atoms(const StructureToWrite& s, size_t* count) {
    std::vector<uint32_t> out(s.num_atoms);
    uint32_t r = 0;
    for (size_t i = 0; i < s.num_atoms; ++i) {
        if (i > 0) {
            const size_t p = i - 1;
            const bool same = s.model(i) == s.model(p) && s.auth_chain(i) == s.auth_chain(p) &&
                              s.chain_ids[i] == s.chain_ids[p] && s.auth_res(i) == s.auth_res(p) &&
                              s.res_ids[i] == s.res_ids[p] && s.insertion(i) == s.insertion(p) &&
                              s.res_names[i] == s.res_names[p];
            if (!same) ++r;
        }
        out[i] = r;
    }
    if (count) *count = s.num_atoms ? r + 1 : 0;
    return out;
}

// Judged by the atom names alone, in either order: a peptide C-N bond or a nucleic-acid O3'-P
// bond.
bool is_polymer_link(const StructureToWrite& s, size_t i, size_t j) {
    const std::string& a = s.atom_names[i];
    const std::string& b = s.atom_names[j];
    return (a == "C" && b == "N") || (a == "N" && b == "C") || (a == "O3'" && b == "P") || (a == "P" && b == "O3'");
}

// A bond is kept if either atom is a non-water hetero atom, or if it crosses residues without
// being a backbone link. A CYS SG-SG disulfide is kept, an ALA C to GLY N link is dropped, and a
// bond inside ALA is dropped. Self-bonds are dropped. Pairs are stored as (smaller, larger), so
// (5,3) and (3,5) merge into one entry after sorting and unique.
std::vector<std::array<size_t, 2>> bonds_to_record(const StructureToWrite& s, const std::vector<uint32_t>& residue) {
    std::vector<std::array<size_t, 2>> out;
    for (const auto& b : s.bonds) {
        const size_t i = b[0], j = b[1];
        if (i == j) continue;
        const bool het_i = s.hetero(i) && !is_water_name(s.res_names[i]);
        const bool het_j = s.hetero(j) && !is_water_name(s.res_names[j]);
        const bool between = residue[i] != residue[j] && !is_polymer_link(s, i, j);
        if (het_i || het_j || between) out.push_back({std::min(i, j), std::max(i, j)});
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// A given element is only upper-cased ("fe" becomes "FE"). Without one, the first letter of the
// name is used ("1HB" gives "H"), and a name with no letter gives an empty element.
std::string element_of(const StructureToWrite& s, size_t i) {
    std::string e = s.elements[i];
    if (e.empty()) {
        // First letter of the name that is not a digit (names such as "1HB" put a digit first).
        for (char c : s.atom_names[i])
            if (std::isalpha(static_cast<unsigned char>(c))) {
                e.assign(1, c);
                break;
            }
    }
    for (char& c : e) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return e;
}

std::string hybrid36(int width, int64_t value) {
    int64_t pow10 = 1;
    for (int k = 0; k < width; ++k) pow10 *= 10;
    // Decimal text covers -(10^(width-1) - 1) up to 10^width - 1; for width 4 that is -999..9999.
    // More negative values cannot be written.
    if (value > -(pow10 / 10) && value < pow10) return std::to_string(value);
    if (value < 0) return {};
    int64_t pow36 = 1;
    for (int k = 1; k < width; ++k) pow36 *= 36;
    // Values past the decimal range count from zero, first in upper-case base 36 (26·36^(width-1)
    // values), then in lower case for the same number again.
    int64_t v = value - pow10;
    const char* digits;
    if (v < 26 * pow36) {
        digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    } else {
        v -= 26 * pow36;
        if (v >= 26 * pow36) return {};
        digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    }
    // The added 10·36^(width-1) makes the leading digit start at 'A'/'a'. For width 4, 10000 gives
    // "A000" and 10000 + 26·36³ = 1223056 gives "a000".
    v += 10 * pow36;
    std::string out(static_cast<size_t>(width), '0');
    for (int k = width - 1; k >= 0; --k) {
        out[static_cast<size_t>(k)] = digits[v % 36];
        v /= 36;
    }
    return out;
}

}  // namespace kalvane::io
