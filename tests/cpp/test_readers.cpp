/*
 * Tests the PDB, mmCIF and PQR readers: single-line parsing, whole-file parsing of text written to
 * temporary files, and the message each reader throws on bad input. pdb_line builds ATOM/HETATM
 * lines at fixed columns, so single fields can be overwritten by column offset to test rejection.
 * expect_error turns a thrown Error into its message, so failures are checked as plain strings.
 * The last test needs the external test data and checks that the PDB and mmCIF files of one
 * structure give the same atom count, coordinates, atom names and model numbers.
 */
#include <cmath>

#include "io/mmcif.hpp"
#include "io/pdb.hpp"
#include "io/pqr.hpp"
#include "test_helpers.hpp"
#include "util/error.hpp"

using namespace kalvane;
using kalvane::test::write_temp;

namespace {
// An ATOM line built column by column, padded/truncated to `width`.
std::string pdb_line(const char* rec, int serial, const char* name, const char* res, char chain, int resid,
                     float x, float y, float z, const char* tail = "  1.00 20.00           C") {
    // The format puts the serial in columns 7-11, the name in 13-16, the residue in 18-20, the
    // chain in 22, the residue number in 23-26 and x, y, z as 8-wide fields from column 31. The
    // default tail puts occupancy in 55-60, the B-factor in 61-66 and the element letter in column
    // 78. Anything past 127 characters is cut off.
    char buf[128];
    std::snprintf(buf, sizeof buf, "%-6s%5d %-4s %3s %c%4d    %8.3f%8.3f%8.3f%s", rec, serial, name, res, chain,
                  resid, x, y, z, tail);
    return buf;
}

// Returning "<no error>" when f completes makes an equality check on the message fail if nothing
// was thrown; exceptions not derived from Error are not caught here.
std::string expect_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}
}  // namespace

TEST(PdbReader, FixedColumnsAndDefaults) {
    std::string full = pdb_line("ATOM", 1, "CA", "ALA", 'A', 5, 1.5f, -2.25f, 3.0f);
    auto r = io::parse_atom_line(full);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->atom_name, "CA");
    EXPECT_EQ(r->res_name, "ALA");
    EXPECT_EQ(r->chain_id, "A");
    EXPECT_EQ(r->res_id, 5);
    EXPECT_FLOAT_EQ(r->y, -2.25f);
    EXPECT_FLOAT_EQ(r->b_factor, 20.0f);
    EXPECT_EQ(r->element, "C");

    // Exactly 54 columns: defaults and the element from the atom name.
    std::string short54 = full.substr(0, 54);
    // The z field ends at column 54, so this keeps all three coordinates but drops occupancy,
    // B-factor and element.
    r = io::parse_atom_line(short54);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->occupancy, 1.0f);
    EXPECT_EQ(r->b_factor, 0.0f);
    EXPECT_EQ(r->element, "C");
    // One column shorter cuts into the z field, and such a line is refused.
    EXPECT_FALSE(io::parse_atom_line(full.substr(0, 53)));

    // 80-column HETATM with blank element columns (as MD programs pad lines): the
    // element is inferred exactly as for the same line without the padding.
    std::string het = pdb_line("HETATM", 7, "FE", "HEM", ' ', 1, 0, 0, 0, "  1.00  0.00                  ");
    // The tail is 30 characters, so the line runs to column 84 and the element columns 77-78 exist
    // but are blank.
    ASSERT_GE(het.size(), 78u);
    r = io::parse_atom_line(het);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_hetatm);
    auto stripped = io::parse_atom_line(het.substr(0, het.find_last_not_of(' ') + 1));
    ASSERT_TRUE(stripped);
    EXPECT_EQ(r->element, stripped->element);
    EXPECT_EQ(r->element, "F");
    // A blank chain column gives an empty chain id, not a single space.
    EXPECT_EQ(r->chain_id, "");
    // A named monatomic ion gets its element from the residue name, padded or not.
    for (const char* tail : {"  1.00  0.00", "  1.00  0.00                  "}) {
        auto na = io::parse_atom_line(pdb_line("ATOM", 8, "NA", "NA", ' ', 2, 0, 0, 0, tail));
        ASSERT_TRUE(na);
        EXPECT_EQ(na->element, "Na");
        auto h = io::parse_atom_line(pdb_line("ATOM", 9, "1HD1", "LEU", ' ', 3, 0, 0, 0, tail));
        ASSERT_TRUE(h);
        EXPECT_EQ(h->element, "H");
    }

    // Unparsable serial (hybrid-36), residue number or coordinate: dropped.
    std::string bad = full;
    // Columns 7-11 are the serial field.
    bad.replace(6, 5, "A0000");
    EXPECT_FALSE(io::parse_atom_line(bad));
    bad = full;
    // Columns 31-38 are the x field.
    bad.replace(30, 8, "  xx.xxx");
    EXPECT_FALSE(io::parse_atom_line(bad));
}

