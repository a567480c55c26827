// Keys attached after formatting, computed from the prepared reference
// structure: chain lists and molecule types always; neighbour indices and
// radial-basis features, bonded terms, physics features and GAFF types on
// request. One function per step, run in the order of attach_features.
#pragma once
#include "core/processing/residues.hpp"
#include "core/spec.hpp"
#include "physics/md_params.hpp"
#include "pipeline/parse_structure.hpp"

namespace kalvane::pipeline {

using core::processing::ProcessedStructure;

void attach_features(Attachments& out, const ProcessedStructure& s, const core::OutputSpec& spec,
                     core::OutputFormatTarget target, const physics::MDParameters* params = nullptr);

void attach_chains(Attachments& out, const ProcessedStructure& s);
void attach_neighbors_and_rbf(Attachments& out, const ProcessedStructure& s, size_t k, bool o_before_cb);
void attach_bonded_terms(Attachments& out, const ProcessedStructure& s);
void attach_molecule_types(Attachments& out, const ProcessedStructure& s);
// The force features always use the N, CA, C, CB, O slot order, whatever the output target.
void attach_electrostatics(Attachments& out, const ProcessedStructure& s);
// Seed of the electrostatics noise: every call with the same options and input
// draws the same noise (ChaCha12 stream keyed from this seed, Box-Muller normals,
// one draw pair per feature value in order).
inline constexpr uint64_t kElectrostaticsNoiseSeed = 0;
// Adds Gaussian noise of standard deviation sigma to every value (sigma <= 0: none).
void add_electrostatics_noise(std::vector<float>& features, float sigma, uint64_t seed);
void attach_vdw(Attachments& out, const ProcessedStructure& s);
// Copies the parameters, converting lengths and energies to Å and kcal/mol
// for the Amber unit system.
void attach_forcefield_params(Attachments& out, const physics::MDParameters& params, core::UnitSystem units);
void attach_gaff_types(Attachments& out, const ProcessedStructure& s);

}  // namespace kalvane::pipeline
