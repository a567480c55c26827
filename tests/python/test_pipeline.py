"""parse_structure, OutputSpec and project_to_mpnn_batch on real structures.

Layouts, masks and features are checked against an independent construction
from gemmi's readers, biotite's Chemical Component Dictionary and NumPy.
"""

import inspect
import logging
import shutil

import numpy as np
import pytest

import kalvane._kalvaner as k

gemmi = pytest.importorskip("gemmi")
info = pytest.importorskip("biotite.structure.info")

ATOM37 = ("N CA C CB O CG CG1 CG2 OG OG1 SG CD CD1 CD2 ND1 ND2 OD1 OD2 SD CE CE1 CE2 CE3 NE NE1 "
          "NE2 OE1 OE2 CH2 NH1 NH2 OH CZ CZ2 CZ3 NZ OXT").split()
SLOT37 = {n: i for i, n in enumerate(ATOM37)}
RESTYPES = "ALA ARG ASN ASP CYS GLN GLU GLY HIS ILE LEU LYS MET PHE PRO SER THR TRP TYR VAL".split()
ALIASES = {"HSD": "HIS", "HSE": "HIS", "HSP": "HIS", "HID": "HIS", "HIE": "HIS", "HIP": "HIS",
           "ASH": "ASP", "GLH": "GLU", "LYN": "LYS", "CYX": "CYS", "CYM": "CYS"}
PEPTIDE_LINKING = {t.upper() for t in (
    "PEPTIDE LINKING", "L-PEPTIDE LINKING", "D-PEPTIDE LINKING", "L-PEPTIDE NH3 AMINO TERMINUS",
    "D-PEPTIDE NH3 AMINO TERMINUS", "L-PEPTIDE COOH CARBOXY TERMINUS", "D-PEPTIDE COOH CARBOXY TERMINUS",
    "L-BETA-PEPTIDE, C-GAMMA LINKING", "D-BETA-PEPTIDE, C-GAMMA LINKING", "L-GAMMA-PEPTIDE, C-DELTA LINKING",
    "D-GAMMA-PEPTIDE, C-DELTA LINKING")}


# ----------------------------------------------------------------- reference construction
def gemmi_atoms(path):
    """Rows (model, chain, resnum, icode, resname, het, atom, element, xyz) via gemmi."""
    rows = []
    if path.endswith(".cif"):
        block = gemmi.cif.read(path).sole_block()
        cols = ["group_PDB", "label_asym_id", "label_seq_id", "auth_seq_id", "pdbx_PDB_ins_code",
                "label_comp_id", "label_atom_id", "type_symbol", "Cartn_x", "Cartn_y", "Cartn_z",
                "pdbx_PDB_model_num", "label_alt_id", "occupancy"]
        table = block.find("_atom_site.", cols)
        for r in table:
            v = [gemmi.cif.as_string(r[i]) for i in range(len(cols))]
            num = int(v[2]) if v[2] not in (".", "?", "") else int(v[3])
            icode = v[4] if v[4] not in ("?", ".", "") else " "
            alt = v[12] if v[12] not in ("?", ".", "") else " "
            rows.append((int(v[11]), v[1], num, icode, v[5], v[0] == "HETATM", v[6], v[7],
                         (float(v[8]), float(v[9]), float(v[10])), alt, float(v[13])))
    else:
        # Files without an element column (CHARMM-style) get the element from the
        # atom name's first letter rather than gemmi's guess (which reads HE1 as He).
        lines = [l for l in open(path) if l.startswith(("ATOM", "HETATM"))]
        has_elements = any(len(l.rstrip("\n")) >= 78 and l[76:78].strip() for l in lines)
        st = gemmi.read_structure(path)
        for model in st:
            for ch in model:
                for res in ch:
                    for a in res:
                        el = a.element.name if has_elements else a.name.lstrip("0123456789")[:1]
                        rows.append((int(model.num), ch.name, res.seqid.num, res.seqid.icode, res.name,
                                     res.het_flag == "H", a.name, el, (a.pos.x, a.pos.y, a.pos.z),
                                     a.altloc.replace("\0", " "), a.occ))
    return one_conformer(rows)


def one_conformer(rows):
    """Per residue of each model, the atoms without an alternate location and those of the
    location with the highest summed occupancy (the first listed on a tie)."""
    totals = {}
    for r in rows:
        if r[9] != " ":
            per_alt = totals.setdefault(r[:4], {})
            per_alt[r[9]] = per_alt.get(r[9], 0.0) + r[10]
    chosen = {}
    for key, per_alt in totals.items():
        best = max(per_alt.values())
        chosen[key] = next(a for a, v in per_alt.items() if v >= best - 1e-3)
    return [r for r in rows if r[9] == " " or chosen[r[:4]] == r[9]]


WATER_NAMES = {"HOH", "DOD", "WAT", "SOL", "H2O", "HHO", "OHH", "OH2", "TIP", "TIP2", "TIP3", "TIP4", "TIP5",
               "TP3", "TP4", "TP5", "T3P", "T4P", "T5P", "SPC", "SPCE"}
