"""FoldComp entries and databases, checked against the foldcomp package's own
decompression, the source structures and hand-built entries."""

import math
import os
import shutil
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

foldcomp = pytest.importorskip("foldcomp")
from kalvane import _kalvaner as K  # noqa: E402

BACKBONE = ("N", "CA", "C")


def foldcomp_backbone(entry: bytes) -> np.ndarray:
    """N, CA, C of every residue as foldcomp decompresses them, shape (n, 3, 3)."""
    _, pdb = foldcomp.decompress(entry)
    names = [line[12:16].strip() for line in pdb.splitlines() if line.startswith("ATOM")]
    coords = np.asarray(foldcomp.get_data(entry)["coordinates"], dtype=np.float64)
    assert len(names) == len(coords)
    keep = [i for i, n in enumerate(names) if n in BACKBONE]
    return coords[keep].reshape(-1, 3, 3)


def ours(system) -> np.ndarray:
    return system.coordinates.astype(np.float64).reshape(-1, 3, 3)


def source_backbone(pdb_path):
    rows = {}
    with open(pdb_path) as fh:
        for line in fh:
            if line.startswith("ENDMDL"):
                break
            if line.startswith("ATOM") and line[12:16].strip() in BACKBONE:
                key = (line[21], int(line[22:26]), line[26])
                rows.setdefault(key, {})[line[12:16].strip()] = [
                    float(line[30:38]), float(line[38:46]), float(line[46:54])]
    return np.array([[r[a] for a in BACKBONE] for r in rows.values()])


# --------------------------------------------------------------- real entries
@pytest.mark.parametrize("name", ["test_af", "test"])
def test_entries_match_foldcomp_and_source(testdata, name):
    path = testdata / "foldcomp" / f"{name}.fcz"
    system = K.parse_foldcomp(str(path))
    got = ours(system)
    ref = foldcomp_backbone(path.read_bytes())
    assert got.shape == ref.shape
    assert np.abs(got - ref).max() < 0.01
    # Against the structure the entry was made from (the reconstruction error
    # of the format is well under 0.1 A RMS for the backbone).
    src = source_backbone(testdata / "foldcomp" / f"{name}.pdb")
    dev = np.linalg.norm(got - src, axis=2)
    assert math.sqrt((dev ** 2).mean()) < 0.1
    assert dev.max() < 0.25
    n = len(got)
    assert system.atom_names == list(BACKBONE) * n
    assert system.elements == ["N", "C", "C"] * n
    np.testing.assert_array_equal(system.atom_mask, np.ones(3 * n, np.float32))
    assert system.bonds is None


GEN_SCRIPT = textwrap.dedent(
    """
    import os, sys, foldcomp
    out, *sources = sys.argv[1:]
    for src in sources:
        path, threshold = src.rsplit("@", 1)
        lines, chain = [], None
        with open(path) as fh:
            for line in fh:
                if line.startswith("ENDMDL"):
                    break
                if not line.startswith("ATOM") or line[16] not in " A":
                    continue
                chain = line[21] if chain is None else chain
                if line[21] == chain:
                    lines.append(line[:16] + " " + line[17:].rstrip("\\n"))
        pdb = "\\n".join(lines) + "\\nEND\\n"
        kw = {} if threshold == "default" else {"anchor_residue_threshold": int(threshold)}
        data = foldcomp.compress(os.path.basename(path), pdb, **kw)
        name = os.path.basename(path).rsplit(".", 1)[0] + "_" + threshold + ".fcz"
        with open(os.path.join(out, name), "wb") as fh:
            fh.write(data)
    """
)


@pytest.fixture(scope="module")
def generated_entries(testdata, tmp_path_factory):
    """Entries compressed by foldcomp from real PDB files (first chain, first model)."""
    from MDAnalysisTests import datafiles

    out = tmp_path_factory.mktemp("fcz")
    structures = testdata / "structures"
    sources = [f"{structures / (pid + '.pdb')}@default"
               for pid in ("1aki", "1l2y", "3o5r", "5h73", "1o1z", "1igy", "2axd", "1gya", "5eil", "1f2n",
                           "5zng", "1k6p")]
    sources += [f"{structures / '5h73.pdb'}@5", f"{structures / '1o1z.pdb'}@1000"]
    sources += [f"{datafiles.PDB_full}@default", f"{datafiles.PDB_multiframe}@default"]
    # The compressor runs in its own process: it aborts on some inputs.
    subprocess.run([sys.executable, "-c", GEN_SCRIPT, str(out), *sources], check=True)
    return sorted(out.glob("*.fcz"))


