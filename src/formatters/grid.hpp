// Shared per-residue steps of the grid formatters.
#pragma once
#include "formatters/formatted.hpp"

namespace kalvane::formatters::detail {

// A chain identifier for messages: as it is, or quoted when blank (so a blank
// chain reads "chain ' '" rather than vanishing).
inline std::string chain_label(const std::string& chain_id) {
    return chain_id.find_first_not_of(' ') == std::string::npos ? "'" + chain_id + "'" : chain_id;
}

// Allocates the grid at its final size and fills aatype, residue_index, chain_index.
FormattedGrid make_grid(const ProcessedStructure& s, size_t slots);

// Places every atom of residue r whose slot(name) is >= 0 into row r; later
// atoms of the same name overwrite earlier ones (the last alternate location wins).
template <typename SlotOf>
void place_residue(const ProcessedStructure& s, size_t r, FormattedGrid& g, SlotOf&& slot_of) {
    const auto& res = s.residues[r];
    const float* xyz = s.raw.coords.data();
    for (size_t a = res.atom_start; a < res.atom_start + res.atom_count; ++a) {
        int slot = slot_of(s.raw.atom_names[a]);
        if (slot < 0) continue;
        size_t cell = r * g.slots + static_cast<size_t>(slot);
        g.coordinates[3 * cell] = xyz[3 * a];
        g.coordinates[3 * cell + 1] = xyz[3 * a + 1];
        g.coordinates[3 * cell + 2] = xyz[3 * a + 2];
        g.atom_mask[cell] = 1.0f;
        g.slot_atom[cell] = static_cast<int64_t>(a);
    }
}

}  // namespace kalvane::formatters::detail
