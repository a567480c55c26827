"""Parameterisation of real entries side by side with OpenMM's createSystem:
per-atom nonbonded values, bonded-term multisets, CMAP sites, and the energy
OpenMM computes from our parameters against the energy of its own System."""

import os
from collections import Counter

import numpy as np
import pytest

import kalvane._kalvaner as k
import mm_reference as R
from openmm import app

STRUCTURES = "structures"


def _params(path, ff_files, **kw):
    spec = k.OutputSpec(coord_format=k.CoordFormat.Full, parameterize_md=True, force_field=list(ff_files),
                        unit_system=k.UnitSystem.OpenMM, remove_solvent=False, include_hetatm=True, **kw)
    return k.parse_structure(str(path), spec)


@pytest.fixture(scope="module")
def completed(testdata, tmp_path_factory):
    """Entry id -> (path of the entry completed with hydrogens by OpenMM, its force-field files)."""
    cache = {}
    folder = tmp_path_factory.mktemp("completed")

    def get(entry, ff_files, keep=("HOH",)):
        key = (entry, tuple(ff_files), keep)
        if key not in cache:
            src = testdata / STRUCTURES / f"{entry}.pdb"
            dst = folder / f"{entry}_{len(cache)}.pdb"
            cache[key] = R.complete_entry(src, dst, ff_files, keep)
        return cache[key]

    return get


def _improper_tuples(system, propers_bonded):
    """Ordered atom tuples of a PeriodicTorsionForce's terms that are not propers."""
    out = Counter()
    for f in system.getForces():
        if type(f).__name__ != "PeriodicTorsionForce":
            continue
        for t in range(f.getNumTorsions()):
            i, j, kk, l, per, ph, kt = f.getTorsionParameters(t)
            if kt._value == 0:
                continue
            if not (propers_bonded(i, j) and propers_bonded(j, kk) and propers_bonded(kk, l)):
                out[(i, j, kk, l)] += 1
    return out


CASES = [
    # entry, force-field files, residues kept besides the protein
    ("1aki", (R.FF14SB, R.TIP3P), ("HOH",)),        # disulfides, crystal waters
    ("1dix", (R.FF19SB, R.TIP3P), ("HOH",)),        # insertion codes (1X, 2X...), CMAP
    ("1l2y", (R.AMBER99SB,), ()),                   # NMR entry as deposited, hydrogens of its own
    ("1f2n", (R.FF14SB, R.TIP3P), ("HOH", "CA")),   # three chains, calcium ions, waters
    # More of the protein files OpenMM ships, on the NMR entry as deposited.
    ("1l2y", (R.ff_file("amber03.xml"),), ()),      # dihedrals listed in both directions
    ("1l2y", (R.ff_file("amber96.xml"),), ()),
    ("1l2y", (R.ff_file("amberfb15.xml"),), ()),
    ("1l2y", (R.ff_file("amber14", "protein.ff15ipq.xml"),), ()),
    ("1l2y", (R.ff_file("amber19-all.xml"),), ()),  # includes, CMAP
]


@pytest.mark.parametrize("entry,ff_files,keep", CASES,
                         ids=[f"{c[0]}-{os.path.basename(c[1][0])[:-4]}" for c in CASES])
