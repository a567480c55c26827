/*
 * Scores a superposition of paired points with the kernel 1/(d²/d0²+1) summed and divided by a
 * normalisation length. It also searches for the superposition that maximises that score, and
 * alternates the search with dynamic-programming realignment. tmscore8_search seeds a Kabsch fit
 * from contiguous runs of decreasing length, then refits on the pairs inside a distance cut until
 * the selection repeats or 20 rounds pass. dp_iter feeds each superposition to nwdp_tm_kernel,
 * collects the new pairs and searches again, keeping the best-scoring alignment.
 */
#include "tmalign/refine.hpp"

#include <algorithm>
#include <cmath>

#include "tmalign/kabsch.hpp"
#include "tmalign/nwdp_tm.hpp"
#include "tmalign/soa.hpp"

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
            // Selection uses the cut alone, while in WithinD8 mode only pairs within d8 add to the
            // score.
            if (sum_mode == PairSum::All || d2 <= d8_2) sum += 1.0f / (d2 / d02 + 1.0f);
        }
        if (selected.size() >= 3 || n <= 3) break;
        const float next = d + 0.5f;
        if (next == d || !std::isfinite(next)) break;  // only reachable with non-finite input
        d = next;
    }
    return sum / static_cast<float>(length);
}

namespace {

// The pair lists of one search with per-pair scratch for squared distances and
// kernel values under the current motion.
struct PairBuffers {
    soa::Pairs pairs, picked;
    std::vector<float> d2, ker, tmp;

    size_t n() const { return pairs.n; }

    void load(PointSpan xa, PointSpan ya, size_t count) {
        pairs.load(xa, ya, count);
        d2.resize(count);
        ker.resize(count);
    }

    Superposition fit_run(size_t first, size_t count) const { return soa::kabsch(pairs, first, count); }

    // The selected positions are first gathered into picked, so the fit uses only those pairs.
    Superposition fit(const std::vector<uint32_t>& positions) {
        picked.gather(pairs, positions);
        return soa::kabsch(picked);
    }

    // Distances and kernels under t; returns the score sum / L of score_fun8.
    float evaluate(const Superposition& t, float d02, float d8_2, PairSum mode, float length) {
        // select reads the d2 written here, so it must follow evaluate under the same motion.
        soa::distances_and_kernel(t, pairs, d02, d2.data(), ker.data());
        const size_t n = pairs.n;
        const float* dd = d2.data();
        const float* kk = ker.data();
        float sum = -0.0f;
        if (mode == PairSum::All) {
            for (size_t k = 0; k < n; ++k) sum += kk[k];
        } else {
            for (size_t k = 0; k < n; ++k) sum += dd[k] <= d8_2 ? kk[k] : 0.0f;
        }
        return sum / length;
    }

    // Positions with d² < d² cut; the cut grows by 0.5 until 3 qualify when n > 3.
    void select(float d, std::vector<uint32_t>& sel) {
        const size_t n = pairs.n;
        auto pick = [&](float cut) {
            const float cut2 = cut * cut;
            sel.resize(n);
            uint32_t* out = sel.data();
            size_t m = 0;
            // Every index is written, but the output slot advances only for qualifying pairs. sel
            // ends with them in increasing order, and sizing it to n keeps the writes in bounds.
            for (size_t k = 0; k < n; ++k) {  // branch-free compaction
                out[m] = static_cast<uint32_t>(k);
                m += d2[k] < cut2 ? 1 : 0;
            }
            sel.resize(m);
        };
        pick(d);
        if (sel.size() >= 3 || n <= 3) return;
        // Growing the cut until three distances fall below it is growing it
        // until its square exceeds the third-smallest distance.
        tmp.assign(d2.begin(), d2.end());
        std::nth_element(tmp.begin(), tmp.begin() + 2, tmp.end());
        const float third = tmp[2];
        while (!(d * d > third)) {
            const float next = d + 0.5f;
            if (next == d || !std::isfinite(next)) break;  // only with non-finite input
            d = next;
        }
        pick(d);
    }
};

}  // namespace

SearchResult tmscore8_search(PointSpan xa, PointSpan ya, size_t length, float d0, float d0_search,
                             const SearchOptions& options) {
    const size_t n = std::min(xa.size(), ya.size());
    SearchResult best{Superposition::failure(), 0.0f};
    if (n == 0 || length == 0) return best;
    xa = xa.first(n);
    ya = ya.first(n);
    const float d8 = score_d8(length);
    const float d8_2 = d8 * d8;
    const float d02 = d0 * d0;
    const float len = static_cast<float>(length);
    const size_t step = std::max<size_t>(options.step, 1);

    // Fragment lengths n, n/2, n/4, ... while above min(4, n), then min(4, n).
    const size_t lmin = std::min<size_t>(4, n);
    // For n = 10 the lengths are 10, 5 and 4; for n = 3 there is just 3.
    std::vector<size_t> frag_lengths;
    for (size_t lf = n; lf > lmin; lf /= 2) frag_lengths.push_back(lf);
    frag_lengths.push_back(lmin);

    // The scratch persists across calls on one thread, and each thread has its own copy.
    thread_local PairBuffers buf;
    thread_local std::vector<uint32_t> sel, sel2;
    buf.load(xa, ya, n);
    // A start of −1 makes the first fit recorded even when it scores 0.
    best.score = -1.0f;

    for (size_t lf : frag_lengths) {
        const size_t il_max = n - lf;
        size_t i = 0;
        for (;;) {
            Superposition t = buf.fit_run(i, lf);
            float s = buf.evaluate(t, d02, d8_2, options.sum, len);
            // The first selection uses the tighter cut d0_search − 1, and later rounds use
            // d0_search + 1.
            buf.select(d0_search - 1.0f, sel);
            if (s > best.score) best = {t, s};
            for (int round = 0; round < 20; ++round) {
                if (sel.empty()) break;
                t = buf.fit(sel);
                s = buf.evaluate(t, d02, d8_2, options.sum, len);
                buf.select(d0_search + 1.0f, sel2);
                if (s > best.score) best = {t, s};
                // A repeated selection would give the same fit again.
                if (sel2 == sel) break;
                std::swap(sel, sel2);
            }
            if (i < il_max) {
                // The last start il_max is always tried. For n = 100, lf = 50 and step 40, the
                // starts are 0, 40 and 50.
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
    // If no iteration scores above 0, the initial alignment comes back with score 0.
    DpIterResult result{initial, 0.0f};
    if (x.empty() || y.empty() || length == 0) return result;

    Points xa, ya;
    collect_pairs(initial, x, y, xa, ya);
    Superposition t = xa.empty() ? Superposition::identity()
                                 : tmscore8_search(xa, ya, length, d0, d0_search).superposition;

    constexpr float kGap[2] = {-0.6f, 0.0f};
    // g is clamped to [0, 2), so only the two kGap entries are indexed.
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
            // The first iteration cannot stop here because previous is only a placeholder.
            if (iteration > 0 && std::fabs(previous - s) < 1e-6f) break;
            previous = s;
        }
    }
    return result;
}

}  // namespace kalvane::tmalign
