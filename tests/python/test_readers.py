"""The PDB, mmCIF and PQR readers against real files and peer libraries."""

import collections
import os

import numpy as np
import pytest

from kalvane import _kalvaner as k

gemmi = pytest.importorskip("gemmi")
STRUCTURE_IDS = ["1l2y", "1gya", "2axd", "1aki", "1dix", "1o1z", "3o5r", "5h73", "1f2n", "2d0f",
                 "5eil", "1igy", "3wip", "1k6p", "5zng", "4gxy", "4p5j", "5ugo"]
DICT_KEYS = ["num_atoms", "coords", "coordinates", "atom_names", "elements", "res_names", "res_ids",
             "residue_index", "chain_ids", "b_factors", "occupancy", "occupancies", "is_hetatm", "hetero"]
# Added after the keys above (and after charges/radii): per-atom identity columns, and the
# author ids of mmCIF files.
ID_KEYS = ["alt_locs", "insertion_codes", "model_ids"]
AUTH_KEYS = ["auth_chain_ids", "auth_residue_ids"]


def mdatests_file(name):
    mdt = pytest.importorskip("MDAnalysisTests.datafiles")
    path = os.path.join(os.path.dirname(mdt.__file__), "data", name)
    if not os.path.exists(path):
        pytest.skip(f"{name} not shipped by this MDAnalysisTests")
    return path


def check_dict_shape(d, with_charges=False, mmcif=False):
    keys = DICT_KEYS + (["charges", "radii"] if with_charges else []) + ID_KEYS + (AUTH_KEYS if mmcif else [])
    assert list(d) == keys
    n = d["num_atoms"]
    assert d["coords"] is d["coordinates"]
    assert d["coords"].dtype == np.float32 and d["coords"].shape == (n, 3)
    assert d["coords"].flags.c_contiguous and d["coords"].flags.writeable and d["coords"].flags.owndata is False
    for key in keys[3:]:
        assert isinstance(d[key], list) and len(d[key]) == n, key
    assert d["res_ids"] == d["residue_index"] and d["res_ids"] is not d["residue_index"]
    assert d["occupancy"] == d["occupancies"] and d["is_hetatm"] == d["hetero"]
    assert all(isinstance(c, str) and len(c) == 1 for c in d["alt_locs"] + d["insertion_codes"])
    assert all(type(m) is int for m in d["model_ids"])


# ------------------------------------------------------------ mmCIF vs gemmi's CIF tables

def cif_text(v):
    s = gemmi.cif.as_string(v)
    return "" if v in (".", "?") else s


@pytest.mark.parametrize("entry", STRUCTURE_IDS + ["edge_altloc", "edge_res_ids", "mdanalysis:4x8u.pdbx"])
def test_mmcif_matches_the_atom_site_table_read_by_gemmi(testdata, entry):
    if entry.startswith("mdanalysis:"):
        path = mdatests_file(entry.split(":", 1)[1])
    else:
        path = testdata / "structures" / f"{entry}.cif"
    d = k.parse_mmcif(str(path))
    check_dict_shape(d, mmcif=True)
    block = gemmi.cif.read(str(path)).sole_block()
    cols = ["Cartn_x", "Cartn_y", "Cartn_z", "label_atom_id", "label_comp_id", "label_asym_id",
            "label_seq_id", "auth_seq_id", "type_symbol", "group_PDB", "occupancy", "B_iso_or_equiv",
            "label_alt_id", "?pdbx_PDB_ins_code", "?pdbx_PDB_model_num", "?auth_asym_id"]
    table = block.find("_atom_site.", cols)
    rows = [list(r) for r in table]
    assert d["num_atoms"] == len(rows)
    xyz = np.array([[float(r[0]), float(r[1]), float(r[2])] for r in rows], dtype=np.float32)
    np.testing.assert_array_equal(d["coords"], xyz)
    assert d["atom_names"] == [cif_text(r[3]) for r in rows]
    assert d["res_names"] == [cif_text(r[4]) for r in rows]
    assert d["chain_ids"] == [cif_text(r[5]) for r in rows]
    expected_ids = [int(r[6]) if r[6] not in (".", "?") else int(r[7]) for r in rows]
    assert d["res_ids"] == expected_ids
    assert d["elements"] == [cif_text(r[8]) for r in rows]
    assert d["is_hetatm"] == [r[9] == "HETATM" for r in rows]
    np.testing.assert_allclose(d["occupancy"], [float(r[10]) for r in rows], rtol=1e-6)
    np.testing.assert_allclose(d["b_factors"], [float(r[11]) for r in rows], rtol=1e-6)
    # Identity columns: blank (".", "?", absent) reads as " ".
    blank = lambda v: cif_text(v) or " "  # noqa: E731
    assert d["alt_locs"] == [blank(r[12]) for r in rows]
    assert d["insertion_codes"] == [blank(r[13]) if table.has_column(13) else " " for r in rows]
    assert d["model_ids"] == [int(r[14]) if table.has_column(14) else 1 for r in rows]
    assert d["auth_chain_ids"] == [cif_text(r[15]) if table.has_column(15) else cif_text(r[5]) for r in rows]
    assert d["auth_residue_ids"] == [int(r[7]) for r in rows]


