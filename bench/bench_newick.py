"""read_newick on a 5,000-leaf tree vs dendropy.

The tree is random (seeded) with branch lengths, internal labels and some quoted
labels. kalvane returns the arrays (including the n x n float32 adjacency matrix the
result contract fixes); dendropy parses into its node objects, and a second timing adds
building the same parent array and post-order from dendropy's tree.
"""

import os
import random
import tempfile

import numpy as np

from common import median_time, peak_rss_mb, report

import dendropy
import kalvane

N_LEAVES = 5000


def random_newick(rng, n_leaves):
    nodes = [f"'taxon {i}'" if i % 50 == 0 else f"T{i}" for i in range(n_leaves)]
    k = 0
    while len(nodes) > 1:
        i = rng.randrange(len(nodes) - 1)
        a, b = nodes[i], nodes[i + 1]
        label = f"n{k}" if k % 3 == 0 else ""
        nodes[i:i + 2] = [f"({a}:{rng.random():.5f},{b}:{rng.random():.5f}){label}"]
        k += 1
    return nodes[0] + ";\n"


def dendropy_read(path):
    return dendropy.Tree.get(path=path, schema="newick", preserve_underscores=True,
                             suppress_internal_node_taxa=True)


def dendropy_arrays(path):
    tree = dendropy_read(path)
    nodes = list(tree.leaf_node_iter()) + [nd for nd in tree.preorder_node_iter() if not nd.is_leaf()]
    index = {id(nd): i for i, nd in enumerate(nodes)}
    parents = np.array([index[id(nd.parent_node or nd)] for nd in nodes], np.int32)
    post = np.array([index[id(nd)] for nd in tree.postorder_node_iter()], np.int32)
    return parents, post


def main():
    rng = random.Random(3)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "tree.nwk")
        with open(path, "w") as fh:
            fh.write(random_newick(rng, N_LEAVES))
        res = kalvane.read_newick(path)
        n = len(res["parents"])
        assert res["n_leaves"] == N_LEAVES and len(res["post_order"]) == n
        adj_mb = res["adjacency"].nbytes / 1e6
        del res
        ours = median_time(lambda: kalvane.read_newick(path), repeat=5)
        peer = median_time(lambda: dendropy_read(path), repeat=5)
        peer_arrays = median_time(lambda: dendropy_arrays(path), repeat=5)
        print(f"{N_LEAVES} leaves, {n} nodes, {os.path.getsize(path) / 1e3:.0f} kB of text; adjacency matrix "
              f"{n} x {n} float32 = {adj_mb:.0f} MB (everything else is linear); peak RSS {peak_rss_mb():.0f} MB")
        touched = median_time(lambda: kalvane.read_newick(path)["adjacency"].sum(), repeat=3)
        print(f"the adjacency comes from calloc: untouched zero pages cost nothing until read; reading the "
              f"whole matrix once (adjacency.sum()) makes it {touched * 1e3:.0f} ms per call, "
              f"peak RSS then {peak_rss_mb():.0f} MB")
        report("read_newick (with the dense adjacency)", ours,
               {"dendropy Tree.get": peer, "dendropy Tree.get + parents/post-order": peer_arrays})


if __name__ == "__main__":
    main()
