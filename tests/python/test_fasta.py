"""read_fasta: FASTA/A3M alignments tokenised into int8 matrices."""

import random

import numpy as np
import pytest

from kalvane import _kalvaner as K

ALPHABET = "ACDEFGHIKLMNPQRSTVWY-X"


def reference_tokens(seq):
    return [ALPHABET.index(c) if c in ALPHABET else 21 for c in seq if not ("a" <= c <= "z")]


def test_insertions_dropped_and_layout(write_file):
    res = K.read_fasta(write_file("a.a3m", ">q\nACD\n>h\nAcCD\n"))
    assert list(res) == ["msa", "headers", "match_mask"]
    assert res["msa"].dtype == np.int8 and res["msa"].flags.c_contiguous
    np.testing.assert_array_equal(res["msa"], [[0, 1, 2], [0, 1, 2]])
    assert res["headers"] == ["q", "h"]
    assert res["match_mask"] == [True, True, True]


@pytest.mark.parametrize(
    "text, rows, headers",
    [
        (">a\n-X\nB.\n", [[20, 21, 21, 21]], ["a"]),                          # lines joined, symbols
        (">a b  \r\nAC\r\n\r\n>c\r\nDE\r\n", [[0, 1], [2, 3]], ["a b  ", "c"]),  # CRLF, blank lines, spaces
        ("AC\n>x\nDE\n", [[0, 1, 2, 3]], ["x"]),                              # lines before the first header
        (">x\nACDE\n>\nDE\n>y\nFG\n", [[0, 1, 2, 3], [2, 3, 4, 5]], ["x", "y"]),  # a bare ">" starts nothing
        (">x\nAÄ*z \n", [[0, 21, 21, 21]], ["x"]),                            # non-ASCII counts once
        (">x\n>y\n", np.zeros((2, 0)), ["x", "y"]),                           # headers without sequence
    ],
    ids=["symbols", "crlf", "leading-lines", "bare-header", "unicode", "empty-row"],
)
def test_record_rules(write_file, text, rows, headers):
    res = K.read_fasta(write_file("a.fa", text.encode()))
    np.testing.assert_array_equal(res["msa"], np.asarray(rows, np.int8).reshape(len(headers), -1))
    assert res["headers"] == headers
    assert res["match_mask"] == [True] * res["msa"].shape[1]


@pytest.mark.parametrize(
    "content, message",
    [
        (">a\nACD\n>b\nACDE\n", "ragged records: parse_a3m returned rows of unequal length (not a rectangular MSA)"),
        ("", "FASTA/A3M parsing failed: Invalid format: Empty file"),
        (">\n>\nAC\n", "FASTA/A3M parsing failed: Invalid format: Empty file"),
        (b">a\nAC\xff\n", "FASTA/A3M parsing failed: IO error: stream did not contain valid UTF-8"),
    ],
    ids=["ragged", "empty", "only-bare-headers", "bad-utf8"],
)
def test_errors(write_file, content, message):
    with pytest.raises(ValueError) as err:
        K.read_fasta(write_file("bad.a3m", content))
    assert str(err.value) == message


def test_missing_file_and_arguments(tmp_path):
    missing = str(tmp_path / "none.a3m")
    with pytest.raises(FileNotFoundError) as err:
        K.read_fasta(missing)
    assert str(err.value) == f"FASTA/A3M parsing failed: IO error: No such file or directory (os error 2): '{missing}'"
    with pytest.raises(TypeError, match="^argument 'path': "):
        K.read_fasta(b"x.a3m")


def test_realistic_alignment_against_biotite(write_file):
    """A wrapped A3M with insertions and gaps, read by biotite as the reference."""
    fasta = pytest.importorskip("biotite.sequence.io.fasta")
    rng = random.Random(7)
    n_cols, lines = 180, []
    query = "".join(rng.choice(ALPHABET[:20]) for _ in range(n_cols))
    for i in range(2500):
        if i == 0:
            row = query
        else:
            row = ""
            for c in query:
                r = rng.random()
                row += "-" if r < 0.1 else (rng.choice(ALPHABET[:20]) if r < 0.4 else c)
                if rng.random() < 0.05:
                    row += "".join(rng.choice("acdefghiklmnpqrstvwy") for _ in range(rng.randint(1, 6)))
        lines.append(f">UniRef100_{i:05d} n={i} Tax=Some species")
        lines.extend(row[j:j + 60] for j in range(0, len(row), 60))
    path = write_file("big.a3m", "\r\n".join(lines) + "\r\n")
    res = K.read_fasta(path)
    ref = fasta.FastaFile.read(path)
    assert res["headers"] == list(ref.keys())
    expected = np.array([reference_tokens(seq) for seq in ref.values()], np.int8)
    np.testing.assert_array_equal(res["msa"], expected)
    assert res["msa"].shape == (2500, n_cols)
