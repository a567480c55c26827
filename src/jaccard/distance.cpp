#include "jaccard/distance.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kalvane::jaccard {

namespace {

uint64_t merge_count(const int64_t* pa, const int64_t* ea, const int64_t* pb, const int64_t* eb) {
    uint64_t count = 0;
    // Branch-free step: the comparisons feed the counter and the pointers
    // directly, so the only branch left is the loop test.
    while (pa < ea && pb < eb) {
        int64_t x = *pa, y = *pb;
        count += x == y;
        pa += x <= y;
        pb += y <= x;
    }
    return count;
}

#if defined(__x86_64__)
// Block merge of strictly ascending lists: a block of four values of each list
// is compared all-against-all (the second block rotated three times), then the
// block with the smaller last value moves on (both when equal). Every pair of
// blocks whose ranges overlap is met exactly once, so with no duplicates each
// match is counted once. The leftovers (fewer than four values on one side)
// finish with the scalar merge, which starts exactly where the blocks stopped.
__attribute__((target("avx2,popcnt"))) uint64_t block_count_avx2(const int64_t* a, size_t na, const int64_t* b,
                                                                 size_t nb) {
    size_t i = 0, j = 0;
    uint64_t count = 0;
    const size_t la = na & ~size_t(3), lb = nb & ~size_t(3);
    while (i < la && j < lb) {
        __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
        __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j));
        __m256i m = _mm256_cmpeq_epi64(va, vb);
        m = _mm256_or_si256(m, _mm256_cmpeq_epi64(va, _mm256_permute4x64_epi64(vb, 0x39)));
        m = _mm256_or_si256(m, _mm256_cmpeq_epi64(va, _mm256_permute4x64_epi64(vb, 0x4e)));
        m = _mm256_or_si256(m, _mm256_cmpeq_epi64(va, _mm256_permute4x64_epi64(vb, 0x93)));
        count += static_cast<uint64_t>(__builtin_popcount(_mm256_movemask_pd(_mm256_castsi256_pd(m))));
        int64_t amax = a[i + 3], bmax = b[j + 3];
        i += 4 * static_cast<size_t>(amax <= bmax);
        j += 4 * static_cast<size_t>(bmax <= amax);
    }
    return count + merge_count(a + i, a + na, b + j, b + nb);
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    return yes;
}
#endif

}  // namespace

uint64_t intersection_count(std::span<const int64_t> a, std::span<const int64_t> b) {
    return merge_count(a.data(), a.data() + a.size(), b.data(), b.data() + b.size());
}

uint64_t intersection_count_distinct(std::span<const int64_t> a, std::span<const int64_t> b) {
#if defined(__x86_64__)
    if (has_avx2()) return block_count_avx2(a.data(), a.size(), b.data(), b.size());
#endif
    return intersection_count(a, b);
}

bool strictly_ascending(std::span<const int64_t> a) {
    for (size_t k = 1; k < a.size(); ++k)
        if (a[k] <= a[k - 1]) return false;
    return true;
}

Overlap overlap(std::span<const int64_t> a, std::span<const int64_t> b) {
    Overlap o;
    o.intersection = intersection_count(a, b);
    double i = static_cast<double>(o.intersection);
    double na = static_cast<double>(a.size()), nb = static_cast<double>(b.size());
    if (a.size()) o.frac_a = i / na;
    if (b.size()) o.frac_b = i / nb;
    if (a.size() + b.size()) o.jaccard = i / (na + nb - i);
    return o;
}

}  // namespace kalvane::jaccard
