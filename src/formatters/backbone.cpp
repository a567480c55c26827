/*
 * Lays each residue's N, CA, C and O into a four-slot grid and warns for every one of the four
 * that is left empty.
 */
#include "formatters/grid.hpp"
#include "util/log.hpp"

namespace kalvane::formatters {

FormattedBackbone BackboneFormatter::format(const ProcessedStructure& s) {
    constexpr const char* kLog = "kalvane::formatters::backbone";
    LOG_DEBUG(kLog, "Formatting Backbone for ", s.residues.size(), " residues");
    FormattedGrid g = detail::make_grid(s, 4);
    static constexpr const char* kNames[4] = {"N", "CA", "C", "O"};
    // Maps an atom name to its slot by exact match; any other name, such as CB or a hydrogen,
    // gives -1.
    auto slot_of = [](const std::string& n) {
        for (int i = 0; i < 4; ++i)
            if (n == kNames[i]) return i;
        return -1;
    };
    for (size_t r = 0; r < s.residues.size(); ++r) {
        detail::place_residue(s, r, g, slot_of);
        const auto& res = s.residues[r];
        // Unlike the 37-slot check, this runs without first asking whether warnings are enabled.
        for (int slot = 0; slot < 4; ++slot)
            if (g.atom_mask[r * 4 + slot] == 0.0f)
                LOG_WARN(kLog, "Missing backbone atom ", kNames[slot], " in residue ", res.res_name, " ", res.res_id,
                         " (chain ", detail::chain_label(res.chain_id), ")");
    }
    return g;
}

}  // namespace kalvane::formatters
