"""Structure and trajectory writers checked by what peers read back: gemmi for PDB
and mmCIF, OpenMM for a prepared structure, MDAnalysis and mdtraj for XTC."""

import gzip
import os
import struct

import gemmi
import numpy as np
import pytest

import kalvane
from kalvane import _kalvaner as k

mda = pytest.importorskip("MDAnalysis")
mdtraj = pytest.importorskip("mdtraj")

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning")


# ------------------------------------------------------------------ structures


def _gemmi_atoms(path, model=0):
    """Atoms of one model as gemmi reads them, in file order."""
    st = gemmi.read_structure(str(path), merge_chain_parts=False)
    out = []
    for ch in st[model]:
        for res in ch:
            for a in res:
                out.append(dict(name=a.name, res=res.name, chain=ch.name, num=res.seqid.num, icode=res.seqid.icode,
                                alt=a.altloc, element=a.element.name.upper(), het=res.het_flag == "H",
                                xyz=(a.pos.x, a.pos.y, a.pos.z), occ=a.occ, b=a.b_iso, subchain=res.subchain,
                                label_seq=res.label_seq))
    return out


def _first_model(d, ref):
    """Our dict cut to the atoms of gemmi's first model (mmCIF dicts hold every model)."""
    n = len(ref)
    out = {}
    for key, v in d.items():
        if isinstance(v, (list, np.ndarray)) and len(v) == d["num_atoms"]:
            out[key] = v[:n]
    out["num_atoms"] = n
    return out


def _with_reader_keys(d, ref, cif):
    """Adds the columns the readers may not export yet, taken from gemmi's reading
    of the same file (the atoms are checked to line up first)."""
    assert [a["name"] for a in ref] == list(d["atom_names"])
    np.testing.assert_allclose(np.asarray(d["coords"]), [a["xyz"] for a in ref], atol=1e-3)
    d = dict(d)
    d.setdefault("alt_locs", [a["alt"].strip("\0") for a in ref])
    d.setdefault("insertion_codes", [a["icode"].strip() for a in ref])
    if cif:
        d.setdefault("auth_chain_ids", [a["chain"] for a in ref])
        d.setdefault("auth_residue_ids", [a["num"] for a in ref])
    return d


STRUCTURE_CASES = [  # source file, what makes it worth writing
    "1aki.pdb",          # waters
    "1dix.pdb",          # insertion codes 1X, 2X...
    "1igy.pdb",          # six chains, insertion codes, glycans
    "3o5r.pdb",          # ligands
    "edge_hetatm.pdb",   # HETATM only
    "edge_altloc.cif",   # alternate locations with occupancies
    "5ugo.cif",          # protein and DNA, label and author chains differ
    "4p5j.cif",          # RNA (primed atom names)
    "1f2n.cif",          # three chains, ions
]


