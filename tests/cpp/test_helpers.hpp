// Small helpers shared by the C++ tests: temporary files and the shared test data.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "util/log.hpp"

namespace kalvane::test {

// The process has one log sink and it cannot be replaced, so every test that
// captures records installs this one dispatcher and points it at its own hook.
inline std::function<void(const log::Record&)>& log_hook() {
    static std::function<void(const log::Record&)> hook;
    return hook;
}
inline void dispatch_log(const log::Record& r) {
    if (log_hook()) log_hook()(r);
}
// Installs the dispatcher unless a sink is in place and points it at `hook`;
// true once a sink is in place (the tests then check that their records arrive).
inline bool use_log_hook(std::function<void(const log::Record&)> hook) {
    if (!log::has_sink()) log::install_sink(&dispatch_log);
    log_hook() = std::move(hook);
    return log::has_sink();
}

inline std::filesystem::path temp_dir() {
    static std::filesystem::path dir = [] {
        char tmpl[] = "/tmp/kalvane_cpp_XXXXXX";
        char* d = mkdtemp(tmpl);
        return std::filesystem::path(d ? d : "/tmp");
    }();
    return dir;
}

// Writes `content` to a fresh file in the temporary folder and returns its path.
inline std::string write_temp(const std::string& name, const std::string& content) {
    auto p = temp_dir() / name;
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p.string();
}

// ../shared/testdata beside the project, or $KALVANE_TESTDATA; empty if absent.
inline std::filesystem::path testdata() {
    if (const char* env = std::getenv("KALVANE_TESTDATA")) return env;
    auto p = std::filesystem::path(KALVANE_SOURCE_DIR).parent_path() / "shared" / "testdata";
    return std::filesystem::exists(p) ? p : std::filesystem::path();
}

#define KALVANE_REQUIRE_TESTDATA()                                                  \
    do {                                                                            \
        if (::kalvane::test::testdata().empty()) {                               \
            if (std::getenv("CI")) FAIL() << "shared test data missing under CI";   \
            GTEST_SKIP() << "shared test data not found";                           \
        }                                                                           \
    } while (0)

}  // namespace kalvane::test