def test_real_entries_match_openmm(testdata, completed, entry, ff_files, keep):
    # The NMR entry is taken as deposited (its own hydrogens); the others are
    # completed by OpenMM's Modeller.
    path = str(testdata / STRUCTURES / "1l2y.pdb") if entry == "1l2y" else completed(entry, ff_files, keep)
    r = _params(path, ff_files)
    pdb, theirs = R.openmm_system(path, ff_files)
    m = R.index_map(r, pdb)
    n = len(m)
    assert n == theirs.getNumParticles()
    assert r["num_parameterized"] == n and r["num_skipped"] == 0 and all(r["atom_types"])

    nb = next(f for f in theirs.getForces() if type(f).__name__ == "NonbondedForce")
    per_atom = np.array([[x._value for x in nb.getParticleParameters(int(j))] for j in m])
    np.testing.assert_allclose(r["charges"], per_atom[:, 0], atol=1e-6)
    np.testing.assert_allclose(r["sigmas"], per_atom[:, 1], rtol=1e-6)
    np.testing.assert_allclose(r["epsilons"], per_atom[:, 2], rtol=1e-6)

    ours = R.system_from_ours(r)
    ours_sets = R.bonded_multisets(ours, m)
    theirs_sets = R.bonded_multisets(theirs)
    for key in ("bonds", "angles", "cmap"):
        assert ours_sets.get(key, Counter()) == theirs_sets.get(key, Counter()), key

    # Impropers: the same atoms in the same order (their energy depends on it).
    bonded = {frozenset(b) for b in theirs_sets["bonds"]}
    is_bonded = lambda a, b: frozenset((a, b)) in bonded  # noqa: E731
    mapped = Counter()
    for atoms, params in zip(r["impropers"], r["improper_params"]):
        mapped[tuple(m[int(a)] for a in atoms)] += sum(1 for t in np.reshape(params, (-1, 3)) if t[2] != 0)
    assert mapped == _improper_tuples(theirs, is_bonded)

    pos_theirs = pdb.positions
    pos_ours = R.positions_for_ours(pdb, m)
    e_theirs = R.energies_by_force(theirs, pos_theirs)
    e_ours = R.energies_by_force(ours, pos_ours)
    for name in ("HarmonicBondForce", "HarmonicAngleForce", "PeriodicTorsionForce", "NonbondedForce",
                 "CMAPTorsionForce"):
        if name in e_theirs:
            assert e_ours[name] == pytest.approx(e_theirs[name], rel=1e-4, abs=1e-3), name
    assert e_ours["total"] == pytest.approx(e_theirs["total"], rel=1e-4)


def test_cmap_sites_follow_peptide_bonds_with_insertion_codes(completed):
    """1dix numbers residues 1, 1X, 2, 2X...: list order is not chain order."""
    path = completed("1dix", (R.FF19SB, R.TIP3P), ("HOH",))
    r = _params(path, (R.FF19SB, R.TIP3P))
    pdb, theirs = R.openmm_system(path, (R.FF19SB, R.TIP3P))
    cmap = next(f for f in theirs.getForces() if type(f).__name__ == "CMAPTorsionForce")
    assert len(r["cmap_torsions"]) == cmap.getNumTorsions() == 206


# ------------------------------------------------------------------ several files, includes, names


def _template_names(d):
    return {t["name"] for t in d["residue_templates"]}


def test_includes_and_several_files_read_like_openmm():
    amber = k.load_forcefield(R.ff_file("amber14-all.xml"))
    ff = app.ForceField(R.ff_file("amber14-all.xml"))
    assert _template_names(amber) == set(ff._templates)
    assert {t["name"] for t in amber["atom_types"]} == set(ff._atomTypes)
    assert amber["name"] == "amber14-all"
    # A bare name is looked up among OpenMM's force fields; a list is read in order.
    assert k.load_forcefield("amber14-all.xml") == amber
    both = k.load_forcefield(["amber14-all.xml", "amber14/tip3p.xml"])
    ff.loadFile(R.TIP3P)
    assert _template_names(both) == set(ff._templates)
    assert both["name"] == "amber14-all+tip3p"
    assert both["num_atom_types"] == len(ff._atomTypes)
    # CMAP maps of a second file follow those of the first.
    ff19 = k.load_forcefield(R.FF19SB)
    twice = k.load_forcefield([R.FF19SB, R.FF19SB])
    n = len(ff19["cmap_maps"])
    assert len(twice["cmap_maps"]) == 2 * n
    assert [t["map_index"] for t in twice["cmap_torsions"]] == (
        [t["map_index"] for t in ff19["cmap_torsions"]] + [t["map_index"] + n for t in ff19["cmap_torsions"]])


