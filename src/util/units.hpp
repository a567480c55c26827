// Unit conversions shared by readers, writers and parameter code. Structures and
// features are in ångströms and kcal/mol; the MD formats (XTC, TRR, HDF5) and
// OpenMM-style force fields store nanometres and kJ/mol.
#pragma once

namespace kalvane::units {

// Length.
template <typename T = float>
inline constexpr T angstrom_per_nm = T(10);
template <typename T = float>
inline constexpr T nm_per_angstrom = T(0.1);

// Energy (thermochemical calorie).
template <typename T = float>
inline constexpr T kj_per_kcal = T(4.184);
template <typename T = float>
inline constexpr T kcal_per_kj = T(1.0 / 4.184);

static_assert(kcal_per_kj<float> == 0.23900573f);

}  // namespace kalvane::units
