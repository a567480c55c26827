// Natural Extension Reference Frame: places a fourth atom from three placed
// atoms, a bond length, a bond angle and a torsion (single precision, degrees).
#pragma once
#include <array>

namespace kalvane::geometry {

using Vec3f = std::array<float, 3>;

struct Nerf {
    // Point d with |cd| = bond_length, angle(b, c, d) = bond_angle and
    // dihedral(a, b, c, d) = torsion. Collinear a, b, c fall back to a fixed
    // reference normal instead of producing NaN.
    static Vec3f place_atom(const Vec3f& a, const Vec3f& b, const Vec3f& c, float bond_length,
                            float bond_angle_deg, float torsion_deg);
};

}  // namespace kalvane::geometry
