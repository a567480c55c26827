"""Atom features and graphs of RDKit molecules for the compiled-in charge network.

`espaloma_features` turns one or more RDKit molecules into the arguments of
`assign_espaloma_charges`; `espaloma_charges` does both steps in one call and
returns the charges of each molecule.

Feature columns per atom (116, float32):

    0-99     one-hot of the atomic number (column = Z)
    100      total degree (bonded atoms including hydrogens)
    101      total valence
    102      explicit valence
    103      aromatic flag
    104      atomic mass (u)
    105-110  member of a ring of size 3, 4, 5, 6, 7, 8
    111-115  hybridisation one-hot: SP, SP2, SP3, SP3D, SP3D2 (all zero otherwise)

Hydrogens must be atoms of the molecule (``Chem.AddHs``): the network assigns a
charge to every atom it is given, so a molecule with implicit hydrogens would
have its hydrogen charges silently folded into nothing. Such molecules are
refused with a ValueError. RDKit is only needed for these two functions.
"""

from __future__ import annotations

from typing import Any, Sequence

import numpy as np

from . import _kalvaner

N_FEATURES = 116
_ONE_HOT = 100


def _rdkit():
    try:
        from rdkit import Chem
    except ImportError as exc:
        raise ImportError(
            "espaloma_features and espaloma_charges read RDKit molecules, and RDKit is not "
            "installed; install it with 'pip install rdkit'") from exc
    return Chem


def _as_molecules(molecules: Any, Chem: Any) -> tuple[list[Any], bool]:
    if isinstance(molecules, Chem.Mol):
        return [molecules], True
    if isinstance(molecules, (str, bytes)) or not isinstance(molecules, Sequence):
        try:
            molecules = list(molecules)
        except TypeError:
            raise TypeError("expected an RDKit Mol or a sequence of them, got "
                            f"{type(molecules).__name__}") from None
    mols = list(molecules)
    for i, m in enumerate(mols):
        if not isinstance(m, Chem.Mol):
            raise TypeError(f"molecule {i} is not an RDKit Mol (got {type(m).__name__})")
    return mols, False


_HYBRID_COLUMN: dict[Any, int] = {}


def _molecule_features(mol: Any, index: int, Chem: Any) -> np.ndarray:
    if not _HYBRID_COLUMN:
        for k, name in enumerate(("SP", "SP2", "SP3", "SP3D", "SP3D2")):
            _HYBRID_COLUMN[getattr(Chem.HybridizationType, name)] = 111 + k
    n = mol.GetNumAtoms()
    x = np.zeros((n, N_FEATURES), np.float32)
    try:
        from rdkit.rdBase import BlockLogs
        with BlockLogs():
            info = mol.GetRingInfo()
            info.NumRings()  # raises when rings were never perceived
            rings = info.AtomRings()
    except RuntimeError:  # ring perception, aromaticity and hybridisation come from sanitisation
        raise ValueError(f"molecule {index} is not sanitized (rdkit.Chem.SanitizeMol)") from None
    # One pass of RDKit calls per atom; the columns are then filled as arrays.
    z = np.empty(n, np.int64)
    scalars = np.empty((n, 5), np.float32)  # degree, valence, explicit valence, aromatic, mass
    hybrid = np.full(n, -1, np.int64)
    valence_type = getattr(Chem, "ValenceType", None)
    explicit = valence_type.EXPLICIT if valence_type is not None else None
    for i, atom in enumerate(mol.GetAtoms()):
        zi = atom.GetAtomicNum()
        if not 1 <= zi < _ONE_HOT:
            raise ValueError(f"molecule {index}: atom {i} has atomic number {zi}; "
                             f"the charge model covers 1-{_ONE_HOT - 1}")
        if atom.GetTotalNumHs(includeNeighbors=False) > 0:
            raise ValueError(f"molecule {index}: atom {i} ({atom.GetSymbol()}) carries implicit hydrogens; "
                             "add them as atoms first (rdkit.Chem.AddHs)")
        z[i] = zi
        ev = atom.GetValence(explicit) if explicit is not None else atom.GetExplicitValence()
        scalars[i] = (atom.GetTotalDegree(), atom.GetTotalValence(), ev,
                      atom.GetIsAromatic(), atom.GetMass())
        hybrid[i] = _HYBRID_COLUMN.get(atom.GetHybridization(), -1)
    rows = np.arange(n)
    x[rows, z] = 1.0
    x[:, 100:105] = scalars
    # Ring membership by size from the perceived rings (what Atom.IsInRingSize reads).
    for ring in rings:
        if 3 <= len(ring) <= 8:
            x[list(ring), 102 + len(ring)] = 1.0
    has_hybrid = hybrid >= 0
    x[rows[has_hybrid], hybrid[has_hybrid]] = 1.0
    return x


