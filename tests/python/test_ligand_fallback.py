"""Ligands inside parse_structure under missing_residue_mode=GaffFallback: chemistry
from the component dictionary (compiled in, or a components.cif named by
KALVANE_COMPONENTS), GAFF2 types, charges from the charge model whose input
features are perceived from the graph alone, bonded terms from gaff2.dat.

References: RDKit's own perception for the features, antechamber's GAFF2 types for
dictionary ligands (tests/data/gaff2_types.tsv.gz), and the RDKit route of
kalvane.parameterize_ligand, whose energies the ligand tests compare with tleap's."""

import gzip
import logging
import os
from collections import Counter
from pathlib import Path

import numpy as np
import pytest
from MDAnalysisTests import datafiles  # noqa: F401  (locates the installed data folder)
from rdkit import Chem, RDLogger
from rdkit.Chem import AllChem

import kalvane
import kalvane._kalvaner as k
import kalvane._native as native
import mm_reference as R
from kalvane.charges import espaloma_charges, espaloma_features
from kalvane.ligands import molecule_arrays

RDLogger.DisableLog("rdApp.*")
MDA_DATA = Path(datafiles.__file__).parent / "data"
E43 = MDA_DATA / "4E43.pdb"
HC19 = MDA_DATA / "19hc.pdb.gz"
AMBER14 = [R.ff_file("amber14-all.xml"), R.ff_file("amber14", "tip3p.xml")]
REPO = Path(__file__).resolve().parents[2]
CHARGE_LISTS = [REPO / "tools" / "charge_data" / n for n in ("molecules.tsv", "molecules_extra.tsv")]
TYPES_REFERENCE = REPO / "tests" / "data" / "gaff2_types.tsv.gz"
# Dictionary SMILES (charged forms as the dictionary defines them) of 4E43's ligands.
E43_SMILES = {"GOL": "OCC(O)CO", "DMS": "CS(C)=O", "ACT": "CC(=O)[O-]", "BME": "OCCS"}


def _spec(**kw):
    base = dict(coord_format=k.CoordFormat.Full, parameterize_md=True, force_field=AMBER14,
                unit_system=k.UnitSystem.OpenMM, remove_solvent=False, include_hetatm=True, add_hydrogens=True,
                missing_residue_mode=k.MissingResidueMode.GaffFallback)
    base.update(kw)
    return k.OutputSpec(**base)


def _graph_features(mol):
    return native.ligand_charge_features(*molecule_arrays(mol))


# ------------------------------------------------------------------ features without RDKit


@pytest.mark.parametrize("smiles", [
    "O=c1cccc[nH]1",              # 2-pyridone: exocyclic C=O gives no electron, ring aromatic
    "O=c1cc[nH]c(=O)[nH]1",       # uracil
    "c1ccc2cccc-2cc1",            # azulene: aromatic only as a fused pair
    "C1CC2CCC1CC2",               # bicyclo[2.2.2]octane: three equivalent six-rings
    "CSc1ccccc1",                 # thioether S next to a ring: not conjugated
    "NC(=O)c1ccc[n+](C)c1",       # pyridinium, amide N (sp2)
    "CC(=O)OC", "CS(=O)(=O)N", "C[N+](=O)[O-]", "CC(=O)[O-]", "c1c[nH]c[nH+]1",
    "C=CC=CC#N", "O=C1C=CC(=O)C=C1", "c1ccc2ccccc2c1", "CP(=O)(O)O", "C1=CC=CC1",
])
def test_graph_features_equal_rdkit_features_on_hard_cases(smiles):
    mol = Chem.AddHs(Chem.MolFromSmiles(smiles))
    np.testing.assert_array_equal(_graph_features(mol), espaloma_features([mol])[0])