ION_NAMES = {"NA", "SOD", "NA+", "Na+", "K", "POT", "K+", "CL", "CLA", "CL-", "Cl-", "MG", "MG2", "CA", "CAL",
             "ZN", "ZN2", "LI", "LIT", "RB", "CS", "CES", "BR", "IOD", "F", "MN", "FE", "FE2", "CU", "CU1", "CO",
             "NI", "CD", "HG", "SR", "BA"}


def reference_residues(rows):
    """Polymer residues of one model in (chain, number, icode) order: (chain, num, name, restype, atoms)."""
    groups = {}
    for r in rows:
        groups.setdefault((r[1], r[2], r[3]), []).append(r)
    out = []
    for key in sorted(groups, key=lambda t: (t[0].encode(), t[1], ord(t[2]))):
        atoms = groups[key]
        name, het = atoms[0][4], atoms[0][5]
        if name in WATER_NAMES or (len(atoms) == 1 and name in ION_NAMES):
            continue  # solvent whatever the record type
        std = ALIASES.get(name)
        if std is not None:
            heavy = {a[6] for a in atoms if a[7].upper() != "H"}
            allowed = {str(x) for x in info.residue(std).atom_name} - {"OXT"}
            allowed = {a for a in allowed if not a.startswith("H")}
            if heavy - allowed:
                std = None
        linking = (info.link_type(name) or "").upper() in PEPTIDE_LINKING if het and std is None else False
        if std is None and het and not linking:
            continue
        restype = RESTYPES.index(std or name) if (std or name) in RESTYPES else 20
        out.append((key[0], key[1], name, restype, charmm_to_standard(std or name, atoms)))
    return out


# CHARMM/GROMACS atom names read as the standard atom when the residue lacks the standard name.
CHARMM_NAMES = [("ILE", "CD", "CD1"), (None, "OT1", "O"), (None, "OT2", "OXT"), (None, "OC1", "O"),
                (None, "OC2", "OXT"), (None, "HN", "H")]


def charmm_to_standard(resname, atoms):
    for res, old, new in CHARMM_NAMES:
        names = {a[6] for a in atoms}
        if (res is None or res == resname) and old in names and new not in names:
            atoms = [a[:6] + (new,) + a[7:] if a[6] == old else a for a in atoms]
    return atoms


def atom37_reference(residues):
    n = len(residues)
    coords = np.zeros((n, 37, 3), np.float32)
    mask = np.zeros((n, 37), np.float32)
    for i, (_, _, _, _, atoms) in enumerate(residues):
        for a in atoms:
            s = SLOT37.get(a[6])
            if s is not None:
                coords[i, s] = a[8]
                mask[i, s] = 1
    chains = sorted({r[0] for r in residues}, key=str.encode)
    return {
        "coordinates": coords, "atom_mask": mask,
        "aatype": np.array([r[3] for r in residues], np.int8),
        "residue_index": np.array([r[1] for r in residues], np.int32),
        "chain_index": np.array([chains.index(r[0]) for r in residues], np.int32),
    }


def atom14_rows():
    """Atom14 names per residue type from the CCD: backbone then side-chain heavy atoms in CCD order."""
    rows = {}
    for name in RESTYPES:
        names = [str(a) for a, e in zip(info.residue(name).atom_name, info.residue(name).element) if e != "H"]
        rows[name] = [a for a in names if a != "OXT"]
    return rows


def first_model(rows):
    m = rows[0][0]
    return [r for r in rows if r[0] == m]


STRUCTURES = ["1aki.pdb", "1aki.cif", "1igy.pdb", "3o5r.pdb", "5ugo.cif", "1dix.pdb", "edge_altloc.cif",
              "edge_res_ids.cif", "1o1z.pdb"]


