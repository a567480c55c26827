// Projection of a processed structure into the per-residue arrays of a
// message-passing protein model, with reproducible Gaussian backbone noise.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/processing/residues.hpp"
#include "util/raw_vector.hpp"

namespace kalvane::pipeline {

struct MPNNBatchResult {
    std::vector<int32_t> aatype;
    std::vector<int32_t> residue_index;
    std::vector<int32_t> chain_index;
    std::vector<float> mask;
    util::RawVector<float> rbf_features;  // n_residues x n_neighbors x 400
    std::vector<int32_t> neighbor_indices;  // n_residues x n_neighbors
    std::optional<std::vector<float>> physics_features;  // n_residues x 15
    size_t n_residues = 0;
    size_t n_neighbors = 0;
};

// Adds N(0, sigma^2) to every present backbone coordinate (15 floats per residue,
// slots N, CA, C, O, CB; NaN x = absent, consumes no draws). sigma <= 0: no-op.
void gaussian_backbone_noise_5atom(std::vector<float>& backbone, size_t n_residues, uint64_t seed, float sigma);

// Throws ProjectionError("No protein atoms found in structure") without residues.
MPNNBatchResult project_to_mpnn_batch(const core::processing::ProcessedStructure& s, size_t num_neighbors,
                                      bool noise, uint64_t seed, bool compute_physics, float sigma);

// The whole file-to-batch path (reader by suffix, first model, residues,
// protonation at pH 7, projection). Errors carry the complete message.
MPNNBatchResult project_file_to_mpnn_batch(const std::string& path, size_t num_neighbors,
                                           std::optional<float> noise_std, uint64_t seed, bool compute_physics);

}  // namespace kalvane::pipeline
