/*
 * Fills the Attachments of one prepared structure, and attach_features decides which steps run and
 * in what order. Chain lists and molecule types are always written; neighbour indices with
 * radial-basis features, bonded index lists, electrostatic and van der Waals force features, and
 * either converted force-field parameters or GAFF types are written only on request. Both force
 * steps extract the backbone in the fixed N, CA, C, CB, O order, fill virtual CB positions,
 * compute forces from every atom and project them onto the backbone frame. Each step writes only
 * its own fields of out, so steps do not depend on one another's results.
 */
#include "pipeline/attachment.hpp"

#include <cmath>
#include <new>
#include <unordered_set>

#include "forcefield/topology.hpp"
#include "gaff/gaff.hpp"
#include "geometry/neighbors.hpp"
#include "geometry/radial_basis.hpp"
#include "physics/forces.hpp"
#include "util/chacha.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/units.hpp"

namespace kalvane::pipeline {

namespace {
constexpr const char* kLog = "kalvane::pipeline::attachment";

// The atom table's sigmas and epsilons come from force-field parameterisation
// in nm and kJ/mol; the force kernels work in Å and kcal/mol.
constexpr float kNmToAngstrom = units::angstrom_per_nm<>;
constexpr float kKjToKcal = units::kcal_per_kj<>;
constexpr float kDefaultSigma = 3.5f;    // Å
constexpr float kDefaultEpsilon = 0.1f;  // kcal/mol

// Backbone blocks for the force features: always N, CA, C, CB, O so that
// slot 3 is the CB the residue frame is built from, whatever the output target.
constexpr bool kPhysicsOBeforeCb = false;

using util::lower;
}  // namespace

void attach_chains(Attachments& out, const ProcessedStructure& s) {
    // The set holds views into s.raw.chain_ids, which live as long as s. First appearance sets the
    // order, so ["A","A","B","A"] yields ["A","B"].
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
    // An n x k grid that cannot be addressed is an allocation failure; the
    // product must not wrap around to a small buffer that rows are written past.
    if (k != 0 && n > std::vector<int32_t>().max_size() / k) throw std::bad_alloc();
    std::vector<int32_t> idx(n * k, 0);
    // Row i starts at i*k. A list shorter than k leaves the rest of its row at 0, and entries past
    // k are dropped.
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < lists[i].size() && c < k; ++c) idx[i * k + c] = static_cast<int32_t>(lists[i][c]);
    out.neighbor_indices = std::move(idx);
    out.neighbor_rows = n;
    out.neighbor_cols = k;
    // The radial basis is built from the unpadded lists, not from the zero-padded grid.
    out.rbf = geometry::compute_radial_basis_with_shape(bb, lists);
}

void attach_bonded_terms(Attachments& out, const ProcessedStructure& s) {
    const auto topo = forcefield::structure_topology(s);
    std::vector<uint64_t> bonds, angles, dihedrals, impropers;
    bonds.reserve(topo.bonds.size() * 2);
    // Each topology entry is flattened row-major, so bonds (0,1),(1,2) become [0,1,1,2].
    for (auto [a, b] : topo.bonds) bonds.insert(bonds.end(), {a, b});
    angles.reserve(topo.angles.size() * 3);
    for (const auto& a : topo.angles) angles.insert(angles.end(), {a.i, a.j, a.k});
    dihedrals.reserve(topo.proper_dihedrals.size() * 4);
    for (const auto& d : topo.proper_dihedrals) dihedrals.insert(dihedrals.end(), {d.i, d.j, d.k, d.l});
    impropers.reserve(topo.improper_dihedrals.size() * 4);
    for (const auto& d : topo.improper_dihedrals) impropers.insert(impropers.end(), {d.i, d.j, d.k, d.l});
    out.bonds = std::move(bonds);
    out.angles = std::move(angles);
    out.dihedrals = std::move(dihedrals);
    out.impropers = std::move(impropers);
}

void attach_molecule_types(Attachments& out, const ProcessedStructure& s) {
    out.molecule_type.assign(s.atom_kinds.begin(), s.atom_kinds.end());
}

void attach_electrostatics(Attachments& out, const ProcessedStructure& s) {
    // Both early returns leave electrostatic_features unset, which attach_features checks before
    // adding noise.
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
    // Absent CB slots are filled only after the charges are extracted, so the filled positions do
    // not change which backbone charges are taken.
    physics::fill_virtual_c_beta(bb);
    const auto forces = physics::compute_coulomb_forces_at_backbone(bb, sources, q_bb, *s.raw.charges);
    out.electrostatic_features = physics::project_backbone_forces(forces, bb);
}