@pytest.mark.parametrize("suffix", [".pdb", ".cif", ".pdb.gz", ".cif.gz"])
@pytest.mark.parametrize("source", STRUCTURE_CASES)
def test_gemmi_reads_back_what_was_written(testdata, tmp_path, source, suffix):
    src = testdata / "structures" / source
    cif = source.endswith(".cif")
    ref = _gemmi_atoms(src)
    d = _first_model(k.parse_mmcif(str(src)) if cif else k.parse_pdb(str(src)), ref)
    d = _with_reader_keys(d, ref, cif)
    if suffix.startswith(".pdb") and any(len(a["chain"]) > 1 for a in ref):
        pytest.fail("choose PDB-compatible entries")  # all cases above have one-letter chains
    out = tmp_path / ("out" + suffix)
    (kalvane.write_mmcif if ".cif" in suffix else kalvane.write_pdb)(d, out)
    if suffix.endswith(".gz"):
        assert gzip.open(out).read(10)  # really gzip-compressed
    back = _gemmi_atoms(out)
    assert len(back) == len(ref)
    for key in ("name", "res", "chain", "num", "icode", "alt", "element", "het"):
        assert [a[key] for a in back] == [a[key] for a in ref], key
    np.testing.assert_allclose([a["xyz"] for a in back], [a["xyz"] for a in ref], atol=5.1e-4)
    np.testing.assert_allclose([a["occ"] for a in back], [a["occ"] for a in ref], atol=5.1e-3)
    np.testing.assert_allclose([a["b"] for a in back], [a["b"] for a in ref], atol=5.1e-3)
    if ".cif" in suffix and cif:
        # Label columns carry the reader's chains and sequence numbers.
        assert [a["subchain"] for a in back] == [a["subchain"] for a in ref]
        assert [a["label_seq"] for a in back if not a["het"]] == [a["label_seq"] for a in ref if not a["het"]]
    # Our own readers read it back too.
    again = (k.parse_mmcif if ".cif" in suffix else k.parse_pdb)(str(out))
    assert again["atom_names"] == list(d["atom_names"])
    np.testing.assert_allclose(again["coords"], d["coords"], atol=5.1e-4)


def test_models_and_ter_records(testdata, tmp_path):
    """All 38 models of the NMR entry, written as MODEL blocks and as mmCIF model numbers."""
    src = testdata / "structures" / "1l2y.cif"
    d = k.parse_mmcif(str(src))
    st = gemmi.read_structure(str(src))
    per_model = d["num_atoms"] // len(st)
    d["model_ids"] = np.repeat(np.arange(1, len(st) + 1), per_model).tolist()
    d["auth_chain_ids"] = ["A"] * d["num_atoms"]
    for name in ("m.pdb", "m.cif"):
        out = tmp_path / name
        (kalvane.write_pdb if name.endswith(".pdb") else kalvane.write_mmcif)(d, out)
        back = gemmi.read_structure(str(out))
        assert len(back) == 38
        for m in (0, 17, 37):
            np.testing.assert_allclose([c.atom.pos.tolist() for c in back[m].all()],
                                       [c.atom.pos.tolist() for c in st[m].all()], atol=5.1e-4)
    text = (tmp_path / "m.pdb").read_text().splitlines()
    assert sum(line.startswith("MODEL") for line in text) == 38
    assert sum(line.startswith("ENDMDL") for line in text) == 38
    assert sum(line.startswith("TER") for line in text) == 38  # one polymer chain per model
    assert text[-1].startswith("END")


def _prepared(testdata, entry, **kw):
    spec = k.OutputSpec(coord_format=k.CoordFormat.Full, add_hydrogens=True, **kw)
    return k.parse_structure(str(testdata / "structures" / entry), spec)


@pytest.mark.parametrize("entry,key", [
    ("1igy.pdb", "atom_insertion_codes"),  # residues 82, 82A, 82B...
    ("3o5r.pdb", "atom_alt_locs"),         # alternate side-chain positions, and a ligand
])
def test_full_layout_with_hydrogens_round_trip(testdata, tmp_path, entry, key):
    r = _prepared(testdata, entry, include_hetatm=True)
    assert key in r
    for name in ("p.pdb", "p.cif"):
        out = tmp_path / name
        (kalvane.write_pdb if name.endswith(".pdb") else kalvane.write_mmcif)(r, out)
        back = _gemmi_atoms(out)
        assert [a["name"] for a in back] == r["atom_names"]
        assert [a["res"] for a in back] == r["atom_res_names"]
        assert [a["num"] for a in back] == r["atom_residue_ids"]
        assert [a["icode"].strip() for a in back] == r.get("atom_insertion_codes", [""] * len(back))
        assert [a["alt"].strip("\0") for a in back] == r.get("atom_alt_locs", [""] * len(back))
        assert [a["chain"] for a in back] == r["chain_ids"]
        assert [a["element"] for a in back] == [e.upper() for e in r["atom_elements"]]
        assert [a["het"] for a in back] == [m != 0 for m in r["molecule_type"]]
        np.testing.assert_allclose([a["xyz"] for a in back], r["coordinates"].reshape(-1, 3), atol=5.1e-4)
    # Residues stay apart by insertion code: as many as the pipeline grouped.
    st = gemmi.read_structure(str(tmp_path / "p.pdb"))
    polymer = sum(1 for ch in st[0] for res in ch if res.het_flag != "H")
    assert polymer == len(r["aatype"])
    # The option-free default output has neither key where the file has neither.
    plain = _prepared(testdata, "1aki.pdb")
    assert "atom_insertion_codes" not in plain and "atom_alt_locs" not in plain