def test_generated_entries_match_foldcomp(generated_entries):
    assert len(generated_entries) == 16
    worst = 0.0
    for path in generated_entries:
        got = ours(K.parse_foldcomp(str(path)))
        ref = foldcomp_backbone(path.read_bytes())
        assert got.shape == ref.shape, path.name
        worst = max(worst, float(np.abs(got - ref).max()))
    assert worst < 0.01


# --------------------------------------------------------------- hand-built entries
MINS = (-180.0, -180.0, -180.0, 100.0, 110.0, 110.0)
STEPS = (360 / 4096, 360 / 4096, 360 / 2048, 0.1, 0.1, 0.1)
ANCHOR = ((0.0, 0.0, 0.0), (1.4581, 0.0, 0.0), (2.0, 1.45, 0.0))


def record(rtype=0, phi=-60.0, psi=-45.0, omega=180.0, n_ca_c=111.0, ca_c_n=117.0, c_n_ca=121.0):
    q = lambda v, i: int(round((v - MINS[i]) / STEPS[i]))  # noqa: E731
    om, ps, ph = min(q(omega, 2), 2047), q(psi, 1), q(phi, 0)
    return bytes([(rtype << 3) | (om >> 8), om & 255, ps >> 4, ((ps & 15) << 4) | (ph >> 8), ph & 255,
                  q(ca_c_n, 4), q(c_n_ca, 5), q(n_ca_c, 3)])


def entry(records, *, n_anchor=2, anchor_indices=None, anchors=None, title=b"t", len_title=None,
          chain=b"A", idx_residue=1, n_residue=None, magic=b"FCMP"):
    n = len(records) if n_residue is None else n_residue
    anchor_indices = anchor_indices if anchor_indices is not None else [0] * n_anchor
    anchors = anchors if anchors is not None else [ANCHOR]
    head = struct.pack("<HHHHBc10sI6f6f", n, 3 * n, idx_residue, 0, n_anchor, chain, b"\0" * 10,
                       len(title) if len_title is None else len_title, *MINS, *STEPS)
    assert len(head) == 72
    section = b"".join(struct.pack("<9f", *[x for atom in a for x in atom]) for a in anchors)
    section = section.ljust(36 * max(n_anchor, 2), b"\0")
    return (magic + head + struct.pack(f"<{n_anchor}i", *anchor_indices) + title + section + b"\0" + b"\0" * 12
            + b"".join(records))


def write(tmp_path, name, data):
    p = tmp_path / name
    p.write_bytes(data)
    return str(p)


def dist(a, b):
    return float(np.linalg.norm(np.asarray(a, np.float64) - np.asarray(b, np.float64)))


def test_hand_built_entry_geometry(tmp_path):
    recs = [record(), record(rtype=14), record(rtype=25), record(), record()]
    s = K.parse_foldcomp(write(tmp_path, "a.fcz", entry(recs)))
    xyz = ours(s)
    assert xyz.shape == (5, 3, 3)
    np.testing.assert_allclose(xyz[0], ANCHOR, atol=1e-6)
    for k in range(1, 5):
        assert dist(xyz[k - 1, 2], xyz[k, 0]) == pytest.approx(1.3311, abs=1e-4)  # C-N
        assert dist(xyz[k, 1], xyz[k, 2]) == pytest.approx(1.5281, abs=1e-4)  # CA-C
    # The N-CA length after a proline record is the short one; an unknown type
    # (25) and ordinary types use the common length.
    assert dist(xyz[2, 0], xyz[2, 1]) == pytest.approx(1.353, abs=1e-4)
    for k in (1, 3, 4):
        assert dist(xyz[k, 0], xyz[k, 1]) == pytest.approx(1.4581, abs=1e-4)


