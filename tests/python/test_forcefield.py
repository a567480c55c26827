"""Force-field XML reading, bond inference and MD parameterisation, checked
against OpenMM's own reading of the same files and its createSystem."""

import math
import os
from collections import defaultdict

import numpy as np
import pytest

import kalvane._kalvaner as k

app = pytest.importorskip("openmm.app")
openmm = pytest.importorskip("openmm")

FF_DIR = os.path.join(os.path.dirname(app.__file__), "data")
FF14SB = os.path.join(FF_DIR, "amber14", "protein.ff14SB.xml")
FF19SB = os.path.join(FF_DIR, "amber19", "protein.ff19SB.xml")
AMBER99SB = os.path.join(FF_DIR, "amber99sb.xml")


def ff_xml(body):
    return f"<ForceField>\n{body}\n</ForceField>\n"


# ------------------------------------------------------------------ reader


def test_empty_force_field_is_named_after_the_file(write_file):
    d = k.load_forcefield(write_file("my.ff.xml", "<ForceField/>"))
    assert d["name"] == "my.ff"
    assert all(d[key] == 0 for key in d if key.startswith("num_"))
    assert d["has_cmap"] is False
    assert "cmap_maps" not in d and "cmap_torsions" not in d
    assert list(d) == ["name", "num_atom_types", "num_residue_templates", "num_harmonic_bonds",
                       "num_harmonic_angles", "num_proper_torsions", "num_improper_torsions",
                       "num_nonbonded_params", "num_gbsa_obc_params", "has_cmap", "atom_types",
                       "residue_templates", "harmonic_bonds", "harmonic_angles", "proper_torsions",
                       "improper_torsions", "nonbonded_params", "gbsa_obc_params"]


def test_entries_keep_values_as_written(write_file):
    body = """
 <AtomTypes>
  <Type name="A" mass="12.0"/>
  <Type name="B" class="CB" element="C" mass="12.01"/>
  <Type name="B" class="CB2" element="C" mass="13.0"/>
  <Type name="D" class="CD" element="C" mass="14.0"></Type>
 </AtomTypes>
 <Residues>
  <Residue name="RES">
   <Atom name="X1" type="A" charge="-0.5"/>
   <Atom name="X2" type="B"/>
   <Atom name="X3" type="B" charge="oops"/>
   <Atom name="X4" type="A" charge="0.25"></Atom>
   <Bond from="0" to="1"/>
   <Bond from="X2" to="X3"/>
   <Bond atomName1="X1" atomName2="X3"/>
   <ExternalBond atomName="X1"/>
  </Residue>
 </Residues>
 <PeriodicTorsionForce>
  <Proper class2="CB" class3="CB" periodicity1="-1" phase1="0.0" k1="1.5" periodicity2="2.7" phase2="3.14" k2="2"
          k3="9.0" phase3="1.0"/>
  <Proper type1="A" type2="B" type3="B" type4="A" periodicity="3" phase="0" k="0.1"/>
  <Improper class1="CB" periodicity1="2" phase1="3.14159" k1="43.9"/>
  <Proper class1="CB" class2="CB" class3="CB" class4="CB"/>
 </PeriodicTorsionForce>
 <CMAPTorsionForce>
  <Map>%s</Map>
  <Map>1 2 3\u00a04\u20035 6 7 8\n9 x 10</Map>
  <Torsion class1="C" type2="N" type3="CA" type4="C" class5="N" map="1"/>
 </CMAPTorsionForce>
 <NonbondedForce/>
""" % " ".join(["0.5"] * 576)
    d = k.load_forcefield(write_file("entries.xml", ff_xml(body)))
    assert [(t["name"], t["class"], t["element"]) for t in d["atom_types"]] == [
        ("A", "A", ""), ("B", "CB", "C"), ("B", "CB2", "C"), ("D", "CD", "C")]  # end tag or self-closing alike
    res = d["residue_templates"][0]
    assert res["num_atoms"] == 4 and res["num_bonds"] == 3
    assert [a["charge"] for a in res["atoms"]] == [-0.5, None, None, 0.25]
    assert res["bonds"] == [("X1", "X2"), ("X2", "X3"), ("X1", "X3")]
    p0, p1, imp, p2 = d["proper_torsions"][0], d["proper_torsions"][1], d["improper_torsions"][0], d["proper_torsions"][2]
    assert (p0["class1"], p0["class4"]) == ("", "")
    # periodicity -1 saturates to 0, 2.7 truncates to 2; suffix 3 lacks a periodicity.
    assert [(t["periodicity"], round(t["k"], 5)) for t in p0["terms"]] == [(0, 1.5), (2, 2.0)]
    assert [t["periodicity"] for t in p1["terms"]] == [3] and p1["class1"] == "A"
    assert imp["class1"] == "CB" and imp["terms"][0]["periodicity"] == 2
    assert p2["terms"] == []
    assert d["has_cmap"] is True and list(d)[-3:] == ["gbsa_obc_params", "cmap_maps", "cmap_torsions"]
    assert [m["size"] for m in d["cmap_maps"]] == [24, 3]
    assert len(d["cmap_maps"][1]["energies"]) == 10
    assert d["cmap_torsions"] == [{"class1": "C", "type2": "N", "type3": "CA", "type4": "C", "class5": "N",
                                   "map_index": 1}]


