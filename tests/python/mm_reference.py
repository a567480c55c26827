"""OpenMM as the reference for parameterisation: real entries made complete by
OpenMM's Modeller, OpenMM's own System for them, and a System rebuilt from the
parameters we return, so that the same coordinates can be evaluated by both."""

import os
from collections import Counter

import numpy as np
import openmm
from openmm import app, unit

FF_DIR = os.path.join(os.path.dirname(app.__file__), "data")


def ff_file(*parts):
    return os.path.join(FF_DIR, *parts)


FF14SB = ff_file("amber14", "protein.ff14SB.xml")
FF19SB = ff_file("amber19", "protein.ff19SB.xml")
AMBER99SB = ff_file("amber99sb.xml")
TIP3P = ff_file("amber14", "tip3p.xml")
CHARMM36 = ff_file("charmm36.xml")

AMINO_ACIDS = {
    "ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE", "LEU", "LYS", "MET", "PHE", "PRO",
    "SER", "THR", "TRP", "TYR", "VAL"}


def _ambiguous_hydrogens(topology, positions):
    """Hydrogens within 1.2 A of two heavy atoms (waters aside, which bond only
    within themselves): placements that make distance-based bonds ambiguous
    (Modeller's placement varies from run to run and now and then puts one on a
    strained residue like that)."""
    from scipy.spatial import cKDTree  # noqa: PLC0415

    xyz = np.array(positions.value_in_unit(unit.angstrom))
    atoms = [a for a in topology.atoms() if a.residue.name != "HOH"]
    heavy = [a.index for a in atoms if a.element is not None and a.element.symbol != "H"]
    tree = cKDTree(xyz[heavy])
    return [a for a in atoms if a.element is not None and a.element.symbol == "H"
            and len(tree.query_ball_point(xyz[a.index], 1.2)) > 1]


def complete_entry(src, dst, ff_files, keep=("HOH",), tries=5):
    """Protein (plus the residues named in `keep`) of a real entry with the
    hydrogens OpenMM's Modeller adds for the given force field, written to dst.
    Modeller orients water hydrogens at random: the generators are seeded so every
    run compares against the same reference structure."""
    import random

    import numpy

    random.seed(12345)
    numpy.random.seed(12345)
    pdb = app.PDBFile(str(src))
    for _ in range(tries):
        mod = app.Modeller(pdb.topology, pdb.positions)
        mod.delete([r for r in mod.topology.residues() if r.name not in AMINO_ACIDS and r.name not in keep])
        mod.addHydrogens(app.ForceField(*ff_files), pH=7.0)
        if not _ambiguous_hydrogens(mod.topology, mod.positions):
            break
    else:
        raise AssertionError(f"{src}: hydrogens placed within bonding distance of two atoms in {tries} tries")
    with open(dst, "w") as f:
        app.PDBFile.writeFile(mod.topology, mod.positions, f, keepIds=True)
    return str(dst)


def openmm_system(path, ff_files):
    pdb = app.PDBFile(str(path))
    ff = app.ForceField(*ff_files)
    system = ff.createSystem(pdb.topology, nonbondedMethod=app.NoCutoff, constraints=None, rigidWater=False)
    return pdb, system


def index_map(result, pdb):
    """Our atom index -> OpenMM atom index, by position."""
    ours = result["coordinates"].reshape(-1, 3).astype(np.float64)
    theirs = np.array(pdb.positions.value_in_unit(unit.angstrom))
    from scipy.spatial import cKDTree  # noqa: PLC0415

    d, m = cKDTree(theirs).query(ours)
    assert len(set(m.tolist())) == len(m) and d.max() < 1e-3
    return m.tolist()


def _triples(params):
    return [(int(p), float(ph), float(k)) for p, ph, k in np.asarray(params).reshape(-1, 3) if k != 0]