def test_anchor_section_sizes(tmp_path):
    recs = [record(phi=-57.0 + 3 * i) for i in range(6)]
    # Anchor tables that cannot anchor anything (zeros) leave the chain built
    # forward from the first anchor, so all three entries must decode alike.
    one = ours(K.parse_foldcomp(write(tmp_path, "1.fcz", entry(recs, n_anchor=1))))
    two = ours(K.parse_foldcomp(write(tmp_path, "2.fcz", entry(recs, n_anchor=2))))
    five = ours(K.parse_foldcomp(write(tmp_path, "5.fcz", entry(recs, n_anchor=5, title=b"longer title"))))
    np.testing.assert_array_equal(one, two)
    np.testing.assert_array_equal(one, five)
    single = ours(K.parse_foldcomp(write(tmp_path, "s.fcz", entry([record()]))))
    np.testing.assert_allclose(single.reshape(3, 3), ANCHOR, atol=1e-6)


def test_anchor_drift_correction(tmp_path):
    """A stored end anchor pulls the rebuilt segment onto it."""
    recs = [record(phi=-60.0 + (i % 5), psi=-45.0 - (i % 3)) for i in range(30)]
    plain = ours(K.parse_foldcomp(write(tmp_path, "p.fcz", entry(recs, n_anchor=1))))
    shifted = [tuple(np.add(atom, (0.3, -0.2, 0.1))) for atom in plain[29]]
    fixed = ours(K.parse_foldcomp(write(
        tmp_path, "f.fcz", entry(recs, n_anchor=2, anchor_indices=[0, 29], anchors=[ANCHOR, shifted]))))
    # The start stays on the first anchor, the end lands near the second one,
    # and the correction grows smoothly along the chain.
    assert dist(fixed[0, 0], ANCHOR[0]) < 1e-5
    assert dist(fixed[29, 0], shifted[0]) < 0.02
    shift = np.linalg.norm(fixed - plain, axis=2)[:, 0]
    assert np.all(np.diff(shift) > -0.01)


def test_collinear_anchor_gives_finite_coordinates(tmp_path):
    line = ((0.0, 0.0, 0.0), (1.4581, 0.0, 0.0), (2.9862, 0.0, 0.0))
    s = K.parse_foldcomp(write(tmp_path, "c.fcz", entry([record()] * 4, n_anchor=1, anchors=[line])))
    assert np.isfinite(s.coordinates).all()


@pytest.mark.parametrize(
    "data, message",
    [
        (entry([record()], magic=b"FCMQ"), "Invalid FoldComp file magic number"),
        (entry([record()] * 3)[:-4], "unexpected end of file"),
        (b"FCMP" + b"\0" * 10, "unexpected end of file"),
        (entry([], n_residue=0), "FoldComp entry has no residues"),
        (entry([record()], len_title=2 ** 31), "Invalid FoldComp title length: 2147483648"),
        (entry([record()], len_title=2 ** 31 - 1), "unexpected end of file"),
    ],
    ids=["magic", "truncated-records", "truncated-header", "no-residues", "title-2^31", "title-past-end"],
)
def test_parse_errors(tmp_path, data, message):
    with pytest.raises(ValueError) as err:
        K.parse_foldcomp(write(tmp_path, "bad.fcz", data))
    assert str(err.value) == "FoldComp parsing failed: " + message


def test_missing_file_and_argument_errors(tmp_path):
    missing = str(tmp_path / "absent.fcz")
    with pytest.raises(FileNotFoundError) as err:
        K.parse_foldcomp(missing)
    assert str(err.value) == f"FoldComp parsing failed: No such file or directory (os error 2): '{missing}'"
    with pytest.raises(TypeError, match="^argument 'path': "):
        K.parse_foldcomp(1)
    with pytest.raises(TypeError):
        K.parse_foldcomp()


# --------------------------------------------------------------- database
def db_entries(base):
    data = open(base, "rb").read()
    out = {}
    with open(base + ".index") as fh:
        for line in fh:
            i, off, ln = map(int, line.split("\t"))
            out[i] = data[off:off + ln]
    return out


