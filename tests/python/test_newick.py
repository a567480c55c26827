"""read_newick: trees as arrays, checked against dendropy."""

import random

import numpy as np
import pytest

from kalvane import _kalvaner as K


def test_worked_example(write_file):
    res = K.read_newick(write_file("t.nwk", "((A:0.1,B:0.2)ab:0.3,C);"))
    assert list(res) == ["adjacency", "parents", "post_order", "leaf_names", "n_leaves"]
    assert res["leaf_names"] == ["A", "B", "C"] and res["n_leaves"] == 3
    np.testing.assert_array_equal(res["parents"], [4, 4, 3, 3, 3])
    np.testing.assert_array_equal(res["post_order"], [0, 1, 4, 2, 3])
    expected = np.zeros((5, 5), np.float32)
    for r, c in [(0, 4), (1, 4), (2, 3), (4, 3), (3, 3)]:
        expected[r, c] = 1.0
    np.testing.assert_array_equal(res["adjacency"], expected)
    assert res["adjacency"].dtype == np.float32 and res["parents"].dtype == np.int32
    assert res["post_order"].dtype == np.int32


@pytest.mark.parametrize(
    "text, leaves, parents, post",
    [
        ("A;", ["A"], [0], [0]),
        ("  \n(A,\n  B)\t;\n\n", ["A", "B"], [2, 2, 2], [0, 1, 2]),
        ("(Homo sapiens,B);", ["Homosapiens", "B"], [2, 2, 2], [0, 1, 2]),
        ("(,A);", ["A"], [1, 1], [0, 1]),
        ("(A,B)'x, y':1.5;", ["A", "B"], [2, 2, 2], [0, 1, 2]),
        ("('a, b':1,'it''s');", ["a, b", "it's"], [2, 2, 2], [0, 1, 2]),
    ],
    ids=["single", "whitespace", "unquoted-blank", "empty-slot", "quoted-internal", "quoted-leaves"],
)
def test_small_trees(write_file, text, leaves, parents, post):
    res = K.read_newick(write_file("t.nwk", text))
    assert res["leaf_names"] == leaves
    np.testing.assert_array_equal(res["parents"], parents)
    np.testing.assert_array_equal(res["post_order"], post)


@pytest.mark.parametrize(
    "content, message",
    [
        ("(A,B)", "Invalid format: Newick must end with ';'"),
        ("", "Invalid format: Newick must end with ';'"),
        (" ;\n", "Invalid format: Newick tree has no nodes"),
        ("('A,B);", "Invalid format: unterminated quoted label"),
        (b"(A\xff,B);", "IO error: stream did not contain valid UTF-8"),
    ],
    ids=["no-semicolon", "empty", "only-semicolon", "open-quote", "bad-utf8"],
)
def test_errors(write_file, content, message):
    with pytest.raises(ValueError) as err:
        K.read_newick(write_file("bad.nwk", content))
    assert str(err.value) == "Newick parsing failed: " + message


def test_missing_file(tmp_path):
    missing = str(tmp_path / "none.nwk")
    with pytest.raises(FileNotFoundError) as err:
        K.read_newick(missing)
    assert str(err.value) == f"Newick parsing failed: IO error: No such file or directory (os error 2): '{missing}'"


def random_newick(rng, n_leaves):
    names = [f"T{i}" for i in range(n_leaves)]
    names[0], names[1] = "'Homo sapiens'", "'x,(y):z'"
    nodes = [(name, True) for name in names]
    k = 0
    while len(nodes) > 1:
        take = min(len(nodes), rng.choice([2, 2, 3]))
        idx = sorted(rng.sample(range(len(nodes)), take))
        kids = [nodes[i] for i in idx]
        for i in reversed(idx):
            nodes.pop(i)
        parts = [f"{text}:{rng.random():.4f}" for text, _ in kids]
        label = f"n{k}" if rng.random() < 0.5 else ""
        k += 1
        nodes.insert(idx[0], (f"({','.join(parts)}){label}", False))
    return nodes[0][0] + ";"


def clades_from_ours(res):
    n = len(res["parents"])
    leaves = res["leaf_names"]
    below = [set() for _ in range(n)]
    for i in range(res["n_leaves"]):
        j = i
        while True:
            below[j].add(leaves[i])
            p = int(res["parents"][j])
            if p == j:
                break
            j = p
    return [frozenset(s) for s in below]


def test_random_trees_against_dendropy(write_file):
    dendropy = pytest.importorskip("dendropy")
    rng = random.Random(11)
    for trial, n_leaves in enumerate([2, 5, 17, 60, 300]):
        text = random_newick(rng, n_leaves)
        path = write_file(f"r{trial}.nwk", "\n" + text + "\n")
        res = K.read_newick(path)
        tree = dendropy.Tree.get(path=path, schema="newick", preserve_underscores=True,
                                 suppress_internal_node_taxa=True)
        ref_leaves = [nd.taxon.label for nd in tree.leaf_node_iter()]
        assert res["leaf_names"] == ref_leaves
        assert res["n_leaves"] == n_leaves
        clade = clades_from_ours(res)
        ref_post = [frozenset(lf.taxon.label for lf in nd.leaf_iter()) for nd in tree.postorder_node_iter()]
        assert [clade[i] for i in res["post_order"]] == ref_post
        # Parent of every node, compared through the leaf sets.
        ref_parent = {frozenset(lf.taxon.label for lf in nd.leaf_iter()):
                      frozenset(lf.taxon.label for lf in (nd.parent_node or nd).leaf_iter())
                      for nd in tree.postorder_node_iter()}
        assert {clade[i]: clade[int(p)] for i, p in enumerate(res["parents"])} == ref_parent
        adj = res["adjacency"]
        assert adj.shape == (len(clade), len(clade))
        rows, cols = np.nonzero(adj)
        np.testing.assert_array_equal(rows, np.arange(len(clade)))
        np.testing.assert_array_equal(cols, res["parents"])