@pytest.mark.parametrize("entry", ["1aki.pdb", "1l2y.pdb", "1dix.pdb"])
def test_prepared_structure_is_accepted_by_openmm(testdata, tmp_path, entry):
    from openmm import app

    r = _prepared(testdata, entry, remove_hetatm=True)
    out = tmp_path / "prepared.pdb"
    kalvane.write_pdb(r, out)
    pdb = app.PDBFile(str(out))
    assert pdb.topology.getNumAtoms() == len(r["atom_names"])
    ff = app.ForceField("amber14-all.xml", "amber14/tip3p.xml")
    system = ff.createSystem(pdb.topology, nonbondedMethod=app.NoCutoff)  # raises on a missing template
    assert system.getNumParticles() == len(r["atom_names"])


def test_conect_records_for_ligands_and_disulfides(testdata, tmp_path):
    """Bonds known to the result (inferred here) become CONECT records that OpenMM
    reads into its topology: the ligands' own bonds and any disulfides."""
    from openmm import app

    spec = k.OutputSpec(coord_format=k.CoordFormat.Full, infer_bonds=True, include_hetatm=True)
    r = k.parse_structure(str(testdata / "structures" / "5h73.pdb"), spec)
    out = tmp_path / "b.pdb"
    kalvane.write_pdb(r, out)
    conect = [line for line in out.read_text().splitlines() if line.startswith("CONECT")]
    assert conect
    kinds = np.asarray(r["molecule_type"])
    ligand_bonds = {frozenset(map(int, b)) for b in r["bonds"] if kinds[b[0]] == 1 or kinds[b[1]] == 1}
    assert ligand_bonds
    top = app.PDBFile(str(out)).topology
    theirs = {frozenset((a.index, b.index)) for a, b in top.bonds()}
    assert ligand_bonds <= theirs
    names = r["atom_names"]
    ss = {frozenset(map(int, b)) for b in r["bonds"] if names[b[0]] == "SG" and names[b[1]] == "SG"}
    listed = set()
    for line in conect:
        i = int(line[6:11])
        for c in range(11, 31, 5):
            if line[c:c + 5].strip():
                listed.add(frozenset((i - 1, int(line[c:c + 5]) - 1)))
    # Serials count TER records too: map them through the file.
    serial_to_index = {}
    idx = 0
    for line in out.read_text().splitlines():
        if line.startswith(("ATOM", "HETATM")):
            serial_to_index[int(line[6:11])] = idx
            idx += 1
    listed = {frozenset(serial_to_index[s + 1] for s in pair) for pair in listed}
    assert (ligand_bonds | ss) == listed


def test_mmcif_struct_conn_for_disulfides(testdata, tmp_path):
    """The four disulfides of lysozyme, known from the inferred bonds, as gemmi reads them."""
    spec = k.OutputSpec(coord_format=k.CoordFormat.Full, infer_bonds=True)
    r = k.parse_structure(str(testdata / "structures" / "1aki.pdb"), spec)
    kalvane.write_mmcif(r, tmp_path / "ss.cif")
    st = gemmi.read_structure(str(tmp_path / "ss.cif"))
    ours = {frozenset((c.partner1.res_id.seqid.num, c.partner2.res_id.seqid.num)) for c in st.connections
            if c.partner1.atom_name == c.partner2.atom_name == "SG"}
    ref = gemmi.read_structure(str(testdata / "structures" / "1aki.pdb"))
    theirs = {frozenset((c.partner1.res_id.seqid.num, c.partner2.res_id.seqid.num)) for c in ref.connections
              if c.type == gemmi.ConnectionType.Disulf}
    assert len(ours) == 4 and ours == theirs


