// Least-squares superposition of paired points.
#pragma once
#include "tmalign/types.hpp"

namespace kalvane::tmalign {

// Superposition carrying x onto y (pairs by position). Lists of different
// length, empty lists and non-finite input give Superposition::failure().
Superposition kabsch_superpose(PointSpan x, PointSpan y);

}  // namespace kalvane::tmalign
