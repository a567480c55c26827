"""tm_align and tm_scores_fixed_correspondence: messages, geometry, and agreement with tmtools."""

import math
import os

import numpy as np
import pytest

from kalvane import _kalvaner as k

gemmi = pytest.importorskip("gemmi")
tmtools = pytest.importorskip("tmtools")
mdat = pytest.importorskip("MDAnalysisTests.datafiles")

NAN_MSG = ("coordinate array contains a non-finite value ({}); NaN/Inf coordinates would silently corrupt the "
           "alignment instead of erroring")
NO_RESIDUES = "structure has no residues with a resolved C\u03b1 atom"


def ca_chains(path, model=0):
    """{chain: float32 (n, 3)} of the CA atoms of polymer residues (first conformer)."""
    st = gemmi.read_structure(str(path))
    out = {}
    for ch in st[model]:
        pts = [res.find_atom("CA", "*").pos.tolist() for res in ch
               if (res.het_flag == "A" or res.name == "MSE") and res.find_atom("CA", "*") is not None]
        if len(pts) >= 3:
            out[ch.name] = np.asarray(pts, np.float32)
    return out


def random_trace(n, seed):
    rng = np.random.default_rng(seed)
    steps = rng.normal(size=(n, 3))
    steps *= 3.8 / np.linalg.norm(steps, axis=1, keepdims=True)
    return np.cumsum(steps, axis=0).astype(np.float32)


def rotation_about(axis, angle):
    axis = np.asarray(axis, np.float64) / np.linalg.norm(axis)
    x, y, z = axis
    c, s, C = math.cos(angle), math.sin(angle), 1 - math.cos(angle)
    return np.array([[c + x * x * C, x * y * C - z * s, x * z * C + y * s],
                     [y * x * C + z * s, c + y * y * C, y * z * C - x * s],
                     [z * x * C - y * s, z * y * C + x * s, c + z * z * C]])


@pytest.fixture(scope="module")
def traces(testdata):
    s = testdata / "structures"
    t = {}
    for pdb in ("1aki", "3o5r", "1gya", "2axd", "1dix", "5h73", "5ugo"):
        t[pdb] = ca_chains(s / f"{pdb}.pdb")["A" if pdb != "2axd" else "S"]
    for pdb, chains in (("1f2n", "AB"), ("1k6p", "AB"), ("3wip", "AC"), ("1igy", "AC"), ("5eil", "AB")):
        cc = ca_chains(s / f"{pdb}.pdb")
        for c in chains:
            t[pdb + c] = cc[c]
    t["adk_open"] = ca_chains(mdat.PDB_small)[""]
    t["adk_closed"] = ca_chains(mdat.PDB_closed)[""]
    t["cobrotoxin"] = ca_chains(mdat.PDB_xvf)[""]
    return t


# ---------------------------------------------------------------- tm_align
TM_ALIGN_BAD = [
    (np.zeros((5, 4), np.float32), np.zeros((5, 3), np.float32), ValueError,
     "expected an (N, 3) coordinate array, got shape [5, 4]"),
    (np.zeros((5, 3), np.float32), np.zeros((5,), np.float32), ValueError,
     "expected an (N, 3) coordinate array, got shape [5]"),
    (np.array([[0, 0, 0], [1, np.nan, 0], [2, 0, 0]], np.float32), np.zeros((3, 3), np.float32), ValueError,
     NAN_MSG.format("NaN")),
    (np.zeros((3, 3), np.float32), np.array([[0, 0, 0], [1, 0, 0], [np.inf, 0, 0]], np.float32), ValueError,
     NAN_MSG.format("inf")),
    (random_trace(10, 1), np.zeros((0, 3), np.float32), ValueError, "tm_align failed: " + NO_RESIDUES),
    (random_trace(2, 1), random_trace(2, 2), ValueError,
     "tm_align failed: PDB parse error: No seed produced a usable alignment"),
]


@pytest.mark.parametrize("c1,c2,exc,message", TM_ALIGN_BAD)
def test_tm_align_errors(c1, c2, exc, message):
    with pytest.raises(exc) as err:
        k.tm_align(c1, c2)
    assert str(err.value) == message


