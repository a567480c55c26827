#include "tmalign/refine.hpp"

#include <algorithm>
#include <cmath>

#include "tmalign/kabsch.hpp"
#include "tmalign/nwdp_tm.hpp"

namespace kalvane::tmalign {

float score_fun8(PointSpan xt, PointSpan ya, size_t length, float d0, float d, float d8,
                 std::vector<uint32_t>& selected, PairSum sum_mode) {
    selected.clear();
    if (length == 0) return 0.0f;
    const size_t n = std::min(xt.size(), ya.size());
    const float d02 = d0 * d0;
    const float d8_2 = d8 * d8;
    float sum = -0.0f;
    for (;;) {
        const float cut2 = d * d;
        selected.clear();
        sum = -0.0f;
        for (size_t k = 0; k < n; ++k) {
            const float d2 = dist2(xt[k], ya[k]);
            if (d2 < cut2) selected.push_back(static_cast<uint32_t>(k));
            if (sum_mode == PairSum::All || d2 <= d8_2) sum += 1.0f / (d2 / d02 + 1.0f);
        }
        if (selected.size() >= 3 || n <= 3) break;
        const float next = d + 0.5f;
        if (next == d || !std::isfinite(next)) break;  // only reachable with non-finite input
        d = next;
    }
    return sum / static_cast<float>(length);
}

SearchResult tmscore8_search(PointSpan xa, PointSpan ya, size_t length, float d0, float d0_search,
                             const SearchOptions& options) {
    const size_t n = std::min(xa.size(), ya.size());
    SearchResult best{Superposition::failure(), 0.0f};
    if (n == 0) return best;
    xa = xa.first(n);
    ya = ya.first(n);
    const float d8 = score_d8(length);
    const size_t step = std::max<size_t>(options.step, 1);

    // Fragment lengths n, n/2, n/4, ... while above min(4, n), then min(4, n).
    const size_t lmin = std::min<size_t>(4, n);
    std::vector<size_t> frag_lengths;
    for (size_t lf = n; lf > lmin; lf /= 2) frag_lengths.push_back(lf);
    frag_lengths.push_back(lmin);

    thread_local Points xt;
    thread_local std::vector<uint32_t> sel, sel2, frag;
    xt.resize(n);
    best.score = -1.0f;
    auto transform_all = [&](const Superposition& t) {
        for (size_t k = 0; k < n; ++k) xt[k] = t.apply(xa[k]);
    };

    for (size_t lf : frag_lengths) {
        const size_t il_max = n - lf;
        size_t i = 0;
        for (;;) {
            frag.resize(lf);
            for (size_t k = 0; k < lf; ++k) frag[k] = static_cast<uint32_t>(i + k);
            Superposition t = kabsch_superpose(xa, ya, frag);
            transform_all(t);
            float s = score_fun8(xt, ya, length, d0, d0_search - 1.0f, d8, sel, options.sum);
            if (s > best.score) best = {t, s};
            for (int round = 0; round < 20; ++round) {
                if (sel.empty()) break;
                t = kabsch_superpose(xa, ya, sel);
                transform_all(t);
                s = score_fun8(xt, ya, length, d0, d0_search + 1.0f, d8, sel2, options.sum);
                if (s > best.score) best = {t, s};
                if (sel2 == sel) break;
                std::swap(sel, sel2);
            }
            if (i < il_max) {
                i = std::min(i + step, il_max);
            } else {
                break;
            }
        }
    }
    return best;
}

DpIterResult dp_iter(PointSpan x, PointSpan y, const Alignment& initial, float d0, float d0_search, size_t length,
                     int g1, int g2, int iteration_max) {
    DpIterResult result{initial, 0.0f};
    if (x.empty() || y.empty() || length == 0) return result;

    Points xa, ya;
    collect_pairs(initial, x, y, xa, ya);
    Superposition t = xa.empty() ? Superposition::identity()
                                 : tmscore8_search(xa, ya, length, d0, d0_search).superposition;

    constexpr float kGap[2] = {-0.6f, 0.0f};
    for (int g = std::max(g1, 0); g < g2 && g < 2; ++g) {
        float previous = 0.0f;
        for (int iteration = 0; iteration < iteration_max; ++iteration) {
            Alignment a = nwdp_tm_kernel(x, y, t, d0, kGap[g]);
            collect_pairs(a, x, y, xa, ya);
            if (xa.empty()) break;
            SearchResult found = tmscore8_search(xa, ya, length, d0, d0_search);
            t = found.superposition;
            const float s = found.score;
            if (s > result.score) {
                result.score = s;
                result.alignment = std::move(a);
            }
            if (iteration > 0 && std::fabs(previous - s) < 1e-6f) break;
            previous = s;
        }
    }
    return result;
}

}  // namespace kalvane::tmalign
