"""Preparing real entries for simulation: what comes back is either OpenMM's
system for the same force field (per-atom charges, net charge, energy by force)
or a refusal naming the residues it cannot cover. Entries with nucleic-acid
chain ends, ligands without templates, truncated residues and metals."""

import logging
import os
import random

import numpy as np
import pytest
from MDAnalysisTests import datafiles  # noqa: F401  (locates the installed data folder)
from openmm import app

import kalvane._kalvaner as k
import mm_reference as R

MDA_DATA = os.path.join(os.path.dirname(datafiles.__file__), "data")
AMBER14 = [R.ff_file("amber14-all.xml"), R.ff_file("amber14", "tip3p.xml")]
NUCLEOTIDES = {"A", "C", "G", "U", "DA", "DC", "DG", "DT"}
LOGGER = "kalvane.physics.md_params"


def _spec(ff_files=AMBER14, **kw):
    base = dict(coord_format=k.CoordFormat.Full, parameterize_md=True, force_field=list(ff_files),
                unit_system=k.UnitSystem.OpenMM, remove_solvent=False, include_hetatm=True)
    base.update(kw)
    return k.OutputSpec(**base)


def _nucleic_acid_entry(src, dst, chains, strip_5p_phosphate):
    """Chains of an entry as OpenMM's Modeller completes them with amber14
    (nucleotides only, hydrogens added); optionally without the 5' phosphate
    group, which amber14 has no chain-end template for."""
    random.seed(7)
    np.random.seed(7)
    pdb = app.PDBFile(str(src))
    mod = app.Modeller(pdb.topology, pdb.positions)
    mod.delete([c for c in mod.topology.chains() if c.id not in chains])
    mod.delete([r for r in mod.topology.residues() if r.name not in NUCLEOTIDES])
    if strip_5p_phosphate:
        first = {next(iter(c.residues())) for c in mod.topology.chains()}
        mod.delete([a for a in mod.topology.atoms() if a.residue in first and a.name in ("P", "OP1", "OP2", "OP3")])
    mod.addHydrogens(app.ForceField(*AMBER14))
    with open(dst, "w") as f:
        app.PDBFile.writeFile(mod.topology, mod.positions, f, keepIds=True)
    return str(dst)


def _openmm_charges(system, m):
    nb = next(f for f in system.getForces() if type(f).__name__ == "NonbondedForce")
    return np.array([nb.getParticleParameters(int(j))[0]._value for j in m])


# ------------------------------------------------------------------ nucleic-acid chain ends


@pytest.mark.parametrize("entry,chains,strip,net", [
    ("5ugo", ("T", "P"), False, -25),   # DNA: two strands, 5'-OH and 3'-OH ends
    ("4p5j", ("A",), True, -82),        # RNA, 83 nucleotides (its 5' phosphate taken off)
])
def test_nucleic_acid_chain_ends_equal_openmm(testdata, tmp_path, entry, chains, strip, net):
    """Terminal templates (DC5/DG3, A5/C3...) as OpenMM chooses them: every
    per-atom charge, the integral net charge and the energy of each force."""
    path = _nucleic_acid_entry(testdata / "structures" / f"{entry}.pdb", tmp_path / f"{entry}.pdb", chains, strip)
    r = k.parse_structure(path, _spec())
    pdb, theirs = R.openmm_system(path, AMBER14)
    m = R.index_map(r, pdb)
    assert r["num_parameterized"] == len(m) and r["num_skipped"] == 0 and all(r["atom_types"])
    q = _openmm_charges(theirs, m)
    assert round(q.sum()) == net
    np.testing.assert_allclose(r["charges"], q, atol=1e-6)
    assert float(r["charges"].sum()) == pytest.approx(net, abs=1e-3)
    ends = {r["atom_types"][i] for i, name in enumerate(r["atom_names"]) if name in ("HO5'", "HO3'")}
    assert ends and all(ends)
    e_theirs = R.energies_by_force(theirs, pdb.positions)
    e_ours = R.energies_by_force(R.system_from_ours(r), R.positions_for_ours(pdb, m))
    for name in ("HarmonicBondForce", "HarmonicAngleForce", "PeriodicTorsionForce", "NonbondedForce"):
        assert e_ours[name] == pytest.approx(e_theirs[name], rel=1e-4, abs=1e-3), name


