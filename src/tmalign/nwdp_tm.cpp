#include "tmalign/nwdp_tm.hpp"

#include <algorithm>

namespace kalvane::tmalign {

namespace {
// Move chosen when a cell was filled; enough to replay the traceback exactly
// (a cell not reached from the diagonal is re-decided by the same up <= left test).
enum Move : uint8_t { kDiag = 0, kLeft = 1, kUp = 2 };
}  // namespace

Alignment nwdp_tm(size_t len1, size_t len2, const RowScores& rows, float gap) {
    Alignment out;
    if (len1 == 0 || len2 == 0) return out;
    const size_t w = len2 + 1;
    std::vector<uint8_t> moves((len1 + 1) * w, kDiag);
    // Only one row of values is kept: for each cell the running score (val) and
    // the value a gap leaving it starts from (open: val + g after an aligned
    // pair, val otherwise). The moves replay the traceback.
    std::vector<float> prev_val(w, 0.0f), prev_open(w, 0.0f), cur_val(w, 0.0f), cur_open(w, 0.0f), score(len2);

    for (size_t i = 1; i <= len1; ++i) {
        rows(i - 1, score.data());
        uint8_t* __restrict mv = moves.data() + i * w;
        const float* __restrict pv = prev_val.data();
        const float* __restrict po = prev_open.data();
        float* __restrict cv = cur_val.data();
        float* __restrict co = cur_open.data();
        const float* __restrict sc = score.data();
        float left = 0.0f;
        for (size_t j = 1; j <= len2; ++j) {
            const float diag = pv[j - 1] + sc[j - 1];
            const float up = po[j];
            float val, open;
            uint8_t move;
            if (up <= diag && left <= diag) {
                val = diag;
                open = diag + gap;
                move = kDiag;
            } else if (up <= left) {
                val = open = left;
                move = kLeft;
            } else {
                val = open = up;
                move = kUp;
            }
            mv[j] = move;
            cv[j] = val;
            co[j] = open;
            left = open;
        }
        std::swap(prev_val, cur_val);
        std::swap(prev_open, cur_open);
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
                       const float px = p[0], py = p[1], pz = p[2];
                       const float* __restrict ax = yx.data();
                       const float* __restrict ay = yy.data();
                       const float* __restrict az = yz.data();
                       float* __restrict out = row;
                       for (size_t j = 0; j < ylen; ++j) {
                           const float dx = px - ax[j], dy = py - ay[j], dz = pz - az[j];
                           out[j] = 1.0f / ((dx * dx + dy * dy + dz * dz) / d02 + 1.0f);
                       }
                   },
                   gap);
}

}  // namespace kalvane::tmalign
