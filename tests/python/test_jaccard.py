"""jaccard_distance_matrix on Parquet files written by pyarrow, checked against
a plain Python computation of the same set arithmetic."""

import logging
import subprocess
import sys
from collections import Counter

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

from kalvane import _kalvaner as kv  # noqa: E402
from kalvane import _sketch_io  # noqa: E402

PREFIX = "jaccard_distance_matrix failed: "


def intersection(a, b):
    """What a merge of the two sorted lists counts: min multiplicity per value."""
    return sum((Counter(a) & Counter(b)).values())


def reference(sketches, metric):
    n = len(sketches)
    m = np.zeros((n, n), np.float64)
    for i in range(n):
        for j in range(n):
            a, b = sketches[i], sketches[j]
            inter = intersection(a, b)
            if metric == "jaccard":
                if i != j:
                    m[i, j] = 1.0 if not a or not b else 1.0 - inter / (len(a) + len(b) - inter)
            else:
                m[i, j] = 1.0 if i == j else (inter / len(a) if a else 0.0)
    return m.astype(np.float32)


def write(path, accessions, hashes, *, acc_type=pa.string(), hash_type=pa.list_(pa.int64()), **kw):
    acc = pa.array(accessions, acc_type)
    table = pa.table({"accession": acc, "hashes_list": pa.array(hashes, hash_type), "extra": range(len(accessions))})
    pq.write_table(table, path, **kw)
    return str(path)


def random_sketches(n, seed):
    rng = np.random.default_rng(seed)
    pool = rng.integers(-(2**63), 2**63 - 1, size=150, dtype=np.int64)
    out = []
    for k in range(n):
        size = int(rng.integers(0, 60))
        values = rng.choice(pool, size=size, replace=bool(k % 7 == 0))  # some lists repeat values
        out.append([int(v) for v in values])  # unsorted, as a writer might leave them
    return out


WRITERS = {
    "list-snappy-stats": dict(row_group_size=7, compression="snappy"),
    "largelist-zstd-nostats": dict(
        hash_type=pa.large_list(pa.int64()), row_group_size=5, compression="zstd", write_statistics=False
    ),
    "list-uncompressed-plain": dict(row_group_size=11, compression="none", use_dictionary=False),
    "dictionary-accessions": dict(acc_type=pa.dictionary(pa.int32(), pa.string()), row_group_size=9),
}


@pytest.mark.parametrize("writer", WRITERS)
def test_matrices_match_reference(tmp_path, writer, caplog):
    sketches = random_sketches(40, seed=len(writer))
    accessions = [f"acc{k % 37:03d}" for k in range(40)]  # three accessions occur twice
    sketches[3] = None  # null list: empty sketch
    path = write(tmp_path / "s.parquet", accessions, sketches, **WRITERS[writer])
    plain = [sorted(s) if s else [] for s in sketches]

    for metric in ("jaccard", "containment"):
        out = kv.jaccard_distance_matrix(path, metric=metric)
        assert list(out) == ["matrix", "accessions", "metric"]
        assert out["accessions"] == accessions and out["metric"] == metric
        m = out["matrix"]
        assert m.dtype == np.float32 and m.shape == (40, 40) and m.flags.c_contiguous and m.flags.writeable
        np.testing.assert_array_equal(m, reference(plain, metric))

    # A filtered load keeps file order and every duplicate row of a requested accession.
    wanted = ["acc036", "acc001", "acc020", "acc002"]
    acc_file = tmp_path / "wanted.txt"
    acc_file.write_text("\n".join(wanted + ["  acc001  ", ""]) + "\n")
    rows = [k for k, a in enumerate(accessions) if a in wanted]
    out = kv.jaccard_distance_matrix(path, str(acc_file), "containment")
    assert out["accessions"] == [accessions[k] for k in rows]
    np.testing.assert_array_equal(out["matrix"], reference([plain[k] for k in rows], "containment"))