def test_database_real(testdata):
    base = str(testdata / "foldcomp" / "example_db")
    db = K.FoldCompDatabase(base)
    assert len(db) == 24
    names = dict(line.rstrip("\n").split("\t")[:2] for line in open(base + ".lookup"))
    for id_text, name in names.items():
        raw = db_entries(base)[int(id_text)]
        ref = foldcomp_backbone(raw.rstrip(b"\0"))
        by_id, by_name = ours(db.get(int(id_text))), ours(db.get_by_name(name))
        np.testing.assert_array_equal(by_id, by_name)
        assert np.abs(by_id - ref).max() < 0.01, name
        assert name in db
    assert "d9xxxx_" not in db
    with pytest.raises(TypeError):
        1 in db  # noqa: B015
    with pytest.raises(ValueError, match="^Failed to retrieve ID 24: ID not found$"):
        db.get(24)
    with pytest.raises(ValueError, match="^Failed to retrieve entry nope: Name nope not found$"):
        db.get_by_name("nope")
    with pytest.raises(OverflowError):
        db.get(2 ** 32)
    with pytest.raises(OverflowError):
        db.get(-1)
    assert K.FoldCompDatabase.__doc__ == "FoldComp Database accessor"
    # The foldcomp package reads the same database to the same structures.
    with foldcomp.open(base) as fdb:
        count = sum(1 for _ in fdb)
    assert count == len(db)


@pytest.fixture
def small_db(tmp_path, testdata):
    """A database of three real entries under ids 1, 5 and 9."""
    entries = db_entries(str(testdata / "foldcomp" / "example_db"))
    chosen = [entries[0], entries[1], entries[2]]
    base = tmp_path / "db"
    data, index, off = b"", [], 0
    for i, raw in zip((1, 5, 9), chosen):
        data += raw
        index.append(f"{i}\t{off}\t{len(raw)}\n")
        off += len(raw)
    base.write_bytes(data)
    (tmp_path / "db.index").write_text("".join(index) + "short\tline\n")
    (tmp_path / "db.lookup").write_text("1\tone\textra\tfields\n5\ttwice\n9\ttwice\n")
    return str(base), chosen


def test_database_lookup_rules(small_db):
    base, chosen = small_db
    db = K.FoldCompDatabase(base)
    assert len(db) == 3  # the two-field index line is skipped
    for missing in (0, 4, 6, 10):
        with pytest.raises(ValueError, match=f"^Failed to retrieve ID {missing}: ID not found$"):
            db.get(missing)
    ref5 = foldcomp_backbone(chosen[1].rstrip(b"\0"))
    assert np.abs(ours(db.get(5)) - ref5).max() < 0.01
    # A name listed twice keeps the later id; extra lookup fields are ignored.
    np.testing.assert_array_equal(ours(db.get_by_name("twice")), ours(db.get(9)))
    np.testing.assert_array_equal(ours(db.get_by_name("one")), ours(db.get(1)))
    assert "one" in db and "extra" not in db


def test_database_without_lookup(small_db, tmp_path):
    base, _ = small_db
    os.remove(base + ".lookup")
    db = K.FoldCompDatabase(base)
    assert len(db) == 3 and "one" not in db
    with pytest.raises(ValueError, match="^Failed to retrieve entry one: Name one not found$"):
        db.get_by_name("one")
    assert db.get(1).coordinates.size > 0


@pytest.mark.parametrize(
    "index, lookup, message",
    [
        (None, "", "No such file or directory (os error 2): '{base}.index'"),
        ("1\t0\tx12\n", None, "invalid digit found in string"),
        ("1\t-0\t12\n", None, "invalid digit found in string"),
        ("1\t\t12\n", None, "cannot parse integer from empty string"),
        ("4294967296\t0\t12\n", None, "number too large to fit in target type"),
        ("+1\t+0\t+12\n", "one\t1\n", "invalid digit found in string"),
    ],
    ids=["no-index", "bad-digit", "minus", "empty", "id-overflow", "bad-lookup"],
)
def test_database_open_errors(tmp_path, index, lookup, message):
    base = tmp_path / "db"
    base.write_bytes(b"")
    if index is not None:
        (tmp_path / "db.index").write_text(index)
    if lookup is not None:
        (tmp_path / "db.lookup").write_text(lookup)
    with pytest.raises(OSError) as err:
        K.FoldCompDatabase(str(base))
    assert str(err.value) == "Failed to open FoldComp database: " + message.format(base=base)


