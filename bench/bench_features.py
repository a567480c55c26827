"""Reading featurised data the way a training loop does, and what featurising costs.

Corpus: real PDB/mmCIF entries of the test data (18 to 2,023 residues), each
linked several times under new names, featurised with ``featurize`` in one
process (Atom37 layout, the default).

Prints, per item:
- FeatureSet[i] in shuffled order, for the 590-residue entry (1f2n) and over the
  whole corpus, against FeatureSet[i] in order, iteration, re-parsing the source
  file with parse_structure, and decoding the item's whole shard (what a
  shuffled read cost when each read decoded its shard);
- CPU of featurize (client=None: parse, Arrow, Parquet) against a plain
  parse_structure loop over the same files (goal: at most 1.25x), for the PDB
  files and for the same entries as mmCIF files, with the Arrow and Parquet
  share of the difference; the same for FoldComp entries against the plain
  decoder loop;
- the client's memory per manifest entry held by read_features.

Usage: python bench/bench_features.py [--copies N] [--foldcomp-copies N]
"""

import argparse
import glob
import os
import random
import shutil
import statistics
import tempfile
import time
import logging
import tracemalloc

import numpy as np

from common import testdata_dir

import kalvane
from kalvane import distributed as kd


def per_item(fn, items, repeat=3):
    best = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        for x in items:
            fn(x)
        t = (time.perf_counter() - t0) / max(1, len(items))
        best = t if best is None else min(best, t)
    return best


def cpu(fn, repeat=3):
    """Median CPU seconds of fn() (CPU, not wall: the machine may be shared)."""
    fn()  # first-use costs (imports, caches) are not what is measured
    times = []
    for _ in range(repeat):
        c0 = time.process_time()
        fn()
        times.append(time.process_time() - c0)
    return statistics.median(times)


