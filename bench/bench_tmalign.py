"""tm_align vs tmtools, tm_scores_fixed_correspondence throughput and thread speed-up,
kabsch_rmsd_batch vs mdtraj.rmsd.

Inputs are real: CA traces of PDB entries from the shared test data and the adenylate
kinase trajectory of MDAnalysisTests (frames repeated with small noise to reach 10,000).
`--agreement` additionally scores every pair of 25 real chains (62 to 860 residues)
with both tm_align and tmtools and prints the distribution of the differences.
"""

import itertools
import os
import sys
import time

import numpy as np

import kalvane

from common import median_time, report, testdata_dir


def ca_chains(path):
    import gemmi

    st = gemmi.read_structure(str(path))
    out = {}
    for ch in st[0]:
        pts = [res.find_atom("CA", "*").pos.tolist() for res in ch
               if (res.het_flag == "A" or res.name == "MSE") and res.find_atom("CA", "*") is not None]
        if len(pts) >= 3:
            out[ch.name] = np.asarray(pts, np.float32)
    return out


def structure(name):
    return os.path.join(testdata_dir(), "structures", name + ".pdb")


def concat(path, names):
    chains = ca_chains(structure(path)) if isinstance(path, str) else path
    return np.concatenate([chains[n] for n in names])


def tm_cases():
    """Related and unrelated pairs at about 150, 400, 800 and 1,200 residues.

    Long chains are CA traces of several real chains joined in order (3wip is a
    ring of ten copies of one ~200-residue protein, so two stretches of it are related).
    """
    eil, igy, wip = ca_chains(structure("5eil")), ca_chains(structure("1igy")), ca_chains(structure("3wip"))
    d0f, h73, aki = ca_chains(structure("2d0f")), ca_chains(structure("5h73")), ca_chains(structure("1aki"))
    return [
        ("~150 related (5eil A/B)", eil["A"], eil["B"]),
        ("~150 unrelated (5eil A / 1aki)", eil["A"], aki["A"]),
        ("~400 related (1igy B/D)", igy["B"], igy["D"]),
        ("~400 unrelated (5h73 / 1igy B)", h73["A"], igy["B"]),
        ("~800 related (3wip A-D / G-J)", concat(wip, "ABCD"), concat(wip, "GHIJ")),
        ("~800 unrelated (3wip A-D / 2d0f+5eil A)", concat(wip, "ABCD"), np.concatenate([d0f["A"], eil["A"]])),
        ("~1200 related (3wip A-F / E-J)", concat(wip, "ABCDEF"), concat(wip, "EFGHIJ")),
        ("~1200 unrelated (3wip A-F / 2d0f+1igy B+1aki)", concat(wip, "ABCDEF"),
         np.concatenate([d0f["A"], igy["B"], aki["A"]])),
    ]


def bench_tm_align():
    import tmtools

    print(f"tm_align against tmtools (our call uses up to 2 cores; KALVANE_NUM_THREADS "
          f"{os.environ.get('KALVANE_NUM_THREADS', 'unset')})")
    growth = []
    for label, x, y in tm_cases():
        x64, y64 = x.astype(np.float64), y.astype(np.float64)
        s1, s2 = "A" * len(x), "A" * len(y)
        pairs = len(x) * len(y)
        rep = 1 if pairs > 1_000_000 else (3 if pairs > 300_000 else 7)
        # Interleaved so that load changes on the shared machine hit both sides
        # alike; process CPU time (all threads) beside the wall time, since on a
        # busy machine a thread often waits for a core.
        ours, ref, ours_cpu, ref_cpu = [], [], [], []
        if pairs <= 1_000_000:
            kalvane.tm_align(x, y)
            tmtools.tm_align(x64, y64, s1, s2)
        for _ in range(rep):
            c0, t0 = cpu_seconds(), time.perf_counter()
            r = kalvane.tm_align(x, y)
            c1, t1 = cpu_seconds(), time.perf_counter()
            p = tmtools.tm_align(x64, y64, s1, s2)
            c2, t2 = cpu_seconds(), time.perf_counter()
            ours.append(t1 - t0)
            ref.append(t2 - t1)
            ours_cpu.append(c1 - c0)
            ref_cpu.append(c2 - c1)
        o, t = float(np.median(ours)), float(np.median(ref))
        oc, tc = float(np.median(ours_cpu)), float(np.median(ref_cpu))
        ratios = sorted(b / a for a, b in zip(ours, ref))
        report(f"tm_align {label}, {len(x)} x {len(y)} residues", o, {"tmtools": t})
        print(f"  per-repeat wall ratios {', '.join(f'{q:.2f}' for q in ratios)}; CPU time kalvane "
              f"{oc * 1e3:.1f} ms (all threads), tmtools {tc * 1e3:.1f} ms -> {tc / oc:.2f}x")
        print(f"  TM-scores kalvane {r['tm_score_norm1']:.5f}/{r['tm_score_norm2']:.5f}, "
              f"tmtools {p.tm_norm_chain1:.5f}/{p.tm_norm_chain2:.5f}")
        growth.append((label, pairs, o, t, oc, tc))
        sys.stdout.flush()
    print("cost growth (time per residue pair xlen*ylen; wall and CPU):")
    for label, pairs, o, t, oc, tc in growth:
        print(f"  {label:48s} {pairs:>9,d} pairs: kalvane {o / pairs * 1e9:6.1f} ns/pair "
              f"(CPU {oc / pairs * 1e9:6.1f}), tmtools {t / pairs * 1e9:6.1f} ns/pair (CPU {tc / pairs * 1e9:6.1f})")


