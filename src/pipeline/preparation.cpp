#include "pipeline/preparation.hpp"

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

void parameterize_stage(ProcessedStructure&, const core::OutputSpec& spec) {
    if (!spec.parameterize_md) return;
    if (!spec.force_field) {
        LOG_WARN(kLog, "parameterize_md=true but no force_field path provided");
        return;
    }
    LOG_DEBUG(kLog, "Parameterizing structure with ", *spec.force_field);
    // Force-field loading and parameter assignment are not part of this build yet.
    throw PipelineError("Force field parsing failed: force-field loading is not available in this build");
}

void prepare_reference(ProcessedStructure& s, const core::OutputSpec& spec) {
    protonate_stage(s, spec);
    add_hydrogens_stage(s, spec);
    parameterize_stage(s, spec);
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
