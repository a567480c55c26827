"""Trajectory readers checked against real files and the MDAnalysis/mdtraj readers."""

import logging
import os
import shutil
import struct

import numpy as np
import pytest

from kalvane import _kalvaner as k

mda = pytest.importorskip("MDAnalysis")
mdtraj = pytest.importorskip("mdtraj")
datafiles = pytest.importorskip("MDAnalysisTests.datafiles")

# The peers warn about their own deprecations and dummy unit cells in PDB files.
pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning")

XTC_CASES = [  # (shared/MDAnalysisTests file, topology)
    ("1l2y.xtc", "1l2y.pdb"),
    (datafiles.XTC, datafiles.GRO),
    (datafiles.XTC_multi_frame, None),
]


def _src(testdata, name):
    return name if os.path.isabs(name) else str(testdata / "trajectories" / name)


def _top(testdata, name):
    return name if name is None or os.path.isabs(name) else str(testdata / "structures" / name)


def _copy(src, tmp_path, name=None):
    """Trajectories are read from private copies: sidecars land next to them."""
    dst = tmp_path / (name or os.path.basename(src))
    shutil.copyfile(src, dst)
    return str(dst)


def _mda_positions(path, top=None, n_atoms=None):
    if top is None:
        u = mda.Universe.empty(n_atoms, trajectory=False)
        u.load_new(path)
    else:
        u = mda.Universe(top, path)
    pos = np.array([ts.positions.copy() for ts in u.trajectory])
    boxes = np.array([ts.triclinic_dimensions.copy() if ts.dimensions is not None else np.zeros((3, 3))
                      for ts in u.trajectory])
    times = np.array([ts.time for ts in u.trajectory])
    return pos, boxes, times


def _cut_warnings(caplog):
    """The readers' reports of files whose data stops short, in order."""
    return [r.getMessage() for r in caplog.records
            if r.name.startswith("kalvane") and r.levelno == logging.WARNING and "complete frame" in r.getMessage()]


# ----------------------------------------------------------------------------- XTC


@pytest.mark.parametrize("name,top", XTC_CASES)
def test_xtc_readers_match_mdanalysis_exactly(testdata, tmp_path, name, top):
    path = _copy(_src(testdata, name), tmp_path)
    ref_pos, ref_box, ref_times = _mda_positions(path, _top(testdata, top), n_atoms=10)
    for reader in (k.read_xtc_lazy, k.read_xtc_parallel):
        r = reader(path)
        assert list(r) == ["num_frames", "num_atoms", "coordinates", "box_vectors", "times", "total_frames_on_disk"]
        assert r["num_frames"] == len(ref_pos) == r["total_frames_on_disk"]
        assert r["num_atoms"] == ref_pos.shape[1]
        assert r["coordinates"].dtype == np.float32 and r["coordinates"].flags.c_contiguous
        np.testing.assert_array_equal(r["coordinates"], ref_pos)
        np.testing.assert_allclose(r["box_vectors"], ref_box, rtol=1e-6)
        np.testing.assert_allclose(r["times"], ref_times, rtol=1e-6)
    one = k.parse_xtc(path)
    assert list(one) == ["num_frames", "num_atoms", "times", "coordinates"]
    np.testing.assert_array_equal(one["coordinates"], ref_pos)
    assert k.frame_count(path) == len(ref_pos)
    assert k.n_atoms(path) == ref_pos.shape[1]


@pytest.mark.parametrize("n_atoms,walk", [(5, False), (9, False), (10, False), (40, False), (50, True)])
def test_xtc_written_by_mdtraj_small_and_compressed(tmp_path, n_atoms, walk):
    rng = np.random.default_rng(n_atoms)
    xyz = (rng.random((7, n_atoms, 3)) * 4.0).astype(np.float32)
    if walk:  # a chain spanning > 2^24 integer steps per axis: the per-axis integer encoding
        xyz = np.cumsum(rng.random((7, n_atoms, 3)) * 800.0, axis=1).astype(np.float32)
    box = np.tile(np.diag([4.0, 4.5, 5.0]).astype(np.float32), (7, 1, 1))
    path = str(tmp_path / "w.xtc")
    with mdtraj.formats.XTCTrajectoryFile(path, "w") as f:
        f.write(xyz, time=np.arange(7, dtype=np.float32) * 2.5, box=box)
    with mdtraj.formats.XTCTrajectoryFile(path) as f:
        back, times, _, _ = f.read()
    r = k.read_xtc_lazy(path)
    np.testing.assert_array_equal(r["coordinates"], back * np.float32(10))
    np.testing.assert_array_equal(r["times"], times)
    np.testing.assert_array_equal(r["box_vectors"][:, 2, 2], np.full(7, 50.0, np.float32))
    if n_atoms <= 9:  # stored uncompressed: the values written come back exactly
        np.testing.assert_array_equal(r["coordinates"], xyz * np.float32(10))
    else:
        np.testing.assert_allclose(r["coordinates"], xyz * 10, atol=0.01, rtol=1e-6)
    np.testing.assert_array_equal(k.read_xtc_parallel(path)["coordinates"], r["coordinates"])


@pytest.mark.parametrize("stride,atoms,frames", [
    (1, None, list(range(38))),
    (3, None, list(range(0, 38, 3))),
    (1, [5, 2, 5], list(range(38))),
    (10, [303, 0], [0, 10, 20, 30]),
])
def test_xtc_stride_and_selection(testdata, tmp_path, stride, atoms, frames):
    path = _copy(_src(testdata, "1l2y.xtc"), tmp_path)
    full = k.parse_xtc(path)["coordinates"]
    expected = full[frames][:, atoms] if atoms is not None else full[frames]
    for reader in (k.read_xtc_lazy, k.read_xtc_parallel):
        r = reader(path, stride=stride, atom_indices=atoms)
        assert r["num_frames"] == len(frames) and r["total_frames_on_disk"] == 38
        assert r["num_atoms"] == expected.shape[1]
        np.testing.assert_array_equal(r["coordinates"], expected)


def test_xtc_argument_and_index_errors(testdata, tmp_path):
    path = _copy(_src(testdata, "1l2y.xtc"), tmp_path)
    for reader in (k.read_xtc_lazy, k.read_xtc_parallel):
        with pytest.raises(ValueError, match=r"^atom index 304 out of range for trajectory with 304 atoms$"):
            reader(path, atom_indices=[0, 304])
        with pytest.raises(TypeError, match="atom_indices"):
            reader(path, atom_indices="12")
        for stride in (0, -1):
            with pytest.raises(ValueError, match=f"^argument 'stride': must be a positive integer .*got {stride}$"):
                reader(path, stride=stride)
    with pytest.raises(ValueError, match="^IO error: .*No such file"):
        k.frame_count(str(tmp_path / "missing.xtc"))
    empty = tmp_path / "empty.xtc"
    empty.write_bytes(b"")
    with pytest.raises(ValueError, match="^IO error: "):
        k.read_xtc_lazy(str(empty))
    bad = tmp_path / "bad.xtc"
    bad.write_bytes(struct.pack(">i", 1234) + open(path, "rb").read()[4:])
    for fn in (k.frame_count, k.parse_xtc):
        with pytest.raises(ValueError, match="magic"):
            fn(str(bad))


