"""Masses, generalized-Born radii and scaling factors, and water models."""

import os

import pytest

import kalvane._kalvaner as k

KJ_PER_KCAL = 4.184


def test_masses_follow_the_element_of_each_name():
    element = pytest.importorskip("openmm.app.element")
    names = ["N", "CA", "OXT", "SG", "HB2", "FE", "ZN", "P"]
    symbols = ["N", "C", "O", "S", "H", "Fe", "Zn", "P"]
    masses = k.assign_masses(names)
    assert len(masses) == len(names)
    for m, sym in zip(masses, symbols):
        assert m == pytest.approx(element.get_by_symbol(sym).mass._value, abs=5e-2)
    assert k.assign_masses([]) == []


@pytest.mark.parametrize("names, bonds, radii", [
    (["N", "H", "CA", "HA"], [[0, 1], [2, 3]], [1.55, 1.3, 1.7, 1.2]),
    (["H"], [], [1.2]),
    (["ZN"], [], [1.5]),
    (["", "ca", "CL", "F", "O", "P", "SG"], [], [1.5, 1.5, 1.7, 1.5, 1.5, 1.85, 1.8]),
    (["HN", "NZ"], [(1, 0)], [1.3, 1.55]),           # either order, tuples accepted
    (["HX", ""], [(0, 1)], [1.2, 1.5]),               # an empty-named partner is not a nitrogen
])
def test_mbondi2_radii(names, bonds, radii):
    assert k.assign_mbondi2_radii(names, bonds) == pytest.approx(radii, rel=1e-6)


def test_mbondi2_rejects_bad_bonds():
    with pytest.raises(ValueError, match="Bond index 4 out of range for 2 atoms"):
        k.assign_mbondi2_radii(["N", "H"], [[0, 4]])
    with pytest.raises(TypeError, match="argument 'bonds'"):
        k.assign_mbondi2_radii(["N", "H"], [[0, 1, 2]])
    with pytest.raises(TypeError):
        k.assign_mbondi2_radii("NH", [])


def test_obc2_scaling_factors():
    names = ["ZN", "SG", "", "ca", "C", "F", "H", "N", "O", "P"]
    assert k.assign_obc2_scaling_factors(names) == pytest.approx(
        [0.8, 0.96, 0.8, 0.8, 0.72, 0.88, 0.85, 0.79, 0.85, 0.86], rel=1e-6)


@pytest.mark.parametrize("alias, canonical", [
    ("wat", "TIP3P"), ("HOH", "TIP3P"), ("sol", "TIP3P"), ("spc/e", "SPCE"), ("SPCE", "SPCE"),
    ("tip4p-ew", "TIP4PEW"), ("TIP4PEW", "TIP4PEW"),
])
def test_water_model_aliases(alias, canonical):
    w = k.get_water_model(alias, False)
    assert w["name"] == canonical
    assert list(w) == ["name", "atoms", "has_virtual_sites", "charges", "sigmas", "epsilons", "bonds", "angles",
                       "constraints"]
    assert set(w["charges"]) == set(w["sigmas"]) == set(w["epsilons"]) == set(w["atoms"])
    assert w["has_virtual_sites"] == (canonical == "TIP4PEW")
    assert sum(w["charges"].values()) == pytest.approx(0.0, abs=1e-5)


def test_water_model_rigid_and_unknown():
    rigid = k.get_water_model("TIP3P", True)
    f32 = lambda x: __import__("numpy").float32(x).item()  # noqa: E731
    assert rigid["bonds"] == [("O", "H1", f32(0.9572), 0.0), ("O", "H2", f32(0.9572), 0.0)]
    assert rigid["angles"] == [("H1", "O", "H2", f32(1.824218), 0.0)]
    flexible = k.get_water_model("TIP3P", False)
    assert flexible["constraints"] == rigid["constraints"]
    assert [b[3] for b in flexible["bonds"]] == [450.0, 450.0] and flexible["angles"][0][4] == 100.0
    with pytest.raises(ValueError) as e:
        k.get_water_model("TIP4P", False)
    assert str(e.value) == "Unknown water model: TIP4P"
    with pytest.raises(TypeError, match="argument 'rigid'"):
        k.get_water_model("TIP3P", 1)


@pytest.mark.parametrize("model, xml", [("TIP3P", "tip3p.xml"), ("SPCE", "spce.xml"), ("TIP4PEW", "tip4pew.xml")])
def test_water_models_agree_with_openmm_files(model, xml):
    """Charges, LJ parameters and geometry against OpenMM's water force fields (nm, kJ/mol)."""
    app = pytest.importorskip("openmm.app")
    path = os.path.join(os.path.dirname(app.__file__), "data", "amber14", xml)
    ff = k.load_forcefield(path)
    res = next(r for r in ff["residue_templates"] if r["name"] == "HOH")
    lj = {p["atom_type"]: p for p in ff["nonbonded_params"]}
    w = k.get_water_model(model, False)
    for atom in res["atoms"]:
        name = {"EPW": "M"}.get(atom["name"], atom["name"])
        assert w["charges"][name] == pytest.approx(atom["charge"], abs=1e-4)
        if name == "O":
            assert w["sigmas"]["O"] == pytest.approx(lj[atom["type"]]["sigma"] * 10, rel=1e-3)
            assert w["epsilons"]["O"] == pytest.approx(lj[atom["type"]]["epsilon"] / KJ_PER_KCAL, rel=1e-3)
    bond = ff["harmonic_bonds"][0]
    assert w["bonds"][0][2] == pytest.approx(bond["length"] * 10, rel=1e-4)
    angle = ff["harmonic_angles"][0]
    assert w["angles"][0][3] == pytest.approx(angle["angle"], rel=1e-4)
