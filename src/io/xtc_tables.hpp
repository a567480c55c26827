// The size table and bit counts of XTC coordinate compression, shared by the
// decoder and the encoder (both must derive the same widths from the same ranges).
#pragma once
#include <cstdint>

namespace kalvane::io::xtc_tables {

// Sizes of the "small" coordinate differences, roughly 2^(i/3); index 9 is the first used.
inline constexpr int32_t kMagicInts[] = {
    0,       0,       0,       0,       0,       0,       0,       0,        0,        8,
    10,      12,      16,      20,      25,      32,      40,      50,       64,       80,
    101,     128,     161,     203,     256,     322,     406,     512,      645,      812,
    1024,    1290,    1625,    2048,    2580,    3250,    4096,    5060,     6501,     8192,
    10321,   13003,   16384,   20642,   26007,   32768,   41285,   52015,    65536,    82570,
    104031,  131072,  165140,  208063,  262144,  330280,  416127,  524287,   660561,   832255,
    1048576, 1321122, 1664510, 2097152, 2642245, 3329021, 4194304, 5284491,  6658042,  8388607,
    10568983, 13316085, 16777216};
inline constexpr int kFirstIdx = 9;
inline constexpr int kLastIdx = static_cast<int>(sizeof(kMagicInts) / sizeof(kMagicInts[0]));

// Number of bits needed to hold values below `size`.
inline int bits_for(uint64_t size) {
    int n = 0;
    uint64_t num = 1;
    while (size >= num && n < 32) {
        ++n;
        num <<= 1;
    }
    return n;
}

// Number of bits needed to hold the mixed-radix number with the three radices.
inline int bits_for_product(const uint32_t sizes[3]) {
    unsigned __int128 p = static_cast<unsigned __int128>(sizes[0]) * sizes[1] * sizes[2];
    int n = 0;
    while (p != 0) {
        ++n;
        p >>= 1;
    }
    return n;
}

}  // namespace kalvane::io::xtc_tables
