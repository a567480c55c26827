// Partial charges of small molecules from a graph network: an input layer and
// four mean-aggregating GraphSAGE layers predict per-atom electronegativity
// and hardness from 116 precomputed features per atom; a closed-form charge
// equilibration then makes each molecule's charges sum to its total charge.
//
// Weight bundle (little-endian): "EXPA", u32 version 1, u32 layer count 4,
// then 146 818 f32 values: w_in (128 x 116), b_in (128), per layer w_self
// (128 x 128), bias (128), w_neigh (128 x 128), then w_out (2 x 128), b_out (2).
// Matrices are row-major; row r produces output unit r.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "util/error.hpp"

namespace kalvane::core::chem {

KALVANE_DEFINE_ERROR(WeightBundleError);
KALVANE_DEFINE_ERROR(ChargeInputError);

inline constexpr size_t kEspalomaFeatures = 116;
inline constexpr size_t kEspalomaHidden = 128;
inline constexpr size_t kEspalomaLayers = 4;
inline constexpr size_t kEspalomaValueCount = 146818;
inline constexpr size_t kEspalomaBundleSize = 12 + 4 * kEspalomaValueCount;  // 587 284 bytes

struct SAGEWeights {
    std::vector<float> w_self;   // 128 x 128
    std::vector<float> bias;     // 128
    std::vector<float> w_neigh;  // 128 x 128
    std::vector<float> wt_self, wt_neigh;  // the same, transposed (input-major; filled by from_bytes)
};

struct EspalomaWeights {
    std::vector<float> w_in;  // 128 x 116
    std::vector<float> b_in;  // 128
    std::vector<SAGEWeights> layers;
    std::vector<float> w_out;  // 2 x 128
    std::vector<float> b_out;  // 2
    std::vector<float> wt_in, wt_out;  // w_in and w_out transposed (input-major; filled by from_bytes)

    // Throws WeightBundleError with the bundle's defect.
    static EspalomaWeights from_bytes(std::span<const unsigned char> bytes);
};

// The bundle to use: the file named by the environment variable
// KALVANE_ESPALOMA_WEIGHTS when it is set (for weights kept outside the
// module), else the compiled-in bundle. Throws WeightBundleError when the file
// cannot be read, including when the name is a directory.
std::vector<unsigned char> espaloma_bundle_bytes();

// The weights of that bundle, decoded. The compiled-in bundle is decoded once;
// a file is read on every call (it may have changed) and decoded again only
// when its bytes differ from the last file's. Throws WeightBundleError.
std::shared_ptr<const EspalomaWeights> espaloma_weights_in_use();

// features: N x 116 row-major. Edges are directed (sender -> receiver); only the
// first min(|senders|, |receivers|) are used. Throws ChargeInputError for an
// index outside its range instead of reading out of bounds. num_graphs only
// bounds the segment ids; no allocation is sized by it.
std::vector<float> infer_charges(const EspalomaWeights& weights, const std::vector<float>& features,
                                 const std::vector<uint32_t>& senders, const std::vector<uint32_t>& receivers,
                                 const std::vector<uint32_t>& segment_ids, size_t num_graphs,
                                 const std::vector<float>& total_charges);

}  // namespace kalvane::core::chem
