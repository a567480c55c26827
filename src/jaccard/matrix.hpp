// Dense all-pairs matrices of a sketch store (n x n, row-major, float32).
// Rows are spread over worker threads; results do not depend on their number.
#pragma once
#include <vector>

#include "jaccard/sketch.hpp"

namespace kalvane::jaccard {

// How a row finds its intersection counts with the later sketches. Both give
// the same counts (so the same matrix); they differ only in speed:
//  - Merge: one linear merge per pair, cost ~ |A| + |B| for every pair.
//  - Postings: for each value of row i, walk the later sketches that hold it,
//    cost ~ the number of shared values, so unrelated pairs cost nothing.
//  - Auto: per row, whichever the sizes and posting counts say is cheaper.
enum class PairStrategy { Auto, Merge, Postings };

// 1 - Jaccard similarity; 0 on the diagonal, 1 against an empty sketch.
std::vector<float> pairwise_jaccard_distance(const SketchStore& store, size_t threads = 0,
                                             PairStrategy strategy = PairStrategy::Auto);

// [i][j] = fraction of sketch i's hashes found in sketch j; 1 on the diagonal.
std::vector<float> pairwise_containment(const SketchStore& store, size_t threads = 0,
                                        PairStrategy strategy = PairStrategy::Auto);

}  // namespace kalvane::jaccard