# ----------------------------------------------------------------- OutputSpec and enumerations
def test_spec_defaults_setters_and_errors():
    s = k.OutputSpec()
    assert s.coord_format == k.CoordFormat.Atom37 and s.coord_format is k.CoordFormat.Atom37
    assert (s.output_format_target, s.remove_solvent, s.auto_terminal_caps) == ("general", True, True)
    assert (s.rbf_num_neighbors, s.ph, s.unit_system) == (30, 7.0, k.UnitSystem.Amber)
    assert not any([s.include_hetatm, s.add_hydrogens, s.relax_hydrogens, s.infer_bonds, s.compute_rbf,
                    s.compute_electrostatics, s.compute_vdw, s.parameterize_md, s.enable_caching])
    assert k.OutputSpec(ph=None).ph is None
    s.ph = 6.5
    assert s.ph == 6.5
    s.ph = None
    assert s.ph is None
    s.compute_rbf, s.rbf_num_neighbors, s.coord_format = True, 8, k.CoordFormat.Full
    assert (s.compute_rbf, s.rbf_num_neighbors, s.coord_format) == (True, 8, k.CoordFormat.Full)
    assert k.OutputSpec(output_format_target="MPNN").output_format_target == "MPNN"
    k.OutputSpec(chains=["A"], models=[1, 2], residue_range=(1, 5), force_field="x.xml",
                 hydrogen_source=k.HydrogenSource.FragmentLibrary, error_mode=k.ErrorMode.Fail,
                 missing_residue_mode=k.MissingResidueMode.ClosestMatch, electrostatics_noise=0.1)
    positional = k.OutputSpec(k.CoordFormat.Atom14, "mpnn")
    assert positional.coord_format == k.CoordFormat.Atom14 and positional.output_format_target == "mpnn"

    for kwargs, exc, text in [
        (dict(chains="A"), TypeError, "argument 'chains'"),
        (dict(coord_format=2), TypeError, "argument 'coord_format'"),
        (dict(unit_system=k.ErrorMode.Warn), TypeError, "argument 'unit_system'"),
        (dict(models=[-1]), OverflowError, "argument 'models'"),
        (dict(compute_rbf=1), TypeError, "argument 'compute_rbf'"),
        (dict(bogus=1), TypeError, "bogus"),
    ]:
        with pytest.raises(exc, match=text):
            k.OutputSpec(**kwargs)
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del s.compute_rbf
    assert s.hydrogen_source is k.HydrogenSource.ForceFieldFirst  # every option reads back
    with pytest.raises(TypeError, match="argument 'rbf_num_neighbors'"):
        s.rbf_num_neighbors = "3"
    sig = inspect.signature(k.OutputSpec)
    assert list(sig.parameters)[:3] == ["coord_format", "output_format_target", "models"]
    assert len(sig.parameters) == 28


@pytest.mark.parametrize("cls,members", [
    (k.CoordFormat, ["Atom37", "Atom14", "Full", "BackboneOnly"]),
    (k.ErrorMode, ["Warn", "Skip", "Fail"]),
    (k.UnitSystem, ["Amber", "Gromacs", "OpenMM"]),
    (k.HydrogenSource, ["ForceFieldFirst", "FragmentLibrary", "ForceFieldOnly"]),
    (k.MissingResidueMode, ["SkipWarn", "Fail", "GaffFallback", "ClosestMatch"]),
])
def test_enumerations(cls, members):
    for value, name in enumerate(members):
        m = getattr(cls, name)
        assert int(m) == value and m == value and not (m != value)
        assert repr(m) == f"{cls.__name__}.{name}" and type(m) is cls
        assert m == getattr(cls, name) and hash(m) == hash(getattr(cls, name))
        assert m != getattr(cls, members[(value + 1) % len(members)])
        assert m != "x" and m != value + 0.5
        with pytest.raises(TypeError):
            m < getattr(cls, members[0])
    with pytest.raises(TypeError):
        cls()
    assert k.CoordFormat.Full != k.ErrorMode.Fail  # other classes compare by identity


def test_registered_names_in_order():
    names = [n for n in dir(k) if not n.startswith("_")]
    for n in ["parse_structure", "project_to_mpnn_batch", "OutputSpec", "CoordFormat", "ErrorMode",
              "MissingResidueMode", "HydrogenSource", "UnitSystem"]:
        assert n in names
    assert k.parse_structure.__text_signature__ == "(path, spec=None)"
    assert k.project_to_mpnn_batch.__text_signature__ == (
        "(path, num_neighbors=30, noise_std=None, noise_seed=0, compute_physics=False)")


# ----------------------------------------------------------------- layouts against gemmi/biotite
@pytest.mark.parametrize("name", STRUCTURES)
def test_atom37_matches_independent_construction(testdata, name):
    path = str(testdata / "structures" / name)
    ref = atom37_reference(reference_residues(first_model(gemmi_atoms(path))))
    n = len(ref["aatype"])
    d = k.parse_structure(path, k.OutputSpec(models=None if "1l2y" not in name else [1]))
    assert list(d)[:5] == ["coordinates", "atom_mask", "aatype", "residue_index", "chain_index"]
    assert d["coordinates"].dtype == np.float32 and d["coordinates"].shape == (n * 111,)
    assert d["atom_mask"].dtype == np.float32 and d["aatype"].dtype == np.int8
    assert d["residue_index"].dtype == np.int32 and d["chain_index"].dtype == np.int32
    np.testing.assert_allclose(d["coordinates"].reshape(n, 37, 3), ref["coordinates"], atol=1e-3)
    for key in ["atom_mask", "aatype", "residue_index", "chain_index"]:
        np.testing.assert_array_equal(d[key].reshape(ref[key].shape), ref[key], err_msg=key)