# ------------------------------------------------------------ PDB vs gemmi's structure model

def gemmi_first_model_atoms(path):
    st = gemmi.read_structure(str(path))
    st.setup_entities()
    out = collections.defaultdict(list)
    for ch in st[0]:
        for res in ch:
            for at in res:
                key = (ch.name, res.seqid.num, res.seqid.icode.strip(), at.name, at.altloc.replace("\0", " "))
                out[key].append((at.pos.x, at.pos.y, at.pos.z, at.element.name.upper(), at.occ, at.b_iso))
    return out


def our_atoms(d, altlocs=None):
    out = collections.defaultdict(list)
    for i in range(d["num_atoms"]):
        key = (d["chain_ids"][i], d["res_ids"][i], "", d["atom_names"][i], altlocs[i] if altlocs else None)
        out[key].append(i)
    return out


def compare_pdb_with_gemmi(path, check_elements=True):
    d = k.parse_pdb(str(path))
    check_dict_shape(d)
    # Alternate locations, insertion codes and the model number of every atom.
    st = gemmi.read_structure(str(path))
    ours = sorted(zip(d["chain_ids"], d["res_ids"], d["atom_names"], d["alt_locs"], d["insertion_codes"],
                      d["model_ids"]))
    theirs = sorted((ch.name, res.seqid.num, at.name, at.altloc.replace("\0", " "), res.seqid.icode, st[0].num)
                    for ch in st[0] for res in ch for at in res)
    assert ours == theirs
    ref = gemmi_first_model_atoms(path)
    assert d["num_atoms"] == sum(len(v) for v in ref.values())
    # Group gemmi atoms by (chain, resnum, name) ignoring insertion code/altloc, then compare
    # the sorted coordinate lists of each group.
    ref_groups = collections.defaultdict(list)
    for (chain, num, _icode, name, _alt), atoms in ref.items():
        ref_groups[(chain, num, name)].extend(atoms)
    ours = collections.defaultdict(list)
    for i in range(d["num_atoms"]):
        ours[(d["chain_ids"][i], d["res_ids"][i], d["atom_names"][i])].append(i)
    assert set(ours) == set(ref_groups)
    for key, idx in ours.items():
        mine = sorted(tuple(np.round(d["coords"][i].astype(float), 3)) for i in idx)
        theirs = sorted(tuple(np.round(a[:3], 3)) for a in ref_groups[key])
        np.testing.assert_allclose(mine, theirs, atol=1e-3, err_msg=str(key))
        if check_elements:  # files with element columns: the symbols must agree
            assert sorted(d["elements"][i].upper() for i in idx) == sorted(a[3] for a in ref_groups[key]), key
    return d


@pytest.mark.parametrize("entry", STRUCTURE_IDS + ["edge_hetatm"])
def test_pdb_matches_gemmi_on_shared_structures(testdata, entry):
    compare_pdb_with_gemmi(testdata / "structures" / f"{entry}.pdb")


@pytest.mark.parametrize("name", ["adk_open.pdb", "4E43.pdb", "1hvr.pdb",
                                  "nmr_neopetrosiamide.pdb", "cobrotoxin.pdb", "elements.pdb"])
def test_pdb_matches_gemmi_on_mdanalysis_files(name):
    # Several of these files have no element columns; the reader then takes the first letter
    # of the atom name while gemmi guesses, so only positions and names are compared.
    compare_pdb_with_gemmi(mdatests_file(name), check_elements=False)


def test_pdb_keeps_only_the_first_model(testdata):
    d = k.parse_pdb(str(testdata / "structures" / "1l2y.pdb"))
    assert d["num_atoms"] == 304
    all_models = k.parse_mmcif(str(testdata / "structures" / "1l2y.cif"))
    assert all_models["num_atoms"] == 38 * 304


@pytest.mark.parametrize("entry", STRUCTURE_IDS)
def test_pdb_and_mmcif_of_one_entry_agree(testdata, entry):
    """Same entry, two formats: first-model coordinates, names and residue names agree."""
    pdb = k.parse_pdb(str(testdata / "structures" / f"{entry}.pdb"))
    cif = k.parse_mmcif(str(testdata / "structures" / f"{entry}.cif"))
    n = pdb["num_atoms"]
    assert cif["num_atoms"] >= n
    np.testing.assert_allclose(cif["coords"][:n], pdb["coords"], atol=1e-3)
    assert cif["atom_names"][:n] == pdb["atom_names"]
    assert cif["res_names"][:n] == pdb["res_names"]
    assert cif["is_hetatm"][:n] == pdb["is_hetatm"]


