"""Hydrogen addition in parse_structure, checked against the hydrogens that real
files carry themselves and against OpenMM's Modeller.addHydrogens."""

import collections
import logging

import numpy as np
import pytest

import kalvane._kalvaner as k


def strip_hydrogens(path, first_model=True):
    """PDB text without hydrogen atoms (element column), optionally only model 1."""
    out = []
    for line in open(path):
        if first_model and line.startswith("ENDMDL"):
            break
        if line.startswith(("ATOM", "HETATM")):
            element = line[76:78].strip() or line[12:16].strip()[0]
            if element == "H":
                continue
        out.append(line)
    return "".join(out)


def file_atoms(path, first_model=True):
    """(residue number, atom name, element, xyz) of the atom records."""
    rows = []
    for line in open(path):
        if first_model and line.startswith("ENDMDL"):
            break
        if line.startswith(("ATOM", "HETATM")):
            rows.append((int(line[22:26]), line[12:16].strip(), line[76:78].strip() or line[12:16].strip()[0],
                         [float(line[30:38]), float(line[38:46]), float(line[46:54])]))
    return rows


def with_hydrogens(path, **options):
    spec = k.OutputSpec(coord_format=k.CoordFormat.Full, add_hydrogens=True, **options)
    d = k.parse_structure(path, spec)
    xyz = d["coordinates"].reshape(-1, 3)
    # The inputs carry no hydrogens: every hydrogen of the result was added.
    added = np.array([e.upper() == "H" for e in d["atom_elements"]])
    return d, xyz, added


def parents(xyz, added):
    """Index (into the full table) of the heavy atom nearest to each added hydrogen."""
    heavy = np.where(~added)[0]
    dist = np.linalg.norm(xyz[added][:, None] - xyz[heavy][None], axis=2)
    return heavy[dist.argmin(1)], dist.min(1)


@pytest.mark.parametrize("source", ["1l2y", "adk_open"])
def test_positions_match_the_files_own_hydrogens(testdata, write_file, source):
    if source == "1l2y":
        path = str(testdata / "structures" / "1l2y.pdb")
    else:
        path = pytest.importorskip("MDAnalysisTests.datafiles").PDB_small
    stripped = write_file(source + "_noh.pdb", strip_hydrogens(path))
    d, xyz, added = with_hydrogens(stripped)
    ref = np.array([r[3] for r in file_atoms(path) if r[2] == "H"])
    par, bond = parents(xyz, added)
    assert added.sum() > 0.6 * len(ref)
    # Heavy atoms are untouched and come back in residue order.
    heavy_in = {(r[0], tuple(np.round(r[3], 3))): r[1] for r in file_atoms(path) if r[2] != "H"}
    heavy_out = {(rid, tuple(np.round(p.astype(float), 3))): n
                 for rid, n, p, h in zip(d["atom_residue_ids"], d["atom_names"], xyz, added) if not h}
    assert heavy_in.keys() == heavy_out.keys()
    # Names as in the file, except CHARMM's names read as the standard ones (ILE CD, OT1/OT2).
    renamed = {(heavy_in[key], heavy_out[key]) for key in heavy_in if heavy_in[key] != heavy_out[key]}
    assert renamed <= {("CD", "CD1"), ("OT1", "O"), ("OT2", "OXT")}
    parent_el = np.array([d["atom_names"][p][0] for p in par])
    assert np.all((bond > 0.95) & (bond < np.where(parent_el == "S", 1.40, 1.12)))
    # Every added hydrogen sits where the file has one, up to rotor and
    # protonation differences.
    nearest = np.linalg.norm(xyz[added][:, None] - ref[None], axis=2).min(1)
    assert np.median(nearest) < 0.1
    assert np.mean(nearest < 0.5) > 0.8
    # Non-rotor sites (backbone N-H, alpha, methine and methylene C-H; not
    # methyl or NH3+ groups, which turn freely) agree closely.
    names = np.array(d["atom_names"])
    per_parent = collections.Counter(par.tolist())
    fixed = np.array([per_parent[p] < 3 for p in par])
    for site in ("CA", "CB", "N"):
        sel = (names[par] == site) & fixed
        close = nearest[sel] < 0.35
        assert close.mean() > 0.85, (site, close.mean())


