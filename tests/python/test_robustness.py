"""Damaged real files must fail with a clear exception, never crash the process.

Each reader runs over deterministic mutations of a real file (truncation, random
bytes, insertions, blocks of 0x00/0xFF) in a child process, so that a crash shows
up as a failed test instead of taking the test run down.
"""

import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import os, random, sys, tempfile
    import kalvane

    name, source, ext, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    readers = {
        "parse_pdb": kalvane.parse_pdb,
        "parse_mmcif": kalvane.parse_mmcif,
        "parse_pqr": kalvane.parse_pqr,
        "parse_structure": kalvane.parse_structure,
        "parse_foldcomp": kalvane.parse_foldcomp,
        "parse_xtc": kalvane.parse_xtc,
        "read_xtc_lazy": lambda p: kalvane.read_xtc_lazy(p, stride=2, atom_indices=[0, 5, 3]),
        "parse_trr": kalvane.parse_trr,
        "parse_dcd": kalvane.parse_dcd,
        "read_fasta": kalvane.read_fasta,
        "read_newick": kalvane.read_newick,
    }
    read = readers[name]
    data = open(source, "rb").read()
    rng = random.Random(20261213)
    folder = tempfile.mkdtemp()
    unexpected = []
    for i in range(count):
        b = bytearray(data)
        kind = i % 4
        if kind == 0:
            b = b[: rng.randrange(len(b) + 1)]
        elif kind == 1:
            for _ in range(rng.randrange(1, 20)):
                b[rng.randrange(len(b))] = rng.randrange(256)
        elif kind == 2:
            for _ in range(rng.randrange(1, 5)):
                j = rng.randrange(len(b))
                b[j:j] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 16)))
        else:
            j = rng.randrange(len(b))
            b[j : j + rng.randrange(1, 64)] = (b"\\xff" if i % 8 == 3 else b"\\x00") * 64
        path = os.path.join(folder, f"damaged{i}{ext}")
        with open(path, "wb") as f:
            f.write(b)
        try:
            read(path)
        except (ValueError, OSError, RuntimeError):
            pass
        except Exception as e:  # any other type is not a clear failure
            unexpected.append(f"{i}: {type(e).__name__}: {e}")
        os.remove(path)
    print("\\n".join(unexpected))
    """
)


def sources(testdata):
    import MDAnalysisTests.datafiles as mdt

    mda = os.path.join(os.path.dirname(mdt.__file__), "data")
    s, t = testdata / "structures", testdata / "trajectories"
    return {
        "parse_pdb": (s / "1l2y.pdb", ".pdb"),
        "parse_mmcif": (s / "1l2y.cif", ".cif"),
        "parse_pqr": (os.path.join(mda, "adk_open.pqr"), ".pqr"),
        "parse_structure": (s / "1aki.pdb", ".pdb"),
        "parse_foldcomp": (testdata / "foldcomp" / "test.fcz", ".fcz"),
        "parse_xtc": (t / "1l2y.xtc", ".xtc"),
        "read_xtc_lazy": (t / "1l2y.xtc", ".xtc"),
        "parse_trr": (t / "1l2y.trr", ".trr"),
        "parse_dcd": (t / "1l2y.dcd", ".dcd"),
    }


@pytest.mark.parametrize("reader", ["parse_pdb", "parse_mmcif", "parse_pqr", "parse_structure", "parse_foldcomp",
                                    "parse_xtc", "read_xtc_lazy", "parse_trr", "parse_dcd"])
def test_damaged_files_fail_cleanly(testdata, reader):
    pytest.importorskip("MDAnalysisTests")
    source, ext = sources(testdata)[reader]
    import kalvane

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.dirname(kalvane.__file__)),
                                         env.get("PYTHONPATH", "")])
    proc = subprocess.run([sys.executable, "-c", CHILD, reader, str(source), ext, "200"],
                          capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, f"reader crashed (exit {proc.returncode}): {proc.stderr[-2000:]}"
    assert proc.stdout.strip() == "", proc.stdout
