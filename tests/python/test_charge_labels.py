"""The charge labelling tool (tools/charge_labels.py): its labels are the charges
`antechamber -c bcc` computes with its defaults, and its pH 7 forms are the
ones a chemist would draw.

The training labels are AM1-BCC charges after a short AM1 relaxation of the
stated conformers; these tests run them next to antechamber as users run it
(full AM1 geometry optimisation) on a few small molecules, so a protocol that
computes another quantity (such as PM3 charges with AM1 bond corrections)
fails here."""

import importlib.util
import pathlib

import numpy as np
import pytest

Chem = pytest.importorskip("rdkit.Chem")

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def labels():
    spec = importlib.util.spec_from_file_location("kalvane_charge_labels", ROOT / "tools" / "charge_labels.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def plain_env(monkeypatch):
    # antechamber and sqm are not built with sanitizers; keep a preloaded runtime out of them
    monkeypatch.delenv("LD_PRELOAD", raising=False)


def conformer(labels, smiles):
    mol = Chem.AddHs(Chem.MolFromSmiles(smiles))
    ordered, _ = labels.ordered_smiles(mol)
    return labels.conformer_for("test:" + smiles, ordered, {})


# neutral heteroaromatic, anions (one a sulfonate), cation, neutral sulfonamide
TARGET_CASES = ["c1cnc[nH]1", "CC(=O)[O-]", "CS(=O)(=O)[O-]", "C[NH3+]", "NS(=O)(=O)c1ccccc1"]


@pytest.mark.parametrize("smiles", TARGET_CASES)
def test_label_protocol_matches_default_antechamber(labels, plain_env, smiles):
    mol = conformer(labels, smiles)
    q = Chem.GetFormalCharge(mol)
    label = labels.run_antechamber(mol, q, timeout=120)
    default = labels.run_antechamber(mol, q, timeout=120, default=True)
    assert label is not None and default is not None
    label, default = np.array(label), np.array(default)
    assert label.sum() == pytest.approx(q, abs=2e-3)
    rmse = float(np.sqrt(np.mean((label - default) ** 2)))
    assert rmse <= 0.03, rmse


def test_labels_refuse_another_hamiltonian(labels, plain_env):
    # sqm's own default Hamiltonian is PM3: a keyword list without qm_theory runs it
    mol = conformer(labels, "c1cnc[nH]1")
    with pytest.raises(labels.LabelProtocolError, match="PM3"):
        labels.run_antechamber(mol, 0, timeout=120, keywords="maxcyc=0,")
    with pytest.raises(labels.LabelProtocolError, match="PM3"):
        labels.run_antechamber(mol, 0, timeout=120, keywords="qm_theory='PM3', maxcyc=0,")


def test_protocol_keywords_name_am1(labels):
    for keywords in labels.PROTOCOLS.values():
        assert "qm_theory='AM1'" in keywords
    assert labels.sqm_hamiltonian("| QMMM: AM1         \n") == "AM1"
    assert labels.sqm_hamiltonian("| QMMM: PM3\n") == "PM3"
    assert labels.sqm_hamiltonian("no hamiltonian here\n") is None


# (listed form, form at pH 7 or None when unchanged)
PH7_CASES = [
    ("CC(=O)O", "CC(=O)[O-]"),
    ("NCC(=O)O", "[NH3+]CC(=O)[O-]"),
    ("CS(=O)(=O)O", "CS(=O)(=O)[O-]"),
    ("COP(=O)(O)O", "COP(=O)([O-])O"),
    ("CP(=O)(O)O", "CP(=O)([O-])O"),
    ("Cc1nn[nH]n1", "Cc1nn[n-]n1"),
    ("CC(=O)NS(=O)(=O)C", "CC(=O)[N-]S(C)(=O)=O"),
    ("CCN(CC)CC", "CC[NH+](CC)CC"),
    ("C1CCNCC1", "C1CC[NH2+]CC1"),
    ("CN1CCN(C)CC1", "CN1CC[NH+](C)CC1"),
    ("NCCCCCCN", "[NH3+]CCCCCC[NH3+]"),
    ("NC(=N)c1ccccc1", "NC(=[NH2+])c1ccccc1"),
    ("CNC(=N)N", "CNC(N)=[NH2+]"),
    ("C[N+](C)(C)CCO", None),
    ("c1ccccc1N", None),
    ("CC(=O)NC", None),
    ("c1ccncc1", None),
    ("CS(=O)(=O)N", None),
    ("NC(=O)N", None),
    ("CC(=O)NC(=N)N", None),
    ("NCCN", "NCC[NH3+]"),
    ("NC(=N)NCCN", "NC(=[NH2+])NCC[NH3+]"),
    ("NC(=N)NCCCC(N)C(=O)O", "NC(=[NH2+])NCCCC([NH3+])C(=O)[O-]"),
    ("NC(=N)CCCCC(=N)N", "NC(=[NH2+])CCCCC(N)=[NH2+]"),
    # a conjugated amidine/guanidine system takes one proton: biguanides are monocations
    ("CN(C)C(=N)NC(=N)N", "CN(C)C(=[NH2+])NC(=N)N"),                 # metformin
    ("NC(=N)NC(=N)N", "N=C(N)NC(N)=[NH2+]"),                           # biguanide
    ("N=C(N)NC(=N)NCCc1ccccc1", "N=C(NCCc1ccccc1)NC(N)=[NH2+]"),       # phenformin
    ("CC(C)NC(=N)NC(=N)Nc1ccc(Cl)cc1", "CC(C)NC(=[NH2+])NC(=N)Nc1ccc(Cl)cc1"),  # proguanil
    ("CC1(C)NC(=N)NC(=N)N1c1ccc(Cl)cc1", "CC1(C)NC(=[NH2+])NC(=N)N1c1ccc(Cl)cc1"),  # cycloguanil
    ("CN(C)C(=N)N=C(N)N", "CN(C)C(=N)[NH+]=C(N)N"),                   # metformin, conjugated tautomer
    ("CC(=N)NC(C)=N", "CC(=N)NC(C)=[NH2+]"),                           # imidoyl amidine
    # two biguanides on a hexamethylene chain: one proton each
    ("Clc1ccc(NC(=N)NC(=N)NCCCCCCNC(=N)NC(=N)Nc2ccc(Cl)cc2)cc1",
     "N=C(NCCCCCCNC(=[NH2+])NC(=N)Nc1ccc(Cl)cc1)NC(=[NH2+])Nc1ccc(Cl)cc1"),
]


@pytest.mark.parametrize("smiles,expected", PH7_CASES)
def test_ph7_forms(labels, smiles, expected):
    out = labels.protonate_ph7(Chem.AddHs(Chem.MolFromSmiles(smiles)))
    if expected is None:
        assert out is None
    else:
        assert out is not None
        assert Chem.MolToSmiles(Chem.RemoveHs(out)) == Chem.MolToSmiles(Chem.MolFromSmiles(expected))
        # hydrogens stay explicit atoms and the net charge follows the edits
        assert all(a.GetNumImplicitHs() == 0 for a in out.GetAtoms())
        assert Chem.GetFormalCharge(out) == Chem.GetFormalCharge(Chem.MolFromSmiles(expected))


def test_stored_labels_name_the_am1_protocol(labels):
    text = labels.LABELS.read_text()
    assert text.startswith(labels.LABELS_HEADER)
    rows = [line for line in text.splitlines() if not line.startswith("#")]
    assert rows
    for line in rows:
        ident, smiles, q, charges, protocol = line.split("\t")
        assert protocol in labels.PROTOCOLS, ident
        values = np.array(charges.split(), float)
        assert len(values) == labels.mol_from_label_smiles(smiles).GetNumAtoms()
        # antechamber's mol2 charges themselves miss the total by up to about 0.005 e
        assert values.sum() == pytest.approx(int(q), abs=1e-2), ident


@pytest.mark.parametrize("ident,forms", [
    ("ccd:GLY", ("ccd:GLY", "ph7:ccd:GLY")),
    ("ph7:ccd:GLY", ("ccd:GLY", "ph7:ccd:GLY")),
    ("nci:17", ("nci:17", "ph7:nci:17")),
    ("sp:12", ("sp:12", "sp:12:ph7")),
    ("sp:12:ph7", ("sp:12", "sp:12:ph7")),
])
def test_both_forms_share_the_split(labels, ident, forms):
    assert labels.forms_of(ident) == forms
    # a molecule is trained on only when neither of its forms is held out
    assert labels.trainable(ident) == (not any(labels.held_out(i) for i in forms))
    assert not (labels.trainable(ident) and labels.held_out(ident))


def test_preferred_chemistry_comes_first_in_order(labels):
    rows = [(f"t:{i}", 0, q, labels.ordered_smiles(Chem.AddHs(Chem.MolFromSmiles(s)))[0])
            for i, (s, q) in enumerate([("CCO", 0), ("CP(=O)([O-])O", -1), ("C[S+](C)C", 1), ("c1ccccc1", 0),
                                        ("CCP(=O)(O)O", 0), ("CN=C=S", 0)])]
    out = labels.preferred_first(rows, ["[PX4](=O)[#6]", "N=C=S"])
    assert [r[0] for r in out] == ["t:1", "t:4", "t:5", "t:0", "t:2", "t:3"]
    assert labels.preferred_first(rows, []) == rows  # no pattern: the order stays
    with pytest.raises(ValueError):
        labels.preferred_first(rows, ["[C"])
    # an id prefix joins the patterns; each part keeps its order
    renamed = [("gen:9" if r[0] == "t:3" else r[0],) + r[1:] for r in rows]
    out = labels.preferred_first(renamed, ["N=C=S"], ["gen:"])
    assert [r[0] for r in out] == ["gen:9", "t:5", "t:0", "t:1", "t:2", "t:4"]


def test_generated_molecules_share_no_parent_with_held_out_ones(labels):
    """The stored generated list: valid pH 7 molecules, none a held-out or reference molecule in another form."""
    rows = labels.read_molecules(labels.GENERATED)
    assert len(rows) >= 300 and all(r[0].startswith("gen:") for r in rows)
    listed = labels.read_molecules(labels.MOLECULES) + labels.read_molecules(labels.EXTRA)
    out = set()
    for ident, _, _, smi in listed:
        if not labels.trainable(ident):
            mol = labels.mol_from_label_smiles(smi)
            out |= {labels._parent_key(mol), labels._graph_key(mol)}
    for line in labels.REFERENCE.read_text().splitlines():
        if line and not line.startswith("#"):
            mol = labels.mol_from_label_smiles(line.split("\t")[1])
            out |= {labels._parent_key(mol), labels._graph_key(mol)}
    # the check itself sees through protonation: APO's zwitterion and its neutral parent meet
    apo = [labels.mol_from_label_smiles(labels.ordered_smiles(Chem.AddHs(Chem.MolFromSmiles(s)))[0])
           for s in ("[NH3+]C(CP(=O)([O-])O)C(=O)[O-]", "NC(CP(=O)(O)O)C(=O)O")]
    assert labels._parent_key(apo[0]) == labels._parent_key(apo[1])
    assert labels._parent_key(apo[1]) in out  # APO is held out, so its neutral parent may not be generated
    charges = set()
    for ident, n, q, smi in rows:
        mol = labels.mol_from_label_smiles(smi)
        assert mol.GetNumAtoms() == n and Chem.GetFormalCharge(mol) == q
        assert mol.GetNumHeavyAtoms() <= 40
        assert labels._parent_key(mol) not in out and labels._graph_key(mol) not in out, ident
        charges.add(q)
    assert {-1, 0, 1} <= charges


def test_generated_labels_match_the_generated_list(labels):
    """Each labelled gen: id names the molecule the list holds under it (regenerating must not renumber)."""
    listed = {r[0]: r[3] for r in labels.read_molecules(labels.GENERATED)}
    seen = 0
    for line in labels.LABELS.read_text().splitlines():
        if line.startswith("gen:"):
            ident, smi = line.split("\t")[:2]
            assert listed.get(ident) == smi, ident
            seen += 1
    assert seen >= 300


@pytest.mark.parametrize("smiles,charge", [
    ("CP(=O)([O-])O", -2),                           # methylphosphonate monoanion -> dianion
    ("[NH3+]CCP(=O)([O-])O", -1),                    # zwitterion -> net -1
    ("COP(=O)([O-])OC", None),                       # phosphate diester: no second proton
    ("CP(=O)([O-])OC", None),                        # phosphonate monoester: none either
    ("CP(=O)([O-])[O-]", None),                      # already the dianion
])
def test_phosphonate_dianion(labels, smiles, charge):
    mol = Chem.AddHs(Chem.MolFromSmiles(smiles))
    out = labels._phosphonate_dianion(mol)
    if charge is None:
        assert out is None
    else:
        assert Chem.GetFormalCharge(out) == charge
        assert out.GetNumAtoms() == mol.GetNumAtoms() - 1
        p = next(a for a in out.GetAtoms() if a.GetSymbol() == "P")
        assert all(n.GetTotalNumHs() == 0 for n in p.GetNeighbors() if n.GetSymbol() == "O")


@pytest.mark.parametrize("parent,forms", [
    # metformin: a proton on either guanidine half, the one its pH 7 rule picks among them
    ("CN(C)C(=N)NC(=N)N", {"CN(C)C(=[NH2+])NC(=N)N", "CN(C)C(=N)NC(N)=[NH2+]"}),
    ("CC(=N)NC(C)=N", {"CC(=N)NC(C)=[NH2+]"}),                    # both halves alike: one form
    # hexamethylene bis-biguanide: one proton per biguanide whichever half is chosen first
    ("N=C(N)NC(=N)NCCCCCCNC(=N)NC(=N)N", {"N=C(N)NC(=[NH2+])NCCCCCCNC(=[NH2+])NC(=N)N",
                                           "N=C(N)NC(=[NH2+])NCCCCCCNC(=N)NC(N)=[NH2+]",
                                           "NC(=[NH2+])NC(=N)NCCCCCCNC(=N)NC(N)=[NH2+]"}),
    ("CCN", set()),                                               # no amidine: nothing
])
def test_conjugated_monocations(labels, parent, forms):
    out = labels._conjugated_monocations(Chem.AddHs(Chem.MolFromSmiles(parent)))
    got = {Chem.MolToSmiles(Chem.RemoveHs(m)) for m in out}
    assert got == {Chem.MolToSmiles(Chem.MolFromSmiles(f)) for f in forms}
    for m in out:
        assert all(a.GetNumImplicitHs() == 0 for a in m.GetAtoms())
        assert labels.protonate_ph7(m) is None  # already the pH 7 form


@pytest.mark.parametrize("template,subs,expected", [
    ("{r}NC(=N)NC(=N)N", {"r": "c1ccc(Cl)cc1"}, "N=C(N)NC(=N)Nc1ccc(Cl)cc1"),   # para stays para
    ("{r}NC(=N)NC(=N)N", {"r": "C(C)C"}, "CC(C)NC(=N)NC(=N)N"),                 # isopropyl, not isobutyl
    ("{r}N({s})C(=N)NC(=N)N", {"r": "C", "s": "C"}, "CN(C)C(=N)NC(=N)N"),
    ("{r}NCCN{r}", {"r": "CC=C"}, "C=CCNCCNCC=C"),                                # a placeholder used twice
])
def test_substituents_bond_through_their_first_atom(labels, template, subs, expected):
    assert labels._joined(template, **subs) == Chem.MolToSmiles(Chem.MolFromSmiles(expected))


def test_generated_biguanides_carry_one_proton_each(labels):
    """The generated biguanides are at their pH 7 form: one cation per biguanide, none left to add."""
    pattern = labels._pattern(labels._BIGUANIDE)
    seen = 0
    for ident, _, q, smi in labels.read_molecules(labels.GENERATED):
        if not 800 < int(ident[4:]) <= 920:
            continue  # ids of other kinds (gen:921 on hold the neutral biguanides)
        mol = labels.mol_from_label_smiles(smi)
        n = len(mol.GetSubstructMatches(pattern, uniquify=True))
        if n:
            seen += 1
            assert labels.protonate_ph7(mol) is None, ident
            assert 1 <= q <= 2, ident
            # a biguanide dication has its two cationic nitrogens four bonds apart
            plus = [a.GetIdx() for a in mol.GetAtoms() if a.GetFormalCharge() > 0]
            dist = Chem.GetDistanceMatrix(mol)
            assert len(plus) == q and all(dist[i][j] > 4 for i in plus for j in plus if i < j), ident
    assert seen >= 60


def test_generated_neutral_biguanides_and_acylguanidines(labels):
    """The kinds after the biguanide monocations: neutral biguanides in both tautomers, acylguanidines and
    guanylureas neutral and protonated, labelled, and the bench's neutral metformin in none of its forms."""
    rows = [r for r in labels.read_molecules(labels.GENERATED) if int(r[0][4:]) > 920]
    big = labels._pattern(labels._BIGUANIDE)
    central_h = Chem.MolFromSmarts("[NX2]=C-[NX3H1]-C=[NX2]")     # N=C-NH-C=N
    central_imine = Chem.MolFromSmarts("[NX3]-C=[NX2]-C=[NX2]")  # N-C=N-C=N
    acyl = Chem.MolFromSmarts("O=C-[#7]~C(~[NX3,NX3+])~[NX3,NX2,NX3+]")
    metformin = labels._graph_key(Chem.MolFromSmiles("CN(C)C(=N)N=C(N)N"))
    seen = {"H": 0, "imine": 0, "acyl 0": 0, "acyl +1": 0}
    for ident, _, q, smi in rows:
        mol = labels.mol_from_label_smiles(smi)
        assert labels._graph_key(mol) != metformin, ident
        if mol.HasSubstructMatch(big) and not mol.HasSubstructMatch(acyl):
            assert q == 0, ident
            seen["H"] += mol.HasSubstructMatch(central_h)
            seen["imine"] += mol.HasSubstructMatch(central_imine)
        else:
            assert mol.HasSubstructMatch(acyl) and q in (0, 1), ident
            seen["acyl 0" if q == 0 else "acyl +1"] += 1
    assert len(rows) >= 80 and min(seen.values()) >= 10, seen
    labelled = {line.split("\t", 1)[0] for line in labels.LABELS.read_text().splitlines()}
    assert all(r[0] in labelled for r in rows if labels.trainable(r[0]))


def trainer():
    spec = importlib.util.spec_from_file_location("kalvane_train_charges", ROOT / "tools" / "train_charge_model.py")
    train = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(train)
    return train


def test_validation_molecules_avoid_a_starting_bundles_training_set(labels):
    train = trainer()
    mols = [{"id": f"m{i}", "line": i} for i in range(300)]
    old, old_val = train.validation_split(mols[:120], 0)
    assert len(old_val) == 12 and old == mols[:120]
    seen = {m["id"] for m in old} - {m["id"] for m in old_val}
    _, val = train.validation_split([m for m in mols if m["id"] not in seen], 0, len(mols) // 10)
    assert len(val) == 30 and not seen & {m["id"] for m in val}
    # the same seed gives the same split
    assert train.validation_split(mols, 0)[1] == train.validation_split(mols, 0)[1]


def test_validation_stays_put_when_labels_are_added(labels):
    train = trainer()
    # listed forms on even lines, their pH 7 forms on the odd ones
    mols = [{"id": ("ph7:" if i % 2 else "") + f"ccd:M{i // 2}", "line": i} for i in range(600)]
    fit_300, val_300 = train.split_fit_validation(mols[:300], 0, outside=120)
    fit, val = train.split_fit_validation(mols, 0, outside=120, lines=300)
    assert [m["id"] for m in val] == [m["id"] for m in val_300] and len(val) == 30
    val_ids = {m["id"] for m in val}
    # every later label is fitted unless it is the other form of a validation molecule
    for m in mols[300:]:
        assert (m in fit) != any(f in val_ids for f in labels.forms_of(m["id"])), m["id"]
    for m in fit:
        assert not any(f in val_ids for f in labels.forms_of(m["id"])), m["id"]
    assert {m["id"] for m in fit_300} == {m["id"] for m in fit if m["line"] < 300}


def test_a_share_of_generated_molecules_validates(labels):
    train = trainer()
    listed = [{"id": ("ph7:" if i % 2 else "") + f"ccd:M{i // 2}", "line": i} for i in range(300)]
    generated = [{"id": f"gen:{i + 1}", "line": 300 + i} for i in range(2000)]
    mols = listed + generated
    _, val_plain = train.split_fit_validation(mols, 0, outside=120, lines=300)
    fit, val = train.split_fit_validation(mols, 0, outside=120, lines=300, generated_share=0.1)
    # the drawn molecules stay as they were; the generated ones come on top, about a tenth of them
    assert val[:len(val_plain)] == val_plain
    extra = val[len(val_plain):]
    assert all(m["id"].startswith("gen:") for m in extra)
    assert 150 <= len(extra) <= 250
    # chosen by the id alone: generating more molecules does not move the earlier ones
    _, val_half = train.split_fit_validation(mols[:1300], 0, outside=120, lines=300, generated_share=0.1)
    assert [m["id"] for m in val_half[len(val_plain):]] == [m["id"] for m in extra if int(m["id"][4:]) <= 1000]
    val_ids = {m["id"] for m in val}
    assert not val_ids & {m["id"] for m in fit}
    assert fit == [m for m in mols if not any(f in val_ids for f in labels.forms_of(m["id"]))]
    # listed molecules are never picked by the share, whatever their hash
    assert not any(train.generated_validation(m["id"], 1.0) for m in listed)
    assert all(train.generated_validation(m["id"], 1.0) for m in generated)
    assert not any(train.generated_validation(m["id"], 0.0) for m in generated)


def test_validation_figures_split_drawn_and_generated():
    train = trainer()
    val = [{"id": "ccd:A"}, {"id": "gen:7"}, {"id": "gen:9"}]
    seg = np.array([0, 0, 1, 2, 2])
    y = np.zeros(5)
    pred = np.array([0.1, 0.1, 0.0, 0.3, 0.3])
    text = train.generated_text(pred, y, seg, val, 0.1)
    drawn, gen = text.splitlines()
    assert "drawn: 1 molecules, RMSE 0.10000 e" in drawn and "1 above 0.08 e" in drawn
    # generated: atoms 0.0, 0.3, 0.3 -> RMSE sqrt(0.06); molecules 0.0 and 0.3
    assert f"generated (share 0.1): 2 molecules, RMSE {np.sqrt(0.06):.5f} e" in gen
    assert "per-molecule RMSE mean 0.1500 e, largest 0.3000 e, 1 above 0.08 e" in gen


def test_bundles_average_weight_by_weight():
    train = trainer()
    head = b"EXPA" + (1).to_bytes(4, "little") + (4).to_bytes(4, "little")
    a = np.array([1.0, -2.0, 0.5], "<f4")
    b = np.array([3.0, 2.0, 0.25], "<f4")
    out = train.average_bundles([head + a.tobytes(), head + b.tobytes()])
    assert out[:12] == head
    np.testing.assert_array_equal(np.frombuffer(out[12:], "<f4"), [2.0, 0.0, 0.375])
    with pytest.raises(ValueError):
        train.average_bundles([head + a.tobytes(), head + a[:2].tobytes()])
    with pytest.raises(ValueError):
        train.average_bundles([])


@pytest.mark.trainer_torch
@pytest.mark.parametrize("power,mix,expected", [
    (0, 0, (0.3 ** 2 + 9 * 0.1 ** 2) / 10),               # every atom counts once
    (2, 0, (0.3 ** 2 + 0.1 ** 2) / 2),                    # every molecule counts once
    (4, 0, (1.8 * 0.3 ** 2 + 0.2 * 0.1 ** 2) / 2),        # weighted by MSE / mean MSE (1.8 and 0.2)
    (2, 0.5, 0.5 * 0.018 + 0.5 * 0.05),                   # half atom MSE, half per molecule
])
def test_training_loss_per_molecule(power, mix, expected):
    import torch

    train = trainer()
    # a one-atom molecule 0.3 e off and a nine-atom molecule 0.1 e off on every atom
    pred = torch.tensor([0.3] + [0.1] * 9, requires_grad=True)
    seg = torch.tensor([0] + [1] * 9)
    loss = train.loss_fn(pred, torch.zeros(10), seg, 2, power, mix)
    assert float(loss.detach()) == pytest.approx(expected, rel=1e-5)
    loss.backward()
    # the MSE weights are constants of the gradient: power 4 moves the one-atom molecule 1.8 times
    # as hard as power 2 would
    if power == 4:
        assert float(pred.grad[0]) == pytest.approx(1.8 * 2 * 0.3 / 2, rel=1e-5)


@pytest.mark.trainer_torch
def test_trainer_measures_a_bundle_without_training(tmp_path):
    """--epochs 0 --init writes the starting bundle unchanged and reports it as untrained;
    without --init it refuses instead of failing later."""
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    start = ROOT / "tools" / "charge_data" / "charge_model_am1_2288.expa"
    cmd = [sys.executable, str(ROOT / "tools" / "train_charge_model.py"), "--epochs", "0", "--labels-limit", "400",
           "--test-count", "0", "--validation-generated-share", "0.1",
           "--out", str(tmp_path / "b.expa"), "--report", str(tmp_path / "r.txt")]
    run = subprocess.run(cmd + ["--init", str(start)], env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr[-2000:]
    assert (tmp_path / "b.expa").read_bytes() == start.read_bytes()
    report = (tmp_path / "r.txt").read_text().splitlines()
    assert report[0].startswith("tools/train_charge_model.py --epochs 0") and "--out" not in report[0]
    assert report[1].startswith("not trained: the starting bundle as it is, validation ")
    assert "epochs" not in report[1]
    refused = subprocess.run(cmd, env=env, capture_output=True, text=True)
    assert refused.returncode != 0 and "--init" in refused.stderr
