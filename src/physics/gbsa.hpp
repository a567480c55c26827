// Generalized-Born lookups by atom name: MBondi2 intrinsic radii (hydrogens
// depend on whether they sit on a nitrogen) and OBC2 scaling factors.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace kalvane::physics {

// Radii in Å, one per name. Throws Error when a bond index is not below the
// number of names.
std::vector<float> assign_mbondi2_radii(const std::vector<std::string>& atom_names,
                                        const std::vector<std::array<size_t, 2>>& bonds);
std::vector<float> assign_obc2_scaling_factors(const std::vector<std::string>& atom_names);

}  // namespace kalvane::physics
