/*
 * Downloads files from public structure and dataset servers into a local directory. Each public
 * fetch function validates the ID and creates the output directory. It returns at once when the
 * target already exists; otherwise it builds a URL from a default origin or from the origin in
 * KALVANE_FETCH_BASE_URL. The bytes go through download_with, which retries transport failures and
 * 5xx responses on one curl handle. They land in a TempFile created exclusively beside the target,
 * which is renamed over it only after the whole body arrived. A thread-local interrupt check,
 * installed by InterruptScope, is polled during transfers and retry pauses and ends them with
 * FetchInterrupted.
 */
#include "io/fetch.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <locale.h>
#include <signal.h>
#include <wctype.h>

#include "util/log.hpp"
#include "util/text.hpp"

namespace kalvane::io {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "kalvane::io::fetch";
// When set and non-empty, its value replaces the origin of every server below, while each server's
// base path is kept.
constexpr const char* kOverrideVar = "KALVANE_FETCH_BASE_URL";

constexpr std::string_view kAfdbOrigin = "https://alphafold.ebi.ac.uk";
constexpr std::string_view kRcsbOrigin = "https://files.rcsb.org";
// The mdCATH data server is reached over plain http, the scheme it serves; the
// files are HDF5 data, never executed.
constexpr std::string_view kMdCathOrigin = "http://mdcath.compsci.upf.edu";
constexpr std::string_view kFoldcompOrigin = "https://opendata.mmseqs.org";

// Every failure here becomes a FetchError. The public fetch functions catch it and rethrow it with
// a prefix naming what was fetched.
[[noreturn]] void fail(std::string msg) { throw FetchError(std::move(msg)); }

// Later attempts are used only for transport failures before any body byte and for 5xx responses,
// after pauses of 1 s and then 2 s.
constexpr int kMaxAttempts = 3;
// Time-outs, in seconds, each replaceable through its environment variable:
// establishing a connection, and a transfer that moves no byte for this long
// (waiting for the response included).
constexpr double kConnectTimeoutSeconds = 20;
constexpr double kStallTimeoutSeconds = 30;
constexpr const char* kConnectTimeoutVar = "KALVANE_FETCH_CONNECT_TIMEOUT";
constexpr const char* kStallTimeoutVar = "KALVANE_FETCH_STALL_TIMEOUT";
// curl aborts a transfer whose speed stays below this many bytes per second for the whole stall
// time.
constexpr long kLowSpeedBytes = 1;
// How often an interrupt check runs while a transfer waits or a retry pauses.
constexpr auto kInterruptPoll = std::chrono::milliseconds(50);

// Not owned. It points at the function held by the innermost live InterruptScope on this thread,
// or is null when there is none, in which case no check runs.
thread_local const std::function<bool()>* t_interrupt_check = nullptr;

void check_interrupt() {
    if (t_interrupt_check && (*t_interrupt_check)()) throw FetchInterrupted();
}

// A positive number of seconds from the environment, or the default.
double timeout_setting(const char* var, double fallback) {
    const char* text = std::getenv(var);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    errno = 0;
    // strtod skips leading whitespace and the loop below skips trailing spaces and tabs. Any other
    // leftover text, a range error, zero, a negative value, NaN (which fails v > 0) or more than a
    // year is a FetchError. For example, " 2.5\t" gives 2.5 and "30s" fails.
    const double v = std::strtod(text, &end);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    if (errno != 0 || !end || *end != 0 || !(v > 0) || v > 86400.0 * 365)
        fail(std::string("Invalid ") + var + " '" + text + "': expected a positive number of seconds");
    return v;
}


// ------------------------------------------------------------ identifiers

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i,
// or returns -1 for malformed input.
long next_code_point(std::string_view s, size_t& i) {
    // Malformed input maps to -1, which id_char_ok rejects.
    const std::optional<char32_t> cp = util::next_code_point(s, i);
    return cp ? static_cast<long>(*cp) : -1;
}

// Non-ASCII code points with a numeric general category (decimal digits,
// letter numbers such as Roman numerals, other numbers such as superscripts
// and vulgar fractions), as inclusive ranges in ascending order.
constexpr std::pair<long, long> kNumericRanges[] = {
    {0xB2, 0xB3}, {0xB9, 0xB9}, {0xBC, 0xBE}, {0x660, 0x669}, {0x6F0, 0x6F9}, {0x7C0, 0x7C9}, {0x966, 0x96F},
    {0x9E6, 0x9EF}, {0x9F4, 0x9F9}, {0xA66, 0xA6F}, {0xAE6, 0xAEF}, {0xB66, 0xB6F}, {0xB72, 0xB77},
    {0xBE6, 0xBF2}, {0xC66, 0xC6F}, {0xC78, 0xC7E}, {0xCE6, 0xCEF}, {0xD58, 0xD5E}, {0xD66, 0xD78},
    {0xDE6, 0xDEF}, {0xE50, 0xE59}, {0xED0, 0xED9}, {0xF20, 0xF33}, {0x1040, 0x1049}, {0x1090, 0x1099},
    {0x1369, 0x137C}, {0x16EE, 0x16F0}, {0x17E0, 0x17E9}, {0x17F0, 0x17F9}, {0x1810, 0x1819}, {0x1946, 0x194F},
    {0x19D0, 0x19DA}, {0x1A80, 0x1A89}, {0x1A90, 0x1A99}, {0x1B50, 0x1B59}, {0x1BB0, 0x1BB9}, {0x1C40, 0x1C49},
    {0x1C50, 0x1C59}, {0x2070, 0x2070}, {0x2074, 0x2079}, {0x2080, 0x2089}, {0x2150, 0x2182}, {0x2185, 0x2189},
    {0x2460, 0x249B}, {0x24EA, 0x24FF}, {0x2776, 0x2793}, {0x2CFD, 0x2CFD}, {0x3007, 0x3007}, {0x3021, 0x3029},
    {0x3038, 0x303A}, {0x3192, 0x3195}, {0x3220, 0x3229}, {0x3248, 0x324F}, {0x3251, 0x325F}, {0x3280, 0x3289},
    {0x32B1, 0x32BF}, {0xA620, 0xA629}, {0xA6E6, 0xA6EF}, {0xA830, 0xA835}, {0xA8D0, 0xA8D9}, {0xA900, 0xA909},
    {0xA9D0, 0xA9D9}, {0xA9F0, 0xA9F9}, {0xAA50, 0xAA59}, {0xABF0, 0xABF9}, {0xFF10, 0xFF19},
    {0x10107, 0x10133}, {0x10140, 0x10178}, {0x1018A, 0x1018B}, {0x102E1, 0x102FB}, {0x10320, 0x10323},
    {0x10341, 0x10341}, {0x1034A, 0x1034A}, {0x103D1, 0x103D5}, {0x104A0, 0x104A9}, {0x10858, 0x1085F},
    {0x10879, 0x1087F}, {0x108A7, 0x108AF}, {0x108FB, 0x108FF}, {0x10916, 0x1091B}, {0x109BC, 0x109BD},
    {0x109C0, 0x109CF}, {0x109D2, 0x109FF}, {0x10A40, 0x10A48}, {0x10A7D, 0x10A7E}, {0x10A9D, 0x10A9F},
    {0x10AEB, 0x10AEF}, {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F}, {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF},
    {0x10D30, 0x10D39}, {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26}, {0x10F51, 0x10F54}, {0x10FC5, 0x10FCB},
    {0x11052, 0x1106F}, {0x110F0, 0x110F9}, {0x11136, 0x1113F}, {0x111D0, 0x111D9}, {0x111E1, 0x111F4},
    {0x112F0, 0x112F9}, {0x11450, 0x11459}, {0x114D0, 0x114D9}, {0x11650, 0x11659}, {0x116C0, 0x116C9},
    {0x11730, 0x1173B}, {0x118E0, 0x118F2}, {0x11950, 0x11959}, {0x11C50, 0x11C6C}, {0x11D50, 0x11D59},
    {0x11DA0, 0x11DA9}, {0x11FC0, 0x11FD4}, {0x12400, 0x1246E}, {0x16A60, 0x16A69}, {0x16AC0, 0x16AC9},
    {0x16B50, 0x16B59}, {0x16B5B, 0x16B61}, {0x16E80, 0x16E96}, {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378},
    {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149}, {0x1E2F0, 0x1E2F9}, {0x1E8C7, 0x1E8CF}, {0x1E950, 0x1E959},
    {0x1EC71, 0x1ECAB}, {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4}, {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D},
    {0x1F100, 0x1F10C}, {0x1FBF0, 0x1FBF9},
};

// upper_bound finds the first range starting above cp, so only the range before it can contain cp.
// With ranges {10,12} and {20,25}, cp 11 lands before {20,25} and 11 <= 12 is true; cp 15 finds
// {10,12} and 15 > 12 is false; cp 5 has no earlier range and is false.
bool is_unicode_numeric(long cp) {
    const auto* end = std::end(kNumericRanges);
    const auto* it = std::upper_bound(std::begin(kNumericRanges), end, cp,
                                      [](long v, const std::pair<long, long>& r) { return v < r.first; });
    return it != std::begin(kNumericRanges) && cp <= std::prev(it)->second;
}

// Letter-or-digit test for non-ASCII code points: any numeric character, or a
// letter by the C library's Unicode character classes (without a UTF-8 locale
// only the numeric table applies).
locale_t utf8_locale();

bool is_unicode_alnum(long cp) {
    // The numeric table is consulted first, so numeric characters still count when the locale's
    // classes lack them or no locale exists.
    if (is_unicode_numeric(cp)) return true;
    locale_t loc = utf8_locale();
    return loc && iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

locale_t utf8_locale() {
    // Created on the first call. newlocale yields a null locale_t when C.UTF-8 is unavailable, and
    // every caller tests for that before use.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

// Encodes 1 to 4 bytes, chosen by the code point's range. For example, 0xE9 is below 0x800 and
// becomes 0xC3 0xA9.
void append_utf8(std::string& out, long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Code points whose upper case is more than one code point (unconditional
// special casing: U+00DF -> "SS", ligatures, Greek with ypogegrammeni, ...),
// sorted; unused slots are zero.
struct MultiUpper {
    uint32_t cp;
    uint32_t upper[3];
};
// Sorted by cp, which the lower_bound in to_upper depends on. Zero slots are skipped when the
// upper case is appended.
constexpr MultiUpper kMultiUpper[] = {
    {0xDF, {0x53, 0x53}}, {0x149, {0x2BC, 0x4E}}, {0x1F0, {0x4A, 0x30C}}, {0x390, {0x399, 0x308, 0x301}},
    {0x3B0, {0x3A5, 0x308, 0x301}}, {0x587, {0x535, 0x552}}, {0x1E96, {0x48, 0x331}}, {0x1E97, {0x54, 0x308}},
    {0x1E98, {0x57, 0x30A}}, {0x1E99, {0x59, 0x30A}}, {0x1E9A, {0x41, 0x2BE}}, {0x1F50, {0x3A5, 0x313}},
    {0x1F52, {0x3A5, 0x313, 0x300}}, {0x1F54, {0x3A5, 0x313, 0x301}}, {0x1F56, {0x3A5, 0x313, 0x342}},
    {0x1F80, {0x1F08, 0x399}}, {0x1F81, {0x1F09, 0x399}}, {0x1F82, {0x1F0A, 0x399}}, {0x1F83, {0x1F0B, 0x399}},
    {0x1F84, {0x1F0C, 0x399}}, {0x1F85, {0x1F0D, 0x399}}, {0x1F86, {0x1F0E, 0x399}}, {0x1F87, {0x1F0F, 0x399}},
    {0x1F88, {0x1F08, 0x399}}, {0x1F89, {0x1F09, 0x399}}, {0x1F8A, {0x1F0A, 0x399}}, {0x1F8B, {0x1F0B, 0x399}},
    {0x1F8C, {0x1F0C, 0x399}}, {0x1F8D, {0x1F0D, 0x399}}, {0x1F8E, {0x1F0E, 0x399}}, {0x1F8F, {0x1F0F, 0x399}},
    {0x1F90, {0x1F28, 0x399}}, {0x1F91, {0x1F29, 0x399}}, {0x1F92, {0x1F2A, 0x399}}, {0x1F93, {0x1F2B, 0x399}},
    {0x1F94, {0x1F2C, 0x399}}, {0x1F95, {0x1F2D, 0x399}}, {0x1F96, {0x1F2E, 0x399}}, {0x1F97, {0x1F2F, 0x399}},
    {0x1F98, {0x1F28, 0x399}}, {0x1F99, {0x1F29, 0x399}}, {0x1F9A, {0x1F2A, 0x399}}, {0x1F9B, {0x1F2B, 0x399}},
    {0x1F9C, {0x1F2C, 0x399}}, {0x1F9D, {0x1F2D, 0x399}}, {0x1F9E, {0x1F2E, 0x399}}, {0x1F9F, {0x1F2F, 0x399}},
    {0x1FA0, {0x1F68, 0x399}}, {0x1FA1, {0x1F69, 0x399}}, {0x1FA2, {0x1F6A, 0x399}}, {0x1FA3, {0x1F6B, 0x399}},
    {0x1FA4, {0x1F6C, 0x399}}, {0x1FA5, {0x1F6D, 0x399}}, {0x1FA6, {0x1F6E, 0x399}}, {0x1FA7, {0x1F6F, 0x399}},
    {0x1FA8, {0x1F68, 0x399}}, {0x1FA9, {0x1F69, 0x399}}, {0x1FAA, {0x1F6A, 0x399}}, {0x1FAB, {0x1F6B, 0x399}},
    {0x1FAC, {0x1F6C, 0x399}}, {0x1FAD, {0x1F6D, 0x399}}, {0x1FAE, {0x1F6E, 0x399}}, {0x1FAF, {0x1F6F, 0x399}},
    {0x1FB2, {0x1FBA, 0x399}}, {0x1FB3, {0x391, 0x399}}, {0x1FB4, {0x386, 0x399}}, {0x1FB6, {0x391, 0x342}},
    {0x1FB7, {0x391, 0x342, 0x399}}, {0x1FBC, {0x391, 0x399}}, {0x1FC2, {0x1FCA, 0x399}}, {0x1FC3, {0x397, 0x399}},
    {0x1FC4, {0x389, 0x399}}, {0x1FC6, {0x397, 0x342}}, {0x1FC7, {0x397, 0x342, 0x399}}, {0x1FCC, {0x397, 0x399}},
    {0x1FD2, {0x399, 0x308, 0x300}}, {0x1FD3, {0x399, 0x308, 0x301}}, {0x1FD6, {0x399, 0x342}},
    {0x1FD7, {0x399, 0x308, 0x342}}, {0x1FE2, {0x3A5, 0x308, 0x300}}, {0x1FE3, {0x3A5, 0x308, 0x301}},
    {0x1FE4, {0x3A1, 0x313}}, {0x1FE6, {0x3A5, 0x342}}, {0x1FE7, {0x3A5, 0x308, 0x342}}, {0x1FF2, {0x1FFA, 0x399}},
    {0x1FF3, {0x3A9, 0x399}}, {0x1FF4, {0x38F, 0x399}}, {0x1FF6, {0x3A9, 0x342}}, {0x1FF7, {0x3A9, 0x342, 0x399}},
    {0x1FFC, {0x3A9, 0x399}}, {0xFB00, {0x46, 0x46}}, {0xFB01, {0x46, 0x49}}, {0xFB02, {0x46, 0x4C}},
    {0xFB03, {0x46, 0x46, 0x49}}, {0xFB04, {0x46, 0x46, 0x4C}}, {0xFB05, {0x53, 0x54}}, {0xFB06, {0x53, 0x54}},
    {0xFB13, {0x544, 0x546}}, {0xFB14, {0x544, 0x535}}, {0xFB15, {0x544, 0x53B}}, {0xFB16, {0x54E, 0x546}},
    {0xFB17, {0x544, 0x53D}},
};

// Full Unicode upper case (the id has been validated as UTF-8): the special
// casings above, otherwise the one-to-one mapping of the C library.
std::string to_upper(std::string_view id) {
    // ASCII letters shift by a constant, and ASCII non-letters pass through unchanged. A non-ASCII
    // code point first searches kMultiUpper and emits its sequence. Otherwise it falls back to
    // towupper_l, or stays unchanged when no UTF-8 locale exists. For example, "1abc" becomes
    // "1ABC".
    std::string out;
    out.reserve(id.size());
    for (size_t i = 0; i < id.size();) {
        long cp = next_code_point(id, i);
        if (cp >= 'a' && cp <= 'z') {
            cp -= 'a' - 'A';
        } else if (cp >= 0x80) {
            const auto* end = std::end(kMultiUpper);
            const auto* it = std::lower_bound(std::begin(kMultiUpper), end, cp,
                                              [](const MultiUpper& m, long v) { return static_cast<long>(m.cp) < v; });
            if (it != end && static_cast<long>(it->cp) == cp) {
                for (uint32_t u : it->upper)
                    if (u) append_utf8(out, u);
                continue;
            }
            if (utf8_locale()) cp = static_cast<long>(towupper_l(static_cast<wint_t>(cp), utf8_locale()));
        }
        append_utf8(out, cp);
    }
    return out;
}

// ASCII allows only letters, digits, '_' and '-', so IDs cannot carry '/', '.' or spaces into the
// file names and URLs built from them. A non-ASCII code point must be a letter or number, and -1
// from malformed UTF-8 fails.
bool id_char_ok(long cp) {
    if (cp < 0) return false;
    if (cp < 0x80) {
        const char c = static_cast<char>(cp);
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    }
    return is_unicode_alnum(cp);
}

// ------------------------------------------------------------ files

void ensure_dir(const std::string& dir) {
    // The operating system would see the text only up to the NUL: the checks
    // and the files would land somewhere else than the caller named.
    if (dir.find('\0') != std::string::npos) fail("Invalid output_dir: it contains a NUL character");
    // An empty directory means the working directory, which needs no creation. An existing path of
    // any kind returns without further checks. Otherwise create_directories also makes every
    // missing parent, and its error code becomes the FetchError text.
    if (dir.empty()) return;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) return;
    std::error_code ec;
    fs::create_directories(fs::path(dir), ec);
    if (ec) fail(os_error_text(ec.value()));
}

bool path_exists(const fs::path& p) {
    struct stat st;
    // stat follows symbolic links, so a link to a missing file counts as absent.
    return ::stat(p.c_str(), &st) == 0;
}

std::string path_text(const fs::path& p) {
    // Invalid UTF-8 becomes U+FFFD.
    return util::utf8_lossy(p.native());
}

fs::path join(const std::string& dir, const std::string& name) {
    // An empty dir yields the bare name, relative to the working directory.
    return dir.empty() ? fs::path(name) : fs::path(dir) / name;
}

// Temporary names: "<final name>.tmp-<host>-<pid>-<random>", the final name cut
// short when needed so the whole stays within the longest file name a folder
// takes. <host> is a hash of the host name, so a folder shared between
// machines never has its temporaries judged by another machine's process table.
constexpr size_t kNameMax = 255;
constexpr std::string_view kTmpMarker = ".tmp-";

const std::string& host_tag() {
    // Computed once per process: the FNV-1a hash of the host name as 8 lowercase hex digits. A
    // failing gethostname hashes an empty name. Passing the size minus one keeps a terminating
    // zero in the zero-filled array.
    static const std::string tag = [] {
        char name[256] = {0};
        if (::gethostname(name, sizeof name - 1) != 0) name[0] = 0;
        uint32_t h = 2166136261u;  // FNV-1a
        for (const char* c = name; *c; ++c) h = (h ^ static_cast<unsigned char>(*c)) * 16777619u;
        char buf[9];
        std::snprintf(buf, sizeof buf, "%08x", h);
        return std::string(buf);
    }();
    return tag;
}

// The part of a temporary name before its per-process suffix.
std::string temp_prefix(const std::string& final_name) {
    // host tag, pid and random tag at their longest: 8 + 1 + 10 + 1 + 16
    const size_t suffix_max = kTmpMarker.size() + 36;
    // suffix_max is 41, so the final name keeps at most 214 bytes. A 250-byte name is cut to 214,
    // and the marker brings the prefix to 219, leaving 36 bytes for host, pid and random tag
    // within 255.
    std::string prefix = final_name.substr(0, std::min(final_name.size(), kNameMax - suffix_max));
    return prefix + std::string(kTmpMarker);
}

// Removes temporaries of `final_name` left in `dir` by processes of this
// host that no longer run (a download killed before it could clean up).
void remove_stale_temporaries(const fs::path& dir, const std::string& final_name) {
    const std::string prefix = temp_prefix(final_name);
    const std::string ours = host_tag() + "-";
    std::error_code ec;
    fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
    // A directory that cannot be opened or read ends the scan quietly, so cleanup never fails the
    // download that triggered it.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string_view rest = std::string_view(name).substr(prefix.size());
        // Files written by another host are skipped, since that host's process table cannot be
        // checked from here.
        if (rest.substr(0, ours.size()) != ours) continue;
        rest.remove_prefix(ours.size());
        const size_t dash = rest.find('-');
        // The pid field must hold 1 to 10 characters before a dash. For example, a rest of
        // "4242-00ab" gives pid 4242.
        if (dash == 0 || dash == std::string_view::npos || dash > 10) continue;
        long pid = 0;
        for (char c : rest.substr(0, dash)) {
            if (c < '0' || c > '9') { pid = -1; break; }
            pid = pid * 10 + (c - '0');
        }
        // Our own pid is excluded, because its temporaries may belong to concurrent downloads in
        // this process.
        if (pid <= 0 || pid > INT32_MAX || pid == ::getpid()) continue;
        // Signal 0 only probes. Success or EPERM means some process holds the pid, and only ESRCH
        // marks the file stale, so a file whose pid was reused stays in place.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // alive (or not ours to judge)
        struct stat st;
        // lstat does not follow links, so only a regular file itself is ever unlinked, never a
        // link's target or a directory.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(it->path().c_str()) == 0) LOG_DEBUG(kLog, "removed stale temporary file ", it->path().native());
    }
}

// A fresh file next to `target`, created exclusively so no existing file or
// link is ever followed; removed again unless commit() renames it into place.
class TempFile {
public:
    // A name longer than kNameMax is refused up front, since the target itself could not be
    // created. The counter is XORed into the random tag so that two temporaries made in one
    // process differ even if random_device repeats. O_EXCL makes open fail on any existing entry,
    // dangling links included. Up to 100 names are tried while the error is EEXIST; any other
    // errno stops at once and becomes the message.
    explicit TempFile(const fs::path& target) : target_(target) {
        static std::atomic<uint64_t> counter{0};
        const std::string name = target.filename().native();
        if (name.size() > kNameMax) fail("Failed to create tmp file: " + os_error_text(ENAMETOOLONG));
        remove_stale_temporaries(target.parent_path(), name);
        std::random_device rd;
        const std::string prefix = temp_prefix(name) + host_tag() + "-" + std::to_string(::getpid()) + "-";
        for (int tries = 0; tries < 100; ++tries) {
            const uint64_t tag = ((static_cast<uint64_t>(rd()) << 32) | rd()) ^ counter.fetch_add(1);
            char hex[17];
            std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(tag));
            path_ = target.parent_path() / (prefix + hex);
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) return;
            if (errno != EEXIST) break;
        }
        fail("Failed to create tmp file: " + os_error_text(errno));
    }
    // Also runs when commit throws. A failed close or rename leaves committed_ false, so the
    // temporary is removed, and commit has already set fd_ to -1, so nothing is closed twice.
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Loops over partial writes and retries EINTR. A failure is reported through *error and a
    // false return rather than a throw, so write_body can abort the transfer and download_with can
    // report the text after curl returns.
    bool write(const char* data, size_t n, std::string* error) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, data, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                *error = os_error_text(errno);
                return false;
            }
            data += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    // Clearing fd_ first keeps the destructor from closing again. Closing before the rename lets
    // an error reported by close fail the download while the target is still untouched. The
    // temporary sits in the target's directory, so rename replaces the target in one step.
    void commit() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail("Failed to write " + path_text(target_) + ": " + os_error_text(errno));
        if (::rename(path_.c_str(), target_.c_str()) != 0) fail("Failed to rename tmp file: " + os_error_text(errno));
        committed_ = true;
    }