def cpu_seconds():
    import resource

    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def adk_frames(n_frames, n_atoms, ca_only):
    import mdtraj as md
    import MDAnalysisTests.datafiles as mdat

    traj = md.load(mdat.DCD, top=mdat.PSF)
    if ca_only:
        traj = traj.atom_slice(traj.topology.select("name CA"))
    traj = traj.atom_slice(np.arange(n_atoms))
    xyz = traj.xyz * 10.0
    rng = np.random.default_rng(0)
    reps = -(-n_frames // len(xyz))
    big = np.concatenate([xyz] * reps)[:n_frames]
    big = (big + rng.normal(0.0, 0.2, big.shape)).astype(np.float32)
    return traj, big


def with_threads(n, fn):
    saved = os.environ.get("KALVANE_NUM_THREADS")
    os.environ["KALVANE_NUM_THREADS"] = str(n)
    try:
        return fn()
    finally:
        if saved is None:
            os.environ.pop("KALVANE_NUM_THREADS")
        else:
            os.environ["KALVANE_NUM_THREADS"] = saved


def bench_fixed_correspondence():
    _, frames = adk_frames(10_000, 200, ca_only=True)
    query = frames[0].copy()
    call = lambda: kalvane.tm_scores_fixed_correspondence(query, frames)  # noqa: E731
    t1 = with_threads(1, lambda: median_time(call, repeat=3))
    t2 = with_threads(2, lambda: median_time(call, repeat=3))
    same = with_threads(1, call)
    assert np.array_equal(same, with_threads(2, call))
    print(f"tm_scores_fixed_correspondence, 10,000 frames x 200 residues: "
          f"1 thread {t1 * 1e3:.1f} ms ({len(frames) / t1:,.0f} frames/s), "
          f"2 threads {t2 * 1e3:.1f} ms ({len(frames) / t2:,.0f} frames/s), speed-up {t1 / t2:.2f}x")
    sys.stdout.flush()


def bench_rmsd_batch():
    import mdtraj as md

    traj, frames = adk_frames(10_000, 500, ca_only=False)
    query = frames[0].copy()
    big = md.Trajectory(frames / 10.0, traj.topology)
    ours = median_time(lambda: kalvane.kabsch_rmsd_batch(query, frames), repeat=5)
    ref = median_time(lambda: md.rmsd(big, big, 0), repeat=5)
    big.center_coordinates()
    ref_pre = median_time(lambda: md.rmsd(big, big, 0, precentered=True), repeat=5)
    diff = np.abs(kalvane.kabsch_rmsd_batch(query, frames) - md.rmsd(big, big, 0, precentered=True) * 10).max()
    numpy_pass = median_time(lambda: frames.sum(), repeat=5)
    report("kabsch_rmsd_batch, 10,000 frames x 500 atoms", ours,
           {"mdtraj.rmsd": ref, "mdtraj.rmsd (precentered, centring not timed)": ref_pre,
            f"NumPy sum over the input ({frames.nbytes / 1e6:.0f} MB)": numpy_pass})
    print(f"  max |difference| to mdtraj: {diff:.2e} A")
    print("kabsch_rmsd_batch cost growth (time per atom-frame; NumPy sum over the same input):")
    for n_frames, n_atoms in ((2_000, 100), (10_000, 500), (2_000, 3_341)):
        _, fr = adk_frames(n_frames, n_atoms, ca_only=False)
        q = fr[0].copy()
        t = median_time(lambda: kalvane.kabsch_rmsd_batch(q, fr), repeat=7)
        s = median_time(lambda: fr.sum(), repeat=7)
        per = n_frames * n_atoms
        print(f"  {n_frames:6d} frames x {n_atoms:5d} atoms ({fr.nbytes / 1e6:5.1f} MB): kalvane {t * 1e3:7.2f} ms = "
              f"{t / per * 1e9:.2f} ns/atom-frame, NumPy sum {s * 1e3:6.2f} ms, ratio {t / s:.2f}")


def agreement():
    import tmtools
    import MDAnalysisTests.datafiles as mdat

    traces = {}

    def add(name, arr):
        if 30 <= len(arr) <= 1000:
            traces[name] = arr

    add("adk_open", ca_chains(mdat.PDB_small)[""])
    add("adk_closed", ca_chains(mdat.PDB_closed)[""])
    add("cobrotoxin", ca_chains(mdat.PDB_xvf)[""])
    add("4e43A", ca_chains(mdat.PDB_full)["A"])
    for pdb in ("1aki", "1dix", "1gya", "1o1z", "2axd", "2d0f", "3o5r", "5h73", "5ugo"):
        for c, a in ca_chains(structure(pdb)).items():
            add(pdb + c, a)
    for pdb, chains in (("1f2n", "AC"), ("1igy", "AB"), ("1k6p", "A"), ("3wip", "AB"), ("5eil", "A"), ("5zng", "AC")):
        cc = ca_chains(structure(pdb))
        for c in chains:
            add(pdb + c, cc[c])
    cc = ca_chains(structure("1igy"))
    add("1igyABC", np.concatenate([cc["A"], cc["B"], cc["C"]]))
    cc = ca_chains(structure("3wip"))
    add("3wipABCD", np.concatenate([cc[c] for c in "ABCD"]))

    diffs, worst, t_ours, t_ref = [], [], 0.0, 0.0
    for a, b in itertools.combinations(sorted(traces), 2):
        x, y = traces[a], traces[b]
        t0 = time.perf_counter()
        r = kalvane.tm_align(x, y)
        t1 = time.perf_counter()
        p = tmtools.tm_align(x.astype(np.float64), y.astype(np.float64), "A" * len(x), "A" * len(y))
        t2 = time.perf_counter()
        t_ours += t1 - t0
        t_ref += t2 - t1
        d = (r["tm_score_norm1"] - p.tm_norm_chain1, r["tm_score_norm2"] - p.tm_norm_chain2)
        diffs += [abs(d[0]), abs(d[1])]
        worst.append((max(abs(d[0]), abs(d[1])), a, b, len(x), len(y), r, p))
    diffs = np.array(diffs)
    print(f"agreement with tmtools: {len(worst)} pairs of {len(traces)} chains, {len(diffs)} scores")
    for q in (0.5, 0.75, 0.9, 0.95, 0.99, 1.0):
        print(f"  |difference| quantile {q:.2f}: {np.quantile(diffs, q):.2e}")
    print("  within 1e-4: %d, 1e-3: %d, 1e-2: %d, above 1e-2: %d" % (
        (diffs <= 1e-4).sum(), (diffs <= 1e-3).sum(), (diffs <= 1e-2).sum(), (diffs > 1e-2).sum()))
    print(f"  total time kalvane {t_ours:.1f} s, tmtools {t_ref:.1f} s ({t_ref / t_ours:.2f}x)")
    for m, a, b, lx, ly, r, p in sorted(worst, key=lambda w: -w[0])[:10]:
        print(f"  {m:.4f} {a} ({lx}) / {b} ({ly}): kalvane {r['tm_score_norm1']:.4f}/{r['tm_score_norm2']:.4f} "
              f"tmtools {p.tm_norm_chain1:.4f}/{p.tm_norm_chain2:.4f}")


if __name__ == "__main__":
    only = [a for a in ("--tm", "--fixed", "--rmsd") if a in sys.argv]
    if not only or "--tm" in only:
        bench_tm_align()
    if not only or "--fixed" in only:
        bench_fixed_correspondence()
    if not only or "--rmsd" in only:
        bench_rmsd_batch()
    if "--agreement" in sys.argv:
        agreement()