void add_electrostatics_noise(std::vector<float>& features, float sigma, uint64_t seed) {
    // Written as a negated comparison so that a NaN sigma also adds no noise.
    if (!(sigma > 0.0f)) return;
    auto rng = util::ChaChaStream::chacha12_from_seed(seed);
    // The top 24 bits of each draw are scaled by 2^-24, giving values from 0 up to 1 - 2^-24.
    auto uniform = [&] { return static_cast<float>(rng.next_u32() >> 8) * 5.9604645e-08f; };  // 2^-24
    for (float& v : features) {
        float u1 = uniform();
        const float u2 = uniform();
        if (u1 == 0.0f) u1 = 5.9604645e-08f;  // ln(0) would be infinite noise
        // Box-Muller: u1 = 0.5 and u2 = 0 give sqrt(-2 ln 0.5) ≈ 1.177, so the value moves by
        // about 1.177 sigma.
        v += sigma * std::cos(6.2831855f * u2) * std::sqrt(-2.0f * std::log(u1));
    }
}

void attach_vdw(Attachments& out, const ProcessedStructure& s) {
    auto bb = s.extract_backbone_coords(kPhysicsOBeforeCb);
    const auto sources = s.extract_all_coords();
    // Defaults are used unless both per-atom columns are present; one column alone is ignored.
    const bool have_params = s.raw.sigmas && s.raw.epsilons;
    std::vector<float> sigma, epsilon;
    if (have_params) {
        sigma = *s.raw.sigmas;
        epsilon = *s.raw.epsilons;
        // 0.34 nm becomes 3.4 Å, and 0.4184 kJ/mol becomes 0.1 kcal/mol.
        for (float& v : sigma) v *= kNmToAngstrom;
        for (float& v : epsilon) v *= kKjToKcal;
    } else {
        sigma.assign(sources.size(), kDefaultSigma);
        epsilon.assign(sources.size(), kDefaultEpsilon);
    }
    auto sigma_bb = s.extract_backbone_sigmas(kPhysicsOBeforeCb);
    auto epsilon_bb = s.extract_backbone_epsilons(kPhysicsOBeforeCb);
    // Backbone sigmas and epsilons are rescaled only when the per-atom columns were converted, so
    // both sides of each pair end up in the same units.
    if (have_params) {
        // Present backbone atoms carry force-field values; absent ones (NaN
        // position, e.g. a virtual CB) keep the Å / kcal/mol defaults.
        for (size_t i = 0; i < sigma_bb.size() && 3 * i < bb.size(); ++i) {
            if (std::isnan(bb[3 * i])) continue;
            sigma_bb[i] *= kNmToAngstrom;
            epsilon_bb[i] *= kKjToKcal;
        }
    }
    // This must come after the loop above, because that loop uses the NaN positions to tell absent
    // slots apart.
    physics::fill_virtual_c_beta(bb);
    const auto forces = physics::compute_lj_forces_at_backbone(bb, sources, sigma_bb, epsilon_bb, sigma, epsilon);
    out.vdw_features = physics::project_backbone_forces(forces, bb);
}

