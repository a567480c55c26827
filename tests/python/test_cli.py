"""The kalvane command line: every command, checked against peers on the real files."""

import gzip
import json
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

from kalvane import cli

gemmi = pytest.importorskip("gemmi")
tmtools = pytest.importorskip("tmtools")


def run_cli(*args, env=None):
    """The console entry point in a child process: (exit status, stdout, stderr)."""
    p = subprocess.run([sys.executable, "-m", "kalvane", *args], capture_output=True, text=True,
                       timeout=300, env=env)
    return p.returncode, p.stdout, p.stderr


def ca_reference(path, chain=None):
    """CA trace and one-letter sequence of one chain of model 1, read by gemmi."""
    model = gemmi.read_structure(str(path))[0]
    ch = model[chain] if chain else next(c for c in model if any(r.find_atom("CA", "*") for r in c))
    xyz, seq = [], []
    for r in ch:
        a = r.find_atom("CA", "*")
        if a and a.element.name == "C":  # alpha carbons, not calcium ions
            xyz.append(a.pos.tolist())
            info = gemmi.find_tabulated_residue(r.name)
            seq.append(info.one_letter_code.upper() if info and info.one_letter_code != " " else "X")
    return np.array(xyz), "".join(seq)


# ------------------------------------------------------------------ --help and usage


@pytest.mark.parametrize("args, words", [
    (["--help"], ["info", "tmalign", "fetch", "featurize"]),
    (["info", "--help"], ["FILE", "--json"]),
    (["tmalign", "--help"], ["--chain-a", "--json", "--alignment", "DB:NAME"]),
    (["fetch", "--help"], ["rcsb", "afdb", "mdcath", "foldcomp-db", "--out"]),
    (["featurize", "--help"], ["--out", "--scheduler", "--shard-size"]),
])
def test_help_of_every_command(args, words):
    status, out, err = run_cli(*args)
    assert status == 0 and err == ""
    for w in words:
        assert w in out


@pytest.mark.parametrize("args", [[], ["tmalign", "only-one"], ["nosuchcommand"], ["fetch", "pdbx", "1abc"],
                                  ["featurize", "x.pdb"]])
def test_usage_errors_exit_2(args):
    status, out, err = run_cli(*args)
    assert status == 2 and "usage: kalvane" in err


def test_version():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    with open(os.path.join(root, "pyproject.toml")) as f:
        version = re.search(r'^version = "([^"]+)"$', f.read(), re.M).group(1)
    status, out, _ = run_cli("--version")
    assert status == 0 and out.strip() == f"kalvane {version}"


