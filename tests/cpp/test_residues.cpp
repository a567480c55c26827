// Residue grouping, classification, ordering and backbone extraction.
#include <cmath>

#include "core/processing/residues.hpp"
#include "test_helpers.hpp"

using namespace kalvane::core;
using namespace kalvane::core::processing;

namespace {
// One atom row for building test tables; when element is left null, the table builder takes the
// first letter of the atom name instead.
struct A {
    const char* chain;
    int res_id;
    char icode;
    const char* res;
    const char* name;
    bool het;
    const char* element = nullptr;
};

// Keeps the rows in the order given and gives row k the coordinates (k, 2k, 3k), so an x value
// names the input row it came from. For example, the seventh row (index 6) gets x = 6, which the
// backbone test relies on.
RawAtomData table(std::initializer_list<A> atoms) {
    RawAtomData t;
    float x = 0;
    for (const A& a : atoms) {
        AtomRecord r;
        r.chain_id = a.chain;
        r.res_id = a.res_id;
        r.insertion_code = static_cast<char32_t>(a.icode);
        r.res_name = a.res;
        r.atom_name = a.name;
        r.is_hetatm = a.het;
        // Rows such as the ZN and NA ions pass their element explicitly, because the first-letter
        // fallback would give "Z" or "N".
        r.element = a.element ? a.element : std::string(1, a.name[0]);
        r.x = x;
        r.y = 2 * x;
        r.z = 3 * x;
        x += 1;
        add_atom(t, std::move(r));
    }
    return t;
}
}  // namespace

// Residues come out sorted by chain, then res_id, then insertion code, whatever the input order.
// Only polymer residues are listed: the waters, ions and SO4 are routed to their own index lists,
// while the HETATM MSE stays a residue.
TEST(Residues, OrderingChainsAndKinds) {
    auto s = from_raw(table({
        {"B", 5, ' ', "GLY", "CA", false},
        {"A", 11, ' ', "ALA", "CA", false},
        {"A", 10, 'A', "ALA", "CA", false},
        {"A", 10, ' ', "ALA", "CA", false},
        {"A", -1, ' ', "ALA", "CA", false},
        {"A", 20, ' ', "MSE", "CA", true},
        {"A", 21, ' ', "HOH", "O", true},
        {"A", 21, ' ', "HOH", "H1", true},
        {"A", 22, ' ', "ZN", "ZN", true, "ZN"},
        {"A", 23, ' ', "SO4", "S", true},
        {"A", 23, ' ', "SO4", "O1", true},
        {"A", 24, ' ', "HOH", "O", false},
        {"A", 25, ' ', "SOL", "OW", false},
        {"A", 26, ' ', "NA", "NA", false, "Na"},
    }));
    std::vector<std::pair<std::string, int>> order;
    for (const auto& r : s.residues) order.emplace_back(r.chain_id, r.res_id);
    // Waters and ions are solvent also as ATOM records (as MD programs write them).
    std::vector<std::pair<std::string, int>> expected = {{"A", -1}, {"A", 10}, {"A", 10}, {"A", 11},
                                                         {"A", 20}, {"B", 5}};
    EXPECT_EQ(order, expected);
    // The two res_id 10 entries differ only in insertion code, and the blank code sorts before
    // 'A'.
    EXPECT_EQ(s.residues[1].insertion_code, U' ');
    EXPECT_EQ(s.residues[2].insertion_code, U'A');
    EXPECT_EQ(s.residues[4].res_name, "MSE");
    // MSE is kept under its own name and gets restype 20.
    EXPECT_EQ(s.residues[4].restype, 20u);
    EXPECT_EQ(s.chain_index.at("A"), 0u);
    EXPECT_EQ(s.chain_index.at("B"), 1u);
    // These indices refer to input rows, not sorted residues: 6 and 7 are the HETATM water, 11 is
    // the ATOM water and 12 is SOL.
    EXPECT_EQ(s.solvent_atoms, (std::vector<size_t>{6, 7, 11, 12}));
    EXPECT_EQ(s.ion_atoms, (std::vector<size_t>{8, 13}));
    ASSERT_EQ(s.ligands.size(), 1u);
    EXPECT_EQ(s.ligands[0].res_name, "SO4");
    EXPECT_EQ(s.ligands[0].atom_indices, (std::vector<size_t>{9, 10}));
    // One kind per input row, consistent with the index lists above: 0 for polymer, 1 for ligand
    // (rows 9 and 10), 2 for solvent and 3 for ion (rows 8 and 13).
    std::vector<uint8_t> kinds = {0, 0, 0, 0, 0, 0, 2, 2, 3, 1, 1, 2, 2, 3};
    EXPECT_EQ(s.atom_kinds, kinds);
    // A table with no atoms is rejected with an exception rather than yielding an empty structure.
    EXPECT_THROW(from_raw(RawAtomData{}), kalvane::Error);
}