def test_graph_features_equal_rdkit_features_on_the_charge_set():
    """Every 20th molecule of the charge model's lists (drugs, dictionary ligands, pH 7
    forms): the perceived features equal RDKit's on all but the rarest chemistry
    (over all 23,980 molecules: 20 differ, fused systems of four or more rings and
    thiophene S-oxides)."""
    rows = [line.split("\t") for p in CHARGE_LISTS for line in open(p) if not line.startswith("#")]
    differing, total = [], 0
    for row in rows[::20]:
        mol = Chem.MolFromSmiles(row[3])
        if mol is None:
            continue
        mol = Chem.AddHs(mol)
        total += 1
        if not np.array_equal(_graph_features(mol), espaloma_features([mol])[0]):
            differing.append(row[0])
    assert total > 1100
    assert len(differing) <= max(2, total // 300), differing  # at most 1 in 300


def test_graph_charges_equal_rdkit_route_and_sum_to_the_formal_charge():
    for smiles in ("CC(=O)[O-]", "C[NH3+]", "NCC(=O)O", "O=C([O-])C[NH3+]", "c1ccncc1"):
        mol = Chem.AddHs(Chem.MolFromSmiles(smiles))
        ours = native.ligand_charges(*molecule_arrays(mol))
        theirs = espaloma_charges(mol)
        np.testing.assert_allclose(ours, theirs, atol=1e-6)
        assert float(ours.sum()) == pytest.approx(Chem.GetFormalCharge(mol), abs=1e-5)


def test_graph_features_refuse_elements_the_model_does_not_know():
    with pytest.raises(ValueError, match="Fe.*not trained"):
        native.ligand_charge_features([26, 8], [0, 0], [(0, 1)], [1])


# ------------------------------------------------------------------ 4E43 under GaffFallback


@pytest.fixture(scope="module")
def e43():
    return k.parse_structure(str(E43), _spec())


def _residues(r, name):
    names, rids, chains = r["atom_res_names"], r["atom_residue_ids"], r["chain_ids"]
    out = {}
    for i, n in enumerate(names):
        if n == name:
            out.setdefault((chains[i], int(rids[i])), []).append(i)
    return out


def _rdkit_instance(r, idx, smiles):
    """The residue's atoms (structure order) as an RDKit molecule, bond orders and
    charges from the dictionary SMILES."""
    xyz = r["coordinates"].reshape(-1, 3)
    lines = []
    for j, i in enumerate(idx):
        el = r["atom_elements"][i]
        lines.append(f"HETATM{j + 1:5d} {r['atom_names'][i]:<4s} LIG A   1    "
                     f"{xyz[i][0]:8.3f}{xyz[i][1]:8.3f}{xyz[i][2]:8.3f}  1.00  0.00          {el:>2s}")
    mol = Chem.MolFromPDBBlock("\n".join(lines) + "\nEND\n", removeHs=False, proximityBonding=True)
    template = Chem.AddHs(Chem.MolFromSmiles(smiles))
    mol = AllChem.AssignBondOrdersFromTemplate(template, mol)
    Chem.SanitizeMol(mol)
    return mol


def _terms(keys, params, idx, names):
    """Terms inside the residue as {atom names: params}."""
    local = {int(i): names[int(i)] for i in idx}
    out = {}
    for t, p in zip(keys, params):
        if all(int(a) in local for a in t):
            key = tuple(local[int(a)] for a in t)
            out[min(key, key[::-1])] = np.round(np.asarray(p, np.float64), 5).tolist()
    return out


def test_every_ligand_atom_of_4e43_gets_gaff2_parameters(e43, caplog):
    r = e43
    for name in E43_SMILES:
        residues = _residues(r, name)
        assert residues, name
        for idx in residues.values():
            assert all(r["atom_types"][i] for i in idx)
            assert all(r["epsilons"][i] > 0 or r["atom_types"][i] in ("ho", "hw", "hn") for i in idx)
            net = round(Chem.GetFormalCharge(Chem.MolFromSmiles(E43_SMILES[name])))
            assert float(r["charges"][idx].sum()) == pytest.approx(net, abs=1e-5)
    # Only the truncated C-terminal LYS C 7 stays without parameters (a polymer residue).
    untyped = {r["atom_res_names"][i] for i, t in enumerate(r["atom_types"]) if not t}
    assert untyped == {"LYS"} and r["num_skipped"] == 22


def _assert_equals_rdkit_route(r, name, parameter_file=None, smiles=None):
    """Types, charges and every bonded term of the first instance of `name` equal what
    kalvane.parameterize_ligand gives the same molecule read through RDKit."""
    idx = next(iter(_residues(r, name).values()))
    mol = _rdkit_instance(r, idx, smiles or E43_SMILES[name])
    ref = kalvane.parameterize_ligand(mol, parameter_file=parameter_file)
    names = list(r["atom_names"])
    assert [r["atom_types"][i] for i in idx] == list(ref["atom_types"])
    np.testing.assert_allclose(r["charges"][idx], ref["charges"], atol=1e-6)
    np.testing.assert_allclose(r["sigmas"][idx], ref["sigmas"], rtol=1e-6)
    np.testing.assert_allclose(r["epsilons"][idx], ref["epsilons"], rtol=1e-6)
    ref_names = {j: r["atom_names"][i] for j, i in enumerate(idx)}
    for key, pkey in (("bonds", "bond_params"), ("angles", "angle_params"), ("dihedrals", "dihedral_params"),
                      ("impropers", "improper_params"), ("pairs_14", "exception_14_params")):
        ours = _terms(r[key], r[pkey], idx, names)
        theirs = {}
        width = np.asarray(r[pkey]).shape[1] if np.asarray(r[pkey]).ndim == 3 else None
        for t, p in zip(ref[key], ref[pkey]):
            kk = tuple(ref_names[int(a)] for a in t)
            p = np.asarray(p, np.float64)
            if width is not None and p.shape[0] < width:  # torsion rows padded to the structure's width
                p = np.vstack([p, np.zeros((width - p.shape[0], 3))])
            theirs[min(kk, kk[::-1])] = np.round(p, 5).tolist()
        assert ours == theirs, key


@pytest.mark.parametrize("name", sorted(E43_SMILES))
def test_4e43_ligands_equal_the_rdkit_route_term_by_term(e43, name):
    _assert_equals_rdkit_route(e43, name)


def test_a_gaff2_force_field_xml_serves_the_pipeline_too(monkeypatch):
    """openmmforcefields' GAFF2 XML named by KALVANE_GAFF2_PARAMETERS: the same terms as
    parameterize_ligand reading that file."""
    from test_ligands import gaff_xml
    xml = gaff_xml()
    monkeypatch.setenv("KALVANE_GAFF2_PARAMETERS", str(xml))
    r = k.parse_structure(str(E43), _spec())
    for name in ("GOL", "ACT"):
        _assert_equals_rdkit_route(r, name, parameter_file=xml)


def test_4e43_with_ligands_goes_to_openmm(e43):
    """The hand-off to OpenMM of the whole system (protein from amber14, ligands from
    GAFF2): the ligand atoms keep their charges, and the energy of every force class
    equals that of the reference System built from the same arrays."""
    from kalvane.openmm import to_openmm
    from openmm import unit
    r = e43
    _, system, positions = to_openmm(r, units=k.UnitSystem.OpenMM)
    nb = next(f for f in system.getForces() if type(f).__name__ == "NonbondedForce")
    lig = [i for i, n in enumerate(r["atom_res_names"]) if n in E43_SMILES]
    q = np.array([nb.getParticleParameters(i)[0].value_in_unit(unit.elementary_charge) for i in lig])
    np.testing.assert_allclose(q, r["charges"][lig], atol=1e-6)
    ours = R.energies_by_force(system, positions)
    reference = R.energies_by_force(R.system_from_ours(r), positions)
    for name in ("HarmonicBondForce", "HarmonicAngleForce", "PeriodicTorsionForce", "NonbondedForce"):
        assert ours[name] == pytest.approx(reference[name], rel=1e-5, abs=1e-3), name
    # The ligands add bonded energy of their own: the same entry under SkipWarn has less.
    bare = k.parse_structure(str(E43), _spec(missing_residue_mode=k.MissingResidueMode.SkipWarn))
    e_bare = R.energies_by_force(R.system_from_ours(bare), positions)
    assert reference["HarmonicAngleForce"] > e_bare["HarmonicAngleForce"]


def test_acids_deprotonated_by_hydrogen_placement_carry_their_charge(testdata):
    """5h73: hydrogen placement at pH 7 leaves FMN's phosphate and orotate's carboxyl
    without their acidic protons; those oxygens carry the negative charges, and the
    orotate equals the RDKit route of the deprotonated molecule."""
    r = k.parse_structure(str(testdata / "structures" / "5h73.pdb"), _spec())
    for name, net in (("FMN", -2), ("ORO", -1)):
        idx = next(iter(_residues(r, name).values()))
        assert all(r["atom_types"][i] for i in idx)
        assert float(r["charges"][idx].sum()) == pytest.approx(net, abs=1e-5)
    fmn = next(iter(_residues(r, "FMN").values()))
    assert {r["atom_types"][i] for i in fmn if r["atom_names"][i] in ("O1P", "O2P", "O3P")} == {"o"}
    _assert_equals_rdkit_route(r, "ORO", smiles="O=C([O-])c1cc(=O)[nH]c(=O)[nH]1")


# ------------------------------------------------------------------ refusals


def test_heme_irons_are_refused_by_name():
    with pytest.raises(ValueError) as e:
        k.parse_structure(str(HC19), _spec())
    text = str(e.value)
    assert "HEM A 301" in text and "contains Fe" in text and "GAFF2 has no parameters" in text
    assert "include_hetatm=False" in text and "SkipWarn" in text


def test_missing_hydrogens_are_refused_with_the_fix():
    with pytest.raises(ValueError, match=r"GOL A 104\b.*has no hydrogens \(add_hydrogens=True places them\)"):
        k.parse_structure(str(E43), _spec(add_hydrogens=False))


def test_without_a_gaff2_file_the_refusal_says_where_to_get_one(monkeypatch, tmp_path):
    monkeypatch.setenv("KALVANE_GAFF2_PARAMETERS", str(tmp_path / "absent.dat"))
    with pytest.raises(ValueError, match="KALVANE_GAFF2_PARAMETERS names"):
        k.parse_structure(str(E43), _spec())


# ------------------------------------------------------------------ components.cif at run time


def _ccd_rows(comp_ids):
    import biotite.structure.info as info
    ccd = info.get_ccd()
    atoms = {key: ccd["chem_comp_atom"][key].as_array() for key in
             ("comp_id", "atom_id", "type_symbol", "charge", "pdbx_model_Cartn_x_ideal",
              "pdbx_model_Cartn_y_ideal", "pdbx_model_Cartn_z_ideal")}
    bonds = {key: ccd["chem_comp_bond"][key].as_array() for key in
             ("comp_id", "atom_id_1", "atom_id_2", "value_order", "pdbx_aromatic_flag")}
    out = {}
    for cid in comp_ids:
        a = {key: v[atoms["comp_id"] == cid] for key, v in atoms.items()}
        b = {key: v[bonds["comp_id"] == cid] for key, v in bonds.items()}
        out[cid] = (a, b)
    return out


def _write_components_cif(path, rows):
    """Dictionary blocks in the wwPDB text layout."""
    def q(v):
        v = str(v)
        return f'"{v}"' if (" " in v or "'" in v) else v
    text = []
    for cid, (a, b) in rows.items():
        text += [f"data_{cid}", "#", f"_chem_comp.id {cid}", "#", "loop_"]
        text += [f"_chem_comp_atom.{c}" for c in ("comp_id", "atom_id", "type_symbol", "charge",
                                                  "pdbx_model_Cartn_x_ideal", "pdbx_model_Cartn_y_ideal",
                                                  "pdbx_model_Cartn_z_ideal")]
        for i in range(len(a["atom_id"])):
            text.append(" ".join(q(a[c][i]) for c in ("comp_id", "atom_id", "type_symbol", "charge",
                                                       "pdbx_model_Cartn_x_ideal", "pdbx_model_Cartn_y_ideal",
                                                       "pdbx_model_Cartn_z_ideal")))
        text += ["#", "loop_"] + [f"_chem_comp_bond.{c}" for c in ("comp_id", "atom_id_1", "atom_id_2",
                                                                  "value_order", "pdbx_aromatic_flag")]
        for i in range(len(b["atom_id_1"])):
            text.append(" ".join(q(b[c][i]) for c in ("comp_id", "atom_id_1", "atom_id_2", "value_order",
                                                      "pdbx_aromatic_flag")))
        text.append("#")
    data = ("\n".join(text) + "\n").encode()
    if str(path).endswith(".gz"):
        data = gzip.compress(data)
    Path(path).write_bytes(data)


def _with_ligands(testdata, path, rows):
    """1l2y's first model with the components placed at their ideal coordinates 40 Å away."""
    lines = []
    for line in open(testdata / "structures" / "1l2y.pdb"):
        if line.startswith("ENDMDL"):
            break
        if line.startswith("ATOM"):
            lines.append(line.rstrip("\n"))
    serial = len(lines)
    for r, (cid, (a, _)) in enumerate(rows.items()):
        for i in range(len(a["atom_id"])):
            serial += 1
            x, y, z = (float(a[f"pdbx_model_Cartn_{c}_ideal"][i]) + 40.0 * (r + 1) for c in "xyz")
            lines.append(f"HETATM{serial:5d} {a['atom_id'][i]:<4s} {cid:>3s} B {101 + r:3d}    "
                         f"{x:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00          {a['type_symbol'][i]:>2s}")
    Path(path).write_text("\n".join(lines) + "\nEND\n")


def _reference_types():
    ref = {}
    with gzip.open(TYPES_REFERENCE, "rt") as f:
        for line in f:
            if not line.startswith("#"):
                ident, smiles, types = line.rstrip("\n").split("\t")
                ref[ident] = (smiles, types.split())
    return ref


@pytest.mark.parametrize("suffix", [".cif", ".cif.gz"])
def test_components_named_at_run_time_are_typed_like_antechamber(testdata, tmp_path, monkeypatch, suffix):
    """Dictionary ligands the compiled-in table does not hold (a sulfonamide acid and an
    arginine-like amidine), read from a components file: refused without it, typed with
    it, and their GAFF2 types are antechamber's (as multisets: equivalent atoms may swap)."""
    wanted = ["4A1", "3AR"]
    ref = _reference_types()
    rows = _ccd_rows(wanted)
    structure = tmp_path / "with_ligands.pdb"
    _with_ligands(testdata, structure, rows)
    spec = _spec(add_hydrogens=False)
    monkeypatch.delenv("KALVANE_COMPONENTS", raising=False)
    with pytest.raises(ValueError, match="no chemistry for 4A1 .*KALVANE_COMPONENTS"):
        k.parse_structure(str(structure), spec)
    comps = tmp_path / f"components{suffix}"
    _write_components_cif(comps, rows)
    monkeypatch.setenv("KALVANE_COMPONENTS", str(comps))
    r = k.parse_structure(str(structure), spec)
    for cid in wanted:
        idx = [i for i, n in enumerate(r["atom_res_names"]) if n == cid]
        assert len(idx) == len(rows[cid][0]["atom_id"])
        assert Counter(r["atom_types"][i] for i in idx) == Counter(ref[f"ccd:{cid}"][1]), cid
        net = int(sum(int(c) for c in rows[cid][0]["charge"]))
        assert float(r["charges"][idx].sum()) == pytest.approx(net, abs=1e-5)
    assert r["num_skipped"] == 0


def test_a_malformed_components_file_is_refused(testdata, tmp_path, monkeypatch):
    rows = _ccd_rows(["4A1"])
    structure = tmp_path / "with_ligand.pdb"
    _with_ligands(testdata, structure, rows)
    bad = tmp_path / "components.cif"
    _write_components_cif(bad, rows)
    text = bad.read_text().replace(" SING ", " QUAD ", 1)
    bad.write_text(text)
    monkeypatch.setenv("KALVANE_COMPONENTS", str(bad))
    with pytest.raises(ValueError, match="order 'QUAD'"):
        k.parse_structure(str(structure), _spec(add_hydrogens=False))
    monkeypatch.setenv("KALVANE_COMPONENTS", str(tmp_path / "absent.cif"))
    with pytest.raises(ValueError, match="KALVANE_COMPONENTS"):
        k.parse_structure(str(structure), _spec(add_hydrogens=False))


def test_skipwarn_still_leaves_ligands_without_parameters(caplog):
    with caplog.at_level(logging.WARNING, logger="kalvane.physics.md_params"):
        r = k.parse_structure(str(E43), _spec(missing_residue_mode=k.MissingResidueMode.SkipWarn))
    untyped = {r["atom_res_names"][i] for i, t in enumerate(r["atom_types"]) if not t}
    assert untyped == set(E43_SMILES) | {"LYS"}


def test_components_file_syntax_quoted_names_text_fields_and_single_rows(testdata, tmp_path, monkeypatch):
    """Quoted atom names (primes), a semicolon text field before the loops, and a
    one-atom component written as plain items instead of a loop."""
    seed = Path(__file__).resolve().parents[1] / "fuzz" / "corpus" / "fuzz_components" / "quoted_text_field.cif"
    ion = "\n".join(["data_IDX", "_chem_comp.id IDX", "_chem_comp_atom.comp_id IDX", "_chem_comp_atom.atom_id I",
                     "_chem_comp_atom.type_symbol I", "_chem_comp_atom.charge -1", "#", ""])
    comps = tmp_path / "components.cif"
    comps.write_text(seed.read_text().replace("data_LIG", "data_XMH").replace("LIG ", "XMH ") + ion)  # names no table has
    lines = [line.rstrip("\n") for line in open(testdata / "structures" / "1l2y.pdb") if line.startswith("ATOM")][:304]
    xyz = {"C1'": (40.0, 40.0, 40.0), "O1'": (41.41, 40.0, 40.0), "H1": (39.64, 41.03, 40.0),
           "H2": (39.64, 39.49, 40.89), "H3": (39.64, 39.49, 39.11), "HO1": (41.73, 40.9, 40.0)}
    for n, (name, (x, y, z)) in enumerate(xyz.items()):
        el = name[0]
        lines.append(f"HETATM{400 + n:5d} {name:<4s} XMH B 201    {x:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00          {el:>2s}")
    lines.append(f"HETATM{410:5d}  I   IDX B 202    {60.0:8.3f}{60.0:8.3f}{60.0:8.3f}  1.00  0.00           I")
    path = tmp_path / "moh.pdb"
    path.write_text("\n".join(lines) + "\nEND\n")
    monkeypatch.setenv("KALVANE_COMPONENTS", str(comps))
    r = k.parse_structure(str(path), _spec(add_hydrogens=False))
    moh = [i for i, n in enumerate(r["atom_res_names"]) if n == "XMH"]
    assert [r["atom_types"][i] for i in moh] == ["c3", "oh", "h1", "h1", "h1", "ho"]
    assert float(r["charges"][moh].sum()) == pytest.approx(0.0, abs=1e-5)
    iod = [i for i, n in enumerate(r["atom_res_names"]) if n == "IDX"]  # a name no template has
    assert [r["atom_types"][i] for i in iod] == ["i"] and float(r["charges"][iod[0]]) == pytest.approx(-1.0)


def test_hydrogens_and_types_of_a_ligand_known_only_to_the_components_file(tmp_path, monkeypatch):
    """1a28's progesterone (STR) is not compiled in: with KALVANE_COMPONENTS naming its
    dictionary block, hydrogen placement gives it its hydrogens and GAFF typing its
    types, which are those antechamber gives the same molecule (as a multiset)."""
    from test_ligands import antechamber_types
    rows = _ccd_rows(["STR"])
    comps = tmp_path / "str.cif"
    _write_components_cif(comps, rows)
    monkeypatch.setenv("KALVANE_COMPONENTS", str(comps))
    r = k.parse_structure(str(MDA_DATA / "1a28.pdb.gz"), _spec())
    copies = _residues(r, "STR")
    assert len(copies) == 2
    idx = next(iter(copies.values()))
    assert len(idx) == len(rows["STR"][0]["atom_id"])  # every dictionary hydrogen placed
    assert float(r["charges"][idx].sum()) == pytest.approx(0.0, abs=1e-5)
    mol = _rdkit_instance(r, idx, "CC(=O)C1CCC2C3CCC4=CC(=O)CCC4(C)C3CCC12C")
    assert Counter(r["atom_types"][i] for i in idx) == Counter(antechamber_types(mol, tmp_path))
