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

// Generic vectors of 8 and 16 lanes; the kernel below is written once for
// both and compiled per instruction set (two 8-lane steps per distance on AVX2
// and the baseline, one 16-lane step on AVX-512).
typedef float V8f __attribute__((vector_size(32)));
typedef int32_t V8i __attribute__((vector_size(32)));
typedef float V16f __attribute__((vector_size(64)));
typedef int32_t V16i __attribute__((vector_size(64)));
static_assert(kRbfCentres == 16);

// The 16 Gaussians of each of N distances into out (16 values per distance);
// the same operations as exp_nonpositive, lane by lane. The N distances' chains
// of dependent steps are interleaved step by step, so they overlap in the core
// instead of each waiting for the previous one.
template <typename VF, typename VI, size_t N>
__attribute__((always_inline)) inline void gaussians(const float* d, const float* mu_all, float* out) {
    constexpr size_t W = sizeof(VF) / sizeof(float);
    constexpr size_t M = kRbfCentres / W;  // vectors per distance
    constexpr size_t Q = N * M;
    VF x[Q], r[Q], p[Q];
    VI n[Q];
    for (size_t q = 0; q < Q; ++q) {
        VF mu;
        std::memcpy(&mu, mu_all + (q % M) * W, sizeof mu);
        const VF t = d[q / M] - mu;
        x[q] = -(t * t) / 1.5625f;
    }
    const VF lo = VF{} - 88.0f;
    for (size_t q = 0; q < Q; ++q) {
        x[q] = x[q] < lo ? lo : x[q];
        n[q] = __builtin_convertvector(x[q] * kLog2e - 0.5f, VI);
        const VF fn = __builtin_convertvector(n[q], VF);
        r[q] = (x[q] - fn * kLn2Hi) - fn * kLn2Lo;
        p[q] = VF{} + kP0;
    }
    for (size_t q = 0; q < Q; ++q) p[q] = p[q] * r[q] + kP1;
    for (size_t q = 0; q < Q; ++q) p[q] = p[q] * r[q] + kP2;
    for (size_t q = 0; q < Q; ++q) p[q] = p[q] * r[q] + kP3;
    for (size_t q = 0; q < Q; ++q) p[q] = p[q] * r[q] + kP4;
    for (size_t q = 0; q < Q; ++q) p[q] = p[q] * r[q] + kP5;
    for (size_t q = 0; q < Q; ++q) {
        p[q] = p[q] * (r[q] * r[q]) + r[q] + 1.0f;
        const VF v = p[q] * reinterpret_cast<VF>((n[q] + 127) << 23);
        const VI keep = n[q] >= -126;  // lanes of -1 where kept
        const VF g = reinterpret_cast<VF>(reinterpret_cast<VI>(v) & keep);
        std::memcpy(out + q * W, &g, sizeof g);
    }
}

// Rows [r0, r1) of the feature array; every value of those rows is written
// (zeros for skipped slots and pairs), so `out` need not be initialised.
template <typename VF, typename VI>
__attribute__((always_inline)) inline void rbf_rows_impl(const float* bb, size_t n_res,
                                                         const std::vector<std::vector<size_t>>& nbr, size_t K,
                                                         size_t r0, size_t r1, float* out) {
    float mu[kRbfCentres];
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
            float dist[kRbfPairs];
            bool absent[kRbfPairs];
            for (size_t p = 0; p < kRbfPairs; ++p) {
                const float* a = ri + 3 * kRbfPairSlots[p][0];
                const float* b = rj + 3 * kRbfPairSlots[p][1];
                absent[p] = std::isnan(a[0]) || std::isnan(b[0]);
                const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
                dist[p] = absent[p] ? 0.0f : std::sqrt((dx * dx + dy * dy) + dz * dz + 1e-6f);
            }
            static_assert(kRbfPairs % 5 == 0);
            for (size_t p = 0; p < kRbfPairs; p += 5) gaussians<VF, VI, 5>(dist + p, mu, dst + p * kRbfCentres);
            for (size_t p = 0; p < kRbfPairs; ++p)
                if (absent[p]) std::memset(dst + p * kRbfCentres, 0, kRbfCentres * sizeof(float));
        }
    }
}

// The kernel has no fused operations, so every version gives the same bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define KALVANE_RBF_DISPATCH 1
__attribute__((target("avx512f"))) void rbf_rows_avx512(const float* bb, size_t n_res,
                                                        const std::vector<std::vector<size_t>>& nbr, size_t K,
                                                        size_t r0, size_t r1, float* out) {
    rbf_rows_impl<V16f, V16i>(bb, n_res, nbr, K, r0, r1, out);
}
__attribute__((target_clones("avx2", "default")))
#endif
void rbf_rows_8(const float* bb, size_t n_res, const std::vector<std::vector<size_t>>& nbr, size_t K, size_t r0,
                size_t r1, float* out) {
    rbf_rows_impl<V8f, V8i>(bb, n_res, nbr, K, r0, r1, out);
}

void rbf_rows(const float* bb, size_t n_res, const std::vector<std::vector<size_t>>& nbr, size_t K, size_t r0,
              size_t r1, float* out) {
#ifdef KALVANE_RBF_DISPATCH
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    if (avx512) return rbf_rows_avx512(bb, n_res, nbr, K, r0, r1, out);
#endif
    rbf_rows_8(bb, n_res, nbr, K, r0, r1, out);
}

}  // namespace

float rbf_exp(float x) { return exp_nonpositive(x); }

void compute_radial_basis_rows(const std::vector<float>& bb, const std::vector<std::vector<size_t>>& nbr, size_t K,
                               size_t r0, size_t r1, float* out) {
    const size_t n_res = bb.size() / 15;
    if (K == 0) return;
    rbf_rows(bb.data(), n_res, nbr, K, r0, std::min(r1, n_res), out);
}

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
