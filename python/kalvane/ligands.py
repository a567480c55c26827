"""Small molecules as users bring them (RDKit molecules): GAFF2 atom types."""

from . import _native


def _require_rdkit():
    try:
        from rdkit import Chem
    except ImportError as exc:  # pragma: no cover - rdkit is a test dependency
        raise ImportError("kalvane.gaff_types needs RDKit: pip install rdkit") from exc
    return Chem


def molecule_arrays(mol):
    """Atomic numbers, formal charges, bonds and Kekulé bond orders of an RDKit molecule.

    Hydrogens must be atoms of the molecule (``Chem.AddHs``): GAFF2 types depend on
    them, and a molecule with implicit hydrogens is refused rather than typed wrongly.
    """
    Chem = _require_rdkit()
    implicit = [a.GetIdx() for a in mol.GetAtoms() if a.GetTotalNumHs(includeNeighbors=False) > 0]
    if implicit:
        raise ValueError(
            f"atoms {implicit[:5]} carry implicit hydrogens; add them as atoms first with Chem.AddHs(mol)")
    kekule = Chem.Mol(mol)
    Chem.Kekulize(kekule, clearAromaticFlags=True)
    z = [a.GetAtomicNum() for a in kekule.GetAtoms()]
    q = [a.GetFormalCharge() for a in kekule.GetAtoms()]
    bonds, orders = [], []
    for b in kekule.GetBonds():
        order = b.GetBondTypeAsDouble()
        if order not in (1.0, 2.0, 3.0):
            raise ValueError(f"bond {b.GetIdx()} ({b.GetBeginAtomIdx()}-{b.GetEndAtomIdx()}) has order "
                             f"{b.GetBondType()}; only single, double and triple bonds can be typed")
        bonds.append((b.GetBeginAtomIdx(), b.GetEndAtomIdx()))
        orders.append(int(order))
    return z, q, bonds, orders


def gaff_types(mol):
    """GAFF2 atom types of an RDKit molecule with explicit hydrogens, one str per atom."""
    return _native.gaff2_types(*molecule_arrays(mol))
