// Pair lists in structure-of-arrays form and the vectorisable kernels on them:
// least-squares superposition from the pair moments and the per-pair squared
// distance / TM kernel under a superposition.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "tmalign/types.hpp"

namespace kalvane::tmalign::soa {

struct Pairs {
    size_t n = 0;
    std::vector<float> x0, x1, x2, y0, y1, y2;

    void load(PointSpan xa, PointSpan ya, size_t count);
    // The pairs at `positions` of `from`, in order.
    void gather(const Pairs& from, std::span<const uint32_t> positions);
    void resize(size_t count);
};

// Superposition carrying the x side of pairs [first, first + count) onto the y side
// (Superposition::failure() for no pairs or non-finite input).
Superposition kabsch(const Pairs& p, size_t first, size_t count);
inline Superposition kabsch(const Pairs& p) { return kabsch(p, 0, p.n); }

// d2[k] = |T·x_k − y_k|² and ker[k] = 1/(d2[k]/d0² + 1) for every pair.
void distances_and_kernel(const Superposition& t, const Pairs& p, float d02, float* d2, float* ker);

}  // namespace kalvane::tmalign::soa