def test_xtc_truncated_last_frame_then_completed(testdata, tmp_path):
    src = _src(testdata, "1l2y.xtc")
    data = open(src, "rb").read()
    path = tmp_path / "growing.xtc"
    path.write_bytes(data[:-100])  # the last frame ends inside its compressed block
    assert k.frame_count(str(path)) == 37
    assert k.parse_xtc(str(path))["num_frames"] == 37
    assert k.read_xtc_lazy(str(path), atom_indices=[1])["num_frames"] == 37
    with open(path, "ab") as f:
        f.write(data[-100:])
    assert k.frame_count(str(path)) == 38  # size changed: rescanned


def test_xtc_single_incomplete_frame_gives_empty_result(testdata, tmp_path):
    data = open(_src(testdata, "1l2y.xtc"), "rb").read()
    path = tmp_path / "one.xtc"
    path.write_bytes(data[:500])
    assert k.frame_count(str(path)) == 0
    r = k.read_xtc_lazy(str(path))
    assert (r["num_frames"], r["num_atoms"], r["total_frames_on_disk"]) == (0, 0, 0)
    assert r["coordinates"].shape == (0, 0, 3)
    assert r["box_vectors"].shape == (0, 3, 3)
    assert r["times"].shape == (0,)
    assert k.parse_xtc(str(path))["coordinates"].shape == (0, 0, 3)


def _sidecar(path):
    raw = open(path + ".offsets", "rb").read()
    magic, version, secs, nanos, size, natoms, count = struct.unpack_from("<IHQIQQQ", raw)
    offsets = struct.unpack_from(f"<{count}Q", raw, 42)
    return dict(magic=magic, version=version, secs=secs, nanos=nanos, size=size, natoms=natoms,
                offsets=list(offsets), raw=raw)


def _write_sidecar(path, **changes):
    s = _sidecar(path)
    s.update(changes)
    raw = struct.pack("<IHQIQQQ", s["magic"], s["version"], s["secs"], s["nanos"], s["size"], s["natoms"],
                      len(s["offsets"])) + struct.pack(f"<{len(s['offsets'])}Q", *s["offsets"])
    open(path + ".offsets", "wb").write(raw)


def test_sidecar_life_cycle(testdata, tmp_path):
    path = _copy(_src(testdata, "1l2y.xtc"), tmp_path)
    assert not os.path.exists(path + ".offsets")
    assert k.frame_count(path) == 38
    s = _sidecar(path)
    st = os.stat(path)
    assert s["magic"] == 0x4B585443 and s["raw"][:4] == b"CTXK" and s["version"] == 2
    assert (s["secs"], s["nanos"]) == divmod(st.st_mtime_ns, 10**9)
    assert s["size"] == st.st_size and s["natoms"] == 304 and len(s["offsets"]) == 38
    u = mda.Universe(str(testdata / "structures" / "1l2y.pdb"), path)
    assert s["offsets"] == list(u.trajectory._xdr.offsets)

    # A valid record is trusted without a scan: a shortened list is what the reader sees.
    _write_sidecar(path, offsets=s["offsets"][:5])
    assert k.frame_count(path) == 5
    assert k.read_xtc_lazy(path)["num_frames"] == 5
    # Touching the trajectory invalidates it; the scan rewrites the sidecar.
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
    assert k.frame_count(path) == 38
    assert len(_sidecar(path)["offsets"]) == 38

    for bad in (dict(version=1), dict(natoms=303), dict(size=s["size"] + 1), dict(magic=0)):
        _write_sidecar(path, offsets=s["offsets"][:5], **bad)
        assert k.frame_count(path) == 38, bad
        assert len(_sidecar(path)["offsets"]) == 38
    # Cut inside the offsets list, or cut inside the header: ignored and rewritten.
    for cut in (42 + 8 * 10 + 3, 20, 0):
        _write_sidecar(path, offsets=s["offsets"][:20])
        raw = open(path + ".offsets", "rb").read()
        open(path + ".offsets", "wb").write(raw[:cut])
        assert k.frame_count(path) == 38
        assert len(_sidecar(path)["offsets"]) == 38


def test_sidecar_is_written_exclusively_and_renamed(testdata, tmp_path):
    path = _copy(_src(testdata, "1l2y.xtc"), tmp_path)
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    os.symlink(victim, path + ".offsets.tmp")  # a link planted at the predictable name
    assert k.frame_count(path) == 38
    assert victim.read_text() == "keep me"
    assert os.path.isfile(path + ".offsets") and not os.path.islink(path + ".offsets")
    leftovers = [p for p in os.listdir(tmp_path) if ".tmp" in p and p != "1l2y.xtc.offsets.tmp"]
    assert leftovers == []


def test_sidecar_write_failure_is_silent(testdata, tmp_path):
    path = _copy(_src(testdata, "1l2y.xtc"), tmp_path)
    os.mkdir(path + ".offsets")  # the sidecar name is taken by a directory: rename fails
    assert k.frame_count(path) == 38
    assert k.read_xtc_lazy(path, stride=10)["num_frames"] == 4
    assert [p for p in os.listdir(tmp_path) if ".tmp" in p] == []


def test_legacy_offsets_from_mdanalysis_are_imported(testdata, tmp_path):
    path = _copy(datafiles.XTC, tmp_path, "adk.xtc")
    mda.Universe(datafiles.GRO, path)  # leaves .adk.xtc_offsets.npz beside the trajectory
    legacy = tmp_path / ".adk.xtc_offsets.npz"
    assert legacy.exists()
    expected = list(np.load(legacy)["offsets"])
    assert k.frame_count(path) == 10
    assert _sidecar(path)["offsets"] == expected

    # The import is used as stored (no scan): a shortened archive shows through.
    os.remove(path + ".offsets")
    np.savez(legacy, offsets=np.array(expected[:4], np.int64), size=os.path.getsize(path), ctime=0.0,
             n_atoms=47681)
    assert k.frame_count(path) == 4
    # Damaged archives are ignored.
    for junk in (b"", b"PK\x05\x06" + b"\xff" * 18, open(legacy, "rb").read()[:200]):
        os.remove(path + ".offsets")
        legacy.write_bytes(junk)
        assert k.frame_count(path) == 10
    # A size that does not match the trajectory: ignored, the file is scanned.
    os.remove(path + ".offsets")
    np.savez(legacy, offsets=np.array(expected[:4], np.int64), size=np.array([123], np.int32), ctime=0.0,
             n_atoms=np.array([47681], np.int64))
    assert k.frame_count(path) == 10


