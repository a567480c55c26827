"""The exported layout vocabularies (residue_types, atom37_names, atom14_names) against what
parse_structure returns, with gemmi reading the same files as the independent reference."""

import gemmi
import numpy as np
import pytest

import kalvane as k

WIDTH = {"Atom37": 37, "Atom14": 14, "BackboneOnly": 4}


def test_constants_are_immutable_tuples_of_names():
    assert isinstance(k.residue_types, tuple) and len(k.residue_types) == 21
    assert k.residue_types[-1] == "UNK" and len(set(k.residue_types)) == 21
    assert isinstance(k.atom37_names, tuple) and len(k.atom37_names) == 37
    assert len(set(k.atom37_names)) == 37 and k.atom37_names[:3] == ("N", "CA", "C")
    assert isinstance(k.atom14_names, tuple) and len(k.atom14_names) == 21
    for code, row in enumerate(k.atom14_names):
        assert isinstance(row, tuple) and len(row) == 14
        named = [n for n in row if n]
        # every named 14-slot atom has a 37-slot column, and no residue type names an atom twice
        assert set(named) <= set(k.atom37_names) and len(named) == len(set(named))
        # empty slots only at the end of a row
        assert list(row) == named + [""] * (14 - len(named)), k.residue_types[code]
    assert k.atom14_names[-1] == ("",) * 14  # UNK places no atom in the 14-slot layout
    for name in ("residue_types", "atom37_names", "atom14_names"):
        assert name in k.__all__


def test_constants_come_from_the_engine_tables():
    tables = k._native.layout_tables()
    assert tables["residue_types"] == k.residue_types
    assert tables["atom37_names"] == k.atom37_names
    assert tables["atom14_names"] == k.atom14_names
    assert len(tables["residue_letters"]) == 21 and tables["residue_letters"][-1] == "X"
    assert k._native.layout_tables() is not tables  # a fresh dict per call
    with pytest.raises(TypeError):
        k._native.layout_tables(1)


def _reference_residues(path):
    """gemmi's residues of the first model by (chain name, residue number); residues
    sharing a number through insertion codes are left out (the layouts number residues
    without the code)."""
    by_key = {}
    for chain in gemmi.read_structure(str(path))[0]:
        for res in chain:
            by_key.setdefault((chain.name, res.seqid.num), []).append(res)
    return {key: rs[0] for key, rs in by_key.items() if len(rs) == 1}


@pytest.mark.parametrize("name", ["1aki.pdb", "1gya.pdb", "5ugo.pdb", "1igy.pdb"])
@pytest.mark.parametrize("layout", ["Atom37", "Atom14", "BackboneOnly"])
def test_slots_hold_the_atoms_the_names_say(testdata, name, layout):
    """Every slot is filled exactly when the reference residue has an atom of the slot's
    name, at that atom's position, and aatype names the residue's type."""
    path = testdata / "structures" / name
    s = k.parse_structure(str(path), k.OutputSpec(coord_format=getattr(k.CoordFormat, layout), models=[1]))
    width = WIDTH[layout]
    n = len(s["aatype"])
    xyz = s["coordinates"].reshape(n, width, 3)
    mask = s["atom_mask"].reshape(n, width)
    polymer_chains = sorted({c for c, t in zip(s["chain_ids"], s["molecule_type"]) if t == 0})
    reference = _reference_residues(path)
    compared = atoms = 0
    for i in range(n):
        res = reference.get((polymer_chains[s["chain_index"][i]], int(s["residue_index"][i])))
        if res is None:
            continue
        compared += 1
        code = int(s["aatype"][i])
        assert k.residue_types[code] == (res.name if res.name in k.residue_types[:20] else "UNK")
        names = {"Atom37": k.atom37_names, "Atom14": k.atom14_names[code],
                 "BackboneOnly": ("N", "CA", "C", "O")}[layout]
        present = {}
        for atom in res:
            present.setdefault(atom.name, []).append(atom)
        for slot, atom_name in enumerate(names):
            assert bool(mask[i, slot]) == (atom_name in present), (res.name, res.seqid.num, atom_name)
            if len(present.get(atom_name, ())) == 1:  # alternate locations: the layout keeps one
                p = present[atom_name][0].pos
                np.testing.assert_allclose(xyz[i, slot], [p.x, p.y, p.z], atol=1e-3)
                atoms += 1
    assert compared >= 0.95 * n and atoms >= 2 * n


def test_backbone_and_atom14_columns_agree_with_atom37(testdata):
    """The same atom sits at the same position in every layout, found through the names."""
    path = str(testdata / "structures" / "1aki.pdb")
    grids = {}
    for layout, width in WIDTH.items():
        s = k.parse_structure(path, k.OutputSpec(coord_format=getattr(k.CoordFormat, layout)))
        n = len(s["aatype"])
        grids[layout] = (s["aatype"], s["coordinates"].reshape(n, width, 3), s["atom_mask"].reshape(n, width))
    aatype, xyz37, mask37 = grids["Atom37"]
    col = {name: j for j, name in enumerate(k.atom37_names)}
    _, xyz_bb, mask_bb = grids["BackboneOnly"]
    for slot, name in enumerate(("N", "CA", "C", "O")):
        np.testing.assert_array_equal(xyz_bb[:, slot], xyz37[:, col[name]])
        np.testing.assert_array_equal(mask_bb[:, slot], mask37[:, col[name]])
    _, xyz14, mask14 = grids["Atom14"]
    for i, code in enumerate(aatype):
        for slot, name in enumerate(k.atom14_names[code]):
            if name:
                assert mask14[i, slot] == mask37[i, col[name]]
                np.testing.assert_array_equal(xyz14[i, slot], xyz37[i, col[name]])
            else:
                assert mask14[i, slot] == 0
