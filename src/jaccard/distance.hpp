// Overlap of two sorted sketches by one linear merge.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace kalvane::jaccard {

// Number of matches of a merge of two ascending lists: equal heads count once
// and both advance, otherwise the smaller head advances. For lists without
// duplicates this is the size of the intersection.
uint64_t intersection_count(std::span<const int64_t> a, std::span<const int64_t> b);

// The same count for two strictly ascending lists (no duplicates), merged a
// block of values at a time with vector compares where the CPU has them.
uint64_t intersection_count_distinct(std::span<const int64_t> a, std::span<const int64_t> b);

// True when every value is greater than the one before it.
bool strictly_ascending(std::span<const int64_t> a);

struct Overlap {
    uint64_t intersection = 0;
    double frac_a = 0.0;   // I / |A| (0 when A is empty)
    double frac_b = 0.0;   // I / |B| (0 when B is empty)
    double jaccard = 0.0;  // I / (|A| + |B| - I) (0 when both are empty)
};

Overlap overlap(std::span<const int64_t> a, std::span<const int64_t> b);

}  // namespace kalvane::jaccard