def test_include_paths_cycles_and_missing_names(tmp_path):
    sub = tmp_path / "sub"
    sub.mkdir()
    (sub / "types.xml").write_text(
        '<ForceField><AtomTypes><Type name="t1" class="c1" element="C" mass="12.01"/></AtomTypes></ForceField>')
    (tmp_path / "top.xml").write_text('<ForceField><Include file="sub/types.xml"/>'
                                      '<AtomTypes><Type name="t2" class="c2" element="N" mass="14.0"/></AtomTypes>'
                                      '</ForceField>')
    d = k.load_forcefield(str(tmp_path / "top.xml"))
    assert [t["name"] for t in d["atom_types"]] == ["t1", "t2"]
    # a.xml -> b.xml -> a.xml
    (tmp_path / "a.xml").write_text('<ForceField><Include file="b.xml"/></ForceField>')
    (tmp_path / "b.xml").write_text('<ForceField><Include file="./a.xml"/></ForceField>')
    with pytest.raises(ValueError, match=r"^Force field parsing failed: .*Include cycle: .*a\.xml includes itself"):
        k.load_forcefield(str(tmp_path / "a.xml"))
    # The same file included twice without a cycle is fine.
    (tmp_path / "twice.xml").write_text('<ForceField><Include file="sub/types.xml"/>'
                                        '<Include file="sub/types.xml"/></ForceField>')
    assert k.load_forcefield(str(tmp_path / "twice.xml"))["num_atom_types"] == 2
    (tmp_path / "bad.xml").write_text('<ForceField><Include file="nowhere.xml"/></ForceField>')
    with pytest.raises(ValueError, match=r"^Force field parsing failed: IO error: No such file or directory"):
        k.load_forcefield(str(tmp_path / "bad.xml"))
    with pytest.raises(ValueError, match=r"not among OpenMM's force fields .*either"):
        k.load_forcefield("no-such-forcefield.xml")
    with pytest.raises(ValueError, match=r"^Force field parsing failed: no force-field path given$"):
        k.load_forcefield([])
    with pytest.raises(TypeError):
        k.load_forcefield(["amber14-all.xml", 3])


def test_pipeline_takes_several_force_fields_by_name(testdata):
    path = testdata / STRUCTURES / "1l2y.pdb"
    by_name = _params(path, ["amber14-all.xml"])
    by_path = _params(path, [R.FF14SB])
    np.testing.assert_array_equal(by_name["charges"], by_path["charges"])
    assert by_name["num_parameterized"] == 304
    with pytest.raises(ValueError, match="^force_field: expected at least one force-field path$"):
        k.OutputSpec(force_field=[])


# ------------------------------------------------------------------ fallback values, ions, bond inference


def test_unknown_element_fallback_is_in_nanometres(testdata):
    """5eil's iron without a template: 0.35 nm, i.e. 3.5 A in Amber units."""
    path = testdata / STRUCTURES / "5eil.pdb"
    for units, sigma in ((k.UnitSystem.OpenMM, 0.35), (k.UnitSystem.Amber, 3.5)):
        spec = k.OutputSpec(coord_format=k.CoordFormat.Full, parameterize_md=True, force_field=R.FF14SB,
                            unit_system=units, include_hetatm=True,
                            missing_residue_mode=k.MissingResidueMode.SkipWarn)
        r = k.parse_structure(str(path), spec)
        fe = [i for i, n in enumerate(r["atom_names"]) if n == "FE"]
        assert len(fe) == 1
        assert r["sigmas"][fe[0]] == pytest.approx(sigma)
        assert r["epsilons"][fe[0]] == pytest.approx(0.1 * (0.23900573 if units == k.UnitSystem.Amber else 1))


@pytest.mark.parametrize("entry,ion,count", [("1o1z", "NA", 1), ("1f2n", "CA", 3)])
def test_single_atom_ions_are_not_bonded(testdata, entry, ion, count):
    spec = k.OutputSpec(coord_format=k.CoordFormat.Full, infer_bonds=True, include_hetatm=True,
                        remove_solvent=False)
    r = k.parse_structure(str(testdata / STRUCTURES / f"{entry}.pdb"), spec)
    ions = [i for i, (n, kind) in enumerate(zip(r["atom_names"], r["molecule_type"])) if n == ion and kind == 3]
    assert len(ions) == count
    for key in ("bonds", "angles", "dihedrals", "impropers"):
        assert not np.isin(r[key], ions).any(), key
    # Ligand oxygens 2.2-2.5 A away are still there (the ions were near them).
    xyz = r["coordinates"].reshape(-1, 3)
    d = np.linalg.norm(xyz[:, None] - xyz[ions][None], axis=-1)
    assert (d[:, 0] < 2.6).sum() >= 4