def test_tm_align_argument_conversion():
    good = random_trace(10, 3)
    with pytest.raises(TypeError):
        k.tm_align(good)
    # Non-numeric coordinates are refused, naming the argument.
    for bad in (np.array([["a", "b", "c"]] * 10), np.ones((10, 3), np.complex64), np.ones((10, 3), bool),
                np.array([[object()] * 3] * 10), "not coordinates", None):
        with pytest.raises(TypeError, match="^argument 'coords1': "):
            k.tm_align(bad, good)
        with pytest.raises(TypeError, match="^argument 'coords2': "):
            k.tm_align(good, bad)
    with pytest.raises(TypeError, match="^argument 'coords1': .*inhomogeneous"):  # ragged nesting
        k.tm_align([[1.0, 2.0, 3.0], [1.0, 2.0]], good)
    # Shape is checked for coords1 before anything about coords2.
    with pytest.raises(ValueError, match=r"shape \[10, 2\]"):
        k.tm_align(good[:, :2].copy(), np.zeros((1, 1), np.float32))


@pytest.mark.parametrize("convert", [
    lambda a: a.astype(np.float64), lambda a: a.astype(">f8"), lambda a: a.astype(np.float16).astype(np.float32),
    lambda a: np.asfortranarray(a.astype(np.float64)), lambda a: a.astype(np.float64)[::-1][::-1],
    lambda a: a.tolist(), lambda a: tuple(map(tuple, a.tolist())), lambda a: np.round(a).astype(np.int32),
], ids=["float64", "big-endian-float64", "float16-values", "fortran-float64", "strided", "list", "tuple", "int32"])
def test_tm_align_reads_any_real_valued_array_as_float32(convert):
    """Real-valued input gives the result of its float32 copy."""
    x, y = random_trace(40, 11), random_trace(35, 12)
    cx, cy = convert(x), convert(y)
    want = k.tm_align(np.asarray(cx, np.float32), np.asarray(cy, np.float32))
    got = k.tm_align(cx, cy)
    for key in ("tm_score_norm1", "tm_score_norm2", "n_aligned", "rmsd"):
        assert got[key] == want[key], key
    np.testing.assert_array_equal(got["aligned_pairs"], want["aligned_pairs"])
    np.testing.assert_array_equal(got["rotation"], want["rotation"])


def test_tm_align_float64_beyond_float32_is_refused():
    x = random_trace(10, 3).astype(np.float64)
    x[4, 1] = 1e300  # no float32 holds it
    with pytest.raises(ValueError, match=r"non-finite value \(inf\)"), np.errstate(over="ignore"):
        k.tm_align(x, random_trace(10, 4))


def test_tm_align_identical_and_moved_copy():
    p = random_trace(50, 7)
    r = k.tm_align(p, p)
    assert list(r) == ["rotation", "translation", "tm_score_norm1", "tm_score_norm2", "n_aligned", "rmsd",
                       "aligned_pairs", "d0_norm1", "d0_norm2"]
    # d0 = 1.24 (L - 15)^(1/3) - 1.8 for L > 21, the scale the TM-scores use.
    assert r["d0_norm1"] == r["d0_norm2"] == pytest.approx(1.24 * 35 ** (1 / 3) - 1.8, abs=1e-5)
    assert k.tm_align(p[:20], p)["d0_norm1"] == 0.5
    assert isinstance(r["rmsd"], float) and r["rmsd"] < 1e-3
    assert r["aligned_pairs"].dtype == np.int32 and r["aligned_pairs"].shape == (50, 2)
    np.testing.assert_array_equal(r["aligned_pairs"], np.stack([np.arange(50)] * 2, axis=1))
    assert r["rotation"].dtype == np.float32 and r["rotation"].shape == (3, 3)
    assert r["translation"].dtype == np.float32 and r["translation"].shape == (3,)
    assert isinstance(r["tm_score_norm1"], float) and isinstance(r["n_aligned"], int)
    assert r["tm_score_norm1"] == pytest.approx(1.0, abs=1e-5)
    assert r["tm_score_norm2"] == pytest.approx(1.0, abs=1e-5)
    assert r["n_aligned"] == 50
    np.testing.assert_allclose(r["rotation"], np.eye(3), atol=1e-5)
    np.testing.assert_allclose(r["translation"], 0, atol=1e-3)

    rot = rotation_about([0.2, 1.0, -0.7], 1.9)
    q = (p.astype(np.float64) @ rot.T + [15.0, -40.0, 3.0]).astype(np.float32)
    r = k.tm_align(p, q)
    np.testing.assert_allclose(r["rotation"], rot, atol=1e-4)
    np.testing.assert_allclose(p @ r["rotation"].T + r["translation"], q, atol=1e-2)
    # Big-endian float32 input holds the same coordinates as its native copy.
    swapped = k.tm_align(p.astype(">f4"), q.astype(">f4"))
    assert swapped["tm_score_norm1"] == r["tm_score_norm1"] and swapped["n_aligned"] == r["n_aligned"]
    np.testing.assert_array_equal(k.tm_scores_fixed_correspondence(p.astype(">f4"), q[None]),
                                  k.tm_scores_fixed_correspondence(p, q[None]))


