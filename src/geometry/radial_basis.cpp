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
#include <cstring>

#include "util/parallel.hpp"

namespace kalvane::geometry {

namespace {

// exp(x) for x <= 0 in single precision within 2 ulp of the libm result
// (range reduction by ln 2, degree-6 polynomial, exponent by bit construction);
// results below the smallest normal float flush to 0. The vector form below
// performs exactly these operations lane by lane.
constexpr float kLog2e = 1.44269504088896341f;
constexpr float kLn2Hi = 0.693359375f, kLn2Lo = -2.12194440e-4f;
constexpr float kP0 = 1.9875691500e-4f, kP1 = 1.3981999507e-3f, kP2 = 8.3334519073e-3f, kP3 = 4.1665795894e-2f,
                kP4 = 1.6666665459e-1f, kP5 = 5.0000001201e-1f;

inline float exp_nonpositive(float x) {
    x = x < -88.0f ? -88.0f : x;
    const int n = static_cast<int>(x * kLog2e - 0.5f);  // round to nearest for x <= 0
    const float fn = static_cast<float>(n);
    const float r = (x - fn * kLn2Hi) - fn * kLn2Lo;
    float p = kP0;
    p = p * r + kP1;
    p = p * r + kP2;
    p = p * r + kP3;
    p = p * r + kP4;
    p = p * r + kP5;
    p = p * (r * r) + r + 1.0f;
    const float v = p * std::bit_cast<float>(static_cast<int32_t>((n + 127) << 23));
    const int32_t keep = n >= -126 ? -1 : 0;  // far below the normal range: 0
    return std::bit_cast<float>(std::bit_cast<int32_t>(v) & keep);
}

// The 16 centres of one distance as one generic vector: one AVX-512 register,
// two AVX2 or four SSE registers, depending on the clone being compiled.
typedef float V16f __attribute__((vector_size(64)));
typedef int32_t V16i __attribute__((vector_size(64)));
static_assert(kRbfCentres == 16);

// The 16 Gaussians of distance d into out; the same operations as exp_nonpositive per lane.
inline void gaussians(float d, const V16f& mu, float* out) {
    const V16f t = d - mu;
    V16f x = -(t * t) / 1.5625f;
    x = x < -88.0f ? V16f{} - 88.0f : x;
    const V16i n = __builtin_convertvector(x * kLog2e - 0.5f, V16i);
    const V16f fn = __builtin_convertvector(n, V16f);
    const V16f r = (x - fn * kLn2Hi) - fn * kLn2Lo;
    V16f p = V16f{} + kP0;
    p = p * r + kP1;
    p = p * r + kP2;
    p = p * r + kP3;
    p = p * r + kP4;
    p = p * r + kP5;
    p = p * (r * r) + r + 1.0f;
    const V16f v = p * reinterpret_cast<V16f>((n + 127) << 23);
    const V16i keep = n >= -126;  // lanes of -1 where kept
    const V16f g = reinterpret_cast<V16f>(reinterpret_cast<V16i>(v) & keep);
    std::memcpy(out, &g, sizeof g);
}

// Rows [r0, r1) of the feature array; every value of those rows is written
// (zeros for skipped slots and pairs), so `out` need not be initialised.
// Compiled for AVX-512, AVX2 and the baseline, chosen at load time; the kernel
// has no fused operations, so all versions give the same bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void rbf_rows(const float* bb, size_t n_res, const std::vector<std::vector<size_t>>& nbr, size_t K, size_t r0,
              size_t r1, float* out) {
    V16f mu;
    for (size_t c = 0; c < kRbfCentres; ++c) mu[c] = 2.0f + (20.0f * static_cast<float>(c)) / 15.0f;
    for (size_t i = r0; i < r1; ++i) {
        const float* ri = bb + i * 15;
        const size_t len = i < nbr.size() ? std::min(K, nbr[i].size()) : 0;
        for (size_t n = 0; n < K; ++n) {
            float* dst = out + (i * K + n) * kRbfFeatures;
            const size_t j = n < len ? nbr[i][n] : n_res;
            if (j >= n_res) {
                std::memset(dst, 0, kRbfFeatures * sizeof(float));
                continue;
            }
            const float* rj = bb + j * 15;
            for (size_t p = 0; p < kRbfPairs; ++p) {
                const float* a = ri + 3 * kRbfPairSlots[p][0];
                const float* b = rj + 3 * kRbfPairSlots[p][1];
                float* o = dst + p * kRbfCentres;
                if (std::isnan(a[0]) || std::isnan(b[0])) {
                    std::memset(o, 0, kRbfCentres * sizeof(float));
                    continue;
                }
                const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
                gaussians(std::sqrt((dx * dx + dy * dy) + dz * dz + 1e-6f), mu, o);
            }
        }
    }
}

}  // namespace

float rbf_exp(float x) { return exp_nonpositive(x); }

void compute_radial_basis_into(const std::vector<float>& bb, const std::vector<std::vector<size_t>>& nbr, size_t K,
                               float* out) {
    const size_t n_res = bb.size() / 15;
    if (n_res == 0 || K == 0) return;
    // Blocks of rows on worker threads once the array is large enough to pay
    // for them; each block writes its own rows only.
    constexpr size_t kRowsPerBlock = 16;
    const size_t blocks = (n_res + kRowsPerBlock - 1) / kRowsPerBlock;
    const size_t threads = n_res * K >= 2048 ? 0 : 1;
    util::parallel_for(
        blocks,
        [&](size_t b) {
            const size_t r0 = b * kRowsPerBlock, r1 = std::min(n_res, r0 + kRowsPerBlock);
            rbf_rows(bb.data(), n_res, nbr, K, r0, r1, out);
        },
        threads);
}

std::vector<float> compute_radial_basis(const std::vector<float>& bb, const std::vector<std::vector<size_t>>& nbr) {
    const size_t n_res = bb.size() / 15;
    if (n_res == 0 || nbr.empty() || nbr.front().empty()) return {};
    const size_t K = nbr.front().size();
    std::vector<float> out(n_res * K * kRbfFeatures);
    compute_radial_basis_into(bb, nbr, K, out.data());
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
