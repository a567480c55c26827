#include "tmalign/kabsch.hpp"

#include <algorithm>
#include <cmath>

#include "geometry/svd3.hpp"

namespace kalvane::tmalign {
namespace {

// Moments of a pair list, accumulated in double precision in one pass.
struct Moments {
    double n = 0.0;
    double sx[3] = {0, 0, 0};
    double sy[3] = {0, 0, 0};
    double sxy[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    double sxx = 0.0, syy = 0.0;

    void add(const Point& a, const Point& b) {
        const double x0 = a[0], x1 = a[1], x2 = a[2];
        const double y0 = b[0], y1 = b[1], y2 = b[2];
        sx[0] += x0; sx[1] += x1; sx[2] += x2;
        sy[0] += y0; sy[1] += y1; sy[2] += y2;
        sxy[0][0] += x0 * y0; sxy[0][1] += x0 * y1; sxy[0][2] += x0 * y2;
        sxy[1][0] += x1 * y0; sxy[1][1] += x1 * y1; sxy[1][2] += x1 * y2;
        sxy[2][0] += x2 * y0; sxy[2][1] += x2 * y1; sxy[2][2] += x2 * y2;
        sxx += x0 * x0 + x1 * x1 + x2 * x2;
        syy += y0 * y0 + y1 * y1 + y2 * y2;
    }
};

Superposition solve(const Moments& m) {
    if (m.n == 0.0) return Superposition::failure();
    const double n = m.n;
    double cx[3], cy[3];
    for (int k = 0; k < 3; ++k) {
        cx[k] = m.sx[k] / n;
        cy[k] = m.sy[k] / n;
    }
    geometry::Mat3d h;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) h[r][c] = m.sxy[r][c] - n * cx[r] * cy[c];
    const double ex = m.sxx - n * (cx[0] * cx[0] + cx[1] * cx[1] + cx[2] * cx[2]);
    const double ey = m.syy - n * (cy[0] * cy[0] + cy[1] * cy[1] + cy[2] * cy[2]);

    geometry::Mat3d r;
    double trace;
    if (!geometry::optimal_rotation(h, r, trace)) return Superposition::failure();

    Superposition s;
    const double msd = (ex + ey) / n - 2.0 * trace / n;
    s.rmsd = static_cast<float>(std::sqrt(std::max(0.0, msd)));
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) s.rotation[i][j] = static_cast<float>(r[i][j]);
        s.translation[i] = static_cast<float>(cy[i] - (r[i][0] * cx[0] + r[i][1] * cx[1] + r[i][2] * cx[2]));
    }
    return s;
}

}  // namespace

Superposition kabsch_superpose(PointSpan x, PointSpan y) {
    if (x.size() != y.size() || x.empty()) return Superposition::failure();
    Moments m;
    m.n = static_cast<double>(x.size());
    for (size_t k = 0; k < x.size(); ++k) m.add(x[k], y[k]);
    return solve(m);
}

Superposition kabsch_superpose(PointSpan x, PointSpan y, std::span<const uint32_t> positions) {
    if (positions.empty()) return Superposition::failure();
    Moments m;
    m.n = static_cast<double>(positions.size());
    for (uint32_t k : positions) m.add(x[k], y[k]);
    return solve(m);
}

}  // namespace kalvane::tmalign
