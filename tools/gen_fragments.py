#!/usr/bin/env python3
"""Generate the compiled-in hydrogen fragment library ("FRAG" asset).

Every heavy atom of a chosen set of components of the Chemical Component
Dictionary that ships with biotite (biotite/structure/info/components.bcif) gives
one record: its element, formal charge, the bond types of its bonds to other
heavy atoms (biotite's BondType numbers: 1 single, 2 double, 3 triple, 5-7
aromatic single/double/triple; see code 4 below), three reference points and the positions of its
hydrogens, all taken from the dictionary's ideal coordinates and made relative
to the atom.

Reference points: with three or more heavy neighbours the first three (sorted
by bond type, then atom order); with two, both and then the origin; with one,
the neighbour twice and then the lowest-numbered other heavy neighbour of that
neighbour (the origin when there is none); with none, the origin three times.

Code 4 marks an aromatic or delocalised bond (the ring bonds of aromatic
components, the guanidinium of arginine): every centre with such bonds is also
stored with those bonds coded 4 and keyed neutral.

Centres with three or more heavy neighbours that carry hydrogens are chiral
for placement: they are stored twice, under code +1 and -1, where the code is
the sign of the triple product of the three reference vectors; the -1/+1
partner is the mirror image (x negated). All other centres use code 0.

Components are read in the order of COMPONENTS below and a later centre with
the same key replaces an earlier one, so the list runs from general ligands to
the amino acids, and ends with NML (N-methylacetamide), whose amide supplies the planar
peptide-like N-H. One record per key is written.

Writes
    src/assets/fragments.frag        the asset itself
    src/assets/fragments_data.cpp    the same bytes as a C++ array (what gets linked)

Rerun after upgrading biotite:  python3 tools/gen_fragments.py
Needs: biotite, numpy.
"""

import datetime
import hashlib
import pathlib
import struct

import numpy as np

from embed import cpp_byte_array

ROOT = pathlib.Path(__file__).resolve().parents[1]
ASSET = ROOT / "src" / "assets" / "fragments.frag"
SOURCE = ROOT / "src" / "assets" / "fragments_data.cpp"

LIGANDS = [
    # small molecules, buffers, sugars, cofactors, metal clusters
    "NH3", "NH4", "MOH", "EOH", "ACT", "ACE", "NME", "FMT", "ACN", "DMS", "IPA", "EDO",
    "GOL", "PEG", "PG4", "MPD", "TRS", "EPE", "MES", "CIT", "SO4", "PO4", "NO3", "CO3",
    "BCT", "SCN", "CYN", "URE", "IMD", "BEN", "PHN", "IND", "PYR", "LAC", "GLC", "MAN",
    "BMA", "GAL", "FUC", "SIA", "NAG", "ATP", "ADP", "AMP", "GTP", "GDP", "NAD", "NAP", "FAD",
    "FMN", "SAM", "SAH", "COA", "PLP", "HEM", "HEC", "CLA", "BCL", "SF4", "FES", "B12",
    "F3S", "MGD", "TPP", "BTN", "RET", "CHD", "CLR", "PLM", "OLA", "UNL",
    # nucleotides
    "DA", "DC", "DG", "DT", "A", "C", "G", "U",
]
AMINO_ACIDS = [
    "GLY", "ALA", "VAL", "LEU", "ILE", "MET", "PHE", "TRP", "PRO", "SER", "THR", "CYS",
    "TYR", "HIS", "ASP", "GLU", "LYS", "ARG", "MSE", "SEP", "TPO", "PTR",
    # amide NH2 last among the amino acids: it wins the N with one single bond
    "ASN", "GLN",
]
COMPONENTS = LIGANDS + AMINO_ACIDS + ["NML"]

KEEP_BOND_TYPES = {1, 2, 3, 5, 6, 7}
# Delocalised groups that are not flagged aromatic in the dictionary.
DELOCALISED_GROUPS = {"ARG": {"NE", "CZ", "NH1", "NH2"}}


