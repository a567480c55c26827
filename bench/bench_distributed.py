"""kalvane.distributed throughput on a LocalCluster of 1 and 2 worker processes.

Corpus: the real PDB/mmCIF entries of the test data (each linked several times
under new names) and the 24 entries of the real FoldComp database (each entry
listed several times). Prints, for featurize, tm_align_all and jaccard_all:
items per second with 1 and 2 workers, the efficiency of the second worker
(rate2 / (2 * rate1)), and the time per item of a plain loop in one process
(the same native calls, no Parquet, no Dask), from which the per-task overhead
of the cluster path follows. Also the round-trip cost of an empty Dask task.

Usage: python bench/bench_distributed.py [--copies N] [--repeat R]
"""

import argparse
import glob
import os
import shutil
import statistics
import tempfile
import time

import numpy as np

from common import testdata_dir

import kalvane
from kalvane import distributed as kd


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    return path


def noop(x):
    return x


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--copies", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--sketches", type=int, default=3000)
    args = ap.parse_args()
    from distributed import Client, LocalCluster

    td = testdata_dir()
    work = tempfile.mkdtemp(prefix="kalvane-bench-dist-")
    src = os.path.join(work, "in")
    os.makedirs(src)
    files = sorted(glob.glob(os.path.join(td, "structures", "*")))
    inputs = []
    for c in range(args.copies):
        for f in files:
            dst = os.path.join(src, f"c{c}_{os.path.basename(f)}")
            os.symlink(f, dst)
            inputs.append(dst)
    db = os.path.join(td, "foldcomp", "example_db")
    fc = kd.foldcomp_inputs(db, ids=list(range(24)) * (args.copies * 2))
    tm_items = [os.path.join(td, "structures", f"{n}.pdb") for n in
                ("1l2y", "2axd", "1aki", "1dix", "1o1z", "3o5r", "5h73", "1f2n")]
    fc_all = kd.foldcomp_inputs(db)

    # sketches: random sets drawn from a shared pool so that distances spread
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = np.random.default_rng(1)
    pool = rng.integers(-(2**63), 2**63 - 1, size=20000, dtype=np.int64)
    sketches = [np.sort(rng.choice(pool, size=300, replace=False)) for _ in range(args.sketches)]
    sketch_file = os.path.join(work, "sketches.parquet")
    pq.write_table(pa.table({"accession": [f"s{k}" for k in range(args.sketches)],
                             "hashes_list": pa.array([s.tolist() for s in sketches], pa.list_(pa.int64()))}),
                   sketch_file, row_group_size=1000)

    # ---- plain loops in this process (the work alone)
    t_parse = timed(lambda: [kalvane.parse_structure(p) for p in inputs], args.repeat) / len(inputs)
    dbh = kalvane.FoldCompDatabase(db)
    t_fc = timed(lambda: [dbh.get(int(e)) for e in fc.entry_ids], args.repeat) / len(fc)
    cas = [kd._ca_trace(it) for it in kd._resolve_inputs(tm_items)] + [kd._ca_trace(fc_all[k]) for k in range(len(fc_all))]
    n_tm = len(cas)
    tm_pairs = n_tm * (n_tm - 1) // 2

    def tm_loop():
        for i in range(n_tm):
            for j in range(i + 1, n_tm):
                kalvane.tm_align(cas[i], cas[j])

    t_tm = timed(tm_loop, 1) / tm_pairs
    jac_pairs = args.sketches * (args.sketches - 1) // 2
    t_jac = timed(lambda: kalvane.jaccard_distance_matrix(sketch_file), 1) / jac_pairs
    # featurize with client=None: the work plus Parquet encoding, in this process
    out = os.path.join(work, "out")
    t_local = timed(lambda: kd.featurize(inputs, fresh(out), shard_size=32), args.repeat) / len(inputs)
    print(f"corpus: {len(inputs)} structure files, {len(fc)} FoldComp entries, {n_tm} CA traces "
          f"({tm_pairs} pairs), {args.sketches} sketches of 300 hashes ({jac_pairs} pairs)")
    print(f"plain loop: parse_structure {t_parse * 1e3:.2f} ms/structure, FoldComp get {t_fc * 1e3:.2f} ms/entry, "
          f"tm_align {t_tm * 1e3:.3f} ms/pair, jaccard matrix {t_jac * 1e9:.1f} ns/pair")
    print(f"featurize client=None (parse + Parquet): {t_local * 1e3:.2f} ms/structure "
          f"(Parquet share {100 * (t_local - t_parse) / t_local:.0f}%)")

    rates = {}
    for n_workers in (1, 2):
        cluster = LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                               dashboard_address=":0", silence_logs=40)
        client = Client(cluster)
        try:
            # warm the workers (imports, the FoldComp index) before timing
            kd.featurize(inputs[:4], fresh(out), client=client, shard_size=2)
            kd.featurize(fc[:4], fresh(out), client=client, shard_size=2)
            futs = client.map(noop, range(200), pure=False)
            t0 = time.perf_counter()
            futs = client.map(noop, range(1000), pure=False)
            client.gather(futs)
            t_task = (time.perf_counter() - t0) / 1000
            r = {}
            r["structures"] = len(inputs) / timed(
                lambda: kd.featurize(inputs, fresh(out), client=client, shard_size=16), args.repeat)
            r["foldcomp"] = len(fc) / timed(
                lambda: kd.featurize(fc, fresh(out), client=client, shard_size=64), args.repeat)
            tm_all = kd._resolve_inputs(tm_items)
            tm_src = [it.source for it in tm_all]
            # tm_align_all over the 8 PDB entries and the 24 FoldComp entries
            t = timed(lambda: (kd.tm_align_all(tm_src, fresh(out + "tm1"), client=client, block=4),
                               kd.tm_align_all(fc_all, fresh(out + "tm2"), client=client, block=6),
                               kd.tm_align_all(tm_src, fresh(out + "tm3"), client=client, others=fc_all, block=6)), 1)
            r["pairs_tm"] = tm_pairs / t
            r["pairs_jac"] = jac_pairs / timed(
                lambda: kd.jaccard_all(sketch_file, fresh(out + "jac"), client=client, block=1000), 1)
            r["task"] = t_task
            rates[n_workers] = r
        finally:
            client.close()
            cluster.close()
        print(f"{n_workers} worker(s): featurize {r['structures']:.1f} structures/s, {r['foldcomp']:.1f} "
              f"FoldComp entries/s; tm_align_all {r['pairs_tm']:.0f} pairs/s; jaccard_all "
              f"{r['pairs_jac'] / 1e6:.2f} M pairs/s; empty task round trip {t_task * 1e3:.2f} ms")

    for key, label, plain in (("structures", "featurize structures", 1 / t_parse), ("foldcomp", "featurize FoldComp", 1 / t_fc),
                              ("pairs_tm", "tm_align_all", 1 / t_tm), ("pairs_jac", "jaccard_all", 1 / t_jac)):
        r1, r2 = rates[1][key], rates[2][key]
        print(f"{label}: plain loop {plain:.1f}/s, 1 worker {r1:.1f}/s (overhead per item "
              f"{(1 / r1 - 1 / plain) * 1e3:.3f} ms, {100 * (plain / r1 - 1):.0f}%), 2 workers {r2:.1f}/s "
              f"-> second-worker efficiency {r2 / (2 * r1):.2f} (speedup {r2 / r1:.2f}x)")
    print(f"cores on this machine: {os.cpu_count()} (shared with other processes: efficiency is a lower bound)")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
