"""CMAP spline parameters against scipy, and the pipeline's force features
against an independent NumPy computation on a real protein."""

import logging

import numpy as np
import pytest
from scipy.interpolate import CubicSpline

from kalvane import _kalvaner as k


def periodic_slopes(values, axis):
    """First derivatives (per grid step) of the periodic cubic spline along an axis."""
    n = values.shape[axis]
    x = np.arange(n + 1, dtype=float)
    closed = np.concatenate([values, np.take(values, [0], axis=axis)], axis=axis)
    return CubicSpline(x, closed, axis=axis, bc_type="periodic")(x[:-1], 1)


@pytest.mark.parametrize("shape", [(24, 24), (5, 7), (3, 1), (2, 6)])
def test_bicubic_params_match_scipy_periodic_splines(shape):
    rng = np.random.default_rng(sum(shape))
    grid = rng.normal(size=shape) * 3.0
    got = np.array(k.compute_bicubic_params(grid.tolist()))
    assert got.shape == shape + (4,)
    d1 = periodic_slopes(grid, 0) if shape[0] > 1 else np.zeros(shape)
    d2 = periodic_slopes(grid, 1) if shape[1] > 1 else np.zeros(shape)
    d12 = periodic_slopes(d1, 1) if shape[1] > 1 else np.zeros(shape)
    np.testing.assert_array_equal(got[..., 0], grid)
    np.testing.assert_allclose(got[..., 1], d1, atol=1e-10)
    np.testing.assert_allclose(got[..., 2], d2, atol=1e-10)
    np.testing.assert_allclose(got[..., 3], d12, atol=1e-10)


def test_bicubic_params_edges_and_errors():
    assert k.compute_bicubic_params([]) == []
    assert k.compute_bicubic_params([[]]) == []
    assert k.compute_bicubic_params([[3.5]]) == [[[3.5, 0.0, 0.0, 0.0]]]
    assert k.compute_bicubic_params(grid=((1.0, 1.0), (1.0, 1.0))) == [[[1.0, 0.0, 0.0, 0.0]] * 2] * 2
    with pytest.raises(ValueError, match="rectangular"):
        k.compute_bicubic_params([[1.0, 2.0, 3.0], [1.0, 2.0]])
    with pytest.raises(TypeError, match="^argument 'grid': a str cannot be taken as a sequence"):
        k.compute_bicubic_params("abc")
    with pytest.raises(TypeError, match="^argument 'grid': "):
        k.compute_bicubic_params([[1.0, "x"]])


# ----------------------------------------------------------------- force features
BACKBONE = ["N", "CA", "C", "CB", "O"]


def reference_lj_features(coords, residues, sigma=3.5, eps=0.1):
    """Projected Lennard-Jones backbone features in float64 with the kernel's clamp."""
    feats = []
    for atoms in residues:
        bb = {name: coords[i] for name, i in atoms.items() if name in BACKBONE}
        n, ca, c = bb["N"], bb["CA"], bb["C"]
        if "CB" not in bb:  # virtual CB
            b, cc = ca - n, c - ca
            bb["CB"] = -0.58273431 * np.cross(b, cc) + 0.56802827 * b - 0.54067466 * cc + ca
        total = np.zeros(3)
        for name in BACKBONE:
            r = coords - bb[name]
            d = np.linalg.norm(r, axis=1)
            keep = d >= 1e-8
            s6 = (sigma / d[keep]) ** 6
            f = np.clip((2 * s6 * s6 - s6) * 24 * eps / d[keep], -1e6, 1e6)
            total -= (f[:, None] * r[keep] / d[keep, None]).sum(0)
        F = total / 5
        unit = lambda v: v / np.linalg.norm(v)
        e_c, e_n, e_b = unit(c - ca), unit(n - ca), unit(bb["CB"] - ca)
        feats.append([F @ e_c, F @ e_n, F @ e_b, F @ unit(np.cross(e_c, e_n)), np.linalg.norm(F)])
    return np.array(feats)


def residues_of(path):
    """Atom indices per residue by name, from gemmi-free parsing of the ATOM records."""
    atoms = k.parse_pdb(path)
    coords = np.asarray(atoms["coordinates"], dtype=np.float64).reshape(-1, 3)
    groups = {}
    for i, (chain, resnum, name) in enumerate(zip(atoms["chain_ids"], atoms["res_ids"], atoms["atom_names"])):
        groups.setdefault((chain, resnum), {})[name] = i
    return coords, list(groups.values())


def test_vdw_features_on_a_real_protein(testdata, write_file, caplog):
    # protein atoms only, so every atom of the file is a source
    lines = [l for l in open(testdata / "structures" / "1aki.pdb") if l.startswith("ATOM")]
    path = write_file("1aki_protein.pdb", "".join(lines) + "END\n")
    with caplog.at_level(logging.WARNING, logger="kalvane.pipeline.attachment"):
        out = k.parse_structure(path, k.OutputSpec(compute_vdw=True, compute_electrostatics=True))
    # without force-field parameters there are no charges: electrostatics are skipped with a warning
    assert "electrostatic_features" not in out
    assert "No charges found in structure, skipping electrostatics" in [r.getMessage() for r in caplog.records]
    got = out["vdw_features"]
    assert got.dtype == np.float32 and got.shape == (out["aatype"].shape[0], 5)
    coords, residues = residues_of(path)
    want = reference_lj_features(coords, residues)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=2e-3, atol=1e-3 * np.abs(want).max())
    # the features follow the residue frame, not the output layout: the mpnn target agrees
    mpnn = k.parse_structure(path, k.OutputSpec(compute_vdw=True, output_format_target="mpnn"))
    np.testing.assert_array_equal(mpnn["vdw_features"], got)


