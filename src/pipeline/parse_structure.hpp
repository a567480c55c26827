// The structure pipeline behind parse_structure: read, select models, group
// residues, prepare (protonation, hydrogens, parameters), format, stack further
// atom37 models, cache, attach features. Every failure throws kalvane::Error
// whose text is the complete message (stage prefix included).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/atom_table.hpp"
#include "core/processing/residues.hpp"
#include "core/spec.hpp"
#include "formatters/cache.hpp"
#include "formatters/formatted.hpp"
#include "geometry/radial_basis.hpp"

namespace kalvane::pipeline {

KALVANE_DEFINE_ERROR(PipelineError);

// Force-field parameter keys, converted to the requested unit system; index
// lists flattened row-major (2, 3, 4, 4, 2 and 5 indices per entry).
struct ParameterKeys {
    std::vector<float> charges, sigmas, epsilons;
    std::optional<std::vector<float>> gbsa_radii, gbsa_scales;
    std::vector<uint64_t> bonds, angles, dihedrals, impropers, pairs_14, cmap_torsions, cmap_indices;
    std::vector<float> bond_params, angle_params, dihedral_params, improper_params, exception_14_params;
    size_t dihedral_terms = 0, improper_terms = 0;
    std::vector<float> cmap_energy_grids;  // n_grids x size x size
    size_t cmap_grid_count = 0, cmap_grid_size = 0;
    // CHARMM terms (empty for other force fields): atom indices as int32, the
    // parameters in the unit system of the rest.
    std::vector<int32_t> urey_bradleys, harmonic_impropers;
    std::vector<float> urey_bradley_params, harmonic_improper_params;
    std::vector<std::string> atom_types;
    size_t num_parameterized = 0, num_skipped = 0;
};

// Keys appended after the layout arrays, in this order when present.
struct Attachments {
    std::vector<std::string> unique_chain_ids;
    std::vector<std::string> chain_ids;
    // compute_rbf: n x k int32 (zero-padded) and the RBF tensor.
    std::optional<std::vector<int32_t>> neighbor_indices;
    size_t neighbor_rows = 0, neighbor_cols = 0;
    std::optional<geometry::RbfResult> rbf;
    // infer_bonds: flattened bonds, angles, proper dihedrals and impropers.
    std::optional<std::vector<uint64_t>> bonds, angles, dihedrals, impropers;
    std::vector<int8_t> molecule_type;
    // compute_electrostatics / compute_vdw: n x 5 projected backbone forces.
    std::optional<std::vector<float>> electrostatic_features;
    std::optional<std::vector<float>> vdw_features;
    // force_field "gaff" without parameters: one GAFF type (or none) per atom.
    std::optional<std::vector<std::optional<std::string>>> gaff_atom_types;
    // Force-field parameters (after the physics features).
    std::optional<ParameterKeys> parameters;
};

struct StructureResult {
    core::CoordFormat format = core::CoordFormat::Atom37;
    formatters::FormattedGrid grid;  // Atom37, Atom14, BackboneOnly
    formatters::FormattedFull full;  // Full
    // Atom37 with m >= 2 selected models: m x n x 37 x 3 coordinates.
    std::optional<std::vector<float>> stacked;
    size_t num_models = 1;
    // include_b_factors / include_occupancy: one value per atom (Full) or per
    // slot (grids, 0 where the slot is empty), aligned with atom_mask.
    std::optional<std::vector<float>> b_factors, occupancy;
    Attachments attachments;
};

StructureResult parse_structure(const std::string& path, const core::OutputSpec& spec);

// ---- steps, exposed for testing and for later stages to hook into
// Names that io::structure_format() calls mmCIF use the mmCIF reader, everything else PDB.
core::ParsedStructure read_structure_file(const std::string& path);
// Tables of the selected models in order of first appearance in the file
// (only the first of them with first_only).
std::vector<core::RawAtomData> select_models(core::ParsedStructure&& parsed,
                                             const std::optional<std::vector<uint32_t>>& models,
                                             bool first_only = false);
// Alternate locations: one conformer per residue (core::keep_one_conformer).
void choose_conformers(core::RawAtomData& table);
bool caching_allowed(const core::OutputSpec& spec);
// The part of the cache key that comes from the options: every option that can
// change the result, in a canonical text form (models and chains as sets).
std::string options_cache_key(const core::OutputSpec& spec);
// Number of results held by the process-wide result cache, and emptying it.
size_t result_cache_size();
void clear_result_cache();

}  // namespace kalvane::pipeline
