#include "assets/espaloma_weights.hpp"

namespace kalvane::assets {

// Empty: trained weights are not part of this source tree.
std::span<const unsigned char> espaloma_weights() { return {}; }

}  // namespace kalvane::assets
