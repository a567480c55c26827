"""The first errors a user meets: a path that cannot be opened, a file of another format
under a familiar name, arguments out of range. One table of entry points, every case
checked on each."""

import errno
import gzip
import os
import pathlib
import pickle
import shutil

import numpy as np
import pytest

from kalvane import _kalvaner as k
from kalvane import _native

# A committed structure (gzipped; the readers decompress by content).
STRUCTURE = pathlib.Path(__file__).resolve().parents[1] / "data" / "structures" / "1l2y.pdb.gz"

# (entry point, suffix of the path it is given, call, message prefix): every native entry
# point that opens a file, with the prefix its failures have always carried.
ENTRY_POINTS = [
    ("parse_pdb", ".pdb", k.parse_pdb, "PDB parsing failed: "),
    ("parse_mmcif", ".cif", k.parse_mmcif, "mmCIF parsing failed: "),
    ("parse_pqr", ".pqr", k.parse_pqr, "PQR parsing failed: "),
    ("parse_foldcomp", ".fcz", k.parse_foldcomp, "FoldComp parsing failed: "),
    ("parse_structure", ".pdb", k.parse_structure, "Structure parsing failed: "),
    ("parse_structure mmCIF", ".cif", k.parse_structure, "Structure parsing failed: "),
    ("project_to_mpnn_batch", ".pdb", k.project_to_mpnn_batch, "PDB parsing failed: "),
    ("project_to_mpnn_batch FoldComp", ".fcz", k.project_to_mpnn_batch, "FoldComp parsing failed: "),
    ("parse_structure force field", ".xml",
     lambda p: k.parse_structure(str(STRUCTURE), k.OutputSpec(parameterize_md=True, force_field=p)),
     "Force field parsing failed: IO error: "),
    ("read_fasta", ".a3m", k.read_fasta, "FASTA/A3M parsing failed: IO error: "),
    ("read_newick", ".nwk", k.read_newick, "Newick parsing failed: IO error: "),
    ("load_forcefield", ".xml", k.load_forcefield, "Force field parsing failed: IO error: "),
    ("jaccard_distance_matrix", ".parquet", k.jaccard_distance_matrix,
     "jaccard_distance_matrix failed: failed to open parquet file "),
    ("parse_xtc", ".xtc", k.parse_xtc, "IO error: "),
    ("parse_trr", ".trr", k.parse_trr, "IO error: "),
    ("parse_dcd", ".dcd", k.parse_dcd, "IO error: "),
    ("read_xtc_lazy", ".xtc", k.read_xtc_lazy, "IO error: "),
    ("read_xtc_parallel", ".xtc", k.read_xtc_parallel, "IO error: "),
    ("frame_count", ".xtc", k.frame_count, "IO error: "),
    ("n_atoms", ".xtc", k.n_atoms, "IO error: "),
    ("read_xtc_ca_distogram", ".xtc", lambda p: k.read_xtc_ca_distogram(p, [0, 1]), "IO error: "),
    ("parse_mdtraj_h5_metadata", ".h5", k.parse_mdtraj_h5_metadata, "Failed to open HDF5 file: "),
    ("parse_mdtraj_h5_frame", ".h5", lambda p: k.parse_mdtraj_h5_frame(p, 0), "Failed to open HDF5 file: "),
    ("parse_mdcath_metadata", ".h5", k.parse_mdcath_metadata, "Failed to open HDF5 file: "),
    ("get_mdcath_replicas", ".h5", lambda p: k.get_mdcath_replicas(p, "1abc", "320"),
     "Failed to get MDCATH replicas: Failed to open HDF5 file: "),
    ("parse_mdcath_frame", ".h5", lambda p: k.parse_mdcath_frame(p, "1abc", "320", "0", 0),
     "Failed to open HDF5 file: "),
    ("PyTrajectoryIterator", ".dcd", lambda p: k.PyTrajectoryIterator(p, 4), "IO error: "),
    ("PyDcdWriter", ".dcd", lambda p: k.PyDcdWriter(p, 3, 1.0, False), "IO error: "),
]

# How a path can fail to open, with the OSError subclass and the operating system's text.
FAILURES = [("missing", FileNotFoundError, errno.ENOENT), ("directory", IsADirectoryError, errno.EISDIR),
            ("under a file", NotADirectoryError, errno.ENOTDIR)]
