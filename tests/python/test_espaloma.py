"""The charge network on bundles written by the tests, against a NumPy forward
pass of the same weights; bundle and argument errors."""

import struct

import numpy as np
import pytest

from kalvane import _kalvaner as k

H, F, L = 128, 116, 4


def random_weights(seed=0):
    rng = np.random.default_rng(seed)
    w = {"w_in": rng.normal(0, 0.2, (H, F)), "b_in": rng.normal(0, 0.1, H), "layers": []}
    for _ in range(L):
        w["layers"].append((rng.normal(0, 0.12, (H, H)), rng.normal(0, 0.1, H), rng.normal(0, 0.12, (H, H))))
    w["w_out"] = rng.normal(0, 0.05, (2, H))
    w["b_out"] = np.array([0.3, 2.0])  # hardness stays well away from zero
    return {key: (np.float32(v) if key != "layers" else [tuple(map(np.float32, t)) for t in v]) for key, v in w.items()}


def bundle_bytes(w, version=1, layers=L, extra=b""):
    values = [w["w_in"].ravel(), w["b_in"]]
    for ws, b, wn in w["layers"]:
        values += [ws.ravel(), b, wn.ravel()]
    values += [w["w_out"].ravel(), w["b_out"]]
    payload = np.concatenate(values).astype("<f4").tobytes()
    assert len(payload) == 587272
    return b"EXPA" + struct.pack("<II", version, layers) + payload + extra


def reference_charges(w, x, senders, receivers, seg, totals):
    h = np.tanh(x @ w["w_in"].T + w["b_in"])
    m = min(len(senders), len(receivers))
    s, r = np.asarray(senders[:m], int), np.asarray(receivers[:m], int)
    count = np.bincount(r, minlength=len(x)).astype(np.float32)
    for ws, b, wn in w["layers"]:
        agg = np.zeros_like(h)
        np.add.at(agg, r, h[s])
        agg[count > 0] /= count[count > 0, None]
        h = np.maximum(h @ ws.T + b + agg @ wn.T, 0)
    out = h @ w["w_out"].T + w["b_out"]
    e, inv = out[:, 0], 1 / out[:, 1]
    seg = np.asarray(seg)
    a = np.bincount(seg, inv)
    bsum = np.bincount(seg, e * inv)
    return (np.asarray(totals)[seg] + bsum[seg]) * inv / a[seg] - inv * e


@pytest.fixture
def weights(tmp_path, monkeypatch):
    w = random_weights()
    path = tmp_path / "weights.expa"
    path.write_bytes(bundle_bytes(w, extra=b"trailing bytes are ignored"))
    monkeypatch.setenv("KALVANE_ESPALOMA_WEIGHTS", str(path))
    return w


def ring(n, offset=0):
    s = [offset + i for i in range(n)] + [offset + (i + 1) % n for i in range(n)]
    r = [offset + (i + 1) % n for i in range(n)] + [offset + i for i in range(n)]
    return s, r


def test_two_molecules_match_numpy_and_their_totals(weights):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(11, F)).astype(np.float32)
    s1, r1 = ring(6)
    s2, r2 = ring(4, 6)
    senders, receivers = s1 + s2, r1 + r2  # atom 10 has no edges: self terms only
    seg = [0] * 6 + [1] * 5
    q = k.assign_espaloma_charges(x, senders, receivers, seg, 2, [0.0, -1.0])
    assert q.dtype == np.float32 and q.shape == (11,)
    want = reference_charges(weights, x.astype(np.float64), senders, receivers, seg, [0.0, -1.0])
    np.testing.assert_allclose(q, want, rtol=2e-4, atol=2e-5)
    assert abs(q[:6].sum()) < 1e-4 and abs(q[6:].sum() + 1.0) < 1e-4
    # integer arrays are accepted; extra entries of the longer edge list are ignored
    q2 = k.assign_espaloma_charges(x, np.array(senders + [3, 4, 5]), np.array(receivers, np.int32),
                                   np.array(seg), 2, np.array([0.0, -1.0], np.float32))
    np.testing.assert_array_equal(q2, q)