def test_tm_align_fragment_of_a_long_chain(traces):
    chain = traces["1dix"]
    piece = chain[60:110]
    r = k.tm_align(piece, chain)
    assert r["tm_score_norm1"] > 0.95
    assert r["tm_score_norm2"] < 0.3
    assert r["n_aligned"] == 50
    np.testing.assert_allclose(piece @ r["rotation"].T + r["translation"], piece, atol=0.05)


# Related pairs (same protein, other chain or conformation) and unrelated pairs of
# different lengths, 62 to 363 residues.
PAIRS = [
    ("adk_open", "adk_closed"), ("1f2nA", "1f2nB"), ("1k6pA", "1k6pB"), ("3wipA", "3wipC"),
    ("1igyA", "1igyC"), ("5eilA", "5eilB"),
    ("1aki", "3o5r"), ("1gya", "2axd"), ("cobrotoxin", "1aki"), ("5h73", "5ugo"), ("1dix", "adk_open"),
    ("2axd", "1k6pA"),
]


def test_tm_align_agrees_with_tmtools(traces):
    diffs, exact_motion = [], 0
    for a, b in PAIRS:
        x, y = traces[a], traces[b]
        ours = k.tm_align(x, y)
        ref = tmtools.tm_align(x.astype(np.float64), y.astype(np.float64), "A" * len(x), "A" * len(y))
        for got, want in ((ours["tm_score_norm1"], ref.tm_norm_chain1), (ours["tm_score_norm2"], ref.tm_norm_chain2)):
            diffs.append(abs(got - want))
            if want >= 0.5:  # related structures: one clear optimum, same score
                assert got == pytest.approx(want, abs=1e-3), (a, b)
        # Where both scores agree (same alignment found), the reported motion is the
        # one tmtools reports: to rounding, or within a flat optimum such as the two-domain adk pair.
        if max(abs(ours["tm_score_norm1"] - ref.tm_norm_chain1), abs(ours["tm_score_norm2"] - ref.tm_norm_chain2)) < 2e-5:
            dev = np.linalg.norm(x @ ours["rotation"].T + ours["translation"] - (x @ ref.u.T + ref.t), axis=1)
            assert dev.max() < 0.25, (a, b)
            exact_motion += dev.max() < 1e-2
    assert exact_motion >= len(PAIRS) - 4
    diffs = np.array(diffs)
    assert np.median(diffs) < 1e-4
    assert np.mean(diffs <= 1e-3) >= 0.75
    assert diffs.max() < 0.05


# ---------------------------------------------------------------- fixed correspondence
def numpy_fast_score(query, cand, d0, d0_search):
    """Independent float64 three-pass score: least-squares fit of all pairs, of the
    pairs within d0_search (at least 3) and of those within d0_search² + 1."""
    def fit(idx):
        a, b = query[idx].astype(np.float64), cand[idx].astype(np.float64)
        ca, cb = a.mean(0), b.mean(0)
        u, _, vt = np.linalg.svd((a - ca).T @ (b - cb))
        rot = vt.T @ np.diag([1, 1, np.sign(np.linalg.det(vt.T @ u.T))]) @ u.T
        return rot, cb - rot @ ca

    def score(rt):
        d2 = np.sum((query @ rt[0].T + rt[1] - cand) ** 2, axis=1)
        return np.sum(1 / (1 + d2 / d0 ** 2)) / len(query), d2

    n = len(query)
    t1 = fit(np.arange(n))
    s1, dis = score(t1)
    third = np.sort(dis)[2]

    def select(t):
        while np.count_nonzero(dis <= t) < 3:
            t += 0.5
        return np.flatnonzero(dis <= t)

    s2 = score(fit(select(max(d0_search ** 2, third))))[0]
    s3 = score(fit(select(d0_search ** 2 + 1)))[0]
    return max(s1, s2, s3)