def paired(fn_a, fn_b, repeat=5):
    """Median CPU seconds of fn_a() and of fn_b(), run by turns."""
    fn_a(), fn_b()
    a, b = [], []
    for _ in range(repeat):
        for fn, out in ((fn_a, a), (fn_b, b)):
            c0 = time.process_time()
            fn()
            out.append(time.process_time() - c0)
    return statistics.median(a), statistics.median(b)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--copies", type=int, default=8)
    ap.add_argument("--foldcomp-copies", type=int, default=100)
    args = ap.parse_args()
    import pyarrow.parquet as pq
    from kalvane.distributed._columns import _ShardDecoder

    logging.disable(logging.WARNING)  # the parser's notes on missing atoms, once per file
    td = testdata_dir()
    work = tempfile.mkdtemp(prefix="kalvane-bench-features-")
    src = os.path.join(work, "in")
    os.makedirs(src)
    files = []
    for f in sorted(glob.glob(os.path.join(td, "structures", "*.pdb"))):
        try:
            kalvane.parse_structure(f)
        except ValueError:
            continue
        files.append(f)
    inputs = []
    for c in range(args.copies):
        for f in files:
            dst = os.path.join(src, f"c{c}_{os.path.basename(f)}")
            os.symlink(f, dst)
            inputs.append(dst)
    out = os.path.join(work, "features")
    # alternated, so that a change in the machine's load falls on both
    feat_cpu, parse_cpu = paired(lambda: (shutil.rmtree(out, ignore_errors=True), kd.featurize(inputs, out)),
                                 lambda: [kalvane.parse_structure(p) for p in inputs])
    fs = kd.read_features(out)
    n = len(fs)
    print(f"corpus: {n} structures ({len(files)} entries x {args.copies}), {fs.num_shards} shards")

    order = list(range(n))
    shuffled = order[:]
    random.Random(7).shuffle(shuffled)
    is_big = [os.path.basename(fs._sources[i].as_py()).endswith("_1f2n.pdb") for i in range(n)]

    def timed(reader, indices):
        """CPU seconds of each read (CPU, not wall: the machine may be shared)."""
        out = {}
        for i in indices:
            c0 = time.process_time()
            reader(i)
            out[i] = time.process_time() - c0
        return out

    def mean(times, big_only):
        vals = [t for i, t in times.items() if is_big[i] or not big_only]
        return sum(vals) / len(vals)

    runs = []
    for _ in range(3):  # a fresh FeatureSet each time: nothing decoded before
        fresh_in_order, fresh_shuffled = kd.read_features(out), kd.read_features(out)
        runs.append((timed(lambda i: fresh_in_order[i], order), timed(lambda i: fresh_shuffled[i], shuffled)))
    t_in_order = min(mean(r[0], False) for r in runs)
    t_shuffled = min(mean(r[1], False) for r in runs)
    t_big_in_order = min(mean(r[0], True) for r in runs)
    t_big = min(mean(r[1], True) for r in runs)
    t_iter = cpu(lambda: list(kd.read_features(out))) / n
    big = [i for i in shuffled if is_big[i]]
    t_parse_big = cpu(lambda: [kalvane.parse_structure(fs._sources[i].as_py()) for i in big]) / len(big)

    def whole_shard(i):
        path = fs.shard_paths[int(fs._shard[i])]
        dec = _ShardDecoder(pq.read_table(path))
        return dec.row(int(fs._row[i]))

    t_shard_big = mean(timed(whole_shard, big[:4]), True)
    print(f"FeatureSet[i], 590-residue entry (CPU per read): shuffled {t_big * 1e3:.3f} ms, in order "
          f"{t_big_in_order * 1e3:.3f} ms (ratio {t_big / t_big_in_order:.2f}); parse_structure of its file "
          f"{t_parse_big * 1e3:.3f} ms (x{t_parse_big / t_big:.1f} the shuffled read); decoding its whole shard "
          f"{t_shard_big * 1e3:.2f} ms (x{t_shard_big / t_big:.1f})")
    print(f"FeatureSet[i], whole corpus: shuffled {t_shuffled * 1e3:.3f} ms, in order {t_in_order * 1e3:.3f} ms, "
          f"iteration {t_iter * 1e3:.3f} ms per item; shuffled / in order {t_shuffled / t_in_order:.2f}, "
          f"shuffled / iteration {t_shuffled / t_iter:.2f}")
    print(f"featurize (client=None) {feat_cpu / len(inputs) * 1e3:.2f} ms CPU per structure, plain parse_structure "
          f"loop {parse_cpu / len(inputs) * 1e3:.2f} ms: ratio {feat_cpu / parse_cpu:.2f} (PDB files; overhead "
          f"{(feat_cpu - parse_cpu) / len(inputs) * 1e3:.2f} ms)")
    # the same entries as mmCIF files, the archive's own format
    cif_inputs = []
    for c in range(args.copies):
        for f in files:
            cif = f[:-4] + ".cif"
            if os.path.exists(cif):
                dst = os.path.join(src, f"c{c}_{os.path.basename(cif)}")
                os.symlink(cif, dst)
                cif_inputs.append(dst)
    cif_out = os.path.join(work, "features-cif")
    cif_feat, cif_parse = paired(
        lambda: (shutil.rmtree(cif_out, ignore_errors=True), kd.featurize(cif_inputs, cif_out)),
        lambda: [kalvane.parse_structure(p) for p in cif_inputs])
    print(f"featurize (client=None) {cif_feat / len(cif_inputs) * 1e3:.2f} ms CPU per structure, plain "
          f"parse_structure loop {cif_parse / len(cif_inputs) * 1e3:.2f} ms: ratio {cif_feat / cif_parse:.2f} "
          f"(mmCIF files; overhead {(cif_feat - cif_parse) / len(cif_inputs) * 1e3:.2f} ms)")
    from kalvane.distributed._columns import _rows_to_table, _write_options
    rows = [(p, p, "ok", kalvane.parse_structure(p), None) for p in inputs]
    build = cpu(lambda: _rows_to_table(rows, {})) / len(rows)
    table = _rows_to_table(rows, {})
    one = os.path.join(work, "one.parquet")
    write = cpu(lambda: pq.write_table(table, one, **_write_options(table))) / len(rows)
    print(f"  of the overhead per structure: Arrow columns {build * 1e3:.2f} ms, Parquet writing {write * 1e3:.2f} ms")

    db = os.path.join(td, "foldcomp", "example_db")
    fc = kd.foldcomp_inputs(db, ids=list(range(24)) * args.foldcomp_copies)
    dbh = kalvane.FoldCompDatabase(db)
    fc_out = os.path.join(work, "fc")
    fc_cpu, dec_cpu = paired(lambda: (shutil.rmtree(fc_out, ignore_errors=True), kd.featurize(fc, fc_out)),
                             lambda: [dbh.get(int(e)) for e in fc.entry_ids])
    print(f"featurize of FoldComp entries {fc_cpu / len(fc) * 1e3:.3f} ms CPU per entry, plain decoder loop "
          f"{dec_cpu / len(fc) * 1e3:.3f} ms: ratio {fc_cpu / dec_cpu:.2f}")
    # where an entry's time goes beyond decoding: the result dict (names as Python
    # str), Arrow columns, Parquet writing; the rest is per shard and per job
    from kalvane.distributed import _inputs
    items = [fc[i] for i in range(len(fc))]
    read_cpu = cpu(lambda: [_inputs.read_one(it, None) for it in items])
    rows = [(it.id, it.source, "ok", _inputs.read_one(it, None), None) for it in items]
    build_cpu = cpu(lambda: _rows_to_table(rows, {}))
    table = _rows_to_table(rows, {})
    tmp_file = os.path.join(work, "fc-one.parquet")
    write_cpu = cpu(lambda: pq.write_table(table, tmp_file, **_write_options(table)))
    print("  per FoldComp entry, x decoding: " + ", ".join(
        f"{name} {t / dec_cpu:.2f}" for name, t in (("decode + result dict", read_cpu), ("Arrow columns", build_cpu),
                                                   ("Parquet", write_cpu),
                                                   ("rest", fc_cpu - read_cpu - build_cpu - write_cpu))))

    tracemalloc.start()
    fs_fc = kd.read_features(fc_out)
    size, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    print(f"read_features client memory: {size / len(fs_fc):.0f} bytes per manifest entry (Python heap)")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