if os.geteuid() != 0:  # the superuser reads any file
    FAILURES.append(("unreadable", PermissionError, errno.EACCES))


def _failing_path(tmp_path, how, suffix):
    if how == "missing":
        return str(tmp_path / f"absent{suffix}")
    if how == "directory":
        folder = tmp_path / f"folder{suffix}"
        folder.mkdir()
        return str(folder)
    if how == "under a file":
        (tmp_path / "plain.txt").write_text("x")
        return str(tmp_path / "plain.txt" / f"inner{suffix}")
    path = tmp_path / f"locked{suffix}"
    path.write_bytes(b"x")
    path.chmod(0)
    return str(path)


@pytest.mark.parametrize("how, os_type, code", FAILURES, ids=[f[0] for f in FAILURES])
@pytest.mark.parametrize("name, suffix, call, prefix", ENTRY_POINTS, ids=[e[0] for e in ENTRY_POINTS])
def test_a_path_that_cannot_be_opened(tmp_path, name, suffix, call, prefix, how, os_type, code):
    if name == "PyDcdWriter" and how == "missing":  # a writer creates its file: its folder is what is missing
        path = str(tmp_path / "absent" / "out.dcd")
    else:
        path = _failing_path(tmp_path, how, suffix)
    with pytest.raises(OSError) as info:
        call(path)
    err = info.value
    # Both the OSError subclass of the cause and the ValueError callers have always caught.
    assert isinstance(err, os_type) and isinstance(err, ValueError), type(err).__mro__
    text = str(err)
    assert text.startswith(prefix), text
    assert path in text and os.strerror(code) in text and f"(os error {code})" in text, text
    assert (err.errno, err.strerror, err.filename) == (code, os.strerror(code), path)
    # The cause survives pickling (results of worker processes).
    back = pickle.loads(pickle.dumps(err))
    assert type(back) is type(err) and str(back) == text and (back.errno, back.filename) == (code, path)


def test_the_error_types_are_published_once():
    for base in (FileNotFoundError, IsADirectoryError, NotADirectoryError, PermissionError, FileExistsError,
                 OSError):
        t = getattr(_native, base.__name__)
        assert issubclass(t, base) and issubclass(t, ValueError) and t.__module__ == "kalvane._native"


@pytest.mark.parametrize("how, os_type, code", FAILURES, ids=[f[0] for f in FAILURES])
def test_foldcomp_database_that_cannot_be_opened(tmp_path, how, os_type, code):
    # The database opens "<base>.index" first: that is the path the failure names.
    index = _failing_path(tmp_path, how, ".index")
    base = index[: -len(".index")]
    with pytest.raises(OSError) as info:
        k.FoldCompDatabase(base)
    err = info.value
    assert isinstance(err, os_type) and isinstance(err, ValueError), type(err).__mro__
    assert str(err) == f"Failed to open FoldComp database: {os.strerror(code)} (os error {code}): '{index}'"
    assert (err.errno, err.filename) == (code, index)


def test_foldcomp_database_entry_whose_data_file_went_away(testdata, tmp_path):
    for suffix in ("", ".index", ".lookup"):
        shutil.copyfile(testdata / "foldcomp" / f"example_db{suffix}", tmp_path / f"db{suffix}")
    db = k.FoldCompDatabase(str(tmp_path / "db"))
    first = db.ids()[0]
    assert db.get(first) is not None
    (tmp_path / "db").unlink()
    with pytest.raises(FileNotFoundError) as info:
        db.get(first)
    err = info.value
    assert isinstance(err, ValueError) and err.filename == str(tmp_path / "db")
    assert str(err) == f"Failed to retrieve ID {first}: No such file or directory (os error 2): '{tmp_path / 'db'}'"


# ------------------------------------------------------------------ a format under another name

@pytest.mark.parametrize("call, prefix", [(k.parse_pdb, "PDB parsing failed: "),
                                          (k.parse_structure, "Structure parsing failed: "),
                                          (k.project_to_mpnn_batch, "PDB parsing failed: ")])
