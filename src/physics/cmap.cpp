/*
 * Precomputes, for a periodic 2-D energy grid, the value and spline derivatives at every point,
 * each direction solved as a cyclic cubic spline with unit spacing. compute_bicubic_params calls
 * the spline solver once per column for the i derivative, once per row for the j derivative, and
 * once per row of the i derivatives for the cross derivative.
 */
#include "physics/cmap.hpp"

#include <cmath>
#include <string>

#include "util/error.hpp"

namespace kalvane::physics {

std::vector<double> solve_periodic_spline_derivatives(const std::vector<double>& y) {
    const size_t n = y.size();
    if (n == 0) return {};
    // Cyclic tridiagonal system, solved densely: grids are a few dozen points.
    std::vector<double> a(n * n, 0.0), b(n);
    // Row i encodes d[i-1] + 4 d[i] + d[i+1] = 3 (y[i+1] - y[i-1]), with indices wrapping around
    // at both ends.
    for (size_t i = 0; i < n; ++i) {
        const size_t prev = (i + n - 1) % n, next = (i + 1) % n;
        b[i] = 3.0 * (y[next] - y[prev]);
        a[i * n + i] = 4.0;
        a[i * n + prev] = 1.0;
        // For n = 1, prev and next equal i, so the diagonal 4 is overwritten to 1 and b is 0,
        // giving d = {0}.
        a[i * n + next] = 1.0;
    }
    // Gaussian elimination with partial pivoting; each row swap is applied to b as well.
    for (size_t col = 0; col < n; ++col) {
        size_t piv = col;
        for (size_t r = col + 1; r < n; ++r)
            if (std::fabs(a[r * n + col]) > std::fabs(a[piv * n + col])) piv = r;
        if (piv != col) {
            for (size_t c = 0; c < n; ++c) std::swap(a[col * n + c], a[piv * n + c]);
            std::swap(b[col], b[piv]);
        }
        const double p = a[col * n + col];
        for (size_t r = col + 1; r < n; ++r) {
            const double f = a[r * n + col] / p;
            if (f == 0.0) continue;
            for (size_t c = col; c < n; ++c) a[r * n + c] -= f * a[col * n + c];
            b[r] -= f * b[col];
        }
    }
    std::vector<double> d(n);
    // Back substitution from the last row upward over the now upper-triangular matrix.
    for (size_t i = n; i-- > 0;) {
        double s = b[i];
        for (size_t c = i + 1; c < n; ++c) s -= a[i * n + c] * d[c];
        d[i] = s / a[i * n + i];
    }
    return d;
}

std::vector<std::vector<std::array<double, 4>>> compute_bicubic_params(const std::vector<std::vector<double>>& grid) {
    if (grid.empty() || grid[0].empty()) return {};
    const size_t n = grid.size(), m = grid[0].size();
    for (size_t i = 1; i < n; ++i)
        if (grid[i].size() != m)
            throw Error("grid must be rectangular: row " + std::to_string(i) + " has " +
                        std::to_string(grid[i].size()) + " values, expected " + std::to_string(m));
    // d2 and d12 are filled whole by assignment below, so only d1 needs sized rows here.
    std::vector<std::vector<double>> d1(n, std::vector<double>(m)), d2(n), d12(n);
    std::vector<double> column(n);
    for (size_t j = 0; j < m; ++j) {
        for (size_t i = 0; i < n; ++i) column[i] = grid[i][j];
        const auto d = solve_periodic_spline_derivatives(column);
        for (size_t i = 0; i < n; ++i) d1[i][j] = d[i];
    }
    for (size_t i = 0; i < n; ++i) {
        d2[i] = solve_periodic_spline_derivatives(grid[i]);
        // Differentiating the i derivatives along j gives the cross derivative.
        d12[i] = solve_periodic_spline_derivatives(d1[i]);
    }
    std::vector<std::vector<std::array<double, 4>>> out(n, std::vector<std::array<double, 4>>(m));
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < m; ++j) out[i][j] = {grid[i][j], d1[i][j], d2[i][j], d12[i][j]};
    return out;
}

}  // namespace kalvane::physics
