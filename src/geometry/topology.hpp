// Covalent bond inference from coordinates and element symbols: two atoms are
// bonded when their distance is within the sum of their covalent radii times a
// tolerance (and at least 0.4 Å), searched through a 4 Å cell grid.
#pragma once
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

// Bonds (i, j), i < j, ordered by i and then by neighbour-search order of j.
// Atoms beyond the end of `elements` take part with the default radius.
std::vector<Bond> infer_bonds(const std::vector<std::array<float, 3>>& coords,
                              const std::vector<std::string>& elements, float tolerance);

}  // namespace kalvane::geometry
