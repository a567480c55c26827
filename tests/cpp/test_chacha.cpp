// The noise generator against published reference vectors.
#include <cstdio>
#include <string>

#include "test_helpers.hpp"
#include "util/chacha.hpp"

using namespace kalvane::util;

namespace {
std::string hex_block(const std::array<uint32_t, 16>& words) {
    std::string out;
    char buf[3];
    for (uint32_t w : words)
        for (int b = 0; b < 4; ++b) {
            std::snprintf(buf, sizeof buf, "%02x", (w >> (8 * b)) & 0xFF);
            out += buf;
        }
    return out;
}
}  // namespace

TEST(ChaCha, ZeroKeyKeystreamsForTwentyTwelveAndEightRounds) {
    std::array<uint8_t, 32> zero{};
    // 20 rounds: the all-zero key/nonce block of RFC 8439 (section A.1, test vector 1).
    EXPECT_EQ(hex_block(ChaChaStream(zero, 0, 20).block(0)),
              "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
              "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
    // Reduced-round vectors for the same key and IV (Strombergson's ChaCha test vectors, TC1).
    EXPECT_EQ(hex_block(ChaChaStream(zero, 0, 12).block(0)),
              "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
              "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be");
    EXPECT_EQ(hex_block(ChaChaStream(zero, 0, 8).block(0)),
              "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
              "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42");
}

TEST(ChaCha, StreamConsumesBlocksInCounterOrder) {
    std::array<uint8_t, 32> key{};
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
    ChaChaStream s(key, 0, 12);
    auto b0 = s.block(0), b1 = s.block(1);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(s.next_u32(), b0[i]);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(s.next_u32(), b1[i]);
}

TEST(Pcg32, PublishedDemoSequence) {
    // pcg32_srandom(42, 54) followed by pcg32_random() from the PCG reference
    // implementation's demo: output is taken from the state before each advance.
    const uint64_t inc = (54ull << 1) | 1;
    uint64_t state = 0;
    state = state * kPcg32Multiplier + inc;
    state += 42;
    state = state * kPcg32Multiplier + inc;
    const uint32_t expected[] = {0xa15c02b7, 0x7b47f409, 0xba1d3330, 0x83d2f293, 0xbfa4784b, 0xcbed606e};
    for (uint32_t e : expected) {
        EXPECT_EQ(pcg32_output(state), e);
        state = state * kPcg32Multiplier + inc;
    }
}

TEST(Pcg32, SeedExpansionAdvancesBeforeOutput) {
    auto key = expand_seed_pcg32(0);
    uint64_t s = 0;
    for (int i = 0; i < 8; ++i) {
        s = s * kPcg32Multiplier + kSeedExpansionIncrement;
        uint32_t w = pcg32_output(s);
        uint32_t got = key[4 * i] | (key[4 * i + 1] << 8) | (key[4 * i + 2] << 16) | (uint32_t(key[4 * i + 3]) << 24);
        EXPECT_EQ(got, w);
    }
    EXPECT_NE(expand_seed_pcg32(1), key);
}