@pytest.mark.parametrize("body, message", [
    ('<Residues><Residue name="R"><Atom name="A" type="t"/><Atom name="B" type="t"/><Atom name="C" type="t"/>'
     '<Bond from="0" to="5"/></Residue></Residues>', "Invalid attribute value: Bond index 5 out of bounds"),
    ('<Residues><Residue name="R"><Atom name="A" type="t"/><Bond atomName1="A" to="0"/></Residue></Residues>',
     "Missing required attribute: from"),
    ('<Residues><Residue name="R"><ExternalBond from="2"/></Residue></Residues>',
     "Invalid attribute value: ExternalBond index 2 out of bounds"),
    ('<HarmonicBondForce><Bond class2="C" k="1" length="0.1"/></HarmonicBondForce>',
     "Missing required attribute: class1 or type1"),
    ('<HarmonicBondForce><Bond class1="C" class2="C" k="1e" length="0.1"/></HarmonicBondForce>',
     "Invalid attribute value: Cannot parse '1e' as f32"),
    ('<HarmonicAngleForce><Angle class1="C" class2="C" class3="C" k=" 1" angle="2"/></HarmonicAngleForce>',
     "Invalid attribute value: Cannot parse ' 1' as f32"),
    ('<NonbondedForce><Atom sigma="1" epsilon="0"/></NonbondedForce>', "Missing required attribute: type or class"),
    ('<AtomTypes><Type name="A"/></AtomTypes>', "Missing required attribute: mass"),
    ('<CMAPTorsionForce><Map>1</Map><Torsion class1="a" class2="b" class3="c" class4="d" class5="e" map="-1"/>'
     '</CMAPTorsionForce>', "Invalid attribute value: Cannot parse '-1' as u32"),
    ('<Other><MultipoleForce></MultipoleForce></Other>',
     "Feature not implemented: MultipoleForce (AMOEBA) is not yet supported"),
    ('<AmoebaVdwForce></AmoebaVdwForce>', "Feature not implemented: AmoebaVdwForce is not yet supported"),
])
def test_reader_errors(write_file, body, message):
    with pytest.raises(ValueError) as e:
        k.load_forcefield(write_file("bad.xml", ff_xml(body)))
    assert str(e.value) == "Force field parsing failed: " + message


def test_io_xml_and_argument_errors(write_file, tmp_path):
    with pytest.raises(ValueError, match=r"^Force field parsing failed: IO error: No such file or directory"):
        k.load_forcefield(str(tmp_path / "absent.xml"))
    with pytest.raises(ValueError, match=r"^Force field parsing failed: XML parsing error: "):
        k.load_forcefield(write_file("broken.xml", "<ForceField><AtomTypes></ForceField>"))
    with pytest.raises(TypeError, match="argument 'path'"):
        k.load_forcefield(3)  # str and os.PathLike are paths
    with pytest.raises(ValueError, match=r"^Force field parsing failed: IO error: No such file"):
        k.load_forcefield(tmp_path / "x.xml")
    # A self-closing MultipoleForce is not a start tag and is ignored.
    assert k.load_forcefield(write_file("sc.xml", ff_xml("<MultipoleForce/>")))["num_atom_types"] == 0


