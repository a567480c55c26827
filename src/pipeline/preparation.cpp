#include "pipeline/preparation.hpp"

#include "forcefield/topology.hpp"
#include "forcefield/xml_parser.hpp"
#include "pipeline/parse_structure.hpp"
#include "prep/protonation.hpp"
#include "util/log.hpp"

namespace kalvane::pipeline {

namespace {
constexpr const char* kLog = "_kalvaner::py_parsers";
}

float effective_ph(const core::OutputSpec& spec) { return spec.ph.value_or(7.0f); }

void protonate_stage(ProcessedStructure& s, const core::OutputSpec& spec) {
    try {
        prep::determine_protonation_states(s, effective_ph(spec));
    } catch (const InternalError&) {
        throw;
    } catch (const Error& e) {
        throw PipelineError(std::string("Protonation logic failed: ") + e.what());
    }
}

void add_hydrogens_stage(ProcessedStructure&, const core::OutputSpec& spec) {
    if (!spec.add_hydrogens) return;
    LOG_DEBUG(kLog, "Adding hydrogens to reference model...");
    // Hydrogen placement (bond inference, fragment placement, relaxation and the
    // topology rebuild that follows) is not part of this build yet.
    throw PipelineError("Hydrogen addition failed: hydrogen placement is not available in this build");
}

std::optional<physics::MDParameters> parameterize_stage(ProcessedStructure& s, const core::OutputSpec& spec) {
    if (!spec.parameterize_md) return std::nullopt;
    if (!spec.force_field) {
        LOG_WARN(kLog, "parameterize_md=true but no force_field path provided");
        return std::nullopt;
    }
    LOG_DEBUG(kLog, "Parameterizing structure with ", *spec.force_field);
    forcefield::ForceField ff;
    try {
        ff = forcefield::parse_forcefield_xml(*spec.force_field);
    } catch (const InternalError&) {
        throw;
    } catch (const Error& e) {
        throw PipelineError(std::string("Force field parsing failed: ") + e.what());
    }
    const auto topology = forcefield::generate_topology(s.extract_all_coords(), s.raw.elements, 1.3f);
    physics::MDParameters params;
    try {
        params = physics::parameterize_structure(s, topology, ff,
                                                 {spec.auto_terminal_caps, spec.missing_residue_mode});
    } catch (const InternalError&) {
        throw;
    } catch (const Error& e) {
        throw PipelineError(std::string("Parameterization failed: ") + e.what());
    }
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
    try {
        prep::determine_protonation_states(s, effective_ph(spec));
    } catch (const InternalError&) {
        throw;
    } catch (const Error& e) {
        throw PipelineError("Protonation logic failed for model " + std::to_string(k) + ": " + e.what());
    }
    if (spec.add_hydrogens)
        throw PipelineError("H-add model " + std::to_string(k) +
                            ": hydrogen placement is not available in this build");
}

}  // namespace kalvane::pipeline
