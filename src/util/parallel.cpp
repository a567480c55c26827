/*
 * Runs indexed work on threads created per call. num_threads() picks the default worker count.
 * parallel_for starts workers minus one threads and runs one worker on the caller, then joins
 * them. It then flushes each worker's log buffer in worker order and rethrows the stored
 * exception. All workers share an atomic index counter and a failure flag.
 */
#include "util/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "util/log.hpp"

namespace kalvane::util {

size_t num_threads() {
    if (const char* env = std::getenv("KALVANE_NUM_THREADS")) {
        char* end = nullptr;
        long v = std::strtol(env, &end, 10);
        // Accepts only a whole positive decimal ("8", not "8x" or "0") and caps it at 1024;
        // anything else falls back to the hardware count.
        if (end != env && *end == '\0' && v > 0) return static_cast<size_t>(std::min(v, 1024L));
    }
    unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : hw;
}

void parallel_for(size_t n, const std::function<void(size_t)>& body, size_t threads) {
    if (n == 0) return;
    size_t workers = threads == 0 ? num_threads() : threads;
    // Never more workers than indices: n equal to 3 with 16 threads gives 3 workers.
    workers = std::min(workers, n);

    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    size_t error_index = n;
    std::exception_ptr error;

    auto run = [&](log::ThreadBuffer* buffer) {
        log::ThreadBuffer* outer = log::thread_buffer();
        log::bind_thread_buffer(buffer);
        for (;;) {
            // After a failure no new indices are claimed; bodies already running finish.
            if (failed.load(std::memory_order_relaxed)) break;
            size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= n) break;
            try {
                body(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mutex);
                // Indices are claimed in increasing order and a claimed index always runs, so the
                // error kept belongs to the lowest failing index.
                if (i < error_index) {
                    error_index = i;
                    error = std::current_exception();
                }
                failed.store(true, std::memory_order_relaxed);
            }
        }
        // Restoring the outer buffer sends records from a nested call to the enclosing worker's
        // buffer.
        log::bind_thread_buffer(outer);
    };

    if (workers <= 1) {
        // Inline on the caller: records go straight to the sink.
        for (size_t i = 0; i < n; ++i) body(i);
        return;
    }

    std::vector<log::ThreadBuffer> buffers(workers);
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    for (size_t w = 1; w < workers; ++w) pool.emplace_back(run, &buffers[w]);
    // The caller acts as worker 0 with buffers[0].
    run(&buffers[0]);
    for (auto& t : pool) t.join();
    for (auto& b : buffers) log::flush(b);
    if (error) std::rethrow_exception(error);
}

}  // namespace kalvane::util