@pytest.mark.parametrize("path", [FF14SB, AMBER99SB, FF19SB])
def test_real_files_read_like_openmm(path):
    d = k.load_forcefield(path)
    ff = app.ForceField(path)
    # Atom types: names, classes, masses and elements as OpenMM reads them.
    ours = {t["name"]: t for t in d["atom_types"]}
    assert set(ours) == set(ff._atomTypes)
    for name, t in ff._atomTypes.items():
        assert ours[name]["class"] == t.atomClass
        assert ours[name]["mass"] == pytest.approx(t.mass, rel=1e-6)
        assert ours[name]["element"] == (t.element.symbol if t.element else "")
    # Residue templates: atoms with types and charges, and bonds by name.
    ours_res = {r["name"]: r for r in d["residue_templates"]}
    assert set(ours_res) == set(ff._templates)
    for name, tmpl in ff._templates.items():
        r = ours_res[name]
        assert [(a["name"], a["type"]) for a in r["atoms"]] == [(a.name, a.type) for a in tmpl.atoms]
        for a, b in zip(r["atoms"], tmpl.atoms):
            if a["charge"] is not None:
                assert a["charge"] == pytest.approx(b.parameters["charge"], abs=1e-6)
        assert sorted(tuple(sorted(b)) for b in r["bonds"]) == sorted(
            tuple(sorted((tmpl.atoms[i].name, tmpl.atoms[j].name))) for i, j in tmpl.bonds)
    # OpenMM drops entries that name classes no atom type has; the reader keeps
    # every entry, so OpenMM's values must all be among ours.
    gens = {type(g).__name__: g for g in ff._forces}
    bonds = gens["HarmonicBondGenerator"]
    ours_b = {(round(b["length"], 5), round(b["k"], 1)) for b in d["harmonic_bonds"]}
    assert d["num_harmonic_bonds"] >= len(bonds.length)
    assert {(round(x, 5), round(y, 1)) for x, y in zip(bonds.length, bonds.k)} <= ours_b
    angles = gens["HarmonicAngleGenerator"]
    assert d["num_harmonic_angles"] >= len(angles.angle)
    assert {round(a, 4) for a in angles.angle} <= {round(a["angle"], 4) for a in d["harmonic_angles"]}
    tors = gens["PeriodicTorsionGenerator"]
    for kind, theirs in (("proper_torsions", tors.proper), ("improper_torsions", tors.improper)):
        ours_t = {tuple((t["periodicity"], round(t["k"], 3)) for t in p["terms"]) for p in d[kind]}
        assert len(d[kind]) >= len(theirs)
        assert {tuple(zip(t.periodicity, (round(x, 3) for x in t.k))) for t in theirs} <= ours_t
    if path == FF14SB:
        assert (d["num_harmonic_bonds"], d["num_proper_torsions"]) == (len(bonds.length), len(tors.proper))
    if "CMAPTorsionGenerator" in gens:
        cm = gens["CMAPTorsionGenerator"]
        assert [m["size"] ** 2 for m in d["cmap_maps"]] == [len(m) for m in cm.maps]
        assert np.allclose(d["cmap_maps"][0]["energies"], cm.maps[0], rtol=1e-6)
        assert len(d["cmap_torsions"]) == len(cm.torsions)
    else:
        assert d["has_cmap"] is False


# ------------------------------------------------------------------ parameterisation against OpenMM


def _parameterize(path, ff, units=k.UnitSystem.OpenMM, **kw):
    spec = k.OutputSpec(coord_format=k.CoordFormat.Full, parameterize_md=True, force_field=ff, unit_system=units,
                        **kw)
    return k.parse_structure(path, spec)


