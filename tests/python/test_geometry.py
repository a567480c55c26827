"""Kabsch RMSD (single and batched) and radius of gyration, against NumPy, mdtraj and MDAnalysis."""

import math

import numpy as np
import pytest

from kalvane import _kalvaner as k

md = pytest.importorskip("mdtraj")
mdat = pytest.importorskip("MDAnalysisTests.datafiles")


def numpy_kabsch_rmsd(a, b):
    """Independent float64 Kabsch: SVD of the centred cross-covariance, no reflection."""
    a = np.asarray(a, np.float64) - np.mean(a, axis=0, dtype=np.float64)
    b = np.asarray(b, np.float64) - np.mean(b, axis=0, dtype=np.float64)
    u, _, vt = np.linalg.svd(a.T @ b)
    d = np.sign(np.linalg.det(vt.T @ u.T))
    rot = vt.T @ np.diag([1.0, 1.0, d]) @ u.T
    return math.sqrt(np.mean(np.sum((a @ rot.T - b) ** 2, axis=1))), rot


@pytest.fixture(scope="module")
def adk_frames():
    """98 frames x 214 CA atoms (Å) of the adenylate kinase trajectory of MDAnalysisTests."""
    traj = md.load(mdat.DCD, top=mdat.PSF)
    ca = traj.atom_slice(traj.topology.select("name CA"))
    return ca, (ca.xyz * 10.0).astype(np.float32)


@pytest.fixture(scope="module")
def trp_cage(testdata):
    """The 38 NMR models of 1l2y read by mdtraj, all 304 atoms (Å)."""
    traj = md.load(str(testdata / "trajectories" / "1l2y.xtc"), top=str(testdata / "structures" / "1l2y.pdb"))
    return traj, (traj.xyz * 10.0).astype(np.float32)


def rotation_about(axis, angle):
    axis = np.asarray(axis, np.float64) / np.linalg.norm(axis)
    x, y, z = axis
    c, s, C = math.cos(angle), math.sin(angle), 1 - math.cos(angle)
    return np.array([[c + x * x * C, x * y * C - z * s, x * z * C + y * s],
                     [y * x * C + z * s, c + y * y * C, y * z * C - x * s],
                     [z * x * C - y * s, z * y * C + x * s, c + z * z * C]])


# ---------------------------------------------------------------- argument handling
FLEXIBLE_BAD = [
    ([[0, 0, 0], [1, 0]], ValueError, "Coordinates must be 3D points"),
    (np.zeros((4, 2), np.float32), ValueError, "Numpy array must be Nx3"),
    (np.zeros((4, 3)), TypeError, "Expected list of lists or numpy array for coordinates"),
    (((0.0, 0.0, 0.0),), TypeError, "Expected list of lists or numpy array for coordinates"),
    (["abc"], TypeError, "str"),
]


@pytest.mark.parametrize("value,exc,text", FLEXIBLE_BAD)
def test_flexible_coordinate_intake_messages(value, exc, text):
    for call in (lambda: k.radius_of_gyration(value),
                 lambda: k.weighted_radius_of_gyration(value, [1.0] * 4),
                 lambda: k.kabsch_rmsd(value, value)):
        with pytest.raises(exc) as err:
            call()
        if exc is ValueError:
            assert str(err.value) == text
        else:
            assert text in str(err.value)


def test_function_level_messages():
    with pytest.raises(ValueError, match="^coords_a and coords_b must be the same length$"):
        k.kabsch_rmsd([[0, 0, 0]] * 3, [[0, 0, 0]] * 4)
    with pytest.raises(ValueError, match="^coordinates and weights must be the same length$"):
        k.weighted_radius_of_gyration([[0, 0, 0]] * 3, [1.0, 2.0])
    with pytest.raises(TypeError):
        k.weighted_radius_of_gyration([[0, 0, 0]], "a")
    with pytest.raises(TypeError):
        k.weighted_radius_of_gyration([[0, 0, 0]], ["x"])
    with pytest.raises(TypeError):
        k.radius_of_gyration()
    with pytest.raises(TypeError):
        k.kabsch_rmsd(coords_a=[[0, 0, 0]], coordsb=[[0, 0, 0]])


