// Weight bundle layout of the charge network: every block lands where the
// format puts it, bytes beyond the payload are ignored, and an unaligned
// bundle reads the same.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/chem/inference.hpp"

namespace kalvane::core::chem {
namespace {

std::vector<unsigned char> counting_bundle(size_t lead) {
    std::vector<unsigned char> b(lead + kEspalomaBundleSize + 5, 0xAB);
    unsigned char* p = b.data() + lead;
    std::memcpy(p, "EXPA", 4);
    const uint32_t header[2] = {1, 4};
    std::memcpy(p + 4, header, 8);
    for (size_t i = 0; i < kEspalomaValueCount; ++i) {
        const float v = static_cast<float>(i);
        std::memcpy(p + 12 + 4 * i, &v, 4);
    }
    return b;
}

TEST(EspalomaBundle, BlocksAtTheirOffsets) {
    for (size_t lead : {0u, 1u}) {
        auto bytes = counting_bundle(lead);
        auto w = EspalomaWeights::from_bytes({bytes.data() + lead, bytes.size() - lead});
        ASSERT_EQ(w.w_in.size(), 128u * 116u);
        EXPECT_EQ(w.w_in[0], 0.0f);
        EXPECT_EQ(w.w_in[116], 116.0f);  // row 1 starts after one row of 116 columns
        EXPECT_EQ(w.b_in[0], 14848.0f);
        ASSERT_EQ(w.layers.size(), 4u);
        for (size_t k = 0; k < 4; ++k) {
            EXPECT_EQ(w.layers[k].w_self[0], static_cast<float>(14976 + 32896 * k));
            EXPECT_EQ(w.layers[k].bias[0], static_cast<float>(31360 + 32896 * k));
            EXPECT_EQ(w.layers[k].w_neigh[0], static_cast<float>(31488 + 32896 * k));
            EXPECT_EQ(w.layers[k].w_neigh.back(), static_cast<float>(31488 + 32896 * k + 16383));
        }
        EXPECT_EQ(w.w_out[0], 146560.0f);
        EXPECT_EQ(w.b_out[0], 146816.0f);
        EXPECT_EQ(w.b_out[1], 146817.0f);
    }
}

// The compiled-in bundle is the trained one: full size, loadable, and it gives a
// molecule's charges summing to its total whatever num_graphs says beyond the
// ids in use (num_graphs bounds ids, it never sizes memory).
TEST(EspalomaBundle, CompiledInBundleRunsAndNumGraphsOnlyBounds) {
    const auto bytes = espaloma_bundle_bytes();
    ASSERT_EQ(bytes.size(), kEspalomaBundleSize);
    const auto w = EspalomaWeights::from_bytes(bytes);
    // water: O bonded to two hydrogens, features = element one-hot only
    std::vector<float> x(3 * kEspalomaFeatures, 0.0f);
    x[8] = 1.0f;
    x[kEspalomaFeatures + 1] = 1.0f;
    x[2 * kEspalomaFeatures + 1] = 1.0f;
    const std::vector<uint32_t> s = {0, 1, 0, 2}, r = {1, 0, 2, 0}, seg = {0, 0, 0};
    const auto q1 = infer_charges(w, x, s, r, seg, 1, {0.0f});
    const auto q_big = infer_charges(w, x, s, r, seg, size_t{1} << 62, {0.0f});
    ASSERT_EQ(q1.size(), 3u);
    EXPECT_EQ(q1, q_big);
    EXPECT_NEAR(q1[0] + q1[1] + q1[2], 0.0f, 1e-6f);
    EXPECT_EQ(q1[1], q1[2]);  // symmetric hydrogens
    EXPECT_THROW(infer_charges(w, x, s, r, {0, 0, 1}, 1, {0.0f, 0.0f}), ChargeInputError);
}

}  // namespace
}  // namespace kalvane::core::chem