def test_console_script_points_at_main():
    tomllib = pytest.importorskip("tomllib")
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    with open(os.path.join(root, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)["project"]
    assert project["scripts"] == {"kalvane": "kalvane.cli:main"}
    assert project["dependencies"] == ["numpy>=1.23"]
    module, _, attr = project["scripts"]["kalvane"].partition(":")
    assert getattr(__import__(module, fromlist=[attr]), attr) is cli.main


# ------------------------------------------------------------------ info


@pytest.mark.parametrize("name", ["1l2y.pdb", "1l2y.cif", "1gya.cif", "3wip.pdb", "5ugo.cif", "edge_altloc.cif",
                                  "edge_hetatm.pdb",
                                  "2axd.cif"])  # NMR models that differ by an atom
def test_info_of_structures_matches_gemmi(testdata, name):
    path = testdata / "structures" / name
    info = cli.file_info(str(path))
    st = gemmi.read_structure(str(path))
    model = st[0]
    assert info["kind"] == "structure"
    assert info["models"] == len(st)
    assert info["atoms_per_model"] == sum(1 for _ in model.all())
    # mmCIF chains are the label_asym_id values (gemmi's subchains), PDB chains the chain column
    # (chains holding only water are counted under waters)
    want = {(r.subchain if name.endswith(".cif") else c.name) for c in model for r in c if not r.is_water()}
    assert set(info["chains"]) == want
    assert info["hetero_atoms"] == sum(len(r) for c in model for r in c if r.het_flag == "H")
    waters = sum(1 for c in model for r in c if r.is_water())
    assert info["waters"] == waters


def test_info_reads_gzipped_files(testdata, tmp_path):
    plain = testdata / "structures" / "1aki.pdb"
    gz = tmp_path / "1aki.pdb.gz"
    with open(plain, "rb") as f, gzip.open(gz, "wb") as g:
        shutil.copyfileobj(f, g)
    a, b = cli.file_info(str(plain)), cli.file_info(str(gz))
    a.pop("file"), b.pop("file")
    assert a == b


@pytest.mark.parametrize("ext", ["xtc", "trr", "dcd"])
def test_info_of_trajectories_matches_mdtraj(testdata, ext):
    md = pytest.importorskip("mdtraj")
    path = testdata / "trajectories" / f"1l2y.{ext}"
    info = cli.file_info(str(path))
    traj = md.load(str(path), top=str(testdata / "structures" / "1l2y.pdb"))
    assert (info["kind"], info["frames"], info["atoms"]) == ("trajectory", traj.n_frames, traj.n_atoms)
    rg = md.compute_rg(traj) * 10  # nm -> A, unweighted like ours
    assert info["radius_of_gyration_first_last"] == pytest.approx([rg[0], rg[-1]], abs=2e-3)


def test_info_of_foldcomp_files_matches_foldcomp(testdata):
    foldcomp = pytest.importorskip("foldcomp")
    path = testdata / "foldcomp" / "test.fcz"
    info = cli.file_info(str(path))
    _, pdb_text = foldcomp.decompress(path.read_bytes())
    n_ca = sum(1 for line in pdb_text.splitlines() if line.startswith("ATOM") and line[12:16].strip() == "CA")
    assert info["kind"] == "foldcomp" and info["residues"] == n_ca == 276
    db = cli.file_info(str(testdata / "foldcomp" / "example_db"))
    names = [line.split("\t")[1] for line in (testdata / "foldcomp" / "example_db.lookup").read_text().splitlines()]
    assert db["kind"] == "foldcomp-db" and db["entries"] == len(names) == 24
    assert db["first_names"] == names[:5]


def test_info_text_and_json_of_several_files(testdata):
    files = [str(testdata / "structures" / "1aki.pdb"), str(testdata / "trajectories" / "1l2y.xtc"),
             str(testdata / "foldcomp" / "test_af.fcz")]
    status, out, err = run_cli("info", "--json", *files)
    assert status == 0 and err == ""
    infos = json.loads(out)
    assert [i["kind"] for i in infos] == ["structure", "trajectory", "foldcomp"]
    assert infos[2]["residues"] == 28
    status, out, _ = run_cli("info", *files)
    assert status == 0
    for f in files:
        assert f + ":" in out
    assert "A (129 residues)" in out


@pytest.mark.parametrize("content, name, message", [
    (None, "missing.pdb", "no such file"),
    ("hello\n", "notes.txt", "unknown file kind"),
    ("HEADER nothing here\n", "empty.pdb", "No atoms found in PDB file"),
    (b"not gzip at all", "broken.pdb.gz", "cannot decompress"),
])
def test_info_errors_are_one_line_without_traceback(write_file, tmp_path, content, name, message):
    path = write_file(name, content) if content is not None else str(tmp_path / name)
    status, out, err = run_cli("info", path)
    assert status == 1 and out == ""
    assert message in err and "Traceback" not in err and len(err.strip().splitlines()) == 1


def test_info_keeps_going_after_a_bad_file(testdata, tmp_path):
    status, out, err = run_cli("info", str(tmp_path / "missing.cif"), str(testdata / "structures" / "1dix.pdb"))
    assert status == 1 and "1dix.pdb: structure" in out and "missing.cif" in err


# ------------------------------------------------------------------ tmalign


def seqm_aligned(seqm):
    """Pairs TM-align counts as aligned: marked ':' or '.' in its match line."""
    return sum(1 for c in seqm if c in ":.")


@pytest.mark.parametrize("a, b", [
    ("1aki.pdb", "1dix.pdb"),   # 1dix has residues with insertion codes
    ("1l2y.pdb", "1aki.cif"),   # 20 residues against 129
    ("5h73.pdb", "1o1z.pdb"),
    ("1igy.pdb", "1f2n.pdb"),
    ("1gya.cif", "2axd.pdb"),   # NMR entries: model 1 only
])
def test_tmalign_matches_tmtools(testdata, a, b):
    pa, pb = testdata / "structures" / a, testdata / "structures" / b
    s = cli.tmalign_summary(str(pa), str(pb))
    xa, sa = ca_reference(pa)
    xb, sb = ca_reference(pb)
    ref = tmtools.tm_align(xa, xb, sa, sb)
    assert (s["length_1"], s["length_2"]) == (len(xa), len(xb))
    assert s["tm_score_1"] == pytest.approx(ref.tm_norm_chain1, abs=2e-3)
    assert s["tm_score_2"] == pytest.approx(ref.tm_norm_chain2, abs=2e-3)
    assert abs(s["aligned_length"] - seqm_aligned(ref.seqM)) <= 2
    assert s["rmsd"] == pytest.approx(ref.rmsd, abs=0.5)
    # The reported superposition maps A onto B as well as tmtools' does.
    moved = xa @ np.asarray(s["rotation"]).T + s["translation"]
    ref_moved = xa @ ref.u.T + ref.t
    assert np.abs(moved - ref_moved).max() < 1.0


@pytest.mark.parametrize("a, b", [
    ("1igy.pdb", "1gya.pdb"),   # related: TM-score 0.67 normalised by 1gya
    ("5h73.pdb", "1o1z.pdb"),   # related: 0.66
    ("1aki.pdb", "1dix.pdb"),   # unrelated
])
def test_tmalign_alignment_and_rmsd_are_tmtools(testdata, a, b):
    """The printed alignment and RMSD are the engine's, and are tmtools' alignment and RMSD."""
    pa, pb = testdata / "structures" / a, testdata / "structures" / b
    status, out, err = run_cli("tmalign", "--alignment", "--json", str(pa), str(pb))
    assert status == 0 and err == ""
    s = json.loads(out)
    xa, sa = ca_reference(pa)
    xb, sb = ca_reference(pb)
    ref = tmtools.tm_align(xa, xb, sa, sb)
    assert s["rmsd"] == pytest.approx(ref.rmsd, abs=0.05)
    top, mid, bottom = s["alignment"]
    assert (top, bottom) == (ref.seqxA, ref.seqyA)
    assert np.mean([p == q for p, q in zip(mid, ref.seqM)]) >= 0.98
    # The pairs are the columns where both lines hold a residue.
    i = j = 0
    columns = []
    for p, q in zip(top, bottom):
        if p != "-" and q != "-":
            columns.append([i, j])
        i, j = i + (p != "-"), j + (q != "-")
    assert s["aligned_pairs"] == columns and len(columns) == s["aligned_length"]
    # Text output prints the same three lines after the summary.
    status, text, _ = run_cli("tmalign", "--alignment", str(pa), str(pb))
    assert status == 0 and text.rstrip("\n").split("\n")[-3:] == [top, mid, bottom]
    assert f"RMSD {s['rmsd']:.2f} A" in text


def test_tmalign_and_tm_align_all_use_one_trace(testdata):
    """The command and the all-pairs job read the same CA trace from a file: model 1, first chain."""
    from kalvane import _traces
    from kalvane.distributed import _allpairs, _inputs

    for name in ("1f2n.pdb", "1f2n.cif", "2axd.cif", "1gya.pdb", "1dix.pdb"):
        path = str(testdata / "structures" / name)
        cmd, _, _ = cli.ca_trace(path)
        job = _allpairs._ca_trace(_inputs._FileItem(id=name, source=path))
        np.testing.assert_array_equal(cmd, job)
        ref, _ = ca_reference(path)
        assert len(cmd) == len(ref), name
        np.testing.assert_allclose(cmd, ref, atol=1e-3)
    # 1f2n has three chains of 189 residues: one chain is aligned, not the three as one, and
    # the calcium ion of chain A (an atom named CA) is not a residue.
    assert len(cli.ca_trace(str(testdata / "structures" / "1f2n.pdb"))[0]) == 189
    with pytest.raises(ValueError, match="no CA atoms in chain 'Z'"):
        _traces.structure_ca_trace(str(testdata / "structures" / "1f2n.pdb"), "Z")


def test_tmalign_text_summary_and_json_agree(testdata):
    a, b = str(testdata / "structures" / "1aki.pdb"), str(testdata / "structures" / "3o5r.pdb")
    status, out, err = run_cli("tmalign", a, b)
    assert status == 0 and err == ""
    status, js, _ = run_cli("tmalign", "--json", a, b)
    s = json.loads(js)
    assert f"structure 1: {a}:A ({s['length_1']} residues)" in out
    assert f"aligned length {s['aligned_length']}, RMSD {s['rmsd']:.2f} A" in out
    assert f"TM-score {s['tm_score_1']:.5f}  normalised by structure 1 (L={s['length_1']}" in out
    assert f"TM-score {s['tm_score_2']:.5f}  normalised by structure 2 (L={s['length_2']}" in out
    assert 0 < s["seq_id"] <= 1


def test_tmalign_of_foldcomp_entry_against_its_source(testdata):
    s = cli.tmalign_summary(str(testdata / "foldcomp" / "test.fcz"), str(testdata / "foldcomp" / "test.pdb"))
    assert s["length_1"] == s["length_2"] == s["aligned_length"] == 276
    assert s["tm_score_1"] > 0.999 and s["rmsd"] < 0.1  # lossy compression, same structure


def test_tmalign_of_database_entries_matches_tmtools(testdata):
    db = testdata / "foldcomp" / "example_db"
    s = cli.tmalign_summary(f"{db}:d1asha_", f"{db}:d1b0ba_")
    import kalvane

    database = kalvane.FoldCompDatabase(str(db))

    def trace(name):
        e = database.get_by_name(name)
        xyz = np.asarray(e.coordinates).reshape(-1, 3)
        return np.array([xyz[i] for i, n in enumerate(e.atom_names) if n == "CA"], dtype=np.float64)

    xa, xb = trace("d1asha_"), trace("d1b0ba_")
    ref = tmtools.tm_align(xa, xb, "A" * len(xa), "A" * len(xb))
    assert (s["length_1"], s["length_2"]) == (len(xa), len(xb))
    assert s["tm_score_1"] == pytest.approx(ref.tm_norm_chain1, abs=2e-3)
    assert s["tm_score_2"] == pytest.approx(ref.tm_norm_chain2, abs=2e-3)


def test_tmalign_chain_selection(testdata):
    path = str(testdata / "structures" / "1f2n.pdb")
    s = cli.tmalign_summary(path, path, chain_a="A", chain_b="B")
    xa, _ = ca_reference(testdata / "structures" / "1f2n.pdb", "A")
    xb, _ = ca_reference(testdata / "structures" / "1f2n.pdb", "B")
    ref = tmtools.tm_align(xa, xb, "A" * len(xa), "A" * len(xb))
    assert (s["length_1"], s["length_2"]) == (len(xa), len(xb))
    assert s["tm_score_1"] == pytest.approx(ref.tm_norm_chain1, abs=2e-3)


@pytest.mark.parametrize("args, message", [
    (["--chain-a", "Z"], "no CA atoms in chain 'Z'"),
    (["--chain-b", "Q"], "no CA atoms in chain 'Q'"),
])
def test_tmalign_errors(testdata, args, message):
    a = str(testdata / "structures" / "1aki.pdb")
    status, out, err = run_cli("tmalign", a, a, *args)
    assert status == 1 and message in err and "Traceback" not in err


def test_tmalign_of_a_file_without_protein(testdata):
    status, _, err = run_cli("tmalign", str(testdata / "structures" / "edge_hetatm.pdb"),
                             str(testdata / "structures" / "1aki.pdb"))
    assert status == 1 and "no CA atoms" in err


# ------------------------------------------------------------------ fetch


def test_fetch_downloads_through_the_archive_functions(tmp_path, monkeypatch):
    from test_fetch import _Server

    server = _Server()
    try:
        env = dict(os.environ, KALVANE_FETCH_BASE_URL=server.url, no_proxy="127.0.0.1", NO_PROXY="127.0.0.1")
        server.serve("/download/1ABC.cif", (200, b"data_1ABC\n"))
        server.serve("/download/2XYZ.pdb", (200, b"ATOM\n"))
        out = tmp_path / "cache"
        status, stdout, err = run_cli("fetch", "rcsb", "1abc", "--out", str(out), env=env)
        assert status == 0 and err == ""
        assert stdout.strip() == str(out / "1ABC.cif") and (out / "1ABC.cif").read_bytes() == b"data_1ABC\n"
        status, stdout, err = run_cli("fetch", "rcsb", "2xyz", "9bad", "--format", "pdb", "--out", str(out), env=env)
        assert status == 1
        assert stdout.strip() == str(out / "2XYZ.pdb")
        assert "9bad" in err and "Traceback" not in err
        assert not (out / "9BAD.pdb").exists()
    finally:
        server.close()


def test_fetch_refuses_an_id_that_would_change_the_path(tmp_path):
    status, out, err = run_cli("fetch", "rcsb", "../../etc/passwd", "--out", str(tmp_path))
    assert status == 1 and out == "" and "Traceback" not in err
    assert os.listdir(tmp_path) == []


# ------------------------------------------------------------------ featurize


def _read_back(out):
    from kalvane.distributed import read_features

    return dict(iter(read_features(str(out))))


def test_featurize_locally_matches_parse_structure(testdata, tmp_path):
    pytest.importorskip("distributed")
    import kalvane

    files = [testdata / "structures" / n for n in ("1l2y.pdb", "1aki.cif", "edge_hetatm.pdb")]
    bad = tmp_path / "broken.pdb"
    bad.write_text("HEADER nothing\n")
    out = tmp_path / "features"
    status, stdout, err = run_cli("featurize", *map(str, files), str(bad), "--out", str(out),
                                  "--format", "atom14", "--shard-size", "2", "--json")
    assert status == 0, err
    summary = json.loads(stdout)
    assert (summary["inputs"], summary["shards"]) == (4, 2)
    spec = kalvane.OutputSpec(coord_format=kalvane.CoordFormat.Atom14)
    expected_ok = []
    for f in files + [bad]:
        try:
            kalvane.parse_structure(str(f), spec)
            expected_ok.append(f.name.rsplit(".", 1)[0])
        except ValueError:
            pass
    assert summary["ok"] == len(expected_ok) and summary["failed"] == 4 - len(expected_ok) >= 1
    stored = _read_back(out)
    for f in files:
        key = f.name.rsplit(".", 1)[0]
        if key not in expected_ok:
            continue
        want = kalvane.parse_structure(str(f), spec)
        np.testing.assert_array_equal(stored[key]["coordinates"], want["coordinates"])
        np.testing.assert_array_equal(stored[key]["aatype"], want["aatype"])
    # a second run finds every shard complete
    status, stdout, _ = run_cli("featurize", *map(str, files), str(bad), "--out", str(out),
                                "--format", "atom14", "--shard-size", "2")
    assert status == 0 and "2 already complete" in stdout


def test_featurize_on_a_scheduler(testdata, tmp_path):
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                       dashboard_address=":0", silence_logs=40)
    try:
        out = tmp_path / "features"
        status = cli.main(["featurize", str(testdata / "foldcomp" / "example_db"), "--out", str(out),
                           "--scheduler", cluster.scheduler_address, "--shard-size", "10"])
        assert status == 0
    finally:
        cluster.close()
    import kalvane

    stored = _read_back(out)
    db = kalvane.FoldCompDatabase(str(testdata / "foldcomp" / "example_db"))
    assert len(stored) == len(db) == 24
    entry = db.get_by_name("d1asha_")
    np.testing.assert_array_equal(np.asarray(stored["d1asha_"]["coordinates"]).ravel(),
                                  np.asarray(entry.coordinates).ravel())


