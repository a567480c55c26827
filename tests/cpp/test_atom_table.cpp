/*
 * Tests for the column-oriented atom table: records are appended row by row with add_atom, then
 * the table is filtered or split by model, trimmed to one alternate conformer per residue, and
 * row-selected, and each check confirms that every per-atom column, optional ones included, stays
 * the same length and in row order. Two local builders make alanine carbon records whose x
 * coordinate doubles as a row tag, so the tests can tell which rows survived an operation by
 * reading coordinates.
 */
#include "core/atom_table.hpp"
#include "test_helpers.hpp"

using namespace kalvane::core;

namespace {
// Builds one minimal record with fixed residue, chain and element; x is the only coordinate set,
// so coords[3*i] identifies the row.
AtomRecord atom(const char* name, float x) {
    AtomRecord r;
    r.atom_name = name;
    r.res_name = "ALA";
    r.chain_id = "A";
    r.element = "C";
    r.x = x;
    return r;
}

// Appends one record per name with x = 0, 1, 2, ..., so row i carries x == i.
RawAtomData table_of(std::initializer_list<const char*> names) {
    RawAtomData t;
    float x = 0;
    for (const char* n : names) add_atom(t, atom(n, x++));
    return t;
}
}  // namespace

TEST(AtomTable, AddAtomFillsEveryColumn) {
    RawAtomData t = table_of({"N", "CA"});
    EXPECT_EQ(t.num_atoms, 2u);
    // coords holds three floats per atom, so two atoms give six.
    EXPECT_EQ(t.coords.size(), 6u);
    EXPECT_EQ(t.atom_names[1], "CA");
    for (size_t n : {t.elements.size(), t.serials.size(), t.alt_locs.size(), t.res_names.size(),
                     t.res_ids.size(), t.insertion_codes.size(), t.chain_ids.size(), t.b_factors.size(),
                     t.occupancy.size(), t.is_hetatm.size()})
        EXPECT_EQ(n, 2u);
    // Optional columns stay absent while no appended record carries that value.
    EXPECT_FALSE(t.charges.has_value());
    EXPECT_FALSE(t.radii.has_value());

    AtomRecord r = atom("O", 1);
    r.charge = -0.5f;
    r.radius = 1.5f;
    add_atom(t, std::move(r));
    // The first record with a charge makes the column exist; only its last entry is checked here.
    ASSERT_TRUE(t.charges.has_value());
    EXPECT_EQ(t.charges->back(), -0.5f);
    EXPECT_EQ(t.radii->back(), 1.5f);
}

TEST(AtomTable, FilterAndSplitByModel) {
    RawAtomData t = table_of({"A", "B", "C", "D"});
    ModelNumbers models = {2, 2, 1, 1};
    RawAtomData m1 = filter_models(t, models, {1});
    ASSERT_EQ(m1.num_atoms, 2u);
    EXPECT_EQ(m1.atom_names, (std::vector<std::string>{"C", "D"}));
    // Row C was built with x = 2, so the first coordinate of the filtered table shows that C is
    // now row 0.
    EXPECT_EQ(m1.coords[0], 2.0f);

    auto parts = split_by_model(t, models);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].atom_names, (std::vector<std::string>{"A", "B"}));  // first appearance order
    EXPECT_EQ(parts[1].atom_names, (std::vector<std::string>{"C", "D"}));

    EXPECT_EQ(filter_models(t, models, {}).num_atoms, 0u);
    EXPECT_EQ(filter_models(t, {1, 2}, {2}).num_atoms, 4u);  // wrong length: no model information
    // A model list whose length does not match the table leaves the rows as one single part.
    EXPECT_EQ(split_by_model(t, {1}).size(), 1u);
}

