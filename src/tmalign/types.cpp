/*
 * Implements the superposition constructors, the length-dependent distance scales and the counting
 * of aligned pairs, all in single precision.
 */
#include "tmalign/types.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kalvane::tmalign {

Superposition Superposition::identity() {
    Superposition s;
    s.rmsd = 0.0f;
    s.rotation = {{{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}}};
    s.translation = {0.0f, 0.0f, 0.0f};
    return s;
}

Superposition Superposition::failure() {
    Superposition s = identity();
    // An infinite rmsd is the failure marker that callers test, as get_initial5 does with
    // std::isinf.
    s.rmsd = std::numeric_limits<float>::infinity();
    return s;
}

namespace {
// 1.24·∛(L − 15) − 1.8 evaluated in single precision.
float base_d0(size_t length) {
    const float l = static_cast<float>(length) - 15.0f;
    return 1.24f * std::cbrt(l) - 1.8f;
}
}  // namespace

float d0_final(size_t length) {
    // Just above the cut, L = 22 gives 1.24·∛7 − 1.8 ≈ 0.57.
    if (length <= 21) return 0.5f;
    return std::max(base_d0(length), 0.5f);
}

SearchParams search_params(size_t lmin) {
    SearchParams p;
    // Below 20 residues d0 is fixed at 0.968; lmin = 20 gives 1.24·∛5 − 1.8 + 0.8 ≈ 1.12.
    p.d0 = lmin >= 20 ? base_d0(lmin) + 0.8f : 0.968f;
    p.d0_search = std::min(std::max(4.5f, p.d0), 8.0f);
    return p;
}

SearchParams final_search_params(size_t length) {
    SearchParams p;
    p.d0 = d0_final(length);
    p.d0_search = std::min(std::max(4.5f, p.d0), 8.0f);
    return p;
}

float score_d8(size_t length) {
    // L = 100 gives 1.5·100^0.3 + 3.5 ≈ 9.47.
    return 1.5f * std::pow(static_cast<float>(length), 0.3f) + 3.5f;
}

void collect_pairs(const Alignment& alignment, PointSpan x, PointSpan y, Points& xa, Points& ya) {
    xa.clear();
    ya.clear();
    for (const AlignEntry& e : alignment) {
        // Gap columns and indices outside either chain are skipped, so xa and ya stay
        // index-aligned.
        if (!is_pair(e, x.size(), y.size())) continue;
        xa.push_back(x[static_cast<size_t>(e.i)]);
        ya.push_back(y[static_cast<size_t>(e.j)]);
    }
}

size_t count_pairs(const Alignment& alignment, size_t xlen, size_t ylen) {
    size_t n = 0;
    for (const AlignEntry& e : alignment) n += is_pair(e, xlen, ylen) ? 1 : 0;
    return n;
}

}  // namespace kalvane::tmalign