def test_thread_count_does_not_change_results(tmp_path, monkeypatch):
    sketches = [sorted(set(s)) for s in random_sketches(90, seed=3)]
    path = write(tmp_path / "t.parquet", [f"s{k}" for k in range(90)], sketches, row_group_size=13)
    results = {}
    for threads in ("1", "2", "5"):
        monkeypatch.setenv("KALVANE_NUM_THREADS", threads)
        results[threads] = [kv.jaccard_distance_matrix(path, metric=m)["matrix"] for m in ("jaccard", "containment")]
    for threads in ("2", "5"):
        for a, b in zip(results["1"], results[threads]):
            np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(results["1"][0], reference(sketches, "jaccard"))


def test_metric_edge_cases(tmp_path):
    large = list(range(0, 60, 3))
    small = large[::2]
    sketches = [small, large, list(reversed(large)), [1, 2, 4], [], [5, 5, 7]]
    path = write(tmp_path / "e.parquet", list("abcdef"), sketches)
    d = kv.jaccard_distance_matrix(path)["matrix"]
    c = kv.jaccard_distance_matrix(path, metric="containment")["matrix"]
    assert (d[0, 1], c[0, 1], c[1, 0]) == (0.5, 1.0, 0.5)  # 10 hashes inside 20
    assert (d[1, 2], c[1, 2], c[2, 1]) == (0.0, 1.0, 1.0)  # identical after sorting
    assert (d[1, 3], c[1, 3], c[3, 1]) == (1.0, 0.0, 0.0)  # disjoint
    np.testing.assert_array_equal(np.delete(d[4], 4), 1.0)  # empty sketch
    np.testing.assert_array_equal(np.delete(c[4], 4), 0.0)
    np.testing.assert_array_equal(np.delete(c[:, 4], 4), 0.0)
    assert d[4, 4] == 0.0 and c[4, 4] == 1.0
    assert c[5, 5] == 1.0 and np.isclose(d[5, 3], 1.0)  # repeated values stay counted: |{5,5,7}| = 3

    # A null inside a list carries no hash value: [3, null, 1] is the sketch {1, 3}.
    holes = write(tmp_path / "holes.parquet", ["p", "q"], [[3, None, 1], [1, 3]])
    assert kv.jaccard_distance_matrix(holes)["matrix"].tolist() == [[0.0, 0.0], [0.0, 0.0]]
    empty = write(tmp_path / "empty.parquet", [], [])
    out = kv.jaccard_distance_matrix(empty, metric="containment")
    assert out["matrix"].shape == (0, 0) and out["accessions"] == []

    one = write(tmp_path / "one.parquet", ["x"], [[1, 2]])
    assert kv.jaccard_distance_matrix(one)["matrix"].tolist() == [[0.0]]
    assert kv.jaccard_distance_matrix(one, metric="containment")["matrix"].tolist() == [[1.0]]
    blank = tmp_path / "blank.txt"
    blank.write_text("\n   \n\t\n")
    out = kv.jaccard_distance_matrix(one, str(blank))
    assert out["matrix"].shape == (0, 0) and out["matrix"].dtype == np.float32 and out["accessions"] == []


def test_null_accession_is_skipped_with_a_warning(tmp_path, caplog):
    path = write(tmp_path / "n.parquet", ["a", None, "c", None], [[1], [2], [3], None], row_group_size=2)
    with caplog.at_level(logging.WARNING, logger="kalvane.jaccard.sketch"):
        out = kv.jaccard_distance_matrix(path)
    assert out["accessions"] == ["a", "c"]
    records = [(r.name, r.levelno, r.getMessage()) for r in caplog.records]
    assert records == [
        ("kalvane.jaccard.sketch", logging.WARNING, "skipping row 1 with null accession"),
        ("kalvane.jaccard.sketch", logging.WARNING, "skipping row 1 with null accession"),
    ]


class ReadLog:
    """Records which row groups the loader asks pyarrow to decode."""

    def __init__(self, monkeypatch):
        self.accessions, self.hashes = [], []
        acc, hashes = _sketch_io.SketchFile.accessions, _sketch_io.SketchFile.hashes
        monkeypatch.setattr(_sketch_io.SketchFile, "accessions", lambda s, g: self.accessions.append(g) or acc(s, g))
        monkeypatch.setattr(_sketch_io.SketchFile, "hashes", lambda s, g: self.hashes.append(g) or hashes(s, g))


