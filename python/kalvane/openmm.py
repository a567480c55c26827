"""Hand a parameterised structure to OpenMM: ``to_openmm(result)`` builds the
Topology, the System holding every force the result carries, and the positions.

The result is a Full-layout ``parse_structure`` dict made with
``parameterize_md=True`` (and usually ``add_hydrogens=True``). Each kind of term
becomes the force OpenMM's own ``ForceField.createSystem`` would make for it, so the
two systems give the same energy, force by force:

- ``bonds``/``bond_params`` -> HarmonicBondForce (plus Urey-Bradley terms, when the
  result has ``urey_bradleys``, as bonds between the outer atoms of their angle; their
  k is already that of E = k/2 (r - r0)^2, like the bonds');
- ``angles``/``angle_params`` -> HarmonicAngleForce;
- ``dihedrals`` and ``impropers`` with their (periodicity, phase, k) triples ->
  PeriodicTorsionForce;
- ``harmonic_impropers``/``harmonic_improper_params`` (theta0, k) -> a
  CustomTorsionForce with energy k (theta - theta0)^2;
- charges, sigmas, epsilons -> NonbondedForce, with 1-2 and 1-3 pairs excluded and the
  result's 1-4 pairs given their own (charge product, sigma, epsilon);
- ``cmap_torsions``/``cmap_indices``/``cmap_energy_grids`` -> CMAPTorsionForce;
- ``gbsa_radii``/``gbsa_scales`` -> GBSAOBCForce.

Terms whose parameters are all zero (nothing matched in the force field) are left
out, as OpenMM has no such terms either.
"""

from __future__ import annotations

import math
from typing import Any, Mapping

import numpy as np

__all__ = ["to_openmm"]

# The factors the pipeline applies for UnitSystem.Amber (nm -> A, kJ -> kcal).
_LENGTH = 10.0
_ENERGY = 0.23900573
_BOND_K = 0.0023900573

_METHODS = ("NoCutoff", "CutoffNonPeriodic", "CutoffPeriodic", "Ewald", "PME", "LJPME")


def _import_openmm():
    try:
        import openmm
        from openmm import app, unit
    except ImportError as e:  # pragma: no cover - exercised only without OpenMM
        raise ImportError(
            "kalvane.to_openmm needs OpenMM, which is not installed: "
            "pip install openmm (or conda install -c conda-forge openmm)") from e
    return openmm, app, unit


def _method_name(method) -> str:
    """A nonbonded method given as a name ('PME', case-insensitive) or as OpenMM's
    app constant (app.PME) -> its name."""
    if isinstance(method, str):
        for name in _METHODS:
            if name.lower() == method.lower():
                return name
        raise ValueError(f"unknown nonbonded method {method!r}; expected one of {', '.join(_METHODS)}")
    name = str(method)
    if name in _METHODS:
        return name
    raise ValueError(f"unknown nonbonded method {method!r}; expected one of {', '.join(_METHODS)}")


def _unit_factors(units) -> tuple[float, float, float]:
    """(length, energy, bond-k) divisors that bring the result's values to OpenMM units;
    None is OutputSpec's default, UnitSystem.Amber."""
    if units is None:
        return _LENGTH, _ENERGY, _BOND_K
    name = getattr(units, "name", None) or str(units).rsplit(".", 1)[-1]
    name = name.lower()
    if name in ("openmm", "gromacs"):
        return 1.0, 1.0, 1.0
    if name == "amber":
        return _LENGTH, _ENERGY, _BOND_K
    raise ValueError(f"unknown unit system {units!r}; expected UnitSystem.OpenMM, Gromacs or Amber")


def _rows(result: Mapping[str, Any], key: str, width: int) -> np.ndarray:
    v = result.get(key)
    if v is None:
        return np.zeros((0, width))
    a = np.asarray(v)
    return a.reshape(-1, width) if a.size else np.zeros((0, width))


def _element(app, symbol: str, index: int):
    text = symbol.strip()
    try:
        return app.Element.getBySymbol(text[:1].upper() + text[1:].lower())
    except KeyError:
        raise ValueError(f"atom {index}: unknown element {symbol!r}; OpenMM needs an element for every atom's mass") \
            from None


def _topology(app, result, n: int):
    """Chains, residues and atoms in result order; a chain ends where its identifier
    changes or where polymer atoms give way to other molecules."""
    names = result["atom_names"]
    res_names = result["atom_res_names"]
    res_ids = result["atom_residue_ids"]
    chains = result["chain_ids"]
    elements = result["atom_elements"]
    icodes = result.get("atom_insertion_codes") or [""] * n
    kinds = result.get("molecule_type")
    kinds = np.zeros(n, np.int8) if kinds is None else np.asarray(kinds)
    top = app.Topology()
    atoms = []
    chain = residue = None
    last_chain = last_polymer = last_res_key = None
    for i in range(n):
        polymer = bool(kinds[i] == 0)
        if chain is None or chains[i] != last_chain or (last_polymer and not polymer):
            chain = top.addChain(id=chains[i])
            last_res_key = None
        last_chain, last_polymer = chains[i], polymer
        res_key = (res_ids[i], icodes[i], res_names[i])
        if res_key != last_res_key:
            residue = top.addResidue(res_names[i], chain, id=str(res_ids[i]), insertionCode=icodes[i] or " ")
            last_res_key = res_key
        atoms.append(top.addAtom(names[i], _element(app, elements[i], i), residue))
    for i, j in _rows(result, "bonds", 2).astype(np.int64):
        top.addBond(atoms[i], atoms[j])
    return top, atoms