def test_pdb_refuses_what_does_not_fit_and_leaves_the_old_file(testdata, tmp_path):
    d = k.parse_pdb(str(testdata / "structures" / "1aki.pdb"))
    out = tmp_path / "x.pdb"
    out.write_text("old")
    long_chain = dict(d, chain_ids=["AB"] * d["num_atoms"])
    with pytest.raises(ValueError, match="chain identifier 'AB' does not fit the PDB format; write mmCIF"):
        kalvane.write_pdb(long_chain, out)
    far = dict(d, coords=np.asarray(d["coords"]) + np.float32(20000))
    with pytest.raises(ValueError, match="coordinate .* does not fit the PDB format"):
        kalvane.write_pdb(far, out)
    nan = dict(d, coords=np.full_like(d["coords"], np.nan))
    with pytest.raises(ValueError, match="not finite"):
        kalvane.write_mmcif(nan, out)
    with pytest.raises(ValueError, match="structure has no 'res_names'"):
        kalvane.write_pdb({k_: v for k_, v in d.items() if k_ != "res_names"}, out)
    with pytest.raises(ValueError, match="atom names has 3 entries for 1079 atoms"):
        kalvane.write_pdb(dict(d, atom_names=["N", "CA", "C"]), out)
    with pytest.raises(TypeError, match="argument 'structure'"):
        kalvane.write_pdb([1, 2], out)
    with pytest.raises(ValueError, match="No such file or directory"):
        kalvane.write_pdb(d, tmp_path / "missing" / "x.pdb")
    assert out.read_text() == "old"
    assert sorted(os.listdir(tmp_path)) == ["x.pdb"]  # no temporary file left behind
    # mmCIF takes long chain names (author and label alike).
    kalvane.write_mmcif(long_chain, tmp_path / "x.cif")
    assert {ch.name for ch in gemmi.read_structure(str(tmp_path / "x.cif"))[0]} == {"AB"}


def test_hybrid36_serials_for_large_structures(tmp_path):
    n = 100_005
    d = dict(num_atoms=n, coords=np.zeros((n, 3), np.float32), atom_names=["O"] * n, res_names=["HOH"] * n,
             elements=["O"] * n, res_ids=[(i % 9999) + 1 for i in range(n)], chain_ids=["W"] * n,
             b_factors=[0.0] * n, occupancy=[1.0] * n, is_hetatm=[True] * n)
    kalvane.write_pdb(d, tmp_path / "big.pdb")
    lines = [line for line in (tmp_path / "big.pdb").read_text().splitlines() if line.startswith("HETATM")]
    assert lines[99_998][6:11] == "99999" and lines[99_999][6:11] == "A0000" and lines[100_004][6:11] == "A0005"
    assert gemmi.read_structure(str(tmp_path / "big.pdb"))[0].count_atom_sites() == n


# ------------------------------------------------------------------ XTC


def _mda_read(path, n_atoms):
    u = mda.Universe.empty(n_atoms, trajectory=False)
    u.load_new(str(path))
    pos = np.array([ts.positions.copy() for ts in u.trajectory])
    box = np.array([ts.triclinic_dimensions.copy() for ts in u.trajectory])
    times = np.array([ts.time for ts in u.trajectory])
    steps = np.array([ts.data["step"] for ts in u.trajectory])
    return pos, box, times, steps