def _openmm_system(path, ff):
    pdb = app.PDBFile(path)
    system = app.ForceField(ff).createSystem(pdb.topology)
    # The forces belong to the system: keep it alive with them.
    forces = {type(f).__name__: f for f in system.getForces()}
    forces["system"] = system
    return pdb, forces


def _index_map(result, pdb):
    """Our atom index -> OpenMM atom index, by position."""
    ours = result["coordinates"].reshape(-1, 3).astype(np.float64)
    theirs = np.array(pdb.positions.value_in_unit(openmm.unit.angstrom))
    d2 = ((ours[:, None, :] - theirs[None, :, :]) ** 2).sum(-1)
    m = d2.argmin(1).tolist()
    assert len(set(m)) == len(m) and d2.min(1).max() < 1e-6
    return m


def _term_set(params):
    return {(int(p), round(float(ph), 4), round(float(kk), 3)) for p, ph, kk in params if kk != 0}


@pytest.fixture(scope="module", params=[FF14SB, AMBER99SB, FF19SB], ids=["ff14SB", "amber99sb", "ff19SB"])
def against_openmm(request, testdata):
    """1l2y parameterised by us and by OpenMM's createSystem with the same file, and the
    map from our atom indices to OpenMM's."""
    path = str(testdata / "structures" / "1l2y.pdb")
    r = _parameterize(path, request.param)
    pdb, forces = _openmm_system(path, request.param)
    return r, forces, _index_map(r, pdb)


def test_every_atom_typed_like_openmm(against_openmm):
    r, _, m = against_openmm
    assert r["num_parameterized"] == len(m) and r["num_skipped"] == 0
    assert all(r["atom_types"])


def test_nonbonded_parameters_match_openmm(against_openmm):
    r, forces, m = against_openmm
    nb = forces["NonbondedForce"]
    theirs = np.array([[x._value for x in nb.getParticleParameters(int(j))] for j in m])
    np.testing.assert_allclose(r["charges"], theirs[:, 0], atol=1e-6)
    np.testing.assert_allclose(r["sigmas"], theirs[:, 1], rtol=1e-6)
    np.testing.assert_allclose(r["epsilons"], theirs[:, 2], rtol=1e-6)


def test_bonds_match_openmm(against_openmm):
    r, forces, m = against_openmm
    hb = forces["HarmonicBondForce"]
    bonds = {}
    for b in range(hb.getNumBonds()):
        i, j, length, kb = hb.getBondParameters(b)
        bonds[frozenset((i, j))] = (length._value, kb._value)
    ours = {frozenset((m[a], m[b])): tuple(p) for (a, b), p in zip(r["bonds"], r["bond_params"])}
    assert set(ours) == set(bonds), (set(ours) ^ set(bonds))
    for key, val in bonds.items():
        assert ours[key] == pytest.approx(val, rel=1e-6)


def test_angles_match_openmm(against_openmm):
    r, forces, m = against_openmm
    ha = forces["HarmonicAngleForce"]
    angles = {}
    for a in range(ha.getNumAngles()):
        i, j, kk, theta, ka = ha.getAngleParameters(a)
        angles[(min(i, kk), j, max(i, kk))] = (theta._value, ka._value)
    ours = {}
    for (a, b, c), p in zip(r["angles"], r["angle_params"]):
        ours[(min(m[a], m[c]), m[b], max(m[a], m[c]))] = tuple(p)
    assert ours.keys() == angles.keys()
    for key, val in angles.items():
        assert ours[key] == pytest.approx(val, rel=1e-6)


def _openmm_torsions(r, forces, m):
    """OpenMM's torsion terms: propers keyed by their atoms in either direction, impropers
    by their central atom; and the bond graph in OpenMM's indices."""
    bonded = defaultdict(set)
    for a, b in r["bonds"]:
        bonded[m[a]].add(m[b])
        bonded[m[b]].add(m[a])
    pt = forces["PeriodicTorsionForce"]
    propers, impropers = defaultdict(set), defaultdict(set)
    for t in range(pt.getNumTorsions()):
        i, j, kk, l, per, ph, kt = pt.getTorsionParameters(t)
        term = (per, round(ph._value, 4), round(kt._value, 3))
        if j in bonded[i] and kk in bonded[j] and l in bonded[kk]:
            propers[frozenset([(i, j, kk, l), (l, kk, j, i)])].add(term)
        else:
            centre = next(a for a in (i, j, kk, l) if all(b in bonded[a] for b in (i, j, kk, l) if b != a))
            impropers[centre].add(term)
    return propers, impropers, bonded