def test_dna_with_our_hydrogens_has_an_integral_charge(testdata):
    r = k.parse_structure(str(testdata / "structures" / "5ugo.pdb"), _spec(add_hydrogens=True, chains=["T", "P"]))
    assert r["num_skipped"] == 0 and all(r["atom_types"])
    assert float(r["charges"].sum()) == pytest.approx(-25.0, abs=1e-3)


def test_a_5_prime_phosphate_is_refused_like_openmm(testdata):
    """5ugo's strand D begins with a phosphate (OP3, P, OP1, OP2): amber14 has no
    template for it, OpenMM refuses and so do we, naming the residue and atoms."""
    src = str(testdata / "structures" / "5ugo.pdb")
    pdb = app.PDBFile(src)
    mod = app.Modeller(pdb.topology, pdb.positions)
    mod.delete([c for c in mod.topology.chains() if c.id != "D"])
    with pytest.raises(ValueError, match="No template found"):
        mod.addHydrogens(app.ForceField(*AMBER14))
    with pytest.raises(ValueError) as e:
        k.parse_structure(src, _spec(add_hydrogens=True, chains=["D"]))
    assert "DG D 1 (OP3, P, OP1, OP2)" in str(e.value)


# ------------------------------------------------------------------ residues without parameters, by mode

E43 = os.path.join(MDA_DATA, "4E43.pdb")
E43_LIGANDS = {"GOL", "DMS", "ACT", "BME"}


def test_fail_names_every_residue_left_without_parameters():
    with pytest.raises(ValueError) as e:
        k.parse_structure(E43, _spec(add_hydrogens=True))
    text = str(e.value)
    assert text.startswith("Parameterization failed: Missing residue template: ")
    for label in ("DMS A 101 (10 atoms)", "ACT A 103 (7 atoms)", "GOL A 104 (14 atoms)", "BME B 103 (10 atoms)"):
        assert label in text
    assert "LYS C 7 (missing OXT)" in text  # the last residue of chain C lacks its terminal oxygen
    for advice in ("SkipWarn", "include_hetatm=False", "force-field file"):
        assert advice in text
    # OpenMM cannot build it either.
    pdb = app.PDBFile(E43)
    mod = app.Modeller(pdb.topology, pdb.positions)
    with pytest.raises(ValueError, match="No template found"):
        mod.addHydrogens(app.ForceField(*AMBER14))
        app.ForceField(*AMBER14).createSystem(mod.topology)


@pytest.mark.parametrize("mode,lead", [(k.MissingResidueMode.SkipWarn, "")])
def test_skipwarn_counts_and_names_the_atoms_left_out(caplog, mode, lead):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        r = k.parse_structure(E43, _spec(add_hydrogens=True, missing_residue_mode=mode))
    warnings = [rec.getMessage() for rec in caplog.records if rec.name == LOGGER and rec.levelno == logging.WARNING]
    assert len(warnings) == 1 and warnings[0].startswith(lead)
    untyped = [i for i, t in enumerate(r["atom_types"]) if not t]
    assert r["num_skipped"] == len(untyped) > 0
    assert f"{len(untyped)} atoms left without parameters" in warnings[0]
    assert "DMS A 101 (10 atoms)" in warnings[0] and "LYS C 7 (missing OXT)" in warnings[0]
    names = [r["atom_res_names"][i] for i in untyped]
    assert set(names) == E43_LIGANDS | {"LYS"}
    # The whole of the C-terminal LYS C 7 (9 heavy atoms, 13 hydrogens), not its template's charges for part of it.
    assert names.count("LYS") == 22 and {int(r["atom_residue_ids"][i]) for i in untyped if names[untyped.index(i)]
                                         == "LYS"} == {7}
    assert all(r["charges"][i] == 0 for i in untyped)
    # Everything else is typed, and the residues left out carry no charge at all.
    assert r["num_parameterized"] == len(r["atom_types"]) - len(untyped)


def test_closest_match_refuses_residues_without_any_template():
    with pytest.raises(ValueError, match="ClosestMatch has no closest template for .*GOL A 104"):
        k.parse_structure(E43, _spec(add_hydrogens=True, missing_residue_mode=k.MissingResidueMode.ClosestMatch))


# ------------------------------------------------------------------ incomplete residues

