// Bicubic spline set-up of periodic CMAP energy grids: per grid point the
// energy and its derivatives along i, j and the cross derivative, per grid step.
#pragma once
#include <array>
#include <vector>

namespace kalvane::physics {

// First derivatives of the periodic cubic spline through y (unit spacing).
std::vector<double> solve_periodic_spline_derivatives(const std::vector<double>& y);

// grid: n rows of m values (every row as long as the first; a ragged grid
// throws Error). Result[i][j] = (E, dE/di, dE/dj, d2E/didj).
std::vector<std::vector<std::array<double, 4>>> compute_bicubic_params(const std::vector<std::vector<double>>& grid);

}  // namespace kalvane::physics