def test_proper_torsions_match_openmm(against_openmm):
    r, forces, m = against_openmm
    propers, _, _ = _openmm_torsions(r, forces, m)
    ours = defaultdict(set)
    for d, p in zip(r["dihedrals"], r["dihedral_params"]):
        q = tuple(int(m[x]) for x in d)
        ours[frozenset([q, q[::-1]])] |= _term_set(p)
    assert ours == propers


def test_improper_torsions_match_openmm(against_openmm):
    # Their exact atom order is checked in test_forcefield_parity.
    r, forces, m = against_openmm
    _, impropers, bonded = _openmm_torsions(r, forces, m)
    ours = defaultdict(set)
    for d, p in zip(r["impropers"], r["improper_params"]):
        # Impropers come in the order they were matched in (centre third for Amber files).
        q = [int(m[x]) for x in d]
        assert all(b in bonded[q[2]] for b in (q[0], q[1], q[3]))
        ours[q[2]] |= _term_set(p)
    assert ours == impropers


def test_1_4_exceptions_match_openmm(against_openmm):
    r, forces, m = against_openmm
    nb = forces["NonbondedForce"]
    excs = {}
    for e in range(nb.getNumExceptions()):
        i, j, q, s, eps = nb.getExceptionParameters(e)
        if q._value != 0 or eps._value != 0:
            excs[frozenset((i, j))] = (q._value, s._value, eps._value)
    ours = {frozenset((m[a], m[b])): tuple(p) for (a, b), p in zip(r["pairs_14"], r["exception_14_params"])}
    assert ours.keys() == excs.keys()
    for key, val in excs.items():
        assert ours[key] == pytest.approx(val, rel=1e-5, abs=1e-7)


def test_cmap_matches_openmm(against_openmm):
    r, forces, m = against_openmm
    if "CMAPTorsionForce" not in forces:
        assert "cmap_torsions" not in r
        return
    cm = forces["CMAPTorsionForce"]
    theirs = set()
    for t in range(cm.getNumTorsions()):
        mp, a1, a2, a3, a4, b1, b2, b3, b4 = cm.getTorsionParameters(t)
        theirs.add((mp, a1, a2, a3, a4, b4))
    ours = {(int(i),) + tuple(int(m[x]) for x in t) for i, t in zip(r["cmap_indices"], r["cmap_torsions"])}
    assert ours == theirs
    size = r["cmap_energy_grids"].shape[1]
    mp_size, energies = cm.getMapParameters(0)
    assert size == mp_size
    grid = np.array(energies._value).reshape(size, size)
    np.testing.assert_allclose(r["cmap_energy_grids"][0], grid, rtol=1e-5)


# ------------------------------------------------------------------ pipeline keys


def _first_model(testdata, keep=lambda line: True):
    out = []
    with open(testdata / "structures" / "1l2y.pdb") as f:
        lines = f.readlines()
    for line in lines:
        if line.startswith("ENDMDL"):
            break
        if line.startswith("ATOM") and keep(line):
            out.append(line)
    return "".join(out) + "END\n"


