// Leveled log records with a target (the emitting module, "::"-separated).
// A single process-wide sink receives records; records made on parallel-map
// workers are buffered and handed to the sink by the thread that ran the map.
#pragma once
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace kalvane::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
    Level level;
    std::string target;
    std::string file;
    uint32_t line;
    std::string message;
};

using Sink = void (*)(const Record&);

// Installs the sink once; returns false if one is already installed.
bool install_sink(Sink sink);
bool has_sink();

// Most verbose level that reaches the sink (records above it are dropped cheaply).
void set_max_level(Level level);
Level max_level();
inline bool enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(max_level()); }

void emit(Level level, const char* target, const char* file, uint32_t line, std::string message);

// Worker-side buffering used by the parallel map: while a buffer is bound to the
// current thread, emit() appends there instead of calling the sink.
struct ThreadBuffer {
    std::vector<Record> records;
};
void bind_thread_buffer(ThreadBuffer* buffer);
ThreadBuffer* thread_buffer();
void flush(ThreadBuffer& buffer);  // deliver buffered records on the calling thread

namespace detail {
template <typename... Args>
std::string concat(Args&&... args) {
    std::ostringstream out;
    (out << ... << args);
    return out.str();
}
}  // namespace detail

}  // namespace kalvane::log

#define KALVANE_LOG(level, target, ...)                                                      \
    do {                                                                                     \
        if (::kalvane::log::enabled(level))                                                  \
            ::kalvane::log::emit(level, target, __FILE__, __LINE__,                          \
                                 ::kalvane::log::detail::concat(__VA_ARGS__));               \
    } while (0)

#define LOG_ERROR(target, ...) KALVANE_LOG(::kalvane::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) KALVANE_LOG(::kalvane::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) KALVANE_LOG(::kalvane::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) KALVANE_LOG(::kalvane::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) KALVANE_LOG(::kalvane::log::Level::Trace, target, __VA_ARGS__)