@pytest.mark.parametrize("name", ["1aki.pdb", "1igy.pdb", "5h73.cif"])
def test_atom14_backbone_full_match_independent_construction(testdata, name):
    path = str(testdata / "structures" / name)
    rows = first_model(gemmi_atoms(path))
    residues = reference_residues(rows)
    n = len(residues)
    ccd14 = atom14_rows()
    c14 = np.zeros((n, 14, 3), np.float32)
    m14 = np.zeros((n, 14), np.float32)
    bb = np.zeros((n, 4, 3), np.float32)
    mbb = np.zeros((n, 4), np.float32)
    for i, (_, _, _, restype, atoms) in enumerate(residues):
        names = ccd14[RESTYPES[restype]] if restype < 20 else []
        for a in atoms:
            if a[6] in names:
                c14[i, names.index(a[6])] = a[8]
                m14[i, names.index(a[6])] = 1
            if a[6] in ("N", "CA", "C", "O"):
                bb[i, ("N", "CA", "C", "O").index(a[6])] = a[8]
                mbb[i, ("N", "CA", "C", "O").index(a[6])] = 1
    d14 = k.parse_structure(path, k.OutputSpec(coord_format=k.CoordFormat.Atom14))
    np.testing.assert_allclose(d14["coordinates"].reshape(n, 14, 3), c14, atol=1e-3)
    np.testing.assert_array_equal(d14["atom_mask"].reshape(n, 14), m14)
    dbb = k.parse_structure(path, k.OutputSpec(coord_format=k.CoordFormat.BackboneOnly))
    np.testing.assert_allclose(dbb["coordinates"].reshape(n, 4, 3), bb, atol=1e-3)
    np.testing.assert_array_equal(dbb["atom_mask"].reshape(n, 4), mbb)

    polymer = {(r[0], r[1]) for r in residues}
    kinds = []
    for r in rows:
        same = [x for x in rows if (x[1], x[2], x[3]) == (r[1], r[2], r[3])]
        kinds.append(0 if (r[1], r[2]) in polymer else 2 if r[4] in WATER_NAMES else
                     3 if len(same) == 1 and (len(r[4]) < 3 or r[4] in ION_NAMES) else 1)
    # By default the Full layout holds the polymer residues only; with both flags every atom.
    for flags, keep in [({}, lambda kind: kind == 0),
                        (dict(include_hetatm=True, remove_solvent=False), lambda kind: True)]:
        full = k.parse_structure(path, k.OutputSpec(coord_format=k.CoordFormat.Full, **flags))
        kept = [(r, kind) for r, kind in zip(rows, kinds) if keep(kind)]
        N = len(kept)
        assert list(full)[:8] == ["coordinates", "atom_mask", "aatype", "residue_index", "chain_index",
                                  "atom_names", "atom_residue_ids", "coord_shape"]
        assert full["coord_shape"] == (N, 3, 1)
        np.testing.assert_allclose(full["coordinates"].reshape(N, 3), np.array([r[8] for r, _ in kept]), atol=1e-3)
        assert full["atom_names"] == [r[6] for r, _ in kept]
        assert full["atom_residue_ids"] == [r[2] for r, _ in kept]
        np.testing.assert_array_equal(full["atom_mask"], np.ones(N, np.float32))
        # Always-present keys.
        assert full["chain_ids"] == [r[1] for r, _ in kept]
        assert full["unique_chain_ids"] == list(dict.fromkeys(r[1] for r, _ in kept))
        np.testing.assert_array_equal(full["molecule_type"], np.array([kd for _, kd in kept], np.int8))
    assert full["molecule_type"].dtype == np.int8


def test_protonation_renamed_residues_keep_atom14_rows(testdata):
    # Lysozyme: 8 cysteines in disulfides become CYX and HIS 15 a histidine
    # variant; their atom14 rows are still those of CYS and HIS.
    path = str(testdata / "structures" / "1aki.pdb")
    residues = reference_residues(first_model(gemmi_atoms(path)))
    d = k.parse_structure(path, k.OutputSpec(coord_format=k.CoordFormat.Atom14))
    mask = d["atom_mask"].reshape(-1, 14)
    for i, r in enumerate(residues):
        if r[2] in ("CYS", "HIS"):
            expected = 6 if r[2] == "CYS" else 10
            assert mask[i].sum() == expected, (r[1], r[2])


def test_modified_residue_as_hetatm_is_polymer(testdata, write_file):
    # A selenomethionine written the usual way (HETATM MSE with SE) derived
    # from lysozyme's MET 105; plus a sulfate-like ligand and a zinc ion.
    lines = []
    for line in open(testdata / "structures" / "1aki.pdb"):
        if line.startswith("ATOM") and line[17:20] == "MET" and int(line[22:26]) == 105:
            line = "HETATM" + line[6:17] + "MSE" + line[20:]
            if line[12:16] == " SD ":
                line = line[:12] + "SE  " + line[16:76] + "SE" + line[78:]
        lines.append(line)
    lines.insert(-2, "HETATM 9999 ZN    ZN A 300      10.000  10.000  10.000  1.00 20.00          ZN\n")
    path = write_file("mse.pdb", "".join(lines))
    d = k.parse_structure(path, k.OutputSpec(coord_format=k.CoordFormat.Full, include_hetatm=True))
    ref = reference_residues(first_model(gemmi_atoms(path)))
    i = [r[1] for r in ref].index(105)
    assert ref[i][2] == "MSE" and d["aatype"][i] == 20 and len(d["aatype"]) == len(ref)
    assert d["molecule_type"][-1] == 3  # the ion
    # MSE stays without include_hetatm (a polymer residue); the ion and the waters go.
    plain = k.parse_structure(path, k.OutputSpec(coord_format=k.CoordFormat.Full))
    assert plain["aatype"].tolist() == d["aatype"].tolist() and set(plain["molecule_type"].tolist()) == {0}
    assert "MSE" not in plain["atom_names"] and plain["atom_residue_ids"].count(105) == 8
    d37 = k.parse_structure(path)
    assert d37["atom_mask"].reshape(-1, 37)[i, [0, 1, 2, 3, 4, 5, 19]].tolist() == [1] * 7  # no SD slot for SE


