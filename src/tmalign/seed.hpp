// The initial alignments (seeds) refined by the pair pipeline.
#pragma once
#include <string>

#include "tmalign/types.hpp"

namespace kalvane::tmalign {

// An alignment, or the reason none was produced (seeds never raise).
struct SeedResult {
    Alignment alignment;
    std::string error;

    bool ok() const { return error.empty(); }
    static SeedResult fail(std::string message) {
        SeedResult r;
        r.error = std::move(message);
        return r;
    }
    static SeedResult of(Alignment a) {
        SeedResult r;
        r.alignment = std::move(a);
        return r;
    }
};

inline constexpr const char* kTooShort = "Sequence is too short < 3";
inline constexpr const char* kNoResidues = "Structure has no residues";
inline constexpr const char* kNoLocalAlignment = "No valid alignment found by local-structure seed";
inline constexpr const char* kNoPreviousPairs = "Cannot fit rotation: no aligned pairs in previous alignment";

// Best ungapped register of x against y over offsets min_ali − ylen … xlen − min_ali.
SeedResult thread_gapless(PointSpan x, PointSpan y, size_t length, float d0, float d0_search, size_t min_ali,
                          int step);

// DP on the secondary-structure strings of both traces (at least 3 residues each).
SeedResult get_initial_ss(PointSpan x, PointSpan y);

// Best DP alignment under superpositions of local fragment pairs.
SeedResult get_initial5(PointSpan x, PointSpan y, size_t length, float d0, float d0_search);

// DP on distances under the previous alignment's superposition plus secondary-structure agreement.
SeedResult get_initial_ssplus(PointSpan x, PointSpan y, const Alignment& previous, float d0);

// Gapless threading of the longest continuous fragment of one chain along the other.
SeedResult get_initial_fgt(PointSpan x, PointSpan y, size_t length, float d0, float d0_search);

// Which structure a threaded fragment comes from.
enum class FragmentSide { X, Y };

// Threads residues [start, start + count) of the fragment's structure along the
// whole other structure; the alignment returned pairs x indices with y indices.
SeedResult thread_fragment_against_other(PointSpan fragment_structure, size_t start, size_t count, PointSpan other,
                                         size_t length, float d0, float d0_search, size_t xlen, size_t ylen,
                                         FragmentSide side);

}  // namespace kalvane::tmalign
