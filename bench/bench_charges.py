"""Partial charges of drug-like molecules: kalvane's charge network vs AM1-BCC from
`antechamber -c bcc` (AmberTools; pip install -r tools/requirements-tools.txt).

Both sides start from the same RDKit molecules (hydrogens added, one ETKDG
conformer each for antechamber). kalvane is timed twice: the one-call
`espaloma_charges` (RDKit features + network) and the network alone on
precomputed features. antechamber runs once per molecule as an AM1 single point
on the given conformer (its default sqm keywords with maxcyc=0, its fastest
setting; this is also how the training labels are made); with --full it also
runs its default, which first optimises the geometry with AM1 (much slower),
and the charges are compared with those too. Prints molecules per second and
the ratios, and the RMS difference of the charges.

    PYTHONPATH=build/dev/python python bench/bench_charges.py [--full]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

# the sqm keywords antechamber writes by default, plus maxcyc=0 (-ek replaces the whole list;
# without qm_theory sqm would run PM3); the same list as tools/charge_labels.py
SINGLE_POINT = "qm_theory='AM1', grms_tol=0.0005, scfconv=1.d-10, ndiis_attempts=700, maxcyc=0,"

from common import median_time, report

import kalvane
from kalvane import _kalvaner as k

DRUGS = {
    "aspirin": "CC(=O)Oc1ccccc1C(=O)O",
    "caffeine": "CN1C(=O)N(C)c2ncn(C)c2C1=O",
    "paracetamol": "CC(=O)Nc1ccc(O)cc1",
    "ibuprofen": "CC(C)Cc1ccc(cc1)C(C)C(=O)O",
    "sulfapyridine": "Nc1ccc(cc1)S(=O)(=O)Nc1ccccn1",
    "diazepam": "CN1C(=O)CN=C(c2ccccc2)c2cc(Cl)ccc21",
    "metformin": "CN(C)C(=N)N=C(N)N",
    "lidocaine": "CCN(CC)CC(=O)Nc1c(C)cccc1C",
}


def molecules():
    from rdkit import Chem
    from rdkit.Chem import AllChem
    out = []
    for name, smi in DRUGS.items():
        m = Chem.AddHs(Chem.MolFromSmiles(smi))
        AllChem.EmbedMolecule(m, randomSeed=7)
        AllChem.MMFFOptimizeMolecule(m)
        out.append((name, m))
    return out


def antechamber(mol, full):
    from rdkit import Chem
    exe = shutil.which("antechamber") or os.path.join(os.path.dirname(sys.executable), "antechamber")
    with tempfile.TemporaryDirectory() as tmp:
        Chem.MolToMolFile(mol, os.path.join(tmp, "in.mol"))
        cmd = [exe, "-i", "in.mol", "-fi", "mdl", "-o", "out.mol2", "-fo", "mol2", "-c", "bcc",
               "-nc", str(Chem.GetFormalCharge(mol)), "-pf", "y"] + ([] if full else ["-ek", SINGLE_POINT])
        env = dict(os.environ, PATH=os.path.dirname(exe) + os.pathsep + os.environ.get("PATH", ""))
        subprocess.run(cmd, cwd=tmp, capture_output=True, check=True, env=env)
        q, on = [], False
        for line in open(os.path.join(tmp, "out.mol2")):
            if line.startswith("@<TRIPOS>"):
                on = line.strip() == "@<TRIPOS>ATOM"
            elif on and line.strip():
                q.append(float(line.split()[8]))
    return np.array(q)


def main():
    full = "--full" in sys.argv
    mols = molecules()
    rd = [m for _, m in mols]
    n = len(rd)
    ours = median_time(lambda: kalvane.espaloma_charges(rd), repeat=20)
    feats = kalvane.espaloma_features(rd)
    net = median_time(lambda: k.assign_espaloma_charges(*feats), repeat=20)
    ours_q = kalvane.espaloma_charges(rd)
    if shutil.which("antechamber") is None and not os.path.exists(os.path.join(os.path.dirname(sys.executable),
                                                                               "antechamber")):
        print("antechamber not installed (pip install -r tools/requirements-tools.txt); kalvane only")
        print(f"kalvane espaloma_charges: {n / ours:.0f} molecules/s")
        return
    peers, diffs = {}, []
    t0 = time.perf_counter()
    ref = [antechamber(m, False) for m in rd]
    peers["antechamber -c bcc (single point)"] = time.perf_counter() - t0
    for (name, _), q, r in zip(mols, ours_q, ref):
        diffs.append(q - r)
        print(f"  {name:14s} {len(q):3d} atoms  RMS difference to AM1-BCC {np.sqrt(np.mean((q - r) ** 2)):.3f} e")
    if full:
        t0 = time.perf_counter()
        full_ref = [antechamber(m, True) for m in rd]
        peers["antechamber -c bcc (default, AM1 optimisation)"] = time.perf_counter() - t0
        full_diffs = []
        for (name, _), q, r in zip(mols, ours_q, full_ref):
            full_diffs.append(q - r)
            print(f"  {name:14s} {len(q):3d} atoms  RMS difference to default AM1-BCC "
                  f"{np.sqrt(np.mean((q - r) ** 2)):.3f} e")
        allq = np.concatenate(full_diffs)
        print(f"RMS difference to default AM1-BCC over all atoms: {np.sqrt(np.mean(allq ** 2)):.3f} e")
    report(f"charges of {n} drug-like molecules (espaloma_charges, features included)", ours, peers)
    report(f"charges of {n} drug-like molecules (network only)", net, peers)
    print(f"kalvane: {n / ours:.0f} molecules/s with features, {n / net:.0f} network only; "
          + ", ".join(f"{p}: {n / t:.3f} molecules/s" for p, t in peers.items()))
    allq = np.concatenate(diffs)
    print(f"RMS difference over all atoms: {np.sqrt(np.mean(allq ** 2)):.3f} e")


if __name__ == "__main__":
    main()
