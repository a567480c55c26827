/*
 * Holds aligned pairs as six coordinate arrays, so the hot loops run over contiguous floats. load
 * and gather fill a Pairs, and kabsch reduces a range of it to sums accumulated in double. It
 * passes the centred cross-covariance to an optimal-rotation routine and derives RMSD and
 * translation from the same sums. distances_and_kernel then applies a superposition to every pair,
 * writing the squared distance and the TM kernel. Pairs::n must equal every vector's size, which
 * resize keeps.
 */
#include "tmalign/soa.hpp"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "geometry/svd3.hpp"

namespace kalvane::tmalign::soa {

void Pairs::resize(size_t count) {
    n = count;
    // All six arrays and n change together; the kernels read p.n and index every array by it.
    for (auto* v : {&x0, &x1, &x2, &y0, &y1, &y2}) v->resize(count);
}

void Pairs::load(PointSpan xa, PointSpan ya, size_t count) {
    // Both spans must hold at least count points.
    resize(count);
    for (size_t k = 0; k < count; ++k) {
        x0[k] = xa[k][0];
        x1[k] = xa[k][1];
        x2[k] = xa[k][2];
        y0[k] = ya[k][0];
        y1[k] = ya[k][1];
        y2[k] = ya[k][2];
    }
}

void Pairs::gather(const Pairs& from, std::span<const uint32_t> positions) {
    // Each position must be below from.n; a repeated position yields a repeated pair.
    resize(positions.size());
    for (size_t k = 0; k < positions.size(); ++k) {
        const uint32_t p = positions[k];
        x0[k] = from.x0[p];
        x1[k] = from.x1[p];
        x2[k] = from.x2[p];
        y0[k] = from.y0[p];
        y1[k] = from.y1[p];
        y2[k] = from.y2[p];
    }
}

namespace {

// Sums over the pairs, in double: Σx, Σy, Σ x_r·y_c, Σ|x|², Σ|y|².
struct Moments {
    double sx[3] = {0, 0, 0}, sy[3] = {0, 0, 0};
    double sxy[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    double sxx = 0, syy = 0;
};

Moments moments(const Pairs& p, size_t first, size_t count) {
    Moments m;
    const float* a[3] = {p.x0.data() + first, p.x1.data() + first, p.x2.data() + first};
    const float* b[3] = {p.y0.data() + first, p.y1.data() + first, p.y2.data() + first};
    // k is shared by the SIMD and scalar loops, so the scalar loop handles the odd tail, or every
    // pair without SSE2; count = 5 sends pairs 0 to 3 through SSE2 and pair 4 through the scalar
    // loop.
    size_t k = 0;
#if defined(__SSE2__)
    // Two pairs per step: float products are exact in double.
    __m128d sx[3], sy[3], sxy[3][3], sxx = _mm_setzero_pd(), syy = _mm_setzero_pd();
    for (int r = 0; r < 3; ++r) {
        sx[r] = sy[r] = _mm_setzero_pd();
        for (int c = 0; c < 3; ++c) sxy[r][c] = _mm_setzero_pd();
    }
    auto load2 = [](const float* q) {
        // 8-byte load without an alignment demand (floats are only 4-byte aligned).
        return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q))));
    };
    for (; k + 2 <= count; k += 2) {
        __m128d xa[3], yb[3];
        for (int r = 0; r < 3; ++r) {
            xa[r] = load2(a[r] + k);
            yb[r] = load2(b[r] + k);
            sx[r] = _mm_add_pd(sx[r], xa[r]);
            sy[r] = _mm_add_pd(sy[r], yb[r]);
            sxx = _mm_add_pd(sxx, _mm_mul_pd(xa[r], xa[r]));
            syy = _mm_add_pd(syy, _mm_mul_pd(yb[r], yb[r]));
        }
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) sxy[r][c] = _mm_add_pd(sxy[r][c], _mm_mul_pd(xa[r], yb[c]));
    }
    // Lanes are summed only at the end, so the addition order differs from the scalar loop, and
    // results can differ in the last bits between SSE2 and non-SSE2 builds.
    auto hsum = [](__m128d v) {
        double lanes[2];
        _mm_storeu_pd(lanes, v);
        return lanes[0] + lanes[1];
    };
    for (int r = 0; r < 3; ++r) {
        m.sx[r] = hsum(sx[r]);
        m.sy[r] = hsum(sy[r]);
        for (int c = 0; c < 3; ++c) m.sxy[r][c] = hsum(sxy[r][c]);
    }
    m.sxx = hsum(sxx);
    m.syy = hsum(syy);
