"""OutputSpec options on real entries: pickling, selection, per-atom extras,
error modes and the cache, each against an independent selection made with
gemmi or biotite.
"""

import copy
import gzip
import importlib.util
import json
import logging
import os
import pathlib
import pickle
import shutil
import subprocess
import sys

import numpy as np
import pytest

import kalvane._kalvaner as k

gemmi = pytest.importorskip("gemmi")

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"

# Every option with a value different from its default.
NON_DEFAULT = dict(
    coord_format=k.CoordFormat.Full, output_format_target="mpnn", models=[1, 3], chains=["A", "B "],
    remove_hetatm=True, include_hetatm=True, remove_solvent=False, residue_range=(-5, 120),
    add_hydrogens=True, hydrogen_source=k.HydrogenSource.ForceFieldOnly, relax_hydrogens=True,
    relax_max_iterations=17, infer_bonds=True, compute_rbf=True, rbf_num_neighbors=8,
    compute_electrostatics=True, electrostatics_noise=0.25, compute_vdw=True, parameterize_md=True,
    force_field="amber/protein.ff14SB.xml", auto_terminal_caps=False,
    missing_residue_mode=k.MissingResidueMode.ClosestMatch, ph=None, include_b_factors=True,
    include_occupancy=True, error_mode=k.ErrorMode.Skip, enable_caching=True,
    unit_system=k.UnitSystem.OpenMM)


# ----------------------------------------------------------------- OutputSpec as a value
def test_every_option_is_a_readable_property():
    default = k.OutputSpec()
    assert (default.models, default.chains, default.residue_range, default.force_field) == (None,) * 4
    assert (default.relax_max_iterations, default.electrostatics_noise) == (None, None)
    assert default.hydrogen_source is k.HydrogenSource.ForceFieldFirst
    assert default.missing_residue_mode is k.MissingResidueMode.Fail
    assert default.error_mode is k.ErrorMode.Warn
    assert not any([default.remove_hetatm, default.include_b_factors, default.include_occupancy])

    spec = k.OutputSpec(**NON_DEFAULT)
    for name, value in NON_DEFAULT.items():
        got = getattr(spec, name)
        assert got == value and type(got) is type(value), name
    assert spec != default and spec == k.OutputSpec(**NON_DEFAULT)

    # Properties accept what the constructor accepts and refuse the same way.
    default.chains = ("C", "D")
    default.residue_range = (3, 4)
    default.models = np.array([2], dtype=np.int64)
    default.error_mode = k.ErrorMode.Fail
    assert (default.chains, default.residue_range, default.models) == (["C", "D"], (3, 4), [2])
    for name, bad in [("chains", "A"), ("error_mode", 2), ("residue_range", [1, 2]), ("models", [-1]),
                      ("electrostatics_noise", "x"), ("include_b_factors", 1)]:
        with pytest.raises((TypeError, OverflowError), match=f"argument '{name}'"):
            setattr(default, name, bad)
    assert default.error_mode is k.ErrorMode.Fail  # a refused value leaves the option as it was
    default.chains = None
    assert default.chains is None
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del default.chains