def espaloma_features(molecules: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, int, np.ndarray]:
    """Inputs of `assign_espaloma_charges` for one RDKit molecule or a sequence of them.

    Returns ``(features, senders, receivers, segment_ids, num_graphs, total_charges)``:
    float32 features (N, 116) with the atoms of all molecules concatenated in order;
    every bond as two directed edges (int64 senders and receivers, global atom
    indices); the molecule index of every atom (int64); the number of molecules;
    and each molecule's total charge, the sum of its formal charges (float32).
    Raises ValueError for implicit hydrogens or atoms outside Z = 1-99, TypeError
    for anything that is not an RDKit molecule.
    """
    Chem = _rdkit()
    mols, _ = _as_molecules(molecules, Chem)
    feats, senders, receivers, segments, totals = [], [], [], [], []
    offset = 0
    for g, mol in enumerate(mols):
        feats.append(_molecule_features(mol, g, Chem))
        n = mol.GetNumAtoms()
        if mol.GetNumBonds():
            pairs = np.array([(b.GetBeginAtomIdx(), b.GetEndAtomIdx()) for b in mol.GetBonds()], np.int64) + offset
            senders += [pairs[:, 0], pairs[:, 1]]
            receivers += [pairs[:, 1], pairs[:, 0]]
        segments.append(np.full(n, g, np.int64))
        totals.append(float(sum(a.GetFormalCharge() for a in mol.GetAtoms())))
        offset += n

    def cat(parts: list[np.ndarray], dtype: Any) -> np.ndarray:
        return np.concatenate(parts).astype(dtype, copy=False) if parts else np.zeros(0, dtype)

    features = np.concatenate(feats) if feats else np.zeros((0, N_FEATURES), np.float32)
    return (features, cat(senders, np.int64), cat(receivers, np.int64), cat(segments, np.int64), len(mols),
            np.asarray(totals, np.float32))


def espaloma_charges(molecules: Any, total_charges: Any = None) -> Any:
    """Partial charges (e) of one RDKit molecule or a sequence of them, in one call.

    `total_charges` overrides the net charge per molecule (a number for a single
    molecule, a sequence for several); by default it is the sum of the formal
    charges. Returns a float32 array of shape (atoms,) for a single molecule, a
    list of such arrays for a sequence.
    """
    Chem = _rdkit()
    mols, single = _as_molecules(molecules, Chem)
    x, s, r, seg, n_graphs, totals = espaloma_features(mols)
    if total_charges is not None:
        given = np.atleast_1d(np.asarray(total_charges, np.float32))
        if given.shape != (n_graphs,):
            raise ValueError(f"total_charges has {given.size} entries for {n_graphs} molecules")
        totals = given
    q = _kalvaner.assign_espaloma_charges(x, s, r, seg, n_graphs, totals)
    bounds = np.cumsum([0] + [m.GetNumAtoms() for m in mols])
    out = [q[bounds[i]:bounds[i + 1]].copy() for i in range(n_graphs)]
    return out[0] if single else out