@pytest.mark.parametrize("entry", ["1l2y", "1gya"])
def test_mmcif_content_under_a_pdb_name(testdata, tmp_path, call, prefix, entry):
    path = str(tmp_path / f"{entry}.pdb")
    shutil.copyfile(testdata / "structures" / f"{entry}.cif", path)
    with pytest.raises(ValueError) as info:
        call(path)
    assert str(info.value) == (
        f"{prefix}No atoms found in PDB file: '{path}' looks like mmCIF (line 1: data_{entry.upper()}); "
        "read it with parse_mmcif, or give it a .cif name")
    # Read as what it is, it gives the atoms of the entry.
    assert k.parse_mmcif(path)["num_atoms"] == k.parse_mmcif(str(testdata / "structures" / f"{entry}.cif"))["num_atoms"]


def test_a_pdb_without_atoms_is_not_called_mmcif(write_file):
    with pytest.raises(ValueError) as info:
        k.parse_pdb(write_file("remarks.pdb", "REMARK   1 nothing here\nEND\n"))
    assert str(info.value) == "PDB parsing failed: No atoms found in PDB file"


@pytest.mark.parametrize("call, prefix", [(k.parse_pdb, "PDB parsing failed: "),
                                          (k.parse_mmcif, "mmCIF parsing failed: "),
                                          (k.parse_pqr, "PQR parsing failed: "),
                                          (k.parse_structure, "Structure parsing failed: ")])
def test_a_gz_name_over_data_that_is_not_gzip(testdata, tmp_path, call, prefix):
    # Another compression under a .gz name: neither gzip nor text.
    raw = open(testdata / "structures" / "1l2y.pdb", "rb").read()
    path = tmp_path / "1l2y.pdb.gz"
    path.write_bytes(b"\x28\xb5\x2f\xfd" + raw[:4000].translate(bytes(range(128, 256)) * 2))
    with pytest.raises(ValueError) as info:
        call(str(path))
    assert str(info.value) == (prefix + "not gzip data: the name ends in .gz but the file does not start with "
                               "the gzip magic bytes 1f 8b (and is not plain text either)")
    # Already-decompressed text under a .gz name (as some downloads leave it) still reads.
    path.write_bytes(raw)
    assert k.parse_pdb(str(path))["num_atoms"] == k.parse_pdb(str(testdata / "structures" / "1l2y.pdb"))["num_atoms"]
    path.write_bytes(gzip.compress(raw))
    assert k.parse_pdb(str(path))["num_atoms"] == k.parse_pdb(str(testdata / "structures" / "1l2y.pdb"))["num_atoms"]


# ------------------------------------------------------------------ arguments out of range

XTC_CALLS = [
    ("read_xtc_lazy", lambda p, **kw: k.read_xtc_lazy(p, **kw)),
    ("read_xtc_parallel", lambda p, **kw: k.read_xtc_parallel(p, **kw)),
    ("read_xtc_ca_distogram", lambda p, atom_indices=(0, 1), **kw: k.read_xtc_ca_distogram(p, atom_indices, **kw)),
]


@pytest.mark.parametrize("name, call", XTC_CALLS, ids=[c[0] for c in XTC_CALLS])
@pytest.mark.parametrize("kwargs, message", [
    ({"stride": 0}, "argument 'stride': must be a positive integer (1 reads every frame), got 0"),
    ({"stride": -3}, "argument 'stride': must be a positive integer (1 reads every frame), got -3"),
    ({"atom_indices": [4, -1]}, "argument 'atom_indices': index -1 at position 1 is negative (atom indices count from 0)"),
    ({"atom_indices": np.array([-7, 2])},
     "argument 'atom_indices': index -7 at position 0 is negative (atom indices count from 0)"),
])
def test_stride_and_atom_indices_out_of_range(testdata, tmp_path, name, call, kwargs, message):
    path = str(tmp_path / "1l2y.xtc")
    shutil.copyfile(testdata / "trajectories" / "1l2y.xtc", path)
    with pytest.raises(ValueError) as info:
        call(path, **kwargs)
    assert str(info.value) == message
    assert not os.path.exists(path + ".offsets")  # refused before the file is looked at
    # The smallest valid values read every frame, in order.
    r = call(path, stride=1, atom_indices=[0, 1])
    n = len(r) if name == "read_xtc_ca_distogram" else r["num_frames"]
    assert n == 38
