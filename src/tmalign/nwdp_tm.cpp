#include "tmalign/nwdp_tm.hpp"

#include <algorithm>

namespace kalvane::tmalign {

namespace {
// Move chosen when a cell was filled; enough to replay the traceback exactly
// (a cell not reached from the diagonal is re-decided by the same up <= left test).
enum Move : uint8_t { kDiag = 0, kLeft = 1, kUp = 2 };

// Rows filled together. Within a row every cell waits for its left neighbour
// (a chain of compare-and-select steps); the rows of a block are processed
// skewed by one column, so their chains are independent and overlap.
constexpr size_t kBlockRows = 4;

// One cell: the running value and the value a gap leaving it starts from
// (val + g after an aligned pair, val otherwise), written branch-free.
// diag = val[i-1][j-1] + s, up = open[i-1][j], left = open[i][j-1].
inline void fill_cell(float diag, float up, float& left, float gap, float& val_out, float& open_out,
                      uint8_t& move_out) {
    const bool d = (up <= diag) & (left <= diag);
    const bool l = up <= left;
    const float other = l ? left : up;
    val_out = d ? diag : other;
    const float open = d ? diag + gap : other;
    open_out = open;
    move_out = d ? uint8_t{kDiag} : (l ? uint8_t{kLeft} : uint8_t{kUp});
    left = open;
}

}  // namespace

Alignment nwdp_tm(size_t len1, size_t len2, const RowScores& rows, float gap) {
    Alignment out;
    if (len1 == 0 || len2 == 0) return out;
    const size_t w = len2 + 1;
    std::vector<uint8_t> moves((len1 + 1) * w, kDiag);
    // Values and gap-opening values of the row above the block (index 0) and of
    // the block's rows (1 .. kBlockRows); column 0 stays 0 (free leading gaps).
    std::vector<float> val((kBlockRows + 1) * w, 0.0f), open((kBlockRows + 1) * w, 0.0f);
    std::vector<float> score(kBlockRows * len2);

    for (size_t i0 = 1; i0 <= len1; i0 += kBlockRows) {
        const size_t nr = std::min(kBlockRows, len1 - i0 + 1);
        for (size_t r = 0; r < nr; ++r) rows(i0 - 1 + r, score.data() + r * len2);
        float left[kBlockRows] = {};
        // Step t fills column t - r of block row r.
        auto step = [&](size_t t, size_t r) {
            const size_t j = t - r;
            const float* pv = val.data() + r * w;
            const float* po = open.data() + r * w;
            float* cv = val.data() + (r + 1) * w;
            float* co = open.data() + (r + 1) * w;
            fill_cell(pv[j - 1] + score[r * len2 + j - 1], po[j], left[r], gap, cv[j], co[j],
                      moves[(i0 + r) * w + j]);
        };
        if (nr == kBlockRows) {
            const size_t last = len2 + kBlockRows - 1;
            for (size_t t = 1; t <= last; ++t) {
                if (t <= len2) step(t, 0);
                if (t >= 2 && t - 1 <= len2) step(t, 1);
                if (t >= 3 && t - 2 <= len2) step(t, 2);
                if (t >= 4 && t - 3 <= len2) step(t, 3);
            }
        } else {
            for (size_t r = 0; r < nr; ++r)
                for (size_t j = 1; j <= len2; ++j) step(j + r, r);
        }
        // The block's last row is the row above the next block.
        std::copy_n(val.data() + nr * w, w, val.data());
        std::copy_n(open.data() + nr * w, w, open.data());
    }

    out.reserve(len1 + len2);
    size_t i = len1, j = len2;
    while (i > 0 && j > 0) {
        switch (moves[i * w + j]) {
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

Alignment nwdp_tm_char(std::string_view a, std::string_view b, float gap) {
    return nwdp_tm(a.size(), b.size(),
                   [&](size_t i, float* row) {
                       const char c = a[i];
                       for (size_t j = 0; j < b.size(); ++j) row[j] = b[j] == c ? 1.0f : 0.0f;
                   },
                   gap);
}

namespace {

// row[j] = 1/(|p − y_j|²/d0² + 1) for one transformed point p. Two divisions per
// value; compiled for AVX-512, AVX2 and the baseline (same bits: no fused operations).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void kernel_row(float px, float py, float pz, const float* __restrict ax, const float* __restrict ay,
                const float* __restrict az, size_t n, float d02, float* __restrict out) {
    for (size_t j = 0; j < n; ++j) {
        const float dx = px - ax[j], dy = py - ay[j], dz = pz - az[j];
        out[j] = 1.0f / ((dx * dx + dy * dy + dz * dz) / d02 + 1.0f);
    }
}

}  // namespace

Alignment nwdp_tm_kernel(PointSpan x, PointSpan y, const Superposition& sup, float d0, float gap) {
    const size_t ylen = y.size();
    std::vector<float> yx(ylen), yy(ylen), yz(ylen);
    for (size_t j = 0; j < ylen; ++j) {
        yx[j] = y[j][0];
        yy[j] = y[j][1];
        yz[j] = y[j][2];
    }
    const float d02 = d0 * d0;
    return nwdp_tm(x.size(), ylen,
                   [&](size_t i, float* row) {
                       const Point p = sup.apply(x[i]);
                       kernel_row(p[0], p[1], p[2], yx.data(), yy.data(), yz.data(), ylen, d02, row);
                   },
                   gap);
}

}  // namespace kalvane::tmalign
