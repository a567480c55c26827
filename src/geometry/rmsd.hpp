// Optimal-superposition RMSD (identity correspondence: point i to point i).
#pragma once
#include <array>
#include <cstddef>
#include <vector>

namespace kalvane::geometry {

using Point = std::array<float, 3>;

struct RmsdResult {
    float rmsd = 0.0f;
    std::array<std::array<float, 3>, 3> rotation{};  // row-major; b_i ≈ R·a_i
};

// The degenerate result: rmsd = +inf with the identity rotation.
RmsdResult degenerate_rmsd();

// RMSD of two already centred sets after the best proper rotation of a onto b.
// Sets of different length, empty sets and non-finite input give the degenerate result.
RmsdResult kabsch_rmsd(const std::vector<Point>& a, const std::vector<Point>& b);

// As kabsch_rmsd after moving each set's centroid to the origin.
RmsdResult rmsd_with_centering(const std::vector<Point>& a, const std::vector<Point>& b);

// Centred copy of a set (an empty set stays empty).
std::vector<Point> centered(const std::vector<Point>& points);

// RMSD of one query against many frames of the same length, frames stored
// contiguously (n_frames x n x 3 floats): rmsd_with_centering(query, frame).rmsd
// per frame (to rounding), computed in frame order. The query is centred once;
// each frame costs one pass for its centroid and cross-covariance, one rotation
// and one pass over the rotated points.
std::vector<float> kabsch_rmsd_frames(const std::vector<Point>& query, const float* frames, size_t n_frames);

// As kabsch_rmsd_frames, spread over worker threads in blocks of frames, with
// the finiteness check of the frames fused into the same pass. When a frame
// holds a non-finite value, `first_non_finite` is the flat index (row-major
// over all frames) of the first such value and the RMSD values are unspecified.
struct CheckedFrameRmsd {
    std::vector<float> rmsd;
    size_t first_non_finite = static_cast<size_t>(-1);
};
CheckedFrameRmsd kabsch_rmsd_frames_checked(const std::vector<Point>& query, const float* frames,
                                            size_t n_frames);

}  // namespace kalvane::geometry
