#include "geometry/svd3.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kalvane::geometry {
namespace {

using Vec3d = std::array<double, 3>;

double dot(const Vec3d& a, const Vec3d& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec3d cross(const Vec3d& a, const Vec3d& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

Vec3d column(const Mat3d& m, int c) { return {m[0][c], m[1][c], m[2][c]}; }

void set_column(Mat3d& m, int c, const Vec3d& v) {
    for (int r = 0; r < 3; ++r) m[r][c] = v[r];
}

Vec3d mul(const Mat3d& m, const Vec3d& v) {
    return {dot(m[0], v), dot(m[1], v), dot(m[2], v)};
}

// A unit vector perpendicular to the unit vector a.
Vec3d any_perpendicular(const Vec3d& a) {
    // Cross with the axis along which a is smallest: always well conditioned.
    int k = 0;
    if (std::fabs(a[1]) < std::fabs(a[k])) k = 1;
    if (std::fabs(a[2]) < std::fabs(a[k])) k = 2;
    Vec3d axis{0.0, 0.0, 0.0};
    axis[k] = 1.0;
    Vec3d p = cross(a, axis);
    double n = std::sqrt(dot(p, p));
    return {p[0] / n, p[1] / n, p[2] / n};
}

// Eigen-decomposition of a symmetric 3 x 3 matrix by cyclic Jacobi rotations.
// On return `a` is (numerically) diagonal and the columns of v are the eigenvectors.
void jacobi_eigen(Mat3d& a, Mat3d& v) {
    v = {{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
    constexpr int kMaxSweeps = 50;  // convergence is quadratic: 3 to 5 sweeps in practice
    constexpr int kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
        bool rotated = false;
        for (const auto& pq : kPairs) {
            const int p = pq[0], q = pq[1];
            const double apq = a[p][q];
            if (apq == 0.0) continue;
            const double app = a[p][p], aqq = a[q][q];
            // Negligible against both diagonal entries (lost when added to
            // either, even scaled by 100): drop it.
            const double g = 100.0 * std::fabs(apq);
            if (std::fabs(app) + g == std::fabs(app) && std::fabs(aqq) + g == std::fabs(aqq)) {
                a[p][q] = a[q][p] = 0.0;
                continue;
            }
            rotated = true;
            const double theta = (aqq - app) / (2.0 * apq);
            double t = 1.0 / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
            if (theta < 0.0) t = -t;
            const double c = 1.0 / std::sqrt(t * t + 1.0);
            const double s = t * c;
            // A <- Jᵀ A J with J the rotation in the (p, q) plane.
            for (int k = 0; k < 3; ++k) {
                const double akp = a[k][p], akq = a[k][q];
                a[k][p] = c * akp - s * akq;
                a[k][q] = s * akp + c * akq;
            }
            for (int k = 0; k < 3; ++k) {
                const double apk = a[p][k], aqk = a[q][k];
                a[p][k] = c * apk - s * aqk;
                a[q][k] = s * apk + c * aqk;
            }
            a[p][q] = a[q][p] = 0.0;
            for (int k = 0; k < 3; ++k) {
                const double vkp = v[k][p], vkq = v[k][q];
                v[k][p] = c * vkp - s * vkq;
                v[k][q] = s * vkp + c * vkq;
            }
        }
        if (!rotated) return;
    }
}

}  // namespace

bool svd3_proper(const Mat3d& h_in, Svd3& out) {
    double scale = 0.0;
    for (const auto& row : h_in)
        for (double e : row) {
            if (!std::isfinite(e)) return false;
            scale = std::max(scale, std::fabs(e));
        }
    const Mat3d identity{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
    if (scale == 0.0) {
        out.u = identity;
        out.v = identity;
        out.s = {0.0, 0.0, 0.0};
        return true;
    }
    // Work on h / scale so that HᵀH can neither overflow nor underflow.
    Mat3d h;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) h[r][c] = h_in[r][c] / scale;

    Mat3d hth{};
    for (int r = 0; r < 3; ++r)
        for (int c = r; c < 3; ++c) {
            double sum = h[0][r] * h[0][c] + h[1][r] * h[1][c] + h[2][r] * h[2][c];
            hth[r][c] = hth[c][r] = sum;
        }
    Mat3d v;
    jacobi_eigen(hth, v);

    // Sort eigenpairs by decreasing eigenvalue.
    std::array<int, 3> order{0, 1, 2};
    std::sort(order.begin(), order.end(), [&](int a, int b) { return hth[a][a] > hth[b][b]; });
    Mat3d vs;
    for (int k = 0; k < 3; ++k) set_column(vs, k, column(v, order[k]));
    // Make V a proper rotation.
    Vec3d v0 = column(vs, 0), v1 = column(vs, 1);
    Vec3d v2 = cross(v0, v1);
    set_column(vs, 2, v2);

    // Left vectors: u0 along H·v0, u1 the part of H·v1 orthogonal to u0, u2 = u0 × u1.
    Vec3d hv0 = mul(h, v0);
    double n0 = std::sqrt(dot(hv0, hv0));
    Vec3d u0 = n0 > 0.0 ? Vec3d{hv0[0] / n0, hv0[1] / n0, hv0[2] / n0} : Vec3d{1.0, 0.0, 0.0};
    Vec3d hv1 = mul(h, v1);
    double p = dot(u0, hv1);
    Vec3d w{hv1[0] - p * u0[0], hv1[1] - p * u0[1], hv1[2] - p * u0[2]};
    double n1 = std::sqrt(dot(w, w));
    Vec3d u1;
    if (n1 > 1e-12 * n0) {
        u1 = {w[0] / n1, w[1] / n1, w[2] / n1};
        // One more projection keeps u1 orthogonal to u0 to rounding.
        double q = dot(u0, u1);
        u1 = {u1[0] - q * u0[0], u1[1] - q * u0[1], u1[2] - q * u0[2]};
        double m = std::sqrt(dot(u1, u1));
        u1 = {u1[0] / m, u1[1] / m, u1[2] / m};
    } else {
        u1 = any_perpendicular(u0);  // rank <= 1: any completion is optimal
    }
    Vec3d u2 = cross(u0, u1);

    for (int k = 0; k < 3; ++k) {
        out.u[k] = {u0[k], u1[k], u2[k]};
        out.v[k] = {vs[k][0], vs[k][1], vs[k][2]};
    }
    out.s = {n0 * scale, dot(u1, hv1) * scale, dot(u2, mul(h, v2)) * scale};
    return true;
}

namespace {

using Mat4d = std::array<std::array<double, 4>, 4>;

double det3_of(double a, double b, double c, double d, double e, double f, double g, double h, double i) {
    return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

// Rotation from the largest eigenpair of the 4 x 4 quaternion matrix of h
// (its largest eigenvalue is the best proper trace(R·h)). The eigenvalue comes
// from Newton's method on the characteristic quartic, started above the largest
// root (where it converges monotonically), the eigenvector from the adjugate of
// K − λI. Returns false when that eigenvector is not well determined (nearly
// repeated largest eigenvalue); the caller then uses the full decomposition.
bool quaternion_rotation(const Mat3d& h, Mat3d& rotation, double& trace) {
    const double sxx = h[0][0], sxy = h[0][1], sxz = h[0][2];
    const double syx = h[1][0], syy = h[1][1], syz = h[1][2];
    const double szx = h[2][0], szy = h[2][1], szz = h[2][2];
    const Mat4d k = {{{sxx + syy + szz, syz - szy, szx - sxz, sxy - syx},
                      {syz - szy, sxx - syy - szz, sxy + syx, szx + sxz},
                      {szx - sxz, sxy + syx, -sxx + syy - szz, syz + szy},
                      {sxy - syx, szx + sxz, syz + szy, -sxx - syy + szz}}};
    double frob2 = 0.0;
    for (const auto& row : h)
        for (double e : row) frob2 += e * e;
    if (frob2 == 0.0) return false;
    // Characteristic polynomial of the traceless K: λ⁴ + c2·λ² + c1·λ + c0.
    const double c2 = -2.0 * frob2;
    const double c1 = -8.0 * det3_of(sxx, sxy, sxz, syx, syy, syz, szx, szy, szz);
    double c0 = 0.0;
    for (int j = 0; j < 4; ++j) {
        // Expansion along the first row.
        int cols[3], m = 0;
        for (int c = 0; c < 4; ++c)
            if (c != j) cols[m++] = c;
        const double minor = det3_of(k[1][cols[0]], k[1][cols[1]], k[1][cols[2]], k[2][cols[0]], k[2][cols[1]],
                                     k[2][cols[2]], k[3][cols[0]], k[3][cols[1]], k[3][cols[2]]);
        c0 += (j % 2 ? -1.0 : 1.0) * k[0][j] * minor;
    }
    // λmax = s0 + s1 ± s2 <= sqrt(3)·|H|_F: start there.
    double lambda = std::sqrt(3.0 * frob2);
    for (int it = 0; it < 100; ++it) {
        const double l2 = lambda * lambda;
        const double p = (l2 + c2) * l2 + c1 * lambda + c0;
        const double dp = 4.0 * l2 * lambda + 2.0 * c2 * lambda + c1;
        if (dp <= 0.0) break;  // only before the iteration has settled above a root pair
        const double next = lambda - p / dp;
        if (!(next < lambda)) break;  // monotone from above: stop when it no longer decreases
        const bool done = lambda - next <= 1e-15 * lambda;
        lambda = next;
        if (done) break;
    }

    Mat4d a = k;
    for (int d = 0; d < 4; ++d) a[d][d] -= lambda;
    // Columns of the adjugate (cofactors), all parallel to the eigenvector when
    // the eigenvalue is simple; take the longest.
    double best_norm = -1.0;
    std::array<double, 4> q{};
    for (int j = 0; j < 4; ++j) {
        std::array<double, 4> col{};
        for (int i = 0; i < 4; ++i) {
            int rows[3], cols[3], mr = 0, mc = 0;
            for (int r = 0; r < 4; ++r)
                if (r != j) rows[mr++] = r;
            for (int c = 0; c < 4; ++c)
                if (c != i) cols[mc++] = c;
            const double minor =
                det3_of(a[rows[0]][cols[0]], a[rows[0]][cols[1]], a[rows[0]][cols[2]], a[rows[1]][cols[0]],
                        a[rows[1]][cols[1]], a[rows[1]][cols[2]], a[rows[2]][cols[0]], a[rows[2]][cols[1]],
                        a[rows[2]][cols[2]]);
            col[i] = ((i + j) % 2 ? -1.0 : 1.0) * minor;
        }
        const double n2 = col[0] * col[0] + col[1] * col[1] + col[2] * col[2] + col[3] * col[3];
        if (n2 > best_norm) {
            best_norm = n2;
            q = col;
        }
    }
    // The adjugate is (product of the other eigenvalue gaps)·q·qᵀ; with entries
    // of h at most 1 (the caller scales), a product below ~1e-9 means a nearly
    // repeated top eigenvalue.
    if (!(best_norm > 1e-18)) return false;
    const double inv = 1.0 / std::sqrt(best_norm);
    const double q0 = q[0] * inv, q1 = q[1] * inv, q2 = q[2] * inv, q3 = q[3] * inv;
    rotation = {{{q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3, 2.0 * (q1 * q2 - q0 * q3), 2.0 * (q1 * q3 + q0 * q2)},
                 {2.0 * (q1 * q2 + q0 * q3), q0 * q0 - q1 * q1 + q2 * q2 - q3 * q3, 2.0 * (q2 * q3 - q0 * q1)},
                 {2.0 * (q1 * q3 - q0 * q2), 2.0 * (q2 * q3 + q0 * q1), q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3}}};
    trace = lambda;
    return true;
}

}  // namespace

bool optimal_rotation(const Mat3d& h, Mat3d& rotation, double& trace) {
    double scale = 0.0;
    for (const auto& row : h)
        for (double e : row) {
            if (!std::isfinite(e)) return false;
            scale = std::max(scale, std::fabs(e));
        }
    if (scale > 0.0) {
        Mat3d hs;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) hs[r][c] = h[r][c] / scale;
        if (quaternion_rotation(hs, rotation, trace)) {
            trace *= scale;
            return true;
        }
    }
    return optimal_rotation_svd(h, rotation, trace);
}

bool optimal_rotation_svd(const Mat3d& h, Mat3d& rotation, double& trace) {
    Svd3 d;
    if (!svd3_proper(h, d)) return false;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            rotation[r][c] = d.v[r][0] * d.u[c][0] + d.v[r][1] * d.u[c][1] + d.v[r][2] * d.u[c][2];
    trace = d.s[0] + d.s[1] + d.s[2];
    return true;
}

}  // namespace kalvane::geometry
