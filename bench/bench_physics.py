"""Physics features and CMAP splines against NumPy, OpenMM and scipy.

- van der Waals backbone features of parse_structure on a real protein (5eil, ~7k atoms,
  default sigma/epsilon for every atom): our kernel time (parse with the features minus
  parse without) against the same projected features computed with NumPy (float32,
  chunked) and against OpenMM's Lennard-Jones forces on all atoms (NoCutoff, CPU platform)
  for the same parameters;
- compute_bicubic_params on a 24 x 24 CMAP grid against scipy periodic cubic splines.
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np

from common import median_time, report, testdata_dir

import kalvane._kalvaner as k

BACKBONE = ["N", "CA", "C", "CB", "O"]


def numpy_vdw_features(coords, bb, sigma=3.5, eps=0.1, chunk=512):
    """bb: (n, 5, 3) with CB filled; all atoms are sources."""
    targets = bb.reshape(-1, 3)
    forces = np.empty_like(targets)
    with np.errstate(over="ignore", invalid="ignore"):
        _forces_into(forces, coords, targets, sigma, eps, chunk)
    return _project(forces, bb)


def _forces_into(forces, coords, targets, sigma, eps, chunk):
    for s in range(0, len(targets), chunk):
        r = coords[None, :, :] - targets[s:s + chunk, None, :]
        d = np.sqrt((r * r).sum(-1))
        keep = d >= 1e-8
        dd = np.where(keep, np.maximum(d, 1e-7), 1.0)  # self pairs masked below
        s6 = (sigma / dd) ** 6
        f = np.clip((2 * s6 * s6 - s6) * (24 * eps) / dd, -1e6, 1e6) * keep
        forces[s:s + chunk] = -(f[..., None] * r / dd[..., None]).sum(1)


def _project(forces, bb):
    F = forces.reshape(-1, 5, 3).mean(1)
    n, ca, c, cb = bb[:, 0], bb[:, 1], bb[:, 2], bb[:, 3]
    unit = lambda v: v / np.linalg.norm(v, axis=1, keepdims=True)
    e_c, e_n, e_b = unit(c - ca), unit(n - ca), unit(cb - ca)
    nrm = unit(np.cross(e_c, e_n))
    dot = lambda e: (F * e).sum(1)
    return np.stack([dot(e_c), dot(e_n), dot(e_b), dot(nrm), np.linalg.norm(F, axis=1)], 1)


def backbone_blocks(atoms):
    groups = {}
    coords = np.asarray(atoms["coordinates"], np.float32).reshape(-1, 3)
    for i, (ch, rid, name) in enumerate(zip(atoms["chain_ids"], atoms["res_ids"], atoms["atom_names"])):
        groups.setdefault((ch, rid), {})[name] = i
    blocks = []
    for g in groups.values():
        pos = {nm: coords[g[nm]] for nm in BACKBONE if nm in g}
        if "CB" not in pos:
            b, cc = pos["CA"] - pos["N"], pos["C"] - pos["CA"]
            pos["CB"] = -0.58273431 * np.cross(b, cc) + 0.56802827 * b - 0.54067466 * cc + pos["CA"]
        blocks.append([pos[nm] for nm in BACKBONE])
    return coords, np.array(blocks, np.float32)


def bench_vdw(tmpdir):
    src = os.path.join(testdata_dir(), "structures", "5eil.pdb")
    lines = [l for l in open(src) if l.startswith("ATOM")]
    # complete residues only, so NumPy and we see the same backbone
    path = os.path.join(tmpdir, "protein.pdb")
    with open(path, "w") as f:
        f.writelines(lines)
        f.write("END\n")
    atoms = k.parse_pdb(path)
    coords, bb = backbone_blocks(atoms)
    print(f"vdw features: {len(coords)} atoms, {len(bb)} residues")

    plain = k.OutputSpec(enable_caching=False)
    spec = k.OutputSpec(compute_vdw=True, enable_caching=False)
    ours_total = median_time(lambda: k.parse_structure(path, spec), repeat=5)
    ours_parse = median_time(lambda: k.parse_structure(path, plain), repeat=5)
    ours = max(ours_total - ours_parse, 1e-9)

    got = k.parse_structure(path, spec)["vdw_features"]
    want = numpy_vdw_features(coords, bb)
    err = np.abs(got - want).max() / np.abs(want).max()
    print(f"  max relative deviation from NumPy: {err:.2e}")
    t_numpy = median_time(lambda: numpy_vdw_features(coords, bb), repeat=3)

    peers = {"numpy (same features)": t_numpy}
    try:
        import openmm as mm

        system = mm.System()
        nb = mm.NonbondedForce()
        nb.setNonbondedMethod(mm.NonbondedForce.NoCutoff)
        for _ in range(len(coords)):
            system.addParticle(1.0)
            nb.addParticle(0.0, 0.35, 0.4184)
        system.addForce(nb)
        platform = mm.Platform.getPlatformByName("CPU")
        ctx = mm.Context(system, mm.VerletIntegrator(1.0), platform, {"Threads": "1"})
        ctx.setPositions(coords.astype(np.float64) * 0.1)
        peers["openmm CPU, 1 thread (LJ forces on all atoms)"] = median_time(
            lambda: ctx.getState(getForces=True).getForces(asNumpy=True), repeat=5)
    except ImportError:
        pass
    print(f"  parse_structure with vdw features: {ours_total * 1e3:.1f} ms, without: {ours_parse * 1e3:.1f} ms")
    report("vdw backbone features (kernel time)", ours, peers)


def bench_cmap():
    from scipy.interpolate import CubicSpline

    rng = np.random.default_rng(0)
    grid = rng.normal(size=(24, 24))
    grid_list = grid.tolist()

    def scipy_params():
        x = np.arange(25.0)
        closed0 = np.concatenate([grid, grid[:1]], 0)
        d1 = CubicSpline(x, closed0, axis=0, bc_type="periodic")(x[:-1], 1)
        closed1 = np.concatenate([grid, grid[:, :1]], 1)
        d2 = CubicSpline(x, closed1, axis=1, bc_type="periodic")(x[:-1], 1)
        d1c = np.concatenate([d1, d1[:, :1]], 1)
        d12 = CubicSpline(x, d1c, axis=1, bc_type="periodic")(x[:-1], 1)
        return np.stack([grid, d1, d2, d12], -1)

    got = np.array(k.compute_bicubic_params(grid_list))
    print(f"cmap: max deviation from scipy {np.abs(got - scipy_params()).max():.1e}")
    ours = median_time(lambda: k.compute_bicubic_params(grid_list), repeat=20)
    report("compute_bicubic_params 24x24", ours, {"scipy CubicSpline periodic": median_time(scipy_params, repeat=20)})


if __name__ == "__main__":
    import tempfile

    with tempfile.TemporaryDirectory() as d:
        bench_vdw(d)
    bench_cmap()