def d0_params(n):
    d0 = 0.5 if n <= 21 else max(1.24 * (n - 15) ** (1 / 3) - 1.8, 0.5)
    d0s = 1.24 * (n - 15) ** (1 / 3) - 1.8 + 0.8 if n >= 20 else 0.968
    return d0, min(max(4.5, d0s), 8.0)


@pytest.fixture(scope="module")
def nmr_models(testdata):
    st = gemmi.read_structure(str(testdata / "structures" / "1l2y.pdb"))
    return np.stack([np.array([r.find_atom("CA", "*").pos.tolist() for r in m["A"]], np.float32) for m in st])


@pytest.fixture(scope="module")
def adk_ca_frames():
    md = pytest.importorskip("mdtraj")
    traj = md.load(mdat.DCD, top=mdat.PSF)
    return (traj.atom_slice(traj.topology.select("name CA")).xyz * 10).astype(np.float32)


def test_fixed_correspondence_matches_independent_scores(nmr_models, adk_ca_frames):
    for frames in (nmr_models, adk_ca_frames):
        n = frames.shape[1]
        d0, d0s = d0_params(n)
        scores = k.tm_scores_fixed_correspondence(frames[0], frames)
        assert scores.dtype == np.float32 and scores.shape == (len(frames),)
        assert scores[0] == pytest.approx(1.0, abs=1e-5)
        expected = [numpy_fast_score(frames[0], f, d0, d0s) for f in frames]
        np.testing.assert_allclose(scores, expected, atol=2e-4)
        assert scores[1:].min() < 0.99  # the frames really differ


def test_fixed_correspondence_rigid_copies_order_and_threads(adk_ca_frames):
    q = adk_ca_frames[0]
    moved = np.stack([(q.astype(np.float64) @ rotation_about([1, i, 2], 0.3 * i).T + i).astype(np.float32)
                      for i in range(6)])
    np.testing.assert_allclose(k.tm_scores_fixed_correspondence(q, moved), 1.0, atol=1e-5)

    frames = np.concatenate([adk_ca_frames, adk_ca_frames[::-1]])
    saved = os.environ.get("KALVANE_NUM_THREADS")
    try:
        results = []
        for threads in ("1", "2", "3"):
            os.environ["KALVANE_NUM_THREADS"] = threads
            results.append(k.tm_scores_fixed_correspondence(q, frames))
    finally:
        if saved is None:
            os.environ.pop("KALVANE_NUM_THREADS", None)
        else:
            os.environ["KALVANE_NUM_THREADS"] = saved
    np.testing.assert_array_equal(results[0], results[1])
    np.testing.assert_array_equal(results[0], results[2])
    np.testing.assert_array_equal(results[0][: len(adk_ca_frames)], results[0][len(adk_ca_frames):][::-1])


FIXED_BAD = [
    (np.zeros((4, 2), np.float32), np.zeros((1, 4, 3), np.float32),
     "expected an (N, 3) coordinate array, got shape [4, 2]"),
    (np.full((3, 3), np.nan, np.float32), np.zeros((1, 3, 3), np.float32), NAN_MSG.format("NaN")),
    (np.zeros((50, 3), np.float32), np.zeros((10, 50, 4), np.float32),
     "expected an (n_frames, n_res, 3) candidate array, got shape [10, 50, 4]"),
    (np.zeros((3, 3), np.float32), np.array([[[0, 0, 0]] * 3, [[0, 0, 0], [0, 0, np.nan], [0, 0, 0]]], np.float32),
     "candidate array contains a non-finite value (NaN); NaN/Inf coordinates would silently corrupt the score "
     "instead of erroring"),
    (random_trace(120, 1), np.zeros((4, 118, 3), np.float32),
     "tm_scores_fixed_correspondence failed: expected 120 residues to match the query's topology, found 118"),
    (np.zeros((0, 3), np.float32), np.zeros((2, 0, 3), np.float32),
     "tm_scores_fixed_correspondence failed: " + NO_RESIDUES),
]


