"""CA traces of structure files for structural alignment.

One function serves every caller (``kalvane tmalign`` and ``tm_align_all``), so a
file gives the same trace wherever it is aligned: the first model, one chain (the
one named, else the first chain that has a CA atom), one CA per residue.
"""

import numpy as np

from . import _kalvaner as _k
from ._native import structure_format

_READERS = {"pdb": _k.parse_pdb, "mmcif": _k.parse_mmcif, "pqr": _k.parse_pqr}

# One-letter codes of the residue names a trace reports; anything else is "X".
ONE_LETTER = {
    "ALA": "A", "ARG": "R", "ASN": "N", "ASP": "D", "CYS": "C", "GLN": "Q", "GLU": "E", "GLY": "G",
    "HIS": "H", "ILE": "I", "LEU": "L", "LYS": "K", "MET": "M", "PHE": "F", "PRO": "P", "SER": "S",
    "THR": "T", "TRP": "W", "TYR": "Y", "VAL": "V", "MSE": "M", "SEC": "U", "PYL": "O",
    "HID": "H", "HIE": "H", "HIP": "H", "HSD": "H", "HSE": "H", "HSP": "H", "CYX": "C", "CYM": "C",
    "ASH": "D", "GLH": "E", "LYN": "K",
}


def read_atoms(path):
    """The reader dict of a PDB, mmCIF or PQR file (plain or .gz, chosen by name)."""
    reader = _READERS.get(structure_format(path))
    if reader is None:
        raise ValueError(f"{path}: not a PDB, mmCIF or PQR file")
    return reader(path)


def first_model_end(d):
    """Number of leading atoms of a reader dict that form its first model.

    With a per-atom model column that is where the model number first changes.
    Without one (parse_mmcif returns all models one after another), a second model
    is recognised where the (chain, residue, atom name) sequence of the atoms so far
    starts over completely, or else where its first 20 keys start over (models of
    NMR entries can differ by an atom or two)."""
    n = d["num_atoms"]
    if n == 0:
        return 0
    models = d.get("model_ids", d.get("model"))
    if models is not None:
        models = np.asarray(models)
        change = np.flatnonzero(models != models[0])
        return int(change[0]) if len(change) else n
    keys = list(zip(d["chain_ids"], d["res_ids"], d["atom_names"]))
    first = keys[0]
    starts = [m for m in range(1, n) if keys[m] == first]
    for m in starts:
        if m <= n // 2 and n % m == 0 and all(keys[k:k + m] == keys[:m] for k in range(m, n, m)):
            return m
    for m in starts:
        if m >= 20 and keys[m:m + 20] == keys[:20]:
            return m
    return n


def ca_trace_of_atoms(d, chain=None, where="structure"):
    """(coordinates float32 (n, 3), residue names, chain) of one chain's CA atoms in a reader dict.

    First model; the chain named by `chain` (author id, or an mmCIF label id that no
    author chain has), else the first chain with a CA atom; one
    CA per residue, the first of its alternate locations; calcium ions (also named CA)
    are not residues. ValueError, starting with
    `where`, when there is no such CA."""
    end = first_model_end(d)
    # Chains are named by author id (what PDB files, papers and archive pages use); an
    # mmCIF label id is accepted when no author chain has that name.
    chains = d.get("auth_chain_ids", d["chain_ids"])[:end]
    if chain is not None and chain not in chains and chain in d["chain_ids"][:end]:
        chains = d["chain_ids"][:end]
    # Alpha carbons: atoms named CA that are carbon (a calcium ion is named CA too).
    elements = d["elements"][:end]
    names = ["CA" if a == "CA" and e in ("C", "") else "" for a, e in zip(d["atom_names"][:end], elements)]
    if chain is None:
        chain = next((c for c, a in zip(chains, names) if a == "CA"), None)
        if chain is None:
            raise ValueError(f"{where}: no CA atoms")
    xyz = np.asarray(d["coords"], dtype=np.float32).reshape(-1, 3)
    res_ids = d["res_ids"]
    icodes = d.get("insertion_codes")
    keep = []
    for i in range(end):
        if chains[i] != chain or names[i] != "CA":
            continue
        if keep and res_ids[keep[-1]] == res_ids[i]:
            if icodes is not None:
                if icodes[keep[-1]] == icodes[i]:
                    continue  # an alternate location of the same residue
            elif float(np.linalg.norm(xyz[i] - xyz[keep[-1]])) < 2.0:
                # Without insertion codes: an alternate location sits within 2 A of
                # the first, the CA of a residue with an insertion code about 3.8 A away.
                continue
        keep.append(i)
    if not keep:
        raise ValueError(f"{where}: no CA atoms in chain {chain!r} "
                         f"(chains: {', '.join(sorted(set(chains))) or 'none'})")
    coords = np.ascontiguousarray(xyz[keep], dtype=np.float32)
    return coords, [d["res_names"][i] for i in keep], chain


def structure_ca_trace(path, chain=None):
    """(coordinates float32 (n, 3), residue names, chain) of a structure file; see ca_trace_of_atoms."""
    return ca_trace_of_atoms(read_atoms(path), chain, where=path)


def system_ca_trace(system):
    """CA coordinates float32 (n, 3) of an AtomicSystem (a FoldComp entry), atoms with mask > 0."""
    xyz = np.asarray(system.coordinates, dtype=np.float32).reshape(-1, 3)
    mask = np.asarray(system.atom_mask).reshape(-1)
    idx = [i for i, a in enumerate(system.atom_names) if a == "CA" and mask[i] > 0]
    return np.ascontiguousarray(xyz[idx])
