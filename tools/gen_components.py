#!/usr/bin/env python3
"""Generate the compiled-in component chemistry table ("HTPL" asset) for hydrogen placement.

For a chosen set of components of the Chemical Component Dictionary that ships
with biotite (biotite/structure/info/components.bcif) it stores what placing
hydrogens needs and the atom names alone cannot tell: every heavy atom (name,
element, formal charge, ideal coordinates), every bond between heavy atoms with
its order and aromatic flag, and every hydrogen (name, the heavy atom that carries
it, coordinates: the dictionary's model coordinates, or its ideal ones when the
model is incomplete). The coordinates only serve to tell apart hydrogens of one
atom that have different names (HB2/HB3, HD21/HD22), so they are stored as
16-bit integers in hundredths of an Angstrom.

Which components: the standard amino acids and nucleotides, common modified
residues, caps, water, and frequent ligands, sugars, cofactors and buffer
molecules of crystal structures (COMPONENTS below). The whole dictionary
(49k components, 2.3M atoms) would take about 36 MB in this layout, about 17 MB compressed,
against 72 kB for this set of 313 components (10k atoms); residues outside
this table receive no hydrogens and a warning naming them.

Binary layout (little-endian), compressed as one zstd frame:
    "HTPL", u32 version (1), u32 component count, then per component:
    str name, u16 heavy count, u16 hydrogen count, u16 bond count, u8 flags
        (bit 0 amino acid, bit 1 nucleotide),
    heavy atoms:  str name, str element, i8 charge, 3 x i16 coordinates
    hydrogens:    str name, u16 heavy index, 3 x i16 coordinates
    bonds:        u16 i, u16 j, u8 order (1, 2, 3) + 8 when aromatic
  where str is a u8 length followed by ASCII bytes.

Writes
    src/assets/components.htpl.zst      the asset itself
    src/assets/components_data.cpp      the same bytes as a C++ array (what gets linked)

Rerun after upgrading biotite:  python3 tools/gen_components.py
Needs: biotite, numpy, and the `zstd` command-line tool.
"""

import datetime
import hashlib
import pathlib
import struct
import subprocess

import numpy as np

from embed import cpp_byte_array

ROOT = pathlib.Path(__file__).resolve().parents[1]
ASSET = ROOT / "src" / "assets" / "components.htpl.zst"
SOURCE = ROOT / "src" / "assets" / "components_data.cpp"

