#include "tmalign/nwdp_tm.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kalvane::tmalign {

namespace {
// Move chosen when a cell was filled; enough to replay the traceback exactly
// (a cell not reached from the diagonal is re-decided by the same up <= left test).
enum Move : uint8_t { kDiag = 0, kLeft = 1, kUp = 2 };

// The fill runs over blocks of W rows at once, one row per vector lane. Row r
// of a block handles column t - r at step t (the rows are skewed by one column),
// so at every step each lane finds what it needs in the previous two steps'
// results of its own lane (left) and of the lane above (up, diagonal); only the
// first lane reads the row above the block, only the last lane's values are
// kept for the next block. Every cell performs exactly the scalar rules:
//   diag = val[i-1][j-1] + s(i-1, j-1), up = open[i-1][j], left = open[i][j-1];
//   up <= diag and left <= diag: diagonal (open = diag + g); else up <= left:
//   left; else up. ("open" is the value a gap leaving the cell starts from.)
// The moves of a step are two lane bitmasks in one 16-bit word (block b,
// step t): bit r of the low byte set when lane r took the diagonal, bit r of
// the high byte when up <= left (the left move when not diagonal).
template <typename VF>
struct Lanes {
    static constexpr size_t W = sizeof(VF) / sizeof(float);
};

typedef float V4f __attribute__((vector_size(16)));
typedef int32_t V4i __attribute__((vector_size(16)));
typedef float V8f __attribute__((vector_size(32)));
typedef int32_t V8i __attribute__((vector_size(32)));

// Bit r set when lane r of the comparison result is set.
#if defined(__x86_64__)
inline uint32_t lane_bits(V4i m) { return static_cast<uint32_t>(_mm_movemask_ps(reinterpret_cast<__m128>(m))); }
inline uint32_t lane_bits(V8i m) {
    V4i lo, hi;
    std::memcpy(&lo, &m, sizeof lo);
    std::memcpy(&hi, reinterpret_cast<const char*>(&m) + sizeof lo, sizeof hi);
    return lane_bits(lo) | (lane_bits(hi) << 4);
}
#else
template <typename VI>
inline uint32_t lane_bits(VI m) {
    uint32_t bits = 0;
    for (size_t r = 0; r < sizeof(VI) / sizeof(int32_t); ++r) bits |= (m[r] != 0 ? 1u : 0u) << r;
    return bits;
}
#endif

// {x, v[0], ..., v[W-2]}: every lane moves up by one and x enters lane 0
// (a constant permutation, which GCC and clang both accept).
inline V4f shift_in(V4f v, float x) { return __builtin_shufflevector(v, V4f{} + x, 4, 0, 1, 2); }
inline V8f shift_in(V8f v, float x) { return __builtin_shufflevector(v, V8f{} + x, 8, 0, 1, 2, 3, 4, 5, 6); }

// One block of rows (the first one being row i0 of the matrix). scores(t, s)
// sets lane r's pair score s(i0 + r - 1, t - r - 1) for step t (any value for
// lanes outside the matrix: their results are never used). prev_val/prev_open
// hold the row above the block and receive the block's last row.
template <typename VF, typename VI, typename Scores>
__attribute__((always_inline)) inline void fill_block(size_t len2, float gap, float* prev_val, float* prev_open,
                                                      uint16_t* mv, const Scores& scores) {
    constexpr size_t W = Lanes<VF>::W;
    VI lane;
    for (size_t r = 0; r < W; ++r) lane[r] = static_cast<int32_t>(r);
    VF val1 = {}, val2 = {}, open1 = {};
    const size_t last = len2 + W - 1;
    for (size_t t = 1; t <= last; ++t) {
        const float up0 = t <= len2 ? prev_open[t] : 0.0f;
        const float diag0 = t <= len2 ? prev_val[t - 1] : 0.0f;
        const VF up = shift_in(open1, up0);
        VF s;
        scores(t, s);
        const VF diag = shift_in(val2, diag0) + s;
        const VF left = open1;
        const VI d = (up <= diag) & (left <= diag);
        const VI l = up <= left;
        const VF other = l ? left : up;
        VF val = d ? diag : other;
        VF open = d ? diag + gap : other;
        if (t < W) {  // lanes r >= t are still at column 0: free leading gaps
            const VI started = lane < static_cast<int32_t>(t);
            val = started ? val : VF{};
            open = started ? open : VF{};
        }
        mv[t] = static_cast<uint16_t>(lane_bits(d) | (lane_bits(l) << 8));
        if (t >= W && t - (W - 1) <= len2) {
            prev_val[t - (W - 1)] = val[W - 1];
            prev_open[t - (W - 1)] = open[W - 1];
        }
        val2 = val1;
        val1 = val;
        open1 = open;
    }
}

Alignment traceback(size_t len1, size_t len2, const std::vector<uint16_t>& moves, size_t W) {
    Alignment out;
    out.reserve(len1 + len2);
    auto move_at = [&](size_t i, size_t j) {
        const size_t b = (i - 1) / W, r = (i - 1) % W;
        const uint32_t m = moves[b * (len2 + W) + j + r];
        return (m >> r) & 1u ? kDiag : ((m >> (8 + r)) & 1u ? kLeft : kUp);
    };
    size_t i = len1, j = len2;
    while (i > 0 && j > 0) {
        switch (move_at(i, j)) {
            case kDiag:
                out.push_back({static_cast<int32_t>(i - 1), static_cast<int32_t>(j - 1)});
                --i;
                --j;
                break;
            case kLeft:
                out.push_back({kNone, static_cast<int32_t>(j - 1)});
                --j;
                break;
            default:
                out.push_back({static_cast<int32_t>(i - 1), kNone});
                --i;
                break;
        }
    }
    for (size_t k = i; k > 0; --k) out.push_back({static_cast<int32_t>(k - 1), kNone});
    for (size_t k = j; k > 0; --k) out.push_back({kNone, static_cast<int32_t>(k - 1)});
    std::reverse(out.begin(), out.end());
    return out;
}

// The whole matrix with generic row scores: each block's rows are computed by
// the callback, then laid out skewed for the lanes.
template <typename VF, typename VI>
__attribute__((always_inline)) inline std::vector<uint16_t> fill_rows(size_t len1, size_t len2, const RowScores& rows,
                                                                     float gap) {
    constexpr size_t W = Lanes<VF>::W;
    const size_t blocks = (len1 + W - 1) / W;
    std::vector<uint16_t> moves(blocks * (len2 + W));
    std::vector<float> prev_val(len2 + 1, 0.0f), prev_open(len2 + 1, 0.0f);
    std::vector<float> row(len2), skewed((len2 + W) * W);
    for (size_t b = 0; b < blocks; ++b) {
        std::fill(skewed.begin(), skewed.end(), 0.0f);
        for (size_t r = 0; r < W && b * W + r < len1; ++r) {
            rows(b * W + r, row.data());
            for (size_t j = 0; j < len2; ++j) skewed[(j + r + 1) * W + r] = row[j];
        }
        fill_block<VF, VI>(len2, gap, prev_val.data(), prev_open.data(), moves.data() + b * (len2 + W),
                               [&](size_t t, VF& s) { std::memcpy(&s, skewed.data() + t * W, sizeof s); });
    }
    return moves;
}

// The whole matrix with the TM kernel 1/(|p_i − y_j|²/d0² + 1), p_i the moved
// points: the scores of a step are one vector expression over a reversed copy
// of y (lane r at step t needs y[t − 1 − r], so the lanes read consecutive
// elements of the reversed arrays).
template <typename VF, typename VI>
__attribute__((always_inline)) inline std::vector<uint16_t> fill_kernel(const std::vector<Point>& xt, PointSpan y,
                                                                       float d02, float gap) {
    constexpr size_t W = Lanes<VF>::W;
    const size_t len1 = xt.size(), len2 = y.size();
    const size_t blocks = (len1 + W - 1) / W;
    std::vector<uint16_t> moves(blocks * (len2 + W));
    std::vector<float> prev_val(len2 + 1, 0.0f), prev_open(len2 + 1, 0.0f);
    std::vector<float> ry[3];
    for (int a = 0; a < 3; ++a) {
        ry[a].assign(len2 + 2 * W, 0.0f);
        for (size_t k = 0; k < len2; ++k) ry[a][W + k] = y[len2 - 1 - k][static_cast<size_t>(a)];
    }
    for (size_t b = 0; b < blocks; ++b) {
        VF px = {}, py = {}, pz = {};
        for (size_t r = 0; r < W && b * W + r < len1; ++r) {
            px[r] = xt[b * W + r][0];
            py[r] = xt[b * W + r][1];
            pz[r] = xt[b * W + r][2];
        }
        fill_block<VF, VI>(len2, gap, prev_val.data(), prev_open.data(), moves.data() + b * (len2 + W),
                               [&](size_t t, VF& s) {
                                   const size_t at = W + len2 - t;
                                   VF ax, ay, az;
                                   std::memcpy(&ax, ry[0].data() + at, sizeof ax);
                                   std::memcpy(&ay, ry[1].data() + at, sizeof ay);
                                   std::memcpy(&az, ry[2].data() + at, sizeof az);
                                   const VF dx = px - ax, dy = py - ay, dz = pz - az;
                                   s = 1.0f / ((dx * dx + dy * dy + dz * dz) / d02 + 1.0f);
                               });
    }
    return moves;
}

// Eight lanes where AVX2 is available, four otherwise; the same operations per
// cell either way (and no fused multiply-adds), so the same alignment.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define KALVANE_DP_AVX2 1
__attribute__((target("avx2"))) std::vector<uint16_t> fill_rows_avx2(size_t len1, size_t len2,
                                                                      const RowScores& rows, float gap) {
    return fill_rows<V8f, V8i>(len1, len2, rows, gap);
}
__attribute__((target("avx2"))) std::vector<uint16_t> fill_kernel_avx2(const std::vector<Point>& xt, PointSpan y,
                                                                       float d02, float gap) {
    return fill_kernel<V8f, V8i>(xt, y, d02, gap);
}
#endif

size_t forced_lanes = 0;

size_t lanes() {
    if (forced_lanes == 4) return 4;
#ifdef KALVANE_DP_AVX2
    static const size_t w = __builtin_cpu_supports("avx2") ? 8 : 4;
    return w;
#else
    return 4;
#endif
}

}  // namespace