def test_database_entry_errors(small_db, tmp_path):
    base, chosen = small_db
    total = sum(len(c) for c in chosen)
    with open(base + ".index", "a") as fh:
        fh.write(f"20\t{total - 10}\t{2 ** 40}\n")   # reaches far past the file end
        fh.write(f"21\t{total + 5}\t10\n")            # starts past the end
        fh.write("22\t3\t200\n")                     # not at an entry start
    db = K.FoldCompDatabase(base)
    for i, message in [(20, "unexpected end of file"), (21, "unexpected end of file"),
                       (22, "Invalid FoldComp file magic number")]:
        with pytest.raises(ValueError) as err:
            db.get(i)
        assert str(err.value) == f"Failed to retrieve ID {i}: {message}"
    shutil.move(base, base + ".moved")
    with pytest.raises(ValueError) as err:
        db.get(1)
    assert str(err.value) == f"Failed to retrieve ID 1: No such file or directory (os error 2): '{base}'"


# --------------------------------------------------------------- every stored atom
def foldcomp_atoms(entry: bytes):
    """Atoms of foldcomp's decompression: PDB columns from its text, coordinates at full precision."""
    _, pdb = foldcomp.decompress(entry)
    rows = [line for line in pdb.splitlines() if line.startswith("ATOM")]
    data = foldcomp.get_data(entry)
    return {
        "atom_names": [r[12:16].strip() for r in rows],
        "res_names": [r[17:20] for r in rows],
        "chain_ids": [r[21] for r in rows],
        # A number of five digits runs into the next column.
        "res_ids": [int(r[22:27]) if r[26].isdigit() else int(r[22:26]) for r in rows],
        # Coordinates wider than their columns push the rest of a line right: read the
        # element as the last field, and the per-residue confidences from get_data.
        "elements": [r.split()[-1] for r in rows],
        "confidence": np.asarray(data["b_factors"], dtype=np.float64),
        "coords": np.asarray(data["coordinates"], dtype=np.float64),
        "sequence": data["residues"],
    }


def assert_same_atoms(got, ref, label):
    assert got["num_atoms"] == len(ref["atom_names"]), label
    for key in ("atom_names", "res_names", "chain_ids", "elements"):
        assert list(got[key]) == ref[key], (label, key)
    # foldcomp numbers the terminal OXT with the residue count instead of the last residue's
    # number (the two agree when numbering starts at 1); here OXT belongs to its residue.
    # The stored first number is 16 bits: foldcomp prints -3 as 65533, here it reads -3.
    res_ids = list(got["res_ids"])
    ref = dict(ref, res_ids=[(n + 32768) % 65536 - 32768 for n in ref["res_ids"]])
    if got["atom_names"][-1] == "OXT":
        assert res_ids[-1] == res_ids[-2], label
        assert ref["res_ids"][-1] == len(got["sequence"]), label
        res_ids, ref = res_ids[:-1], dict(ref, res_ids=ref["res_ids"][:-1])
    assert res_ids == ref["res_ids"], label
    assert got["sequence"] == ref["sequence"], label
    assert got["coords"].dtype == np.float32 and got["coords"].shape == (got["num_atoms"], 3)
    dev = np.abs(got["coords"].astype(np.float64) - ref["coords"]).max()
    assert dev < 0.01, (label, dev)
    # B-factors: the stored per-residue confidence.
    position = np.asarray(got["res_ids"]) - got["res_ids"][0]
    np.testing.assert_allclose(got["b_factors"], ref["confidence"][position], atol=1e-3, err_msg=label)
    return dev