#endif
    for (; k < count; ++k) {
        double xv[3], yv[3];
        for (int r = 0; r < 3; ++r) {
            xv[r] = a[r][k];
            yv[r] = b[r][k];
            m.sx[r] += xv[r];
            m.sy[r] += yv[r];
            m.sxx += xv[r] * xv[r];
            m.syy += yv[r] * yv[r];
        }
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) m.sxy[r][c] += xv[r] * yv[c];
    }
    return m;
}

}  // namespace

Superposition kabsch(const Pairs& p, size_t first, size_t count) {
    // An empty range, or one reaching past n, yields the failure value instead of reading out of
    // bounds.
    if (count == 0 || first + count > p.n) return Superposition::failure();
    const Moments m = moments(p, first, count);
    const double n = static_cast<double>(count);
    double cx[3], cy[3];
    for (int k = 0; k < 3; ++k) {
        cx[k] = m.sx[k] / n;
        cy[k] = m.sy[k] / n;
    }
    geometry::Mat3d h;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) h[r][c] = m.sxy[r][c] - n * cx[r] * cy[c];
    // These are the centred sums of squares, for example Σ|x|² − n·|cx|².
    const double ex = m.sxx - n * (cx[0] * cx[0] + cx[1] * cx[1] + cx[2] * cx[2]);
    const double ey = m.syy - n * (cy[0] * cy[0] + cy[1] * cy[1] + cy[2] * cy[2]);
    geometry::Mat3d r;
    double trace;
    if (!geometry::optimal_rotation(h, r, trace)) return Superposition::failure();
    Superposition s;
    // The squared RMSD is (ex + ey − 2·trace) / n, using the trace that optimal_rotation reports;
    // it is clamped at zero because cancellation can make it slightly negative.
    s.rmsd = static_cast<float>(std::sqrt(std::max(0.0, (ex + ey) / n - 2.0 * trace / n)));
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) s.rotation[i][j] = static_cast<float>(r[i][j]);
        // t = cy − R·cx carries the x centroid exactly onto the y centroid.
        s.translation[i] = static_cast<float>(cy[i] - (r[i][0] * cx[0] + r[i][1] * cx[1] + r[i][2] * cx[2]));
    }
    return s;
}

namespace {
// Compiled for AVX2 and the baseline; no fused operations, so the same bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
void kernel_loop(const Superposition& t, const float* __restrict a0, const float* __restrict a1,
                 const float* __restrict a2, const float* __restrict b0, const float* __restrict b1,
                 const float* __restrict b2, float* __restrict dd, float* __restrict kk, size_t n, float d02) {
    const auto& r = t.rotation;
    const float r00 = r[0][0], r01 = r[0][1], r02 = r[0][2], t0 = t.translation[0];
    const float r10 = r[1][0], r11 = r[1][1], r12 = r[1][2], t1 = t.translation[1];
    const float r20 = r[2][0], r21 = r[2][1], r22 = r[2][2], t2 = t.translation[2];
    for (size_t k = 0; k < n; ++k) {
        const float p0 = a0[k], p1 = a1[k], p2 = a2[k];
        // The summation order matches Superposition::apply, so these distances agree with the
        // point-by-point path in evaluate_tm_score.
        const float dx = ((r00 * p0 + t0) + r01 * p1) + r02 * p2 - b0[k];
        const float dy = ((r10 * p0 + t1) + r11 * p1) + r12 * p2 - b1[k];
        const float dz = ((r20 * p0 + t2) + r21 * p1) + r22 * p2 - b2[k];
        const float q = dx * dx + dy * dy + dz * dz;
        dd[k] = q;
        kk[k] = 1.0f / (q / d02 + 1.0f);
    }
}
}  // namespace

void distances_and_kernel(const Superposition& t, const Pairs& p, float d02, float* d2, float* ker) {
    // d2 and ker must each hold at least p.n floats.
    kernel_loop(t, p.x0.data(), p.x1.data(), p.x2.data(), p.y0.data(), p.y1.data(), p.y2.data(), d2, ker, p.n, d02);
}

}  // namespace kalvane::tmalign::soa
