"""GAFF2 parameters of the drug-like molecules of bench_charges.py: kalvane.parameterize_ligand (types, AM1-BCC-like
charges from the built-in model, bonded terms and Lennard-Jones values) vs the AmberTools
route users take: `antechamber -c bcc -at gaff2` (its defaults: AM1 geometry optimisation),
`parmchk2` and `tleap` writing a prmtop. With --fast, antechamber runs its charge step as a
single point on the given conformer (`-ek "qm_theory='AM1', maxcyc=0"`), its fastest setting.

Both start from the same RDKit molecules with one MMFF conformer. Prints per-molecule medians
and the ratio. The graph route (what parse_structure's GaffFallback runs per ligand: charge
features perceived from the graph, no RDKit) is timed too, and 4E43 with its 16 ligands is
parsed with GaffFallback and with SkipWarn (ligands left without parameters) to show what the
ligands add to a whole-entry parse.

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
import kalvane._kalvaner as k
import kalvane._native as native
from kalvane.ligands import gaff2_parameter_file, molecule_arrays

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
    print("graph route (dictionary chemistry as parse_structure uses it: no RDKit in the loop):")
    gaff = gaff2_parameter_file()
    graph_total = 0.0
    for name, mol in mols:
        arrays = molecule_arrays(mol)
        xyz = mol.GetConformer().GetPositions().astype("float32")

        def graph():
            q = native.ligand_charges(*arrays)
            native.parameterize_gaff2(*arrays, xyz, q, gaff)
        t = median_time(graph, repeat=20, warmup=2)
        graph_total += t
        print(f"  {name} ({mol.GetNumAtoms()} atoms): {t * 1e3:.2f} ms")
    report("graph route, all molecules", graph_total, {"antechamber + parmchk2 + tleap": peer_total})
    try:
        from MDAnalysisTests import datafiles
    except ImportError:
        return
    e43 = str(pathlib.Path(datafiles.__file__).parent / "data" / "4E43.pdb")
    ff = [str(pathlib.Path(p)) for p in _amber14()]

    def parse(mode):
        k.clear_result_cache() if hasattr(k, "clear_result_cache") else None
        return k.parse_structure(e43, k.OutputSpec(
            coord_format=k.CoordFormat.Full, parameterize_md=True, force_field=ff, unit_system=k.UnitSystem.OpenMM,
            remove_solvent=False, include_hetatm=True, add_hydrogens=True, missing_residue_mode=mode,
            enable_caching=False))
    with_gaff = median_time(lambda: parse(k.MissingResidueMode.GaffFallback), repeat=7)
    without = median_time(lambda: parse(k.MissingResidueMode.SkipWarn), repeat=7)
    print(f"4E43 (4,020 atoms, 16 ligands) parse_structure: GaffFallback {with_gaff * 1e3:.1f} ms, "
          f"SkipWarn {without * 1e3:.1f} ms; the ligands add {(with_gaff - without) * 1e3:.1f} ms "
          f"({(with_gaff - without) / 16 * 1e3:.2f} ms per ligand)")


def _amber14():
    from openmm.app import forcefield as off
    base = pathlib.Path(off.__file__).parent / "data"
    return [base / "amber14-all.xml", base / "amber14" / "tip3p.xml"]


if __name__ == "__main__":
    main()