def _mic_reference(coords, boxes, atoms):
    out = []
    for x, b in zip(coords, boxes):
        p = x[atoms].astype(np.float32)
        L = np.diag(b).astype(np.float32)
        i, j = np.triu_indices(len(atoms), 1)
        d = p[j] - p[i]
        if np.all(np.isfinite(L)) and np.all(L > 0):
            d = d - L * np.trunc(d / L + np.copysign(np.float32(0.5), d / L))
        out.append(np.sqrt((d[:, 0] ** 2 + d[:, 1] ** 2) + d[:, 2] ** 2))
    return np.array(out, np.float32).reshape(len(coords), -1)


def test_ca_distogram_matches_reference(testdata, tmp_path):
    path = _copy(_src(testdata, "1l2y.xtc"), tmp_path)
    ref_pos, ref_box, _ = _mda_positions(path, str(testdata / "structures" / "1l2y.pdb"))
    atoms = [1, 20, 40, 77, 120, 200, 303]
    d = k.read_xtc_ca_distogram(path, atoms, stride=2)
    assert d.shape == (19, 21) and d.dtype == np.float32
    np.testing.assert_allclose(d, _mic_reference(ref_pos[::2], ref_box[::2], atoms), rtol=1e-5, atol=1e-5)
    # 1l2y's 10 A box is smaller than the protein, so some pairs really wrap.
    plain = np.linalg.norm(ref_pos[::2][:, atoms][:, 1:] - ref_pos[::2][:, atoms][:, :1], axis=2)
    assert np.any(d[:, :6] < plain - 1.0)
    assert k.read_xtc_ca_distogram(path, [5]).shape == (38, 0)


def test_ca_distogram_zero_box_frames_use_plain_distances(tmp_path):
    xyz = np.array([[[0, 0, 0], [0.9, 0, 0], [0, 0.5, 0]]] * 2, np.float32)
    box = np.array([np.eye(3), np.zeros((3, 3))], np.float32)
    path = str(tmp_path / "b.xtc")
    with mdtraj.formats.XTCTrajectoryFile(path, "w") as f:
        f.write(xyz, box=box)
    d = k.read_xtc_ca_distogram(path, [0, 1, 2])
    np.testing.assert_allclose(d[0], [1.0, 5.0, np.hypot(1.0, 5.0)], rtol=1e-6)
    np.testing.assert_allclose(d[1], [9.0, 5.0, np.hypot(9.0, 5.0)], rtol=1e-6)


def test_ca_distogram_limits(tmp_path):
    missing = str(tmp_path / "missing.xtc")
    with pytest.raises(ValueError, match="^atom_indices must not be empty$"):
        k.read_xtc_ca_distogram(missing, [])
    with pytest.raises(ValueError, match=r"^atom_indices has 10001 entries, exceeding the maximum of 10000 "
                                         r"\(n_pairs grows quadratically with atom count\)$"):
        k.read_xtc_ca_distogram(missing, list(range(10001)))
    with pytest.raises(ValueError, match="^IO error"):  # 10000 passes the limit and reaches the file
        k.read_xtc_ca_distogram(missing, list(range(10000)))


def test_parse_mdc_is_disabled():
    with pytest.raises(ImportError, match=r"^MDC \(MDCompress\) support is disabled in this build\.$"):
        k.parse_mdc("anything.mdc")


# ----------------------------------------------------------------------------- TRR


def _trr_to_double(src, dst):
    """Rewrites a single-precision TRR with every real as a 64-bit float."""
    data = open(src, "rb").read()
    out = bytearray()
    pos = 0
    while pos < len(data):
        magic, slen, strlen = struct.unpack_from(">iii", data, pos)
        head = data[pos:pos + 12 + strlen]
        pos += 12 + strlen
        h = list(struct.unpack_from(">13i", data, pos))
        pos += 52
        natoms = h[10]
        sizes = h[:]
        for i in (2, 7, 8, 9):  # box, x, v, f
            sizes[i] = h[i] * 2
        out += head + struct.pack(">13i", *sizes)
        n_reals = 2 + (9 if h[2] else 0) + sum(3 * natoms for i in (7, 8, 9) if h[i])
        reals = struct.unpack_from(f">{n_reals}f", data, pos)
        pos += 4 * n_reals
        out += struct.pack(f">{n_reals}d", *reals)
    open(dst, "wb").write(bytes(out))


TRR_CASES = [("1l2y.trr", "1l2y.pdb"), (datafiles.TRR, datafiles.GRO), (datafiles.TRR_multi_frame, None)]


@pytest.mark.parametrize("name,top", TRR_CASES)
@pytest.mark.parametrize("double", [False, True])
def test_trr_matches_mdanalysis(testdata, tmp_path, name, top, double):
    src = _copy(_src(testdata, name), tmp_path)  # MDAnalysis leaves offsets files beside it
    path = src
    if double:
        path = str(tmp_path / "double.trr")
        _trr_to_double(src, path)
    u = mda.Universe(_top(testdata, top), src) if top else None
    if u is None:
        u = mda.Universe.empty(10, trajectory=False)
        u.load_new(src)
    pos = np.array([ts.positions.copy() for ts in u.trajectory])
    vel = np.array([ts.velocities.copy() if ts.has_velocities else np.zeros_like(ts.positions)
                    for ts in u.trajectory])
    box = np.array([ts.triclinic_dimensions.copy() for ts in u.trajectory])
    r = k.parse_trr(path)
    assert r["num_frames"] == len(pos) and r["num_atoms"] == pos.shape[1]
    np.testing.assert_array_equal(r["coordinates"], pos)
    np.testing.assert_allclose(r["box_vectors"], box, rtol=1e-6)
    assert ("velocities" in r) == any(ts.has_velocities for ts in u.trajectory)
    if "velocities" in r:  # MDAnalysis converts nm/ps to A/ps; the reader keeps the stored unit
        np.testing.assert_allclose(r["velocities"] * 10, vel, rtol=1e-6)
    assert list(r)[:4] == ["num_frames", "num_atoms", "times", "coordinates"]


