// Downloads of single entries and whole FoldComp databases from the public
// archives into a local cache folder. Every file is written under a unique
// temporary name and renamed into place only when complete, so a file under
// its final name is always a finished download.
//
// The servers' base URLs are fixed. For testing against a local mirror the
// environment variable KALVANE_FETCH_BASE_URL ("scheme://host[:port]") replaces
// scheme and host of every server while the per-server paths stay as they are;
// nothing passed through the function arguments can change where a request goes.
//
// Time-outs: KALVANE_FETCH_CONNECT_TIMEOUT (seconds to establish a connection,
// default 20) and KALVANE_FETCH_STALL_TIMEOUT (seconds without a received byte
// before a transfer is dropped, default 30); a failed attempt is retried twice.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kalvane::io {

// what() stops at a NUL byte; text keeps the whole message (ids are quoted in it).
class FetchError : public Error {
public:
    explicit FetchError(std::string message) : Error(message), text(std::move(message)) {}
    std::string text;
};

// A download stopped because the caller's interrupt check said so (Ctrl-C in
// Python). Not a FetchError: no fetch function wraps or swallows it, and the
// temporary file of the stopped download is removed on the way out.
class FetchInterrupted : public Error {
public:
    FetchInterrupted() : Error("download interrupted") {}
};

// While alive, downloads on this thread call `check` every 50 ms or so (during
// transfers, waits for a server and retry pauses) and stop with
// FetchInterrupted once it returns true.
class InterruptScope {
public:
    explicit InterruptScope(const std::function<bool()>& check);
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    const std::function<bool()>* previous_;
};

// Throws FetchError unless id is non-empty and made only of Unicode letters or
// digits, '_' and '-' (so it can never name a path outside the cache folder).
void validate_id(std::string_view id);

std::string fetch_afdb(const std::string& id, const std::string& output_dir, uint32_t version);
std::string fetch_rcsb(const std::string& id, const std::string& output_dir, const std::string& format_type);
std::string fetch_md_cath(const std::string& id, const std::string& output_dir);
// Returns output_dir; the database is output_dir/db_name plus its index files.
std::string fetch_foldcomp_database(const std::string& db_name, const std::string& output_dir);

// The base URL of a server ("https://host/files/"), honouring the test override.
std::string server_base_url(std::string_view default_origin, std::string_view base_path);

// The retry loop: GETs url and streams a 2xx body into sink (which returns
// false on a write failure, with its reason in *error). Throws FetchError with
// "404 Not Found", "Request failed with status: ...", "Max retries exceeded
// (last error: ...)", a final transport failure (a redirect to a refused scheme)
// or the copy failure's text.
void download_to_sink(const std::string& url, const std::function<bool(const char*, size_t, std::string*)>& sink);

}  // namespace kalvane::io
