"""parse_structure and project_to_mpnn_batch against gemmi/biotite + NumPy featurisation.

- parse_structure Atom37 and Full on a large entry (3wip, 17k atoms) and on a batch of
  small entries (the small test structures, 300 files), per structure, against the same
  atom37 grid (coordinates, mask, residue types, numbers, chain indices) or full atom
  list built with gemmi + NumPy and with biotite + NumPy;
- the cache-hit path of parse_structure;
- project_to_mpnn_batch on a 500-residue protein with 30 neighbours against a NumPy
  k-nearest-neighbour + radial-basis implementation, with the bandwidth of the RBF tensor.
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

import logging

import numpy as np

from common import median_time, report, testdata_dir

import kalvane

import gemmi
import biotite.structure.io.pdb as bpdb
import biotite.structure as struc

ATOM37 = ("N CA C CB O CG CG1 CG2 OG OG1 SG CD CD1 CD2 ND1 ND2 OD1 OD2 SD CE CE1 CE2 CE3 NE NE1 "
          "NE2 OE1 OE2 CH2 NH1 NH2 OH CZ CZ2 CZ3 NZ OXT").split()
SLOT = {n: i for i, n in enumerate(ATOM37)}
RESTYPES = "ALA ARG ASN ASP CYS GLN GLU GLY HIS ILE LEU LYS MET PHE PRO SER THR TRP TYR VAL".split()
RIDX = {n: i for i, n in enumerate(RESTYPES)}


def gemmi_atom37(path):
    st = gemmi.read_structure(path)
    model = st[0]
    residues = [(ch.name, r) for ch in model for r in ch if r.het_flag != "H" or r.name in RIDX]
    residues.sort(key=lambda t: (t[0], t[1].seqid.num, t[1].seqid.icode))
    n = len(residues)
    coords = np.zeros((n, 37, 3), np.float32)
    mask = np.zeros((n, 37), np.float32)
    aatype = np.empty(n, np.int8)
    resnum = np.empty(n, np.int32)
    chains = sorted({c for c, _ in residues})
    chain_index = np.array([chains.index(c) for c, _ in residues], np.int32)
    for i, (_, r) in enumerate(residues):
        aatype[i] = RIDX.get(r.name, 20)
        resnum[i] = r.seqid.num
        for a in r:
            s = SLOT.get(a.name)
            if s is not None:
                p = a.pos
                coords[i, s] = (p.x, p.y, p.z)
                mask[i, s] = 1
    return coords, mask, aatype, resnum, chain_index


def biotite_atom37(path):
    arr = bpdb.PDBFile.read(path).get_structure(model=1)
    arr = arr[~arr.hetero | np.isin(arr.res_name, RESTYPES)]
    starts = struc.get_residue_starts(arr)
    res_of_atom = np.repeat(np.arange(len(starts)), np.diff(np.append(starts, len(arr))))
    n = len(starts)
    slot = np.array([SLOT.get(a, -1) for a in arr.atom_name])
    keep = slot >= 0
    coords = np.zeros((n, 37, 3), np.float32)
    mask = np.zeros((n, 37), np.float32)
    coords[res_of_atom[keep], slot[keep]] = arr.coord[keep]
    mask[res_of_atom[keep], slot[keep]] = 1
    aatype = np.array([RIDX.get(x, 20) for x in arr.res_name[starts]], np.int8)
    _, chain_index = np.unique(arr.chain_id[starts], return_inverse=True)
    return coords, mask, aatype, arr.res_id[starts].astype(np.int32), chain_index.astype(np.int32)


def gemmi_full(path):
    st = gemmi.read_structure(path)
    model = st[0]
    xyz, names, resids = [], [], []
    for ch in model:
        for r in ch:
            for a in r:
                xyz.append((a.pos.x, a.pos.y, a.pos.z))
                names.append(a.name)
                resids.append(r.seqid.num)
    return np.array(xyz, np.float32), names, resids


def biotite_full(path):
    arr = bpdb.PDBFile.read(path).get_structure(model=1, altloc="all")
    return arr.coord.astype(np.float32), list(arr.atom_name), list(arr.res_id)


def numpy_projection(ca, bb, k):
    d2 = ((ca[:, None] - ca[None]) ** 2).sum(-1)
    np.fill_diagonal(d2, np.inf)
    nbr = np.argpartition(d2, k, axis=1)[:, :k]
    order = np.take_along_axis(d2, nbr, 1).argsort(1)
    nbr = np.take_along_axis(nbr, order, 1)
    pairs = [(1, 1), (0, 0), (2, 2), (3, 3), (4, 4), (1, 0), (1, 2), (1, 3), (1, 4), (0, 2), (0, 3), (0, 4),
             (4, 2), (4, 3), (3, 2), (0, 1), (2, 1), (3, 1), (4, 1), (2, 0), (3, 0), (4, 0), (2, 4), (3, 4), (2, 3)]
    a = np.array([p[0] for p in pairs])
    b = np.array([p[1] for p in pairs])
    A = bb[:, None, a, :]                      # n, 1, 25, 3
    B = bb[nbr][:, :, b, :]                    # n, k, 25, 3
    d = np.sqrt(((A - B) ** 2).sum(-1) + 1e-6)
    mu = np.linspace(2, 22, 16, dtype=np.float32)
    rbf = np.exp(-((d[..., None] - mu) ** 2) / 1.5625).astype(np.float32)
    return nbr, np.nan_to_num(rbf).reshape(len(ca), k, 400)


def main():
    # Missing-atom warnings of real entries would otherwise be printed on every call.
    logging.getLogger("kalvane.io").setLevel(logging.ERROR)
    data = os.path.join(testdata_dir(), "structures")
    if "--mpnn" in sys.argv:  # only the MPNN projection
        bench_mpnn(data)
        return 0
    large = os.path.join(data, "3wip.pdb")
    small = [os.path.join(data, f) for f in ("1l2y.pdb", "1aki.pdb", "1gya.pdb", "2axd.pdb", "1dix.pdb",
                                              "1o1z.pdb", "5h73.pdb", "3o5r.pdb")]
    batch = [small[i % len(small)] for i in range(300)]
    atom37 = kalvane.OutputSpec(models=[1])
    full = kalvane.OutputSpec(coord_format=kalvane.CoordFormat.Full)

    ours = median_time(lambda: kalvane.parse_structure(large, atom37))
    report("parse_structure Atom37, 3wip (17k atoms)", ours,
           {"gemmi+numpy": median_time(lambda: gemmi_atom37(large)),
            "biotite+numpy": median_time(lambda: biotite_atom37(large))})
    ours = median_time(lambda: kalvane.parse_structure(large, full))
    report("parse_structure Full, 3wip (17k atoms)", ours,
           {"gemmi": median_time(lambda: gemmi_full(large)),
            "biotite": median_time(lambda: biotite_full(large))})

    per = len(batch)
    ours = median_time(lambda: [kalvane.parse_structure(p, atom37) for p in batch], repeat=3) / per
    report(f"parse_structure Atom37, per structure over {per} small entries", ours,
           {"gemmi+numpy": median_time(lambda: [gemmi_atom37(p) for p in batch], repeat=3) / per,
            "biotite+numpy": median_time(lambda: [biotite_atom37(p) for p in batch], repeat=3) / per})
    ours = median_time(lambda: [kalvane.parse_structure(p, full) for p in batch], repeat=3) / per
    report(f"parse_structure Full, per structure over {per} small entries", ours,
           {"gemmi": median_time(lambda: [gemmi_full(p) for p in batch], repeat=3) / per,
            "biotite": median_time(lambda: [biotite_full(p) for p in batch], repeat=3) / per})

    cached = kalvane.OutputSpec(coord_format=kalvane.CoordFormat.Full, enable_caching=True)
    kalvane.parse_structure(small[1], cached)
    reps = 2000
    hit = median_time(lambda: [kalvane.parse_structure(small[1], cached) for _ in range(reps)]) / reps
    miss = median_time(lambda: kalvane.parse_structure(small[1], full))
    print(f"cache hit, 1aki Full: {hit * 1e6:.1f} us per call (uncached {miss * 1e6:.0f} us, {miss / hit:.0f}x)")
    cached37 = kalvane.OutputSpec(enable_caching=True)
    kalvane.parse_structure(small[1], cached37)
    hit = median_time(lambda: [kalvane.parse_structure(small[1], cached37) for _ in range(reps)]) / reps
    miss = median_time(lambda: kalvane.parse_structure(small[1]))
    print(f"cache hit, 1aki Atom37: {hit * 1e6:.1f} us per call (uncached {miss * 1e6:.0f} us, {miss / hit:.0f}x)")

    bench_mpnn(data)


def first_residues(src, n, path):
    """The first n residues (ATOM records) of a PDB file, written to path."""
    lines, seen = [], set()
    for line in open(src):
        if line.startswith("ATOM"):
            key = (line[21], line[22:27])
            if key not in seen and len(seen) == n:
                continue
            seen.add(key)
            lines.append(line)
    open(path, "w").write("".join(lines))
    return len(seen)


def bench_mpnn(data):
    with tempfile.TemporaryDirectory() as tmp:
        # 500 residues of 1igy (chains A and B) as one file.
        path = os.path.join(tmp, "p500.pdb")
        first_residues(os.path.join(data, "1igy.pdb"), 500, path)
        b = kalvane.project_to_mpnn_batch(path, num_neighbors=30)
        n = b["n_residues"]
        d = kalvane.parse_structure(path)
        c37 = d["coordinates"].reshape(n, 37, 3)
        m37 = d["atom_mask"].reshape(n, 37)
        bb = np.where(m37[:, [0, 1, 2, 4, 3], None] > 0, c37[:, [0, 1, 2, 4, 3]], np.nan).astype(np.float32)
        big = np.ones(15_000_000, np.float32)  # 60 MB
        call = lambda: kalvane.project_to_mpnn_batch(path, num_neighbors=30)  # noqa: E731
        # Interleaved repeats: the machine is shared, so load hits every side alike.
        times = {"ours": [], "noisy": [], "numpy60": [], "peer": []}
        call()
        big.sum()
        for _ in range(9):
            for key, fn in (("ours", call),
                            ("noisy", lambda: kalvane.project_to_mpnn_batch(path, num_neighbors=30, noise_std=0.2)),
                            ("numpy60", big.sum)):
                t0 = time.perf_counter()
                fn()
                times[key].append(time.perf_counter() - t0)
        peer = median_time(lambda: (kalvane.parse_structure(path), numpy_projection(bb[:, 1], bb, 30)), repeat=5)
        med = {k: statistics.median(v) for k, v in times.items() if v}
        ours = med["ours"]
        report(f"project_to_mpnn_batch, {n} residues, 30 neighbours (peer: parse + NumPy KNN/RBF)", ours,
               {"numpy": peer, "NumPy sum over 60 MB (memory read)": med["numpy60"]})
        mb = n * 30 * 1600 / 1e6
        print(f"  RBF tensor {mb:.1f} MB: {mb / 1e3 / ours:.2f} GB/s end to end; with noise {med['noisy'] * 1e3:.2f} ms")

        print("project_to_mpnn_batch cost growth (30 neighbours; time per residue-neighbour slot):")
        for size, src in ((125, "1igy.pdb"), (500, "1igy.pdb"), (1500, "3wip.pdb")):
            p = os.path.join(tmp, f"g{size}.pdb")
            got = first_residues(os.path.join(data, src), size, p)
            t = median_time(lambda: kalvane.project_to_mpnn_batch(p, num_neighbors=30), repeat=7)
            print(f"  {got:5d} residues ({src}): {t * 1e3:7.2f} ms, {t / (got * 30) * 1e9:6.1f} ns per slot "
                  f"({got * 30 * 1600 / 1e6 / t / 1e3:.2f} GB/s of features)")


if __name__ == "__main__":
    sys.exit(main())
