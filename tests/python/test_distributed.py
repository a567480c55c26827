"""kalvane.distributed on a real multi-process Dask cluster: featurisation against
direct parse_structure / FoldComp decoder calls, failures recorded, resume, a worker
killed mid-run, TM-align tiles against pairwise tm_align on independently read CA
traces, and Jaccard tiles against the full matrix."""

import glob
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
    """Two single-threaded worker processes, behind a client that is NOT the
    default one: every job must use the client it is given. A task is given up
    (KilledWorker) once a second worker dies running it."""
    import dask
    from distributed import Client, LocalCluster

    with dask.config.set({"distributed.scheduler.allowed-failures": 1}):
        cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                               silence_logs=50)
    c = Client(cluster, set_as_default=False)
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
    t = pq.read_table(os.path.join(out, "_kalvane", "manifest.parquet"))
    return list(zip(*(t.column(c).to_pylist() for c in ("id", "source", "shard", "status"))))


@pytest.fixture(scope="module")
def mixed_run(client, testdata, tmp_path_factory):
    """One featurize run over good files, a corrupt file, gzipped files and a
    missing path, in shards of 3."""
    tmp = tmp_path_factory.mktemp("mixed")
    inputs = [str(testdata / "structures" / n) for n in STRUCTURES]
    gz = [mda_file(n) for n in MDA_GZ]
    corrupt = tmp / "broken.cif"
    corrupt.write_text("data_x\nloop_\n_atom_site.id\n_atom_site.Cartn_x\n1 not-a-number\n")
    missing = str(tmp / "absent.pdb")
    inputs = inputs[:3] + [str(corrupt)] + gz + inputs[3:] + [missing]
    out = str(tmp / "out")
    # edge_hetatm.pdb holds HETATM groups only: with the default flags (no ligands, no
    # waters) nothing is left, and the input fails with the reason.
    hetero_only = str(testdata / "structures" / "edge_hetatm.pdb")
    summary = kd.featurize(inputs, out, client=client, shard_size=3)
    bad = (str(corrupt), missing, hetero_only)
    return {"inputs": inputs, "out": out, "summary": summary, "bad": bad, "tmp": tmp,
            "good": [p for p in inputs if p not in bad]}


def test_featurize_summary_counts(mixed_run):
    summary, inputs = mixed_run["summary"], mixed_run["inputs"]
    assert summary["inputs"] == len(inputs) and summary["shards"] == 4
    assert summary["failed"] == 3 and summary["ok"] == len(inputs) - 3
    assert summary["seconds"] > 0


def test_featurize_manifest_lists_every_input_once(mixed_run):
    rows = manifest(mixed_run["out"])
    assert [r[1] for r in rows] == [os.path.abspath(p) for p in mixed_run["inputs"]]  # every input, in order, once
    status = {r[1]: r[3] for r in rows}
    corrupt, missing, _ = mixed_run["bad"]
    assert status[corrupt].startswith("ValueError: ")
    assert status[missing] != "ok" and status[missing]
    hetero_only = os.path.abspath(mixed_run["bad"][2])
    assert status[hetero_only].startswith("ValueError: ")
    assert "include_hetatm=True" in status[hetero_only]
    assert all(status[os.path.abspath(p)] == "ok" for p in mixed_run["good"])
    assert {r[0] for r in rows} >= {"1l2y", "1gya", "1a28", "19hc", "edge_hetatm"}


def test_featurize_results_equal_parse_structure(mixed_run):
    features = kd.read_features(mixed_run["out"])
    got = list(features)
    assert len(got) == len(features) == len(mixed_run["good"])
    for (id_, feats), src in zip(got, mixed_run["good"]):
        if src.endswith(".gz"):
            plain = mixed_run["tmp"] / os.path.basename(src)[:-3]
            with gzip.open(src, "rb") as fh:
                plain.write_bytes(fh.read())
            expected = kalvane.parse_structure(str(plain))
        else:
            expected = kalvane.parse_structure(src)
        assert_same(feats, expected, id_)


def test_featurize_items_carry_their_source(mixed_run):
    features = kd.read_features(mixed_run["out"])
    assert [item.source for item in features] == [os.path.abspath(p) for p in mixed_run["good"]]
    assert [features[k].source for k in range(len(features))] == [os.path.abspath(p) for p in mixed_run["good"]]


def test_featurize_map_style_access_agrees_with_iteration(mixed_run):
    features = kd.read_features(mixed_run["out"])
    got = list(features)
    for k in (0, 3, len(features) - 1, -1):
        id_, feats = features[k]
        assert id_ == got[k][0]
        assert_same(feats, got[k][1], id_)
    with pytest.raises(IndexError):
        features[len(features)]


