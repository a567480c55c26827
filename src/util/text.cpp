/*
 * Parses numbers, folds ASCII case and checks and repairs UTF-8. The parsers accept an optional
 * sign and reject surrounding spaces and trailing text. They try a hand-written path for short
 * inputs and otherwise use std::from_chars. next_code_point decodes one UTF-8 sequence strictly,
 * and valid_utf8 and utf8_lossy are built on it.
 */
#include "util/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kalvane::util {

namespace {
template <typename T>
std::optional<T> parse_int(std::string_view s, bool allow_minus) {
    if (s.empty()) return std::nullopt;
    const char* b = s.data();
    const char* e = b + s.size();
    // from_chars rejects '+', so it is stripped here; "+-5" and "++5" stay invalid, and '-' is
    // refused for unsigned types.
    if (*b == '+') {
        ++b;
        if (b == e || *b == '-' || *b == '+') return std::nullopt;
    } else if (*b == '-' && !allow_minus) {
        return std::nullopt;
    }
    // Up to nine digits cannot overflow any of the types: summed directly.
    if (e - b <= 9 && std::all_of(b + (*b == '-'), e, [](char c) { return c >= '0' && c <= '9'; }) &&
        b + (*b == '-') < e) {
        int64_t v = 0;
        for (const char* p = b + (*b == '-'); p < e; ++p) v = v * 10 + (*p - '0');
        return static_cast<T>(*b == '-' ? -v : v);
    }
    T value{};
    // Longer inputs rely on from_chars to detect overflow: "4294967296" as u32 gives
    // result_out_of_range and nullopt.
    auto [ptr, ec] = std::from_chars(b, e, value);
    if (ec != std::errc() || ptr != e) return std::nullopt;
    return value;
}

// b must already be lowercase; only a is folded.
bool iequals(std::string_view a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

template <typename T>
std::optional<T> parse_float(std::string_view s) {
    if (s.empty()) return std::nullopt;
    const char* b = s.data();
    const char* e = b + s.size();
    bool neg = false;
    // The sign is taken off here and applied at the end, so "-0" gives negative zero and
    // from_chars never sees '+'.
    if (*b == '+' || *b == '-') {
        neg = *b == '-';
        ++b;
        if (b == e) return std::nullopt;
    }
    // The sign is dropped for "nan", so "-nan" gives a NaN without the sign.
    if (!((*b >= '0' && *b <= '9') || *b == '.')) {
        // from_chars would take "inf"/"nan" too but also accepts partial spellings
        // like "infin"; only the whole words are numbers here.
        std::string_view body(b, static_cast<size_t>(e - b));
        if (iequals(body, "inf") || iequals(body, "infinity")) {
            T v = std::numeric_limits<T>::infinity();
            return neg ? -v : v;
        }
        if (iequals(body, "nan")) return std::numeric_limits<T>::quiet_NaN();
        return std::nullopt;
    }
    if constexpr (std::is_same_v<T, float>) {
        // Fast path for short plain decimals ("12.345"): with at most 7 digits the
        // mantissa and the power of ten are exact floats, so one float division
        // gives the correctly rounded result.
        uint32_t m = 0;
        // frac counts digits after the point; -1 means no point has been seen.
        int digits = 0, frac = -1;
        const char* p = b;
        for (; p < e; ++p) {
            char c = *p;
            if (c >= '0' && c <= '9') {
                m = m * 10 + static_cast<uint32_t>(c - '0');
                ++digits;
                if (frac >= 0) ++frac;
            } else if (c == '.' && frac < 0) {
                frac = 0;
            } else {
                break;
            }
        }
        // "12.345" gives m 12345, 5 digits and frac 3, so 12345 / 1e3. An exponent or more than
        // seven digits falls through to from_chars.
        if (p == e && digits > 0 && digits <= 7) {
            static constexpr float kPow10[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f};
            float v = static_cast<float>(m);
            if (frac > 0) v /= kPow10[frac];
            return neg ? -v : v;
        }
    }
    T value{};
    auto [ptr, ec] = std::from_chars(b, e, value, std::chars_format::general);
    // Trailing text is rejected even when the value is out of range.
    if (ptr != e) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Out of range: overflow goes to infinity, underflow to zero, as a
        // correctly rounding parser would.
        bool tiny = false;
        // The sign of the exponent decides the direction: "1e-400" as a double gives 0, "1e400"
        // gives infinity.
        for (const char* p = b; p < e; ++p) {
            if (*p == 'e' || *p == 'E') {
                tiny = p + 1 < e && p[1] == '-';
                break;
            }
        }
        value = tiny ? T(0) : std::numeric_limits<T>::infinity();
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return neg ? -value : value;
}
}  // namespace

std::optional<int32_t> parse_i32(std::string_view s) { return parse_int<int32_t>(s, true); }
std::optional<int64_t> parse_i64(std::string_view s) { return parse_int<int64_t>(s, true); }
std::optional<uint32_t> parse_u32(std::string_view s) { return parse_int<uint32_t>(s, false); }
std::optional<uint64_t> parse_u64(std::string_view s) { return parse_int<uint64_t>(s, false); }
std::optional<float> parse_f32(std::string_view s) { return parse_float<float>(s); }
std::optional<double> parse_f64(std::string_view s) { return parse_float<double>(s); }

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ends_with_ignore_case(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    // Folds ASCII only, so ".GZ" matches ".gz".
    return lower(s.substr(s.size() - suffix.size())) == lower(suffix);
}

// Requires i < s.size(). On success i moves past the sequence. On failure it moves past the lead
// byte and the continuation bytes that were valid, so each bad sequence counts as one unit.
std::optional<char32_t> next_code_point(std::string_view s, size_t& i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    const unsigned char c = p[i];
    if (c < 0x80) {
        ++i;
        return c;
    }
    // Lead byte: length and the range of the second byte (which excludes overlong
    // forms, surrogates and code points past U+10FFFF); later bytes are 80..BF.
    size_t len = 0;
    // E0 9F is overlong because 9F is below A0, and ED A0 would encode a surrogate because A0 is
    // above 9F.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        ++i;
        return std::nullopt;
    }
    size_t j = 1;
    // Also stops at the end of the string, so a truncated sequence fails with i at the end.
    for (; j < len && i + j < n; ++j) {
        const unsigned char cc = p[i + j];
        if (cc < (j == 1 ? lo : 0x80) || cc > (j == 1 ? hi : 0xBF)) break;
        cp = (cp << 6) | (cc & 0x3F);
    }
    i += j;
    if (j < len) return std::nullopt;
    return cp;
}

bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0;
    while (i < s.size()) {
        // ASCII fast path, 8 bytes at a time.
        while (s.size() - i >= 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            // Any byte with its high bit set leaves the fast path for full decoding.
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= s.size()) break;
        if (!next_code_point(s, i)) return false;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const size_t start = i;
        // Each ill-formed unit becomes one U+FFFD: F0 followed by 'A' gives U+FFFD and then 'A',
        // since i stops before 'A'.
        if (next_code_point(s, i)) out.append(s.substr(start, i - start));
        else out += "\xEF\xBF\xBD";
    }
    return out;
}

}  // namespace kalvane::util
