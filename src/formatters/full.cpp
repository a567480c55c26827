/*
 * Builds the per-atom formatted output of a processed structure. Per-atom arrays are copied from
 * the raw structure, and every atom is masked present. Per-residue arrays (type, residue number,
 * chain index) are filled from the residue list; the last two are filled by parallel workers only
 * for very large inputs.
 */
#include "formatters/formatted.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"

namespace kalvane::formatters {

FormattedFull FullFormatter::format(const ProcessedStructure& s) {
    const size_t n_atoms = s.raw.num_atoms, n_res = s.residues.size();
    LOG_DEBUG("kalvane::formatters::full", "Formatting Full for ", n_atoms, " atoms (", n_res, " residues)");
    FormattedFull f;
    f.coordinates = s.raw.coords;
    // The mask is all ones because every atom listed in the raw structure is present.
    f.atom_mask.assign(n_atoms, 1.0f);
    f.atom_names = s.raw.atom_names;
    f.atom_residue_ids = s.raw.res_ids;
    f.atom_res_names = s.raw.res_names;
    f.atom_elements = s.raw.elements;
    f.atom_insertion_codes = s.raw.insertion_codes;
    f.atom_alt_locs = s.raw.alt_locs;
    f.aatype.resize(n_res);
    f.residue_index.resize(n_res);
    f.chain_index.resize(n_res);
    for (size_t i = 0; i < n_res; ++i) f.aatype[i] = static_cast<int8_t>(s.residues[i].restype);
    auto fill = [&](size_t i) {
        f.residue_index[i] = s.residues[i].res_id;
        // Each call writes only index i of the two output vectors, so parallel workers never write
        // the same element.
        f.chain_index[i] = s.chain_index_of(s.residues[i].chain_id);
    };
    // Each element is one lookup; workers only pay off for very large structures.
    constexpr size_t kParallelFrom = 200000;
    if (n_res >= kParallelFrom) util::parallel_for(n_res, fill);
    else for (size_t i = 0; i < n_res; ++i) fill(i);
    // The coordinate shape is atoms × 3 × 1: one x, y, z triple per atom, with a trailing axis of
    // 1.
    f.coord_shape = {n_atoms, 3, 1};
    return f;
}

}  // namespace kalvane::formatters
