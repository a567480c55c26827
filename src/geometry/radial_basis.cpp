// No code here inspects floating-point exception flags; telling GCC so lets it
// turn the clamps of the exponential into vector selects.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-trapping-math")
#endif
#include "geometry/radial_basis.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace kalvane::geometry {

namespace {

// exp(x) for x <= 0 in single precision within 2 ulp of the libm result
// (range reduction by ln 2, degree-6 polynomial, exponent by bit construction).
// Written without calls or branches so the 16 centres of a pair vectorise;
// results below the smallest normal float flush to 0.
inline float exp_nonpositive(float x) {
    constexpr float kLog2e = 1.44269504088896341f;
    constexpr float kLn2Hi = 0.693359375f, kLn2Lo = -2.12194440e-4f;
    x = x < -88.0f ? -88.0f : x;
    const int n = static_cast<int>(x * kLog2e - 0.5f);  // round to nearest for x <= 0
    const float fn = static_cast<float>(n);
    const float r = (x - fn * kLn2Hi) - fn * kLn2Lo;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * (r * r) + r + 1.0f;
    const float v = p * std::bit_cast<float>(static_cast<int32_t>((n + 127) << 23));
    const int32_t keep = n >= -126 ? -1 : 0;  // far below the normal range: 0
    return std::bit_cast<float>(std::bit_cast<int32_t>(v) & keep);
}

// The 16 Gaussians of one distance.
inline void gaussians(float d, const float* __restrict mu, float* __restrict out) {
    for (size_t c = 0; c < kRbfCentres; ++c) {
        const float t = d - mu[c];
        out[c] = exp_nonpositive(-(t * t) / 1.5625f);
    }
}

}  // namespace

float rbf_exp(float x) { return exp_nonpositive(x); }

// Compiled twice: for AVX2 machines (chosen at load time) and for the baseline.
// Without FMA the two versions perform the same operations, so results agree
// bit for bit; AVX2 only widens the 16-centre loop.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
std::vector<float> compute_radial_basis(const std::vector<float>& bb, const std::vector<std::vector<size_t>>& nbr) {
    const size_t n_res = bb.size() / 15;
    if (n_res == 0 || nbr.empty() || nbr.front().empty()) return {};
    const size_t K = nbr.front().size();
    std::vector<float> out(n_res * K * kRbfFeatures, 0.0f);
    float mu[kRbfCentres];
    for (size_t c = 0; c < kRbfCentres; ++c) mu[c] = 2.0f + (20.0f * static_cast<float>(c)) / 15.0f;
    const size_t rows = std::min(n_res, nbr.size());
    for (size_t i = 0; i < rows; ++i) {
        const float* ri = &bb[i * 15];
        const size_t len = std::min(K, nbr[i].size());
        for (size_t n = 0; n < len; ++n) {
            const size_t j = nbr[i][n];
            if (j >= n_res) continue;
            const float* rj = &bb[j * 15];
            float* dst = &out[(i * K + n) * kRbfFeatures];
            for (size_t p = 0; p < kRbfPairs; ++p) {
                const float* a = ri + 3 * kRbfPairSlots[p][0];
                const float* b = rj + 3 * kRbfPairSlots[p][1];
                if (std::isnan(a[0]) || std::isnan(b[0])) continue;
                float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
                float d = std::sqrt((dx * dx + dy * dy) + dz * dz + 1e-6f);
                gaussians(d, mu, dst + p * kRbfCentres);
            }
        }
    }
    return out;
}

RbfResult compute_radial_basis_with_shape(const std::vector<float>& bb,
                                          const std::vector<std::vector<size_t>>& nbr) {
    const size_t n_res = bb.size() / 15;
    const size_t K = nbr.empty() ? 0 : nbr.front().size();
    RbfResult r{compute_radial_basis(bb, nbr), {n_res, K, kRbfFeatures}};
    if (r.values.empty()) r.values.assign(n_res * K * kRbfFeatures, 0.0f);
    return r;
}

}  // namespace kalvane::geometry