def test_featurize_errors(tmp_path, testdata):
    pytest.importorskip("distributed")
    status, _, err = run_cli("featurize", str(tmp_path / "nothing.pdb"), "--out", str(tmp_path / "o"))
    assert status == 1 and "no such file" in err and "Traceback" not in err
    status, _, err = run_cli("featurize", str(testdata / "structures" / "1l2y.pdb"), "--out", str(tmp_path / "o"),
                             "--scheduler", "tcp://127.0.0.1:9", "--connect-timeout", "2s")
    assert status == 1 and "cannot reach the scheduler at tcp://127.0.0.1:9" in err and "Traceback" not in err


# ------------------------------------------------------------------ damaged trajectories


def _damaged(tmp_path, case):
    """(path, whole frames the file holds, byte offset where they end) of a damaged real file."""
    mda = pytest.importorskip("MDAnalysis")
    datafiles = pytest.importorskip("MDAnalysisTests.datafiles")
    if case == "adk_dims.dcd":  # header 500 frames, file 98
        return datafiles.DCD, len(mda.Universe(datafiles.PSF, datafiles.DCD).trajectory), os.path.getsize(datafiles.DCD)
    ext = case.removesuffix(".gz").split(".")[-1]
    src = datafiles.XTC if ext == "xtc" else datafiles.TRR
    full = tmp_path / f"full.{ext}"
    shutil.copyfile(src, full)
    offsets = mda.Universe(datafiles.GRO, str(full)).trajectory._xdr.offsets
    size = 3000 if case.startswith("prefix") else (offsets[7] + offsets[8]) // 2
    path = tmp_path / case
    cut = open(src, "rb").read()[:size]
    path.write_bytes(gzip.compress(cut) if case.endswith(".gz") else cut)
    held = sum(1 for o in list(offsets[1:]) + [os.path.getsize(src)] if o <= size)
    return str(path), held, offsets[held] if held < len(offsets) else os.path.getsize(src)