void attach_forcefield_params(Attachments& out, const physics::MDParameters& p, core::UnitSystem units) {
    const bool amber = units == core::UnitSystem::Amber;
    const float L = amber ? kNmToAngstrom : 1.0f;
    const float E = amber ? kKjToKcal : 1.0f;
    // Bond force constants scale as energy per length squared: (1/4.184)/100 ≈ 0.00239. A bond of
    // (0.1 nm, 265265 kJ/mol/nm²) becomes (1.0 Å, about 634 kcal/mol/Å²).
    const float B = amber ? 0.0023900573f : 1.0f;
    auto scaled = [](const std::vector<float>& v, float f) {
        std::vector<float> out(v);
        // In any other unit system every factor is 1, so the copies are returned unchanged.
        if (f != 1.0f)
            for (float& x : out) x *= f;
        return out;
    };
    ParameterKeys k;
    k.charges = p.charges;
    k.sigmas = scaled(p.sigmas, L);
    k.epsilons = scaled(p.epsilons, E);
    if (p.gbsa_radii) k.gbsa_radii = scaled(*p.gbsa_radii, L);
    if (p.gbsa_scales) k.gbsa_scales = *p.gbsa_scales;
    for (const auto& b : p.bonds) k.bonds.insert(k.bonds.end(), b.begin(), b.end());
    for (const auto& bp : p.bond_params) k.bond_params.insert(k.bond_params.end(), {bp[0] * L, bp[1] * B});
    for (const auto& a : p.angles) k.angles.insert(k.angles.end(), a.begin(), a.end());
    // The first angle value is kept as it is; only the force constant is scaled to energy units.
    for (const auto& ap : p.angle_params) k.angle_params.insert(k.angle_params.end(), {ap[0], ap[1] * E});
    // Torsion triples are (periodicity, phase, k): only k carries energy.
    auto torsion_params = [&](const std::vector<float>& v) {
        std::vector<float> out(v);
        // Indices 2, 5, 8 and so on are scaled, so [2, 3.14, 4.184] becomes [2, 3.14, 1.0].
        for (size_t i = 2; i < out.size(); i += 3) out[i] *= E;
        return out;
    };
    for (const auto& d : p.dihedrals) k.dihedrals.insert(k.dihedrals.end(), d.begin(), d.end());
    k.dihedral_params = torsion_params(p.dihedral_params);
    k.dihedral_terms = p.max_dihedral_terms;
    for (const auto& d : p.impropers) k.impropers.insert(k.impropers.end(), d.begin(), d.end());
    k.improper_params = torsion_params(p.improper_params);
    k.improper_terms = p.max_improper_terms;
    // Urey-Bradley springs convert like bonds, harmonic impropers like angles.
    for (const auto& u : p.urey_bradleys)
        for (size_t a : u) k.urey_bradleys.push_back(static_cast<int32_t>(a));
    for (const auto& up : p.urey_bradley_params)
        k.urey_bradley_params.insert(k.urey_bradley_params.end(), {up[0] * L, up[1] * B});
    for (const auto& h : p.harmonic_impropers)
        for (size_t a : h) k.harmonic_impropers.push_back(static_cast<int32_t>(a));
    for (const auto& hp : p.harmonic_improper_params)
        k.harmonic_improper_params.insert(k.harmonic_improper_params.end(), {hp[0], hp[1] * E});
    for (const auto& q : p.pairs_14) k.pairs_14.insert(k.pairs_14.end(), q.begin(), q.end());
    for (const auto& x : p.exception_14_params)
        k.exception_14_params.insert(k.exception_14_params.end(), {x[0], x[1] * L, x[2] * E});
    for (const auto& c : p.cmap_torsions) k.cmap_torsions.insert(k.cmap_torsions.end(), c.begin(), c.end());
    k.cmap_indices.assign(p.cmap_indices.begin(), p.cmap_indices.end());
    // The count and size are recorded only when grids exist, and the size is read from the first
    // grid. All grids are concatenated and every energy is scaled.
    if (!p.cmap_energy_grids.empty()) {
        k.cmap_grid_count = p.cmap_energy_grids.size();
        k.cmap_grid_size = p.cmap_energy_grids.front().size;
        for (const auto& g : p.cmap_energy_grids)
            for (float e : g.energies) k.cmap_energy_grids.push_back(e * E);
    }
    k.atom_types = p.atom_types;
    k.num_parameterized = p.num_parameterized;
    k.num_skipped = p.num_skipped;
    out.parameters = std::move(k);
}

void attach_gaff_types(Attachments& out, const ProcessedStructure& s) {
    LOG_INFO(kLog, "Assigning GAFF atom types...");
    // The topology is rebuilt here rather than reused from attach_bonded_terms, so GAFF typing
    // works even when bonds were not requested.
    const auto topo = forcefield::structure_topology(s);
    out.gaff_atom_types = gaff::assign_gaff_types(s.raw.elements, topo);
}

void attach_features(Attachments& out, const ProcessedStructure& s, const core::OutputSpec& spec,
                     core::OutputFormatTarget target, const physics::MDParameters* params) {
    // This flag affects only the neighbour and RBF backbone; the force features always use the
    // fixed slot order.
    const bool o_before_cb = target == core::OutputFormatTarget::Mpnn;
    attach_chains(out, s);
    if (spec.compute_rbf) attach_neighbors_and_rbf(out, s, spec.rbf_num_neighbors, o_before_cb);
    if (spec.infer_bonds) attach_bonded_terms(out, s);
    attach_molecule_types(out, s);
    if (spec.compute_electrostatics) {
        attach_electrostatics(out, s);
        // The noise uses a constant seed, so identical input and options always get identical
        // noise.
        if (out.electrostatic_features && spec.electrostatics_noise)
            add_electrostatics_noise(*out.electrostatic_features, *spec.electrostatics_noise,
                                     kElectrostaticsNoiseSeed);
    }
    if (spec.compute_vdw) attach_vdw(out, s);
    // Without parameters a "gaff" force field asks for GAFF atom types.
    if (params) attach_forcefield_params(out, *params, spec.unit_system);
    else if (spec.force_field && lower(*spec.force_field) == "gaff") attach_gaff_types(out, s);
}

}  // namespace kalvane::pipeline
