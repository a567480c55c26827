"""The RDKit feature helper, the one-call charges and the shipped charge model:
hand-checked features, a NumPy forward pass of the committed bundle, accuracy
against stored AM1-BCC labels of held-out molecules and against the charges
`antechamber -c bcc` gives with its defaults for held-out molecules of every
net charge."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import kalvane
from kalvane import _kalvaner as k

from test_espaloma import bundle_bytes, random_weights, reference_charges

Chem = pytest.importorskip("rdkit.Chem")

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUNDLE = ROOT / "tools" / "charge_data" / "charge_model.expa"
HELD_OUT = pathlib.Path(__file__).resolve().parent / "data" / "espaloma_heldout.tsv"
REFERENCE_BCC = pathlib.Path(__file__).resolve().parent / "data" / "espaloma_reference_bcc.tsv"
HYBRID = ["SP", "SP2", "SP3", "SP3D", "SP3D2"]


def mol(smiles):
    return Chem.AddHs(Chem.MolFromSmiles(smiles))


# (SMILES, atom index, element Z, total degree, total valence, aromatic, mass,
#  ring sizes the atom is in, hybridisation or None)
FEATURE_CASES = [
    ("c1ccccc1", 0, 6, 3, 4, 1, 12.011, {6}, "SP2"),
    ("c1ccc2ccccc2c1", 4, 6, 3, 4, 1, 12.011, {6}, "SP2"),      # fusion carbon: two 6-rings
    ("c1cc[nH]c1", 3, 7, 3, 3, 1, 14.007, {5}, "SP2"),          # pyrrole N-H
    ("c1ccncc1", 3, 7, 2, 3, 1, 14.007, {6}, "SP2"),            # pyridine N
    ("CC(=O)[O-]", 3, 8, 1, 1, 0, 15.999, set(), "SP2"),        # carboxylate oxygen
    ("C[NH3+]", 1, 7, 4, 4, 0, 14.007, set(), "SP3"),           # ammonium
    ("C1CC1", 0, 6, 4, 4, 0, 12.011, {3}, "SP3"),
    ("C1OC1", 1, 8, 2, 2, 0, 15.999, {3}, "SP3"),               # epoxide oxygen
    ("C1CCC1", 0, 6, 4, 4, 0, 12.011, {4}, "SP3"),
    ("C1CCCC1", 0, 6, 4, 4, 0, 12.011, {5}, "SP3"),
    ("C1CCCCC1", 0, 6, 4, 4, 0, 12.011, {6}, "SP3"),
    ("C1CCCCCC1", 0, 6, 4, 4, 0, 12.011, {7}, "SP3"),
    ("C1CCCCCCC1", 0, 6, 4, 4, 0, 12.011, {8}, "SP3"),
    ("C1CC2CCC1C2", 2, 6, 4, 4, 0, 12.011, {5}, "SP3"),         # norbornane bridgehead: two 5-rings
    ("CS(C)=O", 1, 16, 3, 4, 0, 32.06, set(), "SP3"),           # sulfoxide S
    ("CS(=O)(=O)[O-]", 1, 16, 4, 6, 0, 32.06, set(), "SP3"),    # sulfonate S
    ("OP(=O)(O)O", 1, 15, 4, 5, 0, 30.974, set(), "SP3"),       # phosphate P
    ("FS(F)(F)(F)(F)F", 1, 16, 6, 6, 0, 32.06, set(), "SP3D2"),
    ("FP(F)(F)(F)F", 1, 15, 5, 5, 0, 30.974, set(), "SP3D"),
    ("CC#N", 1, 6, 2, 4, 0, 12.011, set(), "SP"),
    ("CC#N", 2, 7, 1, 3, 0, 14.007, set(), "SP"),
    ("Clc1ccccc1", 0, 17, 1, 1, 0, 35.45, set(), "SP3"),
    ("CI", 1, 53, 1, 1, 0, 126.904, set(), "SP3"),
    ("CBr", 1, 35, 1, 1, 0, 79.904, set(), "SP3"),
    ("C", 1, 1, 1, 1, 0, 1.008, set(), None),                   # hydrogen: no hybridisation column
]


@pytest.mark.parametrize("smiles,idx,z,degree,valence,aromatic,mass,rings,hybrid", FEATURE_CASES)
def test_features_by_hand(smiles, idx, z, degree, valence, aromatic, mass, rings, hybrid):
    x, s, r, seg, n_graphs, totals = kalvane.espaloma_features(mol(smiles))
    assert x.dtype == np.float32 and x.shape[1] == 116
    row = x[idx]
    one_hot = np.zeros(100, np.float32)
    one_hot[z] = 1
    np.testing.assert_array_equal(row[:100], one_hot)
    assert row[100] == degree and row[101] == valence and row[102] == valence  # all hydrogens are atoms
    assert row[103] == aromatic
    assert row[104] == pytest.approx(mass, abs=0.01)
    np.testing.assert_array_equal(row[105:111], [1.0 if n in rings else 0.0 for n in range(3, 9)])
    want = np.zeros(5)
    if hybrid is not None:
        want[HYBRID.index(hybrid)] = 1
    np.testing.assert_array_equal(row[111:], want)


def test_graph_of_several_molecules():
    mols = [mol("C([NH3+])C(=O)[O-]"), mol("CC(=O)[O-]"), mol("C[NH3+]")]
    x, s, r, seg, n_graphs, totals = kalvane.espaloma_features(mols)
    sizes = [m.GetNumAtoms() for m in mols]
    assert x.shape == (sum(sizes), 116) and n_graphs == 3
    np.testing.assert_array_equal(totals, np.array([0.0, -1.0, 1.0], np.float32))
    np.testing.assert_array_equal(seg, np.repeat([0, 1, 2], sizes))
    # every bond once in each direction, in global atom numbering
    want, off = set(), 0
    for m in mols:
        for b in m.GetBonds():
            i, j = b.GetBeginAtomIdx() + off, b.GetEndAtomIdx() + off
            want |= {(i, j), (j, i)}
        off += m.GetNumAtoms()
    got = list(zip(s.tolist(), r.tolist()))
    assert len(got) == len(want) == 2 * sum(m.GetNumBonds() for m in mols) and set(got) == want
    assert all(seg[a] == seg[b] for a, b in got)
    # the same features per molecule as alone
    np.testing.assert_array_equal(x[sizes[0]:sizes[0] + sizes[1]], kalvane.espaloma_features(mols[1])[0])


def test_helper_refusals():
    with pytest.raises(ValueError, match="implicit hydrogens.*AddHs"):
        kalvane.espaloma_features(Chem.MolFromSmiles("CCO"))
    with pytest.raises(ValueError, match="not sanitized"):
        kalvane.espaloma_features(Chem.MolFromSmiles("C", sanitize=False))
    with pytest.raises(ValueError, match="atomic number 0"):
        kalvane.espaloma_features(Chem.MolFromSmiles("*"))
    with pytest.raises(TypeError, match="molecule 1 is not an RDKit Mol"):
        kalvane.espaloma_features([mol("C"), "CCO"])
    with pytest.raises(TypeError):
        kalvane.espaloma_features("CCO")
    with pytest.raises(ValueError, match="total_charges has 1 entries for 2 molecules"):
        kalvane.espaloma_charges([mol("C"), mol("O")], [0.0])
    x, s, r, seg, n, t = kalvane.espaloma_features([])
    assert x.shape == (0, 116) and n == 0 and s.size == r.size == seg.size == t.size == 0
    assert kalvane.espaloma_charges([]) == []


def test_missing_rdkit_is_an_import_error_naming_pip():
    code = ("import sys; sys.modules['rdkit'] = None\n"
            "import kalvane\n"
            "try:\n    kalvane.espaloma_features([])\n"
            "except ImportError as e:\n    print('IMPORTERROR', e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert "IMPORTERROR" in out.stdout and "pip install rdkit" in out.stdout, out.stdout + out.stderr


def numpy_bundle(data):
    v = np.frombuffer(data[12:12 + 4 * 146818], "<f4").astype(np.float64)
    w, off = {}, 0

    def take(shape):
        nonlocal off
        n = int(np.prod(shape))
        out = v[off:off + n].reshape(shape)
        off += n
        return out
    w["w_in"], w["b_in"] = take((128, 116)), take((128,))
    w["layers"] = [(take((128, 128)), take((128,)), take((128, 128))) for _ in range(4)]
    w["w_out"], w["b_out"] = take((2, 128)), take((2,))
    return w


DRUGS = ["CC(=O)Oc1ccccc1C(=O)[O-]", "CN1C(=O)N(C)c2ncn(C)c2C1=O", "C([NH3+])C(=O)[O-]",
         "OC(=O)CC(O)(CC(=O)O)C(=O)O", "Nc1ccc(cc1)S(=O)(=O)Nc1ccccn1", "C1CC1C(F)(F)F",
         "OP(=O)([O-])OC[C@H]1O[C@@H](n2cnc3c(N)ncnc32)[C@H](O)[C@@H]1O", "CS(C)=O", "ClC(Cl)Cl",
         "c1ccc2[nH]ccc2c1", "C[N+](C)(C)CCO", "O=C1NC(=O)C(=O)N1", "Brc1ccc(I)cc1"]


def test_compiled_in_bundle_is_the_committed_one_and_matches_numpy(monkeypatch):
    monkeypatch.delenv("KALVANE_ESPALOMA_WEIGHTS", raising=False)
    w = numpy_bundle(BUNDLE.read_bytes())
    mols = [mol(s) for s in DRUGS]
    x, s, r, seg, n, totals = kalvane.espaloma_features(mols)
    q = k.assign_espaloma_charges(x, s, r, seg, n, totals)
    want = reference_charges(w, x.astype(np.float64), s, r, seg, totals)
    np.testing.assert_allclose(q, want, rtol=1e-4, atol=2e-5)
    # per molecule, the sums are the formal charges to single precision
    per = kalvane.espaloma_charges(mols)
    for m, qm in zip(mols, per):
        assert qm.dtype == np.float32 and qm.shape == (m.GetNumAtoms(),)
        assert abs(float(qm.sum(dtype=np.float64)) - Chem.GetFormalCharge(m)) < 1e-6 * m.GetNumAtoms() * 10
    np.testing.assert_array_equal(np.concatenate(per), q)
    # a single molecule gives one array; total_charges overrides the formal charge
    one = kalvane.espaloma_charges(mols[0], total_charges=0.0)
    assert abs(float(one.sum())) < 1e-5


def test_environment_variable_still_overrides_the_shipped_bundle(tmp_path, monkeypatch):
    w = random_weights(4)
    path = tmp_path / "w.expa"
    path.write_bytes(bundle_bytes(w))
    monkeypatch.setenv("KALVANE_ESPALOMA_WEIGHTS", str(path))
    m = mol("CC(=O)[O-]")
    x, s, r, seg, n, t = kalvane.espaloma_features(m)
    np.testing.assert_allclose(kalvane.espaloma_charges(m), reference_charges(w, x.astype(np.float64), s, r, seg, t),
                               rtol=2e-4, atol=2e-5)
    # Decoded weights are kept between calls: a file rewritten in place (same name,
    # same size) must still be read afresh, and a broken one still refused.
    w2 = random_weights(5)
    path.write_bytes(bundle_bytes(w2))
    np.testing.assert_allclose(kalvane.espaloma_charges(m), reference_charges(w2, x.astype(np.float64), s, r, seg, t),
                               rtol=2e-4, atol=2e-5)
    path.write_bytes(b"EXPA" + bundle_bytes(w2)[4:100])
    with pytest.raises(RuntimeError, match="Failed to load weights: Data length mismatch"):
        kalvane.espaloma_charges(m)
    monkeypatch.delenv("KALVANE_ESPALOMA_WEIGHTS")
    shipped = kalvane.espaloma_charges(m)
    assert not np.allclose(shipped, reference_charges(w2, x.astype(np.float64), s, r, seg, t), atol=1e-3)


def test_identical_across_thread_counts():
    code = ("import numpy as np, sys, kalvane\nfrom rdkit import Chem\n"
            f"mols = [Chem.AddHs(Chem.MolFromSmiles(s)) for s in {DRUGS!r}]\n"
            "sys.stdout.write(np.concatenate(kalvane.espaloma_charges(mols)).tobytes().hex())\n")
    outs = []
    for threads in ("1", "2", "7"):
        env = dict(os.environ, KALVANE_NUM_THREADS=threads)
        env.pop("KALVANE_ESPALOMA_WEIGHTS", None)
        p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
        assert p.returncode == 0, p.stderr
        outs.append(p.stdout)
    assert outs[0] and outs[0] == outs[1] == outs[2]


def read_held_out(path=HELD_OUT):
    rows = []
    params = Chem.SmilesParserParams()
    params.removeHs = False
    for line in path.read_text().splitlines():
        if line.startswith("#") or not line.strip():
            continue
        ident, smi, q, charges = line.split("\t")
        rows.append((ident, Chem.MolFromSmiles(smi, params), float(q), np.array(charges.split(), float)))
    return rows


# RMSE of the shipped bundle on the stored held-out molecules, as measured when the
# bundle was trained (tools/charge_data/model_report.txt), rounded up to the next 0.001 e.
HELD_OUT_RMSE = 0.027  # measured 0.0261 e on these 200 molecules (4366 atoms)


def test_held_out_accuracy_against_stored_am1bcc(monkeypatch):
    import hashlib
    monkeypatch.delenv("KALVANE_ESPALOMA_WEIGHTS", raising=False)
    rows = read_held_out()
    assert len(rows) >= 200
    # these molecules are outside the training split (first byte of sha1(id) below 26)
    assert all(hashlib.sha1(ident.encode()).digest()[0] < 26 for ident, *_ in rows)
    got = kalvane.espaloma_charges([m for _, m, _, _ in rows])
    err = []
    for (ident, m, total, want), q in zip(rows, got):
        assert q.shape == want.shape, ident
        assert total == Chem.GetFormalCharge(m)
        assert abs(float(q.sum(dtype=np.float64)) - total) < 1e-5, ident
        err.append(q - want)
    err = np.concatenate(err)
    rmse = float(np.sqrt(np.mean(err ** 2)))
    assert rmse <= HELD_OUT_RMSE, rmse


# RMSE of the shipped bundle against antechamber -c bcc run with its defaults (AM1 geometry
# optimisation included) on held-out molecules, as measured when the bundle was trained
# (tools/charge_data/model_report.txt), rounded up to the next 0.001 e.
REFERENCE_RMSE = 0.028  # measured 0.0275 e on these 134 molecules (2389 atoms)
# measured: anions 0.0293 e (35 molecules), neutral 0.0223 e (31), cations 0.0263 e (33),
# zwitterions and other charge-separated molecules 0.0301 e (35)
REFERENCE_CLASS_RMSE = {"anion": 0.030, "neutral": 0.023, "cation": 0.027, "zwitterion": 0.031}
# per molecule: the worst measured 0.0923 e (ph7:ccd:APO), three molecules above 0.08 e
# (with ph7:ccd:A1INF 0.0866 e and sp:568 0.0833 e)
REFERENCE_WORST_MOLECULE = 0.093
REFERENCE_ABOVE_008 = 3


def test_held_out_accuracy_against_default_am1bcc(monkeypatch):
    import hashlib
    monkeypatch.delenv("KALVANE_ESPALOMA_WEIGHTS", raising=False)
    rows = read_held_out(REFERENCE_BCC)
    assert len(rows) >= 100
    assert all(hashlib.sha1(ident.encode()).digest()[0] < 26 for ident, *_ in rows)
    got = kalvane.espaloma_charges([m for _, m, _, _ in rows])
    err, by_class, per_molecule = [], {}, []
    for (ident, m, total, want), q in zip(rows, got):
        assert q.shape == want.shape, ident
        assert abs(float(q.sum(dtype=np.float64)) - total) < 1e-5, ident
        per_molecule.append((float(np.sqrt(np.mean((q - want) ** 2))), ident))
        charged = [a.GetFormalCharge() for a in m.GetAtoms() if a.GetFormalCharge()]
        kind = {-1: "anion", 1: "cation"}.get(int(total), "zwitterion" if charged else "neutral")
        by_class.setdefault(kind, []).append(q - want)
        err.append(q - want)
    assert set(by_class) == {"anion", "neutral", "cation", "zwitterion"}
    rmse = float(np.sqrt(np.mean(np.concatenate(err) ** 2)))
    assert rmse <= REFERENCE_RMSE, rmse
    for kind, e in by_class.items():
        r = float(np.sqrt(np.mean(np.concatenate(e) ** 2)))
        assert r <= REFERENCE_CLASS_RMSE[kind], (kind, r)
    worst = max(per_molecule)
    assert worst[0] <= REFERENCE_WORST_MOLECULE, worst
    above = sorted(x for x in per_molecule if x[0] > 0.08)
    assert len(above) <= REFERENCE_ABOVE_008, above