BATCH_BAD = [
    # (query, candidates, message)
    (np.zeros((4, 2), np.float32), np.zeros((2, 4, 3), np.float32),
     "expected an (n_res, 3) query array, got shape [4, 2]"),
    (np.zeros((0, 3), np.float32), np.zeros((2, 0, 3), np.float32), "query has no residues"),
    (np.array([[0, 0, 0], [np.nan, 0, 0]], np.float32), np.zeros((1, 2, 3), np.float32),
     "query contains a non-finite value (NaN); select the observed residues explicitly rather than "
     "relying on NaN to propagate"),
    (np.zeros((8, 3), np.float32), np.zeros((10, 8, 4), np.float32),
     "expected an (n_frames, n_res, 3) candidate array, got shape [10, 8, 4]"),
    (np.zeros((8, 3), np.float32), np.zeros((10, 7, 3), np.float32),
     "expected 8 residues to match the query's topology, found 7"),
    (np.zeros((2, 3), np.float32), np.array([[[0, 0, 0], [0, 0, 0]], [[0, 0, 0], [0, -np.inf, 0]]], np.float32),
     "candidate array contains a non-finite value (-inf); NaN/Inf coordinates would silently corrupt the "
     "superposition instead of erroring"),
]


@pytest.mark.parametrize("query,candidates,message", BATCH_BAD)
def test_kabsch_rmsd_batch_validation(query, candidates, message):
    with pytest.raises(ValueError) as err:
        k.kabsch_rmsd_batch(query, candidates)
    assert str(err.value) == message


def test_kabsch_rmsd_batch_conversion_errors_and_empty():
    q = np.zeros((5, 3), np.float32)
    for query, cands, name in [(q.astype(np.float64), np.zeros((1, 5, 3), np.float32), "query"),
                               (q, np.zeros((5, 3), np.float32), "candidates"),
                               (q, np.zeros((1, 5, 3), np.float64), "candidates"),
                               (q.ravel(), np.zeros((1, 5, 3), np.float32), "query")]:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            k.kabsch_rmsd_batch(query, cands)
    out = k.kabsch_rmsd_batch(q + np.arange(15, dtype=np.float32).reshape(5, 3), np.zeros((0, 5, 3), np.float32))
    assert out.dtype == np.float32 and out.shape == (0,)


# ---------------------------------------------------------------- behaviour
def test_kabsch_rmsd_rigid_copy_mirror_and_empty(adk_frames):
    _, xyz = adk_frames
    a = xyz[0]
    rot = rotation_about([1, -2, 0.5], 2.2)
    b = (a.astype(np.float64) @ rot.T + [30.0, -4.0, 7.0]).astype(np.float32)
    r = k.kabsch_rmsd(a, b.tolist())
    assert r["rmsd"] < 1e-3
    np.testing.assert_allclose(np.array(r["rotation"]), rot, atol=1e-5)
    mirror = a * np.array([1, 1, -1], np.float32)
    r = k.kabsch_rmsd(a, mirror)
    assert abs(np.linalg.det(np.array(r["rotation"])) - 1.0) < 1e-5
    assert r["rmsd"] == pytest.approx(numpy_kabsch_rmsd(a, mirror)[0], abs=1e-4)
    assert r["rmsd"] > 1.0
    empty = k.kabsch_rmsd([], [])
    assert empty == {"rmsd": math.inf, "rotation": [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]}


