"""GAFF2 atom types of small molecules against AmberTools' antechamber."""

import collections
import gzip
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import kalvane

Chem = pytest.importorskip("rdkit.Chem")
AllChem = pytest.importorskip("rdkit.Chem.AllChem")

REFERENCE = pathlib.Path(__file__).resolve().parents[1] / "data" / "gaff2_types.tsv.gz"


def explicit_h_molecule(smiles):
    params = Chem.SmilesParserParams()
    params.removeHs = False
    return Chem.MolFromSmiles(smiles, params)


def reference_rows():
    text = gzip.decompress(REFERENCE.read_bytes()).decode()
    return [line.split("\t") for line in text.splitlines() if line and not line.startswith("#")]


def test_types_agree_with_stored_antechamber_types():
    # 600 molecules (dictionary ligands, NCI and ChEMBL compounds) typed by
    # `antechamber -at gaff2`; tools/gaff2_reference.py made the file.
    total, agree = collections.Counter(), collections.Counter()
    for ident, smiles, types in reference_rows():
        mol = explicit_h_molecule(smiles)
        got = kalvane.gaff_types(mol)
        ref = types.split()
        assert len(got) == len(ref), ident
        for atom, g, r in zip(mol.GetAtoms(), got, ref):
            total[atom.GetSymbol()] += 1
            agree[atom.GetSymbol()] += g == r
    assert sum(total.values()) > 15000
    assert sum(agree.values()) / sum(total.values()) >= 0.995
    for element in ("H", "C", "N", "O", "S"):
        assert agree[element] / total[element] >= 0.99, element


def antechamber_types(mol, tmp_path):
    exe = shutil.which("antechamber") or str(pathlib.Path(sys.executable).parent / "antechamber")
    AllChem.EmbedMolecule(mol, randomSeed=3)
    Chem.MolToMolFile(mol, str(tmp_path / "in.mol"))
    env = dict(os.environ, AMBERHOME=str(pathlib.Path(sys.executable).parents[1]))
    subprocess.run([exe, "-i", "in.mol", "-fi", "mdl", "-o", "out.ac", "-fo", "ac", "-at", "gaff2", "-pf", "y",
                    "-nc", str(Chem.GetFormalCharge(mol))], cwd=tmp_path, capture_output=True, check=True, env=env)
    return [line.split()[-1] for line in (tmp_path / "out.ac").read_text().splitlines() if line.startswith("ATOM")]


@pytest.mark.parametrize("smiles", [
    "CC(=O)Nc1ccc(O)cc1",                        # paracetamol: amide ns, aromatic ring
    "c1ccc2[nH]c(-c3cscn3)nc2c1",                 # thiabendazole: fused and linked heteroaromatics
    "C[NH+]1CCC(CC1)c1ccc(cc1)S(=O)(=O)N",        # piperidinium, aryl sulfonamide (sy)
    "OC(=O)C=CC=CC#N",                            # conjugated chain: ce/cf and cg
    "[O-]P(=O)([O-])OC[C@H]1O[C@@H](n2cnc3c2ncnc3N)[C@H](O)[C@@H]1O",  # AMP dianion
])
def test_types_agree_with_antechamber_run_now(smiles, tmp_path):
    mol = Chem.AddHs(Chem.MolFromSmiles(smiles))
    assert kalvane.gaff_types(mol) == antechamber_types(mol, tmp_path)


def test_refusals_name_the_problem():
    with pytest.raises(ValueError, match="Chem.AddHs"):
        kalvane.gaff_types(Chem.MolFromSmiles("CCO"))
    from kalvane import _native
    with pytest.raises(ValueError, match="expected 1, 2 or 3"):
        _native.gaff2_types([6, 6], [0, 0], [(0, 1)], [4])
    with pytest.raises(ValueError, match="joins atoms 0 and 5"):
        _native.gaff2_types([6, 6], [0, 0], [(0, 5)], [1])
    with pytest.raises(ValueError, match="formal_charges has 1 entries for 2 atoms"):
        _native.gaff2_types([6, 6], [0], [(0, 1)], [1])


def test_ions_and_water_as_antechamber_types_them(tmp_path):
    # an element without a GAFF2 type keeps its symbol; water's hydrogens are "ho"
    mol = Chem.AddHs(Chem.MolFromSmiles("[Na+].[Cl-].O"))
    expected = antechamber_types(mol, tmp_path)
    assert expected == ["Na", "cl", "oh", "ho", "ho"]
    assert kalvane.gaff_types(mol) == expected
