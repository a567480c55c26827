"""Every function that spreads work over worker threads: the same result for 1, 2
and 3 workers, and the same again in a child forked after the parent used it
(DataLoader workers fork a process that has already run parallel work)."""

import multiprocessing
import shutil

import numpy as np
import pytest

from kalvane import _kalvaner as k

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")


def _frames(seed, n_frames, n_atoms):
    rng = np.random.default_rng(seed)
    q = (rng.random((n_atoms, 3)) * 20).astype(np.float32)
    c = (q + rng.normal(scale=2.0, size=(n_frames, n_atoms, 3))).astype(np.float32)
    return q, c


def _a3m(path):
    """1100 records (several chunks of work) of 60 match columns with random lower-case insertions."""
    rng = np.random.default_rng(5)
    match = np.array(list("ACDEFGHIKLMNPQRSTVWY-X"))
    insert = np.array(list("acdefghiklmnpqrstvwy"))
    with open(path, "w") as f:
        for i in range(1100):
            row = "".join(c + "".join(rng.choice(insert, size=int(rng.integers(0, 3)) * (rng.random() < 0.1)))
                          for c in rng.choice(match, size=60))
            f.write(f">seq{i}\n{row}\n")
    return str(path)


def _parquet(path):
    rng = np.random.default_rng(11)
    pool = rng.integers(-(2**63), 2**63 - 1, size=400, dtype=np.int64)
    hashes = [sorted(set(int(v) for v in rng.choice(pool, size=int(rng.integers(0, 80))))) for _ in range(120)]
    pq.write_table(pa.table({"accession": [f"a{i}" for i in range(120)], "hashes_list": hashes}), path,
                   row_group_size=17)
    return str(path)


def _no_hydrogens(src, dst):
    lines = [line for line in open(src) if line.startswith(("ATOM", "HETATM")) and line[76:78].strip() != "H"]
    dst.write_text("".join(lines) + "END\n")
    return str(dst)


# name -> function(inputs) -> result; inputs are prepared once per test in the parent.
CASES = {
    "tm_scores_fixed_correspondence": lambda d: k.tm_scores_fixed_correspondence(*_frames(1, 300, 40)),
    "kabsch_rmsd_batch": lambda d: k.kabsch_rmsd_batch(*_frames(2, 700, 60)),
    "read_xtc_parallel": lambda d: k.read_xtc_parallel(d["xtc"], 1, list(range(0, 304, 3))),
    "read_xtc_parallel_strided": lambda d: k.read_xtc_parallel(d["xtc"], 4),
    "read_xtc_ca_distogram": lambda d: k.read_xtc_ca_distogram(d["xtc"], list(range(0, 304, 7)), 2),
    "read_fasta": lambda d: k.read_fasta(d["a3m"]),
    "jaccard_distance_matrix": lambda d: k.jaccard_distance_matrix(d["parquet"]),
    "jaccard_containment": lambda d: k.jaccard_distance_matrix(d["parquet"], metric="containment"),
    "project_to_mpnn_batch": lambda d: k.project_to_mpnn_batch(d["protein"], num_neighbors=30, noise_std=0.2,
                                                               noise_seed=5),
    "relax_hydrogens": lambda d: k.parse_structure(
        d["pdb"], k.OutputSpec(coord_format=k.CoordFormat.Full, add_hydrogens=True, relax_hydrogens=True)),
}


def _canonical(value):
    """A comparable form: arrays as (dtype, shape, bytes), containers recursively."""
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, dict):
        return {key: _canonical(v) for key, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_canonical(v) for v in value]
    return value


@pytest.fixture(scope="module")
def inputs(testdata, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("threads")
    xtc = tmp / "1l2y.xtc"  # a copy: the offsets sidecar is written beside it
    shutil.copy(testdata / "trajectories" / "1l2y.xtc", xtc)
    return {
        "xtc": str(xtc),
        "a3m": _a3m(tmp / "msa.a3m"),
        "parquet": _parquet(tmp / "sketches.parquet"),
        "pdb": _no_hydrogens(testdata / "structures" / "1l2y.pdb", tmp / "1l2y_noh.pdb"),
        "protein": str(testdata / "structures" / "1aki.pdb"),
    }


def _run_in_child(name, data, queue):
    try:
        queue.put(("ok", _canonical(CASES[name](data))))
    except BaseException as e:  # report, never hang the parent
        queue.put(("error", repr(e)))


@pytest.mark.parametrize("name", sorted(CASES))
def test_same_result_for_any_thread_count_and_in_a_forked_child(name, inputs, monkeypatch):
    results = {}
    for threads in ("1", "2", "3"):
        monkeypatch.setenv("KALVANE_NUM_THREADS", threads)
        results[threads] = _canonical(CASES[name](inputs))
    assert results["2"] == results["1"]
    assert results["3"] == results["1"]

    # The parent has just run the function with 3 workers; two forked children run it again.
    monkeypatch.setenv("KALVANE_NUM_THREADS", "2")
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    procs = [ctx.Process(target=_run_in_child, args=(name, inputs, queue)) for _ in range(2)]
    for p in procs:
        p.start()
    answers = [queue.get(timeout=300) for _ in procs]
    for p in procs:
        p.join(timeout=60)
        assert p.exitcode == 0
    for status, value in answers:
        assert status == "ok", value
        assert value == results["1"]
