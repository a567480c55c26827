/*
 * Reads a Newick file into flat arrays. read_text loads and UTF-8-checks the file. parse_newick
 * strips the final ';', and parse_newick_nodes turns the text into RawNode records in creation
 * order, linked by index. tree_arrays then renumbers them with leaves first, fills the parent list
 * and the child-to-parent matrix, and builds a post-order from the first root. Quoted labels pass
 * through read_quoted, which can unescape them or just skip them.
 */
#include "io/newick.hpp"
#include "util/file.hpp"

#include <cerrno>
#include <cstdint>
#include <new>
#include <fcntl.h>
#include <unistd.h>

#include "util/error.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace kalvane::io {
namespace {

// Only these four ASCII characters separate tokens; any other byte outside quotes becomes label
// text.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Read errors are rethrown with an "IO error" prefix. Text that is not valid UTF-8 is refused with
// a NewickError before any parsing.
std::string read_text(const std::string& path) {
    std::string text;
    try {
        text = util::read_file(path);
    } catch (const IoError& e) {
        throw e.with_prefix("IO error");  // the errno and path travel on
    }
    if (!util::valid_utf8(text)) throw NewickError("IO error: stream did not contain valid UTF-8");
    return text;
}

// Reads a single-quoted label starting at text[i] == '\''; "''" stands for one
// quote. Appends the unquoted content to `out` (when given) and returns the
// index after the closing quote.
size_t read_quoted(std::string_view text, size_t i, std::string* out) {
    // The scan starts just past the opening quote. A doubled quote is unescaped and skipped, so
    // 'it''s' yields it's and returns the index after the last quote.
    for (++i; i < text.size(); ++i) {
        if (text[i] == '\'') {
            if (i + 1 < text.size() && text[i + 1] == '\'') {
                if (out) out->push_back('\'');
                ++i;
                continue;
            }
            return i + 1;
        }
        if (out) out->push_back(text[i]);
    }
    // Running off the end of the text without a closing quote is a format error.
    throw NewickError("Invalid format: unterminated quoted label");
}

}  // namespace

// A '(' creates an internal node at once, under the current stack top. Leaf labels accumulate
// until ',' or ')'. Every node's parent therefore has a lower index than the node itself.
std::vector<RawNode> parse_newick_nodes(std::string_view text) {
    std::vector<RawNode> nodes;
    std::vector<size_t> stack;
    std::string label;
    // Parents and children are linked by index, so the links stay valid when nodes reallocates.
    auto add_node = [&](std::string name, bool leaf) {
        RawNode node;
        node.name = std::move(name);
        node.is_leaf = leaf;
        if (!stack.empty()) node.parent = stack.back();
        nodes.push_back(std::move(node));
        size_t idx = nodes.size() - 1;
        if (nodes[idx].parent) nodes[*nodes[idx].parent].children.push_back(idx);
        return idx;
    };

    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        char c = text[i];
        if (is_blank(c)) {
            ++i;
        } else if (c == '(') {
            stack.push_back(add_node(std::string(), false));
            ++i;
        } else if (c == ',' || c == ')') {
            // With an empty label no leaf is added. For example, "()" leaves an internal node
            // without children, which tree_arrays then counts as a leaf with an empty name.
            if (!label.empty()) {
                add_node(std::move(label), true);
                label.clear();
            }
            ++i;
            if (c == ')') {
                // A ')' with no open group is passed over.
                if (!stack.empty()) stack.pop_back();
                // The closed group's own label is read past.
                while (i < n) {
                    char d = text[i];
                    if (d == '(' || d == ')' || d == ',' || d == ':' || d == ';') break;
                    i = d == '\'' ? read_quoted(text, i, nullptr) : i + 1;
                }
            }
        } else if (c == ':') {
            // A branch length runs to the next '(', ')', ',' or ';'. For example, "A:0.5," records
            // leaf A and then skips ":0.5".
            ++i;
            while (i < n && text[i] != '(' && text[i] != ')' && text[i] != ',' && text[i] != ';') ++i;
        } else if (c == '\'') {
            // Quoted labels keep their blanks and delimiters as label text.
            i = read_quoted(text, i, &label);
        } else {
            label.push_back(c);
            ++i;
        }
    }
    // A label left at the end becomes a root leaf, because the stack is cleared first. The text
    // "A" gives one node with no parent.
    if (!label.empty()) {
        stack.clear();
        add_node(std::move(label), true);
    }
    return nodes;
}

