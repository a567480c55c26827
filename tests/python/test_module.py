"""Module registration, calling conventions, the log bridge and the placeholders."""

import logging
import pathlib

import numpy as np
import pytest

import kalvane
from kalvane import _kalvaner as k

# Every public name in registration order.
ORDER = [
    "parse_pdb", "parse_mmcif", "parse_pqr", "parse_foldcomp", "parse_structure",
    "project_to_mpnn_batch", "read_fasta", "read_newick", "jaccard_distance_matrix", "tm_align",
    "tm_scores_fixed_correspondence", "load_forcefield", "parse_xtc", "parse_dcd", "parse_trr",
    "parse_mdc", "read_xtc_lazy", "read_xtc_parallel", "frame_count", "n_atoms",
    "read_xtc_ca_distogram", "parse_mdtraj_h5_metadata", "parse_mdtraj_h5_frame",
    "parse_mdcath_metadata", "get_mdcath_replicas", "parse_mdcath_frame", "assign_masses",
    "assign_espaloma_charges", "assign_gaff_atom_types", "assign_mbondi2_radii",
    "assign_obc2_scaling_factors", "get_water_model", "compute_bicubic_params",
    "parameterize_molecule", "radius_of_gyration", "weighted_radius_of_gyration", "kabsch_rmsd",
    "kabsch_rmsd_batch", "AtomicSystem", "OutputSpec", "CoordFormat", "ErrorMode",
    "MissingResidueMode", "HydrogenSource", "UnitSystem", "FoldCompDatabase", "fetch_rcsb",
    "fetch_md_cath", "fetch_afdb", "fetch_foldcomp_database", "PyTrajectoryIterator", "PyDcdWriter",
    "run_confind", "PyRotamerLibrary", "search_fragments",
]
CLASSES = {"AtomicSystem", "OutputSpec", "CoordFormat", "ErrorMode", "MissingResidueMode",
           "HydrogenSource", "UnitSystem", "FoldCompDatabase", "PyTrajectoryIterator",
           "PyDcdWriter", "PyRotamerLibrary"}


def public_names():
    return [n for n in vars(k) if not n.startswith("__")]


def test_module_identity_and_registration_order():
    assert k.__name__ == "kalvane._kalvaner" or k.__name__ == "_kalvaner"
    assert k.__doc__ == "Python module"
    names = public_names()
    assert len(ORDER) == 55
    # Exactly the 44 functions and 11 classes, in registration order.
    assert names == ORDER
    assert sorted(n for n in dir(k) if not n.startswith("__")) == sorted(ORDER)
    for name in names:
        obj = getattr(k, name)
        assert isinstance(obj, type) == (name in CLASSES), name
        if isinstance(obj, type):
            assert obj.__name__ == name
    assert kalvane.parse_pdb is k.parse_pdb


def test_functions_carry_text_signatures():
    assert k.parse_pdb.__text_signature__ == "(path)"
    assert k.run_confind.__text_signature__ == "(structure, cd_threshold=0.0)"
    assert k.search_fragments.__text_signature__ == "(query, db_path, n_results=100, n_threads=None)"
    assert k.search_fragments.__doc__ == "Stub — returns empty results."
    import inspect
    assert list(inspect.signature(k.parse_mmcif).parameters) == ["path"]


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: k.parse_pdb(), TypeError, "parse_pdb() missing required argument 'path' (pos 1)"),
        (lambda: k.parse_pdb(path=1), TypeError, "argument 'path': "),
        (lambda: k.parse_pdb("a", "b"), TypeError, "parse_pdb() takes at most 1 argument (2 given)"),
        (lambda: k.parse_pdb("a", pathx="a"), TypeError, "parse_pdb() takes at most 1 argument (2 given)"),
        (lambda: k.parse_pdb("a", path="a"), TypeError, "parse_pdb() takes at most 1 argument (2 given)"),
        (lambda: k.parse_mmcif(b"x.cif"), TypeError, "argument 'path': "),  # pathlib.Path is accepted
        (lambda: k.parse_pqr(None), TypeError, "argument 'path': "),
    ],
)
def test_argument_errors_use_standard_wording(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value).startswith(text)


# ------------------------------------------------------------ AtomicSystem

