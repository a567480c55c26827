"""GAFF typing and generic small-molecule parameters, cross-checked against the
connectivity and aromaticity RDKit perceives for embedded 3D molecules."""

import numpy as np
import pytest

from kalvane import _kalvaner as k

Chem = pytest.importorskip("rdkit.Chem")
AllChem = pytest.importorskip("rdkit.Chem.AllChem")

# (sigma nm, epsilon kJ/mol) of the types the typer produces
TABLE = {
    "c1": (0.339967, 0.87864), "c2": (0.339967, 0.359824), "c3": (0.339967, 0.45773), "ca": (0.339967, 0.359824),
    "n": (0.325, 0.71128), "n3": (0.325, 0.71128), "nh": (0.325, 0.71128), "o": (0.295992, 0.87864),
    "os": (0.300001, 0.71128), "hc": (0.264953, 0.065689), "hn": (0.106908, 0.065689), "ho": (0.0, 0.0),
    "ha": (0.259964, 0.06276), "s": (0.356359, 1.046), "f": (0.311815, 0.255224), "cl": (0.347094, 1.10876),
    "br": (0.359923, 1.75728), "p5": (0.374177, 0.8368),
}

# The same types as published in the GAFF 1.81 parameter file (May 2017):
# R*/2 in Angstrom and the well depth in kcal/mol.
PUBLISHED = {
    "c1": (1.9080, 0.2100), "c2": (1.9080, 0.0860), "c3": (1.9080, 0.1094), "ca": (1.9080, 0.0860),
    "n": (1.8240, 0.1700), "n3": (1.8240, 0.1700), "nh": (1.8240, 0.1700), "o": (1.6612, 0.2100),
    "os": (1.6837, 0.1700), "hc": (1.4870, 0.0157), "hn": (0.6000, 0.0157), "ho": (0.0, 0.0),
    "ha": (1.4590, 0.0150), "s": (2.0000, 0.2500), "f": (1.75, 0.061), "cl": (1.948, 0.265),
    "br": (2.02, 0.420), "p5": (2.1000, 0.2000),
}


def test_lj_table_matches_published_gaff_values():
    for t, (r_half, depth) in PUBLISHED.items():
        sigma, eps = TABLE[t]
        assert sigma == pytest.approx(2 * r_half / 2 ** (1 / 6) / 10, abs=1e-6), t
        assert eps == pytest.approx(4.184 * depth, abs=1e-6), t


def test_lj_table_matches_installed_gaff_parameter_file():
    """Where AmberTools is installed (tools requirements), read its GAFF file directly."""
    import pathlib
    import sys
    path = pathlib.Path(sys.prefix) / "dat" / "leap" / "parm" / "gaff.dat"
    if not path.exists():
        pytest.skip("AmberTools' gaff.dat not installed")
    lines = path.read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("MOD4"))
    found = {}
    for line in lines[start + 1:]:
        fields = line.split()
        if not fields or line.startswith("END"):
            break
        found[fields[0]] = (float(fields[1]), float(fields[2]))
    for t in TABLE:
        assert found[t] == PUBLISHED[t], t


def embed(smiles):
    mol = Chem.AddHs(Chem.MolFromSmiles(smiles))
    assert AllChem.EmbedMolecule(mol, randomSeed=11) == 0
    AllChem.MMFFOptimizeMolecule(mol)
    coords = mol.GetConformer().GetPositions().astype(np.float32)
    elements = [a.GetSymbol() for a in mol.GetAtoms()]
    return mol, coords, elements


def expected_types(mol):
    """The typing rules applied to RDKit's own graph and aromaticity."""
    first = []
    for a in mol.GetAtoms():
        e, deg = a.GetSymbol().upper(), a.GetDegree()
        t = {"CL": "cl", "BR": "br", "H": "hc", "F": "f", "S": "s", "P": "p5"}.get(e)
        if e == "C":
            t = "ca" if a.GetIsAromatic() else {2: "c1", 3: "c2"}.get(deg, "c3")
        elif e == "N":
            t = "n" if deg in (1, 2) else "n3"
        elif e == "O":
            t = "o" if deg == 1 else "os"
        first.append(t)
    out = list(first)
    for a in mol.GetAtoms():
        i, nbrs = a.GetIdx(), [n.GetIdx() for n in a.GetNeighbors()]
        if a.GetSymbol() == "H" and nbrs:
            out[i] = {"o": "ho", "os": "ho", "n": "hn", "ca": "ha"}.get(first[nbrs[0]], "hc")
        elif a.GetSymbol() == "N" and any(first[j] == "ca" for j in nbrs):
            out[i] = "nh"
    return out


MOLECULES = ["CO", "c1ccccc1", "Nc1ccccc1", "O", "Oc1ccccc1", "Cc1ccccc1", "CCO", "CC(=O)O", "c1ccncc1",
             "C#N", "ClCCBr", "FC(F)(F)S", "CC=CC", "OP(=O)(O)O"]


