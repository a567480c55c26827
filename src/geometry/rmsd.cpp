#include "geometry/rmsd.hpp"

#include <cmath>
#include <limits>

#include "geometry/svd3.hpp"

namespace kalvane::geometry {
namespace {

void center_into(const Point* p, size_t n, Point* out) {
    double c[3] = {0.0, 0.0, 0.0};
    for (size_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) c[k] += p[i][k];
    const float cf[3] = {static_cast<float>(c[0] / static_cast<double>(n)),
                         static_cast<float>(c[1] / static_cast<double>(n)),
                         static_cast<float>(c[2] / static_cast<double>(n))};
    for (size_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) out[i][k] = p[i][k] - cf[k];
}

RmsdResult kabsch_centered(const Point* a, const Point* b, size_t n) {
    if (n == 0) return degenerate_rmsd();
    Mat3d h{};
    double h00 = 0, h01 = 0, h02 = 0, h10 = 0, h11 = 0, h12 = 0, h20 = 0, h21 = 0, h22 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double a0 = a[i][0], a1 = a[i][1], a2 = a[i][2];
        const double b0 = b[i][0], b1 = b[i][1], b2 = b[i][2];
        h00 += a0 * b0; h01 += a0 * b1; h02 += a0 * b2;
        h10 += a1 * b0; h11 += a1 * b1; h12 += a1 * b2;
        h20 += a2 * b0; h21 += a2 * b1; h22 += a2 * b2;
    }
    h = {{{h00, h01, h02}, {h10, h11, h12}, {h20, h21, h22}}};
    Mat3d r;
    double trace;
    if (!optimal_rotation(h, r, trace)) return degenerate_rmsd();
    RmsdResult out;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out.rotation[i][j] = static_cast<float>(r[i][j]);
    const auto& R = out.rotation;
    float sum = -0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float x = a[i][0], y = a[i][1], z = a[i][2];
        const float dx = R[0][0] * x + R[0][1] * y + R[0][2] * z - b[i][0];
        const float dy = R[1][0] * x + R[1][1] * y + R[1][2] * z - b[i][1];
        const float dz = R[2][0] * x + R[2][1] * y + R[2][2] * z - b[i][2];
        sum += dx * dx + dy * dy + dz * dz;
    }
    out.rmsd = std::sqrt(sum / static_cast<float>(n));
    return out;
}

}  // namespace

RmsdResult degenerate_rmsd() {
    RmsdResult r;
    r.rmsd = std::numeric_limits<float>::infinity();
    r.rotation = {{{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}}};
    return r;
}

RmsdResult kabsch_rmsd(const std::vector<Point>& a, const std::vector<Point>& b) {
    if (a.size() != b.size() || a.empty()) return degenerate_rmsd();
    return kabsch_centered(a.data(), b.data(), a.size());
}

std::vector<Point> centered(const std::vector<Point>& points) {
    std::vector<Point> out(points.size());
    if (!points.empty()) center_into(points.data(), points.size(), out.data());
    return out;
}

RmsdResult rmsd_with_centering(const std::vector<Point>& a, const std::vector<Point>& b) {
    return kabsch_rmsd(centered(a), centered(b));
}

std::vector<float> kabsch_rmsd_frames(const std::vector<Point>& query, const float* frames, size_t n_frames) {
    std::vector<float> out(n_frames);
    const size_t n = query.size();
    if (n == 0) {
        for (float& v : out) v = degenerate_rmsd().rmsd;
        return out;
    }
    // The query's centring is the same for every frame: do it once.
    const std::vector<Point> q = centered(query);
    std::vector<Point> scratch(n);
    const auto* frame_points = reinterpret_cast<const Point*>(frames);
    for (size_t f = 0; f < n_frames; ++f) {
        center_into(frame_points + f * n, n, scratch.data());
        out[f] = kabsch_centered(q.data(), scratch.data(), n).rmsd;
    }
    return out;
}

}  // namespace kalvane::geometry