@pytest.mark.parametrize("statistics", [True, False])
def test_filtered_load_decodes_only_needed_row_groups(tmp_path, monkeypatch, statistics):
    n = 200  # 20 row groups of 10 rows, sorted by accession
    accessions = [f"P{k:05d}" for k in range(n)]
    path = write(
        tmp_path / "f.parquet", accessions, [[k, k + 1] for k in range(n)], row_group_size=10,
        write_statistics=statistics,
    )
    acc_file = tmp_path / "want.txt"
    acc_file.write_text("P00157\nP00003\nP00008\n")
    log = ReadLog(monkeypatch)
    out = kv.jaccard_distance_matrix(path, str(acc_file), "containment")
    assert out["accessions"] == ["P00003", "P00008", "P00157"]
    assert log.accessions == ([0, 15] if statistics else list(range(20)))
    assert log.hashes == [0, 15]


def test_wrong_types_and_missing_columns(tmp_path):
    h = [[1, 2], [3]]
    cases = [
        ("accession LargeUtf8", dict(acc_type=pa.large_string()), None,
         "column 'accession' has unexpected arrow type large_string (expected Utf8)"),
        ("row filter on LargeUtf8", dict(acc_type=pa.large_string()), "a",
         "parquet error: accession column is not Utf8 during row-filter evaluation"),
        ("List<Int32>", dict(hash_type=pa.list_(pa.int32())), "a",
         "column 'hashes_list' has unexpected arrow type list<element: int32> (expected List<Int64>)"),
        ("LargeList<UInt64>", dict(hash_type=pa.large_list(pa.uint64())), None,
         "column 'hashes_list' has unexpected arrow type large_list<element: uint64> (expected LargeList<Int64>)"),
    ]
    for what, kw, wanted, message in cases:
        path = write(tmp_path / "w.parquet", ["a", "b"], h, **kw)
        acc = None
        if wanted:
            acc = tmp_path / "a.txt"
            acc.write_text(wanted)
            acc = str(acc)
        with pytest.raises(ValueError) as err:
            kv.jaccard_distance_matrix(path, acc)
        assert str(err.value) == PREFIX + message, what

    not_list = tmp_path / "int.parquet"
    pq.write_table(pa.table({"accession": ["a"], "hashes_list": [5]}), not_list)
    no_acc = tmp_path / "noacc.parquet"
    pq.write_table(pa.table({"name": ["a"], "hashes_list": pa.array([[1]])}), no_acc)
    no_hashes = tmp_path / "nohash.parquet"
    pq.write_table(pa.table({"accession": ["a"], "hashes": pa.array([[1]])}), no_hashes)
    text = tmp_path / "text.parquet"
    text.write_text("accession,hashes_list\n")
    for path, message in [
        (not_list, "column 'hashes_list' has unexpected arrow type int64 (expected List<Int64> or LargeList<Int64>)"),
        (no_acc, "column 'accession' not found in parquet schema"),
        (no_hashes, "column 'hashes_list' not found in parquet schema"),
        (tmp_path / "absent.parquet",
         f"failed to open parquet file {tmp_path / 'absent.parquet'}: No such file or directory (os error 2)"),
    ]:
        with pytest.raises(ValueError) as err:
            kv.jaccard_distance_matrix(str(path))
        assert str(err.value) == PREFIX + message
    with pytest.raises(ValueError, match="^" + PREFIX + "parquet error: .*[Pp]arquet"):
        kv.jaccard_distance_matrix(str(text))


def test_requested_accessions_and_metric_failures(tmp_path):
    path = write(tmp_path / "r.parquet", ["a", "b", "a"], [[1], [2], [3]], row_group_size=1)
    acc = tmp_path / "acc.txt"
    acc.write_text('a\nzz9\nq"1\nzz9\n')
    with pytest.raises(ValueError) as err:
        kv.jaccard_distance_matrix(path, str(acc))
    message = str(err.value)
    assert message.startswith(PREFIX + "requested accessions not found in the parquet input: [")
    listed = message[message.index("[") + 1 : -1].split(", ")
    assert sorted(listed) == ['"q\\"1"', '"zz9"']

    bad_utf8 = tmp_path / "bad.txt"
    bad_utf8.write_bytes(b"a\n\xff\n")
    for acc_path, message in [
        (str(bad_utf8), "io error: stream did not contain valid UTF-8"),
        (str(tmp_path / "none.txt"), f"io error: No such file or directory (os error 2): '{tmp_path / 'none.txt'}'"),
    ]:
        with pytest.raises(ValueError) as err:
            kv.jaccard_distance_matrix(path, acc_path)
        assert str(err.value) == PREFIX + message

    with pytest.raises(ValueError) as err:
        kv.jaccard_distance_matrix(path, metric="Jaccard")
    assert str(err.value) == PREFIX + "unknown metric: Jaccard (expected 'jaccard' or 'containment')"
    # The metric is looked at only once the store has loaded.
    with pytest.raises(ValueError, match="failed to open parquet file"):
        kv.jaccard_distance_matrix(str(tmp_path / "absent.parquet"), metric="cosine")


