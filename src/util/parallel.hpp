// Ordered data-parallel map over indices [0, n).
// Results come back in input order; if any task throws, the error of the lowest
// failing index is rethrown on the caller. Threads are created per call (no pool
// survives between calls), so the map is safe in processes forked after use.
// Log records made on workers are buffered and delivered by the calling thread.
#pragma once
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

namespace kalvane::util {

// Worker count: KALVANE_NUM_THREADS when set to a positive integer, else the
// number of hardware threads (at least 1).
size_t num_threads();

// Runs body(i) for every i in [0, n) on up to `threads` workers (0 = num_threads()).
// Indices are claimed dynamically in increasing order.
void parallel_for(size_t n, const std::function<void(size_t)>& body, size_t threads = 0);

template <typename F>
auto parallel_map(size_t n, F&& f, size_t threads = 0) {
    using R = std::decay_t<std::invoke_result_t<F&, size_t>>;
    std::vector<std::optional<R>> slots(n);
    parallel_for(n, [&](size_t i) { slots[i].emplace(f(i)); }, threads);
    std::vector<R> out;
    out.reserve(n);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

}  // namespace kalvane::util
