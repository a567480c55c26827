"""GAFF2 atom types from AmberTools' antechamber for a sample of the charge model's molecules.

Writes tests/data/gaff2_types.tsv.gz (gzipped text): one line per molecule, "id<TAB>smiles<TAB>types", where the
SMILES carries explicit hydrogens in the atom order the types follow (RDKit's order after
Chem.AddHs of the listed SMILES) and types are antechamber's, space-separated. The reference
for the GAFF2 typer's tests; rerun with `python tools/gaff2_reference.py [COUNT]`
(AmberTools: pip install -r tools/requirements-tools.txt).
"""
import gzip
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
MOLECULES = ROOT / "tools" / "charge_data" / "molecules.tsv"
OUT = ROOT / "tests" / "data" / "gaff2_types.tsv.gz"


def antechamber_types(mol):
    from rdkit import Chem
    exe = shutil.which("antechamber") or str(pathlib.Path(sys.executable).parent / "antechamber")
    with tempfile.TemporaryDirectory(prefix="kalvane_gaff2_") as tmp:
        Chem.MolToMolFile(mol, os.path.join(tmp, "in.mol"))
        cmd = [exe, "-i", "in.mol", "-fi", "mdl", "-o", "out.ac", "-fo", "ac", "-at", "gaff2", "-pf", "y",
               "-nc", str(Chem.GetFormalCharge(mol))]
        try:
            subprocess.run(cmd, cwd=tmp, capture_output=True, timeout=60, check=True)
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired):
            return None
        types = [line.split()[-1] for line in pathlib.Path(tmp, "out.ac").read_text().splitlines()
                 if line.startswith("ATOM")]
    return types if len(types) == mol.GetNumAtoms() else None


def main():
    from rdkit import Chem, RDLogger
    from rdkit.Chem import AllChem
    RDLogger.DisableLog("rdApp.*")
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 600
    rows = [line.rstrip("\n").split("\t") for line in MOLECULES.read_text().splitlines()
            if line and not line.startswith("#")]
    random.Random(11).shuffle(rows)
    out = []
    for ident, _n, _q, smiles in rows:
        if len(out) >= count:
            break
        params = Chem.SmilesParserParams()
        params.removeHs = False
        mol = Chem.MolFromSmiles(smiles, params)
        if mol is None:
            continue
        mol = Chem.AddHs(mol)
        if mol.GetNumAtoms() > 80 or AllChem.EmbedMolecule(mol, randomSeed=7) != 0:
            continue
        types = antechamber_types(mol)
        if types is None:
            continue
        smiles_out = Chem.MolToSmiles(mol, canonical=False, allHsExplicit=True)
        # the written SMILES lists the atoms in this order of the molecule's indices
        order = [int(i) for i in mol.GetProp("_smilesAtomOutputOrder").strip("[],").split(",") if i]
        types = [types[i] for i in order]
        out.append(f"{ident}\t{smiles_out}\t{' '.join(types)}")
        print(len(out), ident, flush=True)
    text = ("# id\tsmiles (explicit hydrogens, atom order of the types)\tantechamber -at gaff2 types\n"
                   + "\n".join(out) + "\n")
    OUT.write_bytes(gzip.compress(text.encode(), compresslevel=9, mtime=0))


if __name__ == "__main__":
    main()
