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

Second part: rotor relaxation on an entry with alternate locations (1k6p, about
5,000 atoms with its conformers kept), placement alone and placement plus
relaxation, beside OpenMM's addHydrogens on the same file.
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
    n_added = sum(1 for e in d["atom_elements"] if e.upper() == "H")
    n_heavy = len(d["atom_names"]) - n_added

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

    # Alternate locations: both conformers kept (kalvane), the first one (OpenMM).
    alt_src = os.path.join(testdata_dir(), "structures", "1k6p.pdb")
    alt = os.path.join(tmp, "1k6p_protein.pdb")
    protein_only(alt_src, alt)
    d = k.parse_structure(alt, relaxed)
    print(f"1k6p protein with alternate locations: {len(d['atom_names'])} atoms after hydrogens")

    def openmm_alt():
        pdb = app.PDBFile(alt)
        m = app.Modeller(pdb.topology, pdb.positions)
        m.addHydrogens(None, pH=7.0)
    peer_alt = median_time(openmm_alt, repeat=3, warmup=0)
    alt_plain = median_time(lambda: k.parse_structure(alt, plain), repeat=5)
    alt_relaxed = median_time(lambda: k.parse_structure(alt, relaxed), repeat=5)
    report("1k6p add hydrogens (placement)", alt_plain, {"openmm Modeller.addHydrogens": peer_alt})
    report("1k6p add hydrogens + rotor relaxation", alt_relaxed, {"openmm Modeller.addHydrogens": peer_alt})
    print(f"  relaxation alone on 1k6p: {(alt_relaxed - alt_plain) * 1e3:.0f} ms")


if __name__ == "__main__":
    main()