def test_trr_errors(testdata, tmp_path, caplog):
    data = open(_src(testdata, "1l2y.trr"), "rb").read()
    frame = len(data) // 38
    cases = [
        (b"", "^Invalid TRR file: No frames found in TRR file$"),
        (struct.pack(">i", 1992) + data[4:], "^Invalid TRR file: Invalid TRR magic: expected 1993, got 1992$"),
        (data[:frame - 1], r"^Invalid TRR file: No frames found in TRR file \(the file ends inside its first "
                           rf"frame, after {frame - 1} bytes\)$"),
    ]
    for i, (content, message) in enumerate(cases):
        p = tmp_path / f"bad{i}.trr"
        p.write_bytes(content)
        with pytest.raises(ValueError, match=message):
            k.parse_trr(str(p))
    p = tmp_path / "two.trr"
    p.write_bytes(data[:2 * frame])
    with caplog.at_level(logging.WARNING, logger="kalvane"):
        assert k.parse_trr(str(p))["num_frames"] == 2
    assert _cut_warnings(caplog) == []  # ends with a whole frame: nothing to report
    # Cut inside a frame (even inside the magic number of the next one): the whole
    # frames before it are kept and the cut is reported.
    for size, frames in ((2 * frame + 3, 2), (frame + 10, 1), (len(data) - 1, 37)):
        p.write_bytes(data[:size])
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="kalvane"):
            assert k.parse_trr(str(p))["num_frames"] == frames
        assert _cut_warnings(caplog) == [
            f"TRR file '{p}' is cut short: read {frames} complete frame{'s' * (frames > 1)}; the data stops at "
            f"byte offset {frames * frame}, inside frame {frames + 1} (the file has {size} bytes; the rest is "
            "ignored)"]
    with pytest.raises(FileNotFoundError, match="^IO error: "):
        k.parse_trr(str(tmp_path / "missing.trr"))


def _trr_frame(natoms, x=None, v=None, box=None, double=False, box_size=None, t=1.5):
    """One TRR frame built field by field; box_size overrides the stated box block size."""
    real, size = (">d", 8) if double else (">f", 4)
    version = b"GMX_trn_file"
    out = struct.pack(">iii", 1993, len(version) + 1, len(version)) + version + bytes(-len(version) % 4)
    if box_size is None:
        box_size = 9 * size if box is not None else 0
    x_size = 3 * natoms * size if x is not None else 0
    v_size = 3 * natoms * size if v is not None else 0
    out += struct.pack(">13i", 0, 0, box_size, 0, 0, 0, 0, x_size, v_size, 0, natoms, 7, 0)
    out += struct.pack(real[0] + 2 * real[1], t, 0.0)
    for block in (box, x, v):
        if block is not None:
            flat = np.ravel(block)
            out += struct.pack(real[0] + len(flat) * real[1], *flat)
    return out


_X = np.arange(6, dtype=np.float64).reshape(2, 3) * 0.5
_V = _X + 100.0


@pytest.mark.parametrize("frames,keys,coords,velocities", [
    # x_size 0: the precision comes from box_size (72 -> double, 36 -> single)
    ([dict(v=_V, box=np.eye(3), double=True)], ["velocities", "box_vectors"], [0 * _X], [_V]),
    ([dict(v=_V, box=np.eye(3))], ["velocities", "box_vectors"], [0 * _X], [_V]),
    # only the second frame has velocities: the first gets zeros
    ([dict(x=_X), dict(x=_X, v=_V)], ["velocities"], [_X * 10] * 2, [0 * _V, _V]),
    # only the second frame has positions
    ([dict(v=_V), dict(x=_X, v=_V)], ["velocities"], [0 * _X, _X * 10], [_V, _V]),
    ([dict(x=_X, double=True)], [], [_X * 10], None),
])
def test_trr_hand_built_frames(tmp_path, frames, keys, coords, velocities):
    path = tmp_path / "h.trr"
    path.write_bytes(b"".join(_trr_frame(2, **f) for f in frames))
    r = k.parse_trr(str(path))
    assert list(r) == ["num_frames", "num_atoms", "times", "coordinates"] + keys
    assert (r["num_frames"], r["num_atoms"]) == (len(frames), 2)
    assert r["coordinates"].dtype == np.float32 and r["coordinates"].shape == (len(frames), 2, 3)
    np.testing.assert_array_equal(r["coordinates"], np.array(coords, np.float32))
    np.testing.assert_array_equal(r["times"], np.full(len(frames), 1.5, np.float32))
    if velocities is not None:
        assert r["velocities"].dtype == np.float32
        np.testing.assert_array_equal(r["velocities"], np.array(velocities, np.float32))
    if "box_vectors" in keys:
        np.testing.assert_array_equal(r["box_vectors"], np.eye(3, dtype=np.float32)[None] * 10)


# ----------------------------------------------------------------------------- DCD


def _dcd_to_big_endian(src, dst):
    """Byte-swaps every record of a little-endian DCD file."""
    data = open(src, "rb").read()
    out = bytearray()
    pos, record = 0, 0
    while pos < len(data):
        (n,) = struct.unpack_from("<i", data, pos)
        payload = data[pos + 4:pos + 4 + n]
        if record == 0:
            body = payload[:4] + struct.pack(">20i", *struct.unpack_from("<20i", payload, 4))
        elif record == 1:
            body = struct.pack(">i", struct.unpack_from("<i", payload)[0]) + payload[4:]
        elif n == 48 and record > 2:
            body = struct.pack(">6d", *struct.unpack("<6d", payload))
        else:
            body = struct.pack(f">{n // 4}i", *struct.unpack(f"<{n // 4}i", payload))
        out += struct.pack(">i", n) + body + struct.pack(">i", n)
        pos += 8 + n
        record += 1
    open(dst, "wb").write(bytes(out))


DCD_CASES = [
    ("1l2y.dcd", "1l2y.pdb"),
    (datafiles.DCD_NAMD_TRICLINIC, datafiles.PSF_NAMD_TRICLINIC),
    (datafiles.waterDCD, datafiles.waterPSF),
    (datafiles.DCD_NAMD_GBIS, datafiles.PSF_NAMD_GBIS),
]


@pytest.mark.parametrize("name,top", DCD_CASES)
@pytest.mark.parametrize("big_endian", [False, True])
def test_dcd_matches_mdanalysis(testdata, tmp_path, name, top, big_endian):
    src = _src(testdata, name)
    u = mda.Universe(_top(testdata, top), src)
    pos = np.array([ts.positions.copy() for ts in u.trajectory])
    path = src
    if big_endian:
        path = str(tmp_path / "big.dcd")
        _dcd_to_big_endian(src, path)
    r = k.parse_dcd(path)
    assert r["num_frames"] == len(pos) and r["num_atoms"] == pos.shape[1]
    np.testing.assert_array_equal(r["coordinates"], pos)
    np.testing.assert_array_equal(r["times"], np.zeros(len(pos), np.float32))
    if u.dimensions is not None:
        dims = np.array([ts.dimensions for ts in u.trajectory])
        assert r["unit_cells"].dtype == np.float64 and r["unit_cells"].shape == (len(pos), 6)
        np.testing.assert_allclose(r["unit_cells"], dims, rtol=1e-6)
    else:
        assert "unit_cells" not in r
    chunks = [c["coordinates"] for c in k.PyTrajectoryIterator(path, 4)]
    assert [len(c) for c in chunks] == [min(4, len(pos) - i) for i in range(0, len(pos), 4)]
    np.testing.assert_array_equal(np.concatenate(chunks), pos)


