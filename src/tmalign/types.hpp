// Basic records of the TM-align engine: points, alignments, superpositions and
// the length-dependent distance scales.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kalvane::tmalign {

using Point = std::array<float, 3>;
using Points = std::vector<Point>;
using PointSpan = std::span<const Point>;

// Index value meaning "no residue on this side".
constexpr int32_t kNone = -1;

// One alignment column: i indexes structure 1, j structure 2; kNone marks a gap.
struct AlignEntry {
    int32_t i = kNone;
    int32_t j = kNone;
    bool operator==(const AlignEntry&) const = default;
};
using Alignment = std::vector<AlignEntry>;

// Rigid motion carrying structure 1 onto structure 2: p' = R·p + t.
struct Superposition {
    float rmsd = 0.0f;
    std::array<std::array<float, 3>, 3> rotation{};
    std::array<float, 3> translation{};

    // The failure value: rmsd = +inf, identity rotation, zero translation.
    static Superposition failure();
    static Superposition identity();

    Point apply(const Point& p) const {
        const auto& r = rotation;
        const auto& t = translation;
        // Rounding order: ((R0·p0 + t) + R1·p1) + R2·p2 per component.
        return {((r[0][0] * p[0] + t[0]) + r[0][1] * p[1]) + r[0][2] * p[2],
                ((r[1][0] * p[0] + t[1]) + r[1][1] * p[1]) + r[1][2] * p[2],
                ((r[2][0] * p[0] + t[2]) + r[2][1] * p[1]) + r[2][2] * p[2]};
    }
};

inline float dist2(const Point& a, const Point& b) {
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

// d0 used for final scores of a structure of length L (0.5 for L <= 21).
float d0_final(size_t length);

// Search parameters derived from the shorter length.
struct SearchParams {
    float d0 = 0.0f;
    float d0_search = 0.0f;
};
SearchParams search_params(size_t lmin);

// Search parameters of the per-normalisation superposition search: d0 is the
// final-score d0 of that length, d0_search the same value clamped to [4.5, 8].
SearchParams final_search_params(size_t length);

// Distance cut 1.5·L^0.3 + 3.5 that separates counted pairs from outliers.
float score_d8(size_t length);

// The aligned pairs (both indices present and in range), in alignment order.
void collect_pairs(const Alignment& alignment, PointSpan x, PointSpan y, Points& xa, Points& ya);

// Number of aligned pairs (both indices present and in range).
size_t count_pairs(const Alignment& alignment, size_t xlen, size_t ylen);

inline bool is_pair(const AlignEntry& e, size_t xlen, size_t ylen) {
    return e.i >= 0 && e.j >= 0 && static_cast<size_t>(e.i) < xlen && static_cast<size_t>(e.j) < ylen;
}

}  // namespace kalvane::tmalign
