// Newick trees as arrays: leaves renumbered first, an n x n float32 adjacency
// (child -> parent, roots on the diagonal), parents, a post-order from the first
// root and the leaf names. Branch lengths and internal labels are read past.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvane::io {

struct RawNode {
    std::optional<size_t> parent;
    std::string name;
    std::vector<size_t> children;
    bool is_leaf = false;
};

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

struct TreeArrays {
    // n x n, row-major, from calloc: the zero pages of a large matrix are only
    // materialised when touched. Release with std::free.
    std::unique_ptr<float[], FreeDeleter> adjacency;
    std::vector<int32_t> parents;
    std::vector<int32_t> post_order;
    std::vector<std::string> leaf_names;
    size_t n_leaves = 0;

    size_t n_nodes() const { return parents.size(); }
    float adjacency_at(size_t row, size_t col) const { return adjacency[row * n_nodes() + col]; }
};

// Parses the text of one tree into nodes in creation order.
std::vector<RawNode> parse_newick_nodes(std::string_view text);
TreeArrays tree_arrays(const std::vector<RawNode>& nodes);

// Throws NewickError "IO error: ..." or "Invalid format: ...".
TreeArrays parse_newick(const std::string& path);

}  // namespace kalvane::io
