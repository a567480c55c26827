/*
 * Places a fourth atom from three placed ones and internal coordinates: its bond length to c, the
 * angle b-c-new and the torsion a-b-c-new, in degrees. An orthonormal frame at c is built from the
 * b-to-c direction, the normal of the a-b-c plane and their cross product. The spherical offset is
 * then added in that frame.
 */
#include "geometry/nerf.hpp"

#include <cmath>

namespace kalvane::geometry {
namespace {

constexpr float kPi = 3.1415927f;

inline Vec3f sub(const Vec3f& u, const Vec3f& v) { return {u[0] - v[0], u[1] - v[1], u[2] - v[2]}; }
inline Vec3f cross(const Vec3f& u, const Vec3f& v) {
    return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}
inline float norm(const Vec3f& u) { return std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]); }

}  // namespace

Vec3f Nerf::place_atom(const Vec3f& a, const Vec3f& b, const Vec3f& c, float bond_length,
                       float bond_angle_deg, float torsion_deg) {
    Vec3f bc = sub(c, b);
    float bc_len = norm(bc);
    Vec3f bc_hat = {bc[0] / bc_len, bc[1] / bc_len, bc[2] / bc_len};
    Vec3f n = cross(sub(b, a), bc_hat);
    float n_len = norm(n);
    Vec3f n_hat;
    // Collinear a, b and c define no plane, so a fixed axis not parallel to bc is used instead.
    if (n_len < 1e-6f) {
        n_hat = std::fabs(bc_hat[0]) < 0.9f ? Vec3f{1.0f, 0.0f, 0.0f} : Vec3f{0.0f, 1.0f, 0.0f};
    } else {
        n_hat = {n[0] / n_len, n[1] / n_len, n[2] / n_len};
    }
    Vec3f m = cross(n_hat, bc_hat);
    float theta = bond_angle_deg * kPi / 180.0f;
    float phi = torsion_deg * kPi / 180.0f;
    float r_sin = bond_length * std::sin(theta);
    // Negative because the angle is measured at c from b: 180 degrees points straight away from b
    // along bc.
    float d0 = -bond_length * std::cos(theta);
    float d1 = r_sin * std::cos(phi);
    float d2 = r_sin * std::sin(phi);
    return {c[0] + d0 * bc_hat[0] + d1 * m[0] + d2 * n_hat[0],
            c[1] + d0 * bc_hat[1] + d1 * m[1] + d2 * n_hat[1],
            c[2] + d0 * bc_hat[2] + d1 * m[2] + d2 * n_hat[2]};
}

}  // namespace kalvane::geometry
