/*
 * Builds the per-residue grids shared by every slot layout and fills the 37-slot layout. make_grid
 * sizes the zeroed coordinate, mask and slot arrays and copies each residue's type, number and
 * chain index; Atom37Formatter::format then lets detail::place_residue fill each residue through
 * atom37_slot and, when warnings are on, reports atoms that the standard mask expects but the grid
 * left empty.
 */
#include "core/chem/residues.hpp"
#include "formatters/grid.hpp"
#include "util/log.hpp"

namespace kalvane::formatters {

namespace detail {
FormattedGrid make_grid(const ProcessedStructure& s, size_t slots) {
    const size_t n = s.residues.size();
    FormattedGrid g;
    g.slots = slots;
    g.coordinates.assign(n * slots * 3, 0.0f);
    g.atom_mask.assign(n * slots, 0.0f);
    g.slot_atom.assign(n * slots, -1);
    g.aatype.resize(n);
    g.residue_index.resize(n);
    g.chain_index.resize(n);
    // Keeps the last chain's index so chain_index_of runs only when the chain id changes, e.g.
    // twice for residues A, A, B, B.
    const std::string* last_chain = nullptr;
    int32_t last_index = 0;
    for (size_t i = 0; i < n; ++i) {
        const auto& r = s.residues[i];
        g.aatype[i] = static_cast<int8_t>(r.restype);
        g.residue_index[i] = r.res_id;
        if (!last_chain || *last_chain != r.chain_id) {  // residues come grouped by chain
            last_index = s.chain_index_of(r.chain_id);
            last_chain = &r.chain_id;
        }
        g.chain_index[i] = last_index;
    }
    return g;
}
}  // namespace detail

FormattedAtom37 Atom37Formatter::format(const ProcessedStructure& s) {
    constexpr const char* kLog = "kalvane::formatters::atom37";
    LOG_DEBUG(kLog, "Formatting Atom37 for ", s.residues.size(), " residues");
    FormattedGrid g = detail::make_grid(s, core::chem::kAtom37);
    const auto& expected = core::chem::standard_atom_mask();
    const bool warn = log::enabled(log::Level::Warn);
    for (size_t r = 0; r < s.residues.size(); ++r) {
        detail::place_residue(s, r, g, [](const std::string& name) { return core::chem::atom37_slot(name); });
        if (!warn) continue;
        const auto& res = s.residues[r];
        // Type codes of 21 or more use row 20 of the expected mask, so code 25 is checked against
        // row 20.
        const auto& row = expected[res.restype < 21 ? res.restype : 20];
        for (int slot = 0; slot < core::chem::kAtom37; ++slot) {
            if (row[slot] && g.atom_mask[r * 37 + slot] == 0.0f)
                LOG_WARN(kLog, "Missing expected atom ", core::chem::kAtom37Names[slot], " in residue ", res.res_name, " ",
                         res.res_id, " (chain ", detail::chain_label(res.chain_id), ")");
        }
    }
    return g;
}

}  // namespace kalvane::formatters