def component_records(info, name, delocalised=False):
    """Records of one component. With `delocalised`, only the centres with an
    aromatic or delocalised bond, those bonds coded 4 and the centres keyed
    neutral (the charge of such a group is spread over it)."""
    try:
        atoms = info.residue(name)
    except Exception:
        return []
    elements = [str(e).upper() for e in atoms.element]
    atom_names = [str(a) for a in atoms.atom_name]
    coords = np.asarray(atoms.coord, dtype=np.float64)
    charges = [int(c) for c in atoms.charge]
    n = len(atoms)
    heavy_nb = [[] for _ in range(n)]
    hydro_nb = [[] for _ in range(n)]
    skip = [False] * n
    group = DELOCALISED_GROUPS.get(name, set())
    for i, j, t in atoms.bonds.as_array():
        i, j, t = int(i), int(j), int(t)
        if t == 8:  # coordination bonds are not covalent neighbours
            continue
        if delocalised and (t in (5, 6, 7) or (atom_names[i] in group and atom_names[j] in group)):
            t = 4
        for a, b in ((i, j), (j, i)):
            if elements[b] == "H":
                hydro_nb[a].append(b)
            elif t in KEEP_BOND_TYPES or (delocalised and t == 4):
                heavy_nb[a].append((t, b))
            else:
                skip[a] = True
    records = []
    for c in range(n):
        if elements[c] == "H" or skip[c] or len(elements[c]) > 2:
            continue
        nb = sorted(heavy_nb[c])
        charge = charges[c]
        if delocalised:
            if not any(t == 4 for t, _ in nb):
                continue
            charge = 0
        origin = coords[c]
        if len(nb) >= 3:
            refs = [coords[b] for _, b in nb[:3]]
        elif len(nb) == 2:
            refs = [coords[nb[0][1]], coords[nb[1][1]], origin]
        elif len(nb) == 1:
            first = nb[0][1]
            others = sorted(b for _, b in heavy_nb[first] if b != c)
            refs = [coords[first], coords[first], coords[others[0]] if others else origin]
        else:
            refs = [origin, origin, origin]
        refs = np.array([r - origin for r in refs])
        hyd = np.array([coords[h] - origin for h in sorted(hydro_nb[c])]).reshape(-1, 3)
        orders = [t for t, _ in nb]
        if len(nb) >= 3 and len(hyd):
            sign = 1 if np.linalg.det(refs) > 0 else -1
            mirror = np.array([-1.0, 1.0, 1.0])
            records.append((elements[c], charge, sign, orders, refs, hyd))
            records.append((elements[c], charge, -sign, orders, refs * mirror, hyd * mirror))
        else:
            records.append((elements[c], charge, 0, orders, refs, hyd))
    return records


def encode(records):
    out = bytearray(b"FRAG" + struct.pack("<II", 1, len(records)))
    for element, charge, code, orders, refs, hyd in records:
        out += element.encode("ascii").ljust(2, b"\0")
        out += struct.pack("<bbB", charge, code, len(orders))
        out += bytes(orders)
        out += struct.pack("<B", len(hyd))
        out += struct.pack("<9f", *refs.reshape(-1))
        for h in hyd:
            out += struct.pack("<3f", *h)
    return bytes(out)


def main():
    import biotite
    import biotite.structure.info as info

    ccd_path = pathlib.Path(info.__file__).parent / "components.bcif"
    digest = hashlib.sha256(ccd_path.read_bytes()).hexdigest()[:16]
    records = []
    used = []
    for name in COMPONENTS:
        recs = component_records(info, name) + component_records(info, name, delocalised=True)
        if recs:
            used.append(name)
            records += recs
    # Only the last record of each key survives loading; drop the others.
    last = {}
    for rec in records:
        e, ch, co, o, _, _ = rec
        last[(e, ch, co, tuple(sorted(o)))] = rec
    records = list(last.values())
    data = encode(records)
    keys = set(last)
    provenance = (f"ideal coordinates of {len(used)} components of components.bcif of biotite "
                  f"{biotite.__version__} (sha256 {digest}), extracted {datetime.date.today().isoformat()}")

    ASSET.write_bytes(data)
    SOURCE.write_text(cpp_byte_array(
        ["Generated by tools/gen_fragments.py; do not edit. Same bytes as fragments.frag.",
         f"{provenance}; {len(records)} records, {len(keys)} distinct keys.",
         "Components: " + " ".join(used)],
        "assets/fragments.hpp", "fragments_frag", data))
    print(f"{len(records)} records, {len(keys)} distinct keys, {len(data)} bytes")
    print(provenance)


if __name__ == "__main__":
    main()
