"""`kalvane convert`: PDB <-> mmCIF (plain or gzip) checked by what gemmi reads back."""

import subprocess
import sys

import numpy as np
import pytest

gemmi = pytest.importorskip("gemmi")


def run_cli(*args):
    p = subprocess.run([sys.executable, "-m", "kalvane", *args], capture_output=True, text=True, timeout=300)
    return p.returncode, p.stdout, p.stderr


def _atoms(path, model=0):
    st = gemmi.read_structure(str(path))
    return [(ch.name, res.seqid.num, res.seqid.icode, res.name, a.name, a.element.name, a.pos.tolist())
            for ch in st[model] for res in ch for a in res], len(st)


@pytest.mark.parametrize("source,target", [
    ("1dix.pdb", "out.cif"),       # insertion codes
    ("1igy.pdb", "out.cif.gz"),
    ("1f2n.cif", "out.pdb"),       # three chains, ions
    ("5ugo.cif", "out.pdb.gz"),    # protein and DNA
    ("1aki.pdb", "out.pdb"),
])
def test_convert_keeps_every_atom(testdata, tmp_path, source, target):
    src = testdata / "structures" / source
    out = tmp_path / target
    status, stdout, err = run_cli("convert", str(src), str(out))
    assert status == 0, err
    ref, _ = _atoms(src)
    back, _ = _atoms(out)
    assert stdout.strip() == f"{out}: {len(ref)} atoms"
    assert [a[:6] for a in back] == [a[:6] for a in ref]
    np.testing.assert_allclose([a[6] for a in back], [a[6] for a in ref], atol=5.1e-4)


def test_convert_keeps_every_model_of_an_nmr_entry(testdata, tmp_path):
    out = tmp_path / "nmr.pdb"
    status, stdout, err = run_cli("convert", str(testdata / "structures" / "1l2y.cif"), str(out))
    assert status == 0, err
    assert stdout.strip() == f"{out}: {38 * 304} atoms in 38 models"
    ref = gemmi.read_structure(str(testdata / "structures" / "1l2y.cif"))
    back = gemmi.read_structure(str(out))
    assert len(back) == len(ref) == 38
    for m in (0, 21, 37):
        np.testing.assert_allclose([c.atom.pos.tolist() for c in back[m].all()],
                                   [c.atom.pos.tolist() for c in ref[m].all()], atol=5.1e-4)


def test_convert_refusals(testdata, tmp_path):
    nmr = str(testdata / "structures" / "1l2y.pdb")
    status, _, err = run_cli("convert", nmr, str(tmp_path / "x.cif"))
    assert status == 1 and "holds 38 models" in err and "--first-model" in err
    assert not (tmp_path / "x.cif").exists()
    status, _, err = run_cli("convert", "--first-model", nmr, str(tmp_path / "x.cif"))
    assert status == 0 and len(gemmi.read_structure(str(tmp_path / "x.cif"))) == 1
    status, _, err = run_cli("convert", nmr, str(tmp_path / "x.xyz"))
    assert status == 1 and "unknown output format" in err
    status, _, err = run_cli("convert", str(tmp_path / "missing.pdb"), str(tmp_path / "y.pdb"))
    assert status == 1 and "No such file or directory" in err and "Traceback" not in err
    # Two-letter label chains (AA, AB...): the PDB file carries the one-letter author chains.
    status, _, err = run_cli("convert", str(testdata / "structures" / "3wip.cif"), str(tmp_path / "z.pdb"))
    assert status == 0, err
    assert _atoms(tmp_path / "z.pdb")[0] and [a[:6] for a in _atoms(tmp_path / "z.pdb")[0]] == \
        [a[:6] for a in _atoms(testdata / "structures" / "3wip.cif")[0]]
    status, out, _ = run_cli("convert", "--help")
    assert status == 0 and "DB:NAME" in out and "--first-model" in out


def _foldcomp_reference(entry_bytes, tmp_path):
    foldcomp = pytest.importorskip("foldcomp")
    _, pdb_text = foldcomp.decompress(entry_bytes)
    ref = tmp_path / "reference.pdb"
    ref.write_text(pdb_text)
    return ref


@pytest.mark.parametrize("target", ["out.pdb", "out.cif.gz"])
def test_convert_foldcomp_file_writes_every_stored_atom(testdata, tmp_path, target):
    # foldcomp's own decompression of the same entry is the reference (coordinates within
    # the 0.01 A its side-chain torsion storage and PDB columns allow).
    src = testdata / "foldcomp" / "test_af.fcz"
    out = tmp_path / target
    status, stdout, err = run_cli("convert", str(src), str(out))
    assert status == 0, err
    ref, _ = _atoms(_foldcomp_reference(src.read_bytes(), tmp_path))
    back, _ = _atoms(out)
    assert len(back) == len(ref) > 0
    # same residues, atom names and elements; OXT carries its residue's number here
    assert [a[3:6] for a in back] == [a[3:6] for a in ref]
    np.testing.assert_allclose([a[6] for a in back], [a[6] for a in ref], atol=0.01)


def test_convert_foldcomp_database_entry(testdata, tmp_path):
    foldcomp = pytest.importorskip("foldcomp")
    db = testdata / "foldcomp" / "example_db"
    name = (testdata / "foldcomp" / "example_db.lookup").read_text().split()[1]
    out = tmp_path / "entry.pdb"
    status, stdout, err = run_cli("convert", f"{db}:{name}", str(out))
    assert status == 0, err
    with foldcomp.open(str(db), ids=[name]) as entries:
        (_, pdb_text), = list(entries)
    ref = tmp_path / "reference.pdb"
    ref.write_text(pdb_text)
    back, _ = _atoms(out)
    expected, _ = _atoms(ref)
    assert [a[3:6] for a in back] == [a[3:6] for a in expected]
    np.testing.assert_allclose([a[6] for a in back], [a[6] for a in expected], atol=0.01)
