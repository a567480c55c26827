"""parse_foldcomp / FoldCompDatabase vs the foldcomp package's own decompression.

Inputs: the two real .fcz entries, the 24 entries of the real example database, and
entries compressed by foldcomp from real PDB files (first chain of each). Both sides
decode the same bytes: kalvane from the file (parse_foldcomp) or the database
(FoldCompDatabase.get), foldcomp with get_data() on the entry bytes (coordinates) and
with its database reader. Prints entries per second, the ratio, and the distribution of
backbone deviations between the two decoders. The full-atom part decodes every stored
atom (full_atoms=True) against foldcomp's own full-atom decompression (decompress,
which returns the entry as PDB text, and get_data, which returns all atoms' coordinates)
and prints the largest coordinate deviation between the two.
"""

import os
import subprocess
import sys
import tempfile

import numpy as np

from common import median_time, report, testdata_dir

import foldcomp
import kalvane

STRUCTURES = ["1aki", "1l2y", "3o5r", "5h73", "1o1z", "1igy", "2axd", "1gya", "5eil", "1f2n", "5zng", "1k6p"]

COMPRESS = r"""
import os, sys, foldcomp
out = sys.argv[1]
for path in sys.argv[2:]:
    lines, chain = [], None
    for line in open(path):
        if line.startswith("ENDMDL"):
            break
        if line.startswith("ATOM") and line[16] in " A":
            chain = line[21] if chain is None else chain
            if line[21] == chain:
                lines.append(line[:16] + " " + line[17:].rstrip("\n"))
    data = foldcomp.compress(os.path.basename(path), "\n".join(lines) + "\nEND\n")
    open(os.path.join(out, os.path.basename(path)[:-4] + ".fcz"), "wb").write(data)
"""


def foldcomp_backbone(entry):
    _, pdb = foldcomp.decompress(entry)
    names = [line[12:16].strip() for line in pdb.splitlines() if line.startswith("ATOM")]
    xyz = np.asarray(foldcomp.get_data(entry)["coordinates"])
    return xyz[[i for i, n in enumerate(names) if n in ("N", "CA", "C")]]


def main():
    td = testdata_dir()
    with tempfile.TemporaryDirectory() as tmp:
        sources = [os.path.join(td, "structures", p + ".pdb") for p in STRUCTURES]
        # The compressor runs in its own process: it aborts on some inputs.
        subprocess.run([sys.executable, "-c", COMPRESS, tmp, *sources], check=True)
        files = [os.path.join(td, "foldcomp", f) for f in ("test.fcz", "test_af.fcz")]
        files += sorted(os.path.join(tmp, f) for f in os.listdir(tmp))
        blobs = [open(f, "rb").read() for f in files]
        n_res = sum(int.from_bytes(b[4:6], "little") for b in blobs)

        # Agreement with foldcomp's decompression, per entry and per atom.
        dev_entry, dev_atoms = [], []
        db_path = os.path.join(td, "foldcomp", "example_db")
        db = kalvane.FoldCompDatabase(db_path)
        data = open(db_path, "rb").read()
        index = [tuple(map(int, line.split("\t"))) for line in open(db_path + ".index")]
        db_blobs = [data[o:o + n].rstrip(b"\0") for _, o, n in index]
        pairs = [(kalvane.parse_foldcomp(f).coordinates.reshape(-1, 3), foldcomp_backbone(b))
                 for f, b in zip(files, blobs)]
        pairs += [(db.get(i).coordinates.reshape(-1, 3), foldcomp_backbone(b))
                  for (i, _, _), b in zip(index, db_blobs)]
        for ours, ref in pairs:
            d = np.linalg.norm(ours - ref, axis=1)
            dev_entry.append(float(np.sqrt((d ** 2).mean())))
            dev_atoms.append(d)
        d = np.concatenate(dev_atoms)
        print(f"backbone agreement with foldcomp over {len(pairs)} entries, {len(d)} atoms: "
              f"per-entry RMSD median {np.median(dev_entry):.5f} max {max(dev_entry):.5f} A; "
              f"per-atom p50 {np.percentile(d, 50):.5f} p99 {np.percentile(d, 99):.5f} max {d.max():.5f} A")

        ours = median_time(lambda: [kalvane.parse_foldcomp(f) for f in files], repeat=15)
        peer = median_time(lambda: [foldcomp.get_data(b) for b in blobs], repeat=15)
        peer_pdb = median_time(lambda: [foldcomp.decompress(b) for b in blobs], repeat=15)
        n = len(files)
        print(f"{n} entries, {n_res} residues; kalvane {n / ours:,.0f} entries/s, "
              f"foldcomp get_data {n / peer:,.0f} entries/s")
        report("parse_foldcomp (files)", ours, {"foldcomp.get_data (bytes)": peer,
                                                 "foldcomp.decompress (bytes -> PDB text)": peer_pdb})

        ids = [i for i, _, _ in index]
        ours_db = median_time(lambda: [db.get(i) for i in ids], repeat=15)

        def foldcomp_db():
            with foldcomp.open(db_path, decompress=False) as fdb:
                return [foldcomp.get_data(b) for b in fdb]

        peer_db = median_time(foldcomp_db, repeat=15)
        print(f"database: {len(ids)} entries; kalvane {len(ids) / ours_db:,.0f} entries/s, "
              f"foldcomp {len(ids) / peer_db:,.0f} entries/s")
        report("FoldCompDatabase.get (all entries)", ours_db, {"foldcomp.open + get_data": peer_db})
        print("note: the default decoding rebuilds N, CA, C only; foldcomp's rebuilds every atom.")

        # Every stored atom: side chains, O and OXT, as foldcomp's decompression gives them.
        worst = 0.0
        for f, b in zip(files, blobs):
            ref = np.asarray(foldcomp.get_data(b)["coordinates"])
            got = kalvane.parse_foldcomp(f, full_atoms=True)["coords"]
            worst = max(worst, float(np.abs(got - ref).max()))
        n_atoms = sum(kalvane.parse_foldcomp(f, full_atoms=True)["num_atoms"] for f in files)
        print(f"full atoms: {n} entries, {n_atoms} atoms; largest deviation from foldcomp {worst:.5f} A")
        ours_full = median_time(lambda: [kalvane.parse_foldcomp(f, full_atoms=True) for f in files], repeat=15)
        report("parse_foldcomp(full_atoms=True) (files)", ours_full,
               {"foldcomp.decompress (bytes -> PDB text)": peer_pdb, "foldcomp.get_data (bytes)": peer})

        ours_full_db = median_time(lambda: [db.get(i, full_atoms=True) for i in ids], repeat=15)

        def foldcomp_db_full():
            with foldcomp.open(db_path) as fdb:
                return [entry for entry in fdb]

        peer_db_full = median_time(foldcomp_db_full, repeat=15)
        report("FoldCompDatabase.get(full_atoms=True) (all entries)", ours_full_db,
               {"foldcomp.open (decompressed PDB text)": peer_db_full, "foldcomp.open + get_data": peer_db})


if __name__ == "__main__":
    main()
