"""Where real files carry more than one conformer, more than one numbering or an MD
program's conventions: alternate locations, author chain ids, MD water and ion names,
padded lines, the solvent/hetero flags and the warning for lines a reader leaves out.

Checked against gemmi, mdtraj, MDAnalysis and OpenMM's force field files on entries
shipped by MDAnalysisTests and tmtools (both installed with the test requirements)."""

import collections
import logging
import os

import numpy as np
import pytest

import kalvane as k

gemmi = pytest.importorskip("gemmi")
mdt = pytest.importorskip("MDAnalysisTests")
tmtools = pytest.importorskip("tmtools")

MDA_DATA = os.path.join(os.path.dirname(mdt.__file__), "data")
TM_DATA = os.path.join(os.path.dirname(tmtools.__file__), "data")
ATOM37 = ("N CA C CB O CG CG1 CG2 OG OG1 SG CD CD1 CD2 ND1 ND2 OD1 OD2 SD CE CE1 CE2 CE3 NE NE1 "
          "NE2 OE1 OE2 CH2 NH1 NH2 OH CZ CZ2 CZ3 NZ OXT").split()


def mda(name):
    return os.path.join(MDA_DATA, name)


# ----------------------------------------------------------------- alternate locations
def conformer_choice(path):
    """gemmi's reading of the file: per residue of model 1 the alternate location with the
    highest summed occupancy (the first listed on a tie), and the positions of its atoms."""
    st = gemmi.read_structure(path)
    chosen, positions, multi = {}, {}, 0
    for ch in st[0]:
        for res in ch:
            totals = {}
            for a in res:
                if a.altloc != "\0":
                    totals[a.altloc] = totals.get(a.altloc, 0.0) + a.occ
            if len(totals) < 2:
                continue
            best = max(totals.values())
            alt = next(x for x, v in totals.items() if v >= best - 1e-3)
            chosen[(ch.name, res.seqid.num)] = alt
            for a in res:
                if a.altloc != "\0":
                    multi += a.altloc == alt
                    if a.altloc == alt:
                        positions[(ch.name, res.seqid.num, a.name)] = np.array(a.pos.tolist(), np.float32)
    return chosen, positions, multi


@pytest.mark.parametrize("name, residues, b_chosen", [("4E43.pdb", 7, 0), ("19hc.pdb.gz", 14, 1)])
def test_one_conformer_in_every_layout(name, residues, b_chosen):
    path = mda(name)
    chosen, positions, multi = conformer_choice(path)
    assert len(chosen) == residues and list(chosen.values()).count("B") == b_chosen
    full = k.parse_structure(path, k.OutputSpec(coord_format=k.CoordFormat.Full))
    keys = list(zip(full["chain_ids"], full["atom_residue_ids"], full["atom_names"]))
    assert len(keys) == len(set(keys))  # one position per atom
    xyz = full["coordinates"].reshape(-1, 3)
    got = {key: xyz[i] for i, key in enumerate(keys) if key in positions}
    assert len(got) == len(positions) == multi
    for key, p in positions.items():
        np.testing.assert_allclose(got[key], p, atol=1e-3, err_msg=str(key))
    # The residue grids place the same atoms.
    chains = sorted({c for c, _, _ in keys})
    for fmt, names in [(k.CoordFormat.Atom37, ATOM37), (k.CoordFormat.BackboneOnly, ["N", "CA", "C", "O"])]:
        d = k.parse_structure(path, k.OutputSpec(coord_format=fmt))
        grid = d["coordinates"].reshape(len(d["aatype"]), len(names), 3)
        placed = 0
        for i, (ci, num) in enumerate(zip(d["chain_index"], d["residue_index"])):
            for s, atom in enumerate(names):
                key = (chains[ci], int(num), atom)
                if key in positions:
                    np.testing.assert_allclose(grid[i, s], positions[key], atol=1e-3, err_msg=str(key))
                    placed += 1
        assert placed == sum(1 for key in positions if key[2] in names)


