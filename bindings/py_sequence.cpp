// read_fasta (tokenised alignments) and read_newick (trees as arrays).
#include <cstdlib>

#include "io/fasta.hpp"
#include "io/newick.hpp"
#include "py/toolkit.hpp"

namespace kalvane::py {
namespace {

// Reads alignments and trees through io and repacks them as NumPy arrays and lists. read_fasta
// requires every tokenised row to have row 0's length, so that the tokens can form one
// rows-by-cols int8 array; a ragged parse raises ValueError before any array is built. Headers and
// the match mask go out as plain lists.
KALVANE_FUNCTION(read_fasta, "(path)",
                 "Read a FASTA/A3M alignment into an int8 token matrix.\n\n"
                 "Returns a dict with 'msa' (int8, n_seqs x n_cols), 'headers' (list of str) and\n"
                 "'match_mask' (list of bool). Lowercase insertion letters are dropped.") {
    auto [path_obj] = parse_args<1>(args, kwargs, "O:read_fasta", {"path"});
    std::string path = to_path(path_obj, "path");
    io::TokenizedMSA msa = with_stage("FASTA/A3M parsing failed", [&] {
        return without_gil([&] { return io::parse_a3m(path); });
    });
    const size_t rows = msa.rows();
    const size_t cols = msa.row_length(0);
    for (size_t i = 1; i < rows; ++i) {
        if (msa.row_length(i) != cols)
            raise_value_error("ragged records: parse_a3m returned rows of unequal length (not a rectangular MSA)");
    }
    Ref out = new_dict();
    dict_set(out, "msa", to_array(std::move(msa.tokens), {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)},
                                  "msa"));
    dict_set(out, "headers", str_list(msa.headers));
    dict_set(out, "match_mask", bool_list(msa.match_mask));
    return out;
}

KALVANE_FUNCTION(read_newick, "(path)",
                 "Read a Newick tree into arrays, leaves numbered first.\n\n"
                 "Returns a dict with 'adjacency' (float32, n x n), 'parents' (int32), 'post_order'\n"
                 "(int32), 'leaf_names' (list of str) and 'n_leaves' (int).") {
    auto [path_obj] = parse_args<1>(args, kwargs, "O:read_newick", {"path"});
    std::string path = to_path(path_obj, "path");
    // The file is parsed without the GIL, and any failure is labelled as a Newick parsing failure.
    io::TreeArrays tree = with_stage("Newick parsing failed", [&] {
        return without_gil([&] { return io::parse_newick(path); });
    });
    // The adjacency is n by n over all nodes, while post_order has its own length read from the
    // vector.
    const auto n = static_cast<npy_intp>(tree.n_nodes());
    const auto n_post = static_cast<npy_intp>(tree.post_order.size());
    Ref out = new_dict();
    // The raw buffer is taken out of its owner so that the array created from it takes over, with
    // std::free as the function that releases it.
    float* adjacency = tree.adjacency.release();
    dict_set(out, "adjacency", array_from_buffer(adjacency, NPY_FLOAT32, {n, n}, std::free, adjacency, "adjacency"));
    dict_set(out, "parents", to_array(std::move(tree.parents), {n}, "parents"));
    dict_set(out, "post_order", to_array(std::move(tree.post_order), {n_post}, "post_order"));
    dict_set(out, "leaf_names", str_list(tree.leaf_names));
    // Leaves come first in node numbering, so n_leaves also marks where the internal nodes begin.
    dict_set(out, "n_leaves", new_int(static_cast<int64_t>(tree.n_leaves)));
    return out;
}

}  // namespace
}  // namespace kalvane::py
