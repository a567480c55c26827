// Fixed-correspondence TM-scores of one query against many same-length candidates.
#pragma once
#include <vector>

#include "tmalign/types.hpp"

namespace kalvane::tmalign::parallel {

// Residue i of the query against residue i of every candidate; each score is
// get_score_fast over all residues with the final-score d0 of n_res. Throws
// AlignError (NoResidues for an empty query, TopologyMismatch for the first
// candidate of another length). Scores come back in candidate order.
std::vector<float> tm_scores_fixed_correspondence(PointSpan query, const std::vector<Points>& candidates);

// The same for candidates stored contiguously: n_frames frames of n_res points.
std::vector<float> tm_scores_fixed_correspondence(PointSpan query, PointSpan frames, size_t n_frames, size_t n_res);

}  // namespace kalvane::tmalign::parallel