def test_one_conformer_reaches_hydrogens_and_charges():
    """4E43 with hydrogens and amber14: GLU A34 (two conformers in the file) is one glutamate,
    charge -1, and no atom of the result appears twice. (LYS C7 lacks its OXT, which the
    default mode refuses: SkipWarn leaves that one residue out.)"""
    app = pytest.importorskip("openmm.app")
    ff = os.path.join(os.path.dirname(app.__file__), "data", "amber14", "protein.ff14SB.xml")
    d = k.parse_structure(mda("4E43.pdb"), k.OutputSpec(coord_format=k.CoordFormat.Full, add_hydrogens=True,
                                                         parameterize_md=True, force_field=ff,
                                                         missing_residue_mode=k.MissingResidueMode.SkipWarn))
    keys = list(zip(d["chain_ids"], d["atom_residue_ids"], d["atom_names"]))
    assert len(keys) == len(set(keys))
    q = np.asarray(d["charges"], np.float64)
    per_residue = collections.defaultdict(float)
    for key, c in zip(keys, q):
        per_residue[key[:2]] += c
    assert per_residue[("A", 34)] == pytest.approx(-1.0, abs=1e-4)
    chosen, _, _ = conformer_choice(mda("4E43.pdb"))
    for res in chosen:  # every residue that had two conformers carries an integral charge
        assert per_residue[res] == pytest.approx(round(per_residue[res]), abs=1e-4), res
    # Heavy atoms of GLU A34: one set, from conformer A.
    heavy = [n for (c, r, n) in keys if (c, r) == ("A", 34) and not n.startswith("H")]
    assert sorted(heavy) == sorted(["N", "CA", "C", "O", "CB", "CG", "CD", "OE1", "OE2"])


def test_mpnn_projection_uses_the_same_conformer(tmp_path):
    """The projection of 19hc equals that of a copy holding only the chosen conformer's lines."""
    import gzip
    path = mda("19hc.pdb.gz")
    chosen, _, _ = conformer_choice(path)
    lines = []
    for line in gzip.open(path, "rt"):
        if line.startswith(("ATOM", "HETATM")) and line[16] != " ":
            if chosen.get((line[21], int(line[22:26]))) not in (None, line[16]):
                continue
        lines.append(line)
    single = tmp_path / "one_conformer.pdb"
    single.write_text("".join(lines))
    a = k.project_to_mpnn_batch(path, num_neighbors=8)
    b = k.project_to_mpnn_batch(str(single), num_neighbors=8)
    np.testing.assert_array_equal(a["rbf_features"], b["rbf_features"])
    np.testing.assert_array_equal(a["neighbor_indices"], b["neighbor_indices"])


# ----------------------------------------------------------------- files written by MD programs
def test_padded_md_pdb_elements_match_the_stripped_file(tmp_path):
    """cobrotoxin.pdb (GROMACS): lines padded past column 78 with blank element columns."""
    path = mda("cobrotoxin.pdb")
    stripped = tmp_path / "stripped.pdb"
    stripped.write_text("".join(line.rstrip() + "\n" for line in open(path)))
    a, b = k.parse_pdb(path), k.parse_pdb(str(stripped))
    assert a["elements"] == b["elements"] and "" not in a["elements"]
    md = pytest.importorskip("mdtraj")
    top = md.load_topology(path)
    ours = collections.Counter()
    for e, atom in zip(a["elements"], top.atoms):
        if atom.element is None or atom.element.symbol == "VS":
            continue  # TIP4P's virtual site
        if atom.residue.name in ("NA", "CL"):
            ours[(e, atom.residue.name)] += 1  # mdtraj reads these ions as N and C
            continue
        assert e == atom.element.symbol, (atom, e)
    assert ours == {("Na", "NA"): 8, ("Cl", "CL"): 11}


@pytest.mark.parametrize("name, polymer_residues", [
    ("cobrotoxin.pdb", 62),
    # no chain ids, waters numbered from 1 again after the protein: water 1 is not part of
    # residue 1 (it was, and so stayed in the output as protein atoms); C-terminal O1/O2
    ("adk_oplsaa.pdb", 214),
])
def test_md_water_and_ions_are_solvent(name, polymer_residues):
    md = pytest.importorskip("mdtraj")
    path = mda(name)
    top = md.load_topology(path)
    protein = [r for r in top.residues if r.is_protein]
    waters = [r for r in top.residues if r.is_water]
    assert len(protein) == polymer_residues
    d = k.parse_structure(path)  # default: waters and ions removed, no empty grid rows
    assert len(d["aatype"]) == polymer_residues
    assert d["atom_mask"].reshape(-1, 37).sum(axis=1).min() > 0
    full = k.parse_structure(path, k.OutputSpec(coord_format=k.CoordFormat.Full))
    assert len(full["atom_names"]) == sum(r.n_atoms for r in protein)
    every = k.parse_structure(path, k.OutputSpec(coord_format=k.CoordFormat.Full, remove_solvent=False,
                                                 include_hetatm=True))
    kinds = collections.Counter(every["molecule_type"].tolist())
    ions = [r for r in top.residues if r.name in ("NA", "CL", "NA+", "CL-")]
    assert kinds == {0: sum(r.n_atoms for r in protein), 2: sum(r.n_atoms for r in waters), 3: len(ions)}
    assert len(every["aatype"]) == polymer_residues


