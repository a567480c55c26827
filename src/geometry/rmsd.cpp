/*
 * Computes least-squares superposition RMSD between point sets matched by index. Each path sums a
 * 3 x 3 cross-covariance in double, passes it to optimal_rotation, then measures the residual of
 * the rotated first set against the second. kabsch_rmsd and rmsd_with_centering handle one pair.
 * FrameRmsd centres one query once and is then called per frame, serially or in parallel blocks.
 * Empty input or a failed rotation yields degenerate_rmsd: infinite RMSD with the identity
 * rotation.
 */
#include "geometry/rmsd.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "geometry/svd3.hpp"
#include "util/parallel.hpp"

namespace kalvane::geometry {
namespace {

// The centroid is summed in double and rounded to float once, so every point is shifted by the
// same float offset. n must be nonzero; callers guard it.
void center_into(const Point* p, size_t n, Point* out) {
    double c[3] = {0.0, 0.0, 0.0};
    for (size_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) c[k] += p[i][k];
    const float cf[3] = {static_cast<float>(c[0] / static_cast<double>(n)),
                         static_cast<float>(c[1] / static_cast<double>(n)),
                         static_cast<float>(c[2] / static_cast<double>(n))};
    for (size_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) out[i][k] = p[i][k] - cf[k];
}

// No centring happens here. h[r][c] sums a_r·b_c in double. If optimal_rotation fails, for example
// on non-finite sums, the result is degenerate. Otherwise the residual is summed in float using
// the float-rounded rotation.
RmsdResult kabsch_centered(const Point* a, const Point* b, size_t n) {
    if (n == 0) return degenerate_rmsd();
    Mat3d h{};
    double h00 = 0, h01 = 0, h02 = 0, h10 = 0, h11 = 0, h12 = 0, h20 = 0, h21 = 0, h22 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double a0 = a[i][0], a1 = a[i][1], a2 = a[i][2];
        const double b0 = b[i][0], b1 = b[i][1], b2 = b[i][2];
        h00 += a0 * b0; h01 += a0 * b1; h02 += a0 * b2;
        h10 += a1 * b0; h11 += a1 * b1; h12 += a1 * b2;
        h20 += a2 * b0; h21 += a2 * b1; h22 += a2 * b2;
    }
    h = {{{h00, h01, h02}, {h10, h11, h12}, {h20, h21, h22}}};
    Mat3d r;
    double trace;
    if (!optimal_rotation(h, r, trace)) return degenerate_rmsd();
    RmsdResult out;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out.rotation[i][j] = static_cast<float>(r[i][j]);
    const auto& R = out.rotation;
    float sum = -0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float x = a[i][0], y = a[i][1], z = a[i][2];
        const float dx = R[0][0] * x + R[0][1] * y + R[0][2] * z - b[i][0];
        const float dy = R[1][0] * x + R[1][1] * y + R[1][2] * z - b[i][1];
        const float dz = R[2][0] * x + R[2][1] * y + R[2][2] * z - b[i][2];
        sum += dx * dx + dy * dy + dz * dz;
    }
    out.rmsd = std::sqrt(sum / static_cast<float>(n));
    return out;
}

}  // namespace

RmsdResult degenerate_rmsd() {
    RmsdResult r;
    r.rmsd = std::numeric_limits<float>::infinity();
    r.rotation = {{{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}}};
    return r;
}

RmsdResult kabsch_rmsd(const std::vector<Point>& a, const std::vector<Point>& b) {
    // Mismatched lengths and empty input are rejected here, so kabsch_centered only sees equal,
    // non-empty sets.
    if (a.size() != b.size() || a.empty()) return degenerate_rmsd();
    return kabsch_centered(a.data(), b.data(), a.size());
}

std::vector<Point> centered(const std::vector<Point>& points) {
    std::vector<Point> out(points.size());
    // The guard keeps center_into from dividing by zero for an empty set.
    if (!points.empty()) center_into(points.data(), points.size(), out.data());
    return out;
}

RmsdResult rmsd_with_centering(const std::vector<Point>& a, const std::vector<Point>& b) {
    return kabsch_rmsd(centered(a), centered(b));
}

namespace {

// One query against many frames. The frame is read as its interleaved stream
// x0 y0 z0 x1 ...; the centred query is stored three times in the same layout
// (qx repeated over each point's three slots, and likewise qy, qz), so that
// lane-wise products give a_r·b_c for all three c at once. Partial sums are
// kept in float lanes for 64 points at a time and then added in double.
class FrameRmsd {
public:
    explicit FrameRmsd(const std::vector<Point>& query) : n_(query.size()), q_(centered(query)) {
        // Rounds 3n up to a multiple of 12 floats, one group of four points filling three SSE
        // loads, and zero-fills the rest; for n = 5, 15 becomes 24.
        const size_t padded = (3 * n_ + 11) / 12 * 12;
        for (auto* s : {&ax_, &ay_, &az_}) s->assign(padded, 0.0f);
        for (size_t i = 0; i < n_; ++i)
            for (int c = 0; c < 3; ++c) {
                ax_[3 * i + c] = q_[i][0];
                ay_[3 * i + c] = q_[i][1];
                az_[3 * i + c] = q_[i][2];
                // sum_a_ holds the centred query's component sums, which are near zero but not
                // exactly zero. operator() uses them to correct the raw-frame covariance for the
                // frame centroid.
                sum_a_[c] += q_[i][c];
            }
    }

