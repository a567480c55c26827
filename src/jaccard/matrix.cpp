#include "jaccard/matrix.hpp"

#include <algorithm>
#include <limits>

#include "jaccard/distance.hpp"
#include "util/parallel.hpp"

namespace kalvane::jaccard {

namespace {

// Posting lists over "runs": a run is one distinct value of one sketch with its
// multiplicity there. All runs are ordered by value (ties by sketch), so the
// runs after a given run up to the end of its value group are exactly the later
// sketches holding that value.
struct Postings {
    std::vector<uint64_t> run_begin;     // per sketch, first run (n + 1 entries)
    std::vector<uint32_t> multiplicity;  // per run
    std::vector<uint32_t> position;      // per run: its place in value order
    std::vector<uint32_t> group_end;     // per run: end of its value group in value order
    std::vector<uint32_t> sketch_at;     // per place in value order: the sketch
    std::vector<uint32_t> count_at;      // per place in value order: the multiplicity (empty: all 1)
};

struct RunKey {
    uint64_t value;  // the value's bit pattern: any total order groups equal values
    uint32_t sketch;
    uint32_t run;
};

Postings build_postings(const SketchStore& store, size_t threads) {
    const size_t n = store.size();
    Postings ix;
    std::vector<RunKey> runs;
    runs.reserve(store.hashes.size());
    ix.run_begin.reserve(n + 1);
    bool all_single = true;
    for (size_t k = 0; k < n; ++k) {
        ix.run_begin.push_back(runs.size());
        auto s = store.sketch(k);
        for (size_t p = 0; p < s.size();) {
            size_t q = p + 1;
            while (q < s.size() && s[q] == s[p]) ++q;
            runs.push_back({static_cast<uint64_t>(s[p]), static_cast<uint32_t>(k), static_cast<uint32_t>(runs.size())});
            ix.multiplicity.push_back(static_cast<uint32_t>(q - p));
            all_single = all_single && q - p == 1;
            p = q;
        }
    }
    ix.run_begin.push_back(runs.size());
    const size_t m = runs.size();

    // One scatter by the top bits into buckets of a few hundred runs, then each
    // bucket sorted on its own (in cache, on the workers).
    int bits = 1;
    while (bits < 16 && (m >> bits) > 256) ++bits;
    const size_t buckets = size_t(1) << bits;
    const int shift = 64 - bits;
    std::vector<size_t> start(buckets + 1, 0);
    for (const RunKey& r : runs) ++start[(r.value >> shift) + 1];
    for (size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
    std::vector<RunKey> sorted(m);
    {
        std::vector<size_t> fill(start.begin(), start.end() - 1);
        for (const RunKey& r : runs) sorted[fill[r.value >> shift]++] = r;
    }
    runs = {};

    ix.position.resize(m);
    ix.group_end.resize(m);
    ix.sketch_at.resize(m);
    if (!all_single) ix.count_at.resize(m);
    constexpr size_t kChunk = 64;  // buckets per task
    util::parallel_for(
        (buckets + kChunk - 1) / kChunk,
        [&](size_t c) {
            for (size_t b = c * kChunk; b < std::min(buckets, (c + 1) * kChunk); ++b) {
                RunKey* first = sorted.data() + start[b];
                RunKey* last = sorted.data() + start[b + 1];
                std::sort(first, last, [](const RunKey& x, const RunKey& y) {
                    return x.value < y.value || (x.value == y.value && x.sketch < y.sketch);
                });
                for (RunKey* g = first; g < last;) {
                    RunKey* h = g + 1;
                    while (h < last && h->value == g->value) ++h;
                    const auto end = static_cast<uint32_t>(h - sorted.data());
                    for (RunKey* t = g; t < h; ++t) {
                        const auto p = static_cast<uint32_t>(t - sorted.data());
                        ix.position[t->run] = p;
                        ix.group_end[t->run] = end;
                        ix.sketch_at[p] = t->sketch;
                        if (!all_single) ix.count_at[p] = ix.multiplicity[t->run];
                    }
                    g = h;
                }
            }
        },
        threads);
    return ix;
}

// Relative cost of one posting visit against one merge step, measured on the
// block merge; only the choice of path depends on it, never the result.
constexpr double kPostingCost = 1.4;

// Runs row_fn(i, counts) on the workers for every row i < n - 1, where
// counts[j - i - 1] is the intersection count of sketches i and j > i.
template <typename RowFn>
void intersect_rows(const SketchStore& store, size_t threads, PairStrategy strategy, RowFn row_fn) {
    const size_t n = store.size();
    if (n < 2) return;
    const bool postings_ok = store.hashes.size() < std::numeric_limits<uint32_t>::max();
    if (!postings_ok) strategy = PairStrategy::Merge;

    // Sketches without repeated values take the block merge; the count is the same.
    std::vector<uint8_t> distinct(n);
    std::vector<uint64_t> size_after(n + 1, 0);  // sum of sizes of sketches >= k
    for (size_t k = n; k-- > 0;) {
        distinct[k] = strictly_ascending(store.sketch(k));
        size_after[k] = size_after[k + 1] + store.sketch(k).size();
    }
    Postings ix;
    if (strategy != PairStrategy::Merge) ix = build_postings(store, threads);

    util::parallel_for(
        n - 1,
        [&](size_t i) {
            std::vector<uint64_t> counts(n - i - 1, 0);
            std::span<const int64_t> a = store.sketch(i);
            bool use_postings = strategy == PairStrategy::Postings;
            if (strategy == PairStrategy::Auto) {
                uint64_t visits = 0;
                for (uint64_t r = ix.run_begin[i]; r < ix.run_begin[i + 1]; ++r)
                    visits += ix.group_end[r] - ix.position[r] - 1;
                double merge_steps = static_cast<double>(a.size()) * static_cast<double>(n - i - 1) +
                                     static_cast<double>(size_after[i + 1]);
                use_postings = static_cast<double>(visits) * kPostingCost < merge_steps;
            }
            if (use_postings) {
                uint64_t* c = counts.data();
                const uint32_t base = static_cast<uint32_t>(i + 1);  // counts are indexed by sketch - base
                for (uint64_t r = ix.run_begin[i]; r < ix.run_begin[i + 1]; ++r) {
                    const uint32_t end = ix.group_end[r];
                    if (ix.count_at.empty()) {
                        for (uint32_t p = ix.position[r] + 1; p < end; ++p) ++c[ix.sketch_at[p] - base];
                    } else {
                        const uint32_t mine = ix.multiplicity[r];
                        for (uint32_t p = ix.position[r] + 1; p < end; ++p)
                            c[ix.sketch_at[p] - base] += std::min(mine, ix.count_at[p]);
                    }
                }
            } else {
                for (size_t j = i + 1; j < n; ++j) {
                    std::span<const int64_t> b = store.sketch(j);
                    counts[j - i - 1] = distinct[i] && distinct[j] ? intersection_count_distinct(a, b)
                                                                   : intersection_count(a, b);
                }
            }
            row_fn(i, counts.data());
        },
        threads);
}

// Mirrors values to the lower triangle in square tiles, so both the rows read
// and the columns written stay in cache. Tile rows write disjoint columns and
// are spread over the workers.
constexpr size_t kTile = 64;

template <typename Get>
void fill_lower(std::vector<float>& m, size_t n, size_t threads, Get get) {
    util::parallel_for(
        (n + kTile - 1) / kTile,
        [&](size_t t) {
            const size_t ib = t * kTile;
            for (size_t jb = ib; jb < n; jb += kTile)
                for (size_t i = ib; i < std::min(ib + kTile, n); ++i)
                    for (size_t j = std::max(jb, i + 1); j < std::min(jb + kTile, n); ++j) m[j * n + i] = get(i, j);
        },
        threads);
}

}  // namespace

std::vector<float> pairwise_jaccard_distance(const SketchStore& store, size_t threads, PairStrategy strategy) {
    const size_t n = store.size();
    std::vector<float> m(n * n, 0.0f);
    // Row i's upper part has a single writer: the worker that owns row i.
    intersect_rows(store, threads, strategy, [&](size_t i, const uint64_t* counts) {
        const size_t na = store.sketch(i).size();
        float* row = m.data() + i * n;
        for (size_t j = i + 1; j < n; ++j) {
            const size_t nb = store.sketch(j).size();
            if (na == 0 || nb == 0) {
                row[j] = 1.0f;
                continue;
            }
            double inter = static_cast<double>(counts[j - i - 1]);
            row[j] = static_cast<float>(1.0 - inter / (static_cast<double>(na) + static_cast<double>(nb) - inter));
        }
    });
    fill_lower(m, n, threads, [&](size_t i, size_t j) { return m[i * n + j]; });
    return m;
}

std::vector<float> pairwise_containment(const SketchStore& store, size_t threads, PairStrategy strategy) {
    const size_t n = store.size();
    std::vector<float> m(n * n, 0.0f);
    for (size_t k = 0; k < n; ++k) m[k * n + k] = 1.0f;
    // Values below the diagonal go to per-row buffers and are placed afterwards.
    std::vector<std::vector<float>> lower(n);
    intersect_rows(store, threads, strategy, [&](size_t i, const uint64_t* counts) {
        const size_t na = store.sketch(i).size();
        float* row = m.data() + i * n;
        std::vector<float>& low = lower[i];
        low.resize(n - i - 1);
        for (size_t j = i + 1; j < n; ++j) {
            const size_t nb = store.sketch(j).size();
            double inter = static_cast<double>(counts[j - i - 1]);
            row[j] = na ? static_cast<float>(inter / static_cast<double>(na)) : 0.0f;
            low[j - i - 1] = nb ? static_cast<float>(inter / static_cast<double>(nb)) : 0.0f;
        }
    });
    fill_lower(m, n, threads, [&](size_t i, size_t j) { return lower[i][j - i - 1]; });
    return m;
}

}  // namespace kalvane::jaccard
