// Vocabularies, the wire-format reader and the embedded component-type table.
#include <fstream>
#include <iterator>

#include "assets/ccd_types.hpp"
#include "core/chem/ccd.hpp"
#include "core/chem/pb.hpp"
#include "core/chem/residues.hpp"
#include "test_helpers.hpp"
#include "util/error.hpp"

using namespace kalvane::core::chem;

TEST(Vocab, ResidueCodesAndSlots) {
    auto idx = build_resname_to_idx();
    // Twenty named residue codes plus UNK at the last index; MSE gets no slot of its own.
    EXPECT_EQ(idx.size(), 21u);
    EXPECT_EQ(idx["UNK"], 20);
    EXPECT_EQ(idx.count("MSE"), 0u);
    EXPECT_EQ(idx["HIS"], 8);
    EXPECT_EQ(idx["VAL"], 19);
    auto order = build_atom_order();
    // Slots run from 0 to 36, so OXT takes the final position.
    EXPECT_EQ(order["OXT"], 36);
    EXPECT_EQ(order["CB"], 3);
    for (int i = 0; i < 37; ++i) EXPECT_EQ(atom37_slot(kAtom37Names[i]), i);
    EXPECT_EQ(atom37_slot("H"), -1);
    // Names are not trimmed: a trailing blank makes the lookup fail.
    EXPECT_EQ(atom37_slot("CA "), -1);
    auto a14 = build_restype_atom14_names();
    auto nonempty = [](const std::array<std::string, 14>& row) {
        return std::count_if(row.begin(), row.end(), [](const std::string& s) { return !s.empty(); });
    };
    // Glycine fills only four of its fourteen slots, UNK none, and tryptophan all fourteen.
    EXPECT_EQ(nonempty(a14["GLY"]), 4);
    EXPECT_EQ(nonempty(a14["UNK"]), 0);
    EXPECT_EQ(nonempty(a14["TRP"]), 14);
    // Index 8 is HIS, as the vocabulary check above shows.
    EXPECT_EQ(atom14_slot(8, "NE2"), 9);
    EXPECT_EQ(atom14_slot(16, "CG2"), 6);
    // Every heavy atom of a standard residue has exactly one atom14 slot and the
    // standard mask row matches the heavy-atom list.
    const auto& mask = standard_atom_mask();
    // Checks the twenty standard residues only; row 20 (UNK) is checked separately below for an
    // all-zero mask.
    for (int r = 0; r < 20; ++r) {
        const auto& atoms = residue_atoms(kRestypeNames[r]);
        EXPECT_EQ(static_cast<long>(atoms.size()), nonempty(a14[kRestypeNames[r]])) << kRestypeNames[r];
        int ones = 0;
        for (int s = 0; s < 37; ++s) ones += mask[r][s];
        EXPECT_EQ(ones, static_cast<int>(atoms.size()));
        for (const auto& a : atoms) {
            EXPECT_GE(atom14_slot(r, a), 0) << a;
            EXPECT_EQ(mask[r][atom37_slot(a)], 1);
        }
    }
    for (int s = 0; s < 37; ++s) EXPECT_EQ(mask[20][s], 0);
}

TEST(Vocab, AliasesElementsMassesBondOrders) {
    std::set<std::string> his = {"N", "CA", "C", "O", "CB", "CG", "ND1", "CD2", "CE1", "NE2"};
    auto with_h = his;
    with_h.insert("HD1");
    // With HD1 among the atoms, HID resolves to HIS only when the boolean flag is set or the
    // integer argument is 1; with both off it gives nothing.
    EXPECT_FALSE(resolve_variant_alias("HID", with_h, false, 0));
    EXPECT_EQ(resolve_variant_alias("HID", with_h, false, 1).value(), "HIS");
    EXPECT_EQ(resolve_variant_alias("HID", with_h, true, 0).value(), "HIS");
    EXPECT_EQ(resolve_variant_alias("CYX", {"N", "CA", "C", "O", "CB", "SG"}, false, 0).value(), "CYS");
    // A code outside the alias table gives nothing, even with the flag set.
    EXPECT_FALSE(resolve_variant_alias("MSE", {"N"}, true, 0));
    EXPECT_EQ(build_variant_alias_table().size(), 11u);

    struct Case { const char* name; const char* element; };
    // Leading and trailing blanks are ignored, two-letter metals such as NA and ZN map to the
    // metal while CA and SD map to their first letter, and an empty name falls back to carbon.
    for (auto c : {Case{"NA", "Na"}, Case{"ND1", "N"}, Case{"1HB", "C"}, Case{"ZN", "Zn"}, Case{" OG1 ", "O"},
                   Case{"CA", "C"}, Case{"", "C"}, Case{"Cl1", "Cl"}, Case{"h", "H"}, Case{"SE", "Se"}, Case{"SD", "S"}})
        EXPECT_EQ(infer_element(c.name), c.element) << c.name;
    EXPECT_FLOAT_EQ(get_mass("Ca"), 40.078f);
    // An unknown symbol and a lowercase symbol both come out as 12.0.
    EXPECT_FLOAT_EQ(get_mass("X"), 12.0f);
    EXPECT_FLOAT_EQ(get_mass("c"), 12.0f);
    EXPECT_FLOAT_EQ(get_mass("Se"), 78.971f);

    struct Bond { const char* res; const char* a; const char* b; int order; };
    // Atom order within the pair does not matter, and a pair or residue that is not listed gives
    // order 1, as ASN CG-OD2 and residue X show.
    for (auto c : {Bond{"ALA", "O", "C", 2}, Bond{"ASP", "OD2", "CG", 2}, Bond{"PHE", "CZ", "CE1", 4},
                   Bond{"ARG", "CA", "CB", 4}, Bond{"HSE", "CG", "ND1", 1}, Bond{"HIE", "CG", "ND1", 4},
                   Bond{"ASN", "CG", "OD2", 1}, Bond{"TRP", "CE2", "NE1", 4}, Bond{"X", "CA", "CB", 1}})
        EXPECT_EQ(get_bond_order(c.res, c.a, c.b), c.order) << c.res << " " << c.a << "-" << c.b;
}

