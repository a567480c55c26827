// Protonation states: renames titratable residues (HIS, ASP, GLU, LYS, CYS) to
// the force-field names of their variants (HID/HIE/HIP, ASH, GLH, LYN, CYX) from
// the pH, hydrogens already present, hydrogen-bond geometry and disulfides.
// Only names change; atoms are neither added nor removed. Distances are in
// Angstrom, the unit of the atom table.
#pragma once
#include <vector>

#include "core/processing/residues.hpp"
#include "geometry/cell_list.hpp"

namespace kalvane::prep {

inline constexpr float kProtonationCellSize = 4.0f;    // Angstrom
inline constexpr float kHBondSearchRadius = 3.5f;      // donor to acceptor
inline constexpr float kDisulfideSearchRadius = 2.5f;  // SG to SG
inline constexpr float kDisulfideMaxDist2 = 6.25f;     // squared, strict
inline constexpr float kTrialNHLength = 1.0f;          // trial N-H bond for histidine
inline constexpr float kHBondMaxAngle = 0.872f;        // radians, H-D-acceptor

void determine_protonation_states(core::processing::ProcessedStructure& structure, float ph);

// True when an N or O atom outside [start, start + count) lies within the search
// radius of D at an angle below kHBondMaxAngle from the D->H direction.
bool check_h_bond(const geometry::Point& donor, const geometry::Point& hydrogen, const geometry::CellList& cells,
                  const std::vector<geometry::Point>& coords, const std::vector<std::string>& elements,
                  size_t start, size_t count);

}  // namespace kalvane::prep