TEST(AtomTable, FilterKeepsOptionalColumns) {
    RawAtomData t;
    for (int i = 0; i < 3; ++i) {
        AtomRecord r = atom("X", static_cast<float>(i));
        r.charge = static_cast<float>(i);
        add_atom(t, std::move(r));
    }
    RawAtomData f = filter_models(t, {1, 2, 1}, {1});
    ASSERT_TRUE(f.charges.has_value());
    EXPECT_EQ(*f.charges, (std::vector<float>{0.0f, 2.0f}));
    // Radii were never set on any record, so filtering must not create the column.
    EXPECT_FALSE(f.radii.has_value());
}

namespace {
// The coordinate is tagged with the residue number instead of the row index.
AtomRecord conformer_atom(const char* name, int res_id, char32_t alt, float occupancy) {
    AtomRecord r = atom(name, static_cast<float>(res_id));
    r.res_id = res_id;
    r.alt_loc = alt;
    r.occupancy = occupancy;
    return r;
}
}  // namespace

TEST(AtomTable, OneConformerPerResidueByHighestSummedOccupancy) {
    RawAtomData t;
    // Residue 1: B has the higher summed occupancy (0.4 + 0.7 against 0.6 + 0.3).
    add_atom(t, conformer_atom("N", 1, U' ', 1.0f));
    add_atom(t, conformer_atom("CB", 1, U'A', 0.6f));
    add_atom(t, conformer_atom("CB", 1, U'B', 0.4f));
    add_atom(t, conformer_atom("CG", 1, U'A', 0.3f));
    add_atom(t, conformer_atom("CG", 1, U'B', 0.7f));
    // Residue 2: a tie keeps the first listed (B here).
    add_atom(t, conformer_atom("CB", 2, U'B', 0.5f));
    add_atom(t, conformer_atom("CB", 2, U'A', 0.5f));
    // Residue 3: no alternate location.
    add_atom(t, conformer_atom("CA", 3, U' ', 1.0f));
    // Residues 1 and 2 carry alternate locations and residue 3 does not, so the count is two.
    EXPECT_EQ(count_multi_conformer_residues(t), 2u);
    // Eight atoms go in and five remain, so the returned value is the number of rows dropped:
    // three.
    EXPECT_EQ(keep_one_conformer(t), 3u);
    EXPECT_EQ(t.num_atoms, 5u);
    // Blank alternate locations survive untouched, and both residues with choices keep their B
    // rows.
    EXPECT_EQ(t.alt_locs, (std::vector<char32_t>{U' ', U'B', U'B', U'B', U' '}));
    EXPECT_EQ(t.atom_names, (std::vector<std::string>{"N", "CB", "CG", "CB", "CA"}));
    EXPECT_EQ(t.coords.size(), 15u);
    EXPECT_EQ(count_multi_conformer_residues(t), 0u);
    EXPECT_EQ(keep_one_conformer(t), 0u);  // nothing left to choose
}

TEST(AtomTable, AuthorColumnsTravelWithTheRows) {
    RawAtomData t;
    AtomRecord a = atom("CA", 0);
    a.auth_chain_id = "P";
    a.auth_res_id = 7;
    add_atom(t, std::move(a));
    add_atom(t, atom("H", 1));  // a record without author ids (an added hydrogen) takes its label ids
    ASSERT_TRUE(t.auth_chain_ids && t.auth_res_ids);
    // The hydrogen's author chain falls back to its label chain "A".
    EXPECT_EQ(*t.auth_chain_ids, (std::vector<std::string>{"P", "A"}));
    EXPECT_EQ(t.author_chain(0), "P");
    // As the expectations show, the second argument acts as a per-row keep flag: only row 1, the
    // hydrogen, survives, and both author columns shrink with it.
    RawAtomData kept = select_rows(t, {0, 1});
    ASSERT_TRUE(kept.auth_chain_ids && kept.auth_res_ids);
    EXPECT_EQ(*kept.auth_chain_ids, (std::vector<std::string>{"A"}));
    EXPECT_EQ(*kept.auth_res_ids, (std::vector<int32_t>{0}));
}