def _ccd_pdb(code, path):
    import biotite.structure.info as info
    import biotite.structure.io.pdb as bpdb

    atoms = info.residue(code)
    atoms.hetero[:] = True
    f = bpdb.PDBFile()
    f.set_structure(atoms)
    f.write(str(path))
    return atoms


@pytest.mark.parametrize("code", ["ATP", "ADP", "GTP", "NAD", "ZPJ", "0PZ"],
                         ids=["ATP", "ADP", "GTP", "NAD", "cyclopropane", "epoxide"])
def test_inferred_bonds_of_ideal_ligands_equal_the_component_bonds(tmp_path, code):
    """P-O-P bridges (P...P 2.58 A in the ideal ATP/ADP/NAD coordinates) are not
    bonds; three-membered rings (cyclopropane, epoxide) keep all three bonds."""
    path = tmp_path / f"{code}.pdb"
    atoms = _ccd_pdb(code, path)
    spec = k.OutputSpec(coord_format=k.CoordFormat.Full, infer_bonds=True, include_hetatm=True)
    r = k.parse_structure(str(path), spec)
    assert list(r["atom_names"]) == list(atoms.atom_name)
    ours = {frozenset(map(int, b)) for b in r["bonds"]}
    theirs = {frozenset((int(i), int(j))) for i, j, _ in atoms.bonds.as_array()}
    assert ours == theirs


# ------------------------------------------------------------------ CHARMM36


def _split_charmm_system(system, real_bonds):
    """OpenMM's CHARMM System regrouped as we can hold it: its harmonic bonds
    that are chemical bonds (the others are Urey-Bradley terms), angles,
    periodic torsions, CMAP, and all nonbonded terms (charges, Lennard-Jones
    with NBFIX, 1-4 Lennard-Jones) as one group."""
    import openmm

    out = openmm.System()
    for i in range(system.getNumParticles()):
        out.addParticle(1.0)
    groups = {}
    for f in system.getForces():
        name = type(f).__name__
        if name == "HarmonicBondForce":
            hb = openmm.HarmonicBondForce()
            ub = openmm.HarmonicBondForce()
            for b in range(f.getNumBonds()):
                i, j, length, kb = f.getBondParameters(b)
                (hb if frozenset((i, j)) in real_bonds else ub).addBond(i, j, length, kb)
            groups.setdefault("HarmonicBondForce", []).append(hb)
            groups.setdefault("UreyBradley", []).append(ub)
        elif name in ("NonbondedForce", "CustomNonbondedForce") or (
                name == "CustomBondForce" and f.getName() == "LennardJones14"):
            copy = openmm.XmlSerializer.deserialize(openmm.XmlSerializer.serialize(f))
            if name == "NonbondedForce":
                copy.setNonbondedMethod(openmm.NonbondedForce.NoCutoff)
            groups.setdefault("NonbondedForce", []).append(copy)
        elif name == "CustomTorsionForce":
            groups.setdefault("HarmonicImproper", []).append(
                openmm.XmlSerializer.deserialize(openmm.XmlSerializer.serialize(f)))
        elif name in ("HarmonicAngleForce", "PeriodicTorsionForce", "CMAPTorsionForce"):
            groups.setdefault(name, []).append(openmm.XmlSerializer.deserialize(openmm.XmlSerializer.serialize(f)))
    names = sorted(groups)
    for g, name in enumerate(names):
        for f in groups[name]:
            f.setForceGroup(g)
            out.addForce(f)
    return out, names, groups


CHARMM_WATER = R.ff_file("charmm36", "water.xml")


