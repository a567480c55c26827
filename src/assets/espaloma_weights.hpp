// The compiled-in weight bundle of the partial-charge network ("EXPA" format,
// see core/chem/inference.hpp): the trained model of
// tools/charge_data/charge_model.expa, written into espaloma_weights.cpp by
// tools/gen_espaloma_weights.py (tools/train_charge_model.py retrains it).
#pragma once
#include <span>

namespace kalvane::assets {

std::span<const unsigned char> espaloma_weights();

}  // namespace kalvane::assets
