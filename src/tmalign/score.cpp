#include "tmalign/score.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tmalign/kabsch.hpp"
#include "tmalign/soa.hpp"

namespace kalvane::tmalign {

float evaluate_tm_score(PointSpan x, PointSpan y, const Alignment& alignment, float d0, const Superposition& sup,
                        size_t length) {
    if (length == 0) return 0.0f;
    const float d02 = d0 * d0;
    float sum = -0.0f;
    size_t pairs = 0;
    for (const AlignEntry& e : alignment) {
        if (!is_pair(e, x.size(), y.size())) continue;
        const float d2 = dist2(sup.apply(x[static_cast<size_t>(e.i)]), y[static_cast<size_t>(e.j)]);
        sum += 1.0f / (d2 / d02 + 1.0f);
        ++pairs;
    }
    if (pairs == 0) return 0.0f;
    return sum / static_cast<float>(length);
}

namespace {

// Positions k with dis[k] <= t, where t starts at `threshold` and, when fewer
// than 3 qualify and n >= 4, grows by 0.5 until 3 do. `third` is the third
// smallest distance (NaN when unknown). Returns false when nothing is selected
// (the caller then keeps its previous superposition; only possible for n <= 3).
bool select_within(const std::vector<float>& dis, float threshold, float third, std::vector<uint32_t>& sel) {
    const size_t n = dis.size();
    float t = threshold;
    if (n >= 4) {
        // Raising t by 0.5 until three distances qualify is the same as raising
        // it until it reaches the third-smallest distance.
        while (!(t >= third)) {
            const float next = t + 0.5f;
            if (next == t || !std::isfinite(next)) break;  // cannot happen for finite input
            t = next;
        }
    }
    sel.resize(n);
    size_t m = 0;
    for (size_t k = 0; k < n; ++k) {
        sel[m] = static_cast<uint32_t>(k);
        m += dis[k] <= t ? 1 : 0;
    }
    sel.resize(m);
    return m > 0;
}

struct FastScratch {
    soa::Pairs pairs, picked;
    std::vector<float> dis, ker, sorted;
    std::vector<uint32_t> sel;
};

}  // namespace

float get_score_fast_pairs(PointSpan xa, PointSpan ya, float d0, float d0_search, size_t length) {
    const size_t n = std::min(xa.size(), ya.size());
    if (length == 0 || n == 0) return 0.0f;
    thread_local FastScratch w;
    w.pairs.load(xa, ya, n);
    w.dis.resize(n);
    w.ker.resize(n);

    const float d02 = d0 * d0;
    const float len = static_cast<float>(length);
    auto score_under = [&](const Superposition& t, std::vector<float>& d2) {
        soa::distances_and_kernel(t, w.pairs, d02, d2.data(), w.ker.data());
        float s = -0.0f;
        for (size_t k = 0; k < n; ++k) s += w.ker[k];
        return s / len;
    };

    const Superposition t1 = soa::kabsch(w.pairs);
    const float s1 = score_under(t1, w.dis);  // the distances under T1 serve both later passes

    float third = std::numeric_limits<float>::quiet_NaN();
    if (n >= 3) {
        w.sorted.assign(w.dis.begin(), w.dis.end());
        std::nth_element(w.sorted.begin(), w.sorted.begin() + 2, w.sorted.end());
        third = w.sorted[2];
    }
    const float d0s2 = d0_search * d0_search;
    auto fit = [&](const Superposition& fallback) {
        if (w.sel.empty()) return fallback;
        w.picked.gather(w.pairs, w.sel);
        return soa::kabsch(w.picked);
    };
    thread_local std::vector<float> scratch;
    scratch.resize(n);

    // Second pass: threshold raised to the third-smallest distance.
    float t2 = d0s2;
    if (n >= 3 && third > t2) t2 = third;
    select_within(w.dis, t2, third, w.sel);
    const Superposition sup2 = fit(t1);
    const float s2 = score_under(sup2, scratch);

    // Third pass: a fixed threshold, same distances.
    select_within(w.dis, d0s2 + 1.0f, third, w.sel);
    const Superposition sup3 = fit(sup2);
    const float s3 = score_under(sup3, scratch);

    float best = s1;
    if (s2 > best) best = s2;
    if (s3 > best) best = s3;
    return best;
}

float get_score_fast(PointSpan x, PointSpan y, const Alignment& alignment, float d0, float d0_search, size_t length) {
    if (length == 0) return 0.0f;
    thread_local Points xa, ya;
    collect_pairs(alignment, x, y, xa, ya);
    if (xa.empty()) return 0.0f;
    return get_score_fast_pairs(xa, ya, d0, d0_search, length);
}

}  // namespace kalvane::tmalign