TEST(Pb, WireReader) {
    // field 1 varint 150, field 2 "hi", field 3 fixed32, field 4 fixed64
    std::string msg = std::string("\x08\x96\x01\x12\x02hi\x1d\x01\x00\x00\x00\x21", 13) + std::string(8, '\0');
    // The reader walks the tagged fields in order; each next call fills f and returns false once
    // the bytes are used up.
    kalvane::core::chem::pb::Reader r(msg);
    pb::Field f;
    ASSERT_TRUE(r.next(f));
    EXPECT_EQ(f.number, 1u);
    EXPECT_EQ(f.varint, 150u);
    ASSERT_TRUE(r.next(f));
    EXPECT_EQ(f.bytes, "hi");
    ASSERT_TRUE(r.next(f));
    // A fixed32 value is reported through the same varint member as a varint field.
    EXPECT_EQ(f.varint, 1u);
    ASSERT_TRUE(r.next(f));
    EXPECT_EQ(f.number, 4u);
    EXPECT_FALSE(r.next(f));
    // Reaching the end cleanly is not a failure; only malformed input sets failed().
    EXPECT_FALSE(r.failed());
    // A length running past the end is malformed.
    const std::string truncated("\x12\x05hi", 4);  // the reader keeps a view: the bytes must outlive it
    pb::Reader bad(truncated);
    EXPECT_FALSE(bad.next(f));
    EXPECT_TRUE(bad.failed());
}

TEST(Ccd, EmbeddedTable) {
    ASSERT_TRUE(chem_comp_type("MSE"));
    EXPECT_TRUE(is_peptide_linking_type(*chem_comp_type("MSE")));
    ASSERT_TRUE(chem_comp_type("HOH"));
    EXPECT_FALSE(is_peptide_linking_type(*chem_comp_type("HOH")));
    EXPECT_TRUE(is_peptide_linking_type(*chem_comp_type("ALA")));
    // Component codes are matched with their exact case.
    EXPECT_FALSE(chem_comp_type("mse"));
    EXPECT_FALSE(chem_comp_type("NOT-A-COMPONENT"));
    // The type test ignores case but not surrounding blanks, and only accepts the peptide-linking
    // type names.
    EXPECT_TRUE(is_peptide_linking_type("l-peptide linking"));
    EXPECT_FALSE(is_peptide_linking_type("L-PEPTIDE LINKING "));
    EXPECT_FALSE(is_peptide_linking_type("PEPTIDE-LIKE"));
    EXPECT_GT(ccd_entry_count(), 40000u);
    EXPECT_NE(ccd_version().find("components.bcif"), std::string::npos);
}

TEST(Ccd, LinkedBytesMatchCommittedAsset) {
    // KALVANE_SOURCE_DIR locates the committed asset so the bytes linked into the binary can be
    // compared with the file on disk.
    std::ifstream in(std::string(KALVANE_SOURCE_DIR) + "/src/assets/ccd_types.pb.zst", std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto linked = kalvane::assets::ccd_types_zst();
    EXPECT_EQ(file, std::string(reinterpret_cast<const char*>(linked.data()), linked.size()));
    // A corrupted frame is reported, not crashed on.
    std::string broken = file.substr(0, file.size() / 2);
    EXPECT_THROW(decode_ccd_table(broken), kalvane::Error);
}