def _patch_words(path, dst, **words):
    data = bytearray(open(path, "rb").read())
    for index, value in words.items():
        struct.pack_into("<i", data, 8 + 4 * int(index[1:]), value)
    open(dst, "wb").write(bytes(data))


def test_dcd_header_edge_cases(testdata, tmp_path):
    src = _src(testdata, "1l2y.dcd")
    empty = str(tmp_path / "nset0.dcd")
    _patch_words(src, empty, w0=0)
    r = k.parse_dcd(empty)
    assert r["num_frames"] == 0 and r["coordinates"].shape == (0, 304, 3)
    assert sum(1 for _ in k.PyTrajectoryIterator(empty, 10)) == 4  # the iterator reads to the end

    # Unit cells as cosines (0.0) and as degrees (90.0) both read as 90 degrees.
    data = bytearray(open(src, "rb").read())
    start = data.index(struct.pack("<i", 48))
    struct.pack_into("<6d", data, start + 4, 12.0, 0.0, 13.0, 0.0, 0.0, 14.0)
    cos = tmp_path / "cos.dcd"
    cos.write_bytes(bytes(data))
    np.testing.assert_allclose(k.parse_dcd(str(cos))["unit_cells"][0], [12, 13, 14, 90, 90, 90])
    np.testing.assert_allclose(k.parse_dcd(src)["unit_cells"][0], [1, 1, 1, 90, 90, 90])

    # Title records of any length (none, unaligned, long) are skipped by their marker.
    data = open(src, "rb").read()
    (title,) = struct.unpack_from("<i", data, 92)
    ref = k.parse_dcd(src)["coordinates"]
    for n in (0, 7, 1000):
        p = tmp_path / f"title{n}.dcd"
        p.write_bytes(data[:92] + struct.pack("<i", n) + b"T" * n + struct.pack("<i", n) + data[100 + title:])
        np.testing.assert_array_equal(k.parse_dcd(str(p))["coordinates"], ref)
        np.testing.assert_array_equal(np.concatenate([c["coordinates"] for c in k.PyTrajectoryIterator(str(p), 5)]), ref)


def test_dcd_errors(testdata, tmp_path):
    data = open(_src(testdata, "1l2y.dcd"), "rb").read()
    natoms_end = data.index(b"\x04\x00\x00\x00\x30\x01\x00\x00\x04\x00\x00\x00") + 12
    cases = [
        (b"\x01\x02\x03\x04" + data[4:],
         r"^Invalid DCD file: First record length should be 84, got 67305985 \(LE\) or 16909060 \(BE\)$"),
        (data[:4] + b"CORE" + data[8:], "^Invalid DCD file: DCD magic signature 'CORD' not found$"),
        (data[:natoms_end] + struct.pack("<i", 40) + data[natoms_end + 4:],
         "^Invalid DCD file: Unit cell block length mismatch$"),
        (data[:natoms_end + 56] + struct.pack("<i", 12) + data[natoms_end + 60:],
         "^Invalid DCD file: Coordinate block 0 length mismatch$"),
        (b"", "^IO error: "),
    ]
    for i, (content, message) in enumerate(cases):
        p = tmp_path / f"bad{i}.dcd"
        p.write_bytes(content)
        with pytest.raises(ValueError, match=message):
            k.parse_dcd(str(p))


@pytest.fixture(scope="module")
def large_dcd(testdata, tmp_path_factory):
    """A DCD of ~12 MB (large enough to be read on worker threads): 250 frames of the
    real 1l2y models tiled to 4,000 atoms with noise, written by mdtraj with unit cells."""
    u = mda.Universe(_top(testdata, "1l2y.pdb"), _src(testdata, "1l2y.dcd"))
    base = np.array([ts.positions.copy() for ts in u.trajectory])  # 38 x 304 x 3
    rng = np.random.default_rng(3)
    frames = np.concatenate([np.tile(base[i % len(base)], (14, 1))[:4000][None] for i in range(250)])
    frames = (frames + rng.normal(0, 0.05, frames.shape)).astype(np.float32)
    path = str(tmp_path_factory.mktemp("dcd") / "large.dcd")
    with mdtraj.formats.DCDTrajectoryFile(path, "w") as f:
        f.write(frames, cell_lengths=np.tile([50.0, 60.0, 70.0], (250, 1)),
                cell_angles=np.tile([90.0, 80.0, 100.0], (250, 1)))
    return path


def _frame_offsets(path):
    data = open(path, "rb").read()
    (title,) = struct.unpack_from("<i", data, 92)
    start = 92 + 8 + title + 12
    (natoms,) = struct.unpack_from("<i", data, start - 8)
    return data, start, 56 + 3 * (8 + 4 * natoms), natoms


@pytest.mark.parametrize("big_endian", [False, True])
def test_dcd_large_file_matches_mdtraj(large_dcd, tmp_path, big_endian):
    with mdtraj.formats.DCDTrajectoryFile(large_dcd) as f:
        xyz, lengths, angles = f.read()
    path = large_dcd
    if big_endian:
        path = str(tmp_path / "large_be.dcd")
        _dcd_to_big_endian(large_dcd, path)
    r = k.parse_dcd(path)
    assert r["num_frames"] == 250 and r["coordinates"].shape == (250, 4000, 3)
    np.testing.assert_array_equal(r["coordinates"], xyz)
    np.testing.assert_allclose(r["unit_cells"], np.hstack([lengths, angles]), rtol=1e-6)
    # The same arrays frame by frame through the iterator and on one thread.
    np.testing.assert_array_equal(np.concatenate([c["coordinates"] for c in k.PyTrajectoryIterator(path, 64)]), xyz)
    old = os.environ.get("KALVANE_NUM_THREADS")
    os.environ["KALVANE_NUM_THREADS"] = "1"
    try:
        np.testing.assert_array_equal(k.parse_dcd(path)["coordinates"], xyz)
    finally:
        if old is None:
            del os.environ["KALVANE_NUM_THREADS"]
        else:
            os.environ["KALVANE_NUM_THREADS"] = old