TEST(Residues, HistidineAliasResolution) {
    // Builds one HID residue from the ten histidine heavy atoms plus HD1, optionally adding an
    // unknown heavy atom OXX. Coordinates keep their default values.
    auto his = [](bool het, bool extra) {
        std::vector<A> v;
        for (const char* n : {"N", "CA", "C", "O", "CB", "CG", "ND1", "CD2", "CE1", "NE2"})
            v.push_back({"A", 1, ' ', "HID", n, het});
        v.push_back({"A", 1, ' ', "HID", "HD1", het, "H"});  // hydrogens do not count as foreign
        if (extra) v.push_back({"A", 1, ' ', "HID", "OXX", het});
        RawAtomData t;
        for (const A& a : v) {
            AtomRecord r;
            r.chain_id = a.chain; r.res_id = 1; r.res_name = a.res; r.atom_name = a.name; r.is_hetatm = a.het;
            r.element = a.element ? a.element : std::string(1, a.name[0]);
            add_atom(t, std::move(r));
        }
        return from_raw(std::move(t));
    };
    auto s = his(true, false);
    ASSERT_EQ(s.residues.size(), 1u);
    // With exactly the histidine heavy atoms, HID resolves to restype 8 but keeps its own residue
    // name.
    EXPECT_EQ(s.residues[0].restype, 8u);
    EXPECT_EQ(s.residues[0].res_name, "HID");
    s = his(true, true);  // extra heavy atom: no alias; HID is a non-polymer component
    EXPECT_EQ(s.residues.size(), 0u);
    EXPECT_EQ(s.ligands.size(), 1u);
    s = his(false, true);  // as ATOM records it stays a polymer residue of unknown type
    ASSERT_EQ(s.residues.size(), 1u);
    EXPECT_EQ(s.residues[0].restype, 20u);
}

// rebuild_topology must group atoms by (chain, res_id, insertion code), so residues 2 and 2X stay
// separate, and each trailing hydrogen is moved back into its own residue.
TEST(Residues, RebuildKeepsInsertionCodesApart) {
    // Antibody numbering: 1X, 2, 2X with hydrogens appended at the end of the table.
    auto raw = table({
        {"L", 1, 'X', "ASP", "N", false},
        {"L", 2, ' ', "LYS", "N", false},
        {"L", 2, ' ', "LYS", "CA", false},
        {"L", 2, 'X', "SER", "N", false},
        {"L", 2, 'X', "SER", "CA", false},
        {"L", 2, 'X', "SER", "H", false, "H"},
        {"L", 2, ' ', "LYS", "H", false, "H"},
        {"L", 1, 'X', "ASP", "H", false, "H"},
    });
    auto s = rebuild_topology(raw);
    ASSERT_EQ(s.residues.size(), 3u);
    std::vector<std::string> names(s.raw.res_names.begin(), s.raw.res_names.end());
    // Sorted order is 1X, then 2, then 2X. Each residue's hydrogen has been pulled in next to its
    // heavy atoms, giving 2 + 3 + 3 rows.
    EXPECT_EQ(names, (std::vector<std::string>{"ASP", "ASP", "LYS", "LYS", "LYS", "SER", "SER", "SER"}));
    // Each atom in a rebuilt residue must carry the same insertion code as the residue's first
    // atom, so no atom was merged across 2 and 2X.
    for (const auto& r : s.residues)
        for (size_t i = r.atom_start; i < r.atom_start + r.atom_count; ++i)
            EXPECT_EQ(s.raw.insertion_codes[i], s.raw.insertion_codes[r.atom_start]);
}

