"""Trajectory reading speed: kalvane against mdtraj and MDAnalysis on the same files.

A multi-thousand-frame XTC (and DCD/TRR twins) is written once with mdtraj into a
cache folder; every reader then runs on the same file in this process.
Prints the median time of each reader and the ratio peer / kalvane (>1: faster).
"""

import os

# numpy's BLAS threads would otherwise spin beside the readers being timed.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import multiprocessing
import resource
import statistics
import sys
import tempfile
import time
import warnings

import numpy as np

warnings.filterwarnings("ignore")

from kalvane import _kalvaner as k  # noqa: E402

import mdtraj  # noqa: E402
import MDAnalysis as mda  # noqa: E402

N_FRAMES = int(os.environ.get("BENCH_TRAJ_FRAMES", "4000"))
N_ATOMS = int(os.environ.get("BENCH_TRAJ_ATOMS", "2000"))
REPEATS = int(os.environ.get("BENCH_REPEATS", "5"))
CACHE = os.path.join(tempfile.gettempdir(), f"kalvane_bench_traj_{N_FRAMES}x{N_ATOMS}")


def median_time(fn, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def _burn(_=None):
    x = 0
    for i in range(3_000_000):
        x += i
    return x


def effective_cores():
    """How many cores this process really gets right now (the machine is shared)."""
    t0 = time.perf_counter()
    _burn()
    one = time.perf_counter() - t0
    with multiprocessing.Pool(2) as pool:
        pool.map(_burn, [0, 0])  # warm the workers
        t0 = time.perf_counter()
        pool.map(_burn, [0, 0])
        two = time.perf_counter() - t0
    return 2 * one / two


def make_files():
    os.makedirs(CACHE, exist_ok=True)
    xtc = os.path.join(CACHE, "big.xtc")
    dcd = os.path.join(CACHE, "big.dcd")
    trr = os.path.join(CACHE, "big.trr")
    if all(os.path.exists(p) for p in (xtc, dcd, trr)):
        return xtc, dcd, trr
    rng = np.random.default_rng(0)
    # A protein-like cloud drifting by small steps (nm), in a 12 nm box.
    xyz = (rng.random((N_ATOMS, 3)) * 6.0 + 3.0).astype(np.float32)
    box = np.tile(np.diag([12.0, 12.0, 12.0]).astype(np.float32), (1, 1, 1))
    with mdtraj.formats.XTCTrajectoryFile(xtc, "w") as fx, \
            mdtraj.formats.DCDTrajectoryFile(dcd, "w") as fd, \
            mdtraj.formats.TRRTrajectoryFile(trr, "w") as ft:
        for i in range(N_FRAMES):
            xyz += rng.normal(scale=0.01, size=xyz.shape).astype(np.float32)
            fx.write(xyz[None], time=np.array([i * 2.0], np.float32), box=box)
            fd.write(xyz[None] * 10, cell_lengths=np.array([[120.0, 120.0, 120.0]]),
                     cell_angles=np.array([[90.0, 90.0, 90.0]]))
            ft.write(xyz[None], time=np.array([i * 2.0], np.float32), box=box)
    return xtc, dcd, trr


def report(label, ours, peers):
    print(f"{label}: kalvane {ours * 1e3:.3f} ms")
    for name, t in peers.items():
        print(f"    {name}: {t * 1e3:.3f} ms  ratio {t / ours:.2f}x")


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


LAST_CPU = {}


def interleaved(ours_fn, peer_fn, repeats=REPEATS):
    """Medians of our call and the peer's, run alternately (load on the shared
    machine then hits both alike). The medians of process CPU time (all
    threads) are left in LAST_CPU."""
    ours_fn()
    peer_fn()
    a, b, ca, cb = [], [], [], []
    for _ in range(repeats):
        c0, t0 = cpu_seconds(), time.perf_counter()
        ours_fn()
        c1, t1 = cpu_seconds(), time.perf_counter()
        peer_fn()
        c2, t2 = cpu_seconds(), time.perf_counter()
        a.append(t1 - t0)
        b.append(t2 - t1)
        ca.append(c1 - c0)
        cb.append(c2 - c1)
    LAST_CPU.update(ours=statistics.median(ca), peer=statistics.median(cb))
    return statistics.median(a), statistics.median(b)


def dcd_growth():
    """parse_dcd against mdtraj at three sizes: time per atom-frame."""
    print("parse_dcd cost growth (time per atom-frame):")
    for frames, atoms in ((1000, 500), (4000, 2000), (2000, 8000)):
        path = os.path.join(tempfile.gettempdir(), f"kalvane_bench_dcd_{frames}x{atoms}.dcd")
        if not os.path.exists(path):
            rng = np.random.default_rng(1)
            xyz = (rng.random((atoms, 3)) * 60.0).astype(np.float32)
            with mdtraj.formats.DCDTrajectoryFile(path + ".tmp", "w") as fd:
                for start in range(0, frames, 250):
                    block = xyz[None] + rng.normal(scale=0.1, size=(min(250, frames - start), atoms, 3))
                    fd.write(block.astype(np.float32))
            os.replace(path + ".tmp", path)

        def peer():
            with mdtraj.formats.DCDTrajectoryFile(path) as f:
                f.read()

        ours, ref = interleaved(lambda: k.parse_dcd(path), peer)
        n = frames * atoms
        print(f"  {frames} frames x {atoms} atoms ({os.path.getsize(path) / 1e6:.0f} MB): "
              f"kalvane {ours * 1e3:.1f} ms = {ours / n * 1e9:.2f} ns/atom-frame, "
              f"mdtraj {ref * 1e3:.1f} ms = {ref / n * 1e9:.2f} ns/atom-frame, ratio {ref / ours:.2f}x; "
              f"CPU {LAST_CPU['ours'] * 1e3:.1f} ms (all threads) vs {LAST_CPU['peer'] * 1e3:.1f} ms")
        sys.stdout.flush()


def main():
    if "--dcd" in sys.argv:
        _, dcd, _ = make_files()
        def mdtraj_dcd():
            with mdtraj.formats.DCDTrajectoryFile(dcd) as f:
                f.read()
        ours_dcd, ref_dcd = interleaved(lambda: k.parse_dcd(dcd), mdtraj_dcd)
        report(f"parse_dcd {N_FRAMES} x {N_ATOMS}", ours_dcd, {"mdtraj DCDTrajectoryFile.read": ref_dcd})
        print(f"    CPU time: kalvane {LAST_CPU['ours'] * 1e3:.1f} ms (all threads), mdtraj {LAST_CPU['peer'] * 1e3:.1f} ms")
        dcd_growth()
        return 0

    xtc, dcd, trr = make_files()
    print(f"{N_FRAMES} frames x {N_ATOMS} atoms, median of {REPEATS}, cpus={os.cpu_count()}, "
          f"effective cores now {effective_cores():.2f}")

    k.frame_count(xtc)  # the sidecar exists from here on
    lazy = median_time(lambda: k.read_xtc_lazy(xtc))
    par = median_time(lambda: k.read_xtc_parallel(xtc))

    def mdtraj_load():
        with mdtraj.formats.XTCTrajectoryFile(xtc) as f:
            f.read()

    u = mda.Universe.empty(N_ATOMS, trajectory=False)
    u.load_new(xtc)  # builds MDAnalysis's own offsets once

    def mda_load():
        out = np.empty((len(u.trajectory), N_ATOMS, 3), np.float32)
        for i, ts in enumerate(u.trajectory):
            out[i] = ts.positions
        return out

    t_mdtraj = median_time(mdtraj_load)
    t_mda = median_time(mda_load)
    report("read_xtc_lazy", lazy, {"mdtraj XTCTrajectoryFile.read": t_mdtraj, "MDAnalysis iteration": t_mda})
    print(f"    frames/s: kalvane {N_FRAMES / lazy:.0f}, mdtraj {N_FRAMES / t_mdtraj:.0f}, "
          f"MDAnalysis {N_FRAMES / t_mda:.0f}")
    report("read_xtc_parallel", par, {"read_xtc_lazy": lazy, "mdtraj XTCTrajectoryFile.read": t_mdtraj,
                                      "MDAnalysis iteration": t_mda})

    stride = median_time(lambda: k.read_xtc_lazy(xtc, stride=10, atom_indices=list(range(0, N_ATOMS, 10))))

    def mdtraj_stride():
        with mdtraj.formats.XTCTrajectoryFile(xtc) as f:
            f.read(stride=10, atom_indices=np.arange(0, N_ATOMS, 10))

    report("read_xtc_lazy stride=10, 10% atoms", stride, {"mdtraj read(stride, atom_indices)": median_time(mdtraj_stride)})

    count = median_time(lambda: k.frame_count(xtc), repeats=max(REPEATS, 20))

    legacy = os.path.join(CACHE, ".big.xtc_offsets.npz")  # left by MDAnalysis above

    def count_scan():
        for p in (xtc + ".offsets", legacy):
            if os.path.exists(p):
                os.remove(p)
        k.frame_count(xtc)

    scan = median_time(count_scan)

    def mdtraj_len():
        with mdtraj.formats.XTCTrajectoryFile(xtc) as f:
            len(f)

    report("frame_count with sidecar", count, {"frame_count rescanning": scan, "mdtraj len(XTCTrajectoryFile)": median_time(mdtraj_len)})

    def mdtraj_dcd():
        with mdtraj.formats.DCDTrajectoryFile(dcd) as f:
            f.read()

    ours_dcd, ref_dcd = interleaved(lambda: k.parse_dcd(dcd), mdtraj_dcd)
    report("parse_dcd", ours_dcd, {"mdtraj DCDTrajectoryFile.read": ref_dcd})
    with mdtraj.formats.DCDTrajectoryFile(dcd) as f:
        xyz, lengths, angles = f.read()
    got = k.parse_dcd(dcd)
    print(f"    identical coordinates to mdtraj: {np.array_equal(got['coordinates'], xyz)}, "
          f"{os.path.getsize(dcd) / 1e6:.0f} MB, {os.path.getsize(dcd) / 1e9 / ours_dcd:.1f} GB/s")

    def mdtraj_trr():
        with mdtraj.formats.TRRTrajectoryFile(trr) as f:
            f.read()

    report("parse_trr", median_time(lambda: k.parse_trr(trr)), {"mdtraj TRRTrajectoryFile.read": median_time(mdtraj_trr)})

    dcd_growth()

    d_atoms = list(range(0, N_ATOMS, max(1, N_ATOMS // 200)))[:200]
    report("read_xtc_ca_distogram (200 atoms)", median_time(lambda: k.read_xtc_ca_distogram(xtc, d_atoms)), {})
    return 0


if __name__ == "__main__":
    sys.exit(main())