@pytest.mark.parametrize("case", ["cut.xtc", "cut.trr", "cut.xtc.gz", "adk_dims.dcd"])
def test_info_reports_a_damaged_trajectory_and_its_whole_frames(tmp_path, case):
    path, held, stop = _damaged(tmp_path, case)
    status, out, err = run_cli("info", "--json", path)
    assert status == 0
    info = json.loads(out)
    assert info["frames"] == held
    lines = err.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("kalvane info: warning: ") and "Traceback" not in err
    assert f"file '{path}' " in lines[0]  # a .gz file by its own name, not its decompressed copy's
    assert f"read {held} complete frames; the data stops at byte offset {stop}" in lines[0]
    assert info["warnings"] == [lines[0][len("kalvane info: warning: "):]]
    status, out, err2 = run_cli("info", path)
    assert status == 0 and f"frames                       {held}" in out and err2 == err


def test_info_refuses_a_trajectory_without_one_whole_frame(tmp_path):
    path, held, stop = _damaged(tmp_path, "prefix.xtc")
    assert (held, stop) == (0, 0)
    status, out, err = run_cli("info", path)
    assert status == 1 and out == "" and len(err.strip().splitlines()) == 1
    assert err.startswith(f"kalvane info: {path}: no complete frame: XTC file '{path}' is cut short: "
                          "read 0 complete frames; the data stops at byte offset 0")


