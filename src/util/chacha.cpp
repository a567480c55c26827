/*
 * Generates the keystream behind ChaChaStream. The constructor lays out the fixed words of the
 * 16-word state once: the constants, the key in words 4 to 11 and the nonce in words 14 and 15.
 * block() copies that state, writes the counter into words 12 and 13 and runs the rounds. refill()
 * feeds next_u32 one block at a time, and expand_seed_pcg32 makes the 32-byte key from a 64-bit
 * seed.
 */
#include "util/chacha.hpp"

namespace kalvane::util {
namespace {

// Callers pass only 7, 8, 12 or 16, so neither shift amount reaches 32.
inline uint32_t rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

// Each of the four add-xor-rotate steps reads the words the step before changed, so their order is
// fixed.
inline void quarter(std::array<uint32_t, 16>& x, int a, int b, int c, int d) {
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
}

// Little-endian load on any host: bytes 01 02 03 04 give 0x04030201.
inline uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

std::array<uint8_t, 32> expand_seed_pcg32(uint64_t seed) {
    std::array<uint8_t, 32> key{};
    uint64_t s = seed;
    // Each step advances the state before it outputs, so the seed itself is never output; word i
    // fills key bytes 4i to 4i+3, low byte first.
    for (int i = 0; i < 8; ++i) {
        s = s * kPcg32Multiplier + kSeedExpansionIncrement;
        uint32_t w = pcg32_output(s);
        for (int b = 0; b < 4; ++b) key[4 * i + b] = static_cast<uint8_t>(w >> (8 * b));
    }
    return key;
}

ChaChaStream::ChaChaStream(const std::array<uint8_t, 32>& key, uint64_t nonce, int rounds) : rounds_(rounds) {
    input_[0] = 0x61707865;  // "expand 32-byte k"
    input_[1] = 0x3320646e;
    input_[2] = 0x79622d32;
    input_[3] = 0x6b206574;
    for (int i = 0; i < 8; ++i) input_[4 + i] = le32(&key[4 * i]);
    input_[14] = static_cast<uint32_t>(nonce);
    input_[15] = static_cast<uint32_t>(nonce >> 32);
}

std::array<uint32_t, 16> ChaChaStream::block(uint64_t counter) const {
    std::array<uint32_t, 16> in = input_;
    in[12] = static_cast<uint32_t>(counter);
    in[13] = static_cast<uint32_t>(counter >> 32);
    std::array<uint32_t, 16> x = in;
    // Each pass is a column round plus a diagonal round, so r steps by two: 12 rounds make six
    // passes.
    for (int r = 0; r < rounds_; r += 2) {
        quarter(x, 0, 4, 8, 12);
        quarter(x, 1, 5, 9, 13);
        quarter(x, 2, 6, 10, 14);
        quarter(x, 3, 7, 11, 15);
        quarter(x, 0, 5, 10, 15);
        quarter(x, 1, 6, 11, 12);
        quarter(x, 2, 7, 8, 13);
        quarter(x, 3, 4, 9, 14);
    }
    // Adding the input back after the rounds keeps the rounds from being inverted to recover the
    // key.
    for (int i = 0; i < 16; ++i) x[i] += in[i];
    return x;
}

void ChaChaStream::refill() {
    // Post-increment makes the first block use counter 0; pos_ starts at 16, so the first next_u32
    // call refills.
    block_ = block(counter_++);
    pos_ = 0;
}

}  // namespace kalvane::util