def system_from_ours(r):
    """An OpenMM System holding exactly the parameters we returned, one force group per kind."""
    n = len(r["charges"])
    system = openmm.System()
    for _ in range(n):
        system.addParticle(1.0)
    nb = openmm.NonbondedForce()
    nb.setNonbondedMethod(openmm.NonbondedForce.NoCutoff)
    for q, s, e in zip(r["charges"], r["sigmas"], r["epsilons"]):
        nb.addParticle(float(q), float(s), float(e))
    excluded = {tuple(sorted(map(int, b))) for b in r["bonds"]}
    excluded |= {tuple(sorted((int(a[0]), int(a[2])))) for a in r["angles"]}
    for i, j in sorted(excluded):
        nb.addException(i, j, 0.0, 1.0, 0.0)
    for (i, j), (q, s, e) in zip(r["pairs_14"], r["exception_14_params"]):
        nb.addException(int(i), int(j), float(q), float(s), float(e), True)
    hb = openmm.HarmonicBondForce()
    for (i, j), (length, k) in zip(r["bonds"], r["bond_params"]):
        if k != 0:
            hb.addBond(int(i), int(j), float(length), float(k))
    ha = openmm.HarmonicAngleForce()
    for (i, j, l), (theta, k) in zip(r["angles"], r["angle_params"]):
        if k != 0:
            ha.addAngle(int(i), int(j), int(l), float(theta), float(k))
    forces = [nb, hb, ha]
    for key, pkey, width in (("dihedrals", "dihedral_params", "dihedral_terms"),
                             ("impropers", "improper_params", "improper_terms")):
        pt = openmm.PeriodicTorsionForce()
        if pkey in r:
            for atoms, params in zip(r[key], r[pkey]):
                for per, ph, k in _triples(params):
                    pt.addTorsion(*map(int, atoms), per, ph, k)
        forces.append(pt)
    if "cmap_torsions" in r and len(r["cmap_torsions"]):
        cm = openmm.CMAPTorsionForce()
        for grid in r["cmap_energy_grids"]:
            cm.addMap(grid.shape[0], grid.astype(np.float64).ravel().tolist())
        for mp, (a, b, c, d, e) in zip(r["cmap_indices"], r["cmap_torsions"]):
            cm.addTorsion(int(mp), int(a), int(b), int(c), int(d), int(b), int(c), int(d), int(e))
        forces.append(cm)
    for g, f in enumerate(forces):
        f.setForceGroup(g)
        system.addForce(f)
    return system


def energy(system, positions, groups=None):
    integ = openmm.VerletIntegrator(0.001)
    ctx = openmm.Context(system, integ, openmm.Platform.getPlatformByName("Reference"))
    ctx.setPositions(positions)
    kw = {"groups": groups} if groups is not None else {}
    return ctx.getState(getEnergy=True, **kw).getPotentialEnergy().value_in_unit(unit.kilojoule_per_mole)


def energies_by_force(system, positions):
    """{force class name: energy} (forces of one class summed), plus 'total'; one context
    (its periodic box the system's default) for all of them."""
    groups = {}
    for i, f in enumerate(system.getForces()):
        f.setForceGroup(i)
        groups.setdefault(type(f).__name__, set()).add(i)
    ctx = openmm.Context(system, openmm.VerletIntegrator(0.001), openmm.Platform.getPlatformByName("Reference"))
    ctx.setPositions(positions)

    def value(**kw):
        return ctx.getState(getEnergy=True, **kw).getPotentialEnergy().value_in_unit(unit.kilojoule_per_mole)

    out = {name: value(groups=g) for name, g in groups.items()}
    out["total"] = value()
    return out


def positions_for_ours(pdb, m):
    theirs = np.array(pdb.positions.value_in_unit(unit.nanometer))
    return theirs[np.asarray(m)]


def bonded_multisets(system, m=None):
    """Atom-index keys of the bonded terms of an OpenMM System (ours mapped through m)."""
    f = (lambda i: i) if m is None else (lambda i: m[i])
    out = {}
    for force in system.getForces():
        name = type(force).__name__
        if name == "HarmonicBondForce":
            out["bonds"] = Counter(frozenset((f(a), f(b))) for a, b, *_ in
                                   (force.getBondParameters(i) for i in range(force.getNumBonds())))
        elif name == "HarmonicAngleForce":
            out["angles"] = Counter((frozenset((f(a), f(c))), f(b)) for a, b, c, *_ in
                                    (force.getAngleParameters(i) for i in range(force.getNumAngles())))
        elif name == "CMAPTorsionForce":
            out["cmap"] = Counter(tuple(f(x) for x in t[1:5]) + (f(t[8]),) for t in
                                  (force.getTorsionParameters(i) for i in range(force.getNumTorsions())))
    return out