namespace detail {
void force_dp_lanes(size_t lanes) { forced_lanes = lanes; }
}  // namespace detail

Alignment nwdp_tm(size_t len1, size_t len2, const RowScores& rows, float gap) {
    if (len1 == 0 || len2 == 0) return {};
    const size_t w = lanes();
#ifdef KALVANE_DP_AVX2
    if (w == 8) return traceback(len1, len2, fill_rows_avx2(len1, len2, rows, gap), w);
#endif
    return traceback(len1, len2, fill_rows<V4f, V4i>(len1, len2, rows, gap), w);
}

Alignment nwdp_tm_char(std::string_view a, std::string_view b, float gap) {
    return nwdp_tm(a.size(), b.size(),
                   [&](size_t i, float* row) {
                       const char c = a[i];
                       for (size_t j = 0; j < b.size(); ++j) row[j] = b[j] == c ? 1.0f : 0.0f;
                   },
                   gap);
}

Alignment nwdp_tm_kernel(PointSpan x, PointSpan y, const Superposition& sup, float d0, float gap) {
    if (x.empty() || y.empty()) return {};
    std::vector<Point> xt(x.size());
    for (size_t i = 0; i < x.size(); ++i) xt[i] = sup.apply(x[i]);
    const float d02 = d0 * d0;
    const size_t w = lanes();
#ifdef KALVANE_DP_AVX2
    if (w == 8) return traceback(x.size(), y.size(), fill_kernel_avx2(xt, y, d02, gap), w);
#endif
    return traceback(x.size(), y.size(), fill_kernel<V4f, V4i>(xt, y, d02, gap), w);
}

}  // namespace kalvane::tmalign
