"""No argument value, file content or environment setting may raise the module's
internal error: that type (a BaseException subclass, invisible to `except
Exception`) is kept for broken invariants of the engine itself. Every call here
gets hostile input and must either work or fail with an ordinary exception."""

import os

import numpy as np
import pytest

from kalvane import _kalvaner as k

HUGE = 2**62


def _outcome(call):
    """'ok', or the exception type's name; an internal error fails the test."""
    try:
        call()
    except Exception as e:  # an ordinary, documented kind of failure
        return type(e).__name__
    except BaseException as e:
        if isinstance(e, (KeyboardInterrupt, SystemExit)):
            raise
        pytest.fail(f"internal error escaped: {type(e).__name__}: {e}")
    return "ok"


@pytest.fixture
def files(tmp_path, testdata):
    d = {"dir": str(tmp_path), "missing": str(tmp_path / "missing.pdb")}
    junk = np.random.default_rng(0).integers(0, 256, 4096, dtype=np.uint8).tobytes()
    for ext in ("pdb", "cif", "pqr", "xtc", "trr", "dcd", "fcz", "a3m", "nwk", "xml", "h5", "parquet"):
        (tmp_path / f"junk.{ext}").write_bytes(junk)
        (tmp_path / f"empty.{ext}").write_bytes(b"")
    # Valid files: a name cut at a NUL would read them and report success.
    valid = {
        "pdb": testdata / "structures" / "1l2y.pdb", "cif": testdata / "structures" / "1l2y.cif",
        "xtc": testdata / "trajectories" / "1l2y.xtc", "trr": testdata / "trajectories" / "1l2y.trr",
        "dcd": testdata / "trajectories" / "1l2y.dcd", "fcz": testdata / "foldcomp" / "test_af.fcz",
    }
    for ext, text in [("pqr", "ATOM      1  N   ALA A   1       0.000   0.000   0.000 -0.30 1.85\n"),
                      ("a3m", ">a\nACD\n"), ("nwk", "(A,B);\n")]:
        (tmp_path / f"valid.{ext}").write_text(text)
        valid[ext] = tmp_path / f"valid.{ext}"
    d["nul"] = lambda ext: str(valid.get(ext, tmp_path / f"junk.{ext}")) + "\x00.junk"
    d["junk"] = lambda ext: str(tmp_path / f"junk.{ext}")
    d["empty"] = lambda ext: str(tmp_path / f"empty.{ext}")
    d["xtc"] = str(testdata / "trajectories" / "1l2y.xtc")
    d["pdb"] = str(testdata / "structures" / "1l2y.pdb")
    return d


PATH_READERS = [
    ("parse_pdb", "pdb", lambda p: k.parse_pdb(p)),
    ("parse_mmcif", "cif", lambda p: k.parse_mmcif(p)),
    ("parse_pqr", "pqr", lambda p: k.parse_pqr(p)),
    ("parse_structure", "pdb", lambda p: k.parse_structure(p)),
    ("parse_structure_cif", "cif", lambda p: k.parse_structure(p)),
    ("project_to_mpnn_batch", "pdb", lambda p: k.project_to_mpnn_batch(p)),
    ("parse_foldcomp", "fcz", lambda p: k.parse_foldcomp(p)),
    ("FoldCompDatabase", "fcz", lambda p: k.FoldCompDatabase(p)),
    ("read_fasta", "a3m", lambda p: k.read_fasta(p)),
    ("read_newick", "nwk", lambda p: k.read_newick(p)),
    ("load_forcefield", "xml", lambda p: k.load_forcefield(p)),
    ("parse_xtc", "xtc", lambda p: k.parse_xtc(p)),
    ("read_xtc_lazy", "xtc", lambda p: k.read_xtc_lazy(p)),
    ("read_xtc_parallel", "xtc", lambda p: k.read_xtc_parallel(p)),
    ("frame_count", "xtc", lambda p: k.frame_count(p)),
    ("n_atoms", "xtc", lambda p: k.n_atoms(p)),
    ("read_xtc_ca_distogram", "xtc", lambda p: k.read_xtc_ca_distogram(p, [0, 1])),
    ("parse_trr", "trr", lambda p: k.parse_trr(p)),
    ("parse_dcd", "dcd", lambda p: k.parse_dcd(p)),
    ("PyTrajectoryIterator", "dcd", lambda p: k.PyTrajectoryIterator(p, 2)),
    ("parse_mdtraj_h5_metadata", "h5", lambda p: k.parse_mdtraj_h5_metadata(p)),
    ("parse_mdtraj_h5_frame", "h5", lambda p: k.parse_mdtraj_h5_frame(p, 0)),
    ("parse_mdcath_metadata", "h5", lambda p: k.parse_mdcath_metadata(p)),
    ("get_mdcath_replicas", "h5", lambda p: k.get_mdcath_replicas(p, "d", "320")),
    ("parse_mdcath_frame", "h5", lambda p: k.parse_mdcath_frame(p, "d", "320", "0", 0)),
    ("jaccard_distance_matrix", "parquet", lambda p: k.jaccard_distance_matrix(p)),
]