def test_dcd_large_file_faults_deep_inside(large_dcd, tmp_path, caplog):
    """Damage far into a large file is reported as in a small one, never read as data."""
    data, start, frame, natoms = _frame_offsets(large_dcd)
    assert start + 250 * frame == len(data)
    f150 = start + 150 * frame
    cases = [
        # Marker of frame 150's y block.
        (data[:f150 + 56 + 8 + 4 * natoms] + struct.pack("<i", 7) + data[f150 + 60 + 8 + 4 * natoms:],
         "^Invalid DCD file: Coordinate block 1 length mismatch$"),
        (data[:f150] + struct.pack("<i", 40) + data[f150 + 4:], "^Invalid DCD file: Unit cell block length mismatch$"),
    ]
    for i, (content, message) in enumerate(cases):
        p = tmp_path / f"bad{i}.dcd"
        p.write_bytes(content)
        with pytest.raises(ValueError, match=message):
            k.parse_dcd(str(p))
    with mdtraj.formats.DCDTrajectoryFile(large_dcd) as f:
        xyz = f.read()[0]
    # Cut inside frame 200 (the 201st): the 200 whole frames before it, and a warning.
    p = tmp_path / "cut.dcd"
    p.write_bytes(data[:start + 200 * frame + 1000])
    with caplog.at_level(logging.WARNING, logger="kalvane"):
        np.testing.assert_array_equal(k.parse_dcd(str(p))["coordinates"], xyz[:200])
    assert _cut_warnings(caplog) == [
        f"DCD file '{p}' holds fewer frames than its header's 250: read 200 complete frames; the data stops at "
        f"byte offset {start + 200 * frame}, inside frame 201 (the file has {start + 200 * frame + 1000} bytes; "
        "the rest is ignored)"]
    # A header promising more frames than the file holds: the frames it holds, both counts named.
    p = tmp_path / "short.dcd"
    _patch_words(large_dcd, str(p), w0=260)
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="kalvane"):
        np.testing.assert_array_equal(k.parse_dcd(str(p))["coordinates"], xyz)
    assert _cut_warnings(caplog) == [
        f"DCD file '{p}' holds fewer frames than its header's 260: read 250 complete frames; the data stops at "
        f"byte offset {len(data)} (the end of the file)"]
    # A header promising fewer frames reads only those.
    _patch_words(large_dcd, str(p), w0=100)
    with mdtraj.formats.DCDTrajectoryFile(large_dcd) as f:
        xyz = f.read()[0]
    np.testing.assert_array_equal(k.parse_dcd(str(p))["coordinates"], xyz[:100])


def test_trajectory_iterator_protocol(testdata, tmp_path):
    src = _src(testdata, "1l2y.dcd")
    ten = str(tmp_path / "TEN.DCD")
    shutil.copyfile(src, ten)
    data = open(src, "rb").read()
    r = k.parse_dcd(src)
    frame_size = 12 * 304 + 80
    header = len(data) - 38 * frame_size
    for n, chunk, sizes in ((10, 4, [4, 4, 2]), (8, 4, [4, 4]), (10, 0, [])):
        p = tmp_path / f"f{n}.dcd"
        p.write_bytes(data[:header + n * frame_size])
        it = k.PyTrajectoryIterator(str(p), chunk)
        assert iter(it) is it
        got = [c["coordinates"] for c in it]
        assert [len(c) for c in got] == sizes
        if got:
            np.testing.assert_array_equal(np.concatenate(got), r["coordinates"][:n])
    assert len(next(iter(k.PyTrajectoryIterator(ten, 100)))["coordinates"]) == 38
    for name, ext in (("t.xtc", "xtc"), ("noext", "")):
        with pytest.raises(ValueError, match=f"^Unsupported or pending trajectory extension: {ext}$"):
            k.PyTrajectoryIterator(str(tmp_path / name), 4)
    bad = tmp_path / "bad.dcd"
    bad.write_bytes(b"\0" * 100)
    with pytest.raises(ValueError, match="^Invalid DCD file"):
        k.PyTrajectoryIterator(str(bad), 4)


@pytest.mark.parametrize("cell", [True, False])
def test_dcd_writer_round_trip_through_peers(tmp_path, cell):
    rng = np.random.default_rng(3)
    xyz = (rng.normal(size=(6, 11, 3)) * 20).astype(np.float32)
    cells = [(30.0 + i, 31.5, 32.25, 80.0, 95.0, 100.0 + i) for i in range(6)]
    path = str(tmp_path / "out.dcd")
    with k.PyDcdWriter(path, 11, 0.5, cell) as w:
        for i in range(6):
            w.write_frame(xyz[i], cells[i] if cell else None)
            assert k.parse_dcd(path)["num_frames"] == i + 1  # valid after every frame
    r = k.parse_dcd(path)
    np.testing.assert_array_equal(r["coordinates"], xyz)
    assert ("unit_cells" in r) == cell
    if cell:
        np.testing.assert_allclose(r["unit_cells"], np.array(cells), rtol=1e-12)
    np.testing.assert_array_equal(np.concatenate([c["coordinates"] for c in k.PyTrajectoryIterator(path, 4)]), xyz)

    with mdtraj.formats.DCDTrajectoryFile(path) as f:
        m_xyz, m_lengths, m_angles = f.read()
    np.testing.assert_array_equal(m_xyz, xyz)
    u = mda.Universe.empty(11, trajectory=False)
    u.load_new(path, format="DCD")
    assert len(u.trajectory) == 6
    np.testing.assert_array_equal(np.array([ts.positions.copy() for ts in u.trajectory]), xyz)
    if cell:
        np.testing.assert_allclose(np.hstack([m_lengths, m_angles]), np.array(cells), rtol=1e-6)
        np.testing.assert_allclose(np.array([ts.dimensions for ts in u.trajectory]), np.array(cells), rtol=1e-6)
    assert u.trajectory.dt == pytest.approx(0.5 * mda.units.convert(1, "AKMA", "ps"), rel=1e-6)


def test_dcd_writer_arguments_and_life_cycle(tmp_path):
    path = tmp_path / "w.dcd"
    path.write_bytes(b"old content " * 100)
    w = k.PyDcdWriter(str(path), 3, 1.0, False)
    assert k.parse_dcd(str(path))["num_frames"] == 0  # truncated and given a header at once
    with pytest.raises(TypeError, match="coords"):
        w.write_frame(np.zeros((3, 3)))  # float64
    with pytest.raises(TypeError, match="coords"):
        w.write_frame(np.zeros(9, np.float32))
    with pytest.raises(ValueError, match=r"shape \(3, 3\)"):
        w.write_frame(np.zeros((4, 3), np.float32))
    with pytest.raises(ValueError, match="has_unit_cell"):
        w.write_frame(np.zeros((3, 3), np.float32), [1, 2, 3, 90, 90, 90])
    with pytest.raises(ValueError, match="length 6"):
        k.PyDcdWriter(str(tmp_path / "c.dcd"), 3, 1.0, True).write_frame(np.zeros((3, 3), np.float32), [1, 2])
    w.write_frame(np.ones((3, 3), np.float32))
    assert w.__exit__(None, None, None) is None
    with pytest.raises(ValueError, match="closed"):
        w.write_frame(np.ones((3, 3), np.float32))
    w.finalize()  # closing twice is harmless
    assert k.parse_dcd(str(path))["num_frames"] == 1
    with pytest.raises(OSError, match="^IO error: "):
        k.PyDcdWriter(str(tmp_path / "no" / "such" / "dir.dcd"), 3, 1.0, False)
    assert k.PyDcdWriter.__text_signature__ == "(path, n_atoms, delta, has_unit_cell)"
    assert k.PyTrajectoryIterator.__text_signature__ == "(path, chunk_size)"


