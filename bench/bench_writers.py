"""Writing speed: kalvane's XTC, PDB and mmCIF writers against the peers that users
call for the same job (mdtraj's save_xtc; gemmi's PDB and mmCIF output), on the same
frames / structure in this process. Prints medians and peer / kalvane (>1: faster).

The XTC frames are the 38 models of 1l2y tiled to a solvated-size system and
jittered per frame, so compression works on realistic neighbouring distances.
"""

import os
import sys
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402

import common  # noqa: E402
import kalvane  # noqa: E402
from kalvane import _kalvaner as k  # noqa: E402

N_FRAMES = int(os.environ.get("BENCH_XTC_FRAMES", "500"))
N_COPIES = int(os.environ.get("BENCH_XTC_COPIES", "33"))  # 304 atoms each: ~10,000 atoms


def frames(testdata):
    ref = k.read_xtc_lazy(os.path.join(testdata, "trajectories", "1l2y.xtc"))["coordinates"]
    rng = np.random.default_rng(0)
    shifts = rng.uniform(0, 60, (N_COPIES, 1, 3)).astype(np.float32)
    tiles = [np.concatenate([m + s for s in shifts], axis=0) for m in ref]
    xyz = np.stack([tiles[f % len(tiles)] for f in range(N_FRAMES)])
    xyz += rng.normal(0, 0.05, xyz.shape).astype(np.float32)
    return xyz.astype(np.float32)


def bench_xtc(testdata, folder):
    import mdtraj

    xyz = frames(testdata)
    box = np.tile(np.diag([70.0, 70.0, 70.0]).astype(np.float32), (len(xyz), 1, 1))
    time = np.arange(len(xyz), dtype=np.float32)
    ours_path = os.path.join(folder, "ours.xtc")
    theirs_path = os.path.join(folder, "mdtraj.xtc")

    def ours():
        kalvane.write_xtc(ours_path, xyz, box=box, time=time)

    def theirs():
        # What save_xtc does: nanometres, then the XTC file writer.
        with mdtraj.formats.XTCTrajectoryFile(theirs_path, "w") as f:
            f.write(xyz / np.float32(10), time=time, box=box / np.float32(10))

    t_ours = common.median_time(ours)
    t_theirs = common.median_time(theirs)
    common.report(f"write_xtc, {xyz.shape[0]} frames x {xyz.shape[1]} atoms", t_ours, {"mdtraj": t_theirs})
    print(f"  file sizes: kalvane {os.path.getsize(ours_path) / 1e6:.2f} MB, "
          f"mdtraj {os.path.getsize(theirs_path) / 1e6:.2f} MB")


def bench_structures(testdata, folder):
    import gemmi

    # 1igy as PDB (one-letter chains), 3wip as mmCIF (two-letter label chains).
    for suffix, entry, ours_fn, theirs_fn in (
        (".pdb", "1igy.pdb", kalvane.write_pdb, lambda st, p: st.write_pdb(p)),
        (".cif", "3wip.cif", kalvane.write_mmcif, lambda st, p: st.make_mmcif_document().write_file(p)),
    ):
        src = os.path.join(testdata, "structures", entry)
        d = (k.parse_pdb if entry.endswith(".pdb") else k.parse_mmcif)(src)
        st = gemmi.read_structure(src)
        st.setup_entities()
        ours_path = os.path.join(folder, "ours" + suffix)
        theirs_path = os.path.join(folder, "gemmi" + suffix)
        t_ours = common.median_time(lambda: ours_fn(d, ours_path))
        t_theirs = common.median_time(lambda: theirs_fn(st, theirs_path))
        common.report(f"write{suffix} of {entry} ({d['num_atoms']} atoms)", t_ours, {"gemmi": t_theirs})


def main():
    testdata = common.testdata_dir()
    with tempfile.TemporaryDirectory() as folder:
        bench_xtc(testdata, folder)
        bench_structures(testdata, folder)


if __name__ == "__main__":
    main()
