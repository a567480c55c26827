#include "core/chem/residues.hpp"
#include "formatters/grid.hpp"
#include "util/log.hpp"

namespace kalvane::formatters {

FormattedAtom14 Atom14Formatter::format(const ProcessedStructure& s) {
    LOG_DEBUG("kalvane::formatters::atom14", "Formatting Atom14 for ", s.residues.size(), " residues");
    FormattedGrid g = detail::make_grid(s, core::chem::kAtom14);
    for (size_t r = 0; r < s.residues.size(); ++r) {
        const auto& res = s.residues[r];
        // A name outside the table (HIE, CYX, ... after protonation, or HID
        // resolved as a histidine) takes the row of its residue type.
        int row = core::chem::restype_index(res.res_name).value_or(static_cast<int>(res.restype));
        detail::place_residue(s, r, g, [row](const std::string& name) { return core::chem::atom14_slot(row, name); });
    }
    return g;
}

}  // namespace kalvane::formatters
