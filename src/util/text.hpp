// Text helpers on byte views: strict number parsing, trimming, ASCII case and
// suffixes, and the one UTF-8 decoder every reader and writer shares.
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

// ASCII case mapping; every other byte (UTF-8 sequences included) is kept as it is,
// whatever the process locale.
std::string upper(std::string_view s);
std::string lower(std::string_view s);
// True when s ends with `suffix`, compared without ASCII case.
bool ends_with_ignore_case(std::string_view s, std::string_view suffix);

// UTF-8 as Unicode defines it: no overlong forms, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF, no sequence cut short.
//
// Decodes the code point starting at s[i] and moves i past it. An invalid sequence
// gives nullopt and moves i past its maximal invalid prefix (at least one byte),
// the unit that utf8_lossy replaces by one U+FFFD (as Python's "replace" does).
std::optional<char32_t> next_code_point(std::string_view s, size_t& i);
// True when the bytes form valid UTF-8 (fast path for ASCII).
bool valid_utf8(std::string_view s);
// The text with each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace kalvane::util
