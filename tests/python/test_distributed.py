"""kalvane.distributed on a real multi-process Dask cluster: featurisation against
direct parse_structure / FoldComp decoder calls, failures recorded, resume, a worker
killed mid-run, TM-align tiles against pairwise tm_align on independently read CA
traces, and Jaccard tiles against the full matrix."""

import gzip
import importlib.util
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

pytest.importorskip("distributed")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

import kalvane  # noqa: E402
from kalvane import distributed as kd  # noqa: E402

STRUCTURES = ["1l2y.pdb", "1gya.cif", "1aki.pdb", "5ugo.cif", "4gxy.pdb", "2axd.cif", "edge_hetatm.pdb"]
MDA_GZ = ["1a28.pdb.gz", "19hc.pdb.gz"]


@pytest.fixture(scope="module")
def client():
    from distributed import Client, LocalCluster

    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                           silence_logs=40)
    c = Client(cluster)
    yield c
    c.close()
    cluster.close()


def mda_file(name):
    # located without importing the package (which imports all of MDAnalysis)
    spec = importlib.util.find_spec("MDAnalysisTests")
    if spec is None:
        pytest.skip("MDAnalysisTests is not installed")
    path = os.path.join(list(spec.submodule_search_locations)[0], "data", name)
    if not os.path.exists(path):
        pytest.skip(f"MDAnalysisTests file missing: {name}")
    return path


def assert_same(a, b, where=""):
    assert type(a) is type(b), (where, type(a), type(b))
    if isinstance(a, dict):
        assert list(a) == list(b), where
        for k in a:
            assert_same(a[k], b[k], f"{where}.{k}")
    elif isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and a.shape == b.shape, (where, a.dtype, b.dtype, a.shape, b.shape)
        np.testing.assert_array_equal(a, b, err_msg=where)
    else:
        assert a == b, where


def manifest(out):
    t = pq.read_table(os.path.join(out, "_manifest.parquet"))
    return list(zip(*(t.column(c).to_pylist() for c in ("id", "source", "shard", "status"))))


def test_featurize_matches_parse_structure(client, testdata, tmp_path):
    inputs = [str(testdata / "structures" / n) for n in STRUCTURES]
    gz = [mda_file(n) for n in MDA_GZ]
    corrupt = tmp_path / "broken.cif"
    corrupt.write_text("data_x\nloop_\n_atom_site.id\n_atom_site.Cartn_x\n1 not-a-number\n")
    missing = str(tmp_path / "absent.pdb")
    inputs = inputs[:3] + [str(corrupt)] + gz + inputs[3:] + [missing]
    out = str(tmp_path / "out")

    # edge_hetatm.pdb holds HETATM groups only: with the default flags (no ligands, no
    # waters) nothing is left, and the input fails with the reason.
    hetero_only = str(testdata / "structures" / "edge_hetatm.pdb")
    failing = (str(corrupt), missing, hetero_only)
    summary = kd.featurize(inputs, out, client=client, shard_size=3)
    assert summary["inputs"] == len(inputs) and summary["shards"] == 4
    assert summary["failed"] == 3 and summary["ok"] == len(inputs) - 3
    assert summary["seconds"] > 0

    rows = manifest(out)
    assert [r[1] for r in rows] == [os.path.abspath(p) for p in inputs]  # every input, in order, once
    status = {r[1]: r[3] for r in rows}
    assert status[str(corrupt)].startswith("ValueError: ") and "ValueError" in status[str(corrupt)]
    assert status[missing] != "ok" and status[missing]
    assert status[os.path.abspath(hetero_only)].startswith("ValueError: ")
    assert "include_hetatm=True" in status[os.path.abspath(hetero_only)]
    assert all(status[os.path.abspath(p)] == "ok" for p in inputs if p not in failing)
    assert {r[0] for r in rows} >= {"1l2y", "1gya", "1a28", "19hc", "edge_hetatm"}

    features = kd.read_features(out)
    got = list(features)
    assert len(got) == len(features) == len(inputs) - 3
    for (id_, feats), src in zip(got, [p for p in inputs if p not in failing]):
        if src.endswith(".gz"):
            plain = tmp_path / os.path.basename(src)[:-3]
            with gzip.open(src, "rb") as fh:
                plain.write_bytes(fh.read())
            expected = kalvane.parse_structure(str(plain))
        else:
            expected = kalvane.parse_structure(src)
        assert_same(feats, expected, id_)
    # map-style access (what a PyTorch Dataset uses) agrees with iteration
    for k in (0, 3, len(features) - 1, -1):
        id_, feats = features[k]
        assert id_ == got[k][0]
        assert_same(feats, got[k][1], id_)
    with pytest.raises(IndexError):
        features[len(features)]
    # what each data-loader worker of an IterableDataset reads: its share of the shards
    assert features.num_shards == 4
    shares = [list(features.iter_shards(range(features.num_shards)[w::2])) for w in range(2)]
    assert sorted(i for share in shares for i, _ in share) == sorted(i for i, _ in got)
    assert sorted(f[1] for f in features.failures()) == sorted([str(corrupt), missing, os.path.abspath(hetero_only)])
    # no temporary file left behind
    assert sorted(os.listdir(out)) == ["_manifest.parquet"] + [f"part-{k:05d}.parquet" for k in range(4)]


