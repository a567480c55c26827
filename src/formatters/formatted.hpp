// Coordinate formatters: a processed structure laid out as a per-residue atom
// grid (37 slots, 14 slots, or the 4 backbone slots N, CA, C, O) or as the
// full atom list, with per-residue type codes, residue numbers and chain indices.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/processing/residues.hpp"

namespace kalvane::formatters {

using core::processing::ProcessedStructure;

// Per-residue grid: coordinates n x slots x 3, mask n x slots.
struct FormattedGrid {
    size_t slots = 0;
    std::vector<float> coordinates;
    std::vector<float> atom_mask;
    std::vector<int8_t> aatype;
    std::vector<int32_t> residue_index;
    std::vector<int32_t> chain_index;
    // Row of the atom table placed in each slot (n x slots), -1 where empty.
    std::vector<int64_t> slot_atom;
};
using FormattedAtom37 = FormattedGrid;
using FormattedAtom14 = FormattedGrid;
using FormattedBackbone = FormattedGrid;

struct FormattedFull {
    std::vector<float> coordinates;  // N x 3
    std::vector<float> atom_mask;    // N, all 1.0
    std::vector<int8_t> aatype;      // per residue
    std::vector<int32_t> residue_index;
    std::vector<int32_t> chain_index;
    std::vector<std::string> atom_names;
    std::vector<int32_t> atom_residue_ids;
    // Residue name of each atom as the pipeline left it (protonation variants
    // such as HID or CYX show the chosen state) and each atom's element.
    std::vector<std::string> atom_res_names;
    std::vector<std::string> atom_elements;
    // Insertion code of each atom's residue (U' ' for none).
    std::vector<char32_t> atom_insertion_codes;
    // Alternate-location indicator of each atom (U' ' for none).
    std::vector<char32_t> atom_alt_locs;
    std::array<size_t, 3> coord_shape{0, 3, 1};
};

struct Atom37Formatter {
    static FormattedAtom37 format(const ProcessedStructure& s);
};
struct Atom14Formatter {
    // Rows are looked up by residue name; names outside the table (protonation
    // variants such as HIE or CYX) use the row of the residue's type code.
    static FormattedAtom14 format(const ProcessedStructure& s);
};
struct BackboneFormatter {
    static FormattedBackbone format(const ProcessedStructure& s);
};
struct FullFormatter {
    static FormattedFull format(const ProcessedStructure& s);
};

}  // namespace kalvane::formatters
