#include "pipeline/attachment.hpp"

#include <cmath>
#include <unordered_set>

#include "geometry/neighbors.hpp"
#include "geometry/radial_basis.hpp"
#include "physics/forces.hpp"
#include "util/log.hpp"

namespace kalvane::pipeline {

namespace {
constexpr const char* kLog = "_kalvaner::py_parsers";

// The atom table's sigmas and epsilons come from force-field parameterisation
// in nm and kJ/mol; the force kernels work in Å and kcal/mol.
constexpr float kNmToAngstrom = 10.0f;
constexpr float kKjToKcal = 0.23900573f;
constexpr float kDefaultSigma = 3.5f;    // Å
constexpr float kDefaultEpsilon = 0.1f;  // kcal/mol

// Backbone blocks for the force features: always N, CA, C, CB, O so that
// slot 3 is the CB the residue frame is built from, whatever the output target.
constexpr bool kPhysicsOBeforeCb = false;

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}
}  // namespace

void attach_chains(Attachments& out, const ProcessedStructure& s) {
    std::unordered_set<std::string_view> seen;
    out.unique_chain_ids.clear();
    for (const auto& c : s.raw.chain_ids)
        if (seen.insert(c).second) out.unique_chain_ids.push_back(c);
    out.chain_ids = s.raw.chain_ids;
}

void attach_neighbors_and_rbf(Attachments& out, const ProcessedStructure& s, size_t k, bool o_before_cb) {
    auto ca = s.extract_ca_coords();
    auto bb = s.extract_backbone_coords(o_before_cb);
    auto lists = geometry::find_k_nearest_neighbors(ca, k);
    const size_t n = ca.size();
    std::vector<int32_t> idx(n * k, 0);
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < lists[i].size() && c < k; ++c) idx[i * k + c] = static_cast<int32_t>(lists[i][c]);
    out.neighbor_indices = std::move(idx);
    out.neighbor_rows = n;
    out.neighbor_cols = k;
    out.rbf = geometry::compute_radial_basis_with_shape(bb, lists);
}

void attach_bonded_terms(Attachments&, const ProcessedStructure&) {
    throw PipelineError("Bond inference failed: bond inference is not available in this build");
}

void attach_molecule_types(Attachments& out, const ProcessedStructure& s) {
    out.molecule_type.assign(s.atom_kinds.begin(), s.atom_kinds.end());
}

void attach_electrostatics(Attachments& out, const ProcessedStructure& s, bool) {
    if (!s.raw.charges) {
        LOG_WARN(kLog, "No charges found in structure, skipping electrostatics");
        return;
    }
    if (s.raw.charges->size() != s.raw.num_atoms) {
        LOG_WARN(kLog, "Charge count mismatch, skipping electrostatics");
        return;
    }
    auto bb = s.extract_backbone_coords(kPhysicsOBeforeCb);
    const auto sources = s.extract_all_coords();
    const auto q_bb = s.extract_backbone_charges(kPhysicsOBeforeCb);
    physics::fill_virtual_c_beta(bb);
    const auto forces = physics::compute_coulomb_forces_at_backbone(bb, sources, q_bb, *s.raw.charges);
    out.electrostatic_features = physics::project_backbone_forces(forces, bb);
}

void attach_vdw(Attachments& out, const ProcessedStructure& s, bool) {
    auto bb = s.extract_backbone_coords(kPhysicsOBeforeCb);
    const auto sources = s.extract_all_coords();
    const bool have_params = s.raw.sigmas && s.raw.epsilons;
    std::vector<float> sigma, epsilon;
    if (have_params) {
        sigma = *s.raw.sigmas;
        epsilon = *s.raw.epsilons;
        for (float& v : sigma) v *= kNmToAngstrom;
        for (float& v : epsilon) v *= kKjToKcal;
    } else {
        sigma.assign(sources.size(), kDefaultSigma);
        epsilon.assign(sources.size(), kDefaultEpsilon);
    }
    auto sigma_bb = s.extract_backbone_sigmas(kPhysicsOBeforeCb);
    auto epsilon_bb = s.extract_backbone_epsilons(kPhysicsOBeforeCb);
    if (have_params) {
        // Present backbone atoms carry force-field values; absent ones (NaN
        // position, e.g. a virtual CB) keep the Å / kcal/mol defaults.
        for (size_t i = 0; i < sigma_bb.size() && 3 * i < bb.size(); ++i) {
            if (std::isnan(bb[3 * i])) continue;
            sigma_bb[i] *= kNmToAngstrom;
            epsilon_bb[i] *= kKjToKcal;
        }
    }
    physics::fill_virtual_c_beta(bb);
    const auto forces = physics::compute_lj_forces_at_backbone(bb, sources, sigma_bb, epsilon_bb, sigma, epsilon);
    out.vdw_features = physics::project_backbone_forces(forces, bb);
}

void attach_gaff_types(Attachments&, const ProcessedStructure&) {
    LOG_INFO(kLog, "Assigning GAFF atom types...");
    throw PipelineError("GAFF atom typing failed: GAFF typing is not available in this build");
}

void attach_features(Attachments& out, const ProcessedStructure& s, const core::OutputSpec& spec,
                     core::OutputFormatTarget target) {
    const bool o_before_cb = target == core::OutputFormatTarget::Mpnn;
    attach_chains(out, s);
    if (spec.compute_rbf) attach_neighbors_and_rbf(out, s, spec.rbf_num_neighbors, o_before_cb);
    if (spec.infer_bonds) attach_bonded_terms(out, s);
    attach_molecule_types(out, s);
    if (spec.compute_electrostatics) attach_electrostatics(out, s, o_before_cb);
    if (spec.compute_vdw) attach_vdw(out, s, o_before_cb);
    // Force-field parameters would be attached here once parameterisation exists;
    // without them a "gaff" force field asks for GAFF atom types.
    if (spec.force_field && lower(*spec.force_field) == "gaff") attach_gaff_types(out, s);
}

}  // namespace kalvane::pipeline
