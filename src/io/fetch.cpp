#include "io/fetch.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <locale.h>
#include <wctype.h>

#include "util/log.hpp"

namespace kalvane::io {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "kalvane_io::fetch";
constexpr const char* kOverrideVar = "KALVANE_FETCH_BASE_URL";

constexpr std::string_view kAfdbOrigin = "https://alphafold.ebi.ac.uk";
constexpr std::string_view kRcsbOrigin = "https://files.rcsb.org";
// The mdCATH data server is reached over plain http, the scheme it serves; the
// files are HDF5 data, never executed.
constexpr std::string_view kMdCathOrigin = "http://mdcath.compsci.upf.edu";
constexpr std::string_view kFoldcompOrigin = "https://opendata.mmseqs.org";

constexpr int kMaxAttempts = 3;
constexpr long kConnectTimeoutSeconds = 30;
// A transfer that moves less than kLowSpeedBytes per second for this long is dropped.
constexpr long kLowSpeedSeconds = 60;
constexpr long kLowSpeedBytes = 1;

[[noreturn]] void fail(std::string msg) { throw FetchError(std::move(msg)); }

// ------------------------------------------------------------ identifiers

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i,
// or returns -1 for malformed input.
long next_code_point(std::string_view s, size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len;
    long cp;
    if (b0 < 0x80) { ++i; return b0; }
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
    else return -1;
    if (i + len > s.size()) return -1;
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr long kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    i += len;
    return cp;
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
    if (is_unicode_numeric(cp)) return true;
    locale_t loc = utf8_locale();
    return loc && iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

locale_t utf8_locale() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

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

// Upper case per code point (the id has been validated as UTF-8).
std::string to_upper(std::string_view id) {
    std::string out;
    out.reserve(id.size());
    for (size_t i = 0; i < id.size();) {
        long cp = next_code_point(id, i);
        if (cp >= 'a' && cp <= 'z') cp -= 'a' - 'A';
        else if (cp >= 0x80 && utf8_locale()) cp = static_cast<long>(towupper_l(static_cast<wint_t>(cp), utf8_locale()));
        append_utf8(out, cp);
    }
    return out;
}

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
    if (dir.empty()) return;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) return;
    std::error_code ec;
    fs::create_directories(fs::path(dir), ec);
    if (ec) fail(os_error_text(ec.value()));
}

bool path_exists(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

std::string path_text(const fs::path& p) {
    // Invalid UTF-8 bytes become U+FFFD.
    const std::string& raw = p.native();
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size();) {
        size_t j = i;
        if (next_code_point(raw, j) < 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(raw, i, j - i);
            i = j;
        }
    }
    return out;
}

fs::path join(const std::string& dir, const std::string& name) {
    return dir.empty() ? fs::path(name) : fs::path(dir) / name;
}

// A fresh file next to `target`, created exclusively so no existing file or
// link is ever followed; removed again unless commit() renames it into place.
class TempFile {
public:
    explicit TempFile(const fs::path& target) : target_(target) {
        static std::atomic<uint64_t> counter{0};
        std::random_device rd;
        for (int tries = 0; tries < 100; ++tries) {
            const uint64_t tag = (static_cast<uint64_t>(rd()) << 20) ^ counter.fetch_add(1);
            path_ = target;
            path_ += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(tag);
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) return;
            if (errno != EEXIST) break;
        }
        fail("Failed to create tmp file: " + os_error_text(errno));
    }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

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
        default: return nullptr;
    }
}

std::string status_text(long code) {
    const char* phrase = reason_phrase(code);
    return phrase ? std::to_string(code) + " " + phrase : std::to_string(code);
}

void curl_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One blocking client (a curl easy handle: connection reuse across requests).
class Client {
public:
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

struct Transfer {
    const std::function<bool(const char*, size_t, std::string*)>* sink = nullptr;
    CURL* handle = nullptr;
    long status = 0;
    bool body_started = false;
    bool sink_failed = false;
    std::string sink_error;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->status == 0) curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
    if (t->status < 200 || t->status > 299) return n;  // body of an error response: discarded
    t->body_started = true;
    if (!(*t->sink)(data, n, &t->sink_error)) {
        t->sink_failed = true;
        return 0;  // aborts the transfer
    }
    return n;
}

bool origin_is_https(std::string_view url) { return url.substr(0, 8) == "https://"; }

void download_with(Client& client, const std::string& url,
                   const std::function<bool(const char*, size_t, std::string*)>& sink) {
    CURL* h = client.handle();
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        Transfer t;
        t.sink = &sink;
        t.handle = h;
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_easy_reset(h);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // Never follow a redirect from an encrypted origin to plain HTTP.
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, origin_is_https(url) ? "https" : "http,https");
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
        curl_easy_setopt(h, CURLOPT_USERAGENT, "kalvane");
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        LOG_DEBUG(kLog, "GET ", url, " (attempt ", attempt, ")");
        const CURLcode rc = curl_easy_perform(h);
        if (t.sink_failed) fail(t.sink_error);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK) {
            // A failure after a successful status line broke the copy of the body: not retried.
            if (t.body_started || (status >= 200 && status <= 299))
                fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
            LOG_DEBUG(kLog, "transport failure for ", url, ": ", errbuf[0] ? errbuf : curl_easy_strerror(rc));
        } else if (status >= 200 && status <= 299) {
            return;
        } else if (status == 404) {
            fail("404 Not Found");
        } else if (status < 500 || status > 599) {
            fail("Request failed with status: " + status_text(status));
        } else {
            LOG_DEBUG(kLog, "server error ", status, " for ", url);
        }
        if (attempt < kMaxAttempts) std::this_thread::sleep_for(std::chrono::seconds(attempt));
    }
    fail("Max retries exceeded");
}

// Downloads url into target through a temporary file; nothing is left behind on failure.
void download_file(Client& client, const std::string& url, const fs::path& target) {
    TempFile tmp(target);
    download_with(client, url, [&](const char* d, size_t n, std::string* err) { return tmp.write(d, n, err); });
    tmp.commit();
}

}  // namespace

// ------------------------------------------------------------ public

void validate_id(std::string_view id) {
    if (id.empty()) fail("ID cannot be empty");
    for (size_t i = 0; i < id.size();) {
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

void download_to_sink(const std::string& url, const std::function<bool(const char*, size_t, std::string*)>& sink) {
    Client client;
    download_with(client, url, sink);
}

std::string fetch_afdb(const std::string& id, const std::string& output_dir, uint32_t version) {
    validate_id(id);
    ensure_dir(output_dir);
    const std::string name = "AF-" + id + "-F1-model_v" + std::to_string(version) + ".pdb";
    const fs::path path = join(output_dir, name);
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
    if (path_exists(path)) return path_text(path);
    // The shard is the second and third character; they must be single bytes.
    if (id.size() < 3)
        fail("Invalid MD-CATH ID: '" + id + "'. ID must be at least 3 characters long for subdir sharding.");
    if (static_cast<unsigned char>(id[1]) >= 0x80 || static_cast<unsigned char>(id[2]) >= 0x80)
        fail("Invalid MD-CATH ID: '" + id + "'. The second and third characters must be ASCII for subdir sharding.");
    const std::string url = server_base_url(kMdCathOrigin, "/data/") + id.substr(1, 2) + "/" + id + ".h5";
    try {
        Client client;
        download_file(client, url, path);
    } catch (const FetchError& e) {
        fail("Failed to fetch MD-CATH " + id + ": " + e.text);
    }
    return path_text(path);
}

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
