"""to_openmm: the System built from our parameters against OpenMM's own createSystem
on the same structure (written by write_pdb), force by force."""

import os
import sys

import numpy as np
import pytest

import kalvane
from kalvane import _kalvaner as k

openmm = pytest.importorskip("openmm")
from openmm import app, unit  # noqa: E402

from mm_reference import energies_by_force  # noqa: E402

FF_DIR = os.path.join(os.path.dirname(app.__file__), "data")
FF14SB = (os.path.join(FF_DIR, "amber14", "protein.ff14SB.xml"), os.path.join(FF_DIR, "amber14", "tip3p.xml"))
FF19SB = (os.path.join(FF_DIR, "amber19", "protein.ff19SB.xml"),)
OBC = (os.path.join(FF_DIR, "amber99sb.xml"), os.path.join(FF_DIR, "amber99_obc.xml"))
CHARMM36 = (os.path.join(FF_DIR, "charmm36.xml"),)

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")


def _prepare(testdata, entry, ff_files, units=k.UnitSystem.Amber, waters=False):
    keep = dict(remove_solvent=False, include_hetatm=True) if waters else dict(remove_hetatm=True)
    spec = k.OutputSpec(coord_format=k.CoordFormat.Full, add_hydrogens=True, parameterize_md=True,
                        force_field=list(ff_files), unit_system=units, **keep)
    r = k.parse_structure(str(testdata / "structures" / f"{entry}.pdb"), spec)
    assert r["num_skipped"] == 0
    return r


CASES = [  # entry, force-field files, nonbonded method, cutoff (nm), box (A), unit system of the result
    ("1aki", FF14SB, "NoCutoff", 1.0, None, k.UnitSystem.Amber),
    ("1aki+HOH", FF14SB, "NoCutoff", 1.0, None, k.UnitSystem.Amber),      # crystal waters kept
    ("1aki", FF14SB, "PME", 0.9, (70.0, 72.0, 75.0), k.UnitSystem.OpenMM),
    ("1l2y", FF19SB, "NoCutoff", 1.0, None, k.UnitSystem.OpenMM),         # CMAP
    ("1l2y", FF19SB, "CutoffNonPeriodic", 1.2, None, k.UnitSystem.Amber),
    ("1l2y", OBC, "NoCutoff", 1.0, None, k.UnitSystem.Amber),               # GBSA-OBC
    ("1l2y", OBC, "CutoffPeriodic", 1.0, (40.0, 40.0, 40.0), k.UnitSystem.Gromacs),
    ("1l2y", CHARMM36, "NoCutoff", 1.0, None, k.UnitSystem.Amber),         # Urey-Bradley, harmonic impropers
]


@pytest.mark.parametrize("entry,ff_files,method,cutoff,box,units", CASES,
                         ids=[f"{c[0]}-{os.path.basename(c[1][-1])[:-4]}-{c[2]}-{str(c[5]).split('.')[-1]}" for c in CASES])
def test_energy_equals_createsystem_force_by_force(testdata, tmp_path, entry, ff_files, method, cutoff, box, units):
    waters = entry.endswith("+HOH")
    entry = entry.removesuffix("+HOH")
    r = _prepare(testdata, entry, ff_files, units, waters)
    assert (2 in r["molecule_type"]) == waters
    path = tmp_path / f"{entry}.pdb"
    kalvane.write_pdb(r, path)
    pdb = app.PDBFile(str(path))
    kw = {}
    if box is not None:
        pdb.topology.setPeriodicBoxVectors([openmm.Vec3(*v) for v in np.diag(box) / 10.0])
        kw["box"] = box
    theirs = app.ForceField(*ff_files).createSystem(
        pdb.topology, nonbondedMethod=getattr(app, method), nonbondedCutoff=cutoff * unit.nanometer,
        constraints=None, rigidWater=False)
    top, ours, positions = kalvane.to_openmm(r, nonbonded_method=method, cutoff=cutoff, units=units, **kw)
    assert ours.getNumParticles() == theirs.getNumParticles() == top.getNumAtoms()
    # CHARMM's Lennard-Jones section makes OpenMM split the nonbonded terms into a
    # NonbondedForce (charges), a CustomNonbondedForce (LJ) and a CustomBondForce (1-4 LJ);
    # ours holds them in one NonbondedForce, so those three are compared as their sum.
    split = {"CustomNonbondedForce", "CustomBondForce"}
    kinds = lambda system: sorted({type(f).__name__ for f in system.getForces()} - split)  # noqa: E731
    assert kinds(ours) == kinds(theirs)
    # Element masses; the force fields list the same masses to two decimals.
    for i in range(ours.getNumParticles()):
        assert ours.getParticleMass(i)._value == pytest.approx(theirs.getParticleMass(i)._value, abs=0.006)
    e_theirs = energies_by_force(theirs, pdb.positions)
    e_ours = energies_by_force(ours, pdb.positions)
    for name in split & e_theirs.keys():
        e_theirs["NonbondedForce"] += e_theirs.pop(name)
    assert e_ours.keys() == e_theirs.keys()
    for name in e_theirs:
        assert e_ours[name] == pytest.approx(e_theirs[name], rel=1e-4, abs=1e-3), name
    # Our positions are the result's coordinates (the file rounds them to 0.001 A).
    np.testing.assert_allclose(positions.value_in_unit(unit.angstrom), r["coordinates"].reshape(-1, 3), atol=1e-5)
    assert e_ours["total"] == pytest.approx(energies_by_force(ours, positions)["total"], rel=1e-3)