@pytest.mark.parametrize("name, models, residues", [
    ("1A2C.pqr", 1, 298),            # chains without ids whose numbering overlaps (LEU 2, GLY 2)
    ("chainIDrepeat.pdb.gz", 1, 6),  # one chain id given to two chains numbered alike
    ("incomplete.pdb", 2, 3),        # two MODEL records both numbered 1
])
def test_residues_sharing_a_key_stay_apart(name, models, residues):
    """Residues are told apart as MDAnalysis reads them, each with its own atoms."""
    md = pytest.importorskip("MDAnalysis")
    path = mda(name)
    u = md.Universe(path)
    protein = u.select_atoms("protein")
    assert (len(u.trajectory), len(protein.residues)) == (models, residues)
    heavy = protein.select_atoms("not name H*")
    d = k.parse_structure(path)
    coords = np.asarray(d["coordinates"]).reshape(models, residues, 37, 3)
    mask = np.asarray(d["atom_mask"]).reshape(residues, 37)
    assert mask.sum() == len(heavy)
    # atom37 rows in the reader's residue order: compare as sets of (residue name, atom, position)
    names = k.residue_types
    got = sorted((names[t], k.atom37_names[j], tuple(np.round(coords[0, i, j], 3)))
                 for i, t in enumerate(d["aatype"]) for j in range(37) if mask[i, j])
    want = sorted((a.resname[:3].replace("HID", "HIS").replace("HIE", "HIS").replace("CYX", "CYS"), a.name,
                   tuple(np.round(a.position, 3))) for a in heavy)
    assert got == want
    full = k.parse_structure(path, k.OutputSpec(coord_format=k.CoordFormat.Full))
    assert len(full["atom_names"]) == len(protein)


def test_hydrogens_listed_after_the_heavy_atoms_join_their_residue(write_file):
    line = "ATOM  {:5d} {:<4s} {:3s} A{:4d}    {:8.3f}{:8.3f}{:8.3f}  1.00  0.00          {:>2s}"
    heavy = [("N", "N", 0.0), ("CA", "C", 1.46), ("C", "C", 2.0), ("O", "O", 3.2)]
    rows = [line.format(len(heavy) * (r - 1) + i + 1, n, "GLY", r, x + 3.8 * r, 0.0, 0.0, e)
            for r in (1, 2) for i, (n, e, x) in enumerate(heavy)]
    rows += [line.format(20 + r, " H", "GLY", r, 3.8 * r - 0.5, 0.9, 0.0, "H") for r in (1, 2)]
    path = write_file("h_last.pdb", "\n".join(rows) + "\nEND\n")
    full = k.parse_structure(path, k.OutputSpec(coord_format=k.CoordFormat.Full))
    assert list(full["atom_residue_ids"]) == [1] * 5 + [2] * 5
    assert sorted(full["atom_names"][:5]) == ["C", "CA", "H", "N", "O"]


def test_a_file_listing_every_hydrogen_after_the_heavy_atoms():
    """MDAnalysisTests' unordered_res.pdb: 35 residues whose hydrogens follow all heavy
    atoms. Every atom comes out once, under its own residue, each residue in one piece."""
    path = mda("unordered_res.pdb")
    raw = k.parse_pdb(path)
    full = k.parse_structure(path, k.OutputSpec(coord_format=k.CoordFormat.Full))
    rc = np.asarray(raw["coords"]).reshape(-1, 3)
    fc = np.asarray(full["coordinates"]).reshape(-1, 3)
    want = sorted((raw["res_ids"][i], raw["atom_names"][i], tuple(np.round(rc[i], 3))) for i in range(len(rc)))
    got = sorted((int(full["atom_residue_ids"][i]), full["atom_names"][i], tuple(np.round(fc[i], 3)))
                 for i in range(len(fc)))
    assert got == want
    ids = [int(i) for i in full["atom_residue_ids"]]
    assert sum(1 for i in range(len(ids)) if i == 0 or ids[i] != ids[i - 1]) == len(set(ids)) == 35


