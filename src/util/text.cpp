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
    auto [ptr, ec] = std::from_chars(b, e, value);
    if (ec != std::errc() || ptr != e) return std::nullopt;
    return value;
}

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
    if (*b == '+' || *b == '-') {
        neg = *b == '-';
        ++b;
        if (b == e) return std::nullopt;
    }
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
        if (p == e && digits > 0 && digits <= 7) {
            static constexpr float kPow10[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f};
            float v = static_cast<float>(m);
            if (frac > 0) v /= kPow10[frac];
            return neg ? -v : v;
        }
    }
    T value{};
    auto [ptr, ec] = std::from_chars(b, e, value, std::chars_format::general);
    if (ptr != e) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Out of range: overflow goes to infinity, underflow to zero, as a
        // correctly rounding parser would.
        bool tiny = false;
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

bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* e = p + s.size();
    while (p < e) {
        // ASCII fast path, 8 bytes at a time.
        while (e - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            if (w & 0x8080808080808080ULL) break;
            p += 8;
        }
        if (p >= e) break;
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (static_cast<size_t>(e - p) < len) return false;
        for (size_t i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += len;
    }
    return true;
}

}  // namespace kalvane::util
