"""Force-field loading and MD parameterisation vs OpenMM.

1. load_forcefield vs openmm.app.ForceField reading the same XML file (amber14
   protein ff14SB, and the much larger charmm36.xml).
2. Parameterising a real protein: 1aki (lysozyme) with hydrogens added by OpenMM's
   Modeller and waters removed, written once to a temporary PDB. kalvane runs
   parse_structure(path, Full layout, parameterize_md, ff14SB), which reads the file,
   loads the force field and assigns every parameter; OpenMM is timed both as
   createSystem alone (force field and topology already loaded) and as the same
   path-to-parameters job (PDBFile + ForceField + createSystem).
3. The same job on a large system: 1aki with hydrogens in a 1 nm box of water with
   0.15 M NaCl, built by OpenMM's Modeller, with ff14SB and OpenMM's TIP3P water/ion
   file read together (3wip itself has residues with missing atoms that Modeller
   cannot complete).
"""

import os
import tempfile

from common import median_time, report, testdata_dir

import kalvane
import openmm
import openmm.app as app

FF_DIR = os.path.join(os.path.dirname(app.__file__), "data")
FF14SB = os.path.join(FF_DIR, "amber14", "protein.ff14SB.xml")
CHARMM36 = os.path.join(FF_DIR, "charmm36.xml")
TIP3P = os.path.join(FF_DIR, "amber14", "tip3p.xml")


def bench_loading():
    for label, path in (("ff14SB", FF14SB), ("charmm36", CHARMM36)):
        ours = median_time(lambda: kalvane.load_forcefield(path), repeat=7)
        peer = median_time(lambda: app.ForceField(path), repeat=3)
        report(f"load_forcefield {label} ({os.path.getsize(path) / 1e6:.1f} MB)", ours, {"openmm ForceField": peer})


def protein_with_hydrogens(folder):
    pdb = app.PDBFile(os.path.join(testdata_dir(), "structures", "1aki.pdb"))
    modeller = app.Modeller(pdb.topology, pdb.positions)
    modeller.deleteWater()
    ff = app.ForceField(FF14SB)
    modeller.addHydrogens(ff)
    path = os.path.join(folder, "1aki_h.pdb")
    with open(path, "w") as f:
        app.PDBFile.writeFile(modeller.topology, modeller.positions, f)
    return path


def bench_parameterisation(path):
    spec = kalvane.OutputSpec(coord_format=kalvane.CoordFormat.Full, parameterize_md=True, force_field=FF14SB,
                              unit_system=kalvane.UnitSystem.OpenMM,
                              missing_residue_mode=kalvane.MissingResidueMode.SkipWarn)
    r = kalvane.parse_structure(path, spec)
    pdb = app.PDBFile(path)
    ff = app.ForceField(FF14SB)
    n = pdb.topology.getNumAtoms()
    print(f"protein: {n} atoms; kalvane parameterised {r['num_parameterized']}, skipped {r['num_skipped']}, "
          f"{len(r['bonds'])} bonds, {len(r['dihedrals'])} dihedrals")
    ours = median_time(lambda: kalvane.parse_structure(path, spec), repeat=7)
    create_only = median_time(lambda: ff.createSystem(pdb.topology), repeat=5)

    def full_job():
        p = app.PDBFile(path)
        app.ForceField(FF14SB).createSystem(p.topology)

    job = median_time(full_job, repeat=5)
    report("parameterise 1aki+H from its path", ours,
           {"openmm PDBFile+ForceField+createSystem": job, "openmm createSystem alone": create_only})


def large_system(folder):
    """1aki completed with hydrogens and solvated by OpenMM's Modeller: the
    protein in a 1 nm water box with sodium and chloride ions (about 3wip's size
    twice over; 3wip itself has residues with missing atoms that Modeller cannot
    complete)."""
    pdb = app.PDBFile(os.path.join(testdata_dir(), "structures", "1aki.pdb"))
    modeller = app.Modeller(pdb.topology, pdb.positions)
    modeller.deleteWater()
    ff = app.ForceField(FF14SB, TIP3P)
    modeller.addHydrogens(ff)
    modeller.addSolvent(ff, padding=1.0 * openmm.unit.nanometer, ionicStrength=0.15 * openmm.unit.molar)
    path = os.path.join(folder, "1aki_solvated.pdb")
    with open(path, "w") as f:
        app.PDBFile.writeFile(modeller.topology, modeller.positions, f, keepIds=True)
    return path


def bench_large(path):
    spec = kalvane.OutputSpec(coord_format=kalvane.CoordFormat.Full, parameterize_md=True,
                              force_field=[FF14SB, TIP3P], unit_system=kalvane.UnitSystem.OpenMM,
                              remove_solvent=False)
    r = kalvane.parse_structure(path, spec)
    print(f"solvated 1aki: {len(r['charges'])} atoms; kalvane parameterised {r['num_parameterized']}, "
          f"skipped {r['num_skipped']}")

    def full_job():
        p = app.PDBFile(path)
        app.ForceField(FF14SB, TIP3P).createSystem(p.topology)

    ours = median_time(lambda: kalvane.parse_structure(path, spec), repeat=3)
    job = median_time(full_job, repeat=3)
    report("parameterise solvated 1aki from its path", ours, {"openmm PDBFile+ForceField+createSystem": job})


def main():
    bench_loading()
    with tempfile.TemporaryDirectory() as folder:
        bench_parameterisation(protein_with_hydrogens(folder))
        bench_large(large_system(folder))


if __name__ == "__main__":
    main()