def test_xtc_rewrite_of_a_real_trajectory_is_exact(testdata, tmp_path):
    """Coordinates already on the file's grid (precision 10000: 0.0001 nm) come back
    exactly, for us and both peers."""
    src = str(testdata / "trajectories" / "1l2y.xtc")
    ref, ref_box, ref_times, ref_steps = _mda_read(src, 304)
    out = tmp_path / "w.xtc"
    kalvane.write_xtc(out, ref, box=ref_box, time=ref_times, step=ref_steps, precision=10000)
    pos, box, times, steps = _mda_read(out, 304)
    np.testing.assert_array_equal(pos, ref)
    np.testing.assert_allclose(box, ref_box, rtol=1e-6)
    np.testing.assert_array_equal(times, ref_times)
    np.testing.assert_array_equal(steps, ref_steps)
    t = mdtraj.load_xtc(str(out), top=str(testdata / "structures" / "1l2y.pdb"))
    np.testing.assert_array_equal(t.xyz * np.float32(10), ref)
    r = k.read_xtc_lazy(str(out))
    np.testing.assert_array_equal(r["coordinates"], ref)


@pytest.mark.parametrize("n_atoms,scale,precision", [
    (1, 10.0, 1000), (9, 10.0, 1000), (10, 10.0, 1000), (11, 30.0, 1000), (300, 50.0, 1000),
    (3000, 80.0, 100), (2000, 40.0, 10000),
    (50, 2.0e5, 1000),   # spans beyond 2^24 steps: per-axis integers
])
def test_xtc_round_trip_through_peers(tmp_path, n_atoms, scale, precision):
    rng = np.random.default_rng(n_atoms)
    # Water-like triples (atoms within 1 A of the one before) mixed with scattered atoms.
    xyz = rng.random((5, n_atoms, 3)).astype(np.float32) * np.float32(scale)
    xyz[:, 1::3] = xyz[:, 0::3][:, : xyz[:, 1::3].shape[1]] + rng.normal(0, 0.6, xyz[:, 1::3].shape)
    xyz = xyz.astype(np.float32)
    box = np.diag([scale, scale * 1.1, scale * 1.2]).astype(np.float32)
    out = tmp_path / "r.xtc"
    kalvane.write_xtc(out, xyz, box=box, time=np.arange(5) * 2.0, precision=precision)
    tol = 10.0 / precision * 0.5 + np.abs(xyz).max() * 2e-7 + 1e-6  # half a grid step, in A
    if n_atoms <= 9:
        tol = np.abs(xyz).max() * 2.4e-7  # stored uncompressed: nm and back only
    pos, b, times, steps = _mda_read(out, n_atoms)
    np.testing.assert_allclose(pos, xyz, atol=tol * 1.001, rtol=0)
    np.testing.assert_allclose(b[:, [0, 1, 2], [0, 1, 2]], np.tile(np.diag(box), (5, 1)), rtol=1e-6)
    np.testing.assert_array_equal(times, np.arange(5) * 2.0)
    np.testing.assert_array_equal(steps, np.arange(5))
    with mdtraj.formats.XTCTrajectoryFile(str(out)) as f:
        back, t, s, bx = f.read()
    np.testing.assert_array_equal(back * np.float32(10), pos)
    r = k.read_xtc_lazy(str(out))
    np.testing.assert_array_equal(r["coordinates"], pos)
    np.testing.assert_array_equal(k.read_xtc_parallel(str(out))["coordinates"], pos)


