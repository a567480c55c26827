// Strict number parsing and whitespace trimming on byte views.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kalvane::util {

inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

inline std::string_view trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

inline bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Whole-field parses: the view must be exactly one number (no blanks).
// Integers accept an optional sign; unsigned ones only "+". Overflow fails.
std::optional<int32_t> parse_i32(std::string_view s);
std::optional<int64_t> parse_i64(std::string_view s);
std::optional<uint32_t> parse_u32(std::string_view s);
std::optional<uint64_t> parse_u64(std::string_view s);
// Decimal or exponent notation, optional sign, "inf"/"infinity"/"nan" in any case.
std::optional<float> parse_f32(std::string_view s);
std::optional<double> parse_f64(std::string_view s);

// Slice [begin, end) of s clamped to its length (empty when begin is past the end).
inline std::string_view columns(std::string_view s, size_t begin, size_t end) {
    if (begin >= s.size()) return {};
    return s.substr(begin, std::min(end, s.size()) - begin);
}

// True when the bytes form valid UTF-8 (fast path for ASCII).
bool valid_utf8(std::string_view s);

}  // namespace kalvane::util
