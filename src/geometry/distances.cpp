/*
 * Computes the upper-triangle pairwise distance list. It first copies interleaved xyz into three
 * separate arrays, then fills one row per point i with the distances to all later points. Each row
 * runs four lanes at a time with SSE2 when compiled in and finishes the remainder in scalar code.
 * Both paths apply the minimum-image shift with the same rounding and the same addition order, so
 * a pair's distance does not depend on which path handled it. The box is used only when all three
 * lengths are finite and positive.
 */
#include "geometry/distances.hpp"

#include <cmath>
#include <cstdint>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kalvane::geometry {

namespace {
// Nearest integer with halves away from zero (the same value as roundf).
inline float round_half_away(float x) {
    // NaN fails this comparison and is returned unchanged. The bound also keeps the int32 cast
    // below in range.
    if (!(std::fabs(x) < 8388608.0f)) return x;  // integers already (or not finite)
    // Truncation toward zero, then a step away from zero when the fraction is at least a half: 2.5
    // gives t = 2 and diff = 0.5, so 3; -2.5 gives -3; 2.4 stays 2.
    float t = static_cast<float>(static_cast<int32_t>(x));
    float diff = x - t;
    if (diff >= 0.5f) t += 1.0f;
    else if (diff <= -0.5f) t -= 1.0f;
    return t;
}

#ifdef __SSE2__
// Four lanes of the same operations, in the same order, with IEEE single
// precision division and square root: results equal the scalar code.
inline __m128 round_half_away4(__m128 x) {
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    // Lanes flagged here, or as NaN below, keep x, so the conversion's result for them is
    // discarded, as in the scalar early return.
    __m128 big = _mm_cmpge_ps(_mm_and_ps(x, abs_mask), _mm_set1_ps(8388608.0f));
    __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(x));
    __m128 diff = _mm_sub_ps(x, t);
    // Comparison masks are all-one bits, so ANDing with 1.0f gives 1.0 or 0.0 per lane.
    __m128 up = _mm_and_ps(_mm_cmpge_ps(diff, _mm_set1_ps(0.5f)), _mm_set1_ps(1.0f));
    __m128 down = _mm_and_ps(_mm_cmple_ps(diff, _mm_set1_ps(-0.5f)), _mm_set1_ps(1.0f));
    t = _mm_sub_ps(_mm_add_ps(t, up), down);
    __m128 nan = _mm_cmpunord_ps(x, x);
    __m128 keep = _mm_or_ps(big, nan);
    // Per-lane select, keep ? x : t, built from AND, ANDNOT and OR.
    return _mm_or_ps(_mm_and_ps(keep, x), _mm_andnot_ps(keep, t));
}
#endif

// Distances from point i to points j = i+1..n-1, coordinates in separate arrays.
void row_distances(const float* xs, const float* ys, const float* zs, size_t i, size_t n, const float* L,
                   float* out) {
    const float xi = xs[i], yi = ys[i], zi = zs[i];
    // Row i covers only j > i, so out[0] is the pair (i, i+1).
    size_t j = i + 1;
#ifdef __SSE2__
    const __m128 vxi = _mm_set1_ps(xi), vyi = _mm_set1_ps(yi), vzi = _mm_set1_ps(zi);
    // The vector loop stops with fewer than four points left; the scalar loop continues from the
    // same j.
    for (; j + 4 <= n; j += 4) {
        __m128 dx = _mm_sub_ps(_mm_loadu_ps(xs + j), vxi);
        __m128 dy = _mm_sub_ps(_mm_loadu_ps(ys + j), vyi);
        __m128 dz = _mm_sub_ps(_mm_loadu_ps(zs + j), vzi);
        if (L) {
            const __m128 lx = _mm_set1_ps(L[0]), ly = _mm_set1_ps(L[1]), lz = _mm_set1_ps(L[2]);
            // With L = 10, d = 7 gives 0.7, which rounds to 1, so d becomes -3, the nearer image.
            dx = _mm_sub_ps(dx, _mm_mul_ps(lx, round_half_away4(_mm_div_ps(dx, lx))));
            dy = _mm_sub_ps(dy, _mm_mul_ps(ly, round_half_away4(_mm_div_ps(dy, ly))));
            dz = _mm_sub_ps(dz, _mm_mul_ps(lz, round_half_away4(_mm_div_ps(dz, lz))));
        }
        __m128 sq = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
        _mm_storeu_ps(out + (j - i - 1), _mm_sqrt_ps(sq));
    }
#endif
    for (; j < n; ++j) {
        float dx = xs[j] - xi, dy = ys[j] - yi, dz = zs[j] - zi;
        if (L) {
            dx = dx - L[0] * round_half_away(dx / L[0]);
            dy = dy - L[1] * round_half_away(dy / L[1]);
            dz = dz - L[2] * round_half_away(dz / L[2]);
        }
        // Grouped as (x + y) + z to match the vector path's addition order.
        out[j - i - 1] = std::sqrt((dx * dx + dy * dy) + dz * dz);
    }
}
}  // namespace

void pairwise_distances_mic_into(const float* p, size_t n, const std::array<float, 3>* box, float* out) {
    bool use_box = false;
    float L[3] = {0, 0, 0};
    if (box) {
        use_box = true;
        for (int k = 0; k < 3; ++k) {
            L[k] = (*box)[static_cast<size_t>(k)];
            // One unusable length turns the box off for all three axes.
            if (!(std::isfinite(L[k]) && L[k] > 0.0f)) use_box = false;
        }
    }
    // Per-axis arrays let the vector loop load four consecutive coordinates of one axis.
    std::vector<float> soa(3 * n);
    float *xs = soa.data(), *ys = xs + n, *zs = ys + n;
    for (size_t i = 0; i < n; ++i) {
        xs[i] = p[3 * i];
        ys[i] = p[3 * i + 1];
        zs[i] = p[3 * i + 2];
    }
    size_t o = 0;
    // The test i + 1 < n writes nothing for n = 0 or 1 without unsigned underflow.
    for (size_t i = 0; i + 1 < n; ++i) {
        row_distances(xs, ys, zs, i, n, use_box ? L : nullptr, out + o);
        // Row i holds n - i - 1 values. For n = 4 the rows start at 0, 3 and 5, giving 6 values.
        o += n - i - 1;
    }
}

std::vector<float> pairwise_distances_mic(const std::vector<std::array<float, 3>>& points,
                                          const std::array<float, 3>* box_lengths) {
    size_t n = points.size();
    std::vector<float> out(n < 2 ? 0 : n * (n - 1) / 2);
    pairwise_distances_mic_into(points.empty() ? nullptr : points.front().data(), n, box_lengths, out.data());
    return out;
}

}  // namespace kalvane::geometry