def test_unit_systems_convert_only_lengths_and_energies(testdata):
    path = str(testdata / "structures" / "1l2y.pdb")
    native = _parameterize(path, FF14SB, k.UnitSystem.OpenMM)
    gromacs = _parameterize(path, FF14SB, k.UnitSystem.Gromacs)
    amber = _parameterize(path, FF14SB, k.UnitSystem.Amber)
    L, E, B = 10.0, 0.23900573, 0.0023900573
    for key in native:
        if isinstance(native[key], np.ndarray):
            np.testing.assert_array_equal(gromacs[key], native[key])
    assert native["sigmas"].dtype == np.float32 and native["bonds"].dtype == np.uint64
    np.testing.assert_array_equal(amber["charges"], native["charges"])
    np.testing.assert_allclose(amber["sigmas"], native["sigmas"] * L, rtol=1e-6)
    np.testing.assert_allclose(amber["epsilons"], native["epsilons"] * E, rtol=1e-6)
    np.testing.assert_allclose(amber["bond_params"], native["bond_params"] * [L, B], rtol=1e-6)
    np.testing.assert_allclose(amber["angle_params"], native["angle_params"] * [1, E], rtol=1e-6)
    np.testing.assert_allclose(amber["dihedral_params"], native["dihedral_params"] * [1, 1, E], rtol=1e-6)
    np.testing.assert_allclose(amber["improper_params"], native["improper_params"] * [1, 1, E], rtol=1e-6)
    np.testing.assert_allclose(amber["exception_14_params"], native["exception_14_params"] * [1, L, E], rtol=1e-6)
    # A CA–CB bond of ff14SB in Amber units: 1.526 Å, 310 kcal/mol/Å² (k/2 in Amber's own files).
    assert amber["bond_params"][:, 0].min() > 0.9 and amber["bond_params"][:, 0].max() < 1.9
    keys = list(native)
    params_at = keys.index("charges")
    assert keys[params_at:] == ["charges", "sigmas", "epsilons", "bonds", "bond_params", "angles", "angle_params",
                                "dihedrals", "dihedral_params", "impropers", "improper_params", "pairs_14",
                                "exception_14_params", "atom_types", "num_parameterized", "num_skipped"]
    assert keys.index("molecule_type") < params_at


def test_inferred_bonded_terms_and_their_replacement(testdata, write_file):
    path = str(testdata / "structures" / "1l2y.pdb")
    inferred = k.parse_structure(path, k.OutputSpec(coord_format=k.CoordFormat.Full, infer_bonds=True))
    shapes = {key: inferred[key].shape for key in ("bonds", "angles", "dihedrals", "impropers")}
    assert shapes["bonds"] == (310, 2) and shapes["angles"] == (565, 3)
    assert shapes["dihedrals"][1] == 4 and shapes["impropers"][1] == 4
    assert all(inferred[key].dtype == np.uint64 for key in shapes)
    keys = list(inferred)
    assert keys.index("chain_ids") < keys.index("bonds") < keys.index("impropers") < keys.index("molecule_type")
    # Every inferred improper's centre is bonded to its three outer atoms.
    bonded = {tuple(b) for b in inferred["bonds"].tolist()}
    for a, c, b, d in inferred["impropers"].tolist():
        assert a < b < d and all((min(x, c), max(x, c)) in bonded for x in (a, b, d))

    both = k.parse_structure(path, k.OutputSpec(coord_format=k.CoordFormat.Full, infer_bonds=True,
                                                parameterize_md=True, force_field=FF14SB))
    np.testing.assert_array_equal(both["bonds"], inferred["bonds"])
    # Only dihedrals with a term are kept by the parameters.
    assert both["dihedrals"].shape[0] <= shapes["dihedrals"][0]
    assert list(both).index("bonds") == keys.index("bonds")

    # One atom: empty lists with their row shapes.
    single = write_file("one.pdb", _first_model(testdata, lambda l: l[12:16] == " N  " and l[22:26] == "   1"))
    r = k.parse_structure(single, k.OutputSpec(coord_format=k.CoordFormat.Full, infer_bonds=True))
    assert [r[key].shape for key in ("bonds", "angles", "dihedrals", "impropers")] == [(0, 2), (0, 3), (0, 4), (0, 4)]