def openmm_backbone_features(coords, charges, sigmas, epsilons, names, residue_ids):
    """Coulomb and LJ backbone features from OpenMM's forces on the same parameters.

    Charges in e, sigma in nm and epsilon in kJ/mol (force-field units); coordinates in Å.
    A glycine's virtual CB is a probe with no charge and the default 3.5 Å / 0.1 kcal/mol,
    evaluated in NumPy since it is not an atom of the system."""
    mm = pytest.importorskip("openmm")
    unit = mm.unit

    def forces(q, s, e):
        system = mm.System()
        nb = mm.NonbondedForce()
        nb.setNonbondedMethod(mm.NonbondedForce.NoCutoff)
        for qi, si, ei in zip(q, s, e):
            system.addParticle(1.0)
            nb.addParticle(float(qi), float(si), float(ei))
        system.addForce(nb)
        ctx = mm.Context(system, mm.VerletIntegrator(1.0), mm.Platform.getPlatformByName("Reference"))
        ctx.setPositions(coords * 0.1)
        f = ctx.getState(getForces=True).getForces(asNumpy=True).value_in_unit(unit.kilojoule_per_mole / unit.nanometer)
        return f / 41.84  # kcal/(mol*A)

    coul = forces(charges, np.ones_like(sigmas), np.zeros_like(epsilons))
    lj = forces(np.zeros_like(charges), sigmas, epsilons)
    out = {"coulomb": [], "lj": []}
    for rid in dict.fromkeys(residue_ids):
        idx = {n: i for i, (n, r) in enumerate(zip(names, residue_ids)) if r == rid}
        pos = {n: coords[idx[n]] for n in BACKBONE if n in idx}
        n, ca, c = pos["N"], pos["CA"], pos["C"]
        per_atom = {"coulomb": [], "lj": []}
        for name in BACKBONE:
            if name in idx:
                per_atom["coulomb"].append(coul[idx[name]])
                per_atom["lj"].append(lj[idx[name]])
        if "CB" not in pos:
            b, cc = ca - n, c - ca
            pos["CB"] = -0.58273431 * np.cross(b, cc) + 0.56802827 * b - 0.54067466 * cc + ca
            r = coords - pos["CB"]
            d = np.linalg.norm(r, axis=1)
            s6 = ((3.5 + 10 * sigmas) / 2 / d) ** 6
            eps = np.sqrt(0.1 * epsilons * 0.23900573)
            f = np.clip((2 * s6 * s6 - s6) * 24 * eps / d, -1e6, 1e6)
            per_atom["lj"].append(-(f[:, None] * r / d[:, None]).sum(0))
        e_c = (c - ca) / np.linalg.norm(c - ca)
        e_n = (n - ca) / np.linalg.norm(n - ca)
        e_b = (pos["CB"] - ca) / np.linalg.norm(pos["CB"] - ca)
        nrm = np.cross(e_c, e_n)
        nrm /= np.linalg.norm(nrm)
        for key in out:
            F = np.sum(per_atom[key], axis=0) / 5
            out[key].append([F @ e_c, F @ e_n, F @ e_b, F @ nrm, np.linalg.norm(F)])
    return np.array(out["coulomb"]), np.array(out["lj"])


def test_force_features_match_openmm_with_force_field_parameters(testdata):
    app = pytest.importorskip("openmm.app")
    import os

    ff = os.path.join(os.path.dirname(app.__file__), "data", "amber14", "protein.ff14SB.xml")
    r = k.parse_structure(str(testdata / "structures" / "1l2y.pdb"),
                          k.OutputSpec(coord_format=k.CoordFormat.Full, parameterize_md=True, force_field=ff,
                                       compute_electrostatics=True, compute_vdw=True,
                                       unit_system=k.UnitSystem.OpenMM))
    coords = r["coordinates"].reshape(-1, 3).astype(np.float64)
    assert r["num_skipped"] == 0
    # Trp-cage has glycines: their virtual CB enters the frame and the LJ probe
    assert r["atom_names"].count("CA") - r["atom_names"].count("CB") == 3
    coul, lj = openmm_backbone_features(coords, r["charges"].astype(np.float64), r["sigmas"].astype(np.float64),
                                        r["epsilons"].astype(np.float64), r["atom_names"], r["atom_residue_ids"])
    assert r["electrostatic_features"].shape == coul.shape == (20, 5)
    np.testing.assert_allclose(r["electrostatic_features"], coul, rtol=1e-3, atol=1e-3 * np.abs(coul).max())
    np.testing.assert_allclose(r["vdw_features"], lj, rtol=1e-3, atol=1e-3 * np.abs(lj).max())
