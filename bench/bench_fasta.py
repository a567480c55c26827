"""read_fasta on a 100,000-sequence x 500-column A3M vs a vectorised NumPy tokeniser.

The alignment is generated with realistic features: gaps, lowercase insertion runs
between match columns, descriptive headers. Both sides go from the path to the same
int8 (n_seqs, n_cols) matrix and the header list; the results are checked to agree.
"""

import os
import tempfile

import numpy as np

from common import median_time, peak_rss_mb, report

import kalvane

N_SEQS, N_COLS = 100_000, 500
ALPHABET = "ACDEFGHIKLMNPQRSTVWY-X"


def write_a3m(path):
    rng = np.random.default_rng(5)
    upper = np.frombuffer(ALPHABET[:20].encode(), np.uint8)
    lower = np.frombuffer(ALPHABET[:20].lower().encode(), np.uint8)
    query = rng.choice(upper, N_COLS)
    with open(path, "wb") as fh:
        for start in range(0, N_SEQS, 10_000):
            block = np.repeat(query[None, :], 10_000, axis=0)
            mutate = rng.random(block.shape) < 0.3
            block[mutate] = rng.choice(upper, int(mutate.sum()))
            block[rng.random(block.shape) < 0.12] = ord("-")
            for r in range(block.shape[0]):
                row = block[r].tobytes()
                cuts = np.sort(rng.choice(N_COLS, 4, replace=False))
                parts, prev = [], 0
                for c in cuts:
                    parts.append(row[prev:c])
                    parts.append(rng.choice(lower, int(rng.integers(1, 8))).tobytes())
                    prev = c
                parts.append(row[prev:])
                i = start + r
                fh.write(f">UniRef100_A{i:07d} Uncharacterized protein n=1 Tax=Species {i % 977}\n".encode())
                fh.write(b"".join(parts) + b"\n")


def numpy_tokeniser(path):
    with open(path, "rb") as fh:
        raw = fh.read()
    headers, seqs, cur = [], [], []
    for line in raw.split(b"\n"):
        line = line.rstrip(b"\r")
        if not line:
            continue
        if line[:1] == b">":
            if headers:
                seqs.append(b"".join(cur))
                cur = []
            headers.append(line[1:].decode())
        else:
            cur.append(line)
    seqs.append(b"".join(cur))
    buf = np.frombuffer(b"".join(seqs), np.uint8)
    starts = np.zeros(len(seqs), np.int64)
    np.cumsum([len(s) for s in seqs[:-1]], out=starts[1:])
    keep = (buf < 97) | (buf > 122)
    lut = np.full(256, 21, np.int8)
    for i, c in enumerate(ALPHABET):
        lut[ord(c)] = i
    kept = np.add.reduceat(keep.astype(np.int64), starts)
    if not np.all(kept == kept[0]):
        raise ValueError("ragged")
    return {"msa": lut[buf[keep]].reshape(len(seqs), int(kept[0])), "headers": headers}


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "big.a3m")
        write_a3m(path)
        mb = os.path.getsize(path) / 1e6
        ours_res, ref = kalvane.read_fasta(path), numpy_tokeniser(path)
        assert ours_res["msa"].shape == (N_SEQS, N_COLS)
        assert np.array_equal(ours_res["msa"], ref["msa"]) and ours_res["headers"] == ref["headers"]
        del ours_res, ref
        ours = median_time(lambda: kalvane.read_fasta(path), repeat=5)
        peer = median_time(lambda: numpy_tokeniser(path), repeat=3)
        print(f"{N_SEQS} x {N_COLS} A3M, {mb:.1f} MB: kalvane {mb / ours:.0f} MB/s, NumPy tokeniser {mb / peer:.0f} MB/s"
              f" (KALVANE_NUM_THREADS={os.environ.get('KALVANE_NUM_THREADS', 'default')}); peak RSS {peak_rss_mb():.0f} MB")
        report("read_fasta", ours, {"NumPy tokeniser": peer})


if __name__ == "__main__":
    main()