def test_terminal_templates_and_hydrogen_naming(testdata):
    path = str(testdata / "structures" / "1l2y.pdb")
    capped = _parameterize(path, FF14SB, auto_terminal_caps=True)
    # Without the terminal templates three atoms have no template atom: refused
    # by default, left without parameters (and counted) when asked.
    with pytest.raises(ValueError, match=r"3 atoms would be left without parameters: atoms the template does not "
                                         r"name in 2 residues: ASN A 1 \(H2, H3\); SER A 20 \(OXT\)"):
        _parameterize(path, FF14SB, auto_terminal_caps=False)
    plain = _parameterize(path, FF14SB, auto_terminal_caps=False, missing_residue_mode=k.MissingResidueMode.SkipWarn)
    first_n = [i for i, (rid, name) in enumerate(zip(capped["atom_residue_ids"], capped["atom_names"]))
               if rid == 1 and name == "N"][0]
    assert capped["atom_types"][first_n] == "protein-N3"      # NASN
    assert plain["atom_types"][first_n] == "protein-N"        # ASN
    assert "OXT" in capped["atom_names"]
    oxt = capped["atom_names"].index("OXT")
    assert capped["atom_types"][oxt] == "protein-O2" and plain["atom_types"][oxt] == ""
    # The plain ASN template has one backbone H: H1 takes it, H2 and H3 stay unnamed;
    # OXT is not in the plain SER template. All three are atoms without a type.
    assert plain["num_parameterized"] == 304 - 3
    assert plain["num_skipped"] == 3 == sum(1 for t in plain["atom_types"] if not t)
    assert capped["charges"].sum() == pytest.approx(1.0, abs=1e-4)  # Trp-cage: net charge +1


def test_hydrogens_named_after_the_template_by_position(testdata, write_file):
    # Rename backbone H of residue 2 to HX: it is named through its nearest heavy atom (N).
    # (HN itself is CHARMM's name for H and is read as H before parameterisation.)
    text = _first_model(testdata).replace("  H   LEU A   2", "  HX  LEU A   2")
    assert "  HX  LEU A   2" in text
    r = _parameterize(write_file("hn.pdb", text), FF14SB)
    i = r["atom_names"].index("HX")
    assert r["atom_types"][i] == "protein-H" and r["charges"][i] == pytest.approx(0.2719, abs=1e-4)
    assert r["num_parameterized"] == 304


def test_missing_templates_by_mode(testdata, write_file):
    text = _first_model(testdata).replace("TRP A   6", "XYZ A   6")
    path = write_file("xyz.pdb", text)
    with pytest.raises(ValueError) as e:
        _parameterize(path, FF14SB)
    assert str(e.value).startswith("Parameterization failed: Missing residue template: 24 atoms would be left "
                                   "without parameters: no template for 1 residue: XYZ A 6 (24 atoms). ")
    # The closest match of a residue without any template is no match at all.
    with pytest.raises(ValueError, match=r"ClosestMatch has no closest template for 24 atoms: .*XYZ A 6"):
        _parameterize(path, FF14SB, missing_residue_mode=k.MissingResidueMode.ClosestMatch)
    # GAFF typing takes whole molecules only: a residue inside the chain is refused.
    with pytest.raises(ValueError, match=r"GAFF typing cannot parameterise 1 residue: XYZ A 6 \(bonded to "):
        _parameterize(path, FF14SB, missing_residue_mode=k.MissingResidueMode.GaffFallback)
    for mode in (k.MissingResidueMode.SkipWarn,):
        r = _parameterize(path, FF14SB, missing_residue_mode=mode)
        idx = [i for i, rid in enumerate(r["atom_residue_ids"]) if rid == 6]
        assert r["num_skipped"] == len(idx) == 24
        assert r["num_parameterized"] == 304 - 24
        elements = [n[0] for n in (r["atom_names"][i] for i in idx)]
        expect = {"C": (0.34, 0.36), "N": (0.325, 0.71), "O": (0.296, 0.88), "H": (0.1069, 0.065)}
        for i, el in zip(idx, elements):
            assert (r["sigmas"][i], r["epsilons"][i]) == pytest.approx(expect[el])
            assert r["charges"][i] == 0 and r["atom_types"][i] == ""


