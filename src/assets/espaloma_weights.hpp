// The compiled-in weight bundle of the partial-charge network ("EXPA" format,
// see core/chem/inference.hpp). No trained bundle ships with this source tree:
// the span is empty until one is generated into espaloma_weights.cpp, and the
// charge function then reports the bundle as too short.
#pragma once
#include <span>

namespace kalvane::assets {

std::span<const unsigned char> espaloma_weights();

}  // namespace kalvane::assets
