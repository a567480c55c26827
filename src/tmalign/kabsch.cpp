/*
 * Checks that both lists are equal and non-empty, then runs Kabsch on a reused per-thread buffer.
 */
#include "tmalign/kabsch.hpp"

#include "tmalign/soa.hpp"

namespace kalvane::tmalign {

Superposition kabsch_superpose(PointSpan x, PointSpan y) {
    if (x.size() != y.size() || x.empty()) return Superposition::failure();
    thread_local soa::Pairs pairs;
    pairs.load(x, y, x.size());
    return soa::kabsch(pairs);
}

}  // namespace kalvane::tmalign