# ------------------------------------------------------------ PQR vs MDAnalysis

@pytest.mark.parametrize("name", ["1A2C.pqr", "adk_open.pqr"])
def test_pqr_matches_mdanalysis(name):
    """These real files have no chain column (ten fields per atom line)."""
    mda = pytest.importorskip("MDAnalysis")
    path = mdatests_file(name)
    d = k.parse_pqr(path)
    check_dict_shape(d, with_charges=True)
    u = mda.Universe(path)
    assert d["num_atoms"] == len(u.atoms)
    np.testing.assert_allclose(d["coords"], u.atoms.positions, atol=1e-3)
    np.testing.assert_allclose(d["charges"], u.atoms.charges, atol=1e-5)
    np.testing.assert_allclose(d["radii"], u.atoms.radii, atol=1e-5)
    assert d["atom_names"] == list(u.atoms.names)
    assert d["res_names"] == list(u.atoms.resnames)
    assert d["res_ids"] == list(u.atoms.resids)
    assert set(d["chain_ids"]) == {""}


@pytest.mark.parametrize("name", ["1A2C.pqr", "adk_open.pqr"])
def test_parse_structure_reads_pqr_files_with_their_charges(name):
    """A .pqr name is read by the PQR reader: these files' columns are not those of PDB
    (they used to fail with "No atoms found in PDB file"), and their charges reach the
    electrostatic features, which a table without charges skips."""
    path = mdatests_file(name)
    raw = k.parse_pqr(path)
    full = k.parse_structure(path, k.OutputSpec(coord_format=k.CoordFormat.Full, remove_solvent=False,
                                                include_hetatm=True))
    coords = np.asarray(full["coordinates"]).reshape(-1, 3)
    assert len(coords) == raw["num_atoms"]
    np.testing.assert_allclose(coords, np.asarray(raw["coords"]).reshape(-1, 3), atol=1e-4)
    res = k.parse_structure(path, k.OutputSpec(compute_electrostatics=True))
    feats = np.asarray(res["electrostatic_features"])
    assert feats.shape[0] == len(res["aatype"]) and np.isfinite(feats).all() and np.abs(feats).max() > 0


# ------------------------------------------------------------ small fixtures: rules and errors

ATOM = "ATOM      1  CA  ALA A   5       1.500  -2.250   3.000  1.00 20.00           C  "


def test_pdb_small_file_rules(write_file, caplog):
    text = "\n".join([
        "MODEL        1",
        ATOM,
        "ANISOU    1  CA  ALA A   5     1000   1000   1000      0      0      0       C",
        ATOM[:54],                     # 54 columns: accepted with defaults
        ATOM[:53],                     # 53 columns: skipped
        "HETATM    3 FE   HEM     1       0.000   0.000   0.000  1.00  0.00              ",
        "ENDMDL",
        "MODEL        2",
        ATOM,
    ])
    d = k.parse_pdb(write_file("small.pdb", text))
    assert d["num_atoms"] == 3
    assert d["occupancy"][1] == 1.0 and d["b_factors"][1] == 0.0 and d["elements"][1] == "C"
    # Blank element columns on a padded line: inferred as on the line without the padding.
    assert d["elements"][2] == "F" and d["is_hetatm"][2] and d["chain_ids"][2] == ""
    np.testing.assert_allclose(d["coords"][0], [1.5, -2.25, 3.0])
    assert d["model_ids"] == [1, 1, 1]
    # The 53-column line is left out with one warning naming it.
    warnings = [r for r in caplog.records if r.levelname == "WARNING" and r.name.startswith("kalvane")]
    assert [r.getMessage().split(": ", 1)[1] for r in warnings] == [
        "skipped 1 ATOM/HETATM line that could not be read (first at line 5)"]