private:
    fs::path target_;
    fs::path path_;
    int fd_ = -1;
    bool committed_ = false;
};

// ------------------------------------------------------------ HTTP

const char* reason_phrase(long code) {
    // Known codes get their standard phrase. Any other code gets null, so status_text prints the
    // number alone.
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 511: return "Network Authentication Required";
        default: return nullptr;
    }
}

// For example, 404 gives "404 Not Found" and 599 gives "599".
std::string status_text(long code) {
    const char* phrase = reason_phrase(code);
    return phrase ? std::to_string(code) + " " + phrase : std::to_string(code);
}

void curl_init_once() {
    static std::once_flag once;
    // curl_global_init must run before handles are made and only once. call_once keeps it single
    // even when several threads create clients at the same time.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One blocking client (a curl easy handle: connection reuse across requests).
class Client {
public:
    // fetch_rcsb and fetch_foldcomp_database run several downloads through one Client, so the
    // handle's connections can be reused between them.
    Client() {
        curl_init_once();
        h_ = curl_easy_init();
        if (!h_) fail("Failed to create HTTP client");
    }
    ~Client() { curl_easy_cleanup(h_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    CURL* handle() const { return h_; }

private:
    CURL* h_;
};

// Per-attempt state shared between download_with and the curl callbacks through the user pointer.
// It holds the response code, read once, whether the sink has received body bytes, and why a
// callback aborted.
struct Transfer {
    const std::function<bool(const char*, size_t, std::string*)>* sink = nullptr;
    CURL* handle = nullptr;
    long status = 0;
    bool body_started = false;
    bool sink_failed = false;
    bool interrupted = false;
    std::chrono::steady_clock::time_point last_poll{};
    std::string sink_error;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // The response code is read on the first call and cached for the rest of the body.
    if (t->status == 0) curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
    if (t->status < 200 || t->status > 299) return n;  // body of an error response: discarded
    t->body_started = true;
    if (!(*t->sink)(data, n, &t->sink_error)) {
        t->sink_failed = true;
        // Returning less than n makes curl end the transfer with a write error, and download_with
        // then reports the sink's own message instead.
        return 0;  // aborts the transfer
    }
    return n;
}

// The redirect policy is decided from the scheme of the requested URL alone.
bool origin_is_https(std::string_view url) { return url.substr(0, 8) == "https://"; }

// Progress callback: asks the caller's interrupt check now and then.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Called often during a transfer, but the check is asked at most once per kInterruptPoll. The
    // zero-initialised last_poll makes the first call ask. A nonzero return makes curl abort, and
    // download_with then throws FetchInterrupted.
    auto* t = static_cast<Transfer*>(user);
    if (!t_interrupt_check) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (now - t->last_poll < kInterruptPoll) return 0;
    t->last_poll = now;
    if ((*t_interrupt_check)()) {
        t->interrupted = true;
        return 1;  // aborts the transfer
    }
    return 0;
}

// A pause between attempts that ends early when the caller is interrupted.
void pause_for(std::chrono::milliseconds total) {
    // Sleeps in slices no longer than kInterruptPoll, so an interrupt ends the pause within about
    // that long by throwing FetchInterrupted.
    const auto until = std::chrono::steady_clock::now() + total;
    for (;;) {
        check_interrupt();
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(until - now, kInterruptPoll));
    }
}

// Transport failures that the same request cannot mend: a redirect to a
// scheme the client refuses, a malformed address, a redirect loop.
bool final_transport_error(CURLcode rc) {
    // These errors end download_with at once instead of using the remaining attempts.
    return rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT || rc == CURLE_TOO_MANY_REDIRECTS;
}

void download_with(Client& client, const std::string& url,
                   const std::function<bool(const char*, size_t, std::string*)>& sink) {
    CURL* h = client.handle();
    // Timeout variables are read once per download, so a bad value fails before any request is
    // made.
    const double connect_timeout = timeout_setting(kConnectTimeoutVar, kConnectTimeoutSeconds);
    const double stall_timeout = timeout_setting(kStallTimeoutVar, kStallTimeoutSeconds);
    std::string last_error;
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        check_interrupt();
        Transfer t;
        t.sink = &sink;
        t.handle = h;
        char errbuf[CURL_ERROR_SIZE] = {0};
        // Each attempt clears the options of the previous one and sets them all again; the reset
        // keeps the handle's live connections.
        curl_easy_reset(h);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // Never follow a redirect from an encrypted origin to plain HTTP.
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, origin_is_https(url) ? "https" : "http,https");
        // Stops curl from using signals for its time-outs, which is needed when handles run on
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // Rounded up to whole milliseconds, so 0.0004 s gives 1 ms rather than 0, which curl would
        // read as its default.
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(connect_timeout * 1000)));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
        // Rounded up to whole seconds, so a stall setting of 0.5 gives 1.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::ceil(stall_timeout)));
        // Progress callbacks are enabled only so that on_progress can poll the interrupt check.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(h, CURLOPT_USERAGENT, "kalvane");
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        LOG_DEBUG(kLog, "GET ", url, " (attempt ", attempt, ")");
        const CURLcode rc = curl_easy_perform(h);
        // Callback outcomes are checked first: an interrupt or a sink failure explains a failed
        // perform better than curl's code does.
        if (t.interrupted) throw FetchInterrupted();
        if (t.sink_failed) fail(t.sink_error);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK) {
            // errbuf holds curl's detailed message when curl set one; otherwise the generic text
            // for the code is used.
            const std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
            // A failure after a successful status line broke the copy of the body: not retried.
            if (t.body_started || (status >= 200 && status <= 299) || final_transport_error(rc)) fail(text);
            // Only failures before any body byte reached the sink get this far, so a retry starts
            // on an untouched sink.
            LOG_DEBUG(kLog, "transport failure for ", url, ": ", text);
            last_error = text;
        } else if (status >= 200 && status <= 299) {
            return;
        } else if (status == 404) {
            // A 404 response is never retried.
            fail("404 Not Found");
        } else if (status < 500 || status > 599) {
            // Any other status outside 5xx fails at once with its reason phrase, including 1xx,
            // 3xx left after redirects, and 4xx.
            fail("Request failed with status: " + status_text(status));
        } else {
            // 5xx responses are retried; write_body has already discarded their bodies.
            LOG_DEBUG(kLog, "server error ", status, " for ", url);
            last_error = status_text(status);
        }
        // Pauses 1 s after the first attempt and 2 s after the second, with no pause after the
        // last. For example, three 503 answers end in "Max retries exceeded (last error: 503
        // Service Unavailable)".
        if (attempt < kMaxAttempts) pause_for(std::chrono::seconds(attempt));
    }
    fail("Max retries exceeded (last error: " + last_error + ")");
}

