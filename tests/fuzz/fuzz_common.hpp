// Shared scaffolding of the libFuzzer harnesses: a private scratch folder (in
// memory where /dev/shm exists) into which each input is written as a file, so
// the readers run through their real path-based entry points.
//
// A harness lets every kalvane::Error except InternalError pass: those are the
// readers' documented refusals of bad input. Anything else escaping (an
// internal error, std::out_of_range, ...) terminates the run and counts as a
// finding, as do the sanitizers' reports.
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace fuzz {

inline const std::string& scratch_dir() {
    // Never destroyed: the exit handler that removes the folder needs the name.
    static const std::string* dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp ? tmp : "/tmp");
        auto* name = new std::string(base + "/kalvane-fuzz-XXXXXX");
        if (!::mkdtemp(name->data())) std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch_dir(), ec);
        });
        return name;
    }();
    return *dir;
}

inline std::string path_of(const std::string& name) { return scratch_dir() + "/" + name; }

// Replaces the file `name` in the scratch folder with the bytes; returns its path.
inline std::string write_file(const std::string& name, const uint8_t* data, size_t size) {
    std::string path = path_of(name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    while (size > 0) {
        ssize_t w = ::write(fd, data, size);
        if (w <= 0) std::abort();
        data += w;
        size -= static_cast<size_t>(w);
    }
    ::close(fd);
    return path;
}

inline std::string write_file(const std::string& name, std::string_view text) {
    return write_file(name, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

inline void remove_file(const std::string& name) { ::unlink(path_of(name).c_str()); }

// Runs body; a reader's refusal (kalvane::Error that is not internal) is fine.
template <typename F>
void expect_clean(F&& body) {
    try {
        body();
    } catch (const kalvane::InternalError& e) {
        std::fprintf(stderr, "internal error escaped: %s\n", e.what());
        std::abort();
    } catch (const kalvane::Error&) {
    }
}

// Splits "a<sep>b<sep>c" into at most n parts (the last keeps the rest).
template <size_t N>
std::array<std::string_view, N> split(std::string_view s, std::string_view sep) {
    std::array<std::string_view, N> out{};
    for (size_t i = 0; i + 1 < N; ++i) {
        size_t at = s.find(sep);
        if (at == std::string_view::npos) {
            out[i] = s;
            s = {};
            continue;
        }
        out[i] = s.substr(0, at);
        s.remove_prefix(at + sep.size());
    }
    out[N - 1] = s;
    return out;
}

}  // namespace fuzz
