// parse_pdb, parse_mmcif, parse_pqr: file -> atom dict.
#include "atom_dict.hpp"
#include "io/mmcif.hpp"
#include "io/pdb.hpp"
#include "io/pqr.hpp"
#include "py/toolkit.hpp"
#include "util/log.hpp"

namespace kalvane::py {
namespace {

// Exposes the PDB, mmCIF and PQR readers to Python, each turning a file path into a dict of
// per-atom columns through atom_table_to_dict. Each reader runs inside without_gil and with_stage,
// then logs the atom count under this target tag. PDB keeps only the first model's atoms, mmCIF
// keeps every model with its model numbers, and PQR passes no model list.
constexpr const char* kTarget = "kalvane::bindings::py_parsers";

KALVANE_FUNCTION(parse_pdb, "(path)",
                 "Read a PDB file into per-atom columns (atoms of the first model only).") {
    auto [path_obj] = parse_args<1>(args, kwargs, "O:parse_pdb", {"path"});
    std::string path = to_path(path_obj, "path");
    core::ParsedStructure parsed = with_stage("PDB parsing failed", [&] {
        return without_gil([&] {
            core::ParsedStructure p = io::parse_pdb_file(path);
            // "First" means the model number of the first atom, not the lowest; a file with no
            // model numbers defaults to 1.
            const uint32_t first = p.models.empty() ? 1 : p.models.front();
            // All atoms belong to the first model in the common single-model case.
            bool single = true;
            // The scan stops at the first atom in a different model, so single-model files pay for
            // one pass and no copy.
            for (uint32_t m : p.models) {
                if (m != first) {
                    single = false;
                    break;
                }
            }
            if (!single) {
                // For models [1, 1, 2, 2], two atoms are kept and the model list becomes [1, 1],
                // one entry per kept atom.
                p.atoms = core::filter_models(p.atoms, p.models, {first});
                p.models.assign(p.atoms.num_atoms, first);
            }
            return p;
        });
    });
    LOG_DEBUG(kTarget, "parse_pdb: ", path, ": ", parsed.atoms.num_atoms, " atoms in the first model");
    return atom_table_to_dict(std::move(parsed.atoms), &parsed.models);
}

KALVANE_FUNCTION(parse_mmcif, "(path)", "Read the atom-site table of an mmCIF file (all models).") {
    auto [path_obj] = parse_args<1>(args, kwargs, "O:parse_mmcif", {"path"});
    std::string path = to_path(path_obj, "path");
    core::ParsedStructure parsed = with_stage("mmCIF parsing failed", [&] {
        return without_gil([&] { return io::parse_mmcif_file(path); });
    });
    LOG_DEBUG(kTarget, "parse_mmcif: ", path, ": ", parsed.atoms.num_atoms, " atoms");
    // The model numbers go with the atoms, so multi-model files keep every atom tagged by model.
    return atom_table_to_dict(std::move(parsed.atoms), &parsed.models);
}

KALVANE_FUNCTION(parse_pqr, "(path)", "Read a PQR file, with per-atom charges and radii.") {
    auto [path_obj] = parse_args<1>(args, kwargs, "O:parse_pqr", {"path"});
    std::string path = to_path(path_obj, "path");
    core::RawAtomData table = with_stage("PQR parsing failed", [&] {
        return without_gil([&] { return io::parse_pqr_file(path); });
    });
    LOG_DEBUG(kTarget, "parse_pqr: ", path, ": ", table.num_atoms, " atoms");
    // No model list is passed, since the PQR reader returns a bare atom table.
    return atom_table_to_dict(std::move(table));
}

}  // namespace
}  // namespace kalvane::py
