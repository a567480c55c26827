/*
 * Computes pairwise Coulomb and Lennard-Jones forces from source atoms on target points, and turns
 * per-residue backbone forces into frame-relative features. Both force kernels copy the sources
 * into structure-of-arrays form. For each target they compute up to kBlock pair forces into a
 * Block via store_pair, then subtract them from the target's running total with accumulate, block
 * after block. The backbone wrappers flatten 15-float residue blocks into five points each and
 * exclude coincident pairs. compute_backbone_frame builds unit axes from N, CA, C and a real or
 * virtual CB, and project_backbone_forces projects each residue's mean force onto them.
 */
#include "physics/forces.hpp"

// Built with -fno-math-errno -fno-trapping-math (CMakeLists.txt) so that the
// pair loops vectorise: sqrt arguments are never negative and no
// floating-point traps are used, so results are unchanged.

#include <algorithm>
#include <cmath>
#include <string>

#include "util/error.hpp"

namespace kalvane::physics {

namespace {

// Structure-of-arrays copy of the participating sources, for a tight inner loop.
struct Sources {
    std::vector<float> x, y, z, a, b;
};

// Copies only the first n sources and parameters; b is optional so the Coulomb kernel can skip the
// second parameter array.
Sources gather(const std::vector<Point>& pts, size_t n, const std::vector<float>& a, const std::vector<float>* b) {
    Sources s;
    s.x.resize(n); s.y.resize(n); s.z.resize(n); s.a.resize(n);
    if (b) s.b.resize(n);
    for (size_t j = 0; j < n; ++j) {
        s.x[j] = pts[j][0]; s.y[j] = pts[j][1]; s.z[j] = pts[j][2];
        s.a[j] = a[j];
        if (b) s.b[j] = (*b)[j];
    }
    return s;
}

inline float clamp_force(float f) {
    // NaN passes through unchanged (a missing atom yields a NaN force).
    if (f < -kForceClamp) return -kForceClamp;
    if (f > kForceClamp) return kForceClamp;
    return f;
}

// Groups consecutive float triples into points, dropping trailing floats that do not make a full
// triple, so 15 floats per residue give 5 points.
std::vector<Point> flatten_blocks(const std::vector<float>& backbone) {
    std::vector<Point> pts(backbone.size() / 3);
    for (size_t i = 0; i < pts.size(); ++i) pts[i] = {backbone[3 * i], backbone[3 * i + 1], backbone[3 * i + 2]};
    return pts;
}

Point unit(const Point& v) {
    const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // Written as a negated >= so a NaN length also yields the zero vector.
    if (!(len >= 1e-8f)) return {0.0f, 0.0f, 0.0f};
    return {v[0] / len, v[1] / len, v[2] / len};
}

Point sub(const Point& a, const Point& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Point cross(const Point& a, const Point& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
float dot(const Point& f, const Point& e) { return f[2] * e[2] + (f[0] * e[0] + f[1] * e[1]); }

}  // namespace

// Pair contributions are computed a block of sources at a time in a loop the
// compiler can vectorise, then added in source order, so the sum is the same
// as a plain pair-by-pair loop. Skipped pairs contribute exactly zero.
constexpr size_t kBlock = 512;

struct Block {
    alignas(32) float x[kBlock], y[kBlock], z[kBlock];
};

// Pair j of the block: force magnitude f (clamped) along (rx, ry, rz) / d, or zero.
inline void store_pair(Block& b, size_t j, float f, float rx, float ry, float rz, float d, bool skip) {
    // A NaN magnitude fails both comparisons and passes through unclamped.
    f = f < -kForceClamp ? -kForceClamp : f;
    f = f > kForceClamp ? kForceClamp : f;
    // Skipped pairs store exact zeros so the block sum needs no branch.
    b.x[j] = skip ? 0.0f : f * rx / d;
    b.y[j] = skip ? 0.0f : f * ry / d;
    b.z[j] = skip ? 0.0f : f * rz / d;
}

inline void accumulate(const Block& b, size_t n, float& fx, float& fy, float& fz) {
    for (size_t j = 0; j < n; ++j) {
        // Subtracted because r points from target to source: a positive (repulsive) magnitude
        // pushes the target away from the source.
        fx -= b.x[j];
        fy -= b.y[j];
        fz -= b.z[j];
    }
}

std::vector<Point> compute_coulomb_forces(const std::vector<Point>& targets, const std::vector<Point>& sources,
                                          const std::vector<float>& target_charges,
                                          const std::vector<float>& source_charges, bool exclude_self) {
    // Targets at or beyond nt keep a zero force.
    std::vector<Point> out(targets.size(), Point{0.0f, 0.0f, 0.0f});
    const size_t nt = std::min(targets.size(), target_charges.size());
    const size_t ns = std::min(sources.size(), source_charges.size());
    const Sources s = gather(sources, ns, source_charges, nullptr);
    // Distances are never negative, so a negative cut keeps every pair.
    const float self_cut = exclude_self ? 1e-8f : -1.0f;
    Block blk;
    for (size_t i = 0; i < nt; ++i) {
        const float tx = targets[i][0], ty = targets[i][1], tz = targets[i][2];
        const float qi = target_charges[i] * kCoulombConstant;
        float fx = 0.0f, fy = 0.0f, fz = 0.0f;
        for (size_t j0 = 0; j0 < ns; j0 += kBlock) {
            const size_t m = std::min(kBlock, ns - j0);
            const float* sx = &s.x[j0];
            const float* sy = &s.y[j0];
            const float* sz = &s.z[j0];
            const float* sq = &s.a[j0];
            for (size_t j = 0; j < m; ++j) {
                const float rx = sx[j] - tx, ry = sy[j] - ty, rz = sz[j] - tz;
                const float d0 = std::sqrt(rx * rx + ry * ry + rz * rz);
                const bool skip = d0 < self_cut;
                // d is floored at 1e-7 to avoid division by zero; a coincident pair that is kept
                // has r = 0, so even its clamped magnitude of 1e6 contributes zero.
                const float d = d0 < 1e-7f ? 1e-7f : d0;
                // Example: charges +1 and +1 at d = 2 Å give f = 332.0636 / 4 ≈ 83.02, positive
                // and so repulsive.
                const float f = (qi * sq[j]) / (d * d);
                store_pair(blk, j, f, rx, ry, rz, d, skip);
            }
            accumulate(blk, m, fx, fy, fz);
        }
        out[i] = {fx, fy, fz};
    }
    return out;
}

std::vector<Point> compute_lj_forces(const std::vector<Point>& targets, const std::vector<Point>& sources,
                                     const std::vector<float>& target_sigmas, const std::vector<float>& target_epsilons,
                                     const std::vector<float>& source_sigmas, const std::vector<float>& source_epsilons,
                                     bool exclude_self) {
    std::vector<Point> out(targets.size(), Point{0.0f, 0.0f, 0.0f});
    const size_t nt = std::min({targets.size(), target_sigmas.size(), target_epsilons.size()});
    const size_t ns = std::min({sources.size(), source_sigmas.size(), source_epsilons.size()});
    const Sources s = gather(sources, ns, source_sigmas, &source_epsilons);
    // Distances are never negative, so a negative cut keeps every pair.
    const float self_cut = exclude_self ? 1e-8f : -1.0f;
    Block blk;
    for (size_t i = 0; i < nt; ++i) {
        const float tx = targets[i][0], ty = targets[i][1], tz = targets[i][2];
        const float si = target_sigmas[i], ei = target_epsilons[i];
        float fx = 0.0f, fy = 0.0f, fz = 0.0f;
        for (size_t j0 = 0; j0 < ns; j0 += kBlock) {
            const size_t m = std::min(kBlock, ns - j0);
            const float* sx = &s.x[j0];
            const float* sy = &s.y[j0];
            const float* sz = &s.z[j0];
            const float* ss = &s.a[j0];
            const float* se = &s.b[j0];
            for (size_t j = 0; j < m; ++j) {
                const float rx = sx[j] - tx, ry = sy[j] - ty, rz = sz[j] - tz;
                const float d0 = std::sqrt(rx * rx + ry * ry + rz * rz);
                // Pair ε is the geometric mean and pair σ the arithmetic mean; pairs with ε below
                // 1e-10 are skipped.
                const float eij = std::sqrt(ei * se[j]);
                const bool skip = (d0 < self_cut) | (eij < 1e-10f);
                const float d = d0 < 1e-7f ? 1e-7f : d0;
                const float sr = ((si + ss[j]) * 0.5f) / d;
                const float s2 = sr * sr;
                const float s6 = s2 * s2 * s2;
                // f = 24 ε (2 (σ/d)^12 - (σ/d)^6) / d; at d = σ, s6 = 1 and f = 24 ε / σ
                // (repulsive), and at d = 2^(1/6) σ, s6 = 0.5 and f = 0.
                const float f = (2.0f * s6 * s6 - s6) * (24.0f * eij) / d;
                store_pair(blk, j, f, rx, ry, rz, d, skip);
            }
            accumulate(blk, m, fx, fy, fz);
        }
        out[i] = {fx, fy, fz};
    }
    return out;
}

std::vector<Point> compute_coulomb_forces_at_backbone(const std::vector<float>& backbone,
                                                      const std::vector<Point>& sources,
                                                      const std::vector<float>& backbone_charges,
                                                      const std::vector<float>& source_charges) {
    // Backbone charges are indexed per atom, five per residue in N, CA, C, CB, O order, to line up
    // with the flattened targets.
    return compute_coulomb_forces(flatten_blocks(backbone), sources, backbone_charges, source_charges, true);
}

std::vector<Point> compute_lj_forces_at_backbone(const std::vector<float>& backbone, const std::vector<Point>& sources,
                                                 const std::vector<float>& backbone_sigmas,
                                                 const std::vector<float>& backbone_epsilons,
                                                 const std::vector<float>& source_sigmas,
                                                 const std::vector<float>& source_epsilons) {
    return compute_lj_forces(flatten_blocks(backbone), sources, backbone_sigmas, backbone_epsilons, source_sigmas,
                             source_epsilons, true);
}

Point compute_c_beta(const Point& n, const Point& ca, const Point& c) {
    const Point b = sub(ca, n);
    const Point cc = sub(c, ca);
    const Point a = cross(b, cc);
    Point cb;
    // A fixed linear combination of the cross product, CA−N and C−CA, offset from CA.
    for (int k = 0; k < 3; ++k) cb[k] = ((-0.58273431f * a[k] + ca[k]) + 0.56802827f * b[k]) + (-0.54067466f * cc[k]);
    return cb;
}

ResidueFrame compute_backbone_frame(const float* block) {
    const Point n{block[0], block[1], block[2]};
    const Point ca{block[3], block[4], block[5]};
    const Point c{block[6], block[7], block[8]};
    Point cb{block[9], block[10], block[11]};
    // Only the x coordinate is tested for NaN.
    if (std::isnan(cb[0])) cb = compute_c_beta(n, ca, c);
    ResidueFrame f;
    f.e_c = unit(sub(c, ca));
    f.e_n = unit(sub(n, ca));
    f.e_b = unit(sub(cb, ca));
    // normal is perpendicular to e_c and e_n, but e_c and e_n are not made orthogonal to each
    // other.
    f.normal = unit(cross(f.e_c, f.e_n));
    return f;
}

std::vector<float> project_backbone_forces(const std::vector<Point>& forces, const std::vector<float>& backbone) {
    // Floats beyond whole 15-float blocks are ignored when counting residues.
    const size_t n_res = backbone.size() / 15;
    if (forces.size() != 5 * n_res)
        throw InternalError("Force count mismatch: " + std::to_string(forces.size()) + " forces for " +
                            std::to_string(n_res) + " residues");
    std::vector<float> out(5 * n_res);
    for (size_t r = 0; r < n_res; ++r) {
        Point F{0.0f, 0.0f, 0.0f};
        for (size_t a = 0; a < 5; ++a)
            for (int k = 0; k < 3; ++k) F[k] += forces[5 * r + a][k];
        // Mean over the five atoms; for example, five forces of (1, 0, 0) give F = (1, 0, 0) and a
        // length of 1.
        for (int k = 0; k < 3; ++k) F[k] /= 5.0f;
        const ResidueFrame fr = compute_backbone_frame(&backbone[15 * r]);
        float* o = &out[5 * r];
        o[0] = dot(F, fr.e_c);
        o[1] = dot(F, fr.e_n);
        o[2] = dot(F, fr.e_b);
        o[3] = dot(F, fr.normal);
        o[4] = std::sqrt((F[1] * F[1] + F[0] * F[0]) + F[2] * F[2]);
    }
    return out;
}

void fill_virtual_c_beta(std::vector<float>& backbone) {
    // Only whole 15-float blocks are visited; like compute_backbone_frame, it tests only the CB x
    // coordinate but overwrites all three.
    for (size_t r = 0; r + 15 <= backbone.size(); r += 15) {
        float* b = &backbone[r];
        if (!std::isnan(b[9])) continue;
        const Point cb = compute_c_beta({b[0], b[1], b[2]}, {b[3], b[4], b[5]}, {b[6], b[7], b[8]});
        b[9] = cb[0]; b[10] = cb[1]; b[11] = cb[2];
    }
}

}  // namespace kalvane::physics