// Downloads url into target through a temporary file; nothing is left behind on failure.
void download_file(Client& client, const std::string& url, const fs::path& target) {
    // Any throw from the download, FetchInterrupted included, unwinds tmp and removes the partial
    // file. The target only ever appears through commit.
    TempFile tmp(target);
    download_with(client, url, [&](const char* d, size_t n, std::string* err) { return tmp.write(d, n, err); });
    tmp.commit();
}

}  // namespace

// ------------------------------------------------------------ public

void validate_id(std::string_view id) {
    if (id.empty()) fail("ID cannot be empty");
    for (size_t i = 0; i < id.size();) {
        // Each code point is checked in turn; a malformed byte sequence maps to -1 and fails with
        // the same message.
        if (!id_char_ok(next_code_point(id, i)))
            fail("Invalid ID: '" + std::string(id) +
                 "'. Only alphanumeric characters, underscores, and hyphens are allowed.");
    }
}

std::string server_base_url(std::string_view default_origin, std::string_view base_path) {
    const char* over = std::getenv(kOverrideVar);
    std::string origin = (over && *over) ? std::string(over) : std::string(default_origin);
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin + std::string(base_path);
}

// Saves the scope in force and installs `check`, and the destructor restores the saved one, so
// nested scopes unwind in order. Only the address is kept, so `check` must outlive the scope.
InterruptScope::InterruptScope(const std::function<bool()>& check) : previous_(t_interrupt_check) {
    t_interrupt_check = &check;
}

