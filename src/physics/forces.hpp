// Coulomb and Lennard-Jones forces exerted by source atoms on target points,
// the virtual CB, the residue frame and the projection of backbone forces
// onto it. Inputs in Å, elementary charges, σ in Å and ε in kcal/mol give
// forces in kcal/(mol·Å). Pure single-threaded kernels.
#pragma once
#include <array>
#include <cstddef>
#include <vector>

namespace kalvane::physics {

using Point = std::array<float, 3>;

// Coulomb constant in kcal·Å/(mol·e²).
inline constexpr float kCoulombConstant = 332.0636f;
// Per-pair force magnitudes are clamped to ±kForceClamp.
inline constexpr float kForceClamp = 1e6f;

// Only indices below both the point count and the parameter count(s) take
// part; with exclude_self a source at a target's own position is skipped.
std::vector<Point> compute_coulomb_forces(const std::vector<Point>& targets, const std::vector<Point>& sources,
                                          const std::vector<float>& target_charges,
                                          const std::vector<float>& source_charges, bool exclude_self);
std::vector<Point> compute_lj_forces(const std::vector<Point>& targets, const std::vector<Point>& sources,
                                     const std::vector<float>& target_sigmas, const std::vector<float>& target_epsilons,
                                     const std::vector<float>& source_sigmas, const std::vector<float>& source_epsilons,
                                     bool exclude_self);

// Backbone forms: `backbone` holds 15 floats per residue (N, CA, C, CB, O);
// result: 5 forces per residue, residue-major, with exclude_self.
std::vector<Point> compute_coulomb_forces_at_backbone(const std::vector<float>& backbone,
                                                      const std::vector<Point>& sources,
                                                      const std::vector<float>& backbone_charges,
                                                      const std::vector<float>& source_charges);
std::vector<Point> compute_lj_forces_at_backbone(const std::vector<float>& backbone, const std::vector<Point>& sources,
                                                 const std::vector<float>& backbone_sigmas,
                                                 const std::vector<float>& backbone_epsilons,
                                                 const std::vector<float>& source_sigmas,
                                                 const std::vector<float>& source_epsilons);

// Ideal CB from N, CA and C (about 1.53 Å from CA).
Point compute_c_beta(const Point& n, const Point& ca, const Point& c);

// e_C, e_N, e_B, n of one residue block (15 floats); a NaN CB is replaced by
// the virtual CB first; vectors shorter than 1e-8 come out as zero.
struct ResidueFrame {
    Point e_c, e_n, e_b, normal;
};
ResidueFrame compute_backbone_frame(const float* block);

// Five features per residue: the mean backbone force dotted with e_C, e_N,
// e_B, n, and its length. Throws InternalError unless forces = 5 × residues.
std::vector<float> project_backbone_forces(const std::vector<Point>& forces, const std::vector<float>& backbone);

// Fills every NaN slot-3 (CB) position of a backbone block array with the virtual CB.
void fill_virtual_c_beta(std::vector<float>& backbone);

}  // namespace kalvane::physics