def test_featurize_shards_split_between_loader_workers(mixed_run):
    # what each data-loader worker of an IterableDataset reads: its share of the shards
    features = kd.read_features(mixed_run["out"])
    assert features.num_shards == 4
    shares = [list(features.iter_shards(range(features.num_shards)[w::2])) for w in range(2)]
    assert sorted(i for share in shares for i, _ in share) == sorted(i for i, _ in features)


def test_featurize_failures_listed(mixed_run):
    features = kd.read_features(mixed_run["out"])
    assert sorted(f[1] for f in features.failures()) == sorted(mixed_run["bad"])


def test_featurize_leaves_no_temporaries(mixed_run):
    out = mixed_run["out"]
    assert sorted(os.listdir(out)) == ["_kalvane"] + [f"part-{k:05d}.parquet" for k in range(4)]
    assert sorted(os.listdir(os.path.join(out, "_kalvane"))) == ["job.json", "manifest.parquet"]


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


@pytest.fixture(scope="module")
def tm_run(client, testdata, tmp_path_factory):
    """tm_align_all over five real entries and an unreadable file, in blocks of 2."""
    tmp = tmp_path_factory.mktemp("tm")
    names = ["1l2y.pdb", "2axd.pdb", "1gya.pdb", "1aki.pdb", "5h73.pdb"]
    inputs = [str(testdata / "structures" / n) for n in names]
    broken = tmp / "broken.pdb"
    broken.write_text("HEADER    NOTHING HERE\nEND\n")
    all_inputs = inputs[:2] + [str(broken)] + inputs[2:]
    ca = {os.path.abspath(p): ca_trace_gemmi(p) for p in inputs}
    out = tmp / "tm"
    summary = kd.tm_align_all(all_inputs, str(out), client=client, block=2)
    return {"inputs": inputs, "all": all_inputs, "broken": str(broken), "ca": ca, "out": out,
            "summary": summary, "tmp": tmp}


def test_tm_align_all_pairs_equal_pairwise_tm_align(tm_run):
    assert tm_run["summary"]["failed"] == 1 and tm_run["summary"]["tiles"] == 6
    table = pq.read_table(str(tm_run["out"])).sort_by([("i", "ascending"), ("j", "ascending")])
    got = table.to_pylist()
    expected_pairs = [(i, j) for i in range(6) for j in range(i + 1, 6) if 2 not in (i, j)]
    assert [(r["i"], r["j"]) for r in got] == expected_pairs
    all_inputs, ca = tm_run["all"], tm_run["ca"]
    for r in got:
        a, b = ca[os.path.abspath(all_inputs[r["i"]])], ca[os.path.abspath(all_inputs[r["j"]])]
        ref = kalvane.tm_align(a, b)
        assert r["tm_score_norm1"] == pytest.approx(ref["tm_score_norm1"], abs=1e-6)
        assert r["tm_score_norm2"] == pytest.approx(ref["tm_score_norm2"], abs=1e-6)
        assert r["n_aligned"] == ref["n_aligned"]
        assert r["id_i"] == kd._structure_id(all_inputs[r["i"]])


def test_tm_align_all_records_unreadable_inputs(tm_run):
    fails = pq.read_table(str(tm_run["out"] / "_kalvane" / "failures.parquet")).to_pylist()
    assert [(f["index"], f["source"]) for f in fails] == [(2, tm_run["broken"])]


def test_tm_align_all_resume_runs_only_the_missing_tile(client, tm_run):
    out = tm_run["out"]
    fails = pq.read_table(str(out / "_kalvane" / "failures.parquet")).to_pylist()
    tile = out / "tile-00000-00000.parquet"  # the rerun never reads the broken block
    before = pq.read_table(str(tile))
    tile.unlink()
    again = kd.tm_align_all(tm_run["all"], str(out), client=client, block=2)
    assert again["tiles_skipped"] == 5 and again["failed"] == 1
    assert pq.read_table(str(tile)).equals(before)
    assert pq.read_table(str(out / "_kalvane" / "failures.parquet")).to_pylist() == fails


def test_tm_align_all_refuses_a_directory_of_another_job(client, tm_run):
    with pytest.raises(ValueError, match="different job"):
        kd.tm_align_all(tm_run["all"], str(tm_run["out"]), client=client, block=2, min_tm=0.5)


def test_tm_align_all_inputs_against_others_with_min_tm(client, tm_run):
    inputs, ca = tm_run["inputs"], tm_run["ca"]
    out = tm_run["tmp"] / "cross"
    cross = kd.tm_align_all(inputs[:2], str(out), client=client, others=inputs, block=2, min_tm=0.3)
    assert cross["pairs_scored"] == 10
    rows = pq.read_table(str(out)).to_pylist()
    want = []
    for i in range(2):
        for j in range(5):
            ref = kalvane.tm_align(ca[os.path.abspath(inputs[i])], ca[os.path.abspath(inputs[j])])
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
    accs = pq.read_table(str(tmp_path / "jac" / "_kalvane" / "accessions.parquet")).column("accession").to_pylist()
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


