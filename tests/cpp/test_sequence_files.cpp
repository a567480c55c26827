// FASTA/A3M tokenising and Newick parsing at the engine level.
#include <cerrno>
#include <string>

#include "io/fasta.hpp"
#include "io/newick.hpp"
#include "test_helpers.hpp"
#include "util/error.hpp"

using namespace kalvane;

TEST(Fasta, TokenizeRecordJoinsLinesAndDropsInsertions) {
    // Sequence lines are concatenated before tokenising. Only six tokens come from the eight
    // characters, because insertion characters are dropped, and each kept column is marked as a
    // match column.
    auto r = io::tokenize_record("h", {"AcD", "-x", "XB."}, io::msa_alphabet_map());
    EXPECT_EQ(r.header, "h");
    EXPECT_EQ(r.tokens, (std::vector<int8_t>{0, 2, 20, 21, 21, 21}));
    EXPECT_EQ(r.match_mask, std::vector<bool>(6, true));
}

TEST(Fasta, RaggedRowsKeepTheirOwnTokensAcrossTaskBoundaries) {
    // Rows end in insertion letters and every 256th row is empty, so the last
    // kept token of a row sits right before the next row's first slot.
    std::string text;
    // There are 900 rows, with row i empty when i % 256 == 255. The other rows have one to three
    // W, a K and two lowercase letters that the A3M rules drop. For example, row 1 is "WWKxy" and
    // yields {18, 18, 8}.
    for (int i = 0; i < 900; ++i) {
        text += ">r" + std::to_string(i) + "\n";
        if (i % 256 == 255) continue;
        text += std::string(1 + i % 3, 'W') + "Kxy\n";
    }
    auto msa = io::parse_a3m(test::write_temp("ragged.a3m", text));
    ASSERT_EQ(msa.rows(), 900u);
    for (size_t i = 0; i < 900; ++i) {
        std::vector<int8_t> want;
        if (i % 256 != 255) {
            want.assign(1 + i % 3, 18);  // W
            want.push_back(8);           // K
        }
        // Row i's tokens are the slice between row_offsets[i] and row_offsets[i + 1], so an empty
        // row must have equal offsets.
        std::vector<int8_t> got(msa.tokens.begin() + msa.row_offsets[i], msa.tokens.begin() + msa.row_offsets[i + 1]);
        ASSERT_EQ(got, want) << "row " << i;
        EXPECT_EQ(msa.headers[i], "r" + std::to_string(i));
    }
    EXPECT_EQ(msa.match_mask.size(), 2u);
}

TEST(Fasta, Errors) {
    // A file of blank lines counts as empty and raises FastaError with the fixed message.
    try {
        io::parse_a3m(test::write_temp("empty.a3m", "\n\n"));
        FAIL();
    } catch (const FastaError& e) {
        EXPECT_STREQ(e.what(), "Invalid format: Empty file");
    }
    try {
        // A missing file raises IoError carrying the OS errno, and its message ends with the
        // quoted path.
        io::parse_a3m("/nonexistent/none.a3m");
        FAIL();
    } catch (const IoError& e) {
        EXPECT_EQ(e.error_number(), ENOENT);
        EXPECT_STREQ(e.what(), "IO error: No such file or directory (os error 2): '/nonexistent/none.a3m'");
    }
}

TEST(Newick, WorkedExample) {
    // The parse order puts the root at 0 with no parent, the "ab" clade at 1 and its leaves A and
    // B at 2 and 3.
    auto nodes = io::parse_newick_nodes("((A:0.1,B:0.2)ab:0.3,C)");
    ASSERT_EQ(nodes.size(), 5u);
    EXPECT_FALSE(nodes[0].parent.has_value());
    EXPECT_EQ(nodes[1].children, (std::vector<size_t>{2, 3}));
    // tree_arrays renumbers the nodes with leaves first: A = 0, B = 1, C = 2, the root = 3 and ab
    // = 4. The root is its own parent, so parents reads {4, 4, 3, 3, 3}, and post-order visits A,
    // B, ab, C and then the root.
    auto t = io::tree_arrays(nodes);
    EXPECT_EQ(t.parents, (std::vector<int32_t>{4, 4, 3, 3, 3}));
    EXPECT_EQ(t.post_order, (std::vector<int32_t>{0, 1, 4, 2, 3}));
    EXPECT_EQ(t.leaf_names, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(t.n_leaves, 3u);
    // The adjacency holds one entry per child-to-parent edge, four here, plus the root's self
    // entry at (3, 3), which makes the total 5.
    float total = 0;
    for (size_t r = 0; r < 5; ++r)
        for (size_t c = 0; c < 5; ++c) total += t.adjacency_at(r, c);
    EXPECT_EQ(total, 5.0f);
    EXPECT_EQ(t.adjacency_at(4, 3), 1.0f);
    EXPECT_EQ(t.adjacency_at(3, 3), 1.0f);
}

TEST(Newick, Errors) {
    // The first input lacks the terminating ';'. The second has the ';' but no node text around
    // it.
    for (auto [text, message] : {std::pair<const char*, const char*>{"(A,B)", "Invalid format: Newick must end with ';'"},
                                 {"\n;\n", "Invalid format: Newick tree has no nodes"}}) {
        try {
            io::parse_newick(test::write_temp("bad.nwk", text));
            FAIL() << text;
        } catch (const NewickError& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}