# ----------------------------------------------------------------------------- HDF5


@pytest.fixture
def mdtraj_h5(testdata, tmp_path):
    pytest.importorskip("tables")
    t = mdtraj.load(str(testdata / "trajectories" / "1l2y.xtc"), top=str(testdata / "structures" / "1l2y.pdb"))
    path = str(tmp_path / "t.h5")
    t.save_hdf5(path)
    return path, t


def test_mdtraj_h5(mdtraj_h5, tmp_path):
    path, t = mdtraj_h5
    m = k.parse_mdtraj_h5_metadata(path)
    assert (m["num_frames"], m["num_atoms"]) == (38, 304)
    assert m["atom_names"] == ["CA"] * 304 and m["res_names"] == ["ALA"] * 304
    assert m["res_ids"] == list(range(304)) and m["chain_ids"] == ["A"] * 304 and m["elements"] == ["C"] * 304
    for i in (0, 17, 37):
        f = k.parse_mdtraj_h5_frame(path, i)
        assert f["index"] == i and f["time"] == pytest.approx(float(t.time[i]))
        np.testing.assert_array_equal(f["coords"], t.xyz[i] * np.float32(10))
    with pytest.raises(ValueError, match=r"^Frame index 38 out of range \(max 38\)$"):
        k.parse_mdtraj_h5_frame(path, 38)


def test_hdf5_layouts_written_with_h5py(tmp_path):
    h5py = pytest.importorskip("h5py")
    notime = str(tmp_path / "notime.h5")
    xyz = np.arange(2 * 4 * 3, dtype=np.float32).reshape(2, 4, 3)
    with h5py.File(notime, "w") as h:
        h["coordinates"] = xyz
    f = k.parse_mdtraj_h5_frame(notime, 1)
    assert list(f) == ["index", "time", "coords"] and f["time"] is None
    assert f["coords"].dtype == np.float32 and f["coords"].shape == (4, 3)
    assert list(k.parse_mdtraj_h5_metadata(notime)) == ["num_frames", "num_atoms", "atom_names", "res_names",
                                                        "res_ids", "chain_ids", "elements"]
    np.testing.assert_array_equal(f["coords"], xyz[1] * 10)
    flat = str(tmp_path / "flat.h5")
    with h5py.File(flat, "w") as h:
        h["coordinates"] = np.zeros((4, 3), np.float32)
    with pytest.raises(ValueError, match="^Expected 3D coordinates, got 2 dimensions$"):
        k.parse_mdtraj_h5_metadata(flat)
    with pytest.raises(ValueError, match="^Failed to open coordinates dataset: "):
        k.parse_mdtraj_h5_metadata(_empty_h5(h5py, tmp_path))
    with pytest.raises(ValueError, match="^Failed to open HDF5 file: "):
        k.parse_mdtraj_h5_metadata(str(tmp_path / "missing.h5"))

    cath = str(tmp_path / "mdcath_1abcA00.h5")
    coords = np.random.default_rng(1).random((5, 6, 3)).astype(np.float32) * 30
    with h5py.File(cath, "w") as h:
        g = h.create_group("1abcA00")
        g["resname"] = np.array([b"ALA\0\0\0\0\0", b"GLY", b"SER"], dtype="S8")
        for temp in ("320", "348", "dssp"):
            g.create_group(temp)
        for rep in ("0", "1", "2"):
            g["320"].create_group(rep)["coords"] = coords + float(rep)
    m = k.parse_mdcath_metadata(cath)
    assert m == {"domain_id": "1abcA00", "num_residues": 3, "resnames": ["ALA", "GLY", "SER"],
                 "chain_ids": ["A", "A", "A"], "temperatures": ["320", "348"]}
    assert list(m) == ["domain_id", "num_residues", "resnames", "chain_ids", "temperatures"]
    assert k.get_mdcath_replicas(cath, "1abcA00", "320") == ["0", "1", "2"]
    f = k.parse_mdcath_frame(cath, "1abcA00", "320", "2", 4)
    assert list(f) == ["temperature", "replica", "frame_idx", "coords"]
    assert (f["temperature"], f["replica"], f["frame_idx"]) == ("320", "2", 4)
    np.testing.assert_array_equal(f["coords"], coords[4] + 2.0)
    with pytest.raises(ValueError, match=r"^Frame 5 out of range \(max 5\)$"):
        k.parse_mdcath_frame(cath, "1abcA00", "320", "0", 5)
    with pytest.raises(ValueError, match="^Failed to open coords dataset at '1abcA00/348/0/coords': "):
        k.parse_mdcath_frame(cath, "1abcA00", "348", "0", 0)
    with pytest.raises(ValueError, match="^Failed to get MDCATH replicas: Failed to open temperature group '400': "):
        k.get_mdcath_replicas(cath, "1abcA00", "400")
    with h5py.File(cath, "a") as h:
        h["1abcA00"]["chain"] = np.array([b"B", b"B", b"C"], dtype="S1")
    assert k.parse_mdcath_metadata(cath)["chain_ids"] == ["B", "B", "C"]
    with pytest.raises(ValueError, match="^Empty HDF5 file$"):
        k.parse_mdcath_metadata(_empty_h5(h5py, tmp_path))
    nores = str(tmp_path / "nores.h5")
    with h5py.File(nores, "w") as h:
        h.create_group("dom")
    with pytest.raises(ValueError, match="^Failed to open dataset 'resname': "):
        k.parse_mdcath_metadata(nores)


def _empty_h5(h5py, tmp_path):
    path = str(tmp_path / "empty.h5")
    with h5py.File(path, "w"):
        pass
    return path


def test_xtc_frames_with_differing_atom_counts(tmp_path):
    parts = []
    for n in (20, 12):
        p = str(tmp_path / f"p{n}.xtc")
        with mdtraj.formats.XTCTrajectoryFile(p, "w") as f:
            f.write(np.random.default_rng(n).random((2, n, 3)).astype(np.float32))
        parts.append(open(p, "rb").read())
    path = tmp_path / "mixed.xtc"
    path.write_bytes(parts[0] + parts[1])
    assert k.frame_count(str(path)) == 4 and k.n_atoms(str(path)) == 20
    for reader in (k.read_xtc_lazy, k.read_xtc_parallel):
        with pytest.raises(ValueError, match="^Failed to reshape coords: "):
            reader(str(path))
        with pytest.raises(ValueError, match=r"^atom index 15 out of bounds \(12 atoms\)$"):
            reader(str(path), atom_indices=[1, 15])
        assert reader(str(path), atom_indices=[11, 0])["coordinates"].shape == (4, 2, 3)
    with pytest.raises(ValueError, match="^Failed to reshape coords: "):
        k.parse_xtc(str(path))