@pytest.mark.parametrize("name, ext, call", PATH_READERS, ids=[r[0] for r in PATH_READERS])
@pytest.mark.parametrize("kind", ["dir", "nul", "missing", "junk", "empty"])
def test_path_readers_refuse_bad_paths_and_files(files, name, ext, call, kind):
    target = files[kind](ext) if callable(files[kind]) else files[kind]
    outcome = _outcome(lambda: call(target))
    if kind in ("dir", "nul", "missing"):
        assert outcome != "ok", f"{name} accepted {kind} path"


def _frames(n_frames, n_atoms):
    return np.zeros((n_frames, n_atoms, 3), np.float32)


HOSTILE_CALLS = {
    "xtc_stride_zero": lambda f: k.read_xtc_lazy(f["xtc"], 0),
    "xtc_stride_huge": lambda f: k.read_xtc_parallel(f["xtc"], HUGE),
    "xtc_atoms_out_of_range": lambda f: k.read_xtc_lazy(f["xtc"], 1, [HUGE]),
    "xtc_atoms_negative": lambda f: k.read_xtc_parallel(f["xtc"], 1, [-1]),
    "distogram_no_atoms": lambda f: k.read_xtc_ca_distogram(f["xtc"], []),
    "distogram_huge_atoms": lambda f: k.read_xtc_ca_distogram(f["xtc"], [HUGE, 0]),
    "distogram_stride_zero": lambda f: k.read_xtc_ca_distogram(f["xtc"], [0, 1], 0),
    "trajectory_iterator_chunk_zero": lambda f: k.PyTrajectoryIterator(f["xtc"], 0),
    "trajectory_iterator_chunk_huge": lambda f: k.PyTrajectoryIterator(f["xtc"], HUGE),
    "dcd_writer_dir": lambda f: k.PyDcdWriter(f["dir"], 3, 1.0, False),
    "dcd_writer_huge": lambda f: k.PyDcdWriter(os.path.join(f["dir"], "w.dcd"), HUGE, 1.0, False),
    "spec_rbf_neighbors_huge": lambda f: k.parse_structure(
        f["pdb"], k.OutputSpec(compute_rbf=True, rbf_num_neighbors=HUGE)),
    "spec_rbf_neighbors_zero": lambda f: k.parse_structure(
        f["pdb"], k.OutputSpec(compute_rbf=True, rbf_num_neighbors=0)),
    "spec_models_huge": lambda f: k.parse_structure(f["pdb"], k.OutputSpec(models=[2**31])),
    "spec_residue_range_inverted": lambda f: k.parse_structure(f["pdb"], k.OutputSpec(residue_range=(10, -10))),
    "spec_relax_iterations_huge": lambda f: k.parse_structure(
        f["pdb"], k.OutputSpec(add_hydrogens=True, relax_hydrogens=True, relax_max_iterations=HUGE)),
    "spec_ph_nan": lambda f: k.parse_structure(f["pdb"], k.OutputSpec(add_hydrogens=True, ph=float("nan"))),
    "spec_noise_inf": lambda f: k.parse_structure(
        f["pdb"], k.OutputSpec(compute_electrostatics=True, electrostatics_noise=float("inf"))),
    "spec_force_field_dir": lambda f: k.parse_structure(
        f["pdb"], k.OutputSpec(parameterize_md=True, force_field=f["dir"])),
    "spec_force_field_nul": lambda f: k.parse_structure(
        f["pdb"], k.OutputSpec(parameterize_md=True, force_field="amber\x00.xml")),
    "mpnn_neighbors_huge": lambda f: k.project_to_mpnn_batch(f["pdb"], num_neighbors=HUGE),
    "mpnn_noise_nan": lambda f: k.project_to_mpnn_batch(f["pdb"], noise_std=float("nan")),
    "mdtraj_frame_huge": lambda f: k.parse_mdtraj_h5_frame(f["junk"]("h5"), HUGE),
    "tm_align_empty": lambda f: k.tm_align(np.zeros((0, 3), np.float32), np.zeros((0, 3), np.float32)),
    "tm_align_one": lambda f: k.tm_align(np.zeros((1, 3), np.float32), np.ones((1, 3), np.float32)),
    "tm_align_nan": lambda f: k.tm_align(np.full((8, 3), np.nan, np.float32), np.zeros((8, 3), np.float32)),
    "tm_scores_no_candidates": lambda f: k.tm_scores_fixed_correspondence(np.zeros((5, 3), np.float32), _frames(0, 5)),
    "tm_scores_no_atoms": lambda f: k.tm_scores_fixed_correspondence(np.zeros((0, 3), np.float32), _frames(3, 0)),
    "tm_scores_mismatch": lambda f: k.tm_scores_fixed_correspondence(np.zeros((5, 3), np.float32), _frames(3, 4)),
    "rmsd_batch_no_atoms": lambda f: k.kabsch_rmsd_batch(np.zeros((0, 3), np.float32), _frames(3, 0)),
    "rmsd_batch_inf": lambda f: k.kabsch_rmsd_batch(np.full((4, 3), np.inf, np.float32), _frames(2, 4)),
    "kabsch_empty": lambda f: k.kabsch_rmsd([], []),
    "rg_empty": lambda f: k.radius_of_gyration([]),
    "rg_weights_zero": lambda f: k.weighted_radius_of_gyration([[0, 0, 0], [1, 1, 1]], [0.0, 0.0]),
    "rg_weights_negative": lambda f: k.weighted_radius_of_gyration([[0, 0, 0], [1, 1, 1]], [1.0, -1.0]),
    "rg_weights_short": lambda f: k.weighted_radius_of_gyration([[0, 0, 0], [1, 1, 1]], [1.0]),
    "bicubic_empty": lambda f: k.compute_bicubic_params([]),
    "bicubic_ragged": lambda f: k.compute_bicubic_params([[1.0, 2.0], [3.0]]),
    "bicubic_one": lambda f: k.compute_bicubic_params([[1.0]]),
    "radii_bond_out_of_range": lambda f: k.assign_mbondi2_radii(["N", "H"], [[0, HUGE]]),
    "radii_bond_negative": lambda f: k.assign_mbondi2_radii(["N", "H"], [[0, -1]]),
    "radii_bond_short": lambda f: k.assign_mbondi2_radii(["N", "H"], [[0]]),
    "water_unknown": lambda f: k.get_water_model("nonexistent", True),
    "water_nul": lambda f: k.get_water_model("tip3p\x00", True),
    "gaff_mismatch": lambda f: k.assign_gaff_atom_types([[0, 0, 0]], ["C", "H"]),
    "gaff_unknown_element": lambda f: k.assign_gaff_atom_types([[0, 0, 0]], ["Xx"]),
    "molecule_tolerance_huge": lambda f: k.parameterize_molecule(
        [[0, 0, 0], [1, 0, 0], [0, 1, 0]], ["C", "H", "H"], bond_tolerance=1e30),
    "molecule_tolerance_nan": lambda f: k.parameterize_molecule([[0, 0, 0], [1, 0, 0]], ["C", "H"], float("nan")),
    "atomic_system_mismatch": lambda f: k.AtomicSystem(np.zeros((4, 3), np.float32), np.ones(3, np.float32)),
    "atomic_system_bond_out_of_range": lambda f: k.AtomicSystem(
        np.zeros((2, 3), np.float32), np.ones(2, np.float32), bonds=[[0, HUGE]]),
    "confind_empty": lambda f: k.run_confind(k.AtomicSystem(np.zeros((0, 3), np.float32), np.zeros(0, np.float32))),
    "search_fragments_dir": lambda f: k.search_fragments(
        k.AtomicSystem(np.zeros((4, 3), np.float32), np.ones(4, np.float32)), f["dir"], n_results=HUGE),
    "jaccard_bad_metric": lambda f: k.jaccard_distance_matrix(f["junk"]("parquet"), metric="cosine"),
    "jaccard_accessions_dir": lambda f: k.jaccard_distance_matrix(f["junk"]("parquet"), f["dir"]),
}