AMINO_ACIDS = [
    "ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE", "LEU", "LYS", "MET",
    "PHE", "PRO", "SER", "THR", "TRP", "TYR", "VAL",
    # modified and non-standard residues frequent in deposited entries
    "MSE", "SEP", "TPO", "PTR", "HYP", "MLY", "CSO", "KCX", "LLP", "PCA", "CME", "M3L", "OCS",
    "CSD", "NLE", "ABA", "AIB", "FME", "SAR", "SEC", "PYL", "CAS", "CSS", "CGU", "ALY", "MLZ",
    "DAL", "DLE", "DVA", "DPR", "DPN", "DSN", "DTH", "DLY", "DAR", "DGL", "DAS", "DGN", "DSG",
    "DCY", "DHI", "DIL", "DTR", "DTY", "ORN", "HIC", "TYS", "SCH", "CSX", "OMT", "MEN", "NEP",
]
NUCLEOTIDES = [
    "A", "C", "G", "U", "I", "DA", "DC", "DG", "DT", "DU", "DI",
    "PSU", "5MC", "5MU", "OMC", "OMG", "OMU", "1MA", "2MG", "M2G", "H2U", "7MG", "1MG", "4SU",
    "5BU", "CBR", "BRU", "A2M", "6MZ", "A23", "GTP", "GDP", "GMP", "CCC",
]
CAPS_AND_SOLVENT = ["ACE", "NME", "NH2", "FOR", "HOH", "DOD"]
LIGANDS = [
    # buffers, cryoprotectants, precipitants, small ions with hydrogens
    "NH3", "NH4", "MOH", "EOH", "ACT", "ACY", "FMT", "ACN", "DMS", "IPA", "EDO", "GOL", "PEG",
    "PG4", "PGE", "1PE", "P6G", "2PE", "PE4", "MPD", "MRD", "TRS", "EPE", "MES", "CIT", "FLC",
    "SO4", "PO4", "PI", "2HP", "NO3", "CO3", "BCT", "SCN", "CYN", "URE", "IMD", "BME", "DTT",
    "TAR", "TLA", "MLI", "SIN", "MAL", "FUM", "LAC", "PYR", "OXL", "AZI", "BOG", "LDA", "HEZ",
    "BU3", "POL", "PGO", "ETF", "TFA", "DIO", "CL", "BR", "IOD", "NA", "K", "MG", "CA", "ZN",
    "MN", "FE", "FE2", "CU", "CU1", "CO", "NI", "CD", "HG", "SR", "BA", "CS", "LI", "RB",
    "IRI", "SPM", "SPD", "PUT", "B3P", "CXS", "CPS", "NHE", "MPO", "HED", "MLA", "AKG", "ACH",
    # sugars
    "NAG", "NDG", "BMA", "MAN", "GAL", "GLA", "GLC", "BGC", "FUC", "FUL", "SIA", "XYS", "XYP",
    "GCS", "A2G", "NGA", "RAM", "RIB", "FRU", "SUC", "TRE", "MAL", "LAT", "BNG", "LMT", "CBI",
    # nucleotides, cofactors, metal clusters, prosthetic groups
    "ATP", "ADP", "AMP", "ANP", "ACP", "AGS", "APC", "GNP", "GSP", "GCP", "CTP", "UTP", "TTP",
    "UDP", "CMP", "5GP", "NAD", "NAI", "NAP", "NDP", "FAD", "FMN", "SAM", "SAH", "COA", "ACO",
    "PLP", "PMP", "HEM", "HEC", "HEA", "HAS", "CLA", "BCL", "SF4", "FES", "F3S", "B12", "MGD",
    "TPP", "BTN", "RET", "CHD", "CLR", "PLM", "OLA", "MYR", "STE", "PEE", "PC1", "CDL", "LHG",
    "UPL", "UNL", "H4B", "THF", "FOL", "MTX", "GSH", "GTT", "NCO", "BEN", "PHN", "IND", "IMP",
    "ORO", "U5P", "C5P", "G6P", "F6P", "FBP", "13P", "3PG", "2PG", "PEP", "G3P", "BPB", "HEQ",
    # ligands of the entries the project tests on
    "XN3", "BP5", "FK5", "7L7", "2PN", "B1Z",
]
COMPONENTS = list(dict.fromkeys(AMINO_ACIDS + NUCLEOTIDES + CAPS_AND_SOLVENT + LIGANDS))
ORDERS = {"SING": 1, "DOUB": 2, "TRIP": 3}


def text(s):
    b = s.encode("ascii")
    assert len(b) < 256
    return struct.pack("<B", len(b)) + b


def coord16(v):
    return [int(round(float(x) * 100)) for x in v]