# ----------------------------------------------------------------------------- damaged files
# A file cut short keeps its whole frames and says so through the "kalvane" logger:
# how many frames were read and the byte offset where they end. The frames are compared
# with the peers reading the complete file; the offsets are the peers' frame offsets.

XDR_READERS = {  # every entry point of a format, as (name, frames read)
    "xtc": [("parse_xtc", lambda p: k.parse_xtc(p)["num_frames"]),
            ("read_xtc_lazy", lambda p: k.read_xtc_lazy(p)["num_frames"]),
            ("read_xtc_parallel", lambda p: k.read_xtc_parallel(p)["num_frames"]),
            ("frame_count", k.frame_count),
            ("read_xtc_ca_distogram", lambda p: len(k.read_xtc_ca_distogram(p, [0, 1, 2])))],
    "trr": [("parse_trr", lambda p: k.parse_trr(p)["num_frames"])],
}


@pytest.mark.parametrize("ext", ["xtc", "trr"])
def test_xdr_trajectory_cut_inside_a_frame_keeps_the_whole_frames(tmp_path, caplog, ext):
    src = datafiles.XTC if ext == "xtc" else datafiles.TRR  # adk_oplsaa: 10 frames of 47,681 atoms
    u = mda.Universe(datafiles.GRO, _copy(src, tmp_path, f"full.{ext}"))
    offsets = list(u.trajectory._xdr.offsets)
    ref = np.array([ts.positions.copy() for ts in u.trajectory])
    data = open(src, "rb").read()
    size = (offsets[7] + offsets[8]) // 2  # inside frame 8 (the eighth)
    path = str(tmp_path / f"cut.{ext}")
    open(path, "wb").write(data[:size])
    expected = (f"{ext.upper()} file '{path}' is cut short: read 7 complete frames; the data stops at byte offset "
                f"{offsets[7]}, inside frame 8 (the file has {size} bytes; the rest is ignored)")
    for name, frames_of in XDR_READERS[ext]:
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="kalvane"):
            assert frames_of(path) == 7, name
        assert _cut_warnings(caplog) == [expected], name
    got = (k.parse_xtc if ext == "xtc" else k.parse_trr)(path)["coordinates"]
    if ext == "xtc":
        np.testing.assert_array_equal(got, ref[:7])
        np.testing.assert_array_equal(k.read_xtc_lazy(path)["coordinates"], ref[:7])
    else:
        np.testing.assert_allclose(got, ref[:7], rtol=1e-6)


def test_xtc_prefix_without_a_whole_frame_is_reported_by_every_reader(tmp_path, caplog):
    path = str(tmp_path / "prefix.xtc")
    open(path, "wb").write(open(datafiles.XTC, "rb").read()[:3000])
    expected = (f"XTC file '{path}' is cut short: read 0 complete frames; the data stops at byte offset 0, "
                "inside frame 1 (the file has 3000 bytes; the rest is ignored)")
    for name, frames_of in XDR_READERS["xtc"]:
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="kalvane"):
            assert frames_of(path) == 0, name
        assert _cut_warnings(caplog) == [expected], name
    # A complete file, and one whose sidecar was written by an earlier call, report nothing.
    whole = _copy(datafiles.XTC, tmp_path)
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="kalvane"):
        assert k.frame_count(whole) == k.frame_count(whole) == 10
    assert _cut_warnings(caplog) == []


def _dcd_cases(testdata, tmp_path):
    """(path, header frame count, whole frames held, reference coordinates of those frames, topology)."""
    out = []
    u = mda.Universe(datafiles.PSF, datafiles.DCD)  # adk_dims: the header says 500, the file holds 98
    ref = np.array([ts.positions.copy() for ts in u.trajectory])
    out.append((datafiles.DCD, 500, 98, ref))
    src = _src(testdata, "1l2y.dcd")
    u = mda.Universe(_top(testdata, "1l2y.pdb"), src)
    ref = np.array([ts.positions.copy() for ts in u.trajectory])
    cut = str(tmp_path / "cut.dcd")  # the last of 38 frames cut 10 bytes short
    open(cut, "wb").write(open(src, "rb").read()[:-10])
    out.append((cut, 38, 37, ref[:37]))
    return out


def test_dcd_holding_fewer_frames_than_its_header(testdata, tmp_path, caplog):
    for path, claimed, held, ref in _dcd_cases(testdata, tmp_path):
        data, start, frame, natoms = _frame_offsets(path)
        (has_cell,) = struct.unpack_from("<i", data, 8 + 4 * 10)
        frame -= 0 if has_cell else 56  # adk_dims has no unit-cell blocks
        assert len(ref) == held and natoms == ref.shape[1]
        size = len(data)
        stop = start + held * frame
        tail = " (the end of the file)" if stop == size else \
            f", inside frame {held + 1} (the file has {size} bytes; the rest is ignored)"
        expected = (f"DCD file '{path}' holds fewer frames than its header's {claimed}: read {held} complete frames; "
                    f"the data stops at byte offset {stop}" + tail)
        if path == datafiles.DCD:  # mdtraj reads what the file holds too
            with mdtraj.formats.DCDTrajectoryFile(path) as f:
                np.testing.assert_array_equal(f.read()[0], ref)
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="kalvane"):
            r = k.parse_dcd(path)
        assert r["num_frames"] == held
        np.testing.assert_array_equal(r["coordinates"], ref)
        assert _cut_warnings(caplog) == [expected]
        # The iterator: the same frames in chunks, the same report once, at the end.
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="kalvane"):
            chunks = [c["coordinates"] for c in k.PyTrajectoryIterator(path, 16)]
        assert [len(c) for c in chunks] == [16] * (held // 16) + [held % 16]
        np.testing.assert_array_equal(np.concatenate(chunks), ref)
        assert _cut_warnings(caplog) == [expected]


def test_dcd_iterator_reports_a_cut_beyond_the_header_count(testdata, tmp_path, caplog):
    """The iterator reads to the end of the file whatever the header says: bytes of an
    incomplete frame after the last whole one are reported even when NSET is met."""
    src = _src(testdata, "1l2y.dcd")
    data, start, frame, _ = _frame_offsets(src)
    path = tmp_path / "nset5.dcd"
    _patch_words(src, str(path), w0=5)
    path.write_bytes(open(path, "rb").read()[:start + 8 * frame + 100])
    with caplog.at_level(logging.WARNING, logger="kalvane"):
        assert k.parse_dcd(str(path))["num_frames"] == 5
    assert _cut_warnings(caplog) == []  # the header's frames are all there
    with caplog.at_level(logging.WARNING, logger="kalvane"):
        assert sum(len(c["coordinates"]) for c in k.PyTrajectoryIterator(str(path), 3)) == 8
    assert _cut_warnings(caplog) == [
        f"DCD file '{path}' is cut short: read 8 complete frames; the data stops at byte offset "
        f"{start + 8 * frame}, inside frame 9 (the file has {start + 8 * frame + 100} bytes; the rest is ignored)"]