BD2 = os.path.join(MDA_DATA, "mmcif", "1BD2.pdb.gz")
A7U = os.path.join(MDA_DATA, "5a7u.pdb")


@pytest.mark.parametrize("path,expected,count", [
    (BD2, ["ARG A 17 (missing CB, CG, CD, NE, CZ, NH1, NH2)", "LYS A 268 (missing CG, CD, CE, NZ)"], 56),
    (A7U, ["CYS A 11 (missing SG)", "SER A 27 (missing OXT)"], 2),
])
def test_incomplete_residues_are_refused_naming_the_missing_atoms(path, expected, count):
    with pytest.raises(ValueError) as e:
        k.parse_structure(path, _spec(add_hydrogens=True))
    text = str(e.value)
    assert f"{count} incomplete residue" in text
    for label in expected:
        assert label in text
    assert "PDBFixer" in text


def test_closest_match_uses_the_template_with_a_warning_per_residue(caplog):
    """1BD2's heavy atoms as deposited: the template's values for the atoms
    present, each incomplete residue named with the charge it ends up with."""
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        r = k.parse_structure(BD2, _spec(missing_residue_mode=k.MissingResidueMode.ClosestMatch))
    warnings = [rec.getMessage() for rec in caplog.records if rec.name == LOGGER and rec.levelno == logging.WARNING]
    closest = [w for w in warnings if w.startswith("ClosestMatch: ")]
    assert len(closest) == 56
    arg = next(w for w in closest if w.startswith("ClosestMatch: ARG A 17 lacks CB, CG, CD, NE, CZ, NH1, NH2 of"))
    assert "residue charge" in arg and "instead of +1.000" in arg
    assert r["num_skipped"] == 0 and all(r["atom_types"])


def test_closest_match_refuses_atoms_its_template_does_not_name():
    """5a7u as deposited: CYS A 11 lacks SG and carries a third hydrogen on CB
    (HB1) that no template names: refused, not skipped."""
    with pytest.raises(ValueError, match=r"CYS A 11 \(HB1\)"):
        k.parse_structure(A7U, _spec(missing_residue_mode=k.MissingResidueMode.ClosestMatch))


# ------------------------------------------------------------------ bonds from templates


def _first_model_lines(path):
    out = []
    for line in open(path):
        if line.startswith("ENDMDL"):
            break
        if line.startswith("ATOM"):
            out.append(line)
    return out


def _moved(lines, res, name, anchor, distance):
    """The lines with atom `name` of residue `res` moved along its bond from
    `anchor` to the given distance (Å)."""
    def xyz(line):
        return np.array([float(line[30:38]), float(line[38:46]), float(line[46:54])])

    at = {(int(line[22:26]), line[12:16].strip()): i for i, line in enumerate(lines)}
    a, h = at[(res, anchor)], at[(res, name)]
    p, q = xyz(lines[a]), xyz(lines[h])
    new = p + (q - p) / np.linalg.norm(q - p) * distance
    lines = list(lines)
    lines[h] = lines[h][:30] + "".join(f"{v:8.3f}" for v in new) + lines[h][54:]
    return lines


def test_bonds_of_template_residues_come_from_the_template(testdata, tmp_path):
    """A hydrogen 1.72 Å from its carbon (as PDBFixer placed ILE HD12 on 3PWP)
    keeps its bond, and with it its exclusion and angle terms: OpenMM's system,
    whose bonds come from the templates, and ours give the same energy."""
    lines = _moved(_first_model_lines(testdata / "structures" / "1l2y.pdb"), 4, "HD12", "CD1", 1.72)
    path = tmp_path / "stretched.pdb"
    path.write_text("".join(lines) + "END\n")
    r = k.parse_structure(str(path), _spec(ff_files=[R.FF14SB]))
    names = list(r["atom_names"])
    ile = [i for i, rid in enumerate(r["atom_residue_ids"]) if rid == 4]
    cd1 = next(i for i in ile if names[i] == "CD1")
    hd12 = next(i for i in ile if names[i] == "HD12")
    assert [cd1, hd12] in [sorted(map(int, b)) for b in r["bonds"]]
    pdb, theirs = R.openmm_system(str(path), [R.FF14SB])
    m = R.index_map(r, pdb)
    e_theirs = R.energies_by_force(theirs, pdb.positions)
    e_ours = R.energies_by_force(R.system_from_ours(r), R.positions_for_ours(pdb, m))
    for name in ("HarmonicBondForce", "HarmonicAngleForce", "PeriodicTorsionForce", "NonbondedForce"):
        assert e_ours[name] == pytest.approx(e_theirs[name], rel=1e-4, abs=1e-3), name
    # Bonds are still inferred from distances where no template speaks (infer_bonds alone).
    inferred = k.parse_structure(str(path), k.OutputSpec(coord_format=k.CoordFormat.Full, infer_bonds=True))
    assert [cd1, hd12] not in [sorted(map(int, b)) for b in inferred["bonds"]]