def test_topology_matches_what_openmm_reads_from_the_written_file(testdata, tmp_path):
    r = _prepare(testdata, "1aki", FF14SB)
    kalvane.write_pdb(r, tmp_path / "t.pdb")
    pdb = app.PDBFile(str(tmp_path / "t.pdb"))
    top, _, _ = kalvane.to_openmm(r)
    assert [c.id for c in top.chains()] == [c.id for c in pdb.topology.chains()]
    # PDBFile renames protonation variants (CYX, HIE...) to the standard names; we keep them.
    std = {"CYX": "CYS", "HID": "HIS", "HIE": "HIS", "HIP": "HIS", "ASH": "ASP", "GLH": "GLU", "LYN": "LYS"}
    assert [(std.get(res.name, res.name), res.id, res.insertionCode) for res in top.residues()] == \
        [(res.name, res.id, res.insertionCode) for res in pdb.topology.residues()]
    assert any(res.name == "CYX" for res in top.residues())
    # PDBFile also renames some hydrogens (an N-terminal H1 becomes H): heavy atoms by name.
    heavy = lambda t: [(a.residue.index, a.name if a.element.symbol != "H" else "H", a.element)  # noqa: E731
                       for a in t.atoms()]
    assert heavy(top) == heavy(pdb.topology)
    bonds = lambda t: {frozenset((a.index, b.index)) for a, b in t.bonds()}  # noqa: E731
    assert bonds(top) == bonds(pdb.topology)


def _dihedral(p):
    """IUPAC torsion angle of four points, in (-pi, pi]."""
    b1, b2, b3 = p[1] - p[0], p[2] - p[1], p[3] - p[2]
    return np.arctan2(np.linalg.norm(b2) * np.dot(b1, np.cross(b2, b3)), np.dot(np.cross(b1, b2), np.cross(b2, b3)))


def test_urey_bradley_and_harmonic_impropers(testdata):
    """CHARMM's extra terms: k/2 (r - r0)^2 between the outer atoms of an angle (k as for
    bonds) and k (theta - theta0)^2 over an improper, in the result's units."""
    r = dict(_prepare(testdata, "1l2y", FF19SB))
    angles = np.asarray(r["angles"])[:5]
    impropers = np.asarray(r["impropers"])[:4]
    xyz = r["coordinates"].reshape(-1, 3).astype(np.float64) / 10.0  # nm
    ub_params = np.array([[2.5, 20.0], [2.4, 35.5], [2.2, 0.0], [2.6, 11.0], [2.3, 50.0]])  # A, kcal/mol/A^2
    imp_params = np.array([[0.1, 60.0], [-0.2, 40.0], [0.0, 100.0], [3.0, 25.0]])  # rad, kcal/mol/rad^2
    r["urey_bradleys"] = angles[:, [0, 2]]
    r["urey_bradley_params"] = ub_params
    r["harmonic_impropers"] = impropers
    r["harmonic_improper_params"] = imp_params
    base = {key: v for key, v in r.items() if not key.startswith(("urey", "harmonic"))}
    _, with_terms, pos = kalvane.to_openmm(r)
    _, without, _ = kalvane.to_openmm(base)
    e_with, e_without = energies_by_force(with_terms, pos), energies_by_force(without, pos)
    ub = sum(0.5 * k_ / 0.0023900573 * (np.linalg.norm(xyz[i] - xyz[j]) - r0 / 10.0) ** 2
             for (i, j), (r0, k_) in zip(r["urey_bradleys"], ub_params))
    assert e_with["HarmonicBondForce"] - e_without["HarmonicBondForce"] == pytest.approx(ub, rel=1e-5)
    imp = sum(k_ / 0.23900573 * (_dihedral(xyz[q]) - t0) ** 2 for q, (t0, k_) in zip(impropers, imp_params))
    assert e_with["CustomTorsionForce"] == pytest.approx(imp, rel=1e-5)


def test_refusals(testdata, monkeypatch):
    r = _prepare(testdata, "1l2y", FF19SB)
    with pytest.raises(ValueError, match="sigmas look like Angstrom .* pass units=UnitSystem.Amber"):
        kalvane.to_openmm(r, units=k.UnitSystem.OpenMM)
    with pytest.raises(ValueError, match="sigmas look like nm"):
        kalvane.to_openmm(_prepare(testdata, "1l2y", FF19SB, k.UnitSystem.OpenMM))
    with pytest.raises(ValueError, match="nonbonded method PME is periodic: pass box="):
        kalvane.to_openmm(r, nonbonded_method=app.PME)
    with pytest.raises(ValueError, match="unknown nonbonded method 'Reaction'"):
        kalvane.to_openmm(r, nonbonded_method="Reaction")
    with pytest.raises(ValueError, match="no force-field parameters"):
        kalvane.to_openmm(k.parse_structure(str(testdata / "structures" / "1l2y.pdb"),
                                            k.OutputSpec(coord_format=k.CoordFormat.Full)))
    with pytest.raises(ValueError, match="Full-layout"):
        kalvane.to_openmm(k.parse_structure(str(testdata / "structures" / "1l2y.pdb")))
    # Without OpenMM: an ImportError that names it.
    for name in [m for m in sys.modules if m == "openmm" or m.startswith("openmm.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "openmm", None)
    with pytest.raises(ImportError, match="needs OpenMM, which is not installed: pip install openmm"):
        kalvane.to_openmm(r)
