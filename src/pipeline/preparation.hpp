// Preparation stages between residue processing and formatting: protonation
// (always), hydrogen addition and force-field parameterisation (on request).
// One function per stage; the pipeline calls them in order.
#pragma once
#include "core/processing/residues.hpp"
#include "core/spec.hpp"
#include "physics/md_params.hpp"

namespace kalvane::pipeline {

using core::processing::ProcessedStructure;

// pH of the call: the option, or 7.0 when unset. NaN or a value outside
// 0..14 is refused (PipelineError).
float effective_ph(const core::OutputSpec& spec);

// Reference model: protonation, then hydrogens, then parameters (present only
// after a successful parameterisation).
std::optional<physics::MDParameters> prepare_reference(ProcessedStructure& structure, const core::OutputSpec& spec);
// Further model at selection position k (atom37 stack): protonation, hydrogens.
void prepare_further_model(size_t k, ProcessedStructure& structure, const core::OutputSpec& spec);

// Individual stages.
void protonate_stage(ProcessedStructure& structure, const core::OutputSpec& spec);
void add_hydrogens_stage(ProcessedStructure& structure, const core::OutputSpec& spec);
// Loads the force field, builds the topology and assigns parameters; the atom
// table's charges, sigmas and epsilons columns receive the per-atom values.
std::optional<physics::MDParameters> parameterize_stage(ProcessedStructure& structure, const core::OutputSpec& spec);

}  // namespace kalvane::pipeline
