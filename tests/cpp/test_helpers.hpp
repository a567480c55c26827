// Small helpers shared by the C++ tests: temporary files and the real test data.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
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

// One temporary folder per test process, removed with everything in it when the
// process exits (ctest runs every test in a process of its own).
inline std::filesystem::path temp_dir() {
    struct Folder {
        std::filesystem::path path;
        Folder() {
            char tmpl[] = "/tmp/kalvane_cpp_XXXXXX";
            if (char* d = mkdtemp(tmpl)) path = d;
        }
        ~Folder() {
            std::error_code ec;
            if (!path.empty()) std::filesystem::remove_all(path, ec);
        }
    };
    static Folder folder;
    if (folder.path.empty()) throw std::runtime_error("cannot create a temporary folder in /tmp");
    return folder.path;
}

// Writes `content` to a fresh file in the temporary folder and returns its path.
inline std::string write_temp(const std::string& name, const std::string& content) {
    auto p = temp_dir() / name;
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p.string();
}

// The real test files: $KALVANE_TESTDATA, else build/testdata of the source tree, which
// `make test` unpacks from tests/data (python3 tests/data/unpack.py build/testdata).
// Empty if neither exists.
inline std::filesystem::path testdata() {
    if (const char* env = std::getenv("KALVANE_TESTDATA"); env && *env) return env;
    auto p = std::filesystem::path(KALVANE_SOURCE_DIR) / "build" / "testdata";
    return std::filesystem::exists(p / "structures") ? p : std::filesystem::path();
}

#define KALVANE_REQUIRE_TESTDATA()                                                       \
    do {                                                                                 \
        if (::kalvane::test::testdata().empty()) {                                       \
            const char* why = "test data not unpacked: run python3 tests/data/unpack.py " \
                              "build/testdata (make test does)";                         \
            if (std::getenv("CI")) FAIL() << why;                                        \
            GTEST_SKIP() << why;                                                         \
        }                                                                                \
    } while (0)

}  // namespace kalvane::test