def test_atomic_system_stores_and_returns_fresh_copies():
    s = k.AtomicSystem([1, 2, 3], [1])
    c = s.coordinates
    assert c.dtype == np.float32 and c.shape == (3,) and c.flags.c_contiguous and c.flags.writeable
    np.testing.assert_array_equal(c, [1.0, 2.0, 3.0])
    c[0] = 99  # a copy: the system is unchanged
    assert s.coordinates[0] == 1.0
    assert s.atom_mask.dtype == np.float32
    assert s.atom_names == [] and s.elements == [] and s.bonds is None

    s = k.AtomicSystem(np.arange(6, dtype=np.float64), (1, 1), atom_names=["N", "CA"], elements=["N", "C"],
                       bonds=[(0, 1), (1, 2)], charges=[0.1, -0.1], residue_index=np.array([1, 1]))
    assert s.atom_names == ["N", "CA"] and s.elements == ["N", "C"]
    assert s.bonds.dtype == np.int32 and s.bonds.tolist() == [[0, 1], [1, 2]]
    assert k.AtomicSystem([0.0] * 3, [1.0], bonds=[]).bonds.shape == (0, 2)
    k.AtomicSystem([0.0] * 6, [1.0])  # lengths are never compared


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        (dict(coordinates=[[1, 2, 3]], atom_mask=[1]), TypeError, "argument 'coordinates': "),
        (dict(coordinates=[1, 2, 3], atom_mask=[1], atom_names="CA"), TypeError, "argument 'atom_names': "),
        (dict(coordinates=[1, 2, 3], atom_mask=[1], atom_names=[1]), TypeError, "argument 'atom_names': "),
        (dict(coordinates=[1, 2, 3], atom_mask=[1], bonds=[(0, 1.5)]), TypeError, "argument 'bonds': "),
        (dict(coordinates=[1, 2, 3], atom_mask=[1], bonds=[(0, 1, 2)]), ValueError,
         "expected a sequence of length 2 (got 3)"),
        (dict(coordinates=[1, 2, 3], atom_mask=[1], bonds=[(0, -1)]), OverflowError, ""),
        (dict(coordinates=[1, 2, 3]), TypeError, "AtomicSystem() missing required argument 'atom_mask'"),
    ],
)
def test_atomic_system_rejects_bad_arguments(kwargs, exc, text):
    with pytest.raises(exc) as info:
        k.AtomicSystem(**kwargs)
    assert str(info.value).startswith(text)
    if "str cannot be taken as a sequence" in str(info.value):
        assert kwargs.get("atom_names") == "CA"


def test_atomic_system_text_refusal_message():
    with pytest.raises(TypeError, match="a str cannot be taken as a sequence"):
        k.AtomicSystem([1, 2, 3], [1], elements="C")


# ------------------------------------------------------------ placeholders

def test_placeholders():
    s = k.AtomicSystem([0, 0, 0], [1])
    assert k.run_confind(s) == []
    assert k.run_confind(s, cd_threshold=0.5) == []
    with pytest.raises(TypeError, match="argument 'structure'"):
        k.run_confind([0, 0, 0])
    assert k.search_fragments(s, "db") == []
    with pytest.raises(TypeError, match="argument 'query'"):
        k.search_fragments("x", "db")
    with pytest.raises(OverflowError):
        k.search_fragments(s, "db", n_results=-1)
    with pytest.raises(TypeError, match="No constructor defined for PyRotamerLibrary"):
        k.PyRotamerLibrary()
    lib = k.PyRotamerLibrary.load_pb("/definitely/not/here.pb")
    assert isinstance(lib, k.PyRotamerLibrary)
    assert lib.residue_codes() == []


# ------------------------------------------------------------ log bridge

class Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def parser_logger():
    logger = logging.getLogger("kalvane.bindings.py_parsers")
    handler = Collect()
    old = logger.level
    logger.addHandler(handler)
    yield logger, handler
    logger.removeHandler(handler)
    logger.setLevel(old)


def test_log_bridge_follows_runtime_level_changes(parser_logger, testdata):
    logger, handler = parser_logger
    path = str(testdata / "structures" / "1l2y.pdb")
    logger.setLevel(logging.DEBUG)
    k.parse_pdb(path)
    assert len(handler.records) == 1
    rec = handler.records[0]
    assert rec.levelno == logging.DEBUG and rec.name == "kalvane.bindings.py_parsers"
    assert "304 atoms" in rec.getMessage()
    logger.setLevel(logging.INFO)  # must take effect although DEBUG was seen before
    k.parse_pdb(path)
    assert len(handler.records) == 1
    logger.setLevel(logging.DEBUG)
    k.parse_pdb(path)
    assert len(handler.records) == 2