@pytest.mark.parametrize("n_atoms", [8, 304, 5000])
def test_xtc_bytes_equal_mdtrajs_writer(testdata, tmp_path, n_atoms):
    """Given the same nanometre values (Angstrom x 0.1 in single precision), the file
    is byte for byte what mdtraj's XTC writer produces."""
    ref = k.read_xtc_lazy(str(testdata / "trajectories" / "1l2y.xtc"))["coordinates"]
    rng = np.random.default_rng(n_atoms)
    reps = -(-n_atoms // 304)
    xyz = np.concatenate([ref + rng.uniform(-40, 40, (1, 1, 3)).astype(np.float32) for _ in range(reps)], axis=1)
    xyz = (xyz[:, :n_atoms] + rng.normal(0, 0.2, (38, n_atoms, 3))).astype(np.float32)
    box = np.tile(np.diag([5.0, 6.0, 7.0]).astype(np.float32), (38, 1, 1))
    times = np.arange(38, dtype=np.float32) * 0.5
    ours, theirs = tmp_path / "ours.xtc", tmp_path / "theirs.xtc"
    kalvane.write_xtc(ours, xyz, box=box * 10, time=times, step=np.arange(38) * 100)
    with mdtraj.formats.XTCTrajectoryFile(str(theirs), "w") as f:  # precision 1000
        f.write(xyz * np.float32(0.1), time=times, step=np.arange(38, dtype=np.int32) * 100, box=box)
    assert ours.read_bytes() == theirs.read_bytes()


def test_xtc_offsets_sidecar_is_written_and_trusted(testdata, tmp_path):
    src = str(testdata / "trajectories" / "1l2y.xtc")
    ref = _mda_read(src, 304)[0]
    out = tmp_path / "s.xtc"
    kalvane.write_xtc(out, ref)
    side = str(out) + ".offsets"
    raw = open(side, "rb").read()
    magic, version, secs, nanos, size, natoms, count = struct.unpack_from("<IHQIQQQ", raw)
    st = os.stat(out)
    assert (size, natoms, count) == (st.st_size, 304, 38)
    assert (secs, nanos) == divmod(st.st_mtime_ns, 10**9)
    u = mda.Universe.empty(304, trajectory=False)
    u.load_new(str(out))
    assert list(struct.unpack_from(f"<{count}Q", raw, 42)) == list(u.trajectory._xdr.offsets)
    before = os.stat(side).st_mtime_ns
    assert k.frame_count(str(out)) == 38
    assert os.stat(side).st_mtime_ns == before  # trusted, not rewritten
    # Writing again over the same name replaces trajectory and sidecar together.
    kalvane.write_xtc(out, ref[:3])
    assert k.frame_count(str(out)) == 3
    assert sorted(p for p in os.listdir(tmp_path) if not p.startswith(".")) == ["s.xtc", "s.xtc.offsets"]


def test_xtc_argument_errors(tmp_path):
    out = tmp_path / "e.xtc"
    xyz = np.zeros((2, 20, 3), np.float32)
    with pytest.raises(ValueError, match=r"coordinates must have shape \(n_frames, n_atoms, 3\), got \(2, 20, 2\)"):
        kalvane.write_xtc(out, xyz[..., :2])
    with pytest.raises(ValueError, match="time has 3 values for 2 frames"):
        kalvane.write_xtc(out, xyz, time=[0, 1, 2])
    with pytest.raises(ValueError, match="box must have shape"):
        kalvane.write_xtc(out, xyz, box=np.zeros((4, 3)))
    with pytest.raises(ValueError, match="precision must be a positive number"):
        kalvane.write_xtc(out, xyz, precision=0)
    bad = xyz.copy()
    bad[1, 5, 0] = np.nan
    with pytest.raises(ValueError, match="write_xtc failed: atom 5: coordinate"):
        kalvane.write_xtc(out, bad)
    with pytest.raises(ValueError, match="does not fit the XTC integer range"):
        kalvane.write_xtc(out, xyz + np.float32(3e7))
    with pytest.raises(TypeError, match="argument 'coordinates'"):
        kalvane.write_xtc(out, "abc")
    assert os.listdir(tmp_path) == []
    # A single frame may be given without the frame axis; float64 is taken too.
    kalvane.write_xtc(out, np.ones((20, 3)))
    assert k.read_xtc_lazy(str(out))["coordinates"].shape == (1, 20, 3)