// Every node without children, in creation order, gets an index from 0 up. Internal nodes follow.
// For "(A,B)", A becomes 0, B becomes 1 and the group becomes 2.
TreeArrays tree_arrays(const std::vector<RawNode>& nodes) {
    const size_t n = nodes.size();
    TreeArrays t;
    std::vector<int32_t> new_index(n);
    int32_t next = 0;
    for (size_t i = 0; i < n; ++i) {
        if (nodes[i].children.empty()) {
            new_index[i] = next++;
            t.leaf_names.push_back(nodes[i].name);
        }
    }
    t.n_leaves = static_cast<size_t>(next);
    for (size_t i = 0; i < n; ++i)
        if (!nodes[i].children.empty()) new_index[i] = next++;

    // This keeps n * n * sizeof(float) from overflowing size_t.
    if (n > 0 && n > SIZE_MAX / sizeof(float) / n) throw NewickError("Invalid format: tree too large");
    // At least one element is allocated, so the pointer is never null when n is 0.
    t.adjacency.reset(static_cast<float*>(std::calloc(n * n > 0 ? n * n : 1, sizeof(float))));
    if (!t.adjacency) throw std::bad_alloc();
    t.parents.assign(n, -1);
    // Each node marks (its index, its parent's index), and a root marks its own diagonal cell. For
    // "(A,B)", parents becomes [2, 2, 2] and cells (0,2), (1,2) and (2,2) are set to 1.
    for (size_t i = 0; i < n; ++i) {
        const size_t row = static_cast<size_t>(new_index[i]);
        const size_t col = nodes[i].parent ? static_cast<size_t>(new_index[*nodes[i].parent]) : row;
        t.parents[row] = static_cast<int32_t>(col);
        t.adjacency[row * n + col] = 1.0f;
    }

    if (n > 0) {
        // Only the first parentless node in creation order is traversed. Other roots, such as a
        // second top-level group, appear in parents but not in post_order.
        size_t root = 0;
        for (size_t i = 0; i < n; ++i) {
            if (!nodes[i].parent) {
                root = i;
                break;
            }
        }
        // The explicit stack replaces recursion, so depth is limited by the heap rather than the
        // call stack. A node is pushed back as expanded with its children above it in reverse
        // order. It is emitted after them, giving [0, 1, 2] for "(A,B)".
        std::vector<std::pair<size_t, bool>> work{{root, false}};
        t.post_order.reserve(n);
        while (!work.empty()) {
            auto [node, expanded] = work.back();
            work.pop_back();
            if (expanded) {
                t.post_order.push_back(new_index[node]);
                continue;
            }
            work.emplace_back(node, true);
            const auto& ch = nodes[node].children;
            for (auto it = ch.rbegin(); it != ch.rend(); ++it) work.emplace_back(*it, false);
        }
    }
    return t;
}

TreeArrays parse_newick(const std::string& path) {
    std::string text = read_text(path);
    std::string_view body = util::trim(text);
    // Surrounding whitespace is trimmed before the ';' check, and only the text before the final
    // ';' is parsed.
    if (body.empty() || body.back() != ';') throw NewickError("Invalid format: Newick must end with ';'");
    body.remove_suffix(1);
    std::vector<RawNode> nodes = parse_newick_nodes(body);
    if (nodes.empty()) throw NewickError("Invalid format: Newick tree has no nodes");
    LOG_DEBUG("kalvane::io::newick", "parsed ", nodes.size(), " nodes from ", path);
    return tree_arrays(nodes);
}

}  // namespace kalvane::io