# ----------------------------------------------------------------- models
def test_multi_model_stack_and_selection(testdata):
    path = str(testdata / "structures" / "1gya.pdb")
    rows = gemmi_atoms(path)
    models = sorted({r[0] for r in rows})
    stack = np.stack([atom37_reference(reference_residues([r for r in rows if r[0] == m]))["coordinates"]
                      for m in models])
    d = k.parse_structure(path)
    n = stack.shape[1]
    assert d["coordinates"].shape == (len(models), n, 37, 3)
    np.testing.assert_allclose(d["coordinates"], stack, atol=1e-3)
    assert d["atom_mask"].shape == (n * 37,)
    two = k.parse_structure(path, k.OutputSpec(models=[5, 2, 5]))  # first-appearance order, repeats ignored
    np.testing.assert_allclose(two["coordinates"], stack[[1, 4]], atol=1e-3)
    one = k.parse_structure(path, k.OutputSpec(models=[3]))
    np.testing.assert_allclose(one["coordinates"], stack[2].ravel(), atol=1e-3)
    for fmt, width in [(k.CoordFormat.Atom14, 14 * 3), (k.CoordFormat.BackboneOnly, 12)]:
        only_first = k.parse_structure(path, k.OutputSpec(coord_format=fmt))
        assert only_first["coordinates"].shape == (n * width,)
    for bad in ([99], []):
        with pytest.raises(ValueError, match="^No models found matching request$"):
            k.parse_structure(path, k.OutputSpec(models=bad))


def test_model_size_mismatch_names_second_model(testdata, write_file):
    src = open(testdata / "structures" / "1l2y.pdb").read().splitlines(True)
    out, model = [], 0
    for line in src:
        if line.startswith("MODEL"):
            model += 1
        if model > 2:
            break
        if model == 2 and line.startswith("ATOM") and int(line[22:26]) == 20:
            continue  # model 2 lacks residue 20
        out.append(line)
    path = write_file("two.pdb", "".join(out))
    with pytest.raises(ValueError, match=r"^Model 2 size mismatch \(2109 vs 2220\)$"):
        k.parse_structure(path)


# ----------------------------------------------------------------- cache
def test_cache_hits_and_staleness(testdata, tmp_path, caplog):
    path = str(tmp_path / "cached.pdb")
    shutil.copy(testdata / "structures" / "1aki.pdb", path)
    spec = k.OutputSpec(coord_format=k.CoordFormat.Full, enable_caching=True)
    first = k.parse_structure(path, spec)
    with caplog.at_level(logging.DEBUG, logger="kalvane.pipeline.parse_structure"):
        hit = k.parse_structure(path, spec)
    assert any(r.getMessage() == f"Cache hit for {path}" for r in caplog.records)
    # A hit returns exactly what the first call returned, every attached key included.
    assert list(hit) == list(first)
    for key in first:
        np.testing.assert_array_equal(np.asarray(hit[key]), np.asarray(first[key]))
    np.testing.assert_array_equal(hit["coordinates"], first["coordinates"])
    hit["coordinates"][:] = 0  # a returned entry is a copy
    assert k.parse_structure(path, spec)["coordinates"].any()

    # The file changes on disk: the next call reads it again.
    shutil.copy(testdata / "structures" / "1dix.pdb", path)
    changed = k.parse_structure(path, spec)
    assert changed["coord_shape"] != first["coord_shape"]

    # Plain requests only: with compute_rbf the cache is neither used nor filled.
    rbf = k.parse_structure(path, k.OutputSpec(enable_caching=True, compute_rbf=True))
    assert "rbf_features" in rbf


def test_cache_respects_models_and_keeps_stacks(testdata, tmp_path):
    path = str(tmp_path / "nmr.pdb")
    shutil.copy(testdata / "structures" / "1l2y.pdb", path)
    m1 = k.parse_structure(path, k.OutputSpec(models=[1], enable_caching=True))
    m2 = k.parse_structure(path, k.OutputSpec(models=[2], enable_caching=True))
    assert not np.array_equal(m1["coordinates"], m2["coordinates"])
    again = k.parse_structure(path, k.OutputSpec(models=[2], enable_caching=True))
    assert list(again) == list(m2)  # served from the cache, with every key
    np.testing.assert_array_equal(again["coordinates"], m2["coordinates"])
    for _ in range(2):
        stack = k.parse_structure(path, k.OutputSpec(enable_caching=True))
        assert stack["coordinates"].shape == (38, 20, 37, 3)


