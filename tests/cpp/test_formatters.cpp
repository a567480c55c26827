// The four formatters on hand-built residues, with the warnings they log.
#include <mutex>

#include "formatters/formatted.hpp"
#include "test_helpers.hpp"
#include "util/log.hpp"

using namespace kalvane;
using namespace kalvane::core;

namespace {
std::mutex g_mutex;
std::vector<std::string> g_warnings;
void capture(const log::Record& r) {
    if (r.level != log::Level::Warn) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_warnings.push_back(r.message);
}

void atom(RawAtomData& t, int res_id, const char* res, const char* name, float x, bool het = false) {
    AtomRecord r;
    r.chain_id = "A";
    r.res_id = res_id;
    r.res_name = res;
    r.atom_name = name;
    r.element = std::string(1, name[0]);
    r.is_hetatm = het;
    r.x = x;
    add_atom(t, std::move(r));
}

processing::ProcessedStructure sample() {
    RawAtomData t;
    for (const char* n : {"N", "CA", "C", "O"}) atom(t, 1, "GLY", n, 1);
    for (const char* n : {"N", "CA", "C", "O", "OXT"}) atom(t, 2, "ALA", n, 2);          // no CB
    atom(t, 2, "ALA", "CA", 22);                                                          // second CA wins
    for (const char* n : {"N", "CA", "C", "O", "CB", "CG", "ND1", "CD2", "CE1", "NE2"})  // HID resolved as HIS
        atom(t, 3, "HID", n, 3, true);
    for (const char* n : {"N", "CA", "C", "O", "CB"}) atom(t, 4, "XYZ", n, 4);            // unknown type
    return processing::from_raw(std::move(t));
}
}  // namespace

TEST(Formatters, Atom37WarningsAltlocsAndOxt) {
    ASSERT_TRUE(test::use_log_hook(&capture));
    g_warnings.clear();
    auto s = sample();
    ASSERT_EQ(s.residues.size(), 4u);
    EXPECT_EQ(s.residues[2].restype, 8u);
    auto g = formatters::Atom37Formatter::format(s);
    EXPECT_EQ(g.coordinates.size(), 4u * 111);
    EXPECT_EQ(g.atom_mask[0 * 37 + 3], 0.0f);                 // glycine CB absent...
    EXPECT_EQ(g.atom_mask[1 * 37 + 36], 1.0f);                // OXT in slot 36
    EXPECT_EQ(g.coordinates[(1 * 37 + 1) * 3], 22.0f);        // the later CA
    EXPECT_EQ(g.atom_mask[3 * 37 + 3], 1.0f);                 // UNK: placed by name
    EXPECT_EQ(g.aatype, (std::vector<int8_t>{7, 0, 8, 20}));
    EXPECT_EQ(g.residue_index, (std::vector<int32_t>{1, 2, 3, 4}));
    // ...without a warning; the alanine's CB is reported; UNK never warns.
    EXPECT_EQ(g_warnings, (std::vector<std::string>{"Missing expected atom CB in residue ALA 2 (chain A)"}));
}

TEST(Formatters, Atom14BackboneFull) {
    auto s = sample();
    auto g = formatters::Atom14Formatter::format(s);
    ASSERT_EQ(g.atom_mask.size(), 4u * 14);
    float his = 0;
    for (int i = 0; i < 14; ++i) his += g.atom_mask[2 * 14 + i];
    EXPECT_EQ(his, 10.0f);  // HID row: the histidine layout of its residue type
    float gly = 0, unk = 0;
    for (int i = 0; i < 14; ++i) gly += g.atom_mask[i], unk += g.atom_mask[3 * 14 + i];
    EXPECT_EQ(gly, 4.0f);
    EXPECT_EQ(unk, 0.0f);
    EXPECT_EQ(g.atom_mask[1 * 14 + 4], 0.0f);  // no OXT slot; ALA CB missing

    g_warnings.clear();
    auto b = formatters::BackboneFormatter::format(s);
    EXPECT_EQ(b.coordinates.size(), 4u * 12);
    for (float m : b.atom_mask) EXPECT_EQ(m, 1.0f);

    auto f = formatters::FullFormatter::format(s);
    EXPECT_EQ(f.coordinates.size(), s.raw.num_atoms * 3);
    EXPECT_EQ(f.coord_shape, (std::array<size_t, 3>{s.raw.num_atoms, 3, 1}));
    EXPECT_EQ(f.aatype.size(), 4u);
    EXPECT_EQ(f.atom_residue_ids.size(), s.raw.num_atoms);
    EXPECT_EQ(f.atom_names[4], "N");
}
