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
// results below the smallest normal float flush to 0. The steps marked fused
// are single-rounding multiply-adds (std::fma); the vector forms below perform
// exactly these operations lane by lane.
constexpr float kLog2e = 1.44269504088896341f;
constexpr float kLn2Hi = 0.693359375f, kLn2Lo = -2.12194440e-4f;
constexpr float kP0 = 1.9875691500e-4f, kP1 = 1.3981999507e-3f, kP2 = 8.3334519073e-3f, kP3 = 4.1665795894e-2f,
                kP4 = 1.6666665459e-1f, kP5 = 5.0000001201e-1f;

inline float exp_nonpositive(float x) {
    x = x < -88.0f ? -88.0f : x;
    const int n = static_cast<int>(std::fma(x, kLog2e, -0.5f));  // fused; rounds to nearest for x <= 0
    const float fn = static_cast<float>(n);
    float r = std::fma(fn, -kLn2Hi, x);  // fused
    r = std::fma(fn, -kLn2Lo, r);        // fused
    float p = kP0;
    p = std::fma(p, r, kP1);  // fused, as the next four
    p = std::fma(p, r, kP2);
    p = std::fma(p, r, kP3);
    p = std::fma(p, r, kP4);
    p = std::fma(p, r, kP5);
    p = std::fma(p, r * r, r) + 1.0f;  // fused, then a plain addition
    const float v = p * std::bit_cast<float>(static_cast<int32_t>((n + 127) << 23));
    const int32_t keep = n >= -126 ? -1 : 0;  // far below the normal range: 0
    return std::bit_cast<float>(std::bit_cast<int32_t>(v) & keep);
}

// The Gaussian's exponent for a distance d from a centre: -(d - mu)^2 / 1.5625,
// computed as a product with -0.64 (the reciprocal of 1.5625, rounded).
constexpr float kNegInvWidth = -0.64f;

// Vectors of 8 and 16 lanes (GCC vector extensions): two 8-lane steps per
// distance on AVX2 and the baseline, one 16-lane step on AVX-512.
typedef float V8f __attribute__((vector_size(32)));
typedef int32_t V8i __attribute__((vector_size(32)));
typedef float V16f __attribute__((vector_size(64)));
typedef int32_t V16i __attribute__((vector_size(64)));
static_assert(kRbfCentres == 16);

// Baseline: the library's correctly rounded fmaf, lane by lane (the same bits
// as the fused instructions, more slowly; only for processors without them).
// The vectors pass between inlined functions only, so no calling convention
// for them is involved.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
namespace base {
using VF = V8f;
using VI = V8i;
__attribute__((always_inline)) inline VF fmadd(VF a, VF b, VF c) {
    VF r;
    for (size_t l = 0; l < 8; ++l) r[l] = std::fma(a[l], b[l], c[l]);
    return r;
}
#include "geometry/radial_basis_kernel.inc"
}  // namespace base
#pragma GCC diagnostic pop

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define KALVANE_RBF_DISPATCH 1
namespace avx2 {
#pragma GCC push_options
#pragma GCC target("avx2,fma")
using VF = V8f;
using VI = V8i;
__attribute__((always_inline)) inline VF fmadd(VF a, VF b, VF c) { return __builtin_ia32_vfmaddps256(a, b, c); }
#include "geometry/radial_basis_kernel.inc"
#pragma GCC pop_options
}  // namespace avx2

namespace avx512 {
#pragma GCC push_options
#pragma GCC target("avx512f")
using VF = V16f;
using VI = V16i;
__attribute__((always_inline)) inline VF fmadd(VF a, VF b, VF c) {
    return __builtin_ia32_vfmaddps512_mask(a, b, c, static_cast<unsigned short>(-1), 4);
}
#include "geometry/radial_basis_kernel.inc"
#pragma GCC pop_options
}  // namespace avx512
#endif

void rbf_rows(const float* bb, size_t n_res, const std::vector<std::vector<size_t>>& nbr, size_t K, size_t r0,
              size_t r1, float* out) {
#ifdef KALVANE_RBF_DISPATCH
    static const bool has_avx512 = __builtin_cpu_supports("avx512f");
    static const bool has_avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (has_avx512) return avx512::rbf_rows_impl(bb, n_res, nbr, K, r0, r1, out);
    if (has_avx2) return avx2::rbf_rows_impl(bb, n_res, nbr, K, r0, r1, out);
#endif
    base::rbf_rows_impl(bb, n_res, nbr, K, r0, r1, out);
}

}  // namespace

bool compute_radial_basis_rows_on(RbfInstructionSet set, const std::vector<float>& bb,
                                  const std::vector<std::vector<size_t>>& nbr, size_t K, size_t r0, size_t r1,
                                  float* out) {
    const size_t n_res = bb.size() / 15;
    r1 = std::min(r1, n_res);
    switch (set) {
        case RbfInstructionSet::Baseline:
            base::rbf_rows_impl(bb.data(), n_res, nbr, K, r0, r1, out);
            return true;
#ifdef KALVANE_RBF_DISPATCH
        case RbfInstructionSet::Avx2Fma:
            if (!(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))) return false;
            avx2::rbf_rows_impl(bb.data(), n_res, nbr, K, r0, r1, out);
            return true;
        case RbfInstructionSet::Avx512:
            if (!__builtin_cpu_supports("avx512f")) return false;
            avx512::rbf_rows_impl(bb.data(), n_res, nbr, K, r0, r1, out);
            return true;
#endif
        default:
            return false;
    }
}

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