@pytest.mark.parametrize("protocol", range(0, pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("options", [{}, NON_DEFAULT, dict(ph=4.25, models=[], chains=[])])
def test_pickle_and_copy_keep_every_option(protocol, options):
    spec = k.OutputSpec(**options)
    back = pickle.loads(pickle.dumps(spec, protocol=protocol))
    assert type(back) is k.OutputSpec and back is not spec and back == spec
    for name in NON_DEFAULT:
        assert getattr(back, name) == getattr(spec, name), name
    for dup in (copy.copy(spec), copy.deepcopy(spec)):
        assert dup == spec and dup is not spec
        dup.rbf_num_neighbors += 1
        assert dup != spec  # independent objects
    assert repr(back) == repr(spec)


def test_enumeration_members_pickle_as_themselves():
    for cls in (k.CoordFormat, k.ErrorMode, k.UnitSystem, k.HydrogenSource, k.MissingResidueMode):
        for name in [n for n in dir(cls) if not n.startswith("_")]:
            member = getattr(cls, name)
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                assert pickle.loads(pickle.dumps(member, protocol)) is member
            assert copy.copy(member) is member and copy.deepcopy(member) is member


def test_spec_equality_repr_and_state_errors():
    assert k.OutputSpec() == k.OutputSpec() and not (k.OutputSpec() != k.OutputSpec())
    assert k.OutputSpec(ph=7.0) == k.OutputSpec() and k.OutputSpec(ph=None) != k.OutputSpec()
    assert k.OutputSpec() != "OutputSpec()" and k.OutputSpec() != None  # noqa: E711
    with pytest.raises(TypeError):
        hash(k.OutputSpec())  # mutable value: not hashable
    assert repr(k.OutputSpec()) == "OutputSpec()"
    assert repr(k.OutputSpec(chains=["A"], error_mode=k.ErrorMode.Skip)) == \
        "OutputSpec(chains=['A'], error_mode=ErrorMode.Skip)"
    spec = k.OutputSpec()
    with pytest.raises(TypeError, match="unknown option 'bogus'"):
        spec.__setstate__({"bogus": 1})
    with pytest.raises(TypeError, match="argument 'chains'"):
        spec.__setstate__({"chains": "A"})
    with pytest.raises(TypeError, match="must be a dict"):
        spec.__setstate__([1])
    assert spec == k.OutputSpec()


def test_docstrings_describe_every_option():
    assert k.OutputSpec.__text_signature__.startswith("(coord_format=..., output_format_target=...")
    # One keyword per option in the order of the options, with the defaults the options have.
    import inspect
    params = inspect.signature(k.OutputSpec).parameters
    default = k.OutputSpec()
    assert list(params) == list(default.__reduce__()[2])
    for name, p in params.items():
        assert p.default is ... or p.default == getattr(default, name), name
    assert [n for n, p in params.items() if p.default is not ...][:3] == ["models", "chains", "remove_hetatm"]
    doc = k.OutputSpec.__doc__
    for name in NON_DEFAULT:
        assert name in doc, name
        assert getattr(k.OutputSpec, name).__doc__, name
    for cls in (k.CoordFormat, k.ErrorMode, k.UnitSystem, k.HydrogenSource, k.MissingResidueMode):
        for name in [n for n in dir(cls) if not n.startswith("_")]:
            assert name in cls.__doc__, (cls, name)


# ----------------------------------------------------------------- independent selections (gemmi)
def gemmi_model(path, model=0):
    st = gemmi.read_structure(str(path))
    st.setup_entities()
    return st[model]


def polymer_residues(model, chains=None, rng=None):
    """(chain, number, icode, residue) of ATOM residues in file-independent order
    (chain, number, insertion code), the order of the residue grids."""
    out = []
    for ch in model:
        if chains is not None and ch.name not in chains:
            continue
        for r in ch:
            if r.het_flag != "A":
                continue
            if rng is not None and not (rng[0] <= r.seqid.num <= rng[1]):
                continue
            out.append((ch.name, r.seqid.num, r.seqid.icode, r))
    out.sort(key=lambda t: (t[0].encode(), t[1], t[2]))
    return out


def ca_coords(residues):
    rows = []
    for *_, r in residues:
        ca = r.find_atom("CA", "*")
        rows.append([ca.pos.x, ca.pos.y, ca.pos.z] if ca else [0.0, 0.0, 0.0])
    return np.array(rows, np.float32)


def atom37(d, n_models=None):
    c = d["coordinates"]
    return c.reshape(-1, 37, 3) if n_models is None else c.reshape(n_models, -1, 37, 3)


@pytest.mark.parametrize("chains", [["A"], ["B", "D"], ["F", "A", "C"]])
def test_chains_select_like_gemmi(testdata, chains):
    path = testdata / "structures" / "1igy.pdb"
    model = gemmi_model(path)
    expected = polymer_residues(model, chains)
    d = k.parse_structure(path, k.OutputSpec(chains=chains))
    assert d["residue_index"].tolist() == [num for _, num, _, _ in expected]
    np.testing.assert_allclose(atom37(d)[:, 1], ca_coords(expected), atol=1e-3)
    with_polymer = {c for c, *_ in expected}
    assert set(d["unique_chain_ids"]) == with_polymer and set(d["chain_ids"]) == with_polymer
    assert d["chain_index"].tolist() == [sorted(set(chains)).index(c) for c, *_ in expected]

    # Full: the polymer residues of the chains by default, every atom of them with both flags.
    full = k.parse_structure(path, k.OutputSpec(chains=chains, coord_format=k.CoordFormat.Full))
    n_atoms = sum(len(r) for ch in model if ch.name in chains for r in ch if r.het_flag == "A")
    assert len(full["atom_names"]) == n_atoms == full["coordinates"].size // 3
    everything = k.parse_structure(path, k.OutputSpec(chains=chains, coord_format=k.CoordFormat.Full,
                                                      include_hetatm=True, remove_solvent=False))
    n_atoms = sum(len(r) for ch in model if ch.name in chains for r in ch)
    assert len(everything["atom_names"]) == n_atoms and set(everything["unique_chain_ids"]) == set(chains)


def test_chains_in_every_model_of_an_nmr_stack(testdata):
    path = testdata / "structures" / "1gya.cif"  # 18 models; chain A protein, chain B its ligand
    st = gemmi.read_structure(str(path))
    d = k.parse_structure(path, k.OutputSpec(chains=["A"]))
    per_model = [polymer_residues(m, ["A"]) for m in st]
    assert d["coordinates"].shape == (len(st), len(per_model[0]), 37, 3)
    for i, expected in enumerate(per_model):
        np.testing.assert_allclose(d["coordinates"][i, :, 1], ca_coords(expected), atol=1e-3)
    assert set(d["chain_ids"]) == {"A"}
    two = k.parse_structure(path, k.OutputSpec(chains=["A"], models=[3, 5]))
    np.testing.assert_array_equal(two["coordinates"], d["coordinates"][[2, 4]])
    # Chain B holds the ligand only: a selection without any polymer residue is refused.
    for flags in [{}, dict(include_hetatm=True)]:
        with pytest.raises(ValueError, match=r"^chains \['B'\] select no polymer residue"):
            k.parse_structure(path, k.OutputSpec(chains=["B"], models=[2], coord_format=k.CoordFormat.Full, **flags))
    both = k.parse_structure(path, k.OutputSpec(chains=["A", "B"], models=[2], coord_format=k.CoordFormat.Full,
                                                include_hetatm=True))
    expected = [a for r in st[1]["B"] for a in r]
    got = both["coordinates"].reshape(-1, 3)[[c == "B" for c in both["chain_ids"]]]
    np.testing.assert_allclose(got, [[a.pos.x, a.pos.y, a.pos.z] for a in expected], atol=1e-3)


def test_unknown_or_empty_chain_selection_fails_clearly(testdata):
    path = testdata / "structures" / "1igy.pdb"
    with pytest.raises(ValueError, match=r"Chain 'Z' not found; the file has chains 'A', 'B', 'C', 'D', 'E', 'F'"):
        k.parse_structure(path, k.OutputSpec(chains=["A", "Z"]))
    with pytest.raises(ValueError, match="chains"):
        k.parse_structure(path, k.OutputSpec(chains=[]))


@pytest.mark.parametrize("rng", [(52, 83), (10, 10), (100, 100), (-1000, 5)])
def test_residue_range_keeps_insertion_codes_like_gemmi(testdata, rng):
    path = testdata / "structures" / "1igy.pdb"
    expected = polymer_residues(gemmi_model(path), rng=rng)
    assert expected
    d = k.parse_structure(path, k.OutputSpec(residue_range=rng))
    assert d["residue_index"].tolist() == [num for _, num, _, _ in expected]
    np.testing.assert_allclose(atom37(d)[:, 1], ca_coords(expected), atol=1e-3)
    if rng == (52, 83):
        assert any(icode != " " for _, _, icode, _ in expected)  # the range spans insertion codes


def test_residue_range_and_chains_combine_and_empty_selection_fails(testdata):
    path = testdata / "structures" / "1igy.pdb"
    expected = polymer_residues(gemmi_model(path), ["B"], (20, 40))
    d = k.parse_structure(path, k.OutputSpec(chains=["B"], residue_range=(20, 40), coord_format=k.CoordFormat.Atom14))
    assert d["residue_index"].tolist() == [num for _, num, _, _ in expected]
    with pytest.raises(ValueError, match=r"residue_range \(5000, 6000\) selects no polymer residue"):
        k.parse_structure(path, k.OutputSpec(residue_range=(5000, 6000)))
    with pytest.raises(ValueError, match="first is greater than last"):
        k.parse_structure(path, k.OutputSpec(residue_range=(10, 2)))


def chosen_conformer(residue):
    """The alternate location of the highest summed occupancy (first listed on a tie), or None."""
    totals = {}
    for a in residue:
        if a.altloc != "\0":
            totals[a.altloc] = totals.get(a.altloc, 0.0) + a.occ
    if not totals:
        return None
    best = max(totals.values())
    return next(alt for alt, v in totals.items() if v >= best - 1e-3)


def gemmi_full(path, keep):
    """Coordinates (sorted rows) of the atoms of model 1 kept by keep(residue), one conformer per residue."""
    model = gemmi_model(path)
    rows = [[a.pos.x, a.pos.y, a.pos.z] for ch in model for r in ch if keep(r)
            for alt in [chosen_conformer(r)] for a in r if a.altloc in ("\0", alt)]
    return np.array(sorted(map(tuple, np.round(np.array(rows, np.float32), 3))))


def sorted_rows(d):
    return np.array(sorted(map(tuple, np.round(d["coordinates"].reshape(-1, 3), 3))))


@pytest.mark.parametrize("name", ["3o5r.pdb", "1aki.pdb", "1dix.pdb"])
@pytest.mark.parametrize("flags,keep", [
    (dict(include_hetatm=True), lambda r: not r.is_water()),
    (dict(remove_solvent=False), lambda r: r.het_flag == "A" or r.is_water()),
    (dict(remove_hetatm=True), lambda r: r.het_flag == "A"),
    (dict(remove_hetatm=True, include_hetatm=True, remove_solvent=False), lambda r: r.het_flag == "A"),
    (dict(include_hetatm=True, remove_solvent=False), lambda r: True),
    ({}, lambda r: r.het_flag == "A"),  # the defaults keep the polymer residues only
])
def test_hetatm_and_solvent_flags_in_full_layout(testdata, name, flags, keep):
    path = testdata / "structures" / name
    d = k.parse_structure(path, k.OutputSpec(coord_format=k.CoordFormat.Full, **flags))
    expected = gemmi_full(path, keep)
    got = sorted_rows(d)
    assert got.shape == expected.shape
    np.testing.assert_allclose(got, expected, atol=2e-3)
    n = len(d["atom_names"])
    assert len(d["chain_ids"]) == len(d["molecule_type"]) == n
    # The residue grids never hold non-polymer groups; the flags change only the per-atom keys there.
    grid = k.parse_structure(path, k.OutputSpec(**flags))
    plain = k.parse_structure(path)
    np.testing.assert_array_equal(grid["coordinates"], plain["coordinates"])
    assert len(grid["molecule_type"]) == n


@pytest.mark.parametrize("name", ["1aki.pdb", "1aki.cif", "3o5r.pdb"])
def test_b_factors_and_occupancy_align_with_coordinates(testdata, name):
    path = testdata / "structures" / name
    model = gemmi_model(path)
    atoms = [a for ch in model for r in ch for a in r]
    full = k.parse_structure(path, k.OutputSpec(coord_format=k.CoordFormat.Full, include_b_factors=True,
                                                include_occupancy=True))
    xyz = full["coordinates"].reshape(-1, 3)
    # Match each atom to gemmi's by position (file order may differ between the two).
    ref = {tuple(np.round([a.pos.x, a.pos.y, a.pos.z], 3)): (a.b_iso, a.occ) for a in atoms}
    got = [ref[tuple(np.round(p.astype(np.float64), 3))] for p in xyz]
    np.testing.assert_allclose(full["b_factors"], [b for b, _ in got], atol=1e-3)
    np.testing.assert_allclose(full["occupancy"], [o for _, o in got], atol=1e-3)
    assert full["b_factors"].dtype == np.float32 and full["b_factors"].shape == full["atom_mask"].shape

    for fmt, slots in [(k.CoordFormat.Atom37, 37), (k.CoordFormat.Atom14, 14), (k.CoordFormat.BackboneOnly, 4)]:
        g = k.parse_structure(path, k.OutputSpec(coord_format=fmt, include_b_factors=True, include_occupancy=True))
        assert g["b_factors"].shape == g["atom_mask"].shape == g["occupancy"].shape
        mask = g["atom_mask"] > 0
        assert not g["b_factors"][~mask].any() and not g["occupancy"][~mask].any()
        coords = g["coordinates"].reshape(-1, 3)[mask]
        pairs = [ref[tuple(np.round(p.astype(np.float64), 3))] for p in coords]
        np.testing.assert_allclose(g["b_factors"][mask], [b for b, _ in pairs], atol=1e-3)
        np.testing.assert_allclose(g["occupancy"][mask], [o for _, o in pairs], atol=1e-3)
    plain = k.parse_structure(path)
    assert "b_factors" not in plain and "occupancy" not in plain


# ----------------------------------------------------------------- error_mode
def damaged_1aki(testdata, write_file):
    """1aki with CB of ARG 5 removed and GLU 7 renamed to an unknown residue XYZ."""
    lines = []
    for line in open(testdata / "structures" / "1aki.pdb"):
        if line.startswith("ATOM"):
            num = int(line[22:26])
            if num == 5 and line[12:16].strip() == "CB":
                continue
            if num == 7:
                line = line[:17] + "XYZ" + line[20:]
        lines.append(line)
    return write_file("damaged.pdb", "".join(lines))


def test_error_mode_warn_skip_fail(testdata, write_file, caplog):
    path = damaged_1aki(testdata, write_file)
    numbers = [num for _, num, _, _ in polymer_residues(gemmi_model(path))]
    with caplog.at_level(logging.WARNING):
        warn = k.parse_structure(path)
    assert warn["residue_index"].tolist() == numbers
    assert any("Missing expected atom CB in residue ARG 5 (chain A)" in r.getMessage() for r in caplog.records)

    for fmt in [k.CoordFormat.Atom37, k.CoordFormat.Atom14, k.CoordFormat.Full]:
        caplog.clear()
        with caplog.at_level(logging.WARNING):
            skip = k.parse_structure(path, k.OutputSpec(error_mode=k.ErrorMode.Skip, coord_format=fmt))
        assert skip["residue_index"].tolist() == [n for n in numbers if n not in (5, 7)]
        msgs = [r.getMessage() for r in caplog.records]
        assert any("dropped 2 residues" in m and "ARG 5 (chain 'A')" in m for m in msgs), msgs
        assert not any(m.startswith("Missing expected atom") for m in msgs)
        if fmt == k.CoordFormat.Full:
            assert not {5, 7} & set(skip["atom_residue_ids"])

    with pytest.raises(ValueError, match=r"residue ARG 5 \(chain 'A'\): missing expected atom CB"):
        k.parse_structure(path, k.OutputSpec(error_mode=k.ErrorMode.Fail))
    no_cb = write_file("no_cb.pdb", "".join(l for l in open(path) if "XYZ" not in l))
    with pytest.raises(ValueError, match=r"residue ARG 5 .*missing expected atom CB"):
        k.parse_structure(no_cb, k.OutputSpec(error_mode=k.ErrorMode.Fail, coord_format=k.CoordFormat.Full))
    unknown = write_file("unknown.pdb", "".join(
        l[:17] + "XYZ" + l[20:] if l.startswith("ATOM") and int(l[22:26]) == 7 else l
        for l in open(testdata / "structures" / "1aki.pdb")))
    with pytest.raises(ValueError, match=r"residue XYZ 7 \(chain 'A'\): unknown residue type"):
        k.parse_structure(unknown, k.OutputSpec(error_mode=k.ErrorMode.Fail))
    # A complete structure passes every mode with the same result.
    clean = testdata / "structures" / "1aki.pdb"
    base = k.parse_structure(clean)
    for mode in (k.ErrorMode.Skip, k.ErrorMode.Fail):
        np.testing.assert_array_equal(k.parse_structure(clean, k.OutputSpec(error_mode=mode))["coordinates"],
                                      base["coordinates"])


def test_error_mode_skip_keeps_nmr_models_aligned(testdata, write_file):
    # Residue 3 loses CB in model 2 only: Skip drops it from every model of the stack.
    out, model = [], 0
    for line in open(testdata / "structures" / "1l2y.pdb"):
        if line.startswith("MODEL"):
            model = int(line.split()[1])
        if line.startswith("ATOM") and model == 2 and int(line[22:26]) == 3 and line[12:16].strip() == "CB":
            continue
        out.append(line)
    path = write_file("nmr.pdb", "".join(out))
    d = k.parse_structure(path, k.OutputSpec(error_mode=k.ErrorMode.Skip, models=[1, 2, 3]))
    assert d["coordinates"].shape == (3, 19, 37, 3) and 3 not in d["residue_index"].tolist()
    with pytest.raises(ValueError, match=r"residue TYR 3 \(chain 'A'\).*CB in model 2"):
        k.parse_structure(path, k.OutputSpec(error_mode=k.ErrorMode.Fail, models=[1, 2, 3]))


# ----------------------------------------------------------------- hydrogens, noise
def amber_ff():
    app = pytest.importorskip("openmm.app")
    return os.path.join(os.path.dirname(app.__file__), "data", "amber14", "protein.ff14SB.xml")


def test_hydrogen_source_dispatch(testdata):
    path = testdata / "structures" / "1l2y.pdb"
    base = dict(coord_format=k.CoordFormat.Full, add_hydrogens=True, models=[1])
    first = k.parse_structure(path, k.OutputSpec(**base))
    library = k.parse_structure(path, k.OutputSpec(hydrogen_source=k.HydrogenSource.FragmentLibrary, **base))
    assert first["atom_names"] == library["atom_names"]
    np.testing.assert_array_equal(first["coordinates"], library["coordinates"])
    with pytest.raises(ValueError, match="ForceFieldOnly needs a force_field"):
        k.parse_structure(path, k.OutputSpec(hydrogen_source=k.HydrogenSource.ForceFieldOnly, **base))
    with pytest.raises(ValueError, match="ForceFieldOnly cannot be honoured"):
        k.parse_structure(path, k.OutputSpec(hydrogen_source=k.HydrogenSource.ForceFieldOnly,
                                             force_field=amber_ff(), **base))


def test_electrostatics_noise_is_gaussian_and_reproducible(testdata):
    path = testdata / "structures" / "1l2y.pdb"
    base = dict(models=[1], parameterize_md=True, force_field=amber_ff(), compute_electrostatics=True)
    clean = k.parse_structure(path, k.OutputSpec(**base))["electrostatic_features"]
    noisy = k.parse_structure(path, k.OutputSpec(electrostatics_noise=0.5, **base))["electrostatic_features"]
    again = k.parse_structure(path, k.OutputSpec(electrostatics_noise=0.5, **base))["electrostatic_features"]
    np.testing.assert_array_equal(noisy, again)  # fixed seed: the same call gives the same noise
    diff = (noisy - clean).ravel()
    assert diff.size == 100 and abs(diff.std() - 0.5) < 0.15 and abs(diff.mean()) < 0.2
    zero = k.parse_structure(path, k.OutputSpec(electrostatics_noise=0.0, **base))["electrostatic_features"]
    np.testing.assert_array_equal(zero, clean)
    for bad, text in [(-1.0, "must be a finite number"), (float("nan"), "must be a finite number")]:
        with pytest.raises(ValueError, match=text):
            k.parse_structure(path, k.OutputSpec(electrostatics_noise=bad, **base))
    with pytest.raises(ValueError, match="electrostatics_noise needs compute_electrostatics"):
        k.parse_structure(path, k.OutputSpec(electrostatics_noise=0.5))


# ----------------------------------------------------------------- cache
CACHE_VARIANTS = [
    {}, dict(chains=["A"]), dict(residue_range=(10, 40)), dict(include_b_factors=True),
    dict(include_occupancy=True), dict(remove_hetatm=True), dict(include_hetatm=True),
    dict(remove_solvent=False), dict(error_mode=k.ErrorMode.Skip), dict(models=[1]),
    dict(coord_format=k.CoordFormat.Full), dict(coord_format=k.CoordFormat.Atom14),
    dict(coord_format=k.CoordFormat.BackboneOnly), dict(output_format_target="mpnn"), dict(ph=5.0),
    dict(force_field="gaff"),
]


def assert_same_dict(a, b):
    assert list(a) == list(b)
    for key in a:
        if isinstance(a[key], np.ndarray):
            np.testing.assert_array_equal(a[key], b[key])
        else:
            assert a[key] == b[key], key


def test_cache_keys_on_every_option(testdata, tmp_path):
    path = tmp_path / "3o5r.pdb"
    shutil.copy(testdata / "structures" / "3o5r.pdb", path)
    uncached = [k.parse_structure(path, k.OutputSpec(**v)) for v in CACHE_VARIANTS]
    for _ in range(2):  # the first round fills the cache, the second is served from it
        for v, expected in zip(CACHE_VARIANTS, uncached):
            assert_same_dict(k.parse_structure(path, k.OutputSpec(enable_caching=True, **v)), expected)
    gaff = k.parse_structure(path, k.OutputSpec(enable_caching=True, force_field="gaff"))
    assert "atom_types" in gaff  # attached keys survive a cache hit


# One value away from the default for every option, valid on 1l2y (NMR, 38 models, chain A).
CACHE_FLIPS = dict(
    coord_format=dict(coord_format=k.CoordFormat.Full), output_format_target=dict(output_format_target="mpnn"),
    models=dict(models=[2]), chains=dict(chains=["A"]), remove_hetatm=dict(remove_hetatm=True),
    include_hetatm=dict(include_hetatm=True), remove_solvent=dict(remove_solvent=False),
    residue_range=dict(residue_range=(5, 15)), add_hydrogens=dict(add_hydrogens=True),
    hydrogen_source=dict(hydrogen_source=k.HydrogenSource.FragmentLibrary),
    relax_hydrogens=dict(relax_hydrogens=True), relax_max_iterations=dict(relax_max_iterations=17),
    infer_bonds=dict(infer_bonds=True), compute_rbf=dict(compute_rbf=True), rbf_num_neighbors=dict(rbf_num_neighbors=8),
    compute_electrostatics=dict(compute_electrostatics=True, parameterize_md=True),
    electrostatics_noise=dict(electrostatics_noise=0.25, compute_electrostatics=True, parameterize_md=True),
    compute_vdw=dict(compute_vdw=True, parameterize_md=True), parameterize_md=dict(parameterize_md=True),
    force_field=dict(force_field="gaff"), auto_terminal_caps=dict(auto_terminal_caps=False),
    missing_residue_mode=dict(missing_residue_mode=k.MissingResidueMode.ClosestMatch), ph=dict(ph=5.0),
    include_b_factors=dict(include_b_factors=True), include_occupancy=dict(include_occupancy=True),
    error_mode=dict(error_mode=k.ErrorMode.Skip), enable_caching=dict(enable_caching=False),
    unit_system=dict(unit_system=k.UnitSystem.OpenMM))

# Options whose requests are never cached, so they cannot be answered by a stale entry:
# the results carry work a plain request does not do (added hydrogens, bonded terms,
# features, force-field parameters), or the caller asked for no cache.
UNCACHED = {"add_hydrogens", "infer_bonds", "compute_rbf", "compute_electrostatics", "electrostatics_noise",
            "compute_vdw", "parameterize_md", "enable_caching"}


def test_every_option_changes_the_cache_key(testdata, tmp_path, caplog):
    """Each option away from its default misses the entries of every earlier request
    (the default one and each earlier flip); its repeat is a hit unless it is never cached."""
    path = tmp_path / "1l2y.pdb"
    shutil.copy(testdata / "structures" / "1l2y.pdb", path)
    names = list(k.OutputSpec().__reduce__()[2])
    assert sorted(names) == sorted(CACHE_FLIPS)  # a new option needs its flip here
    caplog.set_level(logging.DEBUG, logger="kalvane")

    def hits(options):
        caplog.clear()
        result = k.parse_structure(path, k.OutputSpec(**options))
        return sum(r.getMessage().startswith("Cache hit for") for r in caplog.records), result

    default = dict(enable_caching=True)
    assert hits(default)[0] == 0 and hits(default)[0] == 1  # the observation can see a hit
    for name in names:
        options = {**default, **CACHE_FLIPS[name]}
        if name in ("compute_electrostatics", "electrostatics_noise", "compute_vdw", "parameterize_md"):
            options["force_field"] = amber_ff()
        assert getattr(k.OutputSpec(**options), name) != getattr(k.OutputSpec(**default), name), name
        first_hits, first = hits(options)
        again_hits, again = hits(options)
        assert first_hits == 0, f"{name}: answered from another request's entry"
        assert again_hits == (0 if name in UNCACHED else 1), name
        assert_same_dict(again, first)


def test_cache_tells_apart_files_of_equal_size_and_time(testdata, tmp_path, monkeypatch):
    """Two different files of equal size and modification time under one relative name
    (read from two working folders), then one replaced in place by the other: each read
    gives that file's atoms, never the other's cached result."""
    lines = open(testdata / "structures" / "1l2y.pdb").read().splitlines(keepends=True)
    shifted = [l[:30] + "%8.3f" % (float(l[30:38]) + 1.0) + l[38:] if l.startswith(("ATOM", "HETATM")) else l
               for l in lines]
    assert len("".join(shifted)) == len("".join(lines))
    for folder, text in (("a", lines), ("b", shifted)):
        (tmp_path / folder).mkdir()
        (tmp_path / folder / "x.pdb").write_text("".join(text))
        os.utime(tmp_path / folder / "x.pdb", ns=(1_700_000_000_000_000_000, 1_700_000_000_000_000_000))
    spec = k.OutputSpec(models=[1], enable_caching=True)
    truth = {f: k.parse_structure(tmp_path / f / "x.pdb", k.OutputSpec(models=[1]))["coordinates"] for f in "ab"}
    assert not np.array_equal(truth["a"], truth["b"])
    for folder in "abab":
        monkeypatch.chdir(tmp_path / folder)
        np.testing.assert_array_equal(k.parse_structure("x.pdb", spec)["coordinates"], truth[folder])
    # b's file moved over a's, keeping size and time: a's name now reads b's atoms.
    monkeypatch.chdir(tmp_path / "a")
    os.replace(tmp_path / "b" / "x.pdb", tmp_path / "a" / "x.pdb")
    np.testing.assert_array_equal(k.parse_structure("x.pdb", spec)["coordinates"], truth["b"])


# ----------------------------------------------------------------- paths, compression, text arguments
def structure_readers(testdata):
    s = testdata / "structures"
    return [(k.parse_pdb, s / "1aki.pdb"), (k.parse_mmcif, s / "1aki.cif"), (k.parse_structure, s / "1aki.pdb"),
            (k.parse_structure, s / "1aki.cif")]


def test_pathlike_everywhere(testdata, tmp_path, write_file):
    s, t = testdata / "structures", testdata / "trajectories"
    fasta = pathlib.Path(write_file("a.fasta", ">a\nACDE\n>b\nAC-E\n"))
    tree = pathlib.Path(write_file("t.nwk", "((a:1,b:2):1,c:3);"))
    pqr = pathlib.Path(os.path.join(os.path.dirname(__import__("MDAnalysisTests.datafiles").datafiles.__file__),
                                    "data", "adk_open.pqr"))
    calls = [(k.parse_pdb, s / "1aki.pdb"), (k.parse_mmcif, s / "1aki.cif"), (k.parse_pqr, pqr),
             (k.parse_structure, s / "1l2y.pdb"), (k.read_fasta, fasta), (k.read_newick, tree),
             (k.parse_dcd, t / "1l2y.dcd"), (k.parse_trr, t / "1l2y.trr"),
             (k.parse_foldcomp, testdata / "foldcomp" / "test_af.fcz")]
    for fn, p in calls:
        a, b = fn(p), fn(str(p))
        key = next(iter(a)) if isinstance(a, dict) else None
        if key is not None:
            np.testing.assert_array_equal(np.asarray(a[key]), np.asarray(b[key]))
    xtc = tmp_path / "t.xtc"
    shutil.copy(t / "1l2y.xtc", xtc)
    assert k.frame_count(xtc) == k.frame_count(str(xtc)) == 38
    assert k.read_xtc_lazy(xtc)["num_frames"] == 38
    db = k.FoldCompDatabase(testdata / "foldcomp" / "example_db")
    assert len(db) == 24
    assert isinstance(k.load_forcefield(pathlib.Path(amber_ff())), object)
    spec = k.OutputSpec(force_field=pathlib.Path("ff.xml"))
    assert spec.force_field == "ff.xml"


def gz(src, dst, members=1):
    data = open(src, "rb").read()
    cut = len(data) // members
    with open(dst, "wb") as out:
        for i in range(members):
            chunk = data[i * cut:] if i == members - 1 else data[i * cut:(i + 1) * cut]
            out.write(gzip.compress(chunk))
    return dst


@pytest.mark.parametrize("members", [1, 3])
def test_gzip_files_read_like_plain_ones(testdata, tmp_path, members):
    s = testdata / "structures"
    for fn, name, gz_name in [(k.parse_mmcif, "1aki.cif", "1aki.cif.gz"), (k.parse_pdb, "1aki.pdb", "1aki.pdb.gz"),
                              (k.parse_pdb, "1igy.pdb", "pdb1igy.ent.gz"), (k.parse_structure, "1aki.cif", "x.cif.gz"),
                              (k.parse_structure, "1igy.pdb", "x.pdb.gz")]:
        compressed = gz(s / name, tmp_path / gz_name, members)
        assert_same_dict(fn(compressed), fn(s / name))
    fasta = tmp_path / "a.fasta"
    fasta.write_text(">a\nACDEFGHIK\n>b\nAC-EF-HIK\n")
    assert_same_dict(k.read_fasta(gz(fasta, tmp_path / "a.fasta.gz", members)), k.read_fasta(fasta))
    # gemmi reads the same compressed file to the same coordinates.
    ref = gemmi.read_structure(str(tmp_path / "1aki.cif.gz"))
    n = sum(len(r) for ch in ref[0] for r in ch)
    assert len(k.parse_mmcif(tmp_path / "1aki.cif.gz")["atom_names"]) == n


def test_broken_gzip_fails_clearly(testdata, tmp_path):
    data = gzip.compress(open(testdata / "structures" / "1aki.pdb", "rb").read())
    (tmp_path / "cut.pdb.gz").write_bytes(data[: len(data) // 2])
    with pytest.raises(ValueError, match="PDB parsing failed: .*gzip"):
        k.parse_pdb(tmp_path / "cut.pdb.gz")
    bad = bytearray(data)
    bad[200:260] = b"\x00" * 60
    (tmp_path / "bad.cif.gz").write_bytes(bytes(bad))
    with pytest.raises(ValueError, match="gzip"):
        k.parse_structure(tmp_path / "bad.cif.gz")
    # Same messages as the plain file for content problems.
    (tmp_path / "bin.pdb").write_bytes(b"ATOM \xff\xfe\n")
    (tmp_path / "bin.pdb.gz").write_bytes(gzip.compress(b"ATOM \xff\xfe\n"))
    with pytest.raises(ValueError) as plain:
        k.parse_pdb(tmp_path / "bin.pdb")
    with pytest.raises(ValueError) as packed:
        k.parse_pdb(tmp_path / "bin.pdb.gz")
    assert str(plain.value) == str(packed.value)


@pytest.mark.parametrize("call,name", [
    (lambda s: k.parse_pdb(s), "path"), (lambda s: k.parse_structure(s), "path"),
    (lambda s: k.read_fasta(s), "path"), (lambda s: k.OutputSpec(chains=[s]), "chains"),
    (lambda s: k.OutputSpec(force_field=s), "force_field"), (lambda s: k.fetch_rcsb(s), "id"),
])
def test_unencodable_str_is_a_type_error_naming_the_argument(call, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': .*surrogates not allowed"):
        call("a\udc80b")


# ----------------------------------------------------------------- CHARMM/GROMACS names, warnings
def mdanalysis_file(name):
    import MDAnalysisTests.datafiles as d
    return os.path.join(os.path.dirname(d.__file__), "data", name)


def test_charmm_names_are_read_as_standard_atoms(caplog):
    path = mdanalysis_file("adk_open.pdb")  # CHARMM: ILE CD, HSD, HN, OT1/OT2, blank chain
    with caplog.at_level(logging.WARNING):
        d = k.parse_structure(path)
    assert not [r for r in caplog.records if r.getMessage().startswith("Missing expected atom")]
    st = gemmi.read_structure(path)
    residues = [r for ch in st[0] for r in ch]
    grid = atom37(d)
    slot = {"CD1": 12, "O": 4, "OXT": 36}
    for i, r in enumerate(residues):
        if r.name == "ILE":
            cd = r["CD"][0].pos
            np.testing.assert_allclose(grid[i, slot["CD1"]], [cd.x, cd.y, cd.z], atol=1e-3)
    last = residues[-1]
    for src, dst in [("OT1", "O"), ("OT2", "OXT")]:
        p = last[src][0].pos
        np.testing.assert_allclose(grid[-1, slot[dst]], [p.x, p.y, p.z], atol=1e-3)
    assert sum(r.name == "HSD" for r in residues) == (d["aatype"] == 8).sum() - sum(r.name == "HIS" for r in residues)
    full = k.parse_structure(path, k.OutputSpec(coord_format=k.CoordFormat.Full))
    names = full["atom_names"]
    assert "HN" not in names and "OT1" not in names and names.count("H") == sum(
        1 for r in residues for a in r if a.name == "HN")
    assert len(names) == sum(len(r) for r in residues)


def test_warnings_name_the_package_logger_and_blank_chains(testdata, write_file, caplog):
    lines = [l for l in open(testdata / "structures" / "1aki.pdb")
             if l.startswith("ATOM") and not (int(l[22:26]) == 5 and l[12:16].strip() == "CB")]
    path = write_file("blank.pdb", "".join(l[:21] + " " + l[22:] for l in lines))
    with caplog.at_level(logging.WARNING, logger="kalvane"):
        k.parse_structure(path)
    rec = [r for r in caplog.records if r.getMessage().startswith("Missing expected atom CB")]
    assert rec and rec[0].name == "kalvane.formatters.atom37"
    assert rec[0].getMessage() == "Missing expected atom CB in residue ARG 5 (chain '')"
    # One logging setting on "kalvane" silences every record of the package.
    logging.getLogger("kalvane").setLevel(logging.ERROR)
    try:
        caplog.clear()
        k.parse_structure(path)
        assert not [r for r in caplog.records if r.name.startswith("kalvane")]
    finally:
        logging.getLogger("kalvane").setLevel(logging.NOTSET)


def test_placeholders_warn_once_per_process():
    code = (
        "import logging, kalvane as k\n"
        "logging.basicConfig(format='%(name)s|%(message)s')\n"
        "s = k.AtomicSystem([0, 0, 0], [1])\n"
        "assert k.run_confind(s) == [] and k.run_confind(s) == []\n"
        "assert k.search_fragments(s, 'db') == [] and k.search_fragments(s, 'db') == []\n"
        "assert k.PyRotamerLibrary.load_pb('x.pb').residue_codes() == []\n"
        "k.PyRotamerLibrary.load_pb('x.pb')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(pathlib.Path(k.__file__).parents[1]),
                                                      os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = [l for l in out.stderr.splitlines() if "not implemented" in l]
    assert [l.split(" ")[0] for l in lines] == ["kalvane.bindings.placeholders|run_confind", "kalvane.bindings.placeholders|search_fragments",
                                                 "kalvane.bindings.placeholders|PyRotamerLibrary.load_pb"]


def test_foldcomp_database_iterates_ids_or_names(testdata):
    base = testdata / "foldcomp" / "example_db"
    db = k.FoldCompDatabase(base)
    index_ids = [int(line.split("\t")[0]) for line in open(str(base) + ".index")]
    lookup = [line.rstrip("\n").split("\t")[:2] for line in open(str(base) + ".lookup")]
    by_id = {int(i): n for i, n in lookup}
    assert db.ids() == index_ids
    assert db.names() == [by_id[i] for i in index_ids if i in by_id]
    assert list(db) == db.names() and len(list(db)) == len(db) == 24
    for name in db:
        assert name in db
    first = next(iter(db))  # the first name belongs to the first id of the index
    np.testing.assert_array_equal(db.get_by_name(first).coordinates, db.get(by_id_inverse(lookup)[first]).coordinates)
    assert by_id_inverse(lookup)[first] == [i for i in index_ids if i in by_id][0]


def by_id_inverse(lookup):
    return {n: int(i) for i, n in lookup}


def test_foldcomp_database_without_lookup_iterates_ids(testdata, tmp_path):
    for ext in ("", ".index"):
        shutil.copy(str(testdata / "foldcomp" / "example_db") + ext, str(tmp_path / "db") + ext)
    db = k.FoldCompDatabase(tmp_path / "db")
    assert db.names() == [] and list(db) == db.ids() and len(db.ids()) == 24


# ----------------------------------------------------------------- default output
def _recorder():
    spec = importlib.util.spec_from_file_location(
        "record_default_outputs", pathlib.Path(__file__).resolve().parents[2] / "tools" / "record_default_outputs.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


RECORDED = json.loads((DATA / "default_outputs.json").read_text())


@pytest.mark.parametrize("case", sorted(RECORDED))
def test_default_output_unchanged(testdata, case):
    rec = _recorder()
    for f, layout, extra in rec.CASES:
        if rec.case_key(f, layout, extra) == case:
            break
    got = rec.output_digest(testdata / "structures" / f, layout, extra)
    assert got == RECORDED[case]