def test_argument_and_index_errors(weights):
    x = np.zeros((3, F), np.float32)
    with pytest.raises(TypeError, match="^features must be a 2D float32 numpy array$"):
        k.assign_espaloma_charges(x.astype(np.float64), [], [], [0, 0, 0], 1, [0.0])
    with pytest.raises(TypeError, match="^features must be a 2D float32 numpy array$"):
        k.assign_espaloma_charges(x.tolist(), [], [], [0, 0, 0], 1, [0.0])
    with pytest.raises(ValueError, match="^features must have 116 columns, got 115$"):
        k.assign_espaloma_charges(np.zeros((3, 115), np.float32), [], [], [0, 0, 0], 1, [0.0])
    bad = [
        (([0, 3], [1, 0], [0, 0, 0], 1, [0.0]), "sender index 3 at edge 1 is out of range for 3 atoms"),
        (([0], [7], [0, 0, 0], 1, [0.0]), "receiver index 7 at edge 0 is out of range for 3 atoms"),
        (([], [], [0, 0], 1, [0.0]), "segment_ids has 2 entries for 3 atoms"),
        (([], [], [0, 1, 0], 1, [0.0, 0.0]), "segment id 1 of atom 1 is out of range for 1 graphs"),
        (([], [], [0, 1, 0], 2, [0.0]), "total_charges has no entry for molecule 1 (1 given)"),
    ]
    for call_args, message in bad:
        with pytest.raises(ValueError) as err:
            k.assign_espaloma_charges(x, *call_args)
        assert str(err.value) == "assign_espaloma_charges failed: " + message
    with pytest.raises(ValueError, match="^argument 'senders': index -1 "):
        k.assign_espaloma_charges(x, [-1], [0], [0, 0, 0], 1, [0.0])
    with pytest.raises(TypeError, match="^argument 'senders': a str cannot be taken as a sequence"):
        k.assign_espaloma_charges(x, "01", [0], [0, 0, 0], 1, [0.0])
    # no atoms, no charges
    assert k.assign_espaloma_charges(np.zeros((0, F), np.float32), [], [], [], 0, []).shape == (0,)


def test_bundle_errors(tmp_path, monkeypatch):
    w = random_weights(1)
    good = bundle_bytes(w)
    cases = [
        (good[:11], "Weight bundle too short"),
        (b"EXPB" + good[4:], "Invalid weight bundle magic"),
        (bundle_bytes(w, version=2), "Unsupported weight bundle version"),
        (bundle_bytes(w, layers=3), "Expected 4 layers, found 3"),
        (good[:-4], "Data length mismatch: expected 587272, got 587268"),
    ]
    x = np.zeros((1, F), np.float32)
    for i, (data, message) in enumerate(cases):
        path = tmp_path / f"b{i}"
        path.write_bytes(data)
        monkeypatch.setenv("KALVANE_ESPALOMA_WEIGHTS", str(path))
        with pytest.raises(RuntimeError) as err:
            k.assign_espaloma_charges(x, [], [], [0], 1, [0.0])
        assert str(err.value) == "Failed to load weights: " + message
    monkeypatch.setenv("KALVANE_ESPALOMA_WEIGHTS", str(tmp_path / "absent"))
    with pytest.raises(RuntimeError, match="^Failed to load weights: cannot read .*absent: No such file"):
        k.assign_espaloma_charges(x, [], [], [0], 1, [0.0])
    # an empty variable means the compiled-in bundle, which loads
    monkeypatch.setenv("KALVANE_ESPALOMA_WEIGHTS", "")
    q = k.assign_espaloma_charges(x, [], [], [0], 1, [0.0])
    assert q.shape == (1,) and abs(q[0]) < 1e-6


def test_weights_path_naming_a_directory(tmp_path, monkeypatch):
    monkeypatch.setenv("KALVANE_ESPALOMA_WEIGHTS", str(tmp_path))
    with pytest.raises(RuntimeError, match="^Failed to load weights: cannot read .*: Is a directory"):
        k.assign_espaloma_charges(np.zeros((1, F), np.float32), [], [], [0], 1, [0.0])


@pytest.mark.parametrize("num_graphs", [2, 3, 10**9, 2**62, 2**64 - 1])
def test_num_graphs_only_bounds_the_molecule_ids(weights, num_graphs):
    """A large num_graphs costs nothing: the sums are sized by the ids in use."""
    x = np.random.default_rng(5).normal(size=(5, F)).astype(np.float32)
    s, r = ring(3)
    seg = [0, 0, 0, 1, 1]
    q = k.assign_espaloma_charges(x, s, r, seg, num_graphs, [1.0, 0.0])
    want = reference_charges(weights, x.astype(np.float64), s, r, seg, [1.0, 0.0])
    np.testing.assert_allclose(q, want, rtol=2e-4, atol=2e-5)


def test_num_graphs_still_rejects_ids_and_bad_values(weights):
    x = np.zeros((2, F), np.float32)
    with pytest.raises(ValueError, match="segment id 1 of atom 1 is out of range for 1 graphs"):
        k.assign_espaloma_charges(x, [], [], [0, 1], 1, [0.0, 0.0])
    for bad in (-1, 2**64):
        with pytest.raises((ValueError, OverflowError, TypeError)):
            k.assign_espaloma_charges(x, [], [], [0, 0], bad, [0.0])