    float operator()(const float* b) const {
        // Centroid and cross-covariance of the raw frame with the centred query.
        double sb[3] = {0, 0, 0};
        double h[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
        // Groups of four points go through SSE and the remaining n mod 4 points through the scalar
        // loop below. Without SSE2, g stays 0 and every point is handled by the scalar loop.
        const size_t groups = n_ / 4;
        size_t g = 0;
#if defined(__SSE2__)
        while (g < groups) {
            // At most 16 groups (64 points) accumulate in float lanes before being folded into the
            // double sums, which bounds the growth of float rounding.
            const size_t stop = std::min(groups, g + 16);
            __m128 s[3], hx[3], hy[3], hz[3];
            for (int m = 0; m < 3; ++m) s[m] = hx[m] = hy[m] = hz[m] = _mm_setzero_ps();
            for (; g < stop; ++g) {
                const size_t o = 12 * g;
                for (int m = 0; m < 3; ++m) {
                    // Multiplying ax_ by the frame stream lane by lane gives qx·b_c in the slot of
                    // component c, so hx accumulates row 0 of the covariance in scrambled lane
                    // order.
                    const __m128 v = _mm_loadu_ps(b + o + 4 * m);
                    s[m] = _mm_add_ps(s[m], v);
                    hx[m] = _mm_add_ps(hx[m], _mm_mul_ps(_mm_loadu_ps(ax_.data() + o + 4 * m), v));
                    hy[m] = _mm_add_ps(hy[m], _mm_mul_ps(_mm_loadu_ps(ay_.data() + o + 4 * m), v));
                    hz[m] = _mm_add_ps(hz[m], _mm_mul_ps(_mm_loadu_ps(az_.data() + o + 4 * m), v));
                }
            }
            unscramble(s, sb);
            unscramble(hx, h[0]);
            unscramble(hy, h[1]);
            unscramble(hz, h[2]);
        }
#endif
        for (size_t i = 4 * g; i < n_; ++i)
            for (int c = 0; c < 3; ++c) {
                const double v = b[3 * i + c];
                sb[c] += v;
                for (int r = 0; r < 3; ++r) h[r][c] += static_cast<double>(q_[i][r]) * v;
            }
        const double n = static_cast<double>(n_);
        const double cb[3] = {sb[0] / n, sb[1] / n, sb[2] / n};
        Mat3d hc;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) hc[r][c] = h[r][c] - sum_a_[r] * cb[c];
        Mat3d rot;
        double trace;
        // A NaN or infinity anywhere in the frame makes these sums non-finite, so optimal_rotation
        // fails and the frame gets +inf.
        if (!optimal_rotation(hc, rot, trace)) return degenerate_rmsd().rmsd;
        float R[3][3];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) R[r][c] = static_cast<float>(rot[r][c]);
        const float cbf[3] = {static_cast<float>(cb[0]), static_cast<float>(cb[1]), static_cast<float>(cb[2])};

