// Dense all-pairs matrices of a sketch store (n x n, row-major, float32).
// Rows are spread over worker threads; results do not depend on their number.
#pragma once
#include <vector>

#include "jaccard/sketch.hpp"

namespace kalvane::jaccard {

// 1 - Jaccard similarity; 0 on the diagonal, 1 against an empty sketch.
std::vector<float> pairwise_jaccard_distance(const SketchStore& store, size_t threads = 0);

// [i][j] = fraction of sketch i's hashes found in sketch j; 1 on the diagonal.
std::vector<float> pairwise_containment(const SketchStore& store, size_t threads = 0);

}  // namespace kalvane::jaccard