def test_featurize_foldcomp_database(client, testdata, tmp_path):
    db_path = str(testdata / "foldcomp" / "example_db")
    inputs = kd.foldcomp_inputs(db_path)
    db = kalvane.FoldCompDatabase(db_path)
    assert len(inputs) == len(db) == 24
    summary = kd.featurize(inputs, str(tmp_path / "fc"), client=client, shard_size=5)
    assert summary["ok"] == 24 and summary["failed"] == 0 and summary["shards"] == 5
    names = [line.split("\t")[1] for line in open(db_path + ".lookup").read().splitlines()]
    got = list(kd.read_features(str(tmp_path / "fc")))
    assert [g[0] for g in got] == names
    for name, feats in got:
        system = db.get_by_name(name)
        np.testing.assert_array_equal(feats["coordinates"], system.coordinates)
        assert feats["coordinates"].dtype == system.coordinates.dtype
        np.testing.assert_array_equal(feats["atom_mask"], system.atom_mask)
        assert feats["atom_names"] == system.atom_names and feats["elements"] == system.elements

    subset = kd.foldcomp_inputs(db_path, ids=["d1itha_", 3])
    assert subset.names == ["d1itha_", "d1cg5b_"]
    with pytest.raises(KeyError, match="no_such_entry"):
        kd.foldcomp_inputs(db_path, ids=["no_such_entry"])
    with pytest.raises(ValueError, match="FoldComp"):
        kd.featurize(subset, str(tmp_path / "x"), kalvane.OutputSpec(), client=client)


def test_featurize_spec_reaches_workers(client, testdata, tmp_path):
    spec = kalvane.OutputSpec(coord_format=kalvane.CoordFormat.Full, models=[2], remove_solvent=False,
                              include_b_factors=True, chains=["A"])
    inputs = [str(testdata / "structures" / n) for n in ("1gya.pdb", "1aki.pdb")]
    kd.featurize(inputs, str(tmp_path / "o"), spec, client=client)
    for (id_, feats), src in zip(kd.read_features(str(tmp_path / "o")), inputs):
        assert_same(feats, kalvane.parse_structure(src, spec), id_)


def test_resume_skips_complete_shards(client, testdata, tmp_path):
    inputs = [str(testdata / "structures" / n) for n in STRUCTURES]
    out = tmp_path / "out"
    first = kd.featurize(inputs, str(out), client=client, shard_size=2)
    assert first["shards"] == 4 and first["shards_skipped"] == 0
    before = {p.name: (p.stat().st_mtime_ns, pq.read_table(p)) for p in out.glob("part-*.parquet")}
    (out / "part-00002.parquet").unlink()
    (out / "part-00002.parquet.deadbeef.tmp").write_bytes(b"half-written by a killed task")
    again = kd.featurize(inputs, str(out), client=client, shard_size=2)
    assert again["shards_skipped"] == 3 and again["ok"] == first["ok"]
    for name, (mtime, table) in before.items():
        p = out / name
        assert pq.read_table(p).equals(table)
        if name != "part-00002.parquet":
            assert p.stat().st_mtime_ns == mtime  # untouched
    assert not list(out.glob("*.tmp"))
    assert manifest(str(out)) == manifest(str(out))  # readable, complete
    assert len(manifest(str(out))) == len(inputs)
    # the same directory with another input list is refused, not mixed
    with pytest.raises(ValueError, match="different input list"):
        kd.featurize(inputs[::-1], str(out), client=client, shard_size=2)
    # ... and so are other options; None and a default OutputSpec are the same job
    with pytest.raises(ValueError, match="OutputSpec"):
        kd.featurize(inputs, str(out), kalvane.OutputSpec(include_b_factors=True), client=client, shard_size=2)
    assert kd.featurize(inputs, str(out), kalvane.OutputSpec(), client=client, shard_size=2)["shards_skipped"] == 4


