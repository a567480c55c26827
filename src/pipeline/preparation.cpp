/*
 * Runs the preparation stages on a processed structure: protonation at the effective pH, optional
 * hydrogen placement followed by a topology rebuild, and optional force-field parameterisation
 * that writes per-atom charges, sigmas and epsilons back into the atom table. prepare_reference
 * chains all three for the reference model. prepare_further_model repeats only protonation and
 * hydrogens for a later model and tags its error messages with the model position. Each stage
 * wraps its work in rethrow_staged, so a failure surfaces as a PipelineError carrying a stage
 * label. The stages run in this order so that each one sees the structure the previous one left.
 */
#include "pipeline/preparation.hpp"

#include "forcefield/topology.hpp"
#include "forcefield/xml_parser.hpp"
#include "gaff/fallback.hpp"
#include "geometry/topology.hpp"
#include "pipeline/parse_structure.hpp"
#include "prep/hydrogens.hpp"
#include "prep/protonation.hpp"
#include "util/log.hpp"

namespace kalvane::pipeline {

namespace {
constexpr const char* kLog = "kalvane::pipeline::preparation";
}

float effective_ph(const core::OutputSpec& spec) {
    float ph = spec.ph.value_or(7.0f);
    // The range test is written negated so that NaN is refused too, since every comparison with
    // NaN is false. For example, unset gives 7.0, 14.0 passes and 14.5 throws.
    if (!(ph >= 0.0f && ph <= 14.0f))
        throw PipelineError("ph must be a number between 0 and 14, got " + std::to_string(ph));
    return ph;
}

void protonate_stage(ProcessedStructure& s, const core::OutputSpec& spec) {
    // The pH is validated before any work, so an invalid value throws while the structure is still
    // unchanged.
    const float ph = effective_ph(spec);
    rethrow_staged<PipelineError>("Protonation logic failed", [&] { prep::determine_protonation_states(s, ph); });
}

namespace {
// Bonds of the structure as it stands, then hydrogen placement (with optional
// relaxation) on top of them.
prep::HydrogenResult place_hydrogens(ProcessedStructure& s, const core::OutputSpec& spec, bool log_call) {
    const auto groups = forcefield::bond_groups(s);
    // Bonds are inferred from the coordinates as they stand at the time of the call. The groups
    // are passed by address and stay alive until the function returns.
    prep::BondList bonds = geometry::infer_bonds(s.extract_all_coords(), s.raw.elements, 1.3f, &groups);
    // prepare_further_model passes false, so only the reference model logs this call.
    if (log_call)
        LOG_DEBUG(kLog, "Calling add_hydrogens_with_relax. relax=", spec.relax_hydrogens ? "true" : "false",
                  ", max_iter=",
                  spec.relax_max_iterations ? "Some(" + std::to_string(*spec.relax_max_iterations) + ")"
                                            : std::string("None"));
    // The pH is read again through effective_ph, so an invalid value also throws here when this
    // stage is called on its own.
    return prep::add_hydrogens_with_relax(s, bonds, spec.relax_hydrogens, spec.relax_max_iterations,
                                          effective_ph(spec));
}
}  // namespace

void add_hydrogens_stage(ProcessedStructure& s, const core::OutputSpec& spec) {
    if (!spec.add_hydrogens) return;
    LOG_DEBUG(kLog, "Adding hydrogens to reference model...");
    const prep::HydrogenResult result =
        rethrow_staged<PipelineError>("Hydrogen addition failed", [&] { return place_hydrogens(s, spec, true); });
    LOG_DEBUG(kLog, "Added ", result.added, " hydrogens to reference model");
    // When no atom was added, the residue atom ranges are still valid, so the rebuild is skipped.
    if (result.added == 0) return;
    LOG_DEBUG(kLog, "Rebuilding topology for contiguous residue ranges...");
    // s is replaced wholesale by a structure regrouped from its own atom table, so the residue
    // ranges now cover the new hydrogens.
    s = rethrow_staged<PipelineError>("Topology rebuild after H addition failed",
                                      [&] { return core::processing::rebuild_topology(s.raw); });
}

std::optional<physics::MDParameters> parameterize_stage(ProcessedStructure& s, const core::OutputSpec& spec) {
    if (!spec.parameterize_md) return std::nullopt;
    // Without a force_field path the function returns nullopt as if parameterisation were off; the
    // request only produces a warning.
    if (!spec.force_field) {
        LOG_WARN(kLog, "parameterize_md=true but no force_field path provided");
        return std::nullopt;
    }
    LOG_DEBUG(kLog, "Parameterizing structure with ", *spec.force_field);
    // A non-empty force_fields list takes precedence over force_field, which is then only required
    // by the check above. For example, force_field "a.xml" with an empty list loads just
    // {"a.xml"}.
    const std::vector<std::string> paths =
        spec.force_fields.empty() ? std::vector<std::string>{*spec.force_field} : spec.force_fields;
    const forcefield::ForceField ff = rethrow_staged<PipelineError>(
        "Force field parsing failed", [&] { return forcefield::load_forcefields(paths, spec.force_field_search_dirs); });
    const auto topology = forcefield::structure_topology(s);
    physics::MDParameters params = rethrow_staged<PipelineError>("Parameterization failed", [&] {
        physics::MDParameters p =
            physics::parameterize_structure(s, topology, ff, {spec.auto_terminal_caps, spec.missing_residue_mode});
        // The GAFF fallback runs inside the same staged block, so its failures also read
        // "Parameterization failed", and it only fills what the main pass left in p.
        if (spec.missing_residue_mode == core::MissingResidueMode::GaffFallback) gaff::parameterize_unmatched(s, p);
        return p;
    });
    // The write-back happens only after the staged block has returned, so a failed
    // parameterisation leaves the table columns untouched.
    s.raw.charges = params.charges;
    s.raw.sigmas = params.sigmas;
    s.raw.epsilons = params.epsilons;
    LOG_INFO(kLog, "Parameterized ", params.num_parameterized, "/", s.raw.num_atoms,
             " atoms. Max terms: proper=", params.max_dihedral_terms, ", improper=", params.max_improper_terms);
    return params;
}

std::optional<physics::MDParameters> prepare_reference(ProcessedStructure& s, const core::OutputSpec& spec) {
    protonate_stage(s, spec);
    add_hydrogens_stage(s, spec);
    return parameterize_stage(s, spec);
}

void prepare_further_model(size_t k, ProcessedStructure& s, const core::OutputSpec& spec) {
    // k only labels the error messages; the stages themselves are the same as for the reference,
    // without the logging.
    const float ph = effective_ph(spec);
    const std::string model = std::to_string(k);
    rethrow_staged<PipelineError>("Protonation logic failed for model " + model,
                                  [&] { prep::determine_protonation_states(s, ph); });
    if (!spec.add_hydrogens) return;
    rethrow_staged<PipelineError>("H-add model " + model, [&] {
        // The appended hydrogens stretch each residue's atom range over its
        // neighbours' atoms; regroup so the formatter reads the right atoms.
        if (place_hydrogens(s, spec, false).added > 0) s = core::processing::rebuild_topology(s.raw);
    });
}

}  // namespace kalvane::pipeline
