// Reproducible random stream: ChaCha with a configurable round count (12 for
// the noise generator) in the layout with a 64-bit block counter and a 64-bit
// nonce, keyed from a 64-bit seed through PCG32 seed expansion.
#pragma once
#include <array>
#include <cstdint>

namespace kalvane::util {

// The PCG32 output permutation (XSH-RR) of a 64-bit state.
inline uint32_t pcg32_output(uint64_t state) {
    auto xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    auto rot = static_cast<uint32_t>(state >> 59);
    return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
}
inline constexpr uint64_t kPcg32Multiplier = 6364136223846793005ull;
inline constexpr uint64_t kSeedExpansionIncrement = 11634580027462260723ull;

// 32-byte key from a 64-bit seed: eight steps "advance, then output", each
// word stored little-endian.
std::array<uint8_t, 32> expand_seed_pcg32(uint64_t seed);

class ChaChaStream {
public:
    ChaChaStream(const std::array<uint8_t, 32>& key, uint64_t nonce, int rounds);
    static ChaChaStream chacha12_from_seed(uint64_t seed) { return ChaChaStream(expand_seed_pcg32(seed), 0, 12); }

    uint32_t next_u32() {
        if (pos_ == 16) refill();
        return block_[pos_++];
    }
    // One keystream block (16 words) for the given counter, without consuming.
    std::array<uint32_t, 16> block(uint64_t counter) const;

private:
    void refill();
    std::array<uint32_t, 16> input_{};
    std::array<uint32_t, 16> block_{};
    uint64_t counter_ = 0;
    int rounds_;
    int pos_ = 16;
};

}  // namespace kalvane::util