@pytest.mark.parametrize("smiles", MOLECULES)
def test_types_follow_rdkit_connectivity(smiles):
    mol, coords, elements = embed(smiles)
    want = expected_types(mol)
    assert k.assign_gaff_atom_types(coords, elements) == want
    # the list form of the coordinates gives the same answer
    assert k.assign_gaff_atom_types(coords.tolist(), elements) == want

    r = k.parameterize_molecule(coords, elements)
    assert list(r) == ["num_parameterized", "num_skipped", "atom_types", "charges", "sigmas", "epsilons",
                       "bonds", "bond_params", "angles", "dihedrals", "nonbonded_exceptions"]
    assert r["atom_types"] == want and r["num_parameterized"] == len(want) and r["num_skipped"] == 0
    np.testing.assert_array_equal(r["charges"], np.zeros(len(want), np.float32))
    np.testing.assert_array_equal(r["sigmas"], np.array([TABLE[t][0] for t in want], np.float32))
    np.testing.assert_array_equal(r["epsilons"], np.array([TABLE[t][1] for t in want], np.float32))
    bonds = {frozenset((b.GetBeginAtomIdx(), b.GetEndAtomIdx())) for b in mol.GetBonds()}
    assert r["bonds"].dtype == np.uint64 and {frozenset(map(int, b)) for b in r["bonds"]} == bonds
    np.testing.assert_array_equal(r["bond_params"], np.tile(np.float32([0.15, 300.0]), (len(bonds), 1)))
    n_angles = sum(a.GetDegree() * (a.GetDegree() - 1) // 2 for a in mol.GetAtoms())
    assert r["angles"].shape == (n_angles, 3)
    torsions = {(b.GetBeginAtomIdx(), b.GetEndAtomIdx()) for b in mol.GetBonds()}
    n_dihedrals = sum((mol.GetAtomWithIdx(i).GetDegree() - 1) * (mol.GetAtomWithIdx(j).GetDegree() - 1)
                      for i, j in torsions)
    # three-membered rings would make i == l; none of these molecules has one
    assert r["dihedrals"].shape == (n_dihedrals, 4)
    assert r["nonbonded_exceptions"] == []


def test_spec_examples_and_untyped_atoms():
    # aniline: N first n3 (three neighbours), then nh; its hydrogens stay hc
    mol, coords, elements = embed("Nc1ccccc1")
    types = k.assign_gaff_atom_types(coords, elements)
    n_idx = elements.index("N")
    assert types[n_idx] == "nh"
    assert [types[n.GetIdx()] for n in mol.GetAtomWithIdx(n_idx).GetNeighbors() if n.GetSymbol() == "H"] == ["hc"] * 2
    # isolated atoms: chlorine is typed, sodium is not (and is counted as skipped)
    far = np.array([[0, 0, 0], [10, 0, 0]], np.float32)
    assert k.assign_gaff_atom_types(far, ["Cl", "NA"]) == ["cl", None]
    r = k.parameterize_molecule(far, ["Cl", "NA"])
    assert (r["num_parameterized"], r["num_skipped"], r["atom_types"]) == (1, 1, ["cl", ""])
    assert r["sigmas"][1] == 0 and r["epsilons"][1] == 0
    assert r["bonds"].shape == (0, 2) and r["angles"].shape == (0, 3) and r["dihedrals"].shape == (0, 4)


def test_errors():
    with pytest.raises(ValueError) as err:
        k.parameterize_molecule([[0, 0, 0], [1, 0, 0], [2, 0, 0]], ["C", "C"])
    assert str(err.value) == ("Parameterization failed: Missing residue template: "
                              "Coordinate/element count mismatch: 3 vs 2")
    with pytest.raises(ValueError, match="^Coordinates must be 3D points$"):
        k.assign_gaff_atom_types([[0, 0]], ["C"])
    with pytest.raises(ValueError, match="^Numpy array must be Nx3$"):
        k.parameterize_molecule(np.zeros((2, 2), np.float32), ["C", "C"])
    with pytest.raises(TypeError, match="^Expected list of lists or numpy array for coordinates$"):
        k.assign_gaff_atom_types(np.zeros((2, 3)), ["C", "C"])
    with pytest.raises(TypeError, match="^argument 'elements': a str cannot be taken as a sequence"):
        k.assign_gaff_atom_types([[0, 0, 0]], "C")
    with pytest.raises(TypeError, match="^argument 'bond_tolerance': "):
        k.parameterize_molecule([[0, 0, 0]], ["C"], "1.3")


def test_pipeline_gaff_types(testdata, write_file):
    # first model of an NMR structure with hydrogens
    lines = []
    for line in open(testdata / "structures" / "1l2y.pdb"):
        if line.startswith("ENDMDL"):
            break
        if line.startswith("ATOM"):
            lines.append(line)
    path = write_file("trpcage.pdb", "".join(lines) + "END\n")
    atoms = k.parse_pdb(path)
    want = k.assign_gaff_atom_types(np.asarray(atoms["coordinates"], np.float32).reshape(-1, 3), atoms["elements"])
    out = k.parse_structure(path, k.OutputSpec(coord_format=k.CoordFormat.Full, force_field="GAFF"))
    assert out["atom_types"] == want
    assert set(want) >= {"c3", "ca", "hc", "n3", "o"}
    with pytest.raises(ValueError, match="^Force field parsing failed: "):
        k.parse_structure(path, k.OutputSpec(force_field="gaff", parameterize_md=True))
