// Protonation-state assignment on hand-built residues and on real structures.
#include <fstream>
#include <set>

#include "core/processing/residues.hpp"
#include "io/pdb.hpp"
#include "prep/protonation.hpp"
#include "test_helpers.hpp"

using namespace kalvane::core;
using namespace kalvane::core::processing;

namespace {
void atom(RawAtomData& t, int res_id, const char* res, const char* name, const char* el, float x, float y, float z) {
    AtomRecord r;
    r.chain_id = "A";
    r.res_id = res_id;
    r.res_name = res;
    r.atom_name = name;
    r.element = el;
    r.x = x;
    r.y = y;
    r.z = z;
    add_atom(t, std::move(r));
}
// Histidine ring in the xy plane (Angstrom), optionally with extra atoms.
void histidine(RawAtomData& t, int res_id, bool with_ce1 = true) {
    atom(t, res_id, "HIS", "CA", "C", 0, -2.5f, 0);
    atom(t, res_id, "HIS", "CG", "C", 0, 0, 0);
    atom(t, res_id, "HIS", "ND1", "N", 1.2f, 0.5f, 0);
    if (with_ce1) atom(t, res_id, "HIS", "CE1", "C", 0.9f, 1.8f, 0);
    atom(t, res_id, "HIS", "NE2", "N", -0.4f, 2.0f, 0);
    atom(t, res_id, "HIS", "CD2", "C", -0.9f, 0.9f, 0);
}
std::string name_after(RawAtomData t, float ph, size_t residue = 0) {
    auto s = from_raw(std::move(t));
    kalvane::prep::determine_protonation_states(s, ph);
    for (size_t a = s.residues[residue].atom_start; a < s.residues[residue].atom_start + s.residues[residue].atom_count; ++a)
        EXPECT_EQ(s.raw.res_names[a], s.residues[residue].res_name);
    return s.residues[residue].res_name;
}
}  // namespace

TEST(Protonation, PhRules) {
    struct Case { const char* res; float ph; const char* expected; };
    for (auto c : {Case{"ASP", 7.0f, "ASP"}, Case{"ASP", 4.0f, "ASH"}, Case{"ASP", 4.4f, "ASP"},
                   Case{"GLU", 4.0f, "GLH"}, Case{"LYS", 11.0f, "LYN"}, Case{"LYS", 10.5f, "LYS"},
                   Case{"CYS", 7.0f, "CYS"}, Case{"ALA", 1.0f, "ALA"}}) {
        RawAtomData t;
        atom(t, 1, c.res, "CA", "C", 0, 0, 0);
        atom(t, 1, c.res, "SG", "S", 1, 0, 0);
        EXPECT_EQ(name_after(std::move(t), c.ph), c.expected) << c.res << " " << c.ph;
    }
}

TEST(Protonation, Histidine) {
    RawAtomData t;
    histidine(t, 1);
    EXPECT_EQ(name_after(t, 6.5f), "HIP");
    EXPECT_EQ(name_after(t, 7.4f), "HIE");  // no acceptor anywhere
    RawAtomData with_hd1 = t;
    atom(with_hd1, 1, "HIS", "HD1", "H", 2.1f, 0.0f, 0);
    EXPECT_EQ(name_after(with_hd1, 9.0f), "HID");
    RawAtomData both = with_hd1;
    atom(both, 1, "HIS", "HE2", "H", -1.0f, 2.9f, 0);
    EXPECT_EQ(name_after(both, 9.0f), "HIP");
    RawAtomData no_ce1;
    histidine(no_ce1, 1, false);
    EXPECT_EQ(name_after(no_ce1, 7.4f), "HIE");
    // An acceptor oxygen 2.9 A from ND1 along its N-H direction makes it HID.
    RawAtomData bonded = t;
    atom(bonded, 2, "SER", "OG", "O", 3.9f, -0.3f, 0);
    EXPECT_EQ(name_after(bonded, 7.4f), "HID");
    // The same oxygen near NE2 instead: HIE.
    RawAtomData eps = t;
    atom(eps, 2, "SER", "OG", "O", -1.4f, 4.7f, 0);
    EXPECT_EQ(name_after(eps, 7.4f), "HIE");
}

TEST(Protonation, ManyHistidinesGiveTheSameStatesAsOne) {
    // Past a handful of histidines the acceptors are searched through cells
    // instead of one by one; each residue's state must not depend on that.
    // 24 copies 30 A apart, alternating an acceptor near ND1 (HID), near NE2
    // (HIE) and none (HIE).
    RawAtomData t;
    for (int k = 0; k < 24; ++k) {
        const float dx = 30.0f * static_cast<float>(k);
        RawAtomData one;
        histidine(one, 0);
        for (size_t a = 0; a < one.num_atoms; ++a)
            atom(t, 2 * k + 1, "HIS", one.atom_names[a].c_str(), one.elements[a].c_str(), one.coords[3 * a] + dx,
                 one.coords[3 * a + 1], one.coords[3 * a + 2]);
        if (k % 3 == 0) atom(t, 2 * k + 2, "SER", "OG", "O", 3.9f + dx, -0.3f, 0);
        if (k % 3 == 1) atom(t, 2 * k + 2, "SER", "OG", "O", -1.4f + dx, 4.7f, 0);
    }
    auto s = from_raw(std::move(t));
    kalvane::prep::determine_protonation_states(s, 7.4f);
    size_t k = 0;
    for (const auto& r : s.residues) {
        if (r.res_id % 2 == 0) continue;
        EXPECT_EQ(r.res_name, k % 3 == 0 ? "HID" : "HIE") << "copy " << k;
        ++k;
    }
    EXPECT_EQ(k, 24u);
}

TEST(Protonation, DisulfidesMatchSsbondRecords) {
    KALVANE_REQUIRE_TESTDATA();
    // The cysteines named in each file's SSBOND records (written by the
    // depositors, independent of our geometry) are exactly the ones renamed CYX.
    for (const char* id : {"1aki", "1dix", "1igy"}) {
        auto path = (kalvane::test::testdata() / "structures" / (std::string(id) + ".pdb")).string();
        std::set<std::pair<std::string, int>> expected;
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("SSBOND", 0) != 0) continue;
            expected.emplace(line.substr(15, 1), std::stoi(line.substr(17, 4)));
            expected.emplace(line.substr(29, 1), std::stoi(line.substr(31, 4)));
        }
        ASSERT_FALSE(expected.empty()) << id;
        auto parsed = kalvane::io::parse_pdb_file(path);
        auto first = kalvane::core::filter_models(parsed.atoms, parsed.models, {parsed.models.front()});
        auto s = from_raw(std::move(first));
        kalvane::prep::determine_protonation_states(s, 7.0f);
        std::set<std::pair<std::string, int>> cyx;
        for (const auto& r : s.residues)
            if (r.res_name == "CYX") cyx.emplace(r.chain_id, r.res_id);
        EXPECT_EQ(cyx, expected) << id;
    }
}