# ------------------------------------------------------------------ jobs on a shared cluster


def copies(testdata, root, n, names=("1l2y.pdb", "1gya.cif", "2axd.pdb")):
    """n structure files under new names (real entries, each copied several times)."""
    root.mkdir(parents=True, exist_ok=True)
    out = []
    for k in range(n):
        name = names[k % len(names)]
        dst = root / f"c{k:03d}_{name}"
        shutil.copy(testdata / "structures" / name, dst)
        out.append(str(dst))
    return out


def test_jobs_use_the_client_given_not_a_default_one(client, testdata, tmp_path):
    from distributed import default_client

    with pytest.raises(ValueError):
        default_client()  # the fixture's client is not the default
    inputs = [str(testdata / "structures" / n) for n in ("1l2y.pdb", "2axd.pdb", "1gya.pdb")]
    assert kd.featurize(inputs, str(tmp_path / "f"), client=client, shard_size=1)["ok"] == 3
    assert kd.tm_align_all(inputs, str(tmp_path / "t"), client=client, block=2)["pairs_scored"] == 3
    path = write_sketches(tmp_path / "s.parquet", 20, 1, row_group_size=5)
    assert kd.jaccard_all(path, str(tmp_path / "j"), client=client, block=8)["tiles"] == 6


def tm_pairs(out):
    t = pq.read_table(out)
    return sorted(zip(t.column("i").to_pylist(), t.column("j").to_pylist()))


def test_tm_align_all_another_block_size_on_the_same_workers(client, testdata, tmp_path):
    # the same inputs with another block: a worker's cached block must not stand
    # in for a block of other bounds
    names = ["1l2y.pdb", "2axd.pdb", "1gya.pdb", "1aki.pdb", "5h73.pdb", "1dix.pdb"]
    inputs = [str(testdata / "structures" / n) for n in names]
    every = [(i, j) for i in range(6) for j in range(i + 1, 6)]
    for run_client in (None, client):  # in this process (one cache, deterministic) and on the workers
        for k in range(3):  # the first block lands in both workers' caches
            kd.tm_align_all(inputs, str(tmp_path / f"small{k}-{run_client is None}"), client=run_client, block=4)
        assert tm_pairs(str(tmp_path / f"small0-{run_client is None}")) == every
        out = str(tmp_path / f"large-{run_client is None}")
        kd.tm_align_all(inputs, out, client=run_client, block=64)
        assert tm_pairs(out) == every


def test_two_jobs_into_one_directory(client, testdata, tmp_path):
    inputs = copies(testdata, tmp_path / "in", 24)
    out = tmp_path / "out"
    specs = {"atom37": kalvane.OutputSpec(coord_format=kalvane.CoordFormat.Atom37),
             "atom14": kalvane.OutputSpec(coord_format=kalvane.CoordFormat.Atom14)}
    start = threading.Barrier(2)
    results = {}

    def run(name):
        start.wait()
        try:
            results[name] = kd.featurize(inputs, str(out), specs[name], client=client, shard_size=2)
        except ValueError as exc:
            results[name] = exc

    threads = [threading.Thread(target=run, args=(n,)) for n in specs]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    refused = [n for n, r in results.items() if isinstance(r, ValueError)]
    assert len(refused) == 1, results
    assert "another live job" in str(results[refused[0]]) or "different OutputSpec" in str(results[refused[0]])
    (winner,) = set(specs) - set(refused)
    assert results[winner]["ok"] == 24
    # every shard is the winner's, and so is every stored array
    width = 37 if winner == "atom37" else 14
    for id_, feats in kd.read_features(str(out)):
        n = len(feats["aatype"])
        assert feats["atom_mask"].size == n * width, id_
    assert not [f for f in os.listdir(out) if f.endswith(".tmp")]
    assert not os.path.exists(out / "_kalvane" / "lock")


def test_a_live_lock_refuses_and_a_dead_one_is_taken_over(testdata, tmp_path):
    import json
    import socket

    inputs = [str(testdata / "structures" / "1l2y.pdb")]
    out = tmp_path / "out"
    (out / "_kalvane").mkdir(parents=True)
    holder = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        (out / "_kalvane" / "lock").write_text(json.dumps({"host": socket.gethostname(), "pid": holder.pid,
                                                             "started": "then"}))
        with pytest.raises(ValueError, match=f"another live job \\(pid {holder.pid}"):
            kd.featurize(inputs, str(out))
        with pytest.raises(ValueError, match="another live job"):
            kd.tm_align_all(inputs * 3, str(out))
    finally:
        holder.kill()
        holder.wait()
    assert kd.featurize(inputs, str(out))["ok"] == 1  # its holder is gone: the lock is stale
    assert not (out / "_kalvane" / "lock").exists()