def test_info_names_mmcif_content_under_a_pdb_name(testdata, tmp_path):
    path = tmp_path / "1aki.pdb"
    shutil.copyfile(testdata / "structures" / "1aki.cif", path)
    status, out, err = run_cli("info", str(path))
    assert status == 1 and out == ""
    assert "looks like mmCIF" in err and "parse_mmcif" in err and len(err.strip().splitlines()) == 1


def test_featurize_update_adds_only_new_inputs(testdata, tmp_path):
    pytest.importorskip("distributed")
    files = [str(testdata / "structures" / n) for n in ("1l2y.pdb", "1aki.pdb", "2axd.pdb")]
    out = tmp_path / "features"
    status, stdout, err = run_cli("featurize", *files[:2], "--out", str(out), "--json")
    assert status == 0, err
    status, _, err = run_cli("featurize", *files, "--out", str(out))
    assert status == 1 and "mode='update'" in err and "Traceback" not in err
    status, stdout, err = run_cli("featurize", *files, "--out", str(out), "--update", "--json")
    assert status == 0, err
    summary = json.loads(stdout)
    assert (summary["inputs"], summary["featurized"], summary["ok"]) == (3, 1, 3)
    assert sorted(_read_back(out)) == ["1aki", "1l2y", "2axd"]