def _box_vectors(openmm, unit, box):
    if box is None:
        return None
    if unit.is_quantity(box):
        box = box.value_in_unit(unit.angstrom)
    b = np.asarray(box, dtype=np.float64)
    if b.shape == (3,):
        b = np.diag(b)
    if b.shape != (3, 3):
        raise ValueError(f"box must be three edge lengths or three vectors in Angstrom, got shape {b.shape}")
    return [openmm.Vec3(*(row / 10.0)) for row in b]


def to_openmm(result: Mapping[str, Any], nonbonded_method: Any = "NoCutoff", cutoff: Any = 1.0, *,
              box: Any = None, units: Any = None, solvent_dielectric: float = 78.3,
              solute_dielectric: float = 1.0, remove_cm_motion: bool = True):
    """(topology, system, positions) for OpenMM from a parameterised Full-layout result.

    nonbonded_method: 'NoCutoff' (default), 'CutoffNonPeriodic', 'CutoffPeriodic',
        'Ewald', 'PME' or 'LJPME' (any case), or OpenMM's app constants (app.PME ...).
    cutoff: nonbonded cutoff in nanometres (a float or an OpenMM length Quantity);
        used by every method but NoCutoff.
    box: periodic box in Angstrom, three edge lengths or three vectors (or an OpenMM
        length Quantity); required by the periodic methods, set on the topology and
        as the system's default box.
    units: the UnitSystem the result was made with: None means OutputSpec's default,
        UnitSystem.Amber (Angstrom, kcal/mol); pass UnitSystem.OpenMM or Gromacs for
        results in nm and kJ/mol. A mismatch (sigmas that are plainly of the other unit)
        raises ValueError.
    solvent_dielectric, solute_dielectric: for the GBSA-OBC force, when the result has
        GBSA parameters (OpenMM's defaults).
    remove_cm_motion: add a CMMotionRemover, as createSystem does by default.

    Positions are the result's coordinates (Angstrom) as an OpenMM Quantity in nm.
    Raises ImportError naming OpenMM when it is not installed, and ValueError when the
    result is not a parameterised Full-layout result or a setting cannot be honoured.
    """
    openmm, app, unit = _import_openmm()
    if not isinstance(result, Mapping) or "atom_res_names" not in result:
        raise ValueError("to_openmm needs a Full-layout parse_structure result "
                         "(OutputSpec(coord_format=CoordFormat.Full, parameterize_md=True, force_field=...))")
    if "charges" not in result or "sigmas" not in result or "epsilons" not in result:
        raise ValueError("the result carries no force-field parameters: parse it with "
                         "OutputSpec(parameterize_md=True, force_field=...)")
    method = _method_name(nonbonded_method)
    L, E, BK = _unit_factors(units)
    xyz = np.asarray(result["coordinates"], dtype=np.float64).reshape(-1, 3)
    n = len(xyz)
    charges = np.asarray(result["charges"], dtype=np.float64)
    sigmas = np.asarray(result["sigmas"], dtype=np.float64) / L
    epsilons = np.asarray(result["epsilons"], dtype=np.float64) / E
    if len(charges) != n or len(sigmas) != n or len(epsilons) != n:
        raise ValueError(f"per-atom parameters ({len(charges)}) do not match the {n} atoms")
    # Atomic sigmas lie around 0.1-0.4 nm: a median beyond 1 nm or below 0.1 nm after
    # conversion means the result was made in the other unit system.
    nonzero = sigmas[sigmas > 0]
    if len(nonzero):
        median = float(np.median(nonzero))
        if median > 1.0:
            raise ValueError("sigmas look like Angstrom (the result was made with UnitSystem.Amber): "
                             "pass units=UnitSystem.Amber")
        if median < 0.1:
            raise ValueError("sigmas look like nm (the result was made with UnitSystem.OpenMM or Gromacs): "
                             "pass units=UnitSystem.OpenMM")
    if unit.is_quantity(cutoff):
        cutoff = cutoff.value_in_unit(unit.nanometer)
    cutoff = float(cutoff)
    if not (cutoff > 0 and math.isfinite(cutoff)):
        raise ValueError(f"cutoff must be a positive length in nm, got {cutoff}")
    periodic = method not in ("NoCutoff", "CutoffNonPeriodic")
    vectors = _box_vectors(openmm, unit, box)
    if periodic and vectors is None:
        raise ValueError(f"nonbonded method {method} is periodic: pass box= (Angstrom)")

    topology, _ = _topology(app, result, n)
    system = openmm.System()
    for atom in topology.atoms():
        system.addParticle(atom.element.mass)
    if vectors is not None:
        topology.setPeriodicBoxVectors(vectors)
        system.setDefaultPeriodicBoxVectors(*vectors)

    # Bonds (and Urey-Bradley terms, in the same force as OpenMM puts them).
    bonds = _rows(result, "bonds", 2).astype(np.int64)
    bond_force = openmm.HarmonicBondForce()
    for (i, j), (r0, k) in zip(bonds, _rows(result, "bond_params", 2)):
        if k != 0:
            bond_force.addBond(int(i), int(j), float(r0) / L, float(k) / BK)
    for (i, j), (r0, k) in zip(_rows(result, "urey_bradleys", 2).astype(np.int64),
                               _rows(result, "urey_bradley_params", 2)):
        if k != 0:
            bond_force.addBond(int(i), int(j), float(r0) / L, float(k) / BK)
    system.addForce(bond_force)

    angle_force = openmm.HarmonicAngleForce()
    for (i, j, l), (theta, k) in zip(_rows(result, "angles", 3).astype(np.int64), _rows(result, "angle_params", 2)):
        if k != 0:
            angle_force.addAngle(int(i), int(j), int(l), float(theta), float(k) / E)
    system.addForce(angle_force)

    torsion_force = openmm.PeriodicTorsionForce()
    for key, pkey in (("dihedrals", "dihedral_params"), ("impropers", "improper_params")):
        atoms = _rows(result, key, 4).astype(np.int64)
        if not len(atoms) or pkey not in result:
            continue  # none, or only the inferred atom lists without parameters
        params = np.asarray(result[pkey], dtype=np.float64).reshape(len(atoms), -1, 3)
        for quad, terms in zip(atoms, params):
            for per, phase, k in terms:
                if k != 0:
                    torsion_force.addTorsion(*map(int, quad), int(round(per)), float(phase), float(k) / E)
    system.addForce(torsion_force)

    harmonic = _rows(result, "harmonic_impropers", 4).astype(np.int64)
    if len(harmonic):
        custom = openmm.CustomTorsionForce("k*(theta-theta0)^2")
        custom.addPerTorsionParameter("k")
        custom.addPerTorsionParameter("theta0")
        for quad, (theta0, k) in zip(harmonic, _rows(result, "harmonic_improper_params", 2)):
            if k != 0:
                custom.addTorsion(*map(int, quad), [float(k) / E, float(theta0)])
        system.addForce(custom)

    nb = openmm.NonbondedForce()
    nb.setNonbondedMethod(getattr(openmm.NonbondedForce, method))
    nb.setCutoffDistance(cutoff)
    if periodic:
        nb.setUseDispersionCorrection(True)
    for q, s, e in zip(charges, sigmas, epsilons):
        nb.addParticle(float(q), float(s), float(e))
    # 1-2 and 1-3 pairs excluded; 1-4 pairs get the result's own parameters.
    nb.createExceptionsFromBonds([(int(i), int(j)) for i, j in bonds], 0.0, 0.0)
    for (i, j), (qq, s, e) in zip(_rows(result, "pairs_14", 2).astype(np.int64),
                                  _rows(result, "exception_14_params", 3)):
        nb.addException(int(i), int(j), float(qq), float(s) / L, float(e) / E, True)
    system.addForce(nb)

    cmap = _rows(result, "cmap_torsions", 5).astype(np.int64)
    if len(cmap):
        grids = np.asarray(result["cmap_energy_grids"], dtype=np.float64) / E
        cmap_force = openmm.CMAPTorsionForce()
        for grid in grids:
            cmap_force.addMap(grid.shape[0], grid.ravel().tolist())
        for m, (a, b, c, d, e) in zip(np.asarray(result["cmap_indices"]).astype(np.int64), cmap):
            cmap_force.addTorsion(int(m), int(a), int(b), int(c), int(d), int(b), int(c), int(d), int(e))
        system.addForce(cmap_force)

    if result.get("gbsa_radii") is not None and result.get("gbsa_scales") is not None:
        gb = openmm.GBSAOBCForce()
        for q, radius, scale in zip(charges, np.asarray(result["gbsa_radii"], dtype=np.float64) / L,
                                    np.asarray(result["gbsa_scales"], dtype=np.float64)):
            gb.addParticle(float(q), float(radius), float(scale))
        gb.setNonbondedMethod({"NoCutoff": openmm.GBSAOBCForce.NoCutoff,
                               "CutoffNonPeriodic": openmm.GBSAOBCForce.CutoffNonPeriodic}.get(
                                   method, openmm.GBSAOBCForce.CutoffPeriodic))
        gb.setCutoffDistance(cutoff)
        gb.setSolventDielectric(float(solvent_dielectric))
        gb.setSoluteDielectric(float(solute_dielectric))
        system.addForce(gb)
        if method != "NoCutoff":
            nb.setReactionFieldDielectric(1.0)  # the implicit solvent provides the screening

    if remove_cm_motion:
        system.addForce(openmm.CMMotionRemover())
    positions = unit.Quantity([openmm.Vec3(*(row / 10.0)) for row in xyz], unit.nanometer)
    return topology, system, positions