def test_rerun_on_a_subset_and_update(client, testdata, tmp_path):
    inputs = copies(testdata, tmp_path / "in", 10)
    out = str(tmp_path / "out")
    kd.featurize(inputs, out, client=client, shard_size=3)
    subset = inputs[:5]
    with pytest.raises(ValueError, match="different input list.*mode='update'"):
        kd.featurize(subset, out, client=client, shard_size=3)
    assert len(kd.read_features(out)) == 10  # the refused run changed nothing

    # update to the subset: nothing to featurise, the others dropped everywhere
    summary = kd.featurize(subset, out, client=client, mode="update")
    assert summary["inputs"] == 5 and summary["featurized"] == 0
    assert [r[1] for r in manifest(out)] == subset
    assert sorted(i.source for i in kd.read_features(out)) == sorted(subset)
    assert sorted(pq.read_table(out).column("source").to_pylist()) == sorted(subset)  # the bare shards too

    # a weekly update: two new entries, one changed file; only those three are parsed
    new = copies(testdata, tmp_path / "new", 2, names=("1aki.pdb",))
    changed = subset[3]  # a .pdb file
    shutil.copy(testdata / "structures" / "1aki.pdb", changed)
    os.utime(changed, ns=(time.time_ns(), time.time_ns()))
    before = {f: os.stat(os.path.join(out, f)).st_mtime_ns for f in os.listdir(out) if f.startswith("part-")}
    summary = kd.featurize(subset + new, out, client=client, mode="update")
    assert summary["featurized"] == 3 and summary["ok"] == 7
    assert [r[1] for r in manifest(out)] == subset + new
    got = {item.source: item.features for item in kd.read_features(out)}
    assert sorted(got) == sorted(subset + new)
    for src in (changed, new[0], subset[0]):
        assert_same(got[src], kalvane.parse_structure(src), src)
    assert sorted(pq.read_table(out).column("source").to_pylist()) == sorted(subset + new)
    untouched = [f for f in before if f in os.listdir(out) and
                 os.stat(os.path.join(out, f)).st_mtime_ns == before[f]]
    assert untouched  # shards without a changed input are kept as they are
    # after the update, a plain rerun of the same list resumes
    assert kd.featurize(subset + new, out, client=client)["featurized"] == 0


def within(seconds, fn):
    """fn() in a thread; a failure, not a hung run, if the cluster never finishes
    it (a nanny that cannot restart its worker on an overloaded machine)."""
    result = {}

    def run():
        try:
            result["value"] = fn()
        except BaseException as exc:  # surfaced below
            result["error"] = exc

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(seconds)
    assert not t.is_alive(), f"no result after {seconds} s"
    if "error" in result:
        raise result["error"]
    return result["value"]


class _KillOn:
    """A worker plugin under which reading an input whose path holds ``marker``
    kills the worker process, as the kernel's out-of-memory killer would. It is
    set up again in every worker the nanny restarts."""

    name = "kalvane-test-kill-on"

    def __init__(self, marker):
        self.marker = marker

    def setup(self, worker):
        from kalvane.distributed import _inputs

        original = _inputs.read_one
        marker = self.marker

        def read_one(item, spec):
            if marker in item.source:
                os.kill(os.getpid(), signal.SIGKILL)
            return original(item, spec)

        read_one.original = original
        _inputs.read_one = read_one

    def teardown(self, worker):
        from kalvane.distributed import _inputs

        _inputs.read_one = getattr(_inputs.read_one, "original", _inputs.read_one)


def test_an_input_that_kills_its_worker_is_isolated(client, testdata, tmp_path):
    import cloudpickle
    from distributed.diagnostics.plugin import WorkerPlugin

    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    plugin = type("KillOn", (_KillOn, WorkerPlugin), {})("killer")
    inputs = copies(testdata, tmp_path / "in", 4)
    victim = str(tmp_path / "in" / "killer_1l2y.pdb")
    shutil.copy(testdata / "structures" / "1l2y.pdb", victim)
    inputs.insert(1, victim)  # shard 0: [ok, killer], shards 1 and 2 fine
    out = str(tmp_path / "out")
    client.register_plugin(plugin)
    try:
        summary = within(600, lambda: kd.featurize(inputs, out, client=client, shard_size=2))
        status = {r[1]: r[3] for r in manifest(out)}
        assert summary["ok"] == 4 and summary["failed"] == 1, status
        assert status[victim].startswith("killed its worker (the process reading it alone was killed")
        assert all(status[p] == "ok" for p in inputs if p != victim)
        got = {i.source: i.features for i in kd.read_features(out)}
        assert sorted(got) == sorted(p for p in inputs if p != victim)
        assert_same(got[inputs[0]], kalvane.parse_structure(inputs[0]), inputs[0])  # the culprit's shard-mate
        assert not os.listdir(os.path.join(out, "_kalvane", "pieces"))
        client.wait_for_workers(2, timeout=300)
        # a resume knows the culprit: nothing runs (it would kill a worker again)
        again = kd.featurize(inputs, out, client=client, shard_size=2)
        assert again["shards_skipped"] == again["shards"] == 3 and again["failed"] == 1
    finally:
        client.unregister_worker_plugin(plugin.name)
        client.wait_for_workers(2, timeout=300)