# ------------------------------------------------------------------ CHARMM terms in other unit systems


def test_charmm_terms_convert_like_bonds_and_angles(testdata):
    path = str(testdata / "structures" / "1l2y.pdb")
    ff = [R.CHARMM36, R.ff_file("charmm36", "water.xml")]
    mm = k.parse_structure(path, _spec(ff_files=ff))
    amber = k.parse_structure(path, _spec(ff_files=ff, unit_system=k.UnitSystem.Amber))
    assert len(mm["urey_bradleys"]) == 247 and len(mm["harmonic_impropers"]) == 46
    np.testing.assert_array_equal(mm["urey_bradleys"], amber["urey_bradleys"])
    np.testing.assert_array_equal(mm["harmonic_impropers"], amber["harmonic_impropers"])
    # Lengths nm -> Å and force constants as bond_params / angle_params convert.
    scale_b = amber["bond_params"][:, 1][mm["bond_params"][:, 1] > 0] / mm["bond_params"][:, 1][
        mm["bond_params"][:, 1] > 0]
    np.testing.assert_allclose(amber["urey_bradley_params"][:, 0], mm["urey_bradley_params"][:, 0] * 10, rtol=1e-6)
    np.testing.assert_allclose(amber["urey_bradley_params"][:, 1], mm["urey_bradley_params"][:, 1] * scale_b[0],
                               rtol=1e-5)
    np.testing.assert_allclose(amber["harmonic_improper_params"][:, 0], mm["harmonic_improper_params"][:, 0])
    np.testing.assert_allclose(amber["harmonic_improper_params"][:, 1],
                               mm["harmonic_improper_params"][:, 1] * 0.23900573, rtol=1e-6)


# ------------------------------------------------------------------ hydrogens next to metals

METALS = {"ZN", "FE", "IR", "MG", "CA", "NA", "K", "MN", "CU", "NI", "CO"}
HC19 = os.path.join(MDA_DATA, "19hc.pdb.gz")


def _with_hydrogens(path, **kw):
    return k.parse_structure(str(path), k.OutputSpec(coord_format=k.CoordFormat.Full, add_hydrogens=True,
                                                     include_hetatm=True, remove_solvent=False, **kw))


def _metal_contacts(r):
    xyz = r["coordinates"].reshape(-1, 3).astype(np.float64)
    elements = [e.upper() for e in r["atom_elements"]]
    metals = np.array([i for i, e in enumerate(elements) if e in METALS])
    hydrogens = np.array([i for i, e in enumerate(elements) if e == "H"])
    d = np.linalg.norm(xyz[hydrogens][:, None, :] - xyz[metals][None, :, :], axis=2)
    return xyz, elements, metals, hydrogens, d


@pytest.mark.parametrize("path,metal_count", [("4p5j", 14), (HC19, 18), (A7U, 1)])
def test_no_hydrogen_is_placed_within_1_6_angstrom_of_a_metal(testdata, path, metal_count):
    """4p5j: iridium hexammines and hydrated magnesium; 19hc: heme irons bound
    by histidines; 5a7u: a zinc site."""
    if path == "4p5j":
        path = testdata / "structures" / "4p5j.pdb"
    r = _with_hydrogens(path)
    _, _, metals, hydrogens, d = _metal_contacts(r)
    assert len(metals) == metal_count and len(hydrogens) > 100
    assert d.min() >= 1.6


