#include "jaccard/distance.hpp"

namespace kalvane::jaccard {

uint64_t intersection_count(std::span<const int64_t> a, std::span<const int64_t> b) {
    const int64_t* pa = a.data();
    const int64_t* pb = b.data();
    const int64_t* ea = pa + a.size();
    const int64_t* eb = pb + b.size();
    uint64_t count = 0;
    // Branch-free step: the comparisons feed the counters and pointers directly,
    // so the only branch left is the loop test.
    while (pa < ea && pb < eb) {
        int64_t x = *pa, y = *pb;
        count += x == y;
        pa += x <= y;
        pb += y <= x;
    }
    return count;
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