def openmm_hydrogens(path):
    app = pytest.importorskip("openmm.app")
    unit = pytest.importorskip("openmm.unit")
    pdb = app.PDBFile(path)
    m = app.Modeller(pdb.topology, pdb.positions)
    m.delete([a for a in m.topology.atoms() if a.element is not None and a.element.symbol == "H"])
    m.delete([r for r in m.topology.residues() if r.name == "HOH"])
    m.addHydrogens(app.ForceField("amber14-all.xml"), pH=7.0)
    counts, names = collections.Counter(), {}
    for r in m.topology.residues():
        counts[(r.chain.id, int(r.id))] = sum(a.element.symbol == "H" for a in r.atoms())
        names[(r.chain.id, int(r.id))] = r.name
    xyz = np.array(m.positions.value_in_unit(unit.angstrom))
    is_h = np.array([a.element.symbol == "H" for a in m.topology.atoms()])
    return counts, names, xyz, is_h


@pytest.mark.parametrize("name", ["1aki", "1l2y"])
def test_counts_and_geometry_against_openmm(testdata, write_file, name):
    path = write_file(name + "_noh.pdb", strip_hydrogens(str(testdata / "structures" / (name + ".pdb"))))
    ref_counts, ref_names, ref_xyz, ref_h = openmm_hydrogens(path)
    d, xyz, added = with_hydrogens(path)
    ours = collections.Counter()
    oxt = set()
    for c, r, n, h in zip(d["chain_ids"], d["atom_residue_ids"], d["atom_names"], added):
        ours[(c, r)] += bool(h)
        if n == "OXT":
            oxt.add((c, r))
    # Same count in every residue (cystines without HG in both, the terminal
    # OXT a carboxylate in both).
    polymer = {(c, r) for c, r, m in zip(d["chain_ids"], d["atom_residue_ids"], d["molecule_type"]) if m == 0}
    assert set(ref_names) == polymer
    assert oxt
    for key, resname in ref_names.items():
        assert ours[key] == ref_counts[key], (key, resname)
    assert {"ARG", "TRP", "TYR", "LYS"} <= set(ref_names.values())
    # Bond lengths per parent element agree with the peer's within 0.03 A
    # (protein atom names start with their element).
    par, bond = parents(xyz, added)
    rpar, rbond = parents(ref_xyz, ref_h)
    ours_el = np.array([d["atom_names"][p][0] for p in par])
    ref_el = np.array(ref_elements(path, ref_xyz, rpar))
    for e in "CNO":
        assert abs(np.median(bond[ours_el == e]) - np.median(rbond[ref_el == e])) < 0.03, e


def ref_elements(path, ref_xyz, rpar):
    """Element of each parent atom in the peer's output (heavy atoms keep their input coordinates)."""
    table = {tuple(np.round(r[3], 2)): r[2] for r in file_atoms(path)}
    return [table.get(tuple(np.round(ref_xyz[p], 2)), "?") for p in rpar]


def test_relaxation_moves_only_rotors_and_removes_clashes(testdata, write_file, monkeypatch):
    path = write_file("1aki_noh.pdb", strip_hydrogens(str(testdata / "structures" / "1aki.pdb")))
    d0, x0, h0 = with_hydrogens(path)
    d1, x1, h1 = with_hydrogens(path, relax_hydrogens=True)
    # Placement and relaxation give the same atoms whatever the number of workers.
    for threads in ("1", "3"):
        monkeypatch.setenv("KALVANE_NUM_THREADS", threads)
        dt, xt, _ = with_hydrogens(path, relax_hydrogens=True)
        assert dt["atom_names"] == d1["atom_names"]
        np.testing.assert_array_equal(xt, x1)
    monkeypatch.delenv("KALVANE_NUM_THREADS")
    assert d0["atom_names"] == d1["atom_names"]
    np.testing.assert_array_equal(x0[~h0], x1[~h1])
    moved = np.linalg.norm(x0 - x1, axis=1) > 1e-3
    assert moved.any()
    par, bond0 = parents(x0, h0)
    _, bond1 = parents(x1, h1)
    np.testing.assert_allclose(bond0, bond1, atol=1e-3)  # rigid turns
    names = np.array(d0["atom_names"])
    # Only hydrogens on single-heavy-neighbour centres turn: never C-alpha H, and
    # of the backbone nitrogens only the N-terminal NH3+.
    moved_par = par[moved[h0]]
    assert {"CB", "OG", "NZ"} <= set(names[moved_par]) and "CA" not in set(names[moved_par])
    first = min(d0["atom_residue_ids"])
    assert all(d0["atom_residue_ids"][p] == first for p in moved_par if names[p] == "N")

    def contacts(x, h):
        # Protein hydrogens against protein atoms (waters are not relaxed).
        protein = np.array([mt == 0 for mt in d0["molecule_type"]])
        rows = protein[h]
        hx = x[h][rows]
        p = par[rows]
        dist = np.linalg.norm(hx[:, None] - x[None], axis=2)
        # Exclude the parent and atoms bonded to it (1-2 and 1-3 partners).
        dist[np.linalg.norm(x[p][:, None] - x[None], axis=2) < 1.75] = np.inf
        dist[:, ~protein] = np.inf
        return np.sort(dist[:, h].min(1)), np.sort(dist[:, ~h].min(1))

    hh0, hx0 = contacts(x0, h0)
    hh1, hx1 = contacts(x1, h1)
    # The unrelaxed set has H-H clashes between rotors; afterwards the closest
    # pair is two stacked arginine NH2 groups of the crystal (1.41 A: the
    # guanidinium stays planar, it is not a rotor), and the closest hydrogen to a
    # heavy atom is a short hydrogen bond (1.66 A) once that arginine pair
    # (1.51 A) is set aside.
    assert hh0[0] <= hh1[0] and hh1[0] > 1.4
    assert (hh1 < 1.9).sum() < (hh0 < 1.9).sum()
    assert hx1[0] > 1.5 and hx1[2] > 1.6 and (hx1 < 2.2).sum() <= (hx0 < 2.2).sum()


