"""MinHash similarity benchmarks.

1. Full Jaccard-distance matrix of 5,000 sketches of 1,000 hashes (sketches in
   families that share hashes, as related genomes do): ours with 1 and 2
   threads, against a vectorised NumPy computation, SciPy's sparse product
   X @ X.T (when SciPy is installed) and sourmash's compare (when installed).
   The NumPy and sourmash baselines cost the same per pair, so they run on the
   first rows / a subset and are scaled to the full matrix by the pair count
   (printed as "extrapolated").
2. Filtered load of 100 accessions from a 1,000,000-row Parquet file sorted by
   accession in 1,000 row groups: time, and how many row groups were decoded;
   against pyarrow's own filtered read (statistics pruning + row filter).

Run: PYTHONPATH=build/dev/python python3 bench/bench_jaccard.py [--quick]
"""

import argparse
import os
import statistics
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

from kalvane import _kalvaner as kv
from kalvane import _sketch_io


def median_time(fn, repeats):
    times = []
    result = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), result


def family_sketches(n, k, seed=0, family_size=20, shared=700, base=1500):
    """n sorted sketches of k distinct hashes; members of a family draw `shared`
    hashes from the family's pool of `base`, the rest are their own."""
    rng = np.random.default_rng(seed)
    out = []
    for f in range(0, n, family_size):
        pool = rng.integers(-(2**63), 2**63 - 1, size=base, dtype=np.int64)
        for _ in range(min(family_size, n - f)):
            s = np.concatenate(
                [rng.choice(pool, size=shared, replace=False),
                 rng.integers(-(2**63), 2**63 - 1, size=k - shared, dtype=np.int64)]
            )
            out.append(np.unique(s))
    return out


def write_sketches(path, accessions, sketches, **kw):
    offsets = np.zeros(len(sketches) + 1, np.int32)
    offsets[1:] = np.cumsum([len(s) for s in sketches])
    hashes = pa.ListArray.from_arrays(pa.array(offsets), pa.array(np.concatenate(sketches)))
    pq.write_table(pa.table({"accession": pa.array(accessions), "hashes_list": hashes}), path, **kw)


def numpy_rows(sketches, rows):
    """Jaccard distances of the given rows against all later rows, vectorised
    per row: hashes mapped to dense ids, a mark table per row, one gather over
    the later sketches and a segmented sum."""
    flat = np.concatenate(sketches)
    sizes = np.array([len(s) for s in sketches])
    offsets = np.concatenate([[0], np.cumsum(sizes)])
    _, ids = np.unique(flat, return_inverse=True)
    mark = np.zeros(ids.max() + 1, np.bool_)
    out = {}
    for i in rows:
        a = ids[offsets[i] : offsets[i + 1]]
        mark[a] = True
        hits = mark[ids[offsets[i + 1] :]].cumsum()
        ends = offsets[i + 2 :] - offsets[i + 1] - 1
        inter = np.diff(np.concatenate([[0], hits[ends]]))
        mark[a] = False
        out[i] = 1.0 - inter / (sizes[i] + sizes[i + 1 :] - inter)
    return out


def scipy_matrix(sketches):
    from scipy import sparse

    flat = np.concatenate(sketches)
    sizes = np.array([len(s) for s in sketches], np.float64)
    offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    _, ids = np.unique(flat, return_inverse=True)
    x = sparse.csr_matrix((np.ones(len(flat), np.float32), ids, offsets), shape=(len(sketches), ids.max() + 1))
    inter = (x @ x.T).toarray()
    d = 1.0 - inter / (sizes[:, None] + sizes[None, :] - inter)
    np.fill_diagonal(d, 0.0)
    return d.astype(np.float32)


def sourmash_pairs(sketches, n_sub):
    import sourmash
    from sourmash import MinHash

    sigs = []
    for k, s in enumerate(sketches[:n_sub]):
        mh = MinHash(n=0, ksize=31, scaled=1)
        mh.add_many(s.view(np.uint64).tolist())
        sigs.append(sourmash.SourmashSignature(mh, name=str(k)))
    from sourmash.compare import compare_serial

    t0 = time.perf_counter()
    m = compare_serial(sigs, ignore_abundance=True)
    return time.perf_counter() - t0, 1.0 - m