class _WorkerDied(BaseException):
    """Raised where a worker process would have been killed."""


def _die(parent_pid):
    """A worker's death: an exception in the test process, where the runner
    below stands in for the cluster, and the real thing in a child process that
    a task runs isolated."""
    if os.getpid() != parent_pid:
        os.kill(os.getpid(), signal.SIGKILL)
    raise _WorkerDied()


class _DyingRunner:
    """Runs tasks in this process as a cluster would, except that a task that
    raises _WorkerDied is given up as Dask gives up a task whose workers died
    (KilledWorker) and handed to the job, which says what to run instead."""

    def __init__(self, client, progress, desc, retries=0):
        self.kills = 0

    def run(self, tasks, total, on_result, on_killed=None):
        from distributed.scheduler import KilledWorker

        queue = list(tasks)
        while queue:
            t = queue.pop(0)
            try:
                result = t.fn(*t.args)
            except _WorkerDied:
                _DyingRunner.kills += 1
                queue.extend(on_killed(t, KilledWorker(str(t.tag), None, 1)))
                continue
            queue.extend(on_result(t.tag, result) or ())


@pytest.mark.parametrize("culprit", ["input", "pair"])
def test_a_tile_that_kills_its_worker_is_split_to_the_culprit(testdata, tmp_path, monkeypatch, culprit):
    """Inputs [1l2y, X, 2axd] in blocks of 2, where reading X (a copy of 1gya)
    kills its worker, or inputs [1l2y, 1gya, 2axd] where aligning 1l2y with 1gya
    does: every other pair is scored as an undisturbed run scores it, and the
    culprit is recorded with the reason."""
    from kalvane._traces import structure_ca_trace
    from kalvane.distributed import _allpairs

    names = ["1l2y.pdb", "1gya.pdb", "2axd.pdb"]
    inputs = [str(testdata / "structures" / n) for n in names]
    if culprit == "input":
        inputs[1] = str(tmp_path / "killer_1gya.pdb")
        shutil.copy(testdata / "structures" / "1gya.pdb", inputs[1])
    lengths = [len(structure_ca_trace(p)[0]) for p in inputs]
    assert len(set(lengths)) == 3  # the pair is told apart by its trace lengths
    reference = kd.tm_align_all(inputs, str(tmp_path / "reference"), block=2)  # undisturbed
    assert reference["failed"] == 0 and reference["pairs_scored"] == 3
    expected = pq.read_table(str(tmp_path / "reference")).sort_by([("i", "ascending"), ("j", "ascending")])
    lost = {(0, 1)} if culprit == "pair" else {(0, 1), (1, 2)}  # the pair, or every pair of the input
    expected = [r for r in expected.to_pylist() if (r["i"], r["j"]) not in lost]

    read, align = _allpairs._ca_trace, _allpairs._align_pair

    me = os.getpid()

    def ca_trace(item):
        if culprit == "input" and "killer" in item.source:
            _die(me)
        return read(item)

    def align_pair(ca, cb):
        if culprit == "pair" and sorted((len(ca), len(cb))) == sorted(lengths[:2]):
            _die(me)
        return align(ca, cb)

    monkeypatch.setattr(_allpairs, "_ca_trace", ca_trace)
    monkeypatch.setattr(_allpairs, "_align_pair", align_pair)
    monkeypatch.setattr(_allpairs, "_Runner", _DyingRunner)
    _allpairs._ca_cache.clear()  # the reference run's traces: this run reads its own
    _DyingRunner.kills = 0
    out = tmp_path / "tm"
    summary = kd.tm_align_all(inputs, str(out), block=2)
    assert _DyingRunner.kills >= 2  # whole tiles died (then pieces, or their isolated runs)
    got = pq.read_table(str(out)).sort_by([("i", "ascending"), ("j", "ascending")]).to_pylist()
    assert got == expected
    failures = pq.read_table(str(out / "_kalvane" / "failures.parquet")).to_pylist()
    failed_pairs = pq.read_table(str(out / "_kalvane" / "failed_pairs.parquet")).to_pylist()
    if culprit == "input":
        assert [(f["index"], f["source"]) for f in failures] == [(1, inputs[1])]
        assert failures[0]["error"].startswith("killed its worker (the process reading it alone")
        assert failed_pairs == [] and summary["failed"] == 1 and summary["pairs_scored"] == 1
    else:
        assert failures == [] and summary["failed"] == 0 and summary["pairs_failed"] == 1
        assert [(f["i"], f["j"], f["id_i"], f["id_j"]) for f in failed_pairs] == [(0, 1, "1l2y", "1gya")]
        assert failed_pairs[0]["error"].startswith("killed its worker (the process aligning it alone")
        assert summary["pairs_scored"] == 2
    assert not os.listdir(out / "_kalvane" / "pieces")
    # a resume runs nothing and still knows what failed
    again = kd.tm_align_all(inputs, str(out), block=2)
    assert again["tiles_skipped"] == again["tiles"] == 3
    assert (again["failed"], again["pairs_failed"]) == (summary["failed"], summary["pairs_failed"])
    assert pq.read_table(str(out / "_kalvane" / "failed_pairs.parquet")).to_pylist() == failed_pairs