TEST(PdbReader, ModelsAndSkippedRecords) {
    // The unreadable "MODEL     xx" line leaves the model number at 2, the ANISOU record adds no
    // atom, and the CRLF-terminated HETATM line is still read, giving models {1, 2, 2}.
    std::string text = "REMARK test\nMODEL        1\n" + pdb_line("ATOM", 1, "N", "GLY", 'A', 1, 0, 0, 0) +
                       "\n" + pdb_line("ANISOU", 1, "N", "GLY", 'A', 1, 0, 0, 0) + "\nENDMDL\nMODEL        2\n" +
                       pdb_line("ATOM", 1, "N", "GLY", 'A', 1, 1, 1, 1) + "\nMODEL     xx\n" +
                       pdb_line("HETATM", 2, "O", "HOH", 'A', 2, 2, 2, 2) + "\r\nEND\n";
    auto parsed = io::parse_pdb_file(write_temp("models.pdb", text));
    ASSERT_EQ(parsed.atoms.num_atoms, 3u);
    EXPECT_EQ(parsed.models, (core::ModelNumbers{1, 2, 2}));
    EXPECT_TRUE(parsed.atoms.is_hetatm[2]);

    auto five = io::parse_pdb_file(write_temp("m5.pdb", "MODEL        5\n" + pdb_line("ATOM", 1, "N", "GLY", 'A', 1, 0, 0, 0)));
    EXPECT_EQ(five.models, (core::ModelNumbers{5}));

    // A repeated MODEL number (here in the short "MODEL 1" form some writers use) starts a
    // model of its own rather than adding a second copy of every atom to the first.
    const std::string atom = pdb_line("ATOM", 1, "CA", "GLY", 'A', 1, 0, 0, 0) + "\n";
    // The second "MODEL 1" is numbered 2, and the later explicit MODEL 3 keeps its own number.
    auto twice = io::parse_pdb_file(write_temp("twice.pdb", "MODEL 1\n" + atom + "ENDMDL\nMODEL 1\n" + atom +
                                                                "ENDMDL\nMODEL        3\n" + atom));
    EXPECT_EQ(twice.models, (core::ModelNumbers{1, 2, 3}));
}

TEST(PdbReader, Failures) {
    EXPECT_EQ(expect_error([] { io::parse_pdb_file(write_temp("remarks.pdb", "REMARK 1\nREMARK 2\n")); }),
              "No atoms found in PDB file");
    EXPECT_EQ(expect_error([] { io::parse_pdb_file(write_temp("empty.pdb", "")); }), "No atoms found in PDB file");
    EXPECT_NE(expect_error([] { io::parse_pdb_file("/no/such/file.pdb"); }).find("No such file"), std::string::npos);
    // The explicit length keeps the embedded NUL byte, and the invalid bytes raise a UTF-8 error
    // instead of "No atoms found".
    EXPECT_EQ(expect_error([] {
                  io::parse_pdb_file(write_temp("bin.pdb", std::string("ATOM\xff\xfe\x00\x01", 8)));
              }),
              "stream did not contain valid UTF-8");
}

TEST(CifValues, QuotingRules) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(io::parse_cif_values("ATOM 1 N"), (V{"ATOM", "1", "N"}));
    // A quote ends a value only when whitespace follows it, so the inner apostrophe stays part of
    // O5'X.
    EXPECT_EQ(io::parse_cif_values("'O5'X' \"A B\" x"), (V{"O5'X", "A B", "x"}));
    EXPECT_EQ(io::parse_cif_values("\"\" a"), (V{"", "a"}));
    EXPECT_EQ(io::parse_cif_values("a\tb   c"), (V{"a", "b", "c"}));
    // A value whose quote never closes is dropped.
    EXPECT_EQ(io::parse_cif_values("a 'unterminated"), (V{"a"}));
}