def test_directory_input_without_a_cluster(testdata, tmp_path, capfd):
    root = tmp_path / "mirror"
    (root / "ab").mkdir(parents=True)
    (root / "l2").mkdir()
    with open(testdata / "structures" / "1aki.pdb", "rb") as src, gzip.open(root / "ab" / "1aki.pdb.gz", "wb") as dst:
        dst.write(src.read())
    shutil.copy(testdata / "structures" / "1gya.cif", root / "l2" / "1gya.cif")
    shutil.copy(testdata / "structures" / "2axd.pdb", root / "2axd.ent")
    (root / "README.txt").write_text("not a structure")
    summary = kd.featurize(str(root), str(tmp_path / "out"), progress=True)  # client=None: in this process
    assert summary["inputs"] == 3 and summary["ok"] == 3
    assert "featurize" in capfd.readouterr().err  # the progress bar
    got = list(kd.read_features(str(tmp_path / "out")))
    assert [g[0] for g in got] == ["2axd", "1aki", "1gya"]  # sorted paths: 2axd.ent, ab/, l2/
    for (id_, feats), name in zip(got, ["2axd.pdb", "1aki.pdb", "1gya.cif"]):
        assert_same(feats, kalvane.parse_structure(str(testdata / "structures" / name)), id_)


def test_killed_worker_every_input_exactly_once(client, testdata, tmp_path):
    src_dir = tmp_path / "in"
    src_dir.mkdir()
    names = ["1gya.cif", "3wip.cif", "2axd.pdb"]
    inputs = []
    for k in range(16):
        name = names[k % len(names)]
        dst = src_dir / f"c{k:02d}_{name}"
        shutil.copy(testdata / "structures" / name, dst)
        inputs.append(str(dst))
    out = tmp_path / "out"
    client.wait_for_workers(2)
    pids = list(client.run(os.getpid).values())
    result = {}

    def run():
        try:
            result["summary"] = kd.featurize(inputs, str(out), client=client, shard_size=1)
        except BaseException as exc:  # surfaced below
            result["error"] = exc

    t = threading.Thread(target=run)
    t.start()
    deadline = time.time() + 60
    while time.time() < deadline and not list(out.glob("part-*.parquet")):
        time.sleep(0.02)
    done_at_kill = len(list(out.glob("part-*.parquet")))
    os.kill(pids[0], signal.SIGKILL)
    t.join(120)
    assert not t.is_alive()
    assert "error" not in result, result.get("error")
    assert done_at_kill < len(inputs)  # the kill happened mid-run
    summary = result["summary"]
    assert summary["inputs"] == summary["ok"] == len(inputs)
    rows = manifest(str(out))
    assert [r[1] for r in rows] == inputs
    ids = [i for i, _ in kd.read_features(str(out))]
    assert sorted(ids) == sorted(kd._structure_id(p) for p in inputs) and len(set(ids)) == len(inputs)
    assert not list(out.glob("*.tmp"))
    client.wait_for_workers(2, timeout=300)  # a restarted worker is slow to arrive on a loaded machine


def ca_trace_gemmi(path):
    """CA atoms of the first chain that has any, model 1 (the trace `kalvane tmalign` aligns)."""
    gemmi = pytest.importorskip("gemmi")
    st = gemmi.read_structure(str(path))
    st.setup_entities()
    for chain in st[0]:
        coords = []
        for res in chain:
            if gemmi.find_tabulated_residue(res.name) is None or not gemmi.find_tabulated_residue(res.name).is_amino_acid():
                continue
            ca = [a for a in res if a.name == "CA"]
            if ca:
                coords.append(ca[0].pos.tolist())
        if coords:
            return np.array(coords, dtype=np.float32)
    return np.zeros((0, 3), np.float32)