InterruptScope::~InterruptScope() { t_interrupt_check = previous_; }

// Uses a fresh Client for each call. Because download_with retries only before the first body
// byte, the sink receives the body of one response, never a mix of attempts.
void download_to_sink(const std::string& url, const std::function<bool(const char*, size_t, std::string*)>& sink) {
    Client client;
    download_with(client, url, sink);
}

std::string fetch_afdb(const std::string& id, const std::string& output_dir, uint32_t version) {
    validate_id(id);
    ensure_dir(output_dir);
    const std::string name = "AF-" + id + "-F1-model_v" + std::to_string(version) + ".pdb";
    const fs::path path = join(output_dir, name);
    // An existing file is returned as it is, with no download and no check of its content. For
    // example, id "X1" with version 4 names the file "AF-X1-F1-model_v4.pdb".
    if (path_exists(path)) return path_text(path);
    const std::string url = server_base_url(kAfdbOrigin, "/files/") + name;
    try {
        Client client;
        download_file(client, url, path);
    } catch (const FetchError& e) {
        fail("Failed to fetch AFDB " + id + ": " + e.text);
    }
    return path_text(path);
}

std::string fetch_rcsb(const std::string& id, const std::string& output_dir, const std::string& format_type) {
    validate_id(id);
    ensure_dir(output_dir);
    Client client;
    // The ID is upper-cased for both the file name and the URL. "pdb" puts .pdb first, and any
    // other format_type puts .cif first.
    const std::string upper = to_upper(id);
    const bool pdb_first = format_type == "pdb";
    const char* exts[2] = {pdb_first ? ".pdb" : ".cif", pdb_first ? ".cif" : ".pdb"};
    const std::string base = server_base_url(kRcsbOrigin, "/download/");

    const fs::path first = join(output_dir, upper + exts[0]);
    if (path_exists(first)) return path_text(first);
    try {
        download_file(client, base + upper + exts[0], first);
        return path_text(first);
    } catch (const FetchError& e) {
        // A failure of the preferred format is only logged at debug level. The other format is
        // then downloaded without first checking for an existing copy, and only its failure is
        // reported.
        LOG_DEBUG(kLog, "RCSB ", upper, exts[0], " failed: ", e.text);
    }
    const fs::path second = join(output_dir, upper + exts[1]);
    try {
        download_file(client, base + upper + exts[1], second);
    } catch (const FetchError& e) {
        fail("Failed to fetch " + id + " (both formats failed): " + e.text);
    }
    return path_text(second);
}