def test_full_atoms_of_real_entries_match_foldcomp(testdata):
    for name, atoms, residues in (("test_af", 243, 28), ("test", 2208, 276)):
        path = testdata / "foldcomp" / f"{name}.fcz"
        got = K.parse_foldcomp(str(path), full_atoms=True)
        assert_same_atoms(got, foldcomp_atoms(path.read_bytes()), name)
        assert got["num_atoms"] == atoms and len(got["sequence"]) == residues
    # Same layout as the structure readers, plus the sequence.
    pdb = K.parse_pdb(str(testdata / "foldcomp" / "test_af.pdb"))
    assert list(got) == list(pdb) + ["sequence"]
    assert set(got["occupancy"]) == {1.0} and not any(got["is_hetatm"])


def test_full_atoms_of_the_alphafold_entry_against_its_source(testdata):
    """pLDDT comes back as B-factors; the atoms are the source's, to the format's loss."""
    got = K.parse_foldcomp(str(testdata / "foldcomp" / "test_af.fcz"), full_atoms=True)
    src = K.parse_pdb(str(testdata / "foldcomp" / "test_af.pdb"))
    key = lambda d, i: (d["res_ids"][i], d["atom_names"][i])  # noqa: E731
    ours = {key(got, i): i for i in range(got["num_atoms"])}
    assert set(ours) == {key(src, i) for i in range(src["num_atoms"])}
    idx = [ours[key(src, i)] for i in range(src["num_atoms"])]
    dev = np.linalg.norm(got["coords"][idx] - src["coords"], axis=1)
    assert np.sqrt((dev ** 2).mean()) < 0.3 and dev.max() < 1.0
    # Per-residue pLDDT is stored in 256 steps over its range: within half a step.
    b_src, b_got = np.asarray(src["b_factors"]), np.asarray(got["b_factors"])[idx]
    assert np.abs(b_got - b_src).max() <= 0.5 * (b_src.max() - b_src.min()) / 255 + 1e-3


def test_full_atoms_of_generated_entries_match_foldcomp(generated_entries):
    worst = 0.0
    for path in generated_entries:
        got = K.parse_foldcomp(str(path), full_atoms=True)
        worst = max(worst, assert_same_atoms(got, foldcomp_atoms(path.read_bytes()), path.name))
        # The backbone is the one the default decoding gives.
        backbone = [i for i, a in enumerate(got["atom_names"]) if a in BACKBONE]
        np.testing.assert_array_equal(got["coords"][backbone].reshape(-1, 3, 3), ours(K.parse_foldcomp(str(path))))
        if path.name.startswith("1o1z"):  # numbered from -3 in the source
            assert got["res_ids"][0] == -3
    assert worst < 0.01


