/*
 * Turns a structure into the per-residue arrays of a message-passing protein model.
 * project_file_to_mpnn_batch reads a file with the reader its format selects, keeps the first
 * model and one conformer, groups the residues, drops unknown-type rows that have no grid atom,
 * protonates at pH 7 and hands the result to project_to_mpnn_batch. That function optionally
 * perturbs the 5-atom backbone with seeded Gaussian noise and finds CA neighbours. It fills the
 * radial-basis features in parallel blocks, then writes residue labels, neighbour indices and
 * optional charge, sigma and epsilon triples.
 */
#include "pipeline/projection.hpp"

#include <algorithm>
#include <cmath>

#include "geometry/neighbors.hpp"
#include "geometry/radial_basis.hpp"
#include "io/foldcomp.hpp"
#include "io/mmcif.hpp"
#include "io/pdb.hpp"
#include "io/pqr.hpp"
#include "io/structure_format.hpp"
#include "io/xdr.hpp"
#include "pipeline/parse_structure.hpp"
#include "pipeline/selection.hpp"
#include "prep/protonation.hpp"
#include "util/chacha.hpp"
#include "util/parallel.hpp"
#include "util/text.hpp"

namespace kalvane::pipeline {

namespace {

// A FoldComp entry is decoded (so a broken file reports its own error) but its
// projection is refused: the entry holds the backbone trace only.
[[noreturn]] void read_foldcomp_for_projection(const std::string& path) {
    // The entry is decoded first, so a corrupt file reports its parsing error instead of the
    // not-implemented message.
    rethrow_staged<PipelineError>("FoldComp parsing failed", [&] { io::read_foldcomp(path); });
    throw PipelineError("FoldComp projection not yet implemented - use parse_structure instead");
}

}  // namespace

void gaussian_backbone_noise_5atom(std::vector<float>& bb, size_t n_residues, uint64_t seed, float sigma) {
    if (!(sigma > 0.0f)) return;
    auto rng = util::ChaChaStream::chacha12_from_seed(seed);
    // The shift keeps 24 bits, which a float mantissa holds exactly, so every draw lies on an even
    // grid in [0, 1); the largest is 1 - 2^-24.
    auto uniform = [&] { return static_cast<float>(rng.next_u32() >> 8) * 5.9604645e-08f; };  // 2^-24
    // Only complete 15-float rows are touched. For example, 10 residues with a 140-float buffer
    // perturbs just 9.
    const size_t n = std::min(n_residues, bb.size() / 15);
    for (size_t r = 0; r < n; ++r) {
        for (int slot = 0; slot < 5; ++slot) {
            float* p = &bb[r * 15 + slot * 3];
            // An absent atom is skipped before any draw, so the random values a later atom
            // receives depend on which earlier atoms are present.
            if (std::isnan(p[0])) continue;
            for (int k = 0; k < 3; ++k) {
                float u1 = uniform();
                float u2 = uniform();
                // ln(0) would displace the atom to infinity; the smallest
                // non-zero draw stands in for an exact zero.
                if (u1 == 0.0f) u1 = 5.9604645e-08f;
                // This is the cosine branch of Box-Muller: one standard normal per pair of
                // uniforms, with the sine partner discarded, so each coordinate consumes exactly
                // two draws.
                float g = std::cos(6.2831855f * u2) * std::sqrt(std::log(u1) * -2.0f);
                p[k] += g * sigma;
            }
        }
    }
}

MPNNBatchResult project_to_mpnn_batch(const core::processing::ProcessedStructure& s, size_t num_neighbors,
                                      bool noise, uint64_t seed, bool compute_physics, float sigma) {
    const size_t n = s.residues.size();
    if (n == 0) throw ProjectionError("No protein atoms found in structure");
    std::vector<float> bb = s.extract_backbone_coords(true);
    if (noise) gaussian_backbone_noise_5atom(bb, n, seed, sigma);
    // The CA positions come from s, not from the noisy bb, so neighbour lists are chosen on clean
    // coordinates while the features use the perturbed backbone.
    auto ca = s.extract_ca_coords();
    const geometry::NeighborSearch search(ca, num_neighbors);

    MPNNBatchResult r;
    r.n_residues = n;
    r.n_neighbors = search.neighbours_per_row();
    // K comes from the search rather than from num_neighbors, so every array stride below follows
    // what the search actually returns.
    const size_t K = r.n_neighbors;
    // The features are written once, straight into the result (no zero fill
    // first: the kernel writes every value).
    io::reserve_large(r.rbf_features, n * K * geometry::kRbfFeatures);
    r.rbf_features.resize(n * K * geometry::kRbfFeatures);
    // Neighbour lists and features block by block on the same thread: a row's
    // features need only its own list, so one parallel pass does both. Every row
    // is computed alone, so nothing depends on the split.
    std::vector<std::vector<size_t>> lists(n);
    constexpr size_t kRowsPerBlock = 16;
    // This is a ceiling division. For example, n = 40 gives 3 blocks, and the last one covers rows
    // 32 to 39.
    const size_t blocks = (n + kRowsPerBlock - 1) / kRowsPerBlock;
    util::parallel_for(
        blocks,
        [&](size_t b) {
            const size_t r0 = b * kRowsPerBlock, r1 = std::min(n, r0 + kRowsPerBlock);
            // Each block writes only its own rows of lists and its own slice of the features, so
            // blocks never touch the same entries.
            search.rows(r0, r1, lists);
            geometry::compute_radial_basis_rows(bb, lists, K, r0, r1, r.rbf_features.data());
        },
        n * K >= 2048 ? 0 : 1);
    r.aatype.resize(n);
    r.residue_index.resize(n);
    r.chain_index.resize(n);
    // Every residue of s is present, so the mask holds 1 throughout.
    r.mask.assign(n, 1.0f);
    for (size_t i = 0; i < n; ++i) {
        r.aatype[i] = static_cast<int32_t>(s.residues[i].restype);
        r.residue_index[i] = s.residues[i].res_id;
        r.chain_index[i] = s.chain_index_of(s.residues[i].chain_id);
    }
    // The zero fill means a row whose list is shorter than K is padded with index 0.
    r.neighbor_indices.assign(n * K, 0);
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < lists[i].size() && c < K; ++c)
            r.neighbor_indices[i * K + c] = static_cast<int32_t>(static_cast<uint32_t>(lists[i][c]));
    if (compute_physics) {
        auto q = s.extract_backbone_charges(true), sg = s.extract_backbone_sigmas(true),
             ep = s.extract_backbone_epsilons(true);
        std::vector<float> phys(n * 15);
        // This interleaves per-atom values: atom i (residue i / 5, slot i % 5) receives floats 3i
        // to 3i+2 as charge, sigma and epsilon, giving 15 floats per residue.
        for (size_t i = 0; i < n * 5; ++i) {
            phys[3 * i] = q[i];
            phys[3 * i + 1] = sg[i];
            phys[3 * i + 2] = ep[i];
        }
        r.physics_features = std::move(phys);
    }
    return r;
}

