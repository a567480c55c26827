// Residue-pair radial-basis features over five backbone atoms per residue:
// 25 atom pairs x 16 Gaussian centres (2 to 22 Angstrom, sigma 1.25) = 400
// values for each (residue, neighbour) slot. In single precision: d =
// sqrt(dx^2 + dy^2 + dz^2 + 1e-6), t = d - mu, value = rbf_exp((t * t) * -0.64f);
// the same bits on every processor (fused multiply-adds where rbf_exp has them,
// in hardware or in the library).
#pragma once
#include <array>
#include <cstddef>
#include <vector>

namespace kalvane::geometry {

inline constexpr size_t kRbfCentres = 16;
inline constexpr size_t kRbfPairs = 25;
inline constexpr size_t kRbfFeatures = kRbfCentres * kRbfPairs;  // 400

// Slot pairs (atom of residue i, atom of neighbour j).
inline constexpr std::array<std::array<int, 2>, 25> kRbfPairSlots = {{
    {1, 1}, {0, 0}, {2, 2}, {3, 3}, {4, 4}, {1, 0}, {1, 2}, {1, 3}, {1, 4}, {0, 2}, {0, 3}, {0, 4}, {4, 2},
    {4, 3}, {3, 2}, {0, 1}, {2, 1}, {3, 1}, {4, 1}, {2, 0}, {3, 0}, {4, 0}, {2, 4}, {3, 4}, {2, 3},
}};

// backbone: 15 floats per residue (five slots, NaN = absent). Result has
// n_res x K x 400 values, K = length of the first list (0 without lists).
// Neighbour indices >= n_res leave their slot at zero; entries of a list
// beyond K are ignored, and missing lists for trailing residues give zeros.
std::vector<float> compute_radial_basis(const std::vector<float>& backbone,
                                        const std::vector<std::vector<size_t>>& neighbor_indices);

// The same features written to out[0 .. n_res x K x 400), every value included
// (zeros for skipped slots and pairs), so `out` may be uninitialised. Rows are
// computed on worker threads for large inputs; the values do not depend on it.
void compute_radial_basis_into(const std::vector<float>& backbone,
                               const std::vector<std::vector<size_t>>& neighbor_indices, size_t K, float* out);

// Rows [r0, r1) of that array only, on the calling thread (for callers that
// produce the neighbour lists block by block).
void compute_radial_basis_rows(const std::vector<float>& backbone,
                               const std::vector<std::vector<size_t>>& neighbor_indices, size_t K, size_t r0,
                               size_t r1, float* out);

// The same rows computed by one particular build of the kernel, for tests that
// hold every build to the same bits; false when this processor (or compiler)
// has no such build.
enum class RbfInstructionSet { Baseline, Avx2Fma, Avx512 };
bool compute_radial_basis_rows_on(RbfInstructionSet set, const std::vector<float>& backbone,
                                  const std::vector<std::vector<size_t>>& neighbor_indices, size_t K, size_t r0,
                                  size_t r1, float* out);

// The exponential used for the Gaussians (x <= 0), exposed for testing.
float rbf_exp(float x);

struct RbfResult {
    std::vector<float> values;
    std::array<size_t, 3> shape;
};
RbfResult compute_radial_basis_with_shape(const std::vector<float>& backbone,
                                          const std::vector<std::vector<size_t>>& neighbor_indices);

}  // namespace kalvane::geometry