def test_full_atoms_of_database_entries_match_foldcomp(testdata):
    base = str(testdata / "foldcomp" / "example_db")
    db = K.FoldCompDatabase(base)
    raw = db_entries(base)
    names = dict(line.rstrip("\n").split("\t")[:2] for line in open(base + ".lookup"))
    for id_text, name in names.items():
        by_id = db.get(int(id_text), full_atoms=True)
        by_name = db.get_by_name(name, full_atoms=True)
        assert_same_atoms(by_id, foldcomp_atoms(raw[int(id_text)].rstrip(b"\0")), name)
        np.testing.assert_array_equal(by_id["coords"], by_name["coords"])
        # Default and explicit False keep the backbone-only AtomicSystem.
        for system in (db.get(int(id_text)), db.get(int(id_text), full_atoms=False), db.get_by_name(name)):
            assert system.atom_names == list(BACKBONE) * (len(system.atom_names) // 3)
    with pytest.raises(ValueError, match="^Failed to retrieve ID 99: ID not found$"):
        db.get(99, full_atoms=True)
    with pytest.raises(ValueError, match="^Failed to retrieve entry nope: Name nope not found$"):
        db.get_by_name("nope", full_atoms=True)


def side_chain_section(data: bytes) -> int:
    """Offset of the stored torsions in an entry."""
    n_res, n_anchor = struct.unpack_from("<H", data, 4)[0], data[12]
    len_title = struct.unpack_from("<I", data, 24)[0]
    return 76 + 4 * n_anchor + len_title + 36 * max(n_anchor, 2) + 13 + 8 * n_res


def test_full_atoms_errors(testdata, tmp_path):
    good = (testdata / "foldcomp" / "test_af.fcz").read_bytes()
    start = side_chain_section(good)
    assert len(good) == start + 158 + 8 + 28  # 158 torsions, confidence scale, 28 confidences
    # The default decoding never reads the section after the backbone records.
    cut = write(tmp_path, "cut.fcz", good[:start])
    assert K.parse_foldcomp(cut).coordinates.shape == (84 * 3,)
    with pytest.raises(ValueError, match="^FoldComp parsing failed: unexpected end of file$"):
        K.parse_foldcomp(cut, full_atoms=True)
    short = write(tmp_path, "short.fcz", good[:-1])
    with pytest.raises(ValueError, match="^FoldComp parsing failed: unexpected end of file$"):
        K.parse_foldcomp(short, full_atoms=True)
    # A torsion count that disagrees with the sequence is refused, not read against the wrong atoms.
    wrong = bytearray(good)
    struct.pack_into("<I", wrong, 16, 157)
    with pytest.raises(ValueError, match="^FoldComp parsing failed: FoldComp entry stores 157 side-chain "
                                         "torsions but its sequence needs 158$"):
        K.parse_foldcomp(write(tmp_path, "wrong.fcz", bytes(wrong)), full_atoms=True)
    with pytest.raises(TypeError, match="^argument 'full_atoms': "):
        K.parse_foldcomp(cut, full_atoms="yes")


def test_full_atoms_of_a_hand_built_entry(tmp_path):
    """Unknown residues keep N, CA, C only; every stored torsion places its atom at the fixed geometry."""
    recs = [record(rtype=0), record(rtype=25), record(rtype=7), record(rtype=19)]  # A, unknown, G, V
    torsions = bytes([10, 200]) + bytes([40]) + bytes([0, 60, 120, 250])  # O,CB | O | O,CB,CG1,CG2
    data = entry(recs, idx_residue=7, chain=b"Q") + torsions + struct.pack("<2f", 50.0, 0.2) + bytes([0, 1, 2, 255])
    data = data[:16] + struct.pack("<I", len(torsions)) + data[20:]
    got = K.parse_foldcomp(write(tmp_path, "h.fcz", data), full_atoms=True)
    assert got["sequence"] == "AXGV"
    assert got["atom_names"] == ["N", "CA", "C", "O", "CB", "N", "CA", "C", "N", "CA", "C", "O",
                                 "N", "CA", "C", "O", "CB", "CG1", "CG2"]
    assert got["res_names"] == ["ALA"] * 5 + ["UNK"] * 3 + ["GLY"] * 4 + ["VAL"] * 7
    assert got["res_ids"] == [7] * 5 + [8] * 3 + [9] * 4 + [10] * 7 and set(got["chain_ids"]) == {"Q"}
    assert got["elements"] == [a[0] for a in got["atom_names"]]
    np.testing.assert_allclose(got["b_factors"], [50.0] * 5 + [50.2] * 3 + [50.4] * 4 + [101.0] * 7, atol=1e-4)
    xyz = got["coords"].astype(np.float64)

    def dihedral(p0, p1, p2, p3):
        b0, b1, b2 = p0 - p1, p2 - p1, p3 - p2
        b1 /= np.linalg.norm(b1)
        v, w = b0 - b0 @ b1 * b1, b2 - b2 @ b1 * b1
        return np.degrees(np.arctan2(np.cross(b1, v) @ w, v @ w))

    n, ca, c, o, cb = xyz[0:5]
    assert dist(c, o) == pytest.approx(1.23, abs=1e-4)
    assert dihedral(n, ca, c, o) == pytest.approx(10 * 360 / 255 - 180, abs=1e-3)
    assert dist(ca, cb) == pytest.approx(1.52, abs=1e-4)
    assert dihedral(o, c, ca, cb) == pytest.approx(200 * 360 / 255 - 180, abs=1e-3)
    n, ca, c, o, cb, cg1, cg2 = xyz[12:19]
    assert dihedral(n, ca, cb, cg1) == pytest.approx(120 * 360 / 255 - 180, abs=1e-3)
    assert dihedral(n, ca, cb, cg2) == pytest.approx(250 * 360 / 255 - 180, abs=1e-3)