def main():
    import biotite
    import biotite.structure.info as info
    import biotite.structure.io.pdbx as pdbx

    ccd_path = pathlib.Path(info.__file__).parent / "components.bcif"
    digest = hashlib.sha256(ccd_path.read_bytes()).hexdigest()[:16]
    block = pdbx.BinaryCIFFile.read(str(ccd_path))["components"]
    atoms, bonds, comps = block["chem_comp_atom"], block["chem_comp_bond"], block["chem_comp"]
    a_comp = atoms["comp_id"].as_array()
    a_name = atoms["atom_id"].as_array()
    a_el = atoms["type_symbol"].as_array()
    a_charge = atoms["charge"].as_array()
    xyz = np.stack([atoms[f"pdbx_model_Cartn_{k}_ideal"].as_array(np.float64) for k in "xyz"], axis=1)
    model = np.stack([atoms[f"model_Cartn_{k}"].as_array(np.float64) for k in "xyz"], axis=1)
    b_comp = bonds["comp_id"].as_array()
    b_1, b_2 = bonds["atom_id_1"].as_array(), bonds["atom_id_2"].as_array()
    b_order, b_arom = bonds["value_order"].as_array(), bonds["pdbx_aromatic_flag"].as_array()
    types = dict(zip(comps["id"].as_array(), (str(t).upper() for t in comps["type"].as_array())))

    atom_rows, bond_rows = {}, {}
    for i, c in enumerate(a_comp):
        atom_rows.setdefault(c, []).append(i)
    for i, c in enumerate(b_comp):
        bond_rows.setdefault(c, []).append(i)

    out = bytearray()
    used = []
    for comp in COMPONENTS:
        rows = atom_rows.get(comp)
        if not rows:
            continue
        # The model coordinates (taken from a deposited entry) name the hydrogens
        # of a CH2 as deposited entries do; the ideal coordinates of several
        # amino acids swap HB2/HB3 and the like, so they are only the fallback.
        pos = model[rows]
        if not np.all(np.isfinite(pos)):
            pos = xyz[rows]
        if not np.all(np.isfinite(pos)):
            pos = np.zeros_like(pos)
        pos = pos - pos.mean(axis=0)
        if np.abs(pos).max() > 320:
            continue
        names = [str(a_name[r]) for r in rows]
        elements = [str(a_el[r]).upper() for r in rows]
        heavy = [k for k in range(len(rows)) if elements[k] not in ("H", "D")]
        hyd = [k for k in range(len(rows)) if elements[k] in ("H", "D")]
        index = {names[k]: n for n, k in enumerate(heavy)}
        parent = {}
        heavy_bonds = []
        for b in bond_rows.get(comp, []):
            x, y = str(b_1[b]), str(b_2[b])
            kx, ky = names.index(x), names.index(y)
            order = ORDERS.get(str(b_order[b]), 1) + (8 if str(b_arom[b]) == "Y" else 0)
            if elements[kx] in ("H", "D") and y in index:
                parent[kx] = index[y]
            elif elements[ky] in ("H", "D") and x in index:
                parent[ky] = index[x]
            elif x in index and y in index:
                heavy_bonds.append((index[x], index[y], order))
        hyd = [k for k in hyd if k in parent]
        t = types.get(comp, "")
        flags = (1 if "PEPTIDE" in t else 0) | (2 if "DNA" in t or "RNA" in t else 0)
        rec = bytearray(text(comp))
        rec += struct.pack("<HHHB", len(heavy), len(hyd), len(heavy_bonds), flags)
        for k in heavy:
            rec += text(names[k]) + text(elements[k]) + struct.pack("<b3h", int(a_charge[rows[k]]), *coord16(pos[k]))
        for k in hyd:
            rec += text(names[k]) + struct.pack("<H3h", parent[k], *coord16(pos[k]))
        for x, y, o in heavy_bonds:
            rec += struct.pack("<HHB", x, y, o)
        out += rec
        used.append(comp)
    data = b"HTPL" + struct.pack("<II", 1, len(used)) + bytes(out)
    packed = subprocess.run(["zstd", "-19", "-q", "-c", "-"], input=data, check=True,
                            stdout=subprocess.PIPE).stdout
    provenance = (f"{len(used)} components of components.bcif of biotite {biotite.__version__} "
                  f"(sha256 {digest}), extracted {datetime.date.today().isoformat()}")
    ASSET.write_bytes(packed)
    SOURCE.write_text(cpp_byte_array(
        ["Generated by tools/gen_components.py; do not edit. Same bytes as components.htpl.zst.",
         provenance + f"; {len(data)} bytes before compression."],
        "assets/components.hpp", "components_htpl", packed))
    missing = [c for c in COMPONENTS if c not in used]
    print(f"{len(used)} components, {len(data)} bytes, {len(packed)} compressed; missing: {missing}")
    print(provenance)


if __name__ == "__main__":
    main()