def test_log_bridge_never_raises_into_the_caller(parser_logger, testdata, capsys):
    logger, _ = parser_logger

    class Broken(logging.Handler):
        def emit(self, record):
            raise RuntimeError("handler exploded")

        def handleError(self, record):  # let the error escape logging's own guard
            raise

    broken = Broken()
    logger.addHandler(broken)
    logger.setLevel(logging.DEBUG)
    try:
        d = k.parse_pdb(str(testdata / "structures" / "1l2y.pdb"))
    finally:
        logger.removeHandler(broken)
    assert d["num_atoms"] == 304
    assert "handler exploded" in capsys.readouterr().err


def test_second_import_is_cached_not_reinitialised():
    import importlib
    again = importlib.import_module("kalvane._kalvaner")
    assert again is k


# ------------------------------------------------------------ threads and fork

def _scores_in_child(queue):
    import numpy as np

    from kalvane import _kalvaner as kk

    rng = np.random.default_rng(7)
    q = (rng.random((40, 3)) * 10).astype(np.float32)
    c = (rng.random((300, 40, 3)) * 10).astype(np.float32)
    queue.put(kk.tm_scores_fixed_correspondence(q, c).tolist())


def test_parallel_work_runs_in_a_forked_child_after_use_in_the_parent(monkeypatch):
    """DataLoader-style workers fork after the parent already ran parallel work."""
    import multiprocessing

    if not hasattr(k, "tm_scores_fixed_correspondence"):
        pytest.skip("no parallel entry point compiled in")
    monkeypatch.setenv("KALVANE_NUM_THREADS", "2")
    rng = np.random.default_rng(7)
    q = (rng.random((40, 3)) * 10).astype(np.float32)
    c = (rng.random((300, 40, 3)) * 10).astype(np.float32)
    parent = k.tm_scores_fixed_correspondence(q, c).tolist()
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    procs = [ctx.Process(target=_scores_in_child, args=(queue,)) for _ in range(2)]
    for p in procs:
        p.start()
    results = [queue.get(timeout=60) for _ in procs]
    for p in procs:
        p.join(timeout=60)
        assert p.exitcode == 0
    assert results == [parent, parent]


# ------------------------------------------------------------ kalvane._native and format choice
def test_native_module_is_separate_from_the_fixed_set():
    from kalvane import _native
    assert _native.__name__ == "kalvane._native"
    assert "structure_format" not in vars(k)
    assert kalvane.structure_format is _native.structure_format
    assert _native.structure_format.__text_signature__ == "(path)"


@pytest.mark.parametrize("name, fmt", [
    ("1abc.pdb", "pdb"), ("1ABC.PDB", "pdb"), ("pdb1abc.ent.gz", "pdb"), ("X.Ent", "pdb"),
    ("1gya.cif", "mmcif"), ("1GYA.CIF", "mmcif"), ("a.mmCIF.gz", "mmcif"), ("dir.cif/a.pdb", "pdb"),
    ("a.pqr", "pqr"), ("A.PQR.GZ", "pqr"), ("a.fcz", "foldcomp"),
    ("a.gz", "unknown"), ("cif", "unknown"), ("a.xtc", "unknown"), ("a.cif.bz2", "unknown"),
])
def test_structure_format_by_suffix_without_case(name, fmt):
    assert kalvane.structure_format(name) == fmt
    assert kalvane.structure_format(pathlib.Path(name)) == fmt


def test_upper_case_cif_name_is_read_as_mmcif(testdata, tmp_path):
    # An upper-case suffix used to send parse_structure to the PDB reader
    # ("No atoms found in PDB file") while other entry points read mmCIF.
    src = testdata / "structures" / "1gya.cif"
    upper = tmp_path / "1GYA.CIF"
    upper.write_bytes(src.read_bytes())
    spec = kalvane.OutputSpec(coord_format=kalvane.CoordFormat.Full)
    expected = kalvane.parse_structure(str(src), spec)
    got = kalvane.parse_structure(str(upper), spec)
    assert got["coordinates"].shape == expected["coordinates"].shape
    np.testing.assert_array_equal(got["coordinates"], expected["coordinates"])
