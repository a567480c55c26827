#include "tmalign/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "tmalign/error.hpp"
#include "tmalign/kabsch.hpp"
#include "tmalign/refine.hpp"
#include "tmalign/score.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"

namespace kalvane::tmalign {

float score_alignment(const Alignment& alignment, PointSpan x, PointSpan y, float d0, size_t length) {
    if (alignment.empty() || length == 0) return 0.0f;
    Points xa, ya;
    collect_pairs(alignment, x, y, xa, ya);
    if (xa.empty()) return 0.0f;
    const Superposition t = kabsch_superpose(xa, ya);
    return evaluate_tm_score(x, y, alignment, d0, t, length);
}

namespace {

// Refinements computed ahead of the ordered selection (on another core), by seed.
struct Prerefined {
    std::optional<DpIterResult> gapless, secondary, local, fragment;
};

TmAlignResult from_seeds(PointSpan x, PointSpan y, size_t lmin, float d0, float d0_search,
                         const SeedResult& gapless, const SeedResult& secondary, const SeedResult& local,
                         const SeedResult& fragment, Prerefined& pre);

}  // namespace

TmAlignResult tmalign_pair_serial(PointSpan x, PointSpan y) {
    if (x.empty() || y.empty()) throw AlignError::no_residues();
    const size_t lmin = std::min(x.size(), y.size());
    const SearchParams p = search_params(lmin);
    // The four seeds are independent, and so is the refinement of each; two
    // workers build and refine them ahead of the selection. The
    // selection below still takes them in the fixed order with the score gates,
    // so a refinement computed for a seed that is gated out is simply not used
    // and the result is the same on any number of cores.
    SeedResult gapless = SeedResult::fail(kTooShort), secondary = gapless, local = gapless, fragment = gapless;
    Prerefined pre;
    // Small pairs are not worth a thread; on one core nothing is refined ahead
    // (a gated-out seed would cost its refinement for nothing).
    const size_t workers = lmin >= 60 ? std::min<size_t>(util::num_threads(), 2) : 1;
    const bool ahead = workers >= 2;
    // Four tasks, claimed in this order (the local-structure seed, with its many
    // small dynamic programs, usually costs most).
    auto task = [&](size_t k) {
        switch (k) {
            case 0:
                local = get_initial5(x, y, lmin, p.d0, p.d0_search);
                if (local.ok() && ahead)
                    pre.local = dp_iter(x, y, local.alignment, p.d0, p.d0_search, lmin, 0, 2, 2);
                break;
            case 1:
                if (lmin >= 3)
                    gapless = thread_gapless(x, y, lmin, p.d0, p.d0_search, std::max<size_t>(lmin / 2, 5), 1);
                if (gapless.ok() && ahead)
                    pre.gapless = dp_iter(x, y, gapless.alignment, p.d0, p.d0_search, lmin, 0, 2, 30);
                break;
            case 2:
                secondary = get_initial_ss(x, y);
                if (secondary.ok() && ahead)
                    pre.secondary = dp_iter(x, y, secondary.alignment, p.d0, p.d0_search, lmin, 0, 2, 30);
                break;
            default:
                fragment = get_initial_fgt(x, y, lmin, p.d0, p.d0_search);
                if (fragment.ok() && ahead)
                    pre.fragment = dp_iter(x, y, fragment.alignment, p.d0, p.d0_search, lmin, 1, 2, 2);
                break;
        }
    };
    util::parallel_for(4, task, workers);
    return from_seeds(x, y, lmin, p.d0, p.d0_search, gapless, secondary, local, fragment, pre);
}

namespace {

// Final TM-score for one normalisation length. A superposition found with the
// search d0 of the shorter chain is not the best one for another d0, and
// scoring under it understates the TM-score; so the superposition is searched
// again on the final pairs with this length's d0 and d0_search, every pair
// counting and every fragment start tried.
SearchResult final_score(PointSpan xa, PointSpan ya, size_t length) {
    const SearchParams fp = final_search_params(length);
    SearchOptions options;
    options.step = 1;
    options.sum = PairSum::All;
    return tmscore8_search(xa, ya, length, fp.d0, fp.d0_search, options);
}

}  // namespace

TmAlignResult tmalign_pair_from_seeds(PointSpan x, PointSpan y, size_t lmin, float d0, float d0_search,
                                      const SeedResult& gapless, const SeedResult& secondary,
                                      const SeedResult& local, const SeedResult& fragment) {
    Prerefined none;
    return from_seeds(x, y, lmin, d0, d0_search, gapless, secondary, local, fragment, none);
}

namespace {

TmAlignResult from_seeds(PointSpan x, PointSpan y, size_t lmin, float d0, float d0_search,
                         const SeedResult& gapless, const SeedResult& secondary, const SeedResult& local,
                         const SeedResult& fragment, Prerefined& pre) {
    std::optional<Alignment> best;
    float best_score = -1.0f;
    auto refine_with = [&](std::optional<DpIterResult>& ready, const Alignment& seed, int g1, int g2,
                           int iterations) {
        DpIterResult r = ready ? std::move(*ready) : dp_iter(x, y, seed, d0, d0_search, lmin, g1, g2, iterations);
        if (r.score > best_score) {
            best_score = r.score;
            best = std::move(r.alignment);
        }
    };

    // Each seed is first a candidate itself, scored by the superposition search
    // on its pairs; that score also decides whether refining it is worthwhile.
    auto seed_score = [&](const Alignment& seed) {
        Points sx, sy;
        collect_pairs(seed, x, y, sx, sy);
        if (sx.empty()) return 0.0f;
        return tmscore8_search(sx, sy, lmin, d0, d0_search).score;
    };
    auto consider = [&](const Alignment& seed) {
        const float s = seed_score(seed);
        if (s > best_score) {
            best_score = s;
            best = seed;
        }
        return s;
    };
    std::optional<DpIterResult> not_ready;
    if (gapless.ok()) {
        consider(gapless.alignment);
        refine_with(pre.gapless, gapless.alignment, 0, 2, 30);
    }
    if (secondary.ok() && consider(secondary.alignment) > 0.2f * best_score)
        refine_with(pre.secondary, secondary.alignment, 0, 2, 30);
    const float ddcc = lmin <= 40 ? 0.1f : 0.4f;
    if (local.ok() && consider(local.alignment) > ddcc * best_score)
        refine_with(pre.local, local.alignment, 0, 2, 2);
    const SeedResult ssplus =
        best ? get_initial_ssplus(x, y, *best, d0)
             : SeedResult::fail("SsPlus seed requires a previous_alignment (e.g. from GaplessThreading)");
    if (ssplus.ok() && consider(ssplus.alignment) > ddcc * best_score)
        refine_with(not_ready, ssplus.alignment, 0, 2, 30);
    if (fragment.ok() && consider(fragment.alignment) > ddcc * best_score)
        refine_with(pre.fragment, fragment.alignment, 1, 2, 2);

    if (!best) throw AlignError::parse("No seed produced a usable alignment");
    Points xa, ya;
    collect_pairs(*best, x, y, xa, ya);
    if (xa.empty()) throw AlignError::parse("Final alignment has no aligned pairs");

    // The superposition that decides the final pairs is searched from every
    // fragment start: the coarse search of the refinement can miss pairs near
    // the score_d8 cut.
    SearchOptions detailed;
    detailed.step = 1;
    const Superposition t = tmscore8_search(xa, ya, lmin, d0, d0_search, detailed).superposition;

    // Final pairs: aligned pairs within score_d8(Lmin) under that superposition.
    const float d8 = score_d8(lmin);
    TmAlignResult result;
    Points fx, fy;
    for (const AlignEntry& e : *best) {
        if (!is_pair(e, x.size(), y.size())) continue;
        const Point& p = x[static_cast<size_t>(e.i)];
        const Point& q = y[static_cast<size_t>(e.j)];
        if (std::sqrt(dist2(t.apply(p), q)) <= d8) {
            fx.push_back(p);
            fy.push_back(q);
            result.aligned_pairs.push_back({e.i, e.j});
        }
    }

    result.alignment = std::move(*best);
    result.n_aligned = fx.size();
    if (!fx.empty()) result.rmsd = kabsch_superpose(fx, fy).rmsd;
    result.rotation = t.rotation;
    result.translation = t.translation;
    if (!fx.empty()) {
        // The two normalisations are searched independently, on two workers for
        // pairs long enough to pay for a thread.
        SearchResult s1, s2;
        util::parallel_for(
            2, [&](size_t k) { (k == 0 ? s1 : s2) = final_score(fx, fy, k == 0 ? x.size() : y.size()); },
            fx.size() >= 60 ? 2 : 1);
        result.tm_score_norm1 = s1.score;
        result.tm_score_norm2 = s2.score;
        // The reported motion is the one that maximises the structure-2 score.
        result.rotation = s2.superposition.rotation;
        result.translation = s2.superposition.translation;
    }
    LOG_DEBUG("kalvane::tmalign::pipeline", "tm_align: xlen=", x.size(), " ylen=", y.size(),
              " n_aligned=", result.n_aligned, " tm1=", result.tm_score_norm1, " tm2=", result.tm_score_norm2);
    return result;
}

}  // namespace

}  // namespace kalvane::tmalign
