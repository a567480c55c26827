/*
 * Builds the starting alignments that later refinement works from, each returned as a SeedResult
 * that holds either an alignment or an error message. Gapless threading slides one chain along the
 * other, scores each register with the fast three-pass score and keeps the best offset. Fragment
 * threading does the same with the longest continuous stretch of one chain and shifts the indices
 * back to whole-chain positions. The other seeds run dynamic programming on secondary-structure
 * strings, on distances under superpositions of short fragment pairs, or on distances plus
 * secondary-structure agreement under a previous alignment's superposition.
 */
#include "tmalign/seed.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tmalign/kabsch.hpp"
#include "tmalign/nwdp_tm.hpp"
#include "tmalign/score.hpp"
#include "tmalign/ss.hpp"

namespace kalvane::tmalign {

namespace {

// The register alignment for offset k: one entry per residue j of y.
Alignment register_alignment(long k, size_t xlen, size_t ylen) {
    Alignment a(ylen);
    for (size_t j = 0; j < ylen; ++j) {
        // Residue j of y faces x residue j + k, or a gap when that falls outside x; for example, k
        // = -2, xlen = 5 and ylen = 4 give x indices kNone, kNone, 0, 1.
        const long i = static_cast<long>(j) + k;
        a[j] = {i >= 0 && i < static_cast<long>(xlen) ? static_cast<int32_t>(i) : kNone, static_cast<int32_t>(j)};
    }
    return a;
}

}  // namespace

SeedResult thread_gapless(PointSpan x, PointSpan y, size_t length, float d0, float d0_search, size_t min_ali,
                          int step) {
    const size_t xlen = x.size(), ylen = y.size();
    if (std::min(xlen, ylen) <= 2) return SeedResult::fail(kTooShort);
    // The offsets keep at least min_ali residues overlapping at both ends; for example, xlen = 10,
    // ylen = 8 and min_ali = 3 give k from -5 (y residues 5..7 against x 0..2) to 7 (y residues
    // 0..2 against x 7..9).
    const long k_first = static_cast<long>(min_ali) - static_cast<long>(ylen);
    const long k_last = static_cast<long>(xlen) - static_cast<long>(min_ali);
    // min_ali leaves no room for any offset, so an empty alignment is returned as a success rather
    // than an error.
    if (k_first > k_last) return SeedResult::of({});
    // A step below 1 is treated as 1, so the loop always advances.
    const long inc = std::max(step, 1);
    // Starting below zero keeps the first comparable score; `>=` lets later offsets win ties, and
    // kept stays false only when no comparison succeeds, as with NaN scores.
    float best = -1.0f;
    long best_k = k_first;
    bool kept = false;
    for (long k = k_first; k <= k_last; k += inc) {
        // Pairs (j + k, j) for j with 0 <= j + k < xlen: two contiguous runs.
        const long j0 = std::max(0L, -k);
        // The overlap is a single contiguous block on each side, so subspans go straight to the
        // pair scorer without collecting pairs.
        const long j1 = std::min(static_cast<long>(ylen), static_cast<long>(xlen) - k);
        float s = 0.0f;
        if (j1 > j0) {
            const size_t m = static_cast<size_t>(j1 - j0);
            s = get_score_fast_pairs(x.subspan(static_cast<size_t>(j0 + k), m), y.subspan(static_cast<size_t>(j0), m),
                                     d0, d0_search, length);
        }
        if (s >= best) {
            best = s;
            best_k = k;
            kept = true;
        }
    }
    if (!kept) return SeedResult::of({});
    return SeedResult::of(register_alignment(best_k, xlen, ylen));
}

SeedResult get_initial_ss(PointSpan x, PointSpan y) {
    if (x.empty() || y.empty()) return SeedResult::fail(kNoResidues);
    // Like every other seed, nothing below three residues: a one- or
    // two-residue "alignment" would score as a perfect match.
    if (x.size() < 3 || y.size() < 3) return SeedResult::fail(kTooShort);
    // Both secondary-structure strings are built from the raw traces; coordinates play no other
    // part in this seed.
    return SeedResult::of(nwdp_tm_char(make_sec(x), make_sec(y), -1.0f));
}

SeedResult get_initial5(PointSpan x, PointSpan y, size_t length, float d0, float d0_search) {
    const size_t xlen = x.size(), ylen = y.size();
    if (xlen < 3 || ylen < 3) return SeedResult::fail(kTooShort);
    const size_t lmin = std::min(xlen, ylen);
    // The DP distance scale is d0 + 1.5, never below 0.5.
    const float d01 = std::max(d0 + 1.5f, 0.5f);
    // The fragment lengths are a third of the shorter chain (capped at 20) and half of it (capped
    // at 100); lmin = 7 gives 2 and 3, and the 2 is skipped below.
    const size_t frag_lengths[2] = {std::min<size_t>(lmin / 3, 20), std::min<size_t>(lmin / 2, 100)};
    auto jump_for = [](size_t len) {
        // The window stride grows with chain length but never exceeds a third of it; len = 300
        // gives 45, while len = 30 gives min(15, 10) = 10.
        size_t j = len > 250 ? 45 : len > 200 ? 35 : len > 150 ? 25 : 15;
        return std::max<size_t>(std::min(j, len / 3), 1);
    };
    const size_t jump1 = jump_for(xlen), jump2 = jump_for(ylen);

    float best = 0.0f;
    bool have = false;
    Alignment kept;
    for (size_t lf : frag_lengths) {
        if (lf < 3) continue;
        // lf is at most lmin / 2, so xlen - lf + 1 cannot wrap.
        for (size_t i = 0; i < xlen - lf + 1; i += jump1) {
            for (size_t j = 0; j < ylen - lf + 1; j += jump2) {
                const Superposition t = kabsch_superpose(x.subspan(i, lf), y.subspan(j, lf));
                // An infinite rmsd is the failure marker of a superposition, and such fragment
                // pairs are skipped.
                if (std::isinf(t.rmsd)) continue;
                Alignment a = nwdp_tm_kernel(x, y, t, d01, 0.0f);
                const float s = get_score_fast(x, y, a, d0, d0_search, length);
                // Only strictly better and positive scores replace the kept alignment, so ties
                // keep the earliest window pair.
                if (s > best) {
                    best = s;
                    kept = std::move(a);
                    have = true;
                }
            }
        }
    }
    if (!have || best <= 0.0f) return SeedResult::fail(kNoLocalAlignment);
    return SeedResult::of(std::move(kept));
}

SeedResult get_initial_ssplus(PointSpan x, PointSpan y, const Alignment& previous, float d0) {
    Points xa, ya;
    collect_pairs(previous, x, y, xa, ya);
    if (xa.empty()) return SeedResult::fail(kNoPreviousPairs);
    // The previous alignment's pairs fix one superposition, and all of x is moved by it before
    // scoring.
    const Superposition t = kabsch_superpose(xa, ya);
    Points xt(x.size());
    for (size_t i = 0; i < x.size(); ++i) xt[i] = t.apply(x[i]);
    const std::string secx = make_sec(xt), secy = make_sec(y);
    const float d01 = std::max(d0 + 1.5f, 0.5f);
    const float d012 = d01 * d01;
    const size_t ylen = y.size();
    return SeedResult::of(nwdp_tm(
        x.size(), ylen,
        [&](size_t i, float* row) {
            const Point& p = xt[i];
            const char c = secx[i];
            for (size_t j = 0; j < ylen; ++j)
                row[j] = 1.0f / (dist2(p, y[j]) / d012 + 1.0f) + (secy[j] == c ? 0.5f : 0.0f);
        },
        -1.0f));
}

namespace {

struct Fragment {
    size_t start = 0;
    size_t length = 0;
};

// The longest run of residues whose consecutive CA distances stay below the cut,
// the cut growing by factors of 1.1 until the run reaches min(len/3, 4).
Fragment longest_continuous_fragment(PointSpan p) {
    const size_t n = p.size();
    // The required run is a third of the trace, at most 4; n = 9 needs 3, n = 30 needs 4, and n <
    // 3 needs 0, so the first pass returns.
    const size_t r_min = std::min<size_t>(n / 3, 4);
    float cut2 = 4.25f * 4.25f;
    Fragment best;
    for (int inc = 0;; ++inc) {
        if (inc > 0) {
            const float f = std::pow(1.1f, static_cast<float>(inc));
            // The cut after inc rounds is (4.25·1.1^inc)², rounded as written.
            cut2 = ((f * 4.25f) * f) * 4.25f;
        }
        // The result is rebuilt each round; a non-empty trace always has a run of at least one
        // residue.
        best = {0, n == 0 ? size_t{0} : size_t{1}};
        size_t start = 0;
        for (size_t k = 1; k <= n; ++k) {
            // k == n closes the final run, and the negated test also breaks runs at NaN distances.
            if (k == n || !(dist2(p[k - 1], p[k]) < cut2)) {
                const size_t len = k - start;
                if (len > best.length) best = {start, len};
                start = k;
            }
        }
        // An infinite cut also ends the search, since it cannot grow any further.
        if (best.length >= r_min || !std::isfinite(cut2)) return best;
    }
}

}  // namespace

SeedResult thread_fragment_against_other(PointSpan fragment_structure, size_t start, size_t count, PointSpan other,
                                         size_t length, float d0, float d0_search, size_t xlen, size_t ylen,
                                         FragmentSide side) {
    const size_t n = count;
    size_t lo = 0, hi = n;  // kept positions [lo, hi)
    // A fragment spanning the whole shorter chain has about 10% trimmed from each end; n = 100
    // keeps positions 10 to 89.
    if (n == std::min(xlen, ylen)) {
        lo = static_cast<size_t>(0.1f * static_cast<float>(n));
        hi = std::min(n, static_cast<size_t>(0.89f * static_cast<float>(n)) + 1);
        if (lo > hi) lo = hi;
    }
    const size_t n_sel = hi - lo;
    // At least 40% of the shorter of the two parts must overlap, and never fewer than 3; 80 kept
    // residues against 200 gives 32.
    const size_t min_ali =
        std::max<size_t>(static_cast<size_t>(static_cast<float>(std::min(other.size(), n_sel)) / 2.5f), 3);
    PointSpan kept = fragment_structure.subspan(start + lo, n_sel);
    const size_t offset = start + lo;

    SeedResult r = side == FragmentSide::X
                       ? thread_gapless(kept, other, length, d0, d0_search, min_ali, 1)
                       : thread_gapless(other, kept, length, d0, d0_search, min_ali, 1);
    if (!r.ok()) return r;
    // Thread indices are relative to the kept slice and are shifted back to whole-chain positions;
    // gaps stay kNone.
    for (AlignEntry& e : r.alignment) {
        int32_t& idx = side == FragmentSide::X ? e.i : e.j;
        if (idx != kNone) idx += static_cast<int32_t>(offset);
    }
    return r;
}

SeedResult get_initial_fgt(PointSpan x, PointSpan y, size_t length, float d0, float d0_search) {
    const size_t xlen = x.size(), ylen = y.size();
    if (xlen < 3 || ylen < 3) return SeedResult::fail(kTooShort);
    const Fragment fx = longest_continuous_fragment(x);
    const Fragment fy = longest_continuous_fragment(y);
    auto thread_x = [&] {
        return thread_fragment_against_other(x, fx.start, fx.length, y, length, d0, d0_search, xlen, ylen,
                                             FragmentSide::X);
    };
    auto thread_y = [&] {
        return thread_fragment_against_other(y, fy.start, fy.length, x, length, d0, d0_search, xlen, ylen,
                                             FragmentSide::Y);
    };
    // The chain with the shorter continuous fragment is threaded, with the shorter chain chosen on
    // a tie; equal fragments in equal chains thread both and keep the higher fast score, with x
    // winning ties.
    if (fx.length < fy.length || (fx.length == fy.length && xlen < ylen)) return thread_x();
    if (fx.length > fy.length || (fx.length == fy.length && xlen > ylen)) return thread_y();
    SeedResult rx = thread_x();
    if (!rx.ok()) return rx;
    SeedResult ry = thread_y();
    if (!ry.ok()) return ry;
    const float sx = get_score_fast(x, y, rx.alignment, d0, d0_search, length);
    const float sy = get_score_fast(x, y, ry.alignment, d0, d0_search, length);
    return sy > sx ? ry : rx;
}

}  // namespace kalvane::tmalign