def _charmm_extra_forces(r):
    """OpenMM forces holding our Urey-Bradley terms and harmonic impropers as
    the result gives them (HarmonicBondForce and CustomTorsionForce conventions)."""
    import openmm

    ub = openmm.HarmonicBondForce()
    for (i, j), (r0, kb) in zip(r["urey_bradleys"], r["urey_bradley_params"]):
        ub.addBond(int(i), int(j), float(r0), float(kb))
    hi = openmm.CustomTorsionForce("k*(theta-theta0)^2")
    hi.addPerTorsionParameter("theta0")
    hi.addPerTorsionParameter("k")
    for atoms, (theta0, kt) in zip(r["harmonic_impropers"], r["harmonic_improper_params"]):
        hi.addTorsion(*map(int, atoms), [float(theta0), float(kt)])
    return {"UreyBradley": ub, "HarmonicImproper": hi}


@pytest.mark.parametrize("entry", ["1l2y", "1aki"])
def test_charmm36_matches_openmm(testdata, completed, caplog, entry):
    """1l2y as deposited (PDB names, hydrogens of its own, termini) and 1aki
    completed by OpenMM (disulfides, histidines, crystal waters): CHARMM names
    and patches are matched, and every term equals OpenMM's, Urey-Bradley terms
    and harmonic impropers included."""
    import logging

    ff = [R.CHARMM36, CHARMM_WATER]
    path = str(testdata / STRUCTURES / "1l2y.pdb") if entry == "1l2y" else completed(entry, ff, ("HOH",))
    with caplog.at_level(logging.WARNING, logger="kalvane.physics.md_params"):
        r = _params(path, ff)
    warnings = [rec.getMessage() for rec in caplog.records if rec.name == "kalvane.physics.md_params"]
    assert not any("UreyBradley" in w or "CustomTorsionForce" in w for w in warnings)
    assert r["urey_bradleys"].dtype == np.int32 and r["harmonic_impropers"].dtype == np.int32
    pdb, theirs = R.openmm_system(path, ff)
    m = R.index_map(r, pdb)
    n = len(m)
    assert r["num_parameterized"] == n and r["num_skipped"] == 0 and all(r["atom_types"])
    nb = next(f for f in theirs.getForces() if type(f).__name__ == "NonbondedForce")
    charges = np.array([nb.getParticleParameters(int(j))[0]._value for j in m])
    np.testing.assert_allclose(r["charges"], charges, atol=1e-6)
    assert r["charges"].sum() == pytest.approx(charges.sum(), abs=1e-4)
    assert round(charges.sum()) == {"1l2y": 1, "1aki": 8}[entry]
    assert (r["sigmas"] < 0.5).all() and (r["epsilons"] > 0).all()  # no σ 1 nm / ε 0 placeholders

    ours = R.system_from_ours(r)
    ours_sets, theirs_sets = R.bonded_multisets(ours, m), R.bonded_multisets(theirs)
    real = set(ours_sets["bonds"])
    assert ours_sets["angles"] == theirs_sets["angles"] and ours_sets["cmap"] == theirs_sets["cmap"]
    split, names, groups = _split_charmm_system(theirs, real)
    e_theirs = {name: R.energy(split, pdb.positions, {g}) for g, name in enumerate(names)}
    pos_ours = R.positions_for_ours(pdb, m)
    e_ours = R.energies_by_force(ours, pos_ours)
    extra = _charmm_extra_forces(r)
    for name, force in extra.items():
        force.setForceGroup(31)
        one = __import__("openmm").System()
        for _ in range(n):
            one.addParticle(1.0)
        one.addForce(force)
        e_ours[name] = R.energy(one, pos_ours)
    # The same Urey-Bradley pairs and improper quadruples as OpenMM's (mapped to its atoms).
    theirs_ub = groups["UreyBradley"][0]
    assert sorted(tuple(sorted((m[int(i)], m[int(j)]))) for i, j in r["urey_bradleys"]) == sorted(
        tuple(sorted(theirs_ub.getBondParameters(b)[:2])) for b in range(theirs_ub.getNumBonds()))
    theirs_hi = groups["HarmonicImproper"][0]
    assert sorted(tuple(m[int(a)] for a in t) for t in r["harmonic_impropers"]) == sorted(
        tuple(theirs_hi.getTorsionParameters(t)[:4]) for t in range(theirs_hi.getNumTorsions()))
    hb = groups["HarmonicBondForce"][0]
    assert {frozenset(hb.getBondParameters(b)[:2]) for b in range(hb.getNumBonds())} == real
    assert theirs_ub.getNumBonds() > 0 and theirs_hi.getNumTorsions() > 0
    for name in ("HarmonicBondForce", "HarmonicAngleForce", "PeriodicTorsionForce", "CMAPTorsionForce",
                 "NonbondedForce", "UreyBradley", "HarmonicImproper"):
        assert e_ours[name] == pytest.approx(e_theirs[name], rel=1e-4, abs=1e-3), name
    assert sum(e_ours[x] for x in e_theirs) == pytest.approx(sum(e_theirs.values()), rel=1e-4)


