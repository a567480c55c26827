// parse_structure and project_to_mpnn_batch: the structure pipeline's Python face.
#include <algorithm>

#include "core/atom_table.hpp"
#include "pipeline/parse_structure.hpp"
#include "pipeline/projection.hpp"
#include "py/toolkit.hpp"
#include "spec_type.hpp"

namespace kalvane::py {
namespace {

// Lays out the structure pipeline's results as Python dicts of NumPy arrays and lists.
// parse_structure checks the path and optional OutputSpec, runs pipeline::parse_structure without
// the GIL, and passes the result to structure_dict. structure_dict writes either the full per-atom
// layout or the residue-grid layout, then the optional per-atom columns and attachments. It writes
// the bonded index lists from set_bonded_terms before set_parameter_keys, which replaces them only
// when it has non-empty ones, and gaff_atom_types before the parameter keys' atom_types, which
// overwrite them. project_to_mpnn_batch reshapes its flat outputs into per-residue arrays and
// reports any reshape failure as ValueError.
npy_intp len(size_t v) { return static_cast<npy_intp>(v); }

// The "n" code builds each value from a Py_ssize_t, so the three sizes become a tuple of three
// Python ints.
Ref shape_tuple(const std::array<size_t, 3>& s) {
    return check(Py_BuildValue("(nnn)", static_cast<Py_ssize_t>(s[0]), static_cast<Py_ssize_t>(s[1]),
                               static_cast<Py_ssize_t>(s[2])));
}

template <typename T>
Ref flat(std::vector<T>&& v, const char* what) {
    npy_intp n = len(v.size());
    return to_array(std::move(v), {n}, what);
}

// Sets the five arrays both layouts share, all flat; callers add shape information or overwrite
// coordinates afterwards.
void set_base_arrays(const Ref& d, std::vector<float>&& coords, std::vector<float>&& mask, std::vector<int8_t>&& aatype,
                     std::vector<int32_t>&& residue_index, std::vector<int32_t>&& chain_index) {
    dict_set(d, "coordinates", flat(std::move(coords), "coordinates"));
    dict_set(d, "atom_mask", flat(std::move(mask), "atom_mask"));
    dict_set(d, "aatype", flat(std::move(aatype), "aatype"));
    dict_set(d, "residue_index", flat(std::move(residue_index), "residue_index"));
    dict_set(d, "chain_index", flat(std::move(chain_index), "chain_index"));
}

// Rows of `width` values; an empty list still has its (0, width) shape.
template <typename T>
Ref rows(std::vector<T>&& v, size_t width, const char* what) {
    // For example, 9 angle indices with width 3 give shape (3, 3).
    const npy_intp n = len(v.size() / width);
    return to_array(std::move(v), {n, len(width)}, what);
}

// Each list is set only when the pipeline attached it, so an absent attachment leaves no key
// rather than an empty array.
void set_bonded_terms(const Ref& d, pipeline::Attachments& a) {
    if (a.bonds) dict_set(d, "bonds", rows(std::move(*a.bonds), 2, "bonds"));
    if (a.angles) dict_set(d, "angles", rows(std::move(*a.angles), 3, "angles"));
    if (a.dihedrals) dict_set(d, "dihedrals", rows(std::move(*a.dihedrals), 4, "dihedrals"));
    if (a.impropers) dict_set(d, "impropers", rows(std::move(*a.impropers), 4, "impropers"));
}

// Force-field keys in their fixed order; bonded lists only when non-empty, so an
// earlier inferred list stays when no term received parameters.
void set_parameter_keys(const Ref& d, pipeline::ParameterKeys&& k) {
    dict_set(d, "charges", flat(std::move(k.charges), "charges"));
    dict_set(d, "sigmas", flat(std::move(k.sigmas), "sigmas"));
    dict_set(d, "epsilons", flat(std::move(k.epsilons), "epsilons"));
    if (k.gbsa_radii) dict_set(d, "gbsa_radii", flat(std::move(*k.gbsa_radii), "GBSA radii"));
    if (k.gbsa_scales) dict_set(d, "gbsa_scales", flat(std::move(*k.gbsa_scales), "GBSA scales"));
    if (!k.bonds.empty()) {
        dict_set(d, "bonds", rows(std::move(k.bonds), 2, "bonds"));
        dict_set(d, "bond_params", rows(std::move(k.bond_params), 2, "bond parameters"));
    }
    if (!k.angles.empty()) {
        dict_set(d, "angles", rows(std::move(k.angles), 3, "angles"));
        dict_set(d, "angle_params", rows(std::move(k.angle_params), 2, "angle parameters"));
    }
    if (!k.dihedrals.empty()) {
        // n is read before k.dihedrals is moved; 12 indices give n = 3 and dihedral_params of
        // shape (3, dihedral_terms, 3).
        const npy_intp n = len(k.dihedrals.size() / 4);
        dict_set(d, "dihedrals", rows(std::move(k.dihedrals), 4, "dihedrals"));
        dict_set(d, "dihedral_params",
                 to_array(std::move(k.dihedral_params), {n, len(k.dihedral_terms), 3}, "dihedral parameters"));
    }
    if (!k.impropers.empty()) {
        // The improper count is read before the move, in the same way.
        const npy_intp n = len(k.impropers.size() / 4);
        dict_set(d, "impropers", rows(std::move(k.impropers), 4, "impropers"));
        dict_set(d, "improper_params",
                 to_array(std::move(k.improper_params), {n, len(k.improper_terms), 3}, "improper parameters"));
    }
    if (!k.urey_bradleys.empty()) {
        dict_set(d, "urey_bradleys", rows(std::move(k.urey_bradleys), 2, "Urey-Bradley terms"));
        dict_set(d, "urey_bradley_params", rows(std::move(k.urey_bradley_params), 2, "Urey-Bradley parameters"));
    }
    if (!k.harmonic_impropers.empty()) {
        dict_set(d, "harmonic_impropers", rows(std::move(k.harmonic_impropers), 4, "harmonic impropers"));
        dict_set(d, "harmonic_improper_params",
                 rows(std::move(k.harmonic_improper_params), 2, "harmonic improper parameters"));
    }
    if (!k.pairs_14.empty()) {
        dict_set(d, "pairs_14", rows(std::move(k.pairs_14), 2, "1-4 pairs"));
        dict_set(d, "exception_14_params", rows(std::move(k.exception_14_params), 3, "1-4 parameters"));
    }
    if (!k.cmap_torsions.empty()) {
        // Each CMAP torsion is five atom indices, and cmap_indices holds one flat entry for each.
        dict_set(d, "cmap_torsions", rows(std::move(k.cmap_torsions), 5, "CMAP torsions"));
        dict_set(d, "cmap_indices", flat(std::move(k.cmap_indices), "CMAP indices"));
    }
    // The grids are set only when there are any, as an array of count × size × size energies.
    if (k.cmap_grid_count)
        dict_set(d, "cmap_energy_grids",
                 to_array(std::move(k.cmap_energy_grids),
                          {len(k.cmap_grid_count), len(k.cmap_grid_size), len(k.cmap_grid_size)},
                          "CMAP energy grids"));
    // atom_types is always set here, which replaces any GAFF types structure_dict wrote earlier.
    dict_set(d, "atom_types", str_list(k.atom_types));
    dict_set(d, "num_parameterized", new_int(static_cast<int64_t>(k.num_parameterized)));
    dict_set(d, "num_skipped", new_int(static_cast<int64_t>(k.num_skipped)));
}

// One-character column as a list of str ("" for blank), set only when some entry is not blank.
void set_char_key_if_any(const Ref& d, const char* key, const std::vector<char32_t>& v) {
    if (std::none_of(v.begin(), v.end(), [](char32_t c) { return c != U' '; })) return;
    // Blank entries stay empty strings, and the others are UTF-8 encoded; for example, ['A', ' ']
    // becomes ["A", ""].
    std::vector<std::string> text(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] != U' ') core::append_utf8(text[i], v[i]);
    dict_set(d, key, str_list(text));
}

Ref structure_dict(pipeline::StructureResult&& r) {
    Ref d = new_dict();
    // The full layout keeps coordinates flat and sends their shape separately as coord_shape.
    if (r.format == core::CoordFormat::Full) {
        auto& f = r.full;
        set_base_arrays(d, std::move(f.coordinates), std::move(f.atom_mask), std::move(f.aatype),
                        std::move(f.residue_index), std::move(f.chain_index));
        dict_set(d, "atom_names", str_list(f.atom_names));
        dict_set(d, "atom_residue_ids", int_list(f.atom_residue_ids));
        dict_set(d, "coord_shape", shape_tuple(f.coord_shape));
        dict_set(d, "atom_res_names", str_list(f.atom_res_names));
        dict_set(d, "atom_elements", str_list(f.atom_elements));
        // Only when some atom has one: residues 52 and 52A, or an atom's alternate
        // positions, are otherwise indistinguishable to a writer.
        set_char_key_if_any(d, "atom_insertion_codes", f.atom_insertion_codes);
        set_char_key_if_any(d, "atom_alt_locs", f.atom_alt_locs);
    } else {
        auto& g = r.grid;
        // The residue count is read before aatype is moved into the dict.
        const size_t n_res = g.aatype.size();
        set_base_arrays(d, std::move(g.coordinates), std::move(g.atom_mask), std::move(g.aatype),
                        std::move(g.residue_index), std::move(g.chain_index));
        if (r.stacked) {
            try {
                // This replaces the flat coordinates from set_base_arrays with a models × residues
                // × 37 × 3 array; 2 models of 10 residues need 2220 floats.
                dict_set(d, "coordinates",
                         to_array(std::move(*r.stacked), {len(r.num_models), len(n_res), 37, 3}, "stacked coordinates"));
            } catch (const Raise& e) {
                // A shape that does not fit the data surfaces as ValueError with this prefix.
                raise_value_error("Reshape failed: " + e.message);
            }
        }
    }
    if (r.b_factors) dict_set(d, "b_factors", flat(std::move(*r.b_factors), "b_factors"));
    if (r.occupancy) dict_set(d, "occupancy", flat(std::move(*r.occupancy), "occupancy"));
    auto& a = r.attachments;
    dict_set(d, "unique_chain_ids", str_list(a.unique_chain_ids));
    dict_set(d, "chain_ids", str_list(a.chain_ids));
    // The neighbour table's shape comes from the stored row and column counts, not from the
    // vector's length.
    if (a.neighbor_indices)
        dict_set(d, "neighbor_indices",
                 to_array(std::move(*a.neighbor_indices), {len(a.neighbor_rows), len(a.neighbor_cols)},
                          "neighbor indices"));
    if (a.rbf) {
        auto shape = a.rbf->shape;
        dict_set(d, "rbf_features",
                 to_array(std::move(a.rbf->values), {len(shape[0]), len(shape[1]), len(shape[2])}, "RBF array"));
    }
    set_bonded_terms(d, a);
    dict_set(d, "molecule_type", flat(std::move(a.molecule_type), "molecule types"));
    if (a.electrostatic_features) {
        // Both feature tables have five columns per row, so the row count is the flat length
        // divided by 5.
        const size_t rows = a.electrostatic_features->size() / 5;
        dict_set(d, "electrostatic_features",
                 to_array(std::move(*a.electrostatic_features), {len(rows), 5}, "electrostatics array"));
    }
    if (a.vdw_features) {
        const size_t rows = a.vdw_features->size() / 5;
        dict_set(d, "vdw_features", to_array(std::move(*a.vdw_features), {len(rows), 5}, "VdW array"));
    }
    if (a.gaff_atom_types) {
        Ref types = new_list(static_cast<Py_ssize_t>(a.gaff_atom_types->size()));
        for (size_t i = 0; i < a.gaff_atom_types->size(); ++i) {
            const auto& t = (*a.gaff_atom_types)[i];
            // Atoms without a GAFF type become None, keeping list positions aligned with atoms.
            list_set(types, static_cast<Py_ssize_t>(i), t ? new_str(*t) : none());
        }
        dict_set(d, "atom_types", types);
    }
    // This runs last so that the parameterized values override the earlier bonded lists and atom
    // types.
    if (a.parameters) set_parameter_keys(d, std::move(*a.parameters));
    return d;
}

KALVANE_FUNCTION(parse_structure, "(path, spec=None)",
                 "Read a PDB or mmCIF file through the structure pipeline and lay it out as the\n"
                 "OutputSpec asks (atom37 by default). Returns a dict of NumPy arrays and lists.\n\n"
                 "path is a str or os.PathLike; a name ending in .cif or .mmcif (optionally followed\n"
                 "by .gz) is read as mmCIF, anything else as PDB, and gzip-compressed files are\n"
                 "decompressed transparently. See OutputSpec for what each option selects or adds.") {
    auto [path_obj, spec_obj] = parse_args<2>(args, kwargs, "O|O:parse_structure", {"path", "spec"});
    std::string path = to_path(path_obj, "path");
    core::OutputSpec spec;
    // With no spec given, the default OutputSpec applies, which the docstring gives as the atom37
    // layout.
    if (!is_absent(spec_obj)) {
        if (!is_output_spec(spec_obj))
            raise_type_error("argument 'spec': expected OutputSpec, got " + type_name(spec_obj));
        spec = unwrap_output_spec(spec_obj);
    }
    // Search directories are filled in only when MD parameterization is requested and a force
    // field is named.
    if (spec.parameterize_md && spec.force_field) spec.force_field_search_dirs = forcefield_search_dirs();
    pipeline::StructureResult result = without_gil([&] { return pipeline::parse_structure(path, spec); });
    return structure_dict(std::move(result));
}

KALVANE_FUNCTION(project_to_mpnn_batch,
                 "(path, num_neighbors=30, noise_std=None, noise_seed=0, compute_physics=False)",
                 "Per-residue training arrays of a message-passing protein model from a structure\n"
                 "file: residue types, numbering, chains, mask, k-nearest-neighbour indices over CA\n"
                 "and radial-basis features over five backbone atoms, with optional reproducible\n"
                 "Gaussian backbone noise.") {
    auto [path_obj, k_obj, noise_obj, seed_obj, phys_obj] =
        parse_args<5>(args, kwargs, "O|OOOO:project_to_mpnn_batch",
                      {"path", "num_neighbors", "noise_std", "noise_seed", "compute_physics"});
    std::string path = to_path(path_obj, "path");
    // When an argument is not passed, its default is used: 30 neighbours, seed 0, no physics;
    // noise_std stays empty when is_absent reports it missing.
    size_t k = k_obj ? to_usize(k_obj, "num_neighbors") : 30;
    std::optional<float> noise;
    if (!is_absent(noise_obj)) noise = to_f32(noise_obj, "noise_std");
    uint64_t seed = seed_obj ? to_u64(seed_obj, "noise_seed") : 0;
    bool physics = phys_obj ? to_bool(phys_obj, "compute_physics") : false;

    pipeline::MPNNBatchResult r =
        without_gil([&] { return pipeline::project_file_to_mpnn_batch(path, k, noise, seed, physics); });
    // n and K are taken from the result counts and give the leading dimensions of each per-residue
    // array below.
    const npy_intp n = len(r.n_residues), K = len(r.n_neighbors);
    Ref d = new_dict();
    dict_set(d, "aatype", flat(std::move(r.aatype), "aatype"));
    dict_set(d, "residue_index", flat(std::move(r.residue_index), "residue_index"));
    dict_set(d, "chain_index", flat(std::move(r.chain_index), "chain_index"));
    dict_set(d, "mask", flat(std::move(r.mask), "mask"));
    // Wraps a reshape so that an error raised by to_array becomes ValueError, with a prefix naming
    // the array.
    auto reshape = [&](const char* prefix, auto&& body) {
        try {
            return body();
        } catch (const Raise& e) {
            raise_value_error(std::string(prefix) + e.message);
        }
    };
    dict_set(d, "rbf_features",
             reshape("RBF reshape failed: ", [&] { return to_array(std::move(r.rbf_features), {n, K, 400}, "RBF"); }));
    dict_set(d, "neighbor_indices", reshape("Neighbors reshape failed: ", [&] {
                 return to_array(std::move(r.neighbor_indices), {n, K}, "neighbors");
             }));
    if (r.physics_features)
        dict_set(d, "physics_features", reshape("Physics reshape failed: ", [&] {
                     // The physics features are present only when requested, with 15 values per
                     // residue.
                     return to_array(std::move(*r.physics_features), {n, 15}, "physics");
                 }));
    dict_set(d, "n_residues", new_int(static_cast<int64_t>(r.n_residues)));
    dict_set(d, "n_neighbors", new_int(static_cast<int64_t>(r.n_neighbors)));
    return d;
}

}  // namespace
}  // namespace kalvane::py
