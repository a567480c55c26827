"""Hydrogen addition: parse_structure(add_hydrogens=True) against OpenMM's
Modeller.addHydrogens on the same large protein.

Input: the protein chains of 3wip (17k atoms in the entry; hydrogens, waters and
HETATM records removed, written once to a temporary PDB file). Both sides read the
file and add hydrogens:
- kalvane: parse_structure with the Full layout, add_hydrogens, without and with
  relax_hydrogens;
- OpenMM: PDBFile + Modeller.addHydrogens(pH=7) without a force field (placement
  followed by its own hydrogen-only energy minimisation; the amber14 variant cannot
  be used here because the chains have gaps without terminal caps).
Prints medians and the ratios. The hydrogen counts differ a little: kalvane keeps
both conformers of residues with alternate locations (and hydrogenates each), OpenMM
keeps the first.
"""

import os
import sys
import tempfile

from common import median_time, report, testdata_dir

import kalvane._kalvaner as k
import openmm.app as app


def protein_only(src, dst):
    with open(src) as fin, open(dst, "w") as fout:
        for line in fin:
            if line.startswith("ENDMDL"):
                break
            if line.startswith("HETATM"):
                continue
            if line.startswith("ATOM") and (line[76:78].strip() or line[12:16].strip()[0]) == "H":
                continue
            if line.startswith(("ATOM", "TER")):
                fout.write(line)
        fout.write("END\n")


def main():
    name = sys.argv[1] if len(sys.argv) > 1 else "3wip"
    src = os.path.join(testdata_dir(), "structures", name + ".pdb")
    tmp = tempfile.mkdtemp()
    path = os.path.join(tmp, name + "_protein.pdb")
    protein_only(src, path)

    plain = k.OutputSpec(coord_format=k.CoordFormat.Full, add_hydrogens=True)
    relaxed = k.OutputSpec(coord_format=k.CoordFormat.Full, add_hydrogens=True, relax_hydrogens=True)
    d = k.parse_structure(path, plain)
    n_heavy = sum(1 for n in d["atom_names"] if not (n[0] == "H" and n[1:].isdigit()))
    n_added = len(d["atom_names"]) - n_heavy

    def openmm_add(ff=None):
        pdb = app.PDBFile(path)
        m = app.Modeller(pdb.topology, pdb.positions)
        m.addHydrogens(ff, pH=7.0)
        return m

    m = openmm_add()
    n_openmm = sum(1 for a in m.topology.atoms() if a.element.symbol == "H")
    print(f"{name} protein: {n_heavy} heavy atoms; kalvane adds {n_added} H, OpenMM {n_openmm} H")

    peer = median_time(openmm_add, repeat=3, warmup=0)
    ours = median_time(lambda: k.parse_structure(path, plain), repeat=5)
    report("add hydrogens (placement)", ours, {"openmm Modeller.addHydrogens": peer})
    ours_relaxed = median_time(lambda: k.parse_structure(path, relaxed), repeat=3)
    report("add hydrogens + rotor relaxation", ours_relaxed, {"openmm Modeller.addHydrogens": peer})


if __name__ == "__main__":
    main()
