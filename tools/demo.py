"""Demo: the main job end to end on the real files committed under tests/data.

Structure file -> ML tensors (atom37 grid, MPNN batch) -> trajectory analysis (per-frame
RMSD, radius of gyration, TM-scores, a distogram) -> structural alignment -> FoldComp.
Needs only NumPy and matplotlib besides kalvane. Writes its text output and one picture
into --out (default build/demo):

    python tools/demo.py [--out DIR]
"""

import argparse
import importlib.util
import io
import os
import pathlib
import sys
import tempfile
import time

import numpy as np

import kalvane

ROOT = pathlib.Path(__file__).resolve().parents[1]


def unpacked_testdata(folder):
    spec = importlib.util.spec_from_file_location("unpack", ROOT / "tests" / "data" / "unpack.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.unpack(folder)


class Tee(io.TextIOBase):
    def __init__(self, *streams):
        self.streams = streams

    def write(self, s):
        for stream in self.streams:
            stream.write(s)
        return len(s)


def timed(fn, *args):
    t0 = time.perf_counter()
    out = fn(*args)
    return out, (time.perf_counter() - t0) * 1e3


def ca_indices(atoms):
    return [i for i, name in enumerate(atoms["atom_names"]) if name == "CA"]


def run(data, out_dir):
    structures, trajectories = data / "structures", data / "trajectories"
    print(f"kalvane {kalvane.__version__}: {len(kalvane.__all__)} names")

    # 1. A crystal structure straight into learning tensors.
    pdb = str(structures / "1aki.pdb")
    spec = kalvane.OutputSpec(coord_format=kalvane.CoordFormat.Atom37)
    s, ms = timed(kalvane.parse_structure, pdb, spec)
    n_res = len(s["aatype"])
    xyz37 = s["coordinates"].reshape(n_res, 37, 3)
    mask37 = s["atom_mask"].reshape(n_res, 37)
    print(f"\n== 1aki.pdb (lysozyme) as atom37 in {ms:.1f} ms")
    print(f"   coordinates {xyz37.shape}, atom_mask {mask37.shape} with {int(mask37.sum())} atoms present; "
          f"chains {s['unique_chain_ids']}")
    batch, ms = timed(kalvane.project_to_mpnn_batch, pdb)
    print(f"   MPNN batch in {ms:.1f} ms: aatype {batch['aatype'].shape}, neighbor_indices "
          f"{batch['neighbor_indices'].shape}, rbf_features {batch['rbf_features'].shape}")

    # 2. A trajectory: the 38 NMR models of the Trp-cage written as an XTC file.
    topology = kalvane.parse_pdb(str(structures / "1l2y.pdb"))
    ca = ca_indices(topology)
    with tempfile.TemporaryDirectory() as folder:  # the offsets sidecar goes beside the copy
        xtc = os.path.join(folder, "1l2y.xtc")
        with open(trajectories / "1l2y.xtc", "rb") as src, open(xtc, "wb") as dst:
            dst.write(src.read())
        frames, ms = timed(kalvane.read_xtc_lazy, xtc)
    coords = frames["coordinates"]
    ca_xyz = np.ascontiguousarray(coords[:, ca, :])
    rmsd = kalvane.kabsch_rmsd_batch(ca_xyz[0], ca_xyz)
    rg = np.array([kalvane.radius_of_gyration(c) for c in ca_xyz])
    tm = kalvane.tm_scores_fixed_correspondence(ca_xyz[0], ca_xyz)
    # Plain distances: this file's box is a 1 A placeholder, so the minimum-image
    # distogram of read_xtc_ca_distogram would fold every distance into it.
    dist = np.linalg.norm(ca_xyz[:, :, None, :] - ca_xyz[:, None, :, :], axis=-1)
    print(f"\n== 1l2y.xtc: {frames['num_frames']} frames x {frames['num_atoms']} atoms read in {ms:.1f} ms")
    print(f"   CA RMSD to frame 0: median {np.median(rmsd[1:]):.2f} A, max {rmsd.max():.2f} A "
          f"(frame {int(rmsd.argmax())})")
    print(f"   CA radius of gyration: {rg.min():.2f} to {rg.max():.2f} A")
    print(f"   TM-score to frame 0: min {tm.min():.3f}; CA distograms {dist.shape}")

    # 3. Structural alignment of two different proteins.
    def trace(name):
        d = kalvane.parse_pdb(str(structures / name))
        idx = [i for i in ca_indices(d) if d["chain_ids"][i] == d["chain_ids"][ca_indices(d)[0]]]
        return np.ascontiguousarray(d["coords"][idx])

    a, b = trace("1aki.pdb"), trace("3o5r.pdb")
    r, ms = timed(kalvane.tm_align, a, b)
    print(f"\n== tm_align 1aki ({len(a)} CA) onto 3o5r ({len(b)} CA) in {ms:.1f} ms: "
          f"TM-score {r['tm_score_norm1']:.3f} / {r['tm_score_norm2']:.3f}, {r['n_aligned']} aligned pairs")

    # 4. FoldComp: a compressed entry and a database of 24 domains.
    entry = kalvane.parse_foldcomp(str(data / "foldcomp" / "test.fcz"))
    db = kalvane.FoldCompDatabase(str(data / "foldcomp" / "example_db"))
    print(f"\n== FoldComp: test.fcz holds {len(entry.atom_names)} atoms; example_db holds {len(db)} entries, "
          f"'d1asha_' has {sum(1 for n in db.get_by_name('d1asha_').atom_names if n == 'CA')} residues")

    try:
        kalvane.parse_pdb(str(data / "no-such-file.pdb"))
    except ValueError as e:
        print(f"\nBad input fails clearly: ValueError: {e}")
    return rmsd, rg, tm, dist, len(ca)


def picture(path, rmsd, rg, tm, dist, n_ca):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(10, 4))
    frames = np.arange(len(rmsd))
    ax1.plot(frames, rmsd, "o-", label="CA RMSD to model 1 (A)")
    ax1.plot(frames, rg, "s-", label="CA radius of gyration (A)")
    ax1.plot(frames, tm * 10, "^-", label="TM-score to model 1 (x10)")
    ax1.set_xlabel("frame (NMR model)")
    ax1.set_title("1l2y.xtc: per-frame analysis")
    ax1.legend(fontsize=8)
    im = ax2.imshow(dist[0], cmap="viridis")
    ax2.set_title("CA distogram, frame 0 (A)")
    ax2.set_xlabel("residue")
    ax2.set_ylabel("residue")
    fig.colorbar(im, ax=ax2)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="build/demo", help="folder for demo.txt and demo.png")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    text_path = os.path.join(args.out, "demo.txt")
    png_path = os.path.join(args.out, "demo.png")
    with tempfile.TemporaryDirectory() as folder, open(text_path, "w") as text:
        stdout = sys.stdout
        sys.stdout = Tee(stdout, text)
        try:
            results = run(unpacked_testdata(folder), args.out)
        finally:
            sys.stdout = stdout
    picture(png_path, *results)
    print(f"\nwrote {text_path} and {png_path}")


if __name__ == "__main__":
    main()