TEST(MmcifReader, AtomSiteLoop) {
    // Four atoms are expected. Row 3 is split across two lines and is skipped. Row 5 is still read
    // after the "#" and the anisotrop item. Row 6, which comes after the _pdbx_poly_seq_scheme
    // item, is not read. A "?" B-factor reads as 0.
    std::string text =
        "data_test\n#\nloop_\n_atom_site.group_PDB\n_atom_site.id\n_atom_site.type_symbol\n"
        "_atom_site.label_atom_id\n_atom_site.label_alt_id\n_atom_site.label_comp_id\n"
        "_atom_site.label_asym_id\n_atom_site.label_seq_id\n_atom_site.pdbx_PDB_ins_code\n"
        "_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n_atom_site.occupancy\n"
        "_atom_site.B_iso_or_equiv\n_atom_site.auth_seq_id\n_atom_site.pdbx_PDB_model_num\n"
        "ATOM 1 N N ? GLY A 1 ? 1.0 2.0 3.0 1.00 10.0 1 1\n"
        "ATOM 2 C \"C1'\" A GLY A 1 B 1.5 2.5 3.5 0.5 ? 1 1\n"
        "ATOM 3 C CA . GLY A 1 ?\n1.5 2.5 3.5 0.5 ? 1 1\n"      // split row: ignored
        "HETATM 4 O O . HOH B . ? 4.0 5.0 6.0 1.00 30.0 101 2\n"
        "#\n_atom_site_anisotrop.id 1\n"
        "HETATM 5 O O . HOH B . ? 7.0 8.0 9.0 1.00 30.0 102 2\n"
        "_pdbx_poly_seq_scheme.asym_id A\n"
        "HETATM 6 O O . HOH B . ? 7.0 8.0 9.0 1.00 30.0 103 2\n";
    auto parsed = io::parse_mmcif_file(write_temp("t.cif", text));
    const auto& t = parsed.atoms;
    ASSERT_EQ(t.num_atoms, 4u);
    EXPECT_EQ(parsed.models, (core::ModelNumbers{1, 1, 2, 2}));
    EXPECT_EQ(t.alt_locs[0], U' ');  // "?"
    EXPECT_EQ(t.alt_locs[1], U'A');
    EXPECT_EQ(t.atom_names[1], "C1'");
    EXPECT_EQ(t.insertion_codes[1], U'B');
    EXPECT_EQ(t.b_factors[1], 0.0f);
    EXPECT_EQ(t.occupancy[1], 0.5f);
    EXPECT_EQ(t.res_ids[2], 101);  // label_seq_id "." falls back to auth_seq_id
    EXPECT_TRUE(t.is_hetatm[2]);
    EXPECT_EQ(t.chain_ids[2], "B");
    EXPECT_EQ(t.res_ids[3], 102);

    EXPECT_EQ(expect_error([] { io::parse_mmcif_file(write_temp("none.cif", "data_x\n_cell.length_a 1\n")); }),
              "No atoms found in mmCIF file");
}

TEST(PqrReader, WhitespaceFields) {
    // Fields are split on whitespace: eleven fields with a chain column, ten without, and nine are
    // refused.
    auto r = io::parse_pqr_line("ATOM 1 N MET A 1 -1.0 2.0 3.0 -0.30 1.85");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->serial, 1);
    EXPECT_EQ(r->chain_id, "A");
    EXPECT_EQ(r->res_id, 1);
    EXPECT_FLOAT_EQ(*r->charge, -0.3f);
    EXPECT_FLOAT_EQ(*r->radius, 1.85f);
    EXPECT_EQ(r->element, "N");
    EXPECT_EQ(r->occupancy, 1.0f);
    // Without a chain column: read with an empty chain rather than dropped.
    r = io::parse_pqr_line("ATOM 1 N MET 7 -1.0 2.0 3.0 -0.30 1.85");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->chain_id, "");
    EXPECT_EQ(r->res_id, 7);
    EXPECT_FLOAT_EQ(*r->radius, 1.85f);
    EXPECT_FALSE(io::parse_pqr_line("ATOM 1 N MET 7 -1.0 2.0 3.0 -0.30"));  // nine fields

    struct Case { const char* field; int res; char32_t ins; };
    // In the residue field, a trailing letter becomes the insertion code. A lone letter or "-"
    // gives residue 0. A number too large to fit gives 0 with a blank insertion code instead of
    // rejecting the line.
    for (Case c : {Case{"12B", 12, U'B'}, Case{"X", 0, U'X'}, Case{"-3", -3, U' '}, Case{"-", 0, U' '},
                   Case{"99999999999", 0, U' '}}) {
        std::string line = std::string("HETATM 2 O HOH W ") + c.field + " 0 0 0 0 1";
        auto rec = io::parse_pqr_line(line);
        ASSERT_TRUE(rec) << c.field;
        EXPECT_EQ(rec->res_id, c.res) << c.field;
        EXPECT_EQ(rec->insertion_code, c.ins) << c.field;
        EXPECT_TRUE(rec->is_hetatm);
    }
    // The only line has nine fields and is dropped, so the file has no atoms.
    EXPECT_EQ(expect_error([] { io::parse_pqr_file(write_temp("short.pqr", "ATOM 1 N MET 1 -1.0 2.0 3.0 -0.30\n")); }),
              "No atoms found in PQR file");
}

TEST(Readers, RealFilesAgreeBetweenPdbAndMmcif) {
    KALVANE_REQUIRE_TESTDATA();
    auto dir = test::testdata() / "structures";
    auto pdb = io::parse_pdb_file((dir / "1l2y.pdb").string());
    auto cif = io::parse_mmcif_file((dir / "1l2y.cif").string());
    ASSERT_EQ(pdb.atoms.num_atoms, cif.atoms.num_atoms);
    // 38 models of 304 atoms each.
    EXPECT_EQ(pdb.atoms.num_atoms, 38u * 304u);
    // Comparing coordinates index by index assumes both readers keep the same atom order.
    for (size_t i = 0; i < pdb.atoms.coords.size(); ++i)
        ASSERT_NEAR(pdb.atoms.coords[i], cif.atoms.coords[i], 1e-3) << i;
    EXPECT_EQ(pdb.models, cif.models);
    EXPECT_EQ(pdb.atoms.atom_names, cif.atoms.atom_names);
}
