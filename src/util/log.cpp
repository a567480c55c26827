/*
 * Holds the process's logging state: one atomic sink pointer, a global level and a per-thread
 * buffer pointer. emit() filters by level, then appends to the thread's bound buffer or calls the
 * sink directly. flush() passes buffered records to the sink or to an enclosing buffer.
 */
#include "util/log.hpp"

#include <atomic>

namespace kalvane::log {
namespace {
std::atomic<Sink> g_sink{nullptr};
std::atomic<int> g_max_level{static_cast<int>(Level::Debug)};
thread_local ThreadBuffer* t_buffer = nullptr;
}  // namespace

bool install_sink(Sink sink) {
    Sink expected = nullptr;
    // Compare-exchange from null lets only the first install succeed; later calls leave the sink
    // unchanged.
    return g_sink.compare_exchange_strong(expected, sink);
}

bool has_sink() { return g_sink.load() != nullptr; }

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level)); }
Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

void emit(Level level, const char* target, const char* file, uint32_t line, std::string message) {
    if (!enabled(level)) return;
    Record record{level, target, file, line, std::move(message)};
    if (t_buffer) {
        t_buffer->records.push_back(std::move(record));
        return;
    }
    // With no sink installed and no buffer bound, the record is dropped.
    if (Sink sink = g_sink.load()) sink(record);
}

void bind_thread_buffer(ThreadBuffer* buffer) { t_buffer = buffer; }
ThreadBuffer* thread_buffer() { return t_buffer; }

void flush(ThreadBuffer& buffer) {
    Sink sink = g_sink.load();
    // Records go to the sink only when no buffer is bound; with no sink and no buffer, the clear
    // below drops them.
    if (sink && !t_buffer) {
        for (const auto& r : buffer.records) sink(r);
    } else if (t_buffer) {
        // Nested map: hand records up to the enclosing worker's buffer.
        for (auto& r : buffer.records) t_buffer->records.push_back(std::move(r));
    }
    buffer.records.clear();
}

}  // namespace kalvane::log