def test_parameterisation_stage_errors_and_log(testdata, tmp_path, caplog):
    import logging

    path = str(testdata / "structures" / "1l2y.pdb")
    with pytest.raises(ValueError, match=r"^Force field parsing failed: IO error: No such file or directory"):
        _parameterize(path, str(tmp_path / "absent.xml"))
    # A NUL in the name must not cut it short to a file that exists.
    for load in (lambda p: _parameterize(path, p), k.load_forcefield):
        with pytest.raises(ValueError, match=r"^Force field parsing failed: IO error: file name contained an "
                                             r"unexpected NUL byte$"):
            load(FF14SB + "\0.bak")
    with caplog.at_level(logging.INFO, logger="kalvane.pipeline.preparation"):
        _parameterize(path, FF14SB)
    assert ("kalvane.pipeline.preparation", "Parameterized 304/304 atoms. Max terms: proper=4, improper=1") in {
        (rec.name, rec.getMessage()) for rec in caplog.records}


def test_cmap_sites_need_peptide_bonds_on_both_sides(testdata, write_file):
    whole = _parameterize(str(testdata / "structures" / "1l2y.pdb"), FF19SB)
    assert whole["cmap_torsions"].shape == (18, 5) and whole["cmap_indices"].dtype == np.uint64
    assert whole["cmap_energy_grids"].shape[1:] == (24, 24)
    # Without residue 10, residues 9 and 11 are no longer linked to each other:
    # neither gets a map, while 8 and 12 keep theirs.
    gap = write_file("gap.pdb", _first_model(testdata, lambda l: l[22:26] != "  10"))
    r = _parameterize(gap, FF19SB)
    centres = sorted(r["atom_residue_ids"][int(t[2])] for t in r["cmap_torsions"])
    assert centres == [2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 15, 16, 17, 18, 19]


def test_empty_parameter_lists_keep_the_inferred_terms(testdata, tmp_path):
    """With no improper parameters, `impropers` stays the inferred list."""
    with open(FF14SB) as f:
        text = "".join(line for line in f if "<Improper " not in line)
    ff = tmp_path / "no_impropers.xml"
    ff.write_text(text)
    path = str(testdata / "structures" / "1l2y.pdb")
    inferred = k.parse_structure(path, k.OutputSpec(coord_format=k.CoordFormat.Full, infer_bonds=True))
    r = _parameterize(path, str(ff), infer_bonds=True)
    assert "improper_params" not in r
    np.testing.assert_array_equal(r["impropers"], inferred["impropers"])
    assert r["dihedral_params"].shape[0] == r["dihedrals"].shape[0]


def test_concurrent_loads_from_threads():
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(k.load_forcefield, [FF14SB, AMBER99SB] * 4))
    assert [r["num_residue_templates"] for r in results] == [78, 115] * 4


def test_deuterium_is_parameterised_as_hydrogen(testdata, tmp_path):
    # A deuterated file (element D, names D, DA, ...) gets the template hydrogens' values by
    # position, as hydrogen placement already treated D as hydrogen.
    lines = []
    for line in open(testdata / "structures" / "1l2y.pdb"):
        if line.startswith("ENDMDL"):
            break
        if line.startswith("ATOM"):
            lines.append(line.rstrip("\n").ljust(80))

    def deuterated(line):
        if line[76:78].strip() != "H":
            return line
        name = " D" + line[14:16] if line[12:14] == " H" else "D" + line[13:16]
        return line[:12] + name + line[16:76] + " D" + line[78:]

    plain, heavy = tmp_path / "h.pdb", tmp_path / "d.pdb"
    plain.write_text("\n".join(lines) + "\nEND\n")
    heavy.write_text("\n".join(deuterated(line) for line in lines) + "\nEND\n")
    spec = k.OutputSpec(coord_format=k.CoordFormat.Full, parameterize_md=True, force_field=FF14SB)
    h, d = k.parse_structure(str(plain), spec), k.parse_structure(str(heavy), spec)
    assert sum(1 for line in heavy.read_text().splitlines() if line[76:78] == " D") > 100
    assert d["num_skipped"] == h["num_skipped"] == 0
    np.testing.assert_array_equal(d["charges"], h["charges"])
