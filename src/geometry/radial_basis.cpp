#include "geometry/radial_basis.hpp"

#include <cmath>

namespace kalvane::geometry {

std::vector<float> compute_radial_basis(const std::vector<float>& bb, const std::vector<std::vector<size_t>>& nbr) {
    const size_t n_res = bb.size() / 15;
    if (n_res == 0 || nbr.empty() || nbr.front().empty()) return {};
    const size_t K = nbr.front().size();
    std::vector<float> out(n_res * K * kRbfFeatures, 0.0f);
    float mu[kRbfCentres];
    for (size_t c = 0; c < kRbfCentres; ++c) mu[c] = 2.0f + (20.0f * static_cast<float>(c)) / 15.0f;
    const float inv_width = 1.0f / 1.5625f;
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
                float* v = dst + p * kRbfCentres;
                for (size_t c = 0; c < kRbfCentres; ++c) {
                    float t = d - mu[c];
                    v[c] = std::exp(-(t * t) * inv_width);
                }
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
