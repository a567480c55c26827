// The compiled-in weight bundle of the partial-charge network ("EXPA" format,
// see core/chem/inference.hpp). No trained bundle ships with this source tree:
// the span is empty until tools/gen_espaloma_weights.py writes one into
// espaloma_weights.cpp; until then the charge function reports the bundle as
// too short.
#pragma once
#include <span>

namespace kalvane::assets {

std::span<const unsigned char> espaloma_weights();

}  // namespace kalvane::assets
