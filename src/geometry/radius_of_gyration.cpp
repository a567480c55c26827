/*
 * Computes the radius of gyration of 3-D float points in double precision. The unweighted form
 * averages over all points. The weighted form uses the first min(points, weights) entries and
 * scales each squared distance by its weight.
 */
#include "geometry/radius_of_gyration.hpp"

#include <algorithm>
#include <cmath>

namespace kalvane::geometry {

float radius_of_gyration(const std::vector<std::array<float, 3>>& points) {
    if (points.empty()) return 0.0f;
    const double n = static_cast<double>(points.size());
    double c[3] = {0.0, 0.0, 0.0};
    for (const auto& p : points)
        for (int k = 0; k < 3; ++k) c[k] += p[k];
    // The centroid is found first and the squared deviations are summed in a second pass. Summing
    // squares in one pass and subtracting would lose precision through cancellation.
    for (double& v : c) v /= n;
    double sum = 0.0;
    for (const auto& p : points) {
        const double dx = p[0] - c[0], dy = p[1] - c[1], dz = p[2] - c[2];
        sum += dx * dx + dy * dy + dz * dz;
    }
    return static_cast<float>(std::sqrt(sum / n));
}

float weighted_radius_of_gyration(const std::vector<std::array<float, 3>>& points, const std::vector<float>& weights) {
    if (points.empty() || weights.empty()) return 0.0f;
    const size_t m = std::min(points.size(), weights.size());
    double total = 0.0, s[3] = {0.0, 0.0, 0.0};
    for (size_t i = 0; i < m; ++i) {
        total += weights[i];
        for (int k = 0; k < 3; ++k) s[k] += static_cast<double>(weights[i]) * points[i][k];
    }
    double centre[3] = {s[0], s[1], s[2]};
    // When the weights total zero, the centre stays at the raw weighted sum; the w_sum check below
    // then returns 0 anyway.
    if (total > 0.0)
        for (double& v : centre) v /= total;
    double q = 0.0, w_sum = 0.0;
    for (size_t i = 0; i < m; ++i) {
        const double dx = points[i][0] - centre[0], dy = points[i][1] - centre[1], dz = points[i][2] - centre[2];
        q += weights[i] * (dx * dx + dy * dy + dz * dz);
        w_sum += weights[i];
    }
    if (w_sum == 0.0) return 0.0f;
    return static_cast<float>(std::sqrt(q / w_sum));
}

}  // namespace kalvane::geometry