def test_kabsch_rmsd_matches_numpy_and_mdtraj_on_real_frames(adk_frames, trp_cage):
    for traj, xyz in (adk_frames, trp_cage):
        ref_md = md.rmsd(traj, traj, 0) * 10.0
        ours = k.kabsch_rmsd_batch(xyz[0], xyz)
        assert ours.dtype == np.float32 and ours.shape == (len(xyz),)
        np.testing.assert_allclose(ours, ref_md, atol=1e-4)
        for f in (1, len(xyz) // 2, len(xyz) - 1):
            expected, rot = numpy_kabsch_rmsd(xyz[0], xyz[f])
            single = k.kabsch_rmsd(xyz[0], xyz[f])
            assert single["rmsd"] == pytest.approx(expected, abs=1e-4)
            assert ours[f] == pytest.approx(expected, abs=1e-4)
            np.testing.assert_allclose(np.array(single["rotation"]), rot, atol=1e-4)


def test_kabsch_rmsd_batch_degenerate_frames_do_not_spread():
    q = np.random.default_rng(0).normal(size=(6, 3)).astype(np.float32)
    cands = np.stack([q, np.zeros((6, 3), np.float32), q + 1]).astype(np.float32)
    out = k.kabsch_rmsd_batch(q, cands)
    assert out[0] < 1e-5 and out[2] < 1e-5
    assert out[1] == pytest.approx(numpy_kabsch_rmsd(q, cands[1])[0], abs=1e-5)


def test_radius_of_gyration(adk_frames, trp_cage):
    assert k.radius_of_gyration([[1.0, 2.0, 3.0]]) == 0.0
    assert k.radius_of_gyration([]) == 0.0
    assert k.radius_of_gyration([[0, 0, 0], [2, 0, 0]]) == pytest.approx(1.0)
    for traj, xyz in (adk_frames, trp_cage):
        ref = md.compute_rg(traj) * 10.0
        for f in (0, len(xyz) - 1):
            assert k.radius_of_gyration(xyz[f]) == pytest.approx(ref[f], abs=1e-4)
            # Strided and Fortran-ordered views are read element by element.
            view = xyz[f][::2]
            assert k.radius_of_gyration(view) == k.radius_of_gyration(np.ascontiguousarray(view))
            assert k.radius_of_gyration(np.asfortranarray(xyz[f])) == k.radius_of_gyration(xyz[f])
            # Big-endian float32 holds the same numbers and gives the same result.
            swapped = xyz[f].astype(">f4")
            assert k.radius_of_gyration(swapped) == k.radius_of_gyration(xyz[f])
            assert k.kabsch_rmsd(swapped, xyz[f])["rmsd"] == pytest.approx(0.0, abs=1e-3)


def test_weighted_radius_of_gyration_against_mdanalysis():
    mda = pytest.importorskip("MDAnalysis")
    u = mda.Universe(mdat.PSF, mdat.DCD)
    atoms = u.atoms
    xyz = atoms.positions.astype(np.float32)
    expected = atoms.radius_of_gyration()  # mass weighted
    assert k.weighted_radius_of_gyration(xyz, atoms.masses.tolist()) == pytest.approx(expected, abs=1e-3)
    assert k.weighted_radius_of_gyration(xyz, [0.0] * len(xyz)) == 0.0
    assert k.weighted_radius_of_gyration(xyz, [2.0] * len(xyz)) == pytest.approx(k.radius_of_gyration(xyz), rel=1e-6)


def test_kabsch_rmsd_batch_blocks_threads_and_layouts(monkeypatch, adk_frames):
    """Frames are processed in blocks on worker threads: results and the reported
    non-finite value must not depend on the thread count or the input's memory layout."""
    _, xyz = adk_frames
    frames = np.ascontiguousarray(np.concatenate([xyz] * 30))  # several blocks of frames
    results = {}
    for threads in ("1", "2", "3"):
        monkeypatch.setenv("KALVANE_NUM_THREADS", threads)
        results[threads] = k.kabsch_rmsd_batch(xyz[0], frames)
    np.testing.assert_array_equal(results["1"], results["2"])
    np.testing.assert_array_equal(results["1"], results["3"])
    # A strided (non-contiguous) view gives the same values as its contiguous copy.
    padded = np.zeros(frames.shape[:2] + (4,), np.float32)
    padded[..., :3] = frames
    np.testing.assert_array_equal(k.kabsch_rmsd_batch(xyz[0], padded[..., :3]), results["1"])
    # The first non-finite value in row-major order is reported, even when a later
    # block (possibly finished first) holds another one.
    bad = frames.copy()
    bad[len(bad) - 1, 3, 1] = np.nan
    bad[len(bad) // 2, 5, 2] = -np.inf
    with pytest.raises(ValueError, match=r"^candidate array contains a non-finite value \(-inf\)"):
        k.kabsch_rmsd_batch(xyz[0], bad)
    assert np.isfinite(frames).all()  # the input is never written