def test_every_shard_has_the_same_schema(client, testdata, tmp_path):
    missing = [str(tmp_path / "absent1.pdb"), str(tmp_path / "absent2.pdb")]
    good = [str(testdata / "structures" / n) for n in ("1l2y.pdb", "1aki.pdb")]
    out = str(tmp_path / "out")
    kd.featurize(missing + good, out, client=client, shard_size=2)  # shard 0 holds only failures
    schemas = [pq.read_schema(os.path.join(out, f)).remove_metadata() for f in sorted(os.listdir(out))
               if f.startswith("part-")]
    assert len(schemas) == 2 and schemas[0].equals(schemas[1])
    table = pq.read_table(out)  # the directory as one dataset
    assert table.num_rows == 4 and "coordinates" in table.column_names and "aatype" in table.column_names
    rows = {r["source"]: r for r in table.select(["source", "status", "aatype"]).to_pylist()}
    assert rows[missing[0]]["aatype"] is None and rows[missing[0]]["status"] != "ok"
    assert rows[good[0]]["aatype"] == kalvane.parse_structure(good[0])["aatype"].tolist()


def test_leftovers_of_a_killed_writer_do_not_break_readers(testdata, tmp_path):
    inputs = [str(testdata / "structures" / n) for n in ("1l2y.pdb", "1aki.pdb", "2axd.pdb")]
    out = tmp_path / "out"
    # a writer that dies between writing a shard and renaming it into place
    code = ("import os, sys\n"
            "from kalvane import distributed as kd\n"
            "calls = []\n"
            "real = os.replace\n"
            "def dying(a, b):\n"
            "    calls.append(b)\n"
            "    if len(calls) == 3:\n"
            "        os._exit(3)\n"
            "    real(a, b)\n"
            "os.replace = dying\n"
            "kd.featurize(sys.argv[1:-1], sys.argv[-1], shard_size=1)\n")
    res = subprocess.run([sys.executable, "-c", code, *inputs, str(out)], capture_output=True, text=True,
                         timeout=120, env=dict(os.environ))
    assert res.returncode == 3, res.stderr
    left = [f for f in os.listdir(out) if f.endswith(".tmp")]
    assert left and all(f.startswith(".") for f in left)
    data = sorted(glob.glob(str(out / "*.parquet")))  # what a glob reader opens
    assert [os.path.basename(p) for p in data] == ["part-00000.parquet"]
    assert pq.read_table(str(out)).num_rows == 1
    summary = kd.featurize(inputs, str(out), shard_size=1)
    assert summary["shards_skipped"] == 1 and summary["ok"] == 3
    assert not [f for f in os.listdir(out) if f.endswith(".tmp")]
    assert sorted(glob.glob(str(out / "*.parquet"))) == [str(out / f"part-{k:05d}.parquet") for k in range(3)]
    assert pq.read_table(str(out)).num_rows == 3  # no side table among the data files


def test_directories_of_the_earlier_layout(testdata, tmp_path):
    # side tables at the top level, as earlier versions wrote them
    inputs = [str(testdata / "structures" / n) for n in ("1l2y.pdb", "1aki.pdb", "2axd.pdb")]
    out = tmp_path / "out"
    kd.featurize(inputs, str(out), shard_size=2)
    os.replace(out / "_kalvane" / "manifest.parquet", out / "_manifest.parquet")
    os.replace(out / "_kalvane" / "job.json", out / "_job.json")
    os.rmdir(out / "_kalvane")
    assert [i.source for i in kd.read_features(str(out))] == inputs
    assert kd.featurize(inputs, str(out), shard_size=2)["shards_skipped"] == 2
    assert sorted(os.listdir(out)) == ["_kalvane", "part-00000.parquet", "part-00001.parquet"]