def test_pipeline_order_logging_and_options(testdata, write_file, caplog):
    rows = [l for l in strip_hydrogens(str(testdata / "structures" / "1l2y.pdb")).splitlines()
            if l.startswith("ATOM")]
    # Chain B written first: after hydrogens the atoms of chain A come first.
    first = [l for l in rows if int(l[22:26]) <= 3]
    b = [l[:21] + "B" + l[22:30] + "%8.3f" % (float(l[30:38]) + 30.0) + l[38:] for l in first]
    a = [l[:21] + "A" + l[22:] for l in first]
    path = write_file("ba.pdb", "\n".join(b + a) + "\nEND\n")
    caplog.set_level(logging.INFO, logger="kalvane.prep.hydrogens")
    caplog.set_level(logging.DEBUG, logger="kalvane.pipeline.preparation")  # the handler level follows the last call
    d, xyz, added = with_hydrogens(path, relax_hydrogens=True, relax_max_iterations=2)
    chains = d["chain_ids"]
    assert chains == sorted(chains) and chains[0] == "A"
    text = caplog.text
    assert "Calling add_hydrogens_with_relax. relax=true, max_iter=Some(2)" in text
    assert f"Added {added.sum()} hydrogens to reference model" in text
    assert "Rebuilding topology for contiguous residue ranges..." in text
    assert f"Relaxed {added.sum()} hydrogen positions in 2 iterations (energy: " in text
    # Both chains get identical sets.
    n_a = sum(1 for c, h in zip(chains, added) if c == "A" and h)
    assert n_a * 2 == added.sum()
    # ph=None equals ph=7.0; hydrogens appear in the Atom37 stack of several models.
    same = [with_hydrogens(path, ph=p)[1] for p in (None, 7.0)]
    np.testing.assert_array_equal(*same)
    # Atom37 stack of several models: hydrogens added to every model leave the
    # heavy-atom grids of all models as they were.
    nmr = write_file("nmr_noh.pdb", strip_hydrogens(str(testdata / "structures" / "1l2y.pdb"), first_model=False))
    stack = k.parse_structure(nmr, k.OutputSpec(models=[1, 2, 3], add_hydrogens=True))
    plain = k.parse_structure(nmr, k.OutputSpec(models=[1, 2, 3]))
    assert stack["coordinates"].shape == plain["coordinates"].shape == (3, 20, 37, 3)
    np.testing.assert_array_equal(stack["coordinates"], plain["coordinates"])
    np.testing.assert_array_equal(stack["atom_mask"], plain["atom_mask"])