@pytest.mark.parametrize("query,candidates,message", FIXED_BAD)
def test_fixed_correspondence_validation(query, candidates, message):
    with pytest.raises(ValueError) as err:
        k.tm_scores_fixed_correspondence(query, candidates)
    assert str(err.value) == message


def test_fixed_correspondence_conversion_and_empty():
    q = random_trace(20, 4)
    for cands in (np.zeros((20, 3), np.float32), np.zeros((1, 20, 3)), [q]):
        with pytest.raises(TypeError, match="^argument 'candidates': "):
            k.tm_scores_fixed_correspondence(q, cands)
    with pytest.raises(TypeError, match="^argument 'query': "):
        k.tm_scores_fixed_correspondence(q.astype(np.float64), q[None])
    out = k.tm_scores_fixed_correspondence(q, np.zeros((0, 20, 3), np.float32))
    assert out.dtype == np.float32 and out.shape == (0,)


# ---------------------------------------------------------------- alignment and RMSD
def tmtools_pairs(ref):
    """(i, j) of the residues tmtools aligns (both sides present in seqxA / seqyA)."""
    i = j = 0
    out = []
    for a, b in zip(ref.seqxA, ref.seqyA):
        if a != "-" and b != "-":
            out.append((i, j))
        i += a != "-"
        j += b != "-"
    return out


@pytest.fixture(scope="module")
def related_alignments(testdata, traces):
    """(name, ours, tmtools) for every pair of related chains (tmtools TM-score >= 0.5): all pairs of
    the 24 domains of the FoldComp example database (globins among them) and the related pairs of
    PAIRS."""
    db = k.FoldCompDatabase(str(testdata / "foldcomp" / "example_db"))
    chains = {n: db.get_by_name(n).coordinates.reshape(-1, 3)[1::3] for n in db.names()}
    candidates = [((a, b), chains[a], chains[b]) for i, a in enumerate(chains) for b in list(chains)[i + 1:]]
    candidates += [((a, b), traces[a], traces[b]) for a, b in PAIRS]
    out = []
    for name, x, y in candidates:
        ref = tmtools.tm_align(x.astype(np.float64), y.astype(np.float64), "A" * len(x), "A" * len(y))
        if max(ref.tm_norm_chain1, ref.tm_norm_chain2) >= 0.5:
            out.append((name, x, y, k.tm_align(x, y), ref))
    assert len(out) >= 250
    return out


def test_tm_align_pairs_and_rmsd_match_tmtools(related_alignments):
    agree, same_pairs, total, found = [], 0, 0, 0
    for name, x, y, ours, ref in related_alignments:
        want = tmtools_pairs(ref)
        got = [tuple(p) for p in ours["aligned_pairs"].tolist()]
        hit = len(set(want) & set(got))
        agree.append(hit / len(want))
        total += len(want)
        found += hit
        if got == want:
            same_pairs += 1
            assert ours["rmsd"] == pytest.approx(ref.rmsd, abs=0.05), name
    agree = np.array(agree)
    # Nearly every related pair gets tmtools' alignment; the rare exception is a pair near
    # TM 0.5 where the search settles on another alignment of close score.
    assert np.mean(agree >= 0.95) >= 0.98
    assert found / total >= 0.95
    assert same_pairs >= 0.9 * len(related_alignments)


def test_tm_align_rmsd_is_that_of_the_aligned_pairs(related_alignments):
    for name, x, y, ours, _ in related_alignments[::7]:
        pairs = ours["aligned_pairs"]
        assert len(pairs) == ours["n_aligned"]
        assert np.all(np.diff(pairs, axis=0) > 0), name  # increasing on both sides: alignment order
        assert pairs[:, 0].max() < len(x) and pairs[:, 1].max() < len(y)
        fit = k.kabsch_rmsd(x[pairs[:, 0]], y[pairs[:, 1]])["rmsd"]
        assert ours["rmsd"] == pytest.approx(fit, abs=1e-3), name
        # Every reported pair lies within the distance cut under the reported motion.
        d = np.linalg.norm(x[pairs[:, 0]] @ ours["rotation"].T + ours["translation"] - y[pairs[:, 1]], axis=1)
        lmin = min(len(x), len(y))
        assert d.max() <= 1.5 * lmin ** 0.3 + 3.5 + 1.0, name
