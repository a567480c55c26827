// Covalent bond inference from coordinates and element symbols: two atoms are
// bonded when their distance is within the sum of their covalent radii times a
// tolerance (and at least 0.4 Å), searched through a 4 Å cell grid.
#pragma once
#include <cstdint>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvane::geometry {

using Bond = std::pair<size_t, size_t>;  // i < j

// Covalent radius (Å) of an element symbol, case-insensitive; 1.5 when unknown.
float get_covalent_radius(std::string_view element);

// Per-atom limits of bond inference: kFreeAtom bonds to anything, kNoBonds
// (single-atom ions) to nothing, a group number >= 0 (a water molecule) only to
// atoms of the same group.
constexpr int32_t kFreeAtom = -1;
constexpr int32_t kNoBonds = -2;

// Bonds (i, j), i < j, ordered by i and then by neighbour-search order of j.
// Atoms beyond the end of `elements` take part with the default radius.
// Two atoms that are both bonded to a third one with an angle above 90 degrees
// at it (P-O-P of a diphosphate, 2.6 A apart) are not bonded to each other;
// three-membered rings (60 degree angles) keep all their bonds. A hydrogen
// keeps only its nearest partner. `groups`, when given, holds one limit per
// atom (atoms beyond its end are free).
std::vector<Bond> infer_bonds(const std::vector<std::array<float, 3>>& coords,
                              const std::vector<std::string>& elements, float tolerance,
                              const std::vector<int32_t>* groups = nullptr);

}  // namespace kalvane::geometry