@pytest.mark.parametrize("name", sorted(HOSTILE_CALLS))
def test_hostile_arguments_give_ordinary_errors(files, name):
    call = HOSTILE_CALLS[name]
    _outcome(lambda: call(files))


@pytest.mark.parametrize("value", ["0", "-3", "abc", "99999999999999999999", "1e9", "\t"])
def test_thread_count_settings(files, monkeypatch, value):
    monkeypatch.setenv("KALVANE_NUM_THREADS", value)
    q = np.random.default_rng(1).random((20, 3)).astype(np.float32)
    ref = k.tm_scores_fixed_correspondence(q, np.stack([q, q + 1]))
    assert ref.shape == (2,)
    assert _outcome(lambda: k.read_xtc_parallel(files["xtc"], 5)) == "ok"


@pytest.mark.parametrize("value", ["ftp://127.0.0.1:1", "http://[::1", "x" * 5000, "http://127.0.0.1:0\x01"])
def test_fetch_base_url_settings(tmp_path, monkeypatch, value):
    monkeypatch.setenv("KALVANE_FETCH_BASE_URL", value)
    monkeypatch.setenv("KALVANE_FETCH_CONNECT_TIMEOUT", "1")
    monkeypatch.setenv("NO_PROXY", "*")
    assert _outcome(lambda: k.fetch_afdb("P1", str(tmp_path))) == "RuntimeError"
