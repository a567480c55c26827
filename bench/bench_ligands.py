"""GAFF2 parameters of the drug-like molecules of bench_charges.py: kalvane.parameterize_ligand (types, AM1-BCC-like
charges from the built-in model, bonded terms and Lennard-Jones values) vs the AmberTools
route users take: `antechamber -c bcc -at gaff2` (its defaults: AM1 geometry optimisation),
`parmchk2` and `tleap` writing a prmtop. With --fast, antechamber runs its charge step as a
single point on the given conformer (`-ek "qm_theory='AM1', maxcyc=0"`), its fastest setting.

Both start from the same RDKit molecules with one MMFF conformer. Prints per-molecule medians
and the ratio.

    PYTHONPATH=build/dev/python python bench/bench_ligands.py [--fast]
"""

import os
import pathlib
import subprocess
import sys
import tempfile
import time

from bench_charges import molecules  # the same drug-like molecules and conformers
from common import median_time, report

import kalvane

def amber_tools(mol, fast):
    from rdkit import Chem
    bindir = pathlib.Path(sys.executable).parent
    env = dict(os.environ, PATH=f"{bindir}:{os.environ['PATH']}")
    with tempfile.TemporaryDirectory() as tmp:
        Chem.MolToMolFile(mol, f"{tmp}/in.mol")
        extra = ["-ek", "qm_theory='AM1', maxcyc=0"] if fast else []
        for cmd in (["antechamber", "-i", "in.mol", "-fi", "mdl", "-o", "lig.mol2", "-fo", "mol2", "-at", "gaff2",
                     "-c", "bcc", "-nc", str(Chem.GetFormalCharge(mol)), "-pf", "y", *extra],
                    ["parmchk2", "-i", "lig.mol2", "-f", "mol2", "-o", "lig.frcmod", "-s", "gaff2"]):
            subprocess.run(cmd, cwd=tmp, env=env, capture_output=True, check=True)
        pathlib.Path(tmp, "leap.in").write_text("source leaprc.gaff2\nloadamberparams lig.frcmod\n"
                                                "LIG = loadmol2 lig.mol2\nsaveamberparm LIG l.prmtop l.inpcrd\nquit\n")
        subprocess.run(["tleap", "-f", "leap.in"], cwd=tmp, env=env, capture_output=True, check=True)


def main():
    import logging
    logging.getLogger("kalvane").setLevel(logging.ERROR)  # filled-term warnings
    fast = "--fast" in sys.argv
    mols = molecules()
    ours_total = peer_total = 0.0
    for name, mol in mols:
        ours = median_time(lambda: kalvane.parameterize_ligand(mol), repeat=20, warmup=2)
        t0 = time.perf_counter()
        amber_tools(mol, fast)
        peer = time.perf_counter() - t0
        ours_total += ours
        peer_total += peer
        report(f"{name} ({mol.GetNumAtoms()} atoms)", ours, {"antechamber + parmchk2 + tleap": peer})
    report("all molecules", ours_total, {"antechamber + parmchk2 + tleap": peer_total})


if __name__ == "__main__":
    main()
