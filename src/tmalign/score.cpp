#include "tmalign/score.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tmalign/kabsch.hpp"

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
// smallest distance (NaN when unknown). Returns false when the caller must fall
// back to its previous superposition (nothing selected with n <= 3).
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
    sel.clear();
    for (size_t k = 0; k < n; ++k)
        if (dis[k] <= t) sel.push_back(static_cast<uint32_t>(k));
    return !sel.empty();
}

}  // namespace

float get_score_fast_pairs(PointSpan xa, PointSpan ya, float d0, float d0_search, size_t length) {
    const size_t n = std::min(xa.size(), ya.size());
    if (length == 0 || n == 0) return 0.0f;
    xa = xa.first(n);
    ya = ya.first(n);
    thread_local std::vector<float> dis;
    thread_local std::vector<float> sorted;
    thread_local std::vector<uint32_t> sel;

    const float d02 = d0 * d0;
    const float len = static_cast<float>(length);
    const Superposition t1 = kabsch_superpose(xa, ya);
    dis.resize(n);
    float sum = -0.0f;
    for (size_t k = 0; k < n; ++k) {
        const float d2 = dist2(t1.apply(xa[k]), ya[k]);
        dis[k] = d2;
        sum += 1.0f / (d2 / d02 + 1.0f);
    }
    const float s1 = sum / len;

    auto score_under = [&](const Superposition& t) {
        float s = -0.0f;
        for (size_t k = 0; k < n; ++k) s += 1.0f / (dist2(t.apply(xa[k]), ya[k]) / d02 + 1.0f);
        return s / len;
    };

    float third = std::numeric_limits<float>::quiet_NaN();
    if (n >= 3) {
        sorted.assign(dis.begin(), dis.end());
        std::nth_element(sorted.begin(), sorted.begin() + 2, sorted.end());
        third = sorted[2];
    }
    const float d0s2 = d0_search * d0_search;

    // Second pass: threshold raised to the third-smallest distance.
    float t2 = d0s2;
    if (n >= 3 && third > t2) t2 = third;
    Superposition sup2 = select_within(dis, t2, third, sel) ? kabsch_superpose(xa, ya, sel) : t1;
    const float s2 = score_under(sup2);

    // Third pass: a fixed threshold, same distances.
    Superposition sup3 = select_within(dis, d0s2 + 1.0f, third, sel) ? kabsch_superpose(xa, ya, sel) : sup2;
    const float s3 = score_under(sup3);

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