def test_argument_conversion(tmp_path):
    path = write(tmp_path / "a.parquet", ["a"], [[1]])
    assert kv.jaccard_distance_matrix(parquet_path=path, accessions_path=None)["metric"] == "jaccard"
    # A path may be a str or an os.PathLike.
    assert kv.jaccard_distance_matrix(parquet_path=tmp_path / "a.parquet")["metric"] == "jaccard"
    for kwargs, name in [
        (dict(parquet_path=1), "parquet_path"),
        (dict(parquet_path=path, accessions_path=3), "accessions_path"),
        (dict(parquet_path=path, metric=None), "metric"),
    ]:
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            kv.jaccard_distance_matrix(**kwargs)
    with pytest.raises(TypeError):
        kv.jaccard_distance_matrix()
    with pytest.raises(TypeError):
        kv.jaccard_distance_matrix(path, None, "jaccard", 1)


def test_missing_pyarrow_is_reported_clearly(tmp_path):
    path = write(tmp_path / "p.parquet", ["a"], [[1]])
    code = (
        "import sys; sys.modules['pyarrow'] = None; sys.modules['pyarrow.parquet'] = None\n"
        "from kalvane import _kalvaner\n"
        f"try:\n    _kalvaner.jaccard_distance_matrix({path!r})\n"
        "except ImportError as e:\n    print('ImportError:', e)\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "ImportError:" in run.stdout and "pip install pyarrow" in run.stdout


def test_agrees_with_sourmash_on_protein_sketches(tmp_path, testdata):
    """Sketches of the real protein chains in the test data, built by sourmash
    (all 3-mers kept), compared by sourmash and by us."""
    sourmash = pytest.importorskip("sourmash")
    gemmi = pytest.importorskip("gemmi")
    minhashes = {}
    for cif in sorted((testdata / "structures").glob("*.cif")):
        st = gemmi.read_structure(str(cif))
        st.setup_entities()
        for ent in st.entities:
            if ent.entity_type == gemmi.EntityType.Polymer and ent.polymer_type == gemmi.PolymerType.PeptideL:
                mh = sourmash.MinHash(n=0, ksize=3, is_protein=True, scaled=1)
                mh.add_protein(gemmi.one_letter_code(ent.full_sequence))
                minhashes[f"{cif.stem}_{ent.name}"] = mh
    names = list(minhashes)
    assert len(names) >= 10
    # sourmash hashes are unsigned; the same 64 bits as int64 give the same sets.
    sketches = [np.array(sorted(minhashes[n].hashes), np.uint64).view(np.int64).tolist() for n in names]
    path = write(tmp_path / "prot.parquet", names, sketches, row_group_size=4)
    d = kv.jaccard_distance_matrix(path)["matrix"]
    c = kv.jaccard_distance_matrix(path, metric="containment")["matrix"]
    want_d = np.array([[1.0 - minhashes[a].jaccard(minhashes[b]) for b in names] for a in names])
    want_c = np.array([[minhashes[a].contained_by(minhashes[b]) for b in names] for a in names])
    assert (want_d < 1.0).sum() > len(names)  # the chains do share 3-mers
    # Off the diagonal; on it we give 0 / 1 even for an empty sketch (two edge
    # files declare entities without a sequence), where sourmash has nothing to compare.
    off = ~np.eye(len(names), dtype=bool)
    np.testing.assert_allclose(d[off], want_d[off], rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(c[off], want_c[off], rtol=1e-6, atol=1e-7)
    assert (np.diag(d) == 0).all() and (np.diag(c) == 1).all()