# ------------------------------------------------------------------ hydrogens added by us


def _own_hydrogens_1dix(testdata):
    return k.parse_structure(str(testdata / STRUCTURES / "1dix.pdb"), k.OutputSpec(
        coord_format=k.CoordFormat.Full, parameterize_md=True, force_field=[R.FF14SB, R.TIP3P],
        unit_system=k.UnitSystem.OpenMM, add_hydrogens=True))


def test_added_hydrogens_with_insertion_codes_keep_the_net_charge(testdata, completed):
    """1dix with our own hydrogens: residues 2 and 2X no longer share parameters,
    so the net charge is OpenMM's -11 (it was -14.537)."""
    r = _own_hydrogens_1dix(testdata)
    path = completed("1dix", (R.FF14SB,), ())
    _, theirs = R.openmm_system(path, (R.FF14SB,))
    nb = next(f for f in theirs.getForces() if type(f).__name__ == "NonbondedForce")
    net = sum(nb.getParticleParameters(i)[0]._value for i in range(nb.getNumParticles()))
    assert net == pytest.approx(-11.0, abs=1e-3)
    assert float(r["charges"].sum()) == pytest.approx(net, abs=1e-3)
    lys = [i for i, (rid, name) in enumerate(zip(r["atom_residue_ids"], r["atom_names"])) if rid == 2 and name == "NZ"]
    assert len(lys) == 1 and r["atom_types"][lys[0]] == "protein-N3"


def test_added_hydrogens_all_have_parameters(testdata):
    r = _own_hydrogens_1dix(testdata)
    hydrogens = [i for i, name in enumerate(r["atom_names"]) if name.startswith("H")]
    assert hydrogens
    assert [r["atom_names"][i] for i in hydrogens if not r["atom_types"][i]] == []


def test_terms_without_a_place_are_named_once(tmp_path, testdata, caplog):
    """Extra points, scripts and custom forces are read past and named in one
    warning when parameters are assigned; the rest of the file still applies."""
    import logging

    with open(R.FF14SB) as f:
        text = f.read()
    extra = ('<CustomBondForce energy="k*r"><PerBondParameter name="k"/><Bond class1="a" class2="b" k="1"/>'
             '</CustomBondForce><Script>raise SystemExit("must never run")</Script>'
             '<Force type="SomePluginForce"><Atom type="x"/><Atom type="y"/></Force></ForceField>')
    text = text.replace('<Residue name="ALA">', '<Residue name="ALA"><VirtualSite type="average2" siteName="N" '
                        'atomName1="CA" atomName2="C" weight1="0.5" weight2="0.5"/>', 1)
    path = tmp_path / "extra.xml"
    path.write_text(text.replace("</ForceField>", extra))
    with caplog.at_level(logging.WARNING, logger="kalvane.physics.md_params"):
        r = _params(testdata / STRUCTURES / "1l2y.pdb", [str(path)])
    plain = _params(testdata / STRUCTURES / "1l2y.pdb", [R.FF14SB])
    np.testing.assert_array_equal(r["charges"], plain["charges"])
    warnings = [rec.getMessage() for rec in caplog.records if rec.name == "kalvane.physics.md_params"]
    assert warnings == ["Force field extra: terms not represented in the parameters and left out: "
                        "CustomBondForce (1 entries), Script (code in the file, not run), "
                        "Force (2 entries), VirtualSite (1 in residue templates)"]