def test_tm_align_all_matches_pairwise(client, testdata, tmp_path):
    names = ["1l2y.pdb", "2axd.pdb", "1gya.pdb", "1aki.pdb", "5h73.pdb"]
    inputs = [str(testdata / "structures" / n) for n in names]
    broken = tmp_path / "broken.pdb"
    broken.write_text("HEADER    NOTHING HERE\nEND\n")
    all_inputs = inputs[:2] + [str(broken)] + inputs[2:]
    ca = {os.path.abspath(p): ca_trace_gemmi(p) for p in inputs}
    summary = kd.tm_align_all(all_inputs, str(tmp_path / "tm"), client=client, block=2)
    assert summary["failed"] == 1 and summary["tiles"] == 6
    table = pq.read_table(str(tmp_path / "tm")).sort_by([("i", "ascending"), ("j", "ascending")])
    got = table.to_pylist()
    expected_pairs = [(i, j) for i in range(6) for j in range(i + 1, 6) if 2 not in (i, j)]
    assert [(r["i"], r["j"]) for r in got] == expected_pairs
    for r in got:
        a, b = ca[all_inputs[r["i"]]], ca[all_inputs[r["j"]]]
        ref = kalvane.tm_align(a, b)
        assert r["tm_score_norm1"] == pytest.approx(ref["tm_score_norm1"], abs=1e-6)
        assert r["tm_score_norm2"] == pytest.approx(ref["tm_score_norm2"], abs=1e-6)
        assert r["n_aligned"] == ref["n_aligned"]
        assert r["id_i"] == kd._structure_id(all_inputs[r["i"]])
    fails = pq.read_table(str(tmp_path / "tm" / "_failures.parquet")).to_pylist()
    assert [(f["index"], f["source"]) for f in fails] == [(2, str(broken))]

    # resume: only the missing tile runs, its rows come back the same, the failure stays known
    tile = tmp_path / "tm" / "tile-00000-00000.parquet"  # the rerun never reads the broken block
    before = pq.read_table(str(tile))
    tile.unlink()
    again = kd.tm_align_all(all_inputs, str(tmp_path / "tm"), client=client, block=2)
    assert again["tiles_skipped"] == 5 and again["failed"] == 1
    assert pq.read_table(str(tile)).equals(before)
    assert pq.read_table(str(tmp_path / "tm" / "_failures.parquet")).to_pylist() == fails
    with pytest.raises(ValueError, match="different job"):
        kd.tm_align_all(all_inputs, str(tmp_path / "tm"), client=client, block=2, min_tm=0.5)

    # inputs x others, filtered by min_tm
    cross = kd.tm_align_all(inputs[:2], str(tmp_path / "cross"), client=client, others=inputs, block=2, min_tm=0.3)
    assert cross["pairs_scored"] == 10
    rows = pq.read_table(str(tmp_path / "cross")).to_pylist()
    want = []
    for i in range(2):
        for j in range(5):
            ref = kalvane.tm_align(ca[inputs[i]], ca[inputs[j]])
            if max(ref["tm_score_norm1"], ref["tm_score_norm2"]) >= 0.3:
                want.append((i, j))
    assert sorted((r["i"], r["j"]) for r in rows) == want and (0, 0) in want


def write_sketches(path, n, seed, row_group_size):
    rng = np.random.default_rng(seed)
    pool = rng.integers(-(2**63), 2**63 - 1, size=80, dtype=np.int64)
    hashes = [sorted(set(rng.choice(pool, size=int(rng.integers(0, 40))).tolist())) for _ in range(n)]
    hashes[5] = None  # a null list is an empty sketch
    acc = [f"acc{k}" for k in range(n)]
    acc[7] = None  # skipped by the loader: not a row of the matrix
    acc[11] = acc[3]  # a repeated accession is its own row
    pq.write_table(pa.table({"accession": pa.array(acc, pa.string()),
                             "hashes_list": pa.array(hashes, pa.list_(pa.int64()))}),
                   path, row_group_size=row_group_size)
    return str(path)


@pytest.mark.parametrize("metric,max_distance", [("jaccard", 1.0), ("jaccard", 0.8), ("containment", 1.0),
                                                  ("containment", 0.7)])
def test_jaccard_all_matches_full_matrix(client, tmp_path, metric, max_distance):
    path = write_sketches(tmp_path / "s.parquet", 33, 4, row_group_size=5)
    full = kalvane.jaccard_distance_matrix(path, None, metric)
    m = full["matrix"]
    n = m.shape[0]
    assert n == 32
    summary = kd.jaccard_all(path, str(tmp_path / "jac"), client=client, metric=metric, block=7,
                             max_distance=max_distance)
    assert summary["inputs"] == n and summary["tiles"] == 15
    col = "distance" if metric == "jaccard" else "containment"
    t = pq.read_table(str(tmp_path / "jac"), columns=["i", "j", col])
    got = {(i, j): v for i, j, v in zip(*(t.column(c).to_pylist() for c in ("i", "j", col)))}
    want = {}
    for i in range(n):
        for j in range(n):
            if i == j or (metric == "jaccard" and j < i):
                continue
            d = m[i, j] if metric == "jaccard" else 1.0 - float(m[i, j])
            if d <= max_distance:
                want[(i, j)] = float(m[i, j])
    assert got == want
    assert len(got) == summary["pairs_kept"]
    accs = pq.read_table(str(tmp_path / "jac" / "_accessions.parquet")).column("accession").to_pylist()
    assert accs == full["accessions"]


def test_without_dask_import_error_names_the_extra():
    code = (
        "import sys\n"
        "sys.modules['dask'] = None\nsys.modules['distributed'] = None\n"
        "from kalvane import distributed as kd\n"
        "for call in (lambda: kd.featurize([], '/nonexistent'), lambda: kd.tm_align_all([], '/nonexistent'),\n"
        "             lambda: kd.jaccard_all('/nonexistent', '/nonexistent')):\n"
        "    try:\n"
        "        call()\n"
        "    except ImportError as exc:\n"
        "        assert 'kalvane[distributed]' in str(exc), exc\n"
        "    else:\n"
        "        raise SystemExit('no ImportError')\n"
        "print('ok')\n"
    )
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert res.returncode == 0 and res.stdout.strip() == "ok", res.stderr