std::string fetch_md_cath(const std::string& id, const std::string& output_dir) {
    validate_id(id);
    ensure_dir(output_dir);
    const fs::path path = join(output_dir, id + ".h5");
    // The existence check runs before the length and ASCII checks, so an existing file is returned
    // for any valid ID.
    if (path_exists(path)) return path_text(path);
    // The shard is the second and third character; they must be single bytes.
    if (id.size() < 3)
        fail("Invalid MD-CATH ID: '" + id + "'. ID must be at least 3 characters long for subdir sharding.");
    if (static_cast<unsigned char>(id[1]) >= 0x80 || static_cast<unsigned char>(id[2]) >= 0x80)
        fail("Invalid MD-CATH ID: '" + id + "'. The second and third characters must be ASCII for subdir sharding.");
    // The URL shards by bytes 1 and 2 of the ID, so "abcd" is fetched from "/data/bc/abcd.h5".
    const std::string url = server_base_url(kMdCathOrigin, "/data/") + id.substr(1, 2) + "/" + id + ".h5";
    try {
        Client client;
        download_file(client, url, path);
    } catch (const FetchError& e) {
        fail("Failed to fetch MD-CATH " + id + ": " + e.text);
    }
    return path_text(path);
}

// Downloads the database file and its four companion files. Each is skipped when already present
// and committed on its own, so a failure keeps the files finished before it. Returns output_dir as
// given, which is empty for the working directory.
std::string fetch_foldcomp_database(const std::string& db_name, const std::string& output_dir) {
    validate_id(db_name);
    ensure_dir(output_dir);
    Client client;
    const std::string base = server_base_url(kFoldcompOrigin, "/foldcomp/");
    for (const char* suffix : {"", ".index", ".lookup", ".dbtype", ".source"}) {
        const std::string name = db_name + suffix;
        const fs::path path = join(output_dir, name);
        if (path_exists(path)) continue;
        LOG_INFO(kLog, "Downloading ", name);
        // Declared outside the try so that commit runs only after a successful download. On
        // failure, the throw from fail unwinds tmp and removes the temporary.
        TempFile tmp(path);
        try {
            download_with(client, base + name,
                          [&](const char* d, size_t n, std::string* err) { return tmp.write(d, n, err); });
        } catch (const FetchError& e) {
            fail("Failed to download " + name + ": " + e.text);
        }
        tmp.commit();
    }
    return output_dir;
}

}  // namespace kalvane::io