# ----------------------------------------------------------------- errors and logging
def test_parse_structure_errors(testdata, tmp_path, write_file):
    path = str(testdata / "structures" / "1aki.pdb")
    with pytest.raises(ValueError, match=r"^Invalid output_format_target: pdb\. Must be 'general' or 'mpnn'$"):
        k.parse_structure(path, k.OutputSpec(output_format_target="pdb"))
    with pytest.raises(ValueError, match="^Structure parsing failed: "):
        k.parse_structure(str(tmp_path / "missing.pdb"))
    upper = str(tmp_path / "x.CIF")  # the suffix is compared without regard to case: read as mmCIF
    shutil.copy(testdata / "structures" / "1aki.cif", upper)
    np.testing.assert_array_equal(k.parse_structure(upper)["coordinates"],
                                  k.parse_structure(str(testdata / "structures" / "1aki.cif"))["coordinates"])
    with pytest.raises(TypeError, match="argument 'spec'"):
        k.parse_structure(path, 3)
    with pytest.raises(TypeError, match="argument 'path'"):
        k.parse_structure(3)  # a str or an os.PathLike is a path; an int is not
    # Nothing but hetero groups: the default flags leave no polymer residue, and say which flag keeps them.
    with pytest.raises(ValueError, match="include_hetatm=True"):
        k.parse_structure(str(testdata / "structures" / "edge_hetatm.pdb"))
    het = k.parse_structure(str(testdata / "structures" / "edge_hetatm.pdb"), k.OutputSpec(include_hetatm=True))
    assert het["coordinates"].shape == (0,) and het["molecule_type"].tolist() == [1] * 5


def test_logging_of_missing_atoms_and_parameters(testdata, write_file, caplog):
    lines = [l for l in open(testdata / "structures" / "1aki.pdb")
             if not (l.startswith("ATOM") and int(l[22:26]) == 10 and l[12:16] == " CB ")]
    path = write_file("nocb.pdb", "".join(lines))
    with caplog.at_level(logging.WARNING):
        k.parse_structure(path, k.OutputSpec(parameterize_md=True, compute_electrostatics=True))
    msgs = {(r.name, r.getMessage()) for r in caplog.records}
    assert ("kalvane.formatters.atom37", "Missing expected atom CB in residue ALA 10 (chain A)") in msgs
    assert ("kalvane.pipeline.preparation", "parameterize_md=true but no force_field path provided") in msgs
    assert ("kalvane.pipeline.attachment", "No charges found in structure, skipping electrostatics") in msgs