TEST(Residues, RebuildAndBackbone) {
    auto raw = table({
        {"B", 1, ' ', "GLY", "N", false},
        {"B", 1, ' ', "GLY", "CA", false},
        {"A", 2, ' ', "ALA", "N", false},
        {"A", 2, ' ', "ALA", "CA", false},
        {"A", 2, ' ', "ALA", "CB", false},
        {"A", 2, ' ', "ALA", "O", false},
        {"A", 2, ' ', "ALA", "CA", false},  // a second CA position: the last one wins
        {"B", 1, ' ', "GLY", "H", false, "H"},
    });
    auto s = rebuild_topology(raw);
    std::vector<std::string> chains(s.raw.chain_ids.begin(), s.raw.chain_ids.end());
    // Chain A is now placed before chain B, even though B came first in the input.
    EXPECT_EQ(chains, (std::vector<std::string>{"A", "A", "A", "A", "A", "B", "B", "B"}));
    EXPECT_EQ(s.raw.atom_names.back(), "H");  // hydrogen moved next to its residue's atoms
    ASSERT_EQ(s.residues.size(), 2u);
    // After the five ALA rows, the GLY residue holds N, CA and its relocated H.
    EXPECT_EQ(s.residues[1].atom_start, 5u);
    EXPECT_EQ(s.residues[1].atom_count, 3u);

    // There are five slots of xyz per residue, so two residues give 30 floats, and the x of slot k
    // of residue r is at 15r + 3k. ALA's input rows are N = 2, CA = 3 and 6, CB = 4 and O = 5, so
    // the x values read off directly.
    auto bb = s.extract_backbone_coords(false);  // N, CA, C, CB, O
    ASSERT_EQ(bb.size(), 30u);
    EXPECT_EQ(bb[3], 6.0f);               // CA of ALA: the later CA (x = 6)
    EXPECT_TRUE(std::isnan(bb[6]));       // no C
    EXPECT_EQ(bb[9], 4.0f);               // CB in slot 3
    EXPECT_EQ(bb[12], 5.0f);              // O in slot 4
    // With true, the order of the last two slots swaps to O then CB, so O (x = 5) now sits in slot
    // 3 and CB (x = 4) in slot 4.
    auto bb_o = s.extract_backbone_coords(true);
    EXPECT_EQ(bb_o[9], 5.0f);
    EXPECT_EQ(bb_o[12], 4.0f);
    EXPECT_TRUE(std::isnan(bb[15 + 9]));  // glycine: no CB
    auto ca = s.extract_ca_coords();
    // Unlike the backbone slots, the CA list keeps the first CA of the residue (x = 3).
    EXPECT_EQ(ca[0][0], 3.0f);            // first CA of the run for the CA list
    auto sig = s.extract_backbone_sigmas(false);
    // With no per-atom sigmas set, every slot reads 3.5, including the slots of absent atoms such
    // as ALA's C and GLY's CB.
    for (float v : sig) EXPECT_EQ(v, 3.5f);
    auto q = s.extract_backbone_charges(false);
    for (float v : q) EXPECT_EQ(v, 0.0f);
    // Charges are one value per slot (five per residue), so index 2 is ALA's C slot. Absent atoms
    // stay 0 even after every atom is given 0.5.
    s.raw.charges = std::vector<float>(s.raw.num_atoms, 0.5f);
    EXPECT_EQ(s.extract_backbone_charges(false)[0], 0.5f);
    EXPECT_EQ(s.extract_backbone_charges(false)[2], 0.0f);  // no C atom
}