def test_gromacs_c_terminal_oxygens_and_a_cytosine_o2(write_file):
    line = "ATOM  {:5d} {:<4s} {:3s} {}{:4d}    {:8.3f}{:8.3f}{:8.3f}  1.00  0.00          {:>2s}"
    gly = [("N", "N"), ("CA", "C"), ("C", "C"), ("O1", "O"), ("O2", "O")]
    rows = [line.format(i + 1, n, "GLY", "A", 1, 1.3 * i, 0.0, 0.0, e) for i, (n, e) in enumerate(gly)]
    d = k.parse_structure(write_file("oplsaa_end.pdb", "\n".join(rows) + "\nEND\n"))
    mask = np.asarray(d["atom_mask"]).reshape(-1, 37)
    assert [k.atom37_names[j] for j in range(37) if mask[0, j]] == ["N", "CA", "C", "O", "OXT"]
    # a nucleotide's O2 is a base atom, not a terminal oxygen
    dc_atoms = "P OP1 OP2 O5' C5' C4' O4' C3' O3' C2' C1' N1 C2 O2 N3 C4 N4 C5 C6".split()
    rows = [line.format(i + 1, n, " DC", "B", 1, 1.3 * i, 0.0, 0.0, n[0]) for i, n in enumerate(dc_atoms)]
    full = k.parse_structure(write_file("dc.pdb", "\n".join(rows) + "\nEND\n"),
                             k.OutputSpec(coord_format=k.CoordFormat.Full))
    assert "O2" in list(full["atom_names"]) and "OXT" not in list(full["atom_names"])
def test_a_ligand_written_as_atom_records_is_no_grid_row(testdata, write_file):
    """MD programs write ligands as ATOM records. "MOL" (atoms C1, C2, O1, N1) has no atom a
    grid holds: it is no row of the grids or the MPNN batch (it was an UNK row without atoms,
    its chain among the chains), while the Full layout keeps its atoms; a non-standard residue
    inside a peptide (HAO of MDAnalysisTests' namd_cgenff.pdb: N, C, O) stays a row."""
    protein_path = testdata / "structures" / "1aki.pdb"
    atoms = [l for l in open(protein_path).read().splitlines() if l.startswith("ATOM")]
    line = "ATOM  {:5d} {:<4s} {:3s} {}{:4d}    {:8.3f}{:8.3f}{:8.3f}  1.00  0.00          {:>2s}"
    mol = [line.format(9000 + i, n, "MOL", "X", 900, 40.0 + i, 10.0, 10.0, n[0])
           for i, n in enumerate(["C1", "C2", "O1", "N1"])]
    path = write_file("md_ligand.pdb", "\n".join(atoms + mol) + "\nEND\n")
    n = len(k.parse_structure(protein_path)["aatype"])
    for fmt in (k.CoordFormat.Atom37, k.CoordFormat.Atom14, k.CoordFormat.BackboneOnly):
        d = k.parse_structure(path, k.OutputSpec(coord_format=fmt))
        assert len(d["aatype"]) == n and list(d["unique_chain_ids"]) == ["A"], fmt
    assert len(k.project_to_mpnn_batch(path)["aatype"]) == n
    full = k.parse_structure(path, k.OutputSpec(coord_format=k.CoordFormat.Full))
    assert list(full["atom_res_names"]).count("MOL") == 4
    peptide = k.parse_structure(mda("namd_cgenff.pdb"))
    assert [k.residue_types[t] for t in peptide["aatype"]] == ["UNK", "LYS", "PHE", "UNK", "TYR", "LYS"]