@pytest.mark.parametrize("n_inputs,threads,expected", [(230_000, 3200, 18), (1000, 2, 125), (10, 2, 8),
                                                       (10**6, 64, 256), (0, 4, 256)])
def test_shard_size_from_inputs_and_workers(n_inputs, threads, expected):
    assert kd.choose_shard_size(n_inputs, threads) == expected


def test_caching_option_does_not_refuse_a_resume(testdata, tmp_path):
    inputs = [str(testdata / "structures" / n) for n in ("1l2y.pdb", "1aki.pdb")]
    out = str(tmp_path / "out")
    cached = kalvane.OutputSpec(enable_caching=True)
    kd.featurize(inputs, out, cached, shard_size=1)
    assert cached.enable_caching  # the caller's spec is left as it was
    assert kd.featurize(inputs, out, None, shard_size=1)["shards_skipped"] == 2
    with pytest.raises(ValueError, match="OutputSpec"):
        kd.featurize(inputs, out, kalvane.OutputSpec(include_b_factors=True), shard_size=1)


def _read_items(args):
    out_dir, indices = args
    features = _FORKED["features"]  # the parent's FeatureSet, inherited by fork
    return [(features[i].id, features[i].source, {k: np.asarray(v).tolist() if isinstance(v, np.ndarray) else v
                                                  for k, v in features[i].features.items()}) for i in indices]


_FORKED = {}


def test_shuffled_reads_in_forked_loader_workers(testdata, tmp_path):
    import multiprocessing

    inputs = copies(testdata, tmp_path / "in", 12, names=("1l2y.pdb", "1aki.pdb", "1f2n.pdb", "2axd.pdb"))
    out = str(tmp_path / "out")
    kd.featurize(inputs, out, shard_size=5)
    features = kd.read_features(out)
    order = list(np.random.default_rng(3).permutation(len(features)))
    expected = {}
    for i in order:  # shuffled reads, every one equal to parsing the file again
        item = features[i]
        assert_same(item.features, kalvane.parse_structure(item.source), item.source)
        expected[int(i)] = item
    assert sorted(e.source for e in expected.values()) == sorted(inputs)
    # the parent has shards open; forked data-loader workers read on their own
    _FORKED["features"] = features
    try:
        with multiprocessing.get_context("fork").Pool(2) as pool:
            parts = pool.map(_read_items, [(out, [int(i) for i in order[w::2]]) for w in range(2)])
    finally:
        _FORKED.clear()
    for part, w in zip(parts, range(2)):
        for (id_, source, feats), i in zip(part, order[w::2]):
            want = expected[int(i)]
            assert (id_, source) == (want.id, want.source)
            assert feats["coordinates"] == want.features["coordinates"].tolist()