def test_histidines_binding_a_metal_carry_their_hydrogen_on_the_other_nitrogen():
    """19hc: the 36 histidines whose NE2 binds a heme iron are HID, with HD1 on
    ND1 and no hydrogen on NE2 (at pH 7 and at pH 6, where a free one is HIP)."""
    for ph in (7.0, 6.0):
        r = _with_hydrogens(HC19, ph=ph)
        xyz, elements, metals, hydrogens, _ = _metal_contacts(r)
        names, rids, rnames = r["atom_names"], r["atom_residue_ids"], r["atom_res_names"]
        bound = []
        for i, name in enumerate(names):
            if name in ("ND1", "NE2") and rnames[i] in ("HIS", "HID", "HIE", "HIP"):
                if np.linalg.norm(xyz[metals] - xyz[i], axis=1).min() <= 2.6:
                    bound.append(i)
        assert len(bound) == 36
        for i in bound:
            other = "ND1" if names[i] == "NE2" else "NE2"
            near_h = np.linalg.norm(xyz[hydrogens] - xyz[i], axis=1).min()
            assert near_h > 1.5, (rids[i], names[i])
            assert rnames[i] == ("HID" if other == "ND1" else "HIE")
            mine = [j for j in range(len(names)) if rids[j] == rids[i] and rnames[j] == rnames[i]
                    and names[j] == ("HD1" if other == "ND1" else "HE2")]
            assert mine


# ------------------------------------------------------------------ smaller hydrogen faults


def test_thiol_hydrogens_stand_at_the_amber_angle(testdata):
    """HG-SG-CB at the HS-SH-CT equilibrium of ff14SB (96 degrees), relaxed or not."""
    import xml.etree.ElementTree as ET

    def names(a):
        return tuple((a.get(f"class{i}") or a.get(f"type{i}")).removeprefix("protein-") for i in (1, 2, 3))

    theta = next(float(a.get("angle")) for a in ET.parse(R.FF14SB).getroot().iter("Angle")
                 if names(a) in (("HS", "SH", "CT"), ("CT", "SH", "HS")))
    assert np.degrees(theta) == pytest.approx(96.0, abs=0.01)
    for relax in (False, True):
        r = _with_hydrogens(testdata / "structures" / "3o5r.pdb", relax_hydrogens=relax)
        xyz = r["coordinates"].reshape(-1, 3).astype(np.float64)
        at = {(int(q), n): i for i, (q, n, rn) in enumerate(zip(r["atom_residue_ids"], r["atom_names"],
                                                               r["atom_res_names"])) if rn == "CYS"}
        angles = []
        for (q, n), i in at.items():
            if n == "HG":
                a, b = xyz[i] - xyz[at[(q, "SG")]], xyz[at[(q, "CB")]] - xyz[at[(q, "SG")]]
                angles.append(np.arccos(a @ b / np.linalg.norm(a) / np.linalg.norm(b)))
        assert len(angles) == 2
        np.testing.assert_allclose(angles, theta, atol=np.radians(0.5))


def test_a_bare_ca_trace_gets_no_hydrogens(testdata, tmp_path):
    """CA atoms alone (1l2y reduced to its trace): nothing fixes where an HA
    would point, so none is placed; the full entry keeps its HA atoms."""
    lines = [line for line in _first_model_lines(testdata / "structures" / "1l2y.pdb") if line[12:16] == " CA "]
    path = tmp_path / "trace.pdb"
    path.write_text("".join(lines) + "END\n")
    r = _with_hydrogens(path)
    assert r["atom_names"] == ["CA"] * 20
    full = _with_hydrogens(testdata / "structures" / "1l2y.pdb", models=[1])
    assert full["atom_names"].count("HA") + full["atom_names"].count("HA2") == 20


def test_relaxation_logs_the_energy_of_the_positions_it_returns(testdata, caplog):
    """With no step taken the energy logged is that of the placed positions
    (it was reported as NaN or 0); relaxing never logs a higher one."""
    import re

    energies = {}
    for iterations in (0, None):
        caplog.clear()
        with caplog.at_level(logging.INFO, logger="kalvane.prep.hydrogens"):
            _with_hydrogens(testdata / "structures" / "1aki.pdb", relax_hydrogens=True,
                            relax_max_iterations=iterations)
        line = next(rec.getMessage() for rec in caplog.records if rec.getMessage().startswith("Relaxed "))
        energies[iterations] = float(re.search(r"energy: ([-0-9.e+naif]+)\)", line).group(1))
    assert np.isfinite(energies[0]) and energies[0] != 0
    assert energies[None] <= energies[0]