# ----------------------------------------------------------------- neighbours and RBF
def knn(points, kk):
    d2 = ((points[:, None, :] - points[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(d2, np.inf)
    order = np.argsort(d2, axis=1, kind="stable")[:, :min(kk, len(points) - 1)]
    return order


PAIRS = [(1, 1), (0, 0), (2, 2), (3, 3), (4, 4), (1, 0), (1, 2), (1, 3), (1, 4), (0, 2), (0, 3), (0, 4), (4, 2),
         (4, 3), (3, 2), (0, 1), (2, 1), (3, 1), (4, 1), (2, 0), (3, 0), (4, 0), (2, 4), (3, 4), (2, 3)]


def rbf(bb, nbr):
    mu = np.linspace(2, 22, 16, dtype=np.float64)
    n, K = nbr.shape
    out = np.zeros((n, K, 400), np.float64)
    for p, (a, b) in enumerate(PAIRS):
        A = bb[:, a][:, None, :]
        B = bb[nbr][:, :, b]
        d = np.sqrt(((A - B) ** 2).sum(-1) + 1e-6)
        v = np.exp(-((d[..., None] - mu) ** 2) / 1.5625)
        v[np.isnan(d)] = 0
        out[:, :, 16 * p:16 * p + 16] = v
    return out


def backbone(residues, o_before_cb):
    names = ["N", "CA", "C", "O", "CB"] if o_before_cb else ["N", "CA", "C", "CB", "O"]
    bb = np.full((len(residues), 5, 3), np.nan)
    for i, r in enumerate(residues):
        for a in r[4]:
            if a[6] in names:
                bb[i, names.index(a[6])] = a[8]
    return bb


@pytest.mark.parametrize("target", ["general", "MPNN"])
def test_neighbors_and_rbf_match_numpy(testdata, target):
    path = str(testdata / "structures" / "1aki.pdb")
    residues = reference_residues(first_model(gemmi_atoms(path)))
    bb = backbone(residues, target == "MPNN")
    nbr = knn(bb[:, 1], 30)
    d = k.parse_structure(path, k.OutputSpec(compute_rbf=True, output_format_target=target))
    keys = list(d)
    assert keys[5:] == ["unique_chain_ids", "chain_ids", "neighbor_indices", "rbf_features", "molecule_type"]
    assert d["neighbor_indices"].dtype == np.int32 and d["neighbor_indices"].shape == (len(residues), 30)
    np.testing.assert_array_equal(d["neighbor_indices"], nbr)
    assert d["rbf_features"].dtype == np.float32 and d["rbf_features"].shape == (len(residues), 30, 400)
    np.testing.assert_allclose(d["rbf_features"], rbf(bb, nbr), atol=2e-5)


def test_rbf_padding_for_few_residues(testdata, write_file):
    lines = [l for l in open(testdata / "structures" / "1aki.pdb") if l.startswith("ATOM") and int(l[22:26]) <= 10]
    d = k.parse_structure(write_file("ten.pdb", "".join(lines)), k.OutputSpec(compute_rbf=True))
    assert d["neighbor_indices"].shape == (10, 30) and not d["neighbor_indices"][:, 9:].any()
    assert d["rbf_features"].shape == (10, 9, 400)
    one = [l for l in lines if int(l[22:26]) == 1]
    d1 = k.parse_structure(write_file("one.pdb", "".join(one)), k.OutputSpec(compute_rbf=True, rbf_num_neighbors=4))
    assert d1["neighbor_indices"].tolist() == [[0, 0, 0, 0]] and d1["rbf_features"].shape == (1, 0, 400)


@pytest.mark.allocation_failure
@pytest.mark.parametrize("n_res,kk", [(1, 2**63), (2, 2**63), (4, 2**62), (2, 2**40)])
def test_unaddressable_neighbor_grid_is_a_memory_error(testdata, write_file, n_res, kk):
    # n * k past the address space (or wrapping to a small number) must fail cleanly.
    lines = [l for l in open(testdata / "structures" / "1aki.pdb")
             if l.startswith("ATOM") and int(l[22:26]) <= n_res]
    path = write_file("few.pdb", "".join(lines))
    with pytest.raises(MemoryError):
        k.parse_structure(path, k.OutputSpec(compute_rbf=True, rbf_num_neighbors=kk))


# ----------------------------------------------------------------- MPNN projection
def _rotl(v, c):
    return ((v << c) | (v >> (32 - c))) & 0xFFFFFFFF


def chacha12_words(seed):
    """Independent keystream: PCG32 seed expansion, ChaCha12 with a 64-bit counter and nonce."""
    M, INC, s, key = 6364136223846793005, 11634580027462260723, seed, []
    for _ in range(8):
        s = (s * M + INC) % 2**64
        x = ((((s >> 18) ^ s) >> 27) & 0xFFFFFFFF)
        r = s >> 59
        key.append(((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF)
    counter = 0
    while True:
        st = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574] + key + [counter & 0xFFFFFFFF, counter >> 32, 0, 0]
        x = list(st)
        for _ in range(6):
            for a, b, c, d in ((0, 4, 8, 12), (1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15),
                               (0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14)):
                x[a] = (x[a] + x[b]) & 0xFFFFFFFF; x[d] = _rotl(x[d] ^ x[a], 16)
                x[c] = (x[c] + x[d]) & 0xFFFFFFFF; x[b] = _rotl(x[b] ^ x[c], 12)
                x[a] = (x[a] + x[b]) & 0xFFFFFFFF; x[d] = _rotl(x[d] ^ x[a], 8)
                x[c] = (x[c] + x[d]) & 0xFFFFFFFF; x[b] = _rotl(x[b] ^ x[c], 7)
        yield from ((x[i] + st[i]) & 0xFFFFFFFF for i in range(16))
        counter += 1


def noised(bb, seed, sigma):
    out = bb.astype(np.float32).copy()
    words = chacha12_words(seed)
    for i in range(len(out)):
        for slot in range(5):
            if np.isnan(out[i, slot, 0]):
                continue
            for c in range(3):
                u1 = np.float32((next(words) >> 8) * 2.0**-24)
                u2 = np.float32((next(words) >> 8) * 2.0**-24)
                g = np.cos(np.float32(6.2831855) * u2) * np.sqrt(np.log(u1) * np.float32(-2))
                out[i, slot, c] += np.float32(g * np.float32(sigma))
    return out


def test_project_to_mpnn_batch_matches_reference(testdata):
    path = str(testdata / "structures" / "1aki.pdb")
    residues = reference_residues(first_model(gemmi_atoms(path)))
    bb = backbone(residues, True)
    nbr = knn(bb[:, 1], 30)
    b = k.project_to_mpnn_batch(path)
    assert list(b) == ["aatype", "residue_index", "chain_index", "mask", "rbf_features", "neighbor_indices",
                       "n_residues", "n_neighbors"]
    n = len(residues)
    assert (b["n_residues"], b["n_neighbors"]) == (n, 30)
    np.testing.assert_array_equal(b["aatype"], [r[3] for r in residues])
    assert b["aatype"].dtype == np.int32 and b["mask"].dtype == np.float32 and b["mask"].tolist() == [1.0] * n
    np.testing.assert_array_equal(b["neighbor_indices"], nbr)
    np.testing.assert_allclose(b["rbf_features"], rbf(bb, nbr), atol=2e-5)

    noisy = k.project_to_mpnn_batch(path, noise_std=0.5, noise_seed=7)
    ref = rbf(noised(bb, 7, 0.5).astype(np.float64), nbr)  # the graph uses unperturbed CA positions
    np.testing.assert_allclose(noisy["rbf_features"], ref, atol=1e-4)
    np.testing.assert_array_equal(noisy["neighbor_indices"], nbr)
    same = k.project_to_mpnn_batch(path, noise_std=0.5, noise_seed=7)
    np.testing.assert_array_equal(same["rbf_features"], noisy["rbf_features"])
    other = k.project_to_mpnn_batch(path, noise_std=0.5, noise_seed=8)
    assert not np.array_equal(other["rbf_features"], noisy["rbf_features"])
    for quiet in (None, 0.0, -1.0):
        np.testing.assert_array_equal(k.project_to_mpnn_batch(path, noise_std=quiet)["rbf_features"],
                                      b["rbf_features"])
    phys = k.project_to_mpnn_batch(path, num_neighbors=5, compute_physics=True)
    assert phys["physics_features"].shape == (n, 15)
    # No force-field values in a PDB file: every backbone atom has the defaults (charge, sigma, epsilon).
    np.testing.assert_allclose(phys["physics_features"].reshape(n, 5, 3), np.broadcast_to([0.0, 3.5, 0.1], (n, 5, 3)))


def test_project_first_model_and_errors(testdata, tmp_path, write_file):
    upper = str(tmp_path / "x.CIF")  # the suffix is compared without regard to case: read as mmCIF
    shutil.copy(testdata / "structures" / "1aki.cif", upper)
    np.testing.assert_array_equal(k.project_to_mpnn_batch(upper)["rbf_features"],
                                  k.project_to_mpnn_batch(str(testdata / "structures" / "1aki.cif"))["rbf_features"])
    b = k.project_to_mpnn_batch(str(testdata / "structures" / "1l2y.pdb"), num_neighbors=50)
    assert (b["n_residues"], b["n_neighbors"]) == (20, 19)
    one = [l for l in open(testdata / "structures" / "1aki.pdb") if l.startswith("ATOM") and int(l[22:26]) == 1]
    b1 = k.project_to_mpnn_batch(write_file("one.pdb", "".join(one)))
    assert b1["n_neighbors"] == 0 and b1["neighbor_indices"].shape == (1, 0) and b1["rbf_features"].shape == (1, 0, 400)
    for path, text in [
        (str(testdata / "structures" / "edge_hetatm.pdb"), "^Projection failed: No protein atoms found in structure$"),
        (str(tmp_path / "missing.pdb"), "^PDB parsing failed: "),
        (str(tmp_path / "missing.cif"), "^mmCIF parsing failed: "),
        (str(testdata / "foldcomp" / "test.fcz"),
         "^FoldComp projection not yet implemented - use parse_structure instead$"),
        (write_file("broken.fcz", b"FCMP" + bytes(5)), "^FoldComp parsing failed: "),
        (str(tmp_path / "missing.fcz"), "^FoldComp parsing failed: "),
    ]:
        with pytest.raises(ValueError, match=text):
            k.project_to_mpnn_batch(path)
    with pytest.raises(OverflowError):
        k.project_to_mpnn_batch(str(testdata / "structures" / "1aki.pdb"), noise_seed=-1)


def test_concurrent_calls_agree_with_sequential(testdata, tmp_path):
    from concurrent.futures import ThreadPoolExecutor

    paths = [str(testdata / "structures" / n) for n in ("1aki.pdb", "1dix.pdb", "5h73.cif", "1l2y.pdb")] * 4
    specs = [k.OutputSpec(), k.OutputSpec(coord_format=k.CoordFormat.Full, enable_caching=True),
             k.OutputSpec(compute_rbf=True, rbf_num_neighbors=8)]
    jobs = [(p, s) for p in paths for s in specs]
    expected = [k.parse_structure(p, s)["coordinates"] for p, s in jobs]
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda job: k.parse_structure(*job)["coordinates"], jobs))
    for e, g in zip(expected, got):
        np.testing.assert_array_equal(e, g)


@pytest.mark.parametrize("name", ["PDB_small", "PDB_full", "PDB_HOLE", "PDB_multiframe"])
def test_atom37_on_mdanalysis_test_files(name):
    datafiles = pytest.importorskip("MDAnalysisTests.datafiles")
    path = getattr(datafiles, name)
    rows = first_model(gemmi_atoms(path))
    ref = atom37_reference(reference_residues(rows))
    n = len(ref["aatype"])
    assert n > 0
    d = k.parse_structure(path, k.OutputSpec(compute_rbf=True, rbf_num_neighbors=12))
    coords = d["coordinates"]
    if coords.ndim == 4:  # several models: the first is the reference
        coords = coords[0]
    np.testing.assert_allclose(coords.reshape(n, 37, 3), ref["coordinates"], atol=1e-3)
    for key in ["atom_mask", "aatype", "residue_index", "chain_index"]:
        np.testing.assert_array_equal(d[key].reshape(ref[key].shape), ref[key], err_msg=key)
    assert d["rbf_features"].shape == (n, min(12, n - 1), 400)