def test_water_and_isolated_atoms(write_file, caplog):
    # A water gets its two hydrogens (H-O-H 104.5 degrees), ammonia three, a
    # xenon atom none; an ammonia whose atom name its component does not know
    # gets none, with a warning.
    pdb = ("HETATM    1  O   HOH A 101       0.000   0.000   0.000  1.00  0.00           O\n"
           "HETATM    2  N   NH3 A 102       5.000   0.000   0.000  1.00  0.00           N\n"
           "HETATM    3  XE  XE  A 103      10.000   0.000   0.000  1.00  0.00          XE\n"
           "HETATM    4  N1  NH3 A 104      15.000   0.000   0.000  1.00  0.00           N\n")
    path = write_file("lone.pdb", pdb + "END\n")
    caplog.set_level(logging.WARNING, logger="kalvane.prep.hydrogens")
    d, xyz, added = with_hydrogens(path, remove_solvent=False, include_hetatm=True)
    par, bond = parents(xyz, added)
    assert [d["atom_names"][p] for p in par] == ["O"] * 2 + ["N"] * 3
    np.testing.assert_allclose(bond[:2], 0.957, atol=0.01)
    np.testing.assert_allclose(bond[2:], 1.01, atol=0.01)
    h1, h2 = xyz[added][:2] - xyz[par[0]]
    assert abs(np.degrees(np.arccos(h1 @ h2 / np.linalg.norm(h1) / np.linalg.norm(h2))) - 104.5) < 0.5
    assert "NH3 has atoms its dictionary component does not name (N1)" in caplog.text


@pytest.mark.parametrize("ph, per_site", [
    (7.0, {"NZ": 3}),                        # LYS charged, ASP/GLU carboxylates
    (4.0, {"NZ": 3, "OD2": 1, "OE2": 1}),    # ASH/GLH: one hydrogen on the second oxygen
    (11.0, {"NZ": 2}),                       # LYN neutral
])
def test_titratable_sites_follow_protonation(testdata, ph, per_site):
    path = str(testdata / "structures" / "1aki.pdb")
    residues = {(r[0], n) for r in [(l[22:26], l[17:20]) for l in open(path) if l.startswith("ATOM")] for n in [r[1]]}
    count = collections.Counter(name for _, name in residues)
    owner = {"NZ": "LYS", "OD2": "ASP", "OE2": "GLU"}
    d, xyz, added = with_hydrogens(path, ph=ph)
    par, _ = parents(xyz, added)
    names = collections.Counter(d["atom_names"][p] for p in par)
    for site in ("NZ", "OD1", "OD2", "OE1", "OE2"):
        expected = per_site.get(site, 0) * count[owner.get(site, "")]
        assert names[site] == expected, (site, names[site], expected)


def test_import_loads_the_fragment_library_once():
    import subprocess
    import sys

    code = ("import logging; logging.basicConfig(level=logging.DEBUG, format='%(name)s|%(message)s'); "
            "import kalvane._kalvaner")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stderr
    lines = out.splitlines()
    starting = lines.index("kalvane.bindings.module|init_fragment_library: starting...")
    loaded = [i for i, l in enumerate(lines) if l.startswith("kalvane.geometry.fragment_library|Loaded fragment library with ")]
    done = lines.index("kalvane.bindings.module|init_fragment_library: done")
    assert len(loaded) == 1 and starting < loaded[0] < done
    assert int(lines[loaded[0]].split()[-2]) > 50


@pytest.mark.parametrize("occupancy_a, occupancy_b, kept", [("1.00", "1.00", "A"), ("0.40", "0.60", "B")])
def test_hydrogens_see_one_conformer(testdata, write_file, occupancy_a, occupancy_b, kept):
    # Residue 2 written twice as conformers A and B, B moved by 0.5 A. Hydrogens are placed
    # on one conformer only: the one of the higher summed occupancy (the first on a tie),
    # exactly as on a file that holds that conformer alone.
    lines = strip_hydrogens(str(testdata / "structures" / "1l2y.pdb")).splitlines()
    out, only_kept = [], []
    for l in lines:
        if l.startswith("ATOM") and int(l[22:26]) == 2:
            a = l[:16] + "A" + l[17:54] + "%6s" % occupancy_a + l[60:]
            b = l[:16] + "B" + l[17:30] + "%8.3f" % (float(l[30:38]) + 0.5) + l[38:54] + "%6s" % occupancy_b + l[60:]
            out += [a, b]
            only_kept.append(a if kept == "A" else b)
        else:
            out.append(l)
            only_kept.append(l)
    alt = with_hydrogens(write_file("alt.pdb", "\n".join(out) + "\n"))
    single = with_hydrogens(write_file("single.pdb", "\n".join(only_kept) + "\n"))
    d, xyz, added = alt
    keys = list(zip(d["atom_residue_ids"], d["atom_names"]))
    assert len(keys) == len(set(keys))  # no atom twice
    assert keys == list(zip(single[0]["atom_residue_ids"], single[0]["atom_names"]))
    np.testing.assert_allclose(xyz, single[1], atol=1e-4)
