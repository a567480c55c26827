"""kalvane.distributed throughput on a LocalCluster of 1 and 2 worker processes.

Corpus: the real PDB/mmCIF entries of the test data (each linked several times
under new names), the 24 entries of the real FoldComp database (each listed
several times), CA traces of real entries for TM-align, and random MinHash
sketches drawn from a shared pool.

For featurize, tm_align_all and jaccard_all it prints
- wall-clock throughput (items/s) with 1 and 2 workers and the efficiency of the
  second worker, rate2 / (2 * rate1);
- CPU seconds per item: of a plain loop of the same native calls in one process
  (no Parquet, no Dask), and of the cluster path (worker processes plus the
  scheduler and client), whose difference is the overhead per item;
- the round trip of an empty Dask task.
CPU time per item does not depend on what else the machine runs; wall-clock
scaling does (the load average is printed beside it). The per-item CPU costs are
what a cluster-size estimate is built from.

Usage: python bench/bench_distributed.py [--copies N] [--repeat R] [--sketches N]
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


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    return path


def noop(x):
    return x


def _proc_cpu():
    import psutil

    t = psutil.Process().cpu_times()
    return t.user + t.system


def measure(client, fn, repeat):
    """Median wall time and median CPU time (workers + this process) of fn()."""
    walls, cpus = [], []
    for _ in range(repeat):
        w0 = sum(client.run(_proc_cpu).values())
        c0 = time.process_time()
        t0 = time.perf_counter()
        fn()
        walls.append(time.perf_counter() - t0)
        cpus.append(time.process_time() - c0 + sum(client.run(_proc_cpu).values()) - w0)
    return statistics.median(walls), statistics.median(cpus)


def plain(fn, repeat):
    walls, cpus = [], []
    for _ in range(repeat):
        c0 = time.process_time()
        t0 = time.perf_counter()
        fn()
        walls.append(time.perf_counter() - t0)
        cpus.append(time.process_time() - c0)
    return statistics.median(walls), statistics.median(cpus)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--copies", type=int, default=3)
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
    fc_all = kd.foldcomp_inputs(db)
    tm_files = [os.path.join(td, "structures", f"{n}.pdb") for n in
                ("1l2y", "2axd", "1aki", "1dix", "1o1z", "3o5r", "5h73", "1f2n")]

    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = np.random.default_rng(1)
    pool = rng.integers(-(2**63), 2**63 - 1, size=20000, dtype=np.int64)
    sketch_file = os.path.join(work, "sketches.parquet")
    pq.write_table(pa.table({"accession": [f"s{k}" for k in range(args.sketches)],
                             "hashes_list": pa.array([np.sort(rng.choice(pool, size=300, replace=False)).tolist()
                                                      for _ in range(args.sketches)], pa.list_(pa.int64()))}),
                   sketch_file, row_group_size=1000)
    max_distance = 0.985  # keeps the closest few percent of the pairs, as a real search would

    # ---- plain loops in this process: the native work alone
    cas = [kd._ca_trace(it) for it in kd._resolve_inputs(tm_files)] + [kd._ca_trace(fc_all[k]) for k in range(len(fc_all))]
    n_tm = len(cas)
    tm_pairs = n_tm * (n_tm - 1) // 2  # the three calls below cover exactly these pairs
    jac_pairs = args.sketches * (args.sketches - 1) // 2

    def tm_loop():
        for i in range(n_tm):
            for j in range(i + 1, n_tm):
                kalvane.tm_align(cas[i], cas[j])

    dbh = kalvane.FoldCompDatabase(db)
    base = {
        "structures": (len(inputs), plain(lambda: [kalvane.parse_structure(p) for p in inputs], args.repeat)),
        "foldcomp": (len(fc), plain(lambda: [dbh.get(int(e)) for e in fc.entry_ids], args.repeat)),
        "tm_pairs": (tm_pairs, plain(tm_loop, 1)),
        "jac_pairs": (jac_pairs, plain(lambda: kalvane.jaccard_distance_matrix(sketch_file), 1)),
    }
    out = os.path.join(work, "out")
    local = plain(lambda: kd.featurize(inputs, fresh(out), shard_size=32), args.repeat)
    print(f"corpus: {len(inputs)} structure files, {len(fc)} FoldComp entries, {n_tm} CA traces "
          f"({tm_pairs} pairs), {args.sketches} sketches of 300 hashes ({jac_pairs} pairs)")
    print(f"featurize with client=None (parse + Parquet, one process): "
          f"{local[1] / len(inputs) * 1e3:.2f} ms CPU/structure")

    def jobs(client):
        tm_src = [it.source for it in kd._resolve_inputs(tm_files)]
        return {
            "structures": lambda: kd.featurize(inputs, fresh(out), client=client, shard_size=16),
            "foldcomp": lambda: kd.featurize(fc, fresh(out), client=client, shard_size=64),
            "tm_pairs": lambda: (kd.tm_align_all(tm_src, fresh(out + "tm1"), client=client, block=4),
                                 kd.tm_align_all(fc_all, fresh(out + "tm2"), client=client, block=6),
                                 kd.tm_align_all(tm_src, fresh(out + "tm3"), client=client, others=fc_all, block=6)),
            "jac_pairs": lambda: kd.jaccard_all(sketch_file, fresh(out + "jac"), client=client, block=1000,
                                                max_distance=max_distance),
        }

    results = {}
    for n_workers in (1, 2):
        cluster = LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                               dashboard_address=":0", silence_logs=40)
        client = Client(cluster)
        try:
            kd.featurize(inputs[:4], fresh(out), client=client, shard_size=2)  # warm the workers
            kd.featurize(fc[:4], fresh(out), client=client, shard_size=2)
            client.gather(client.map(noop, range(100), pure=False))
            t0 = time.perf_counter()
            client.gather(client.map(noop, range(1000), pure=False))
            task = (time.perf_counter() - t0) / 1000
            r = {"task": task, "load": os.getloadavg()[0]}
            for key, fn in jobs(client).items():
                r[key] = measure(client, fn, args.repeat if key in ("structures", "foldcomp") else 1)
            r["load"] = (r["load"] + os.getloadavg()[0]) / 2
            results[n_workers] = r
        finally:
            client.close()
            cluster.close()
        print(f"{n_workers} worker(s): empty task round trip {task * 1e3:.2f} ms; load average {r['load']:.1f} "
              f"on {os.cpu_count()} cores")

    labels = {"structures": ("featurize", "structures", 1e3, "ms"), "foldcomp": ("featurize", "FoldComp entries", 1e3, "ms"),
              "tm_pairs": ("tm_align_all", "pairs", 1e3, "ms"), "jac_pairs": ("jaccard_all", "pairs", 1e9, "ns")}
    for key, (fn_name, unit, scale, sunit) in labels.items():
        n, (pw, pc) = base[key]
        (w1, c1), (w2, c2) = results[1][key], results[2][key]
        r1, r2 = n / w1, n / w2
        print(f"{fn_name} ({unit}): plain loop {n / pw:.1f}/s, {pc / n * scale:.3g} {sunit} CPU each; "
              f"cluster 1 worker {r1:.1f}/s, {c1 / n * scale:.3g} {sunit} CPU each "
              f"(overhead {(c1 - pc) / n * scale:.3g} {sunit}, x{c1 / pc:.2f}); 2 workers {r2:.1f}/s, "
              f"{c2 / n * scale:.3g} {sunit} CPU each; second worker: wall-clock efficiency {r2 / (2 * r1):.2f}, "
              f"CPU per item x{c2 / c1:.2f}")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