        // Residual of the rotated query against the centred frame.
        double total = 0.0;
        g = 0;
#if defined(__SSE2__)
        __m128 rc0[3], rc1[3], rc2[3], bc[3];
        for (int m = 0; m < 3; ++m) {
            float p0[4], p1[4], p2[4], pb[4];
            for (int l = 0; l < 4; ++l) {
                // Lane l of vector m holds component (4m + l) mod 3, so each lane gets the
                // rotation row and frame centroid of that component, matching the stream layout.
                const int c = (4 * m + l) % 3;
                p0[l] = R[c][0];
                p1[l] = R[c][1];
                p2[l] = R[c][2];
                pb[l] = cbf[c];
            }
            rc0[m] = _mm_loadu_ps(p0);
            rc1[m] = _mm_loadu_ps(p1);
            rc2[m] = _mm_loadu_ps(p2);
            bc[m] = _mm_loadu_ps(pb);
        }
        while (g < groups) {
            const size_t stop = std::min(groups, g + 16);
            __m128 acc = _mm_setzero_ps();
            for (; g < stop; ++g) {
                const size_t o = 12 * g;
                for (int m = 0; m < 3; ++m) {
                    const __m128 rx = _mm_mul_ps(_mm_loadu_ps(ax_.data() + o + 4 * m), rc0[m]);
                    const __m128 ry = _mm_mul_ps(_mm_loadu_ps(ay_.data() + o + 4 * m), rc1[m]);
                    const __m128 rz = _mm_mul_ps(_mm_loadu_ps(az_.data() + o + 4 * m), rc2[m]);
                    const __m128 d = _mm_sub_ps(_mm_add_ps(_mm_add_ps(rx, ry), rz),
                                                _mm_sub_ps(_mm_loadu_ps(b + o + 4 * m), bc[m]));
                    acc = _mm_add_ps(acc, _mm_mul_ps(d, d));
                }
            }
            float lanes[4];
            _mm_storeu_ps(lanes, acc);
            total += (static_cast<double>(lanes[0]) + lanes[1]) + (static_cast<double>(lanes[2]) + lanes[3]);
        }
#endif
        for (size_t i = 4 * g; i < n_; ++i) {
            const Point& a = q_[i];
            for (int c = 0; c < 3; ++c) {
                // Scalar tail, or every point without SSE2: each component is computed with the
                // same float arithmetic, and its square is added to the double total.
                const float d = R[c][0] * a[0] + R[c][1] * a[1] + R[c][2] * a[2] - (b[3 * i + c] - cbf[c]);
                total += d * d;
            }
        }
        return static_cast<float>(std::sqrt(total / n));
    }

private:
#if defined(__SSE2__)
    // Lane l of vector m holds component (4m + l) mod 3 of the stream.
    static void unscramble(const __m128 v[3], double out[3]) {
        for (int m = 0; m < 3; ++m) {
            float lanes[4];
            _mm_storeu_ps(lanes, v[m]);
            for (int l = 0; l < 4; ++l) out[(4 * m + l) % 3] += lanes[l];
        }
    }
#endif

    size_t n_;
    std::vector<Point> q_;
    std::vector<float> ax_, ay_, az_;
    double sum_a_[3] = {0, 0, 0};
};

}  // namespace

std::vector<float> kabsch_rmsd_frames(const std::vector<Point>& query, const float* frames, size_t n_frames) {
    std::vector<float> out(n_frames);
    const size_t n = query.size();
    if (n == 0) {
        // With no points, every frame gets the degenerate +inf.
        for (float& v : out) v = degenerate_rmsd().rmsd;
        return out;
    }
    const FrameRmsd rmsd(query);
    // Frame f starts at f·3n floats; frames are evaluated in order on the calling thread.
    for (size_t f = 0; f < n_frames; ++f) out[f] = rmsd(frames + f * 3 * n);
    return out;
}

namespace {
// Index of the first non-finite value in [p, p + count), or count. The common
// all-finite case is one branch-free pass over the exponent bits.
size_t first_bad(const float* p, size_t count) {
    uint32_t bad = 0;
    for (size_t i = 0; i < count; ++i) {
        uint32_t bits;
        std::memcpy(&bits, p + i, sizeof bits);
        // A float is inf or NaN exactly when its exponent bits are all ones. OR-ing the flags
        // avoids a branch per value, and only a positive result pays for the second, locating
        // pass.
        bad |= static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
    }
    if (!bad) return count;
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(p[i])) return i;
    return count;
}
}  // namespace

CheckedFrameRmsd kabsch_rmsd_frames_checked(const std::vector<Point>& query, const float* frames,
                                            size_t n_frames) {
    CheckedFrameRmsd out;
    out.rmsd.resize(n_frames);
    const size_t n = query.size();
    if (n == 0) {
        for (float& v : out.rmsd) v = degenerate_rmsd().rmsd;
        return out;
    }
    const FrameRmsd rmsd(query);
    const size_t per_frame = 3 * n;
    // Blocks of frames large enough to amortise the claim, small enough to balance.
    const size_t block = std::max<size_t>(1, 16384 / per_frame);
    const size_t n_blocks = (n_frames + block - 1) / block;
    // Each block has one slot, where SIZE_MAX means clean. A task writes only its own slot and its
    // own frames' RMSDs, so no locking is needed.
    std::vector<size_t> bad(n_blocks, static_cast<size_t>(-1));
    util::parallel_for(n_blocks, [&](size_t b) {
        const size_t f0 = b * block, f1 = std::min(n_frames, f0 + block);
        const float* p = frames + f0 * per_frame;
        const size_t count = (f1 - f0) * per_frame;
        const size_t i = first_bad(p, count);
        // A block with any non-finite value skips all its RMSDs, which stay 0 from the resize, and
        // records the flat index of its first bad value.
        if (i < count) {
            bad[b] = f0 * per_frame + i;
            return;
        }
        for (size_t f = f0; f < f1; ++f) out.rmsd[f] = rmsd(frames + f * per_frame);
    });
    // Blocks are scanned in order and each recorded index is the first in its block, so the first
    // one found is the global first non-finite value.
    for (size_t v : bad)
        if (v != static_cast<size_t>(-1)) {
            out.first_non_finite = v;
            break;
        }
    return out;
}

}  // namespace kalvane::geometry