def bench_matrix(tmp, n, k, repeats, numpy_rows_count, sourmash_n):
    sketches = family_sketches(n, k)
    accessions = [f"S{i:06d}" for i in range(n)]
    path = os.path.join(tmp, "sketches.parquet")
    write_sketches(path, accessions, sketches, row_group_size=1000)
    pairs = n * (n - 1) / 2
    print(f"== Jaccard matrix: {n} sketches x {k} hashes ({pairs:,.0f} pairs)")

    results = {}
    for threads in ("1", "2"):
        os.environ["KALVANE_NUM_THREADS"] = threads
        t, out = median_time(lambda: kv.jaccard_distance_matrix(path), repeats)
        results[threads] = (t, out["matrix"])
        print(f"kalvane, {threads} thread(s):   median {t:8.2f} s  ({t / pairs * 1e9:6.0f} ns/pair)")
    os.environ.pop("KALVANE_NUM_THREADS")
    assert np.array_equal(results["1"][1], results["2"][1])
    ours = results["2"][0]
    mat = results["2"][1]
    print(f"2-thread speed-up: {results['1'][0] / ours:.2f}x")

    rows = list(range(numpy_rows_count))
    t_np, part = median_time(lambda: numpy_rows(sketches, rows), 1)
    for i in rows:
        np.testing.assert_allclose(mat[i, i + 1 :], part[i], rtol=1e-6, atol=1e-7)
    done = sum(n - 1 - i for i in rows)
    t_np_full = t_np * pairs / done
    print(f"NumPy vectorised per row:  {t_np_full:8.2f} s  (extrapolated from {len(rows)} rows, {t_np:.2f} s)"
          f"  ratio {t_np_full / ours:.1f}x")

    try:
        import scipy  # noqa: F401

        t_sp, sp = median_time(lambda: scipy_matrix(sketches), repeats)
        np.testing.assert_allclose(mat, sp, rtol=1e-5, atol=1e-6)
        print(f"SciPy sparse X @ X.T:      median {t_sp:8.2f} s  ratio {t_sp / ours:.2f}x")
    except ImportError:
        print("SciPy not installed: sparse baseline skipped")

    try:
        t_sm, m_sm = sourmash_pairs(sketches, sourmash_n)
        np.testing.assert_allclose(mat[:sourmash_n, :sourmash_n], m_sm, rtol=1e-5, atol=1e-6)
        sub = sourmash_n * (sourmash_n - 1) / 2
        t_sm_full = t_sm * pairs / sub
        print(f"sourmash compare_serial:   {t_sm_full:8.2f} s  (extrapolated from {sourmash_n} sketches, "
              f"{t_sm:.2f} s)  ratio {t_sm_full / ours:.1f}x")
    except ImportError:
        print("sourmash not installed: its baseline skipped")


def bench_filtered_load(tmp, n_rows, n_groups, n_wanted, repeats):
    rows_per_group = n_rows // n_groups
    rng = np.random.default_rng(1)
    k = 8
    accessions = pa.array([f"A{i:08d}" for i in range(n_rows)])  # already sorted
    offsets = pa.array(np.arange(0, (n_rows + 1) * k, k, dtype=np.int32))
    hashes = pa.ListArray.from_arrays(offsets, pa.array(rng.integers(-(2**63), 2**63 - 1, n_rows * k, np.int64)))
    path = os.path.join(tmp, "many_groups.parquet")
    pq.write_table(pa.table({"accession": accessions, "hashes_list": hashes}), path, row_group_size=rows_per_group)
    wanted = sorted(rng.choice(n_rows, size=n_wanted, replace=False))
    names = [f"A{i:08d}" for i in wanted]
    acc_path = os.path.join(tmp, "wanted.txt")
    with open(acc_path, "w") as f:
        f.write("\n".join(names) + "\n")
    groups_needed = len({i // rows_per_group for i in wanted})
    print(f"== Filtered load: {n_wanted} accessions of {n_rows:,} rows in {n_groups} row groups "
          f"(they lie in {groups_needed} groups)")

    t, out = median_time(lambda: kv.jaccard_distance_matrix(path, acc_path), repeats)
    assert out["accessions"] == names

    # Count the row groups handed to pyarrow for decoding (one instrumented run).
    decoded = {"accession": set(), "hashes_list": set()}
    original = _sketch_io.SketchFile._column

    def counting(self, row_group, name):
        decoded[name].add(row_group)
        return original(self, row_group, name)

    _sketch_io.SketchFile._column = counting
    try:
        kv.jaccard_distance_matrix(path, acc_path)
    finally:
        _sketch_io.SketchFile._column = original
    print(f"kalvane:                   median {t * 1e3:8.1f} ms  row groups decoded: "
          f"{len(decoded['accession'])} (accession column), {len(decoded['hashes_list'])} (hashes)")

    def peer():
        return pq.read_table(path, columns=["accession", "hashes_list"], filters=[("accession", "in", names)])

    t_peer, table = median_time(peer, repeats)
    assert sorted(table.column("accession").to_pylist()) == names
    print(f"pyarrow filtered read:     median {t_peer * 1e3:8.1f} ms  ratio {t_peer / t:.2f}x")

    def unfiltered():
        return pq.read_table(path, columns=["accession", "hashes_list"]).filter(
            pc.is_in(pc.field("accession"), pa.array(names)))

    t_all, _ = median_time(unfiltered, 1)
    print(f"(pyarrow full read + filter: {t_all * 1e3:.1f} ms)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="small sizes, for a smoke run")
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        if args.quick:
            bench_matrix(tmp, 600, 1000, args.repeats, 20, 100)
            bench_filtered_load(tmp, 100_000, 100, 100, args.repeats)
        else:
            bench_matrix(tmp, 5000, 1000, args.repeats, 40, 300)
            bench_filtered_load(tmp, 1_000_000, 1000, 100, args.repeats)


if __name__ == "__main__":
    main()