def test_a_truncated_file_is_recorded_with_its_warning(testdata, tmp_path):
    lines = (testdata / "structures" / "1aki.pdb").read_text().splitlines(keepends=True)
    atoms = [k for k, line in enumerate(lines) if line.startswith("ATOM")]
    cut = tmp_path / "cut_1aki.pdb"
    cut.write_text("".join(lines[:atoms[len(atoms) // 2] + 3]))  # stops inside a residue
    whole = str(testdata / "structures" / "1l2y.pdb")
    out = str(tmp_path / "out")
    summary = kd.featurize([whole, str(cut)], out)
    assert summary["ok"] == 2
    rows = pq.read_table(os.path.join(out, "_kalvane", "manifest.parquet")).to_pylist()
    by_source = {r["source"]: r for r in rows}
    assert by_source[whole]["warning"] is None
    assert by_source[str(cut)]["status"] == "ok" and "Missing expected atom" in by_source[str(cut)]["warning"]
    assert [w[1] for w in kd.read_features(out).warnings()] == [str(cut)]


def test_jaccard_all_on_a_file_of_one_row_group(client, tmp_path):
    # written without a row group size: one group, which each tile would read whole
    path = write_sketches(tmp_path / "s.parquet", 33, 5, row_group_size=None)
    assert pq.ParquetFile(path).metadata.num_row_groups == 1
    full = kalvane.jaccard_distance_matrix(path)["matrix"]
    out = tmp_path / "jac"
    summary = kd.jaccard_all(path, str(out), client=client, block=7)
    assert summary["tiles"] == 15
    t = pq.read_table(str(out))
    got = {(i, j): d for i, j, d in zip(*(t.column(c).to_pylist() for c in ("i", "j", "distance")))}
    assert got == {(i, j): float(full[i, j]) for i in range(32) for j in range(i + 1, 32)}
    # the tiles read a copy in groups of one block each
    md = pq.ParquetFile(str(out / "_kalvane" / "sketches.parquet")).metadata
    assert [md.row_group(g).num_rows for g in range(md.num_row_groups)] == [7, 7, 7, 7, 4]


@pytest.mark.parametrize("rows", [
    [["N", "CA", "C"], None, [], ["O", "OXT"]],   # null and empty rows
    [["A"] * 5, ["Å", "鎖", "B"]],                   # non-ASCII names
    [None, None],
    [],
    [["N", 7]],                                      # not all str: stored as JSON instead
])
def test_name_lists_stored_as_pyarrow_would(rows, tmp_path):
    from kalvane.distributed._columns import _ShardDecoder, _rows_to_table, _string_lists

    if all(isinstance(x, str) for r in rows if r for x in r):
        assert _string_lists(rows).equals(pa.array(rows, pa.list_(pa.string())))
    records = [(f"id{k}", f"src{k}", "ok", {"names": r}, None) for k, r in enumerate(rows)]
    table = _rows_to_table(records, {})
    pq.write_table(table, str(tmp_path / "t.parquet"))
    back = _ShardDecoder(pq.read_table(str(tmp_path / "t.parquet")))
    assert [back.row(k)["names"] for k in range(len(rows))] == rows


def test_name_lists_that_do_not_encode_fail_as_before():
    from kalvane.distributed._columns import _string_lists

    with pytest.raises(UnicodeEncodeError):
        _string_lists([["N", "\ud800"]])
    assert kalvane._native.pack_string_lists([("N",)]) is None  # a tuple row: converted by pyarrow
    with pytest.raises(TypeError):
        kalvane._native.pack_string_lists(("not", "a list"))


class _KillOnTrace(_KillOn):
    """As _KillOn, for the CA traces that all-pairs tiles read."""

    name = "kalvane-test-kill-on-trace"

    def setup(self, worker):
        from kalvane.distributed import _allpairs

        original = _allpairs._ca_trace
        marker = self.marker

        def ca_trace(item):
            if marker in item.source:
                os.kill(os.getpid(), signal.SIGKILL)
            return original(item)

        ca_trace.original = original
        _allpairs._ca_trace = ca_trace

    def teardown(self, worker):
        from kalvane.distributed import _allpairs

        _allpairs._ca_trace = getattr(_allpairs._ca_trace, "original", _allpairs._ca_trace)


def test_a_tile_that_kills_real_workers_is_split_to_the_input(testdata, tmp_path):
    """The split above on a cluster of two worker processes of its own (it ends
    with workers being restarted): reading one input kills the worker process
    every time; the tiles holding it die and are split, the input is convicted
    by an isolated read, and every other pair is scored as an undisturbed run
    scores it, none of them blamed for sharing a worker with the culprit."""
    import cloudpickle
    import dask
    from distributed import Client, LocalCluster
    from distributed.diagnostics.plugin import WorkerPlugin

    names = ["1l2y.pdb", "1gya.pdb", "2axd.pdb", "1aki.pdb"]
    inputs = [str(testdata / "structures" / n) for n in names]
    reference = kd.tm_align_all(inputs, str(tmp_path / "reference"), block=2)
    assert reference["failed"] == 0 and reference["pairs_scored"] == 6
    victim = str(tmp_path / "killer_1gya.pdb")
    shutil.copy(inputs[1], victim)
    inputs[1] = victim
    expected = [r for r in pq.read_table(str(tmp_path / "reference")).to_pylist() if 1 not in (r["i"], r["j"])]

    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    plugin = type("KillOnTrace", (_KillOnTrace, WorkerPlugin), {})("killer")
    out = tmp_path / "tm"
    with dask.config.set({"distributed.scheduler.allowed-failures": 1}):
        cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                               silence_logs=50)
    client = Client(cluster, set_as_default=False)
    try:
        client.register_plugin(plugin)
        summary = within(600, lambda: kd.tm_align_all(inputs, str(out), block=2, client=client))
    finally:
        client.close()
        within(120, cluster.close)
    key = [("i", "ascending"), ("j", "ascending")]
    assert pq.read_table(str(out)).sort_by(key).to_pylist() == sorted(expected, key=lambda r: (r["i"], r["j"]))
    failures = pq.read_table(str(out / "_kalvane" / "failures.parquet")).to_pylist()
    assert [(f["index"], f["source"]) for f in failures] == [(1, victim)]
    assert failures[0]["error"].startswith("killed its worker (the process reading it alone was killed")
    assert summary["failed"] == 1 and summary["pairs_scored"] == 3
