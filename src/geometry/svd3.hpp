// Singular value decomposition of 3 x 3 matrices, specialised for superposition.
//
// The decomposition is computed in double precision from the symmetric matrix
// HᵀH (cyclic Jacobi rotations, bounded number of sweeps), so it terminates on
// every input. Both factors are proper rotations (det = +1): the sign that a
// reflection would need is carried by the third singular value instead, which
// is therefore negative when det(H) < 0. With that convention R = V·Uᵀ is the
// proper rotation maximising trace(R·H), i.e. the optimal superposition without
// a reflection.
#pragma once
#include <array>

namespace kalvane::geometry {

using Mat3d = std::array<std::array<double, 3>, 3>;

struct Svd3 {
    Mat3d u{};                        // columns are left singular vectors
    Mat3d v{};                        // columns are right singular vectors
    std::array<double, 3> s{};        // s[0] >= s[1] >= |s[2]|; s[2] < 0 when det(H) < 0
};

// Decomposes h = U·diag(s)·Vᵀ with U, V proper rotations. Returns false (and
// leaves `out` unspecified) when h holds a non-finite value.
bool svd3_proper(const Mat3d& h, Svd3& out);

// The proper rotation R maximising trace(R·h) and that maximum (the sum
// s0 + s1 + s2 of the signed singular values). Returns false on non-finite input.
// Uses the largest eigenpair of the equivalent 4 x 4 quaternion problem and
// falls back to optimal_rotation_svd when that eigenpair is nearly degenerate.
bool optimal_rotation(const Mat3d& h, Mat3d& rotation, double& trace);

// The same from the full decomposition: R = V·Uᵀ.
bool optimal_rotation_svd(const Mat3d& h, Mat3d& rotation, double& trace);

}  // namespace kalvane::geometry