@pytest.mark.parametrize(
    "func, name, content, message",
    [
        (k.parse_pdb, "empty.pdb", "", "PDB parsing failed: No atoms found in PDB file"),
        (k.parse_pdb, "remarks.pdb", "REMARK 1\nREMARK 2\n", "PDB parsing failed: No atoms found in PDB file"),
        (k.parse_pdb, "garbage.pdb", bytes(range(256)) * 4, "PDB parsing failed: stream did not contain valid UTF-8"),
        (k.parse_pdb, "latin1.pdb", (ATOM + "\nREMARK caf\xe9\n").encode("latin-1"),
         "PDB parsing failed: stream did not contain valid UTF-8"),
        (k.parse_pdb, "truncated.pdb", ATOM[:40] + "\n", "PDB parsing failed: No atoms found in PDB file"),
        (k.parse_pdb, "huge.pdb", ATOM.replace("    5 ", "99999 ").replace("    1 ", "9999999999"[:5] + " "),
         None),
        (k.parse_mmcif, "empty.cif", "", "mmCIF parsing failed: No atoms found in mmCIF file"),
        (k.parse_mmcif, "noloop.cif", "data_x\n_cell.length_a 10\n", "mmCIF parsing failed: No atoms found in mmCIF file"),
        (k.parse_mmcif, "garbage.cif", b"\x00\xff\xfe" * 100, "mmCIF parsing failed: stream did not contain valid UTF-8"),
        (k.parse_pqr, "empty.pqr", "", "PQR parsing failed: No atoms found in PQR file"),
        (k.parse_pqr, "short.pqr", "ATOM 1 N MET 1 -1.0 2.0 3.0 -0.30\nATOM x N MET A 1 0 0 0 0 1\n",
         "PQR parsing failed: No atoms found in PQR file"),
    ],
)
def test_bad_input_gives_clear_errors(write_file, func, name, content, message):
    path = write_file(name, content)
    if message is None:  # parses: extreme but valid numbers
        d = func(path)
        assert d["num_atoms"] == 1
        return
    with pytest.raises(ValueError) as info:
        func(path)
    assert str(info.value) == message


@pytest.mark.parametrize("func, stage", [(k.parse_pdb, "PDB"), (k.parse_mmcif, "mmCIF"), (k.parse_pqr, "PQR")])
def test_unreadable_paths(tmp_path, func, stage):
    with pytest.raises(ValueError, match=f"^{stage} parsing failed: No such file or directory"):
        func(str(tmp_path / "missing"))
    with pytest.raises(ValueError, match=f"^{stage} parsing failed: Is a directory"):
        func(str(tmp_path))
    with pytest.raises(ValueError, match=f"^{stage} parsing failed: "):
        func("bad\0name")


def test_mmcif_quoting_models_and_fallbacks(write_file, caplog):
    text = """data_t
loop_
_atom_site.group_PDB
_atom_site.id
_atom_site.type_symbol
_atom_site.label_atom_id
_atom_site.label_alt_id
_atom_site.label_comp_id
_atom_site.label_asym_id
_atom_site.label_seq_id
_atom_site.Cartn_x
_atom_site.Cartn_y
_atom_site.Cartn_z
_atom_site.auth_seq_id
_atom_site.pdbx_PDB_model_num
ATOM 1 C 'O5'X' ? UNK A 1 1.0 2.0 3.0 1 1
ATOM 2 C "A B" . UNK A 1 1.0 2.0 3.0 1 1
HETATM 3 O O . HOH B . 4.0 5.0 6.0 77 2
ATOM 4 C CA . A 1
1.0 2.0 3.0 1 2
"""
    d = k.parse_mmcif(write_file("q.cif", text))
    check_dict_shape(d, mmcif=True)
    assert d["atom_names"] == ["O5'X", "A B", "O"]
    assert d["res_ids"] == [1, 1, 77]
    assert d["is_hetatm"] == [False, False, True]
    assert d["model_ids"] == [1, 1, 2] and d["alt_locs"] == [" ", " ", " "]
    # No author columns: the label chain and the author residue number (77 for the water).
    assert d["auth_chain_ids"] == ["A", "A", "B"] and d["auth_residue_ids"] == [1, 1, 77]
    # The row wrapped over two lines is left out, with one warning for the file.
    warnings = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    assert len(warnings) == 1 and warnings[0].endswith(
        ": skipped 2 atom-site lines that could not be read (first at line 19)")


def test_pqr_rules(write_file):
    d = k.parse_pqr(write_file("a.pqr", "REMARK x\nATOM 1 N MET A 1 -1.0 2.0 3.0 -0.30 1.85\n"
                                        "HETATM 2 O HOH W 12B 0 0 0 0.1 1.4 extra\n"))
    check_dict_shape(d, with_charges=True)
    assert d["res_ids"] == [1, 12]
    assert d["chain_ids"] == ["A", "W"]
    assert d["elements"] == ["N", "O"]
    assert d["is_hetatm"] == [False, True]
    np.testing.assert_allclose(d["charges"], [-0.3, 0.1], rtol=1e-6)
    np.testing.assert_allclose(d["radii"], [1.85, 1.4], rtol=1e-6)
    assert "charges" not in k.parse_pdb(write_file("b.pdb", ATOM))