MPNNBatchResult project_file_to_mpnn_batch(const std::string& path, size_t num_neighbors,
                                           std::optional<float> noise_std, uint64_t seed, bool compute_physics) {
    core::ParsedStructure parsed;
    // reader is generic, so each format's parse function fits; the stage label names the reader in
    // the error.
    auto read = [&](const char* stage, auto&& reader) {
        rethrow_staged<PipelineError>(stage, [&] { parsed = reader(path); });
    };
    const io::StructureFormat format = io::structure_format(path);
    if (format == io::StructureFormat::Mmcif) {
        read("mmCIF parsing failed", io::parse_mmcif_file);
    } else if (format == io::StructureFormat::FoldComp && !util::ends_with_ignore_case(path, ".gz")) {
        read_foldcomp_for_projection(path);
    } else if (format == io::StructureFormat::Pqr) {
        read("PQR parsing failed", io::parse_pqr_structure);
    } else {
        read("PDB parsing failed", io::parse_pdb_file);
    }
    // With no model numbers, first defaults to 1 and all_of over the empty list is true, so the
    // whole table is moved as it is.
    uint32_t first = parsed.models.empty() ? 1 : parsed.models.front();
    // The first model only; a file of one model is taken as it is, without a copy.
    const bool one_model = std::all_of(parsed.models.begin(), parsed.models.end(), [&](uint32_t m) { return m == first; });
    core::RawAtomData table =
        one_model ? std::move(parsed.atoms) : core::filter_models(parsed.atoms, parsed.models, {first});
    // What remains of the parsed file is dropped before residue processing starts.
    parsed = {};
    core::keep_one_conformer(table);

    std::vector<core::processing::ProcessedStructure> one;
    one.push_back(rethrow_staged<PipelineError>(
        "Structure processing failed", [&] { return core::processing::from_raw(std::move(table)); }));
    // The function works on a list of models, so the single structure is wrapped in a one-element
    // vector.
    drop_rows_without_atoms(one);
    core::processing::ProcessedStructure s = std::move(one.front());
    // The pH is fixed at 7 here, independent of any OutputSpec.
    rethrow_staged<PipelineError>("Protonation logic failed", [&] { prep::determine_protonation_states(s, 7.0f); });
    return rethrow_staged<PipelineError>("Projection failed", [&] {
        // Noise is enabled whenever noise_std is set; a value of 0 still adds nothing, because the
        // noise function returns immediately for sigma <= 0.
        return project_to_mpnn_batch(s, num_neighbors, noise_std.has_value(), seed, compute_physics,
                                     noise_std.value_or(0.0f));
    });
}

}  // namespace kalvane::pipeline