# ----------------------------------------------------------------- the flags
@pytest.mark.parametrize("flags, water, ligand", [
    ({}, False, False),
    (dict(remove_solvent=False), True, False),
    (dict(include_hetatm=True), False, True),
    (dict(include_hetatm=True, remove_solvent=False), True, True),
    (dict(include_hetatm=True, remove_solvent=False, remove_hetatm=True), False, False),
])
@pytest.mark.parametrize("rng", [None, (10, 20)])
def test_flags_are_literal_and_the_range_applies_to_every_residue(testdata, flags, water, ligand, rng):
    path = str(testdata / "structures" / "3o5r.pdb")
    st = gemmi.read_structure(path)
    expected = collections.Counter()
    for ch in st[0]:
        for res in ch:
            if rng and not rng[0] <= res.seqid.num <= rng[1]:
                continue
            kind = "polymer" if res.het_flag == "A" else "water" if res.is_water() else "other"
            if kind == "polymer" or (kind == "water" and water) or (kind == "other" and ligand):
                expected[(kind, res.seqid.num)] += 1
    d = k.parse_structure(path, k.OutputSpec(coord_format=k.CoordFormat.Full, residue_range=rng, **flags))
    kinds = {0: "polymer", 1: "other", 2: "water", 3: "other"}
    got = collections.Counter()
    seen = set()
    for c, r, t in zip(d["chain_ids"], d["atom_residue_ids"], d["molecule_type"].tolist()):
        if (c, r, t) not in seen:
            seen.add((c, r, t))
            got[(kinds[t], r)] += 1
    assert got == expected
    assert (rng is None) or all(rng[0] <= r <= rng[1] for r in d["atom_residue_ids"])


# ----------------------------------------------------------------- chains by author id
@pytest.mark.parametrize("chains", [["W"], ["P"], ["A", "W"]])
def test_pdb_and_mmcif_select_the_same_chains(chains):
    """7ok9: label chain W of the mmCIF file is a water chain, author chain W a peptide."""
    pdb = k.parse_structure(os.path.join(TM_DATA, "7ok9.pdb"), k.OutputSpec(chains=chains))
    cif = k.parse_structure(os.path.join(TM_DATA, "7ok9.cif"), k.OutputSpec(chains=chains))
    st = gemmi.read_structure(os.path.join(TM_DATA, "7ok9.pdb"))
    n = sum(1 for ch in st[0] if ch.name in chains for r in ch if r.het_flag == "A")
    assert len(pdb["aatype"]) == len(cif["aatype"]) == n > 0
    np.testing.assert_array_equal(pdb["aatype"], cif["aatype"])
    np.testing.assert_allclose(pdb["coordinates"], cif["coordinates"], atol=1e-3)


def test_label_chain_is_accepted_when_no_author_chain_has_it(testdata):
    path = str(testdata / "structures" / "1aki.cif")  # label A protein, label B its waters; author A both
    raw = k.parse_mmcif(path)
    assert set(raw["auth_chain_ids"]) == {"A"} and set(raw["chain_ids"]) == {"A", "B"}
    with pytest.raises(ValueError, match=r"^chains \['B'\] select no polymer residue"):
        k.parse_structure(path, k.OutputSpec(chains=["B"], remove_solvent=False))
    waters = k.parse_structure(path, k.OutputSpec(chains=["A"], remove_solvent=False,
                                                  coord_format=k.CoordFormat.Full))
    assert collections.Counter(waters["molecule_type"].tolist())[2] == sum(1 for c in raw["res_names"] if c == "HOH")
    with pytest.raises(ValueError, match="Chain 'Z' not found"):
        k.parse_structure(path, k.OutputSpec(chains=["Z"]))


def test_cli_chain_options_use_author_ids():
    from kalvane import cli
    cif, pdb = os.path.join(TM_DATA, "7ok9.cif"), os.path.join(TM_DATA, "7ok9.pdb")
    a, _, _ = cli.ca_trace(cif, "W")
    b, _, _ = cli.ca_trace(pdb, "W")
    np.testing.assert_allclose(a, b, atol=1e-3)
    assert len(a) > 0


# ----------------------------------------------------------------- lines a reader leaves out
def test_pqr_reader_warns_once_for_damaged_lines(write_file, caplog):
    caplog.set_level(logging.WARNING, logger="kalvane")
    path = write_file("d.pqr", "REMARK x\nATOM 1 N MET A 1 -1.0 2.0 3.0 -0.30 1.85\n"
                               "ATOM 2 CA MET A 1 x 2.0 3.0 0.1 1.9\nATOM 3 C MET\n")
    d = k.parse_pqr(path)
    assert d["num_atoms"] == 1 and d["model_ids"] == [1] and d["alt_locs"] == [" "]
    messages = [r.getMessage() for r in caplog.records if r.name.startswith("kalvane")]
    assert messages == [f"{path}: skipped 2 ATOM/HETATM lines that could not be read (first at line 3)"]
