/*
 * Answers residue and atom vocabulary questions from constant tables: residue-type indices, atom37
 * and atom14 slots, heavy-atom lists, variant aliases, element guesses, masses and bond orders.
 * Slot lookups go through PackedSlots tables, which pack each name into an integer and are built
 * once, on first use, in function-local statics. The heavy-atom lists are such a static too, read
 * by residue_atoms, the mask and the map builders. The build_* and get_* functions copy these
 * tables into containers on every call, while the lookups return references or views into static
 * storage.
 */
#include "core/chem/residues.hpp"

#include <algorithm>
#include <cctype>

namespace kalvane::core::chem {

// Row r is residue type r of kRestypeNames. Columns 0-3 hold N, CA, C, O for each standard
// residue, and "" pads rows to 14. The UNK row is all empty, so atom14_slot never finds anything
// for restype 20.
const std::array<std::array<const char*, 14>, 21> kAtom14Names = {{
    {"N", "CA", "C", "O", "CB", "", "", "", "", "", "", "", "", ""},                              // ALA
    {"N", "CA", "C", "O", "CB", "CG", "CD", "NE", "CZ", "NH1", "NH2", "", "", ""},               // ARG
    {"N", "CA", "C", "O", "CB", "CG", "OD1", "ND2", "", "", "", "", "", ""},                     // ASN
    {"N", "CA", "C", "O", "CB", "CG", "OD1", "OD2", "", "", "", "", "", ""},                     // ASP
    {"N", "CA", "C", "O", "CB", "SG", "", "", "", "", "", "", "", ""},                           // CYS
    {"N", "CA", "C", "O", "CB", "CG", "CD", "OE1", "NE2", "", "", "", "", ""},                   // GLN
    {"N", "CA", "C", "O", "CB", "CG", "CD", "OE1", "OE2", "", "", "", "", ""},                   // GLU
    {"N", "CA", "C", "O", "", "", "", "", "", "", "", "", "", ""},                               // GLY
    {"N", "CA", "C", "O", "CB", "CG", "ND1", "CD2", "CE1", "NE2", "", "", "", ""},               // HIS
    {"N", "CA", "C", "O", "CB", "CG1", "CG2", "CD1", "", "", "", "", "", ""},                    // ILE
    {"N", "CA", "C", "O", "CB", "CG", "CD1", "CD2", "", "", "", "", "", ""},                     // LEU
    {"N", "CA", "C", "O", "CB", "CG", "CD", "CE", "NZ", "", "", "", "", ""},                     // LYS
    {"N", "CA", "C", "O", "CB", "CG", "SD", "CE", "", "", "", "", "", ""},                       // MET
    {"N", "CA", "C", "O", "CB", "CG", "CD1", "CD2", "CE1", "CE2", "CZ", "", "", ""},             // PHE
    {"N", "CA", "C", "O", "CB", "CG", "CD", "", "", "", "", "", "", ""},                         // PRO
    {"N", "CA", "C", "O", "CB", "OG", "", "", "", "", "", "", "", ""},                           // SER
    {"N", "CA", "C", "O", "CB", "OG1", "CG2", "", "", "", "", "", "", ""},                       // THR
    {"N", "CA", "C", "O", "CB", "CG", "CD1", "CD2", "NE1", "CE2", "CE3", "CZ2", "CZ3", "CH2"},   // TRP
    {"N", "CA", "C", "O", "CB", "CG", "CD1", "CD2", "CE1", "CE2", "CZ", "OH", "", ""},           // TYR
    {"N", "CA", "C", "O", "CB", "CG1", "CG2", "", "", "", "", "", "", ""},                       // VAL
    {"", "", "", "", "", "", "", "", "", "", "", "", "", ""},                                     // UNK
}};

namespace {

// Heavy atoms in the listed order (index as kRestypeNames; UNK has none).
const std::array<std::vector<std::string>, 21>& heavy_atoms() {
    // Holds the same atoms as each row's non-empty atom14 entries, but in another order, so a
    // position here is not an atom14 slot.
    static const std::array<std::vector<std::string>, 21> t = {{
        {"C", "CA", "CB", "N", "O"},
        {"C", "CA", "CB", "CG", "CD", "CZ", "N", "NE", "O", "NH1", "NH2"},
        {"C", "CA", "CB", "CG", "N", "ND2", "O", "OD1"},
        {"C", "CA", "CB", "CG", "N", "O", "OD1", "OD2"},
        {"C", "CA", "CB", "N", "O", "SG"},
        {"C", "CA", "CB", "CG", "CD", "N", "NE2", "O", "OE1"},
        {"C", "CA", "CB", "CG", "CD", "N", "O", "OE1", "OE2"},
        {"C", "CA", "N", "O"},
        {"C", "CA", "CB", "CG", "CD2", "CE1", "N", "ND1", "NE2", "O"},
        {"C", "CA", "CB", "CG1", "CG2", "CD1", "N", "O"},
        {"C", "CA", "CB", "CG", "CD1", "CD2", "N", "O"},
        {"C", "CA", "CB", "CG", "CD", "CE", "N", "NZ", "O"},
        {"C", "CA", "CB", "CG", "CE", "N", "O", "SD"},
        {"C", "CA", "CB", "CG", "CD1", "CD2", "CE1", "CE2", "CZ", "N", "O"},
        {"C", "CA", "CB", "CG", "CD", "N", "O"},
        {"C", "CA", "CB", "N", "O", "OG"},
        {"C", "CA", "CB", "CG2", "N", "O", "OG1"},
        {"C", "CA", "CB", "CG", "CD1", "CD2", "CE2", "CE3", "CZ2", "CZ3", "CH2", "N", "NE1", "O"},
        {"C", "CA", "CB", "CG", "CD1", "CD2", "CE1", "CE2", "CZ", "N", "O", "OH"},
        {"C", "CA", "CB", "CG1", "CG2", "N", "O"},
        {},
    }};
    return t;
}

struct Alias {
    const char* variant;
    const char* standard;
};
// Matched exactly and case-sensitively. variant_alias and build_variant_alias_table both scan this
// array, so an entry added here reaches both.
constexpr Alias kAliases[] = {{"HSD", "HIS"}, {"HSE", "HIS"}, {"HSP", "HIS"}, {"HID", "HIS"},
                              {"HIE", "HIS"}, {"HIP", "HIS"}, {"ASH", "ASP"}, {"GLH", "GLU"},
                              {"LYN", "LYS"}, {"CYX", "CYS"}, {"CYM", "CYS"}};

// Names of up to four bytes packed into one integer, so the slot lookups are a
// comparison of integers rather than strings.
constexpr uint32_t pack(std::string_view s) {
    // Byte i lands in bits 8i to 8i+7, so "CA" packs to 'C' | 'A' << 8 with the high bytes zero.
    uint32_t v = 0;
    for (size_t i = 0; i < s.size() && i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << (8 * i);
    return v;
}

// keys[i] and slots[i] pair up for i < n; later entries are never read.
struct PackedSlots {
    std::array<uint32_t, 37> keys{};
    std::array<int8_t, 37> slots{};
    int n = 0;
    int find(std::string_view name) const {
        // Every key comes from a name of one to three bytes, so an empty or longer name returns -1
        // without being packed.
        if (name.empty() || name.size() > 3) return -1;
        uint32_t k = pack(name);
        for (int i = 0; i < n; ++i)
            if (keys[i] == k) return slots[i];
        return -1;
    }
};

// Entry i pairs pack(kAtom37Names[i]) with slot i, so find returns the name's index in that array.
const PackedSlots& atom37_table() {
    static const PackedSlots t = [] {
        PackedSlots p;
        for (int i = 0; i < 37; ++i) {
            p.keys[i] = pack(kAtom37Names[i]);
            p.slots[i] = static_cast<int8_t>(i);
        }
        p.n = 37;
        return p;
    }();
    return t;
}

// Empty columns are skipped, so slots records the real atom14 column for each key. ALA ends with n
// = 5 and slots 0-4; UNK ends with n = 0.
const std::array<PackedSlots, 21>& atom14_tables() {
    static const std::array<PackedSlots, 21> t = [] {
        std::array<PackedSlots, 21> out{};
        for (int r = 0; r < 21; ++r) {
            for (int s = 0; s < 14; ++s) {
                std::string_view name = kAtom14Names[r][s];
                if (name.empty()) continue;
                out[r].keys[out[r].n] = pack(name);
                out[r].slots[out[r].n] = static_cast<int8_t>(s);
                ++out[r].n;
            }
        }
        return out;
    }();
    return t;
}

bool in_list(std::string_view name, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// Exact, case-sensitive match over all 21 names: "UNK" gives 20, while "ala" or "HID" give
// nothing.
std::optional<int> restype_index(std::string_view name) {
    if (name.size() != 3) return std::nullopt;
    for (int i = 0; i < kNumRestypes; ++i)
        if (name == kRestypeNames[i]) return i;
    return std::nullopt;
}

int atom37_slot(std::string_view atom_name) { return atom37_table().find(atom_name); }

int atom14_slot(int restype, std::string_view atom_name) {
    // atom14_tables has 21 rows, so this check keeps a bad restype from indexing past it.
    if (restype < 0 || restype >= kNumRestypes) return -1;
    return atom14_tables()[restype].find(atom_name);
}

// Variant names such as "HID", "UNK" and anything unknown get the static empty list; the reference
// stays valid for the program's life.
const std::vector<std::string>& residue_atoms(std::string_view name) {
    static const std::vector<std::string> none;
    auto r = restype_index(name);
    if (!r || *r == kUnkRestype) return none;
    return heavy_atoms()[*r];
}

const std::array<std::array<uint8_t, 37>, 21>& standard_atom_mask() {
    static const auto mask = build_standard_atom_mask();
    return mask;
}

std::optional<std::string_view> variant_alias(std::string_view name) {
    for (const Alias& a : kAliases)
        if (name == a.variant) return std::string_view(a.standard);
    return std::nullopt;
}

std::unordered_map<std::string, int> build_resname_to_idx() {
    std::unordered_map<std::string, int> m;
    for (int i = 0; i < kNumRestypes; ++i) m.emplace(kRestypeNames[i], i);
    return m;
}

std::unordered_map<std::string, int> build_atom_order() {
    std::unordered_map<std::string, int> m;
    for (int i = 0; i < kAtom37; ++i) m.emplace(kAtom37Names[i], i);
    return m;
}

std::unordered_map<std::string, std::vector<std::string>> get_residue_atoms() {
    std::unordered_map<std::string, std::vector<std::string>> m;
    // Stops before kUnkRestype, so this map has no "UNK" key, unlike build_resname_to_idx.
    for (int i = 0; i < kUnkRestype; ++i) m.emplace(kRestypeNames[i], heavy_atoms()[i]);
    return m;
}

std::unordered_map<std::string, std::array<std::string, 14>> build_restype_atom14_names() {
    std::unordered_map<std::string, std::array<std::string, 14>> m;
    for (int r = 0; r < kNumRestypes; ++r) {
        std::array<std::string, 14> row;
        for (int s = 0; s < 14; ++s) row[s] = kAtom14Names[r][s];
        m.emplace(kRestypeNames[r], std::move(row));
    }
    return m;
}

// Row r < 20 gets 1 at the atom37 slot of each heavy atom; ALA sets slots 0-4 (N, CA, C, CB, O).
// The UNK row stays zero. Each heavy-atom name must have an atom37 slot, since the result indexes
// the row.
std::array<std::array<uint8_t, 37>, 21> build_standard_atom_mask() {
    std::array<std::array<uint8_t, 37>, 21> mask{};
    for (int r = 0; r < kUnkRestype; ++r)
        for (const auto& name : heavy_atoms()[r]) mask[r][atom37_slot(name)] = 1;
    return mask;
}

std::unordered_map<std::string, std::string> build_variant_alias_table() {
    std::unordered_map<std::string, std::string> m;
    for (const Alias& a : kAliases) m.emplace(a.variant, a.standard);
    return m;
}

// With trust_name the alias is accepted unchecked. Otherwise each distinct present atom outside
// the standard heavy atoms counts as foreign, OXT excepted. "HID" with N, CA, C, O, CB, CG, ND1,
// CD2, CE1, NE2, OXT has 0 foreign and gives "HIS"; adding "HD1" with max_foreign 0 gives 1 > 0
// and nothing.
std::optional<std::string> resolve_variant_alias(std::string_view name, const std::set<std::string>& present_atoms,
                                                 bool trust_name, size_t max_foreign) {
    auto standard = variant_alias(name);
    if (!standard) return std::nullopt;
    if (trust_name) return std::string(*standard);
    const auto& allowed = residue_atoms(*standard);
    size_t foreign = 0;
    // The terminal oxygen belongs to every amino acid (and so to every variant name).
    for (const auto& a : present_atoms)
        if (a != "OXT" && std::find(allowed.begin(), allowed.end(), a) == allowed.end()) ++foreign;
    if (foreign > max_foreign) return std::nullopt;
    return std::string(*standard);
}

// Trims ASCII whitespace, then tries the exact-case two-letter prefixes, then the first character.
// "CA" is no listed pair, so it gives "C"; "NA" gives "Na"; "ND1" gives "N". An empty name, or a
// first character outside F, H, I, K, N, O, P, S (a digit, as in "1HD1", included), gives "C".
std::string infer_element(std::string_view atom_name) {
    size_t b = 0, e = atom_name.size();
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (b < e && space(atom_name[b])) ++b;
    while (e > b && space(atom_name[e - 1])) --e;
    std::string_view n = atom_name.substr(b, e - b);
    if (n.empty()) return "C";
    if (n.size() >= 2) {
        std::string_view two = n.substr(0, 2);
        static constexpr std::pair<std::string_view, std::string_view> kTwo[] = {
            {"Cl", "Cl"}, {"CL", "Cl"}, {"Br", "Br"}, {"BR", "Br"}, {"Na", "Na"}, {"NA", "Na"},
            {"Mg", "Mg"}, {"MG", "Mg"}, {"Zn", "Zn"}, {"ZN", "Zn"}, {"Fe", "Fe"}, {"FE", "Fe"},
            {"Cu", "Cu"}, {"CU", "Cu"}, {"Mn", "Mn"}, {"MN", "Mn"}, {"Se", "Se"}, {"SE", "Se"}};
        // Only the listed case forms match; "cl" falls through to the default "C".
        for (auto [form, element] : kTwo)
            if (two == form) return std::string(element);
    }
    switch (n[0]) {
        case 'F': case 'f': return "F";
        case 'H': case 'h': return "H";
        case 'I': case 'i': return "I";
        case 'K': case 'k': return "K";
        case 'N': case 'n': return "N";
        case 'O': case 'o': return "O";
        case 'P': case 'p': return "P";
        case 'S': case 's': return "S";
        default: return "C";
    }
}

bool is_water_residue_name(std::string_view n) {
    return in_list(n, {"HOH", "DOD", "WAT", "SOL", "H2O", "HHO", "OHH", "OH2", "TIP", "TIP2", "TIP3", "TIP4",
                       "TIP5", "TP3", "TP4", "TP5", "T3P", "T4P", "T5P", "SPC", "SPCE"});
}

std::optional<std::string_view> ion_residue_element(std::string_view n) {
    static constexpr std::pair<std::string_view, std::string_view> kIons[] = {
        {"NA", "Na"},  {"SOD", "Na"}, {"NA+", "Na"}, {"Na+", "Na"}, {"K", "K"},    {"POT", "K"},   {"K+", "K"},
        {"CL", "Cl"},  {"CLA", "Cl"}, {"CL-", "Cl"}, {"Cl-", "Cl"}, {"MG", "Mg"},  {"MG2", "Mg"}, {"CA", "Ca"},
        {"CAL", "Ca"}, {"ZN", "Zn"},  {"ZN2", "Zn"}, {"LI", "Li"},  {"LIT", "Li"}, {"RB", "Rb"},  {"CS", "Cs"},
        {"CES", "Cs"}, {"BR", "Br"},  {"IOD", "I"},  {"F", "F"},    {"MN", "Mn"},  {"FE", "Fe"},  {"FE2", "Fe"},
        {"CU", "Cu"},  {"CU1", "Cu"}, {"CO", "Co"},  {"NI", "Ni"},  {"CD", "Cd"},  {"HG", "Hg"},  {"SR", "Sr"},
        {"BA", "Ba"}};
    for (auto [name, element] : kIons)
        if (n == name) return element;
    return std::nullopt;
}

// For an ion residue, an atom named exactly as the residue, or as the element ignoring case, gets
// the ion element. SOD/SOD and SOD/NA both give "Na", while SOD/C1 falls through.
std::string element_from_names(std::string_view atom_name, std::string_view res_name) {
    if (atom_name.empty()) return {};
    if (auto ion = ion_residue_element(res_name)) {
        auto upper_eq = [](std::string_view a, std::string_view b) {
            if (a.size() != b.size()) return false;
            for (size_t i = 0; i < a.size(); ++i)
                if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
                    return false;
            return true;
        };
        if (atom_name == res_name || upper_eq(atom_name, *ion)) return std::string(*ion);
    }
    // First character of the atom name (a whole code point), after the digits of
    // names such as "1HD1" (hydrogens numbered in front, as older files write them).
    size_t b = 0;
    while (b + 1 < atom_name.size() && atom_name[b] >= '0' && atom_name[b] <= '9') ++b;
    // The loop stops one byte short, so "123" ends at b = 2 on a digit and restarts at 0, giving
    // "1". For "1HD1" b stops at 1, giving "H".
    if (atom_name[b] >= '0' && atom_name[b] <= '9') b = 0;
    auto c = static_cast<unsigned char>(atom_name[b]);
    // UTF-8 lead-byte length, clamped to the bytes left. Only one character is returned, so "CL1"
    // outside an ion residue gives "C".
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return std::string(atom_name.substr(b, std::min(len, atom_name.size() - b)));
}

float get_mass(std::string_view element) {
    static constexpr std::pair<std::string_view, float> kMasses[] = {
        {"H", 1.008f},   {"C", 12.011f},  {"N", 14.007f},  {"O", 15.999f},  {"F", 18.998f},
        {"P", 30.97f},   {"S", 32.06f},   {"K", 39.098f},  {"I", 126.9f},   {"Cl", 35.45f},
        {"Br", 79.904f}, {"Na", 22.99f},  {"Ca", 40.078f}, {"Mg", 24.305f}, {"Zn", 65.38f},
        {"Fe", 55.845f}, {"Cu", 63.546f}, {"Mn", 54.938f}, {"Se", 78.971f}};
    for (auto [symbol, mass] : kMasses)
        if (element == symbol) return mass;
    // Unlisted or differently cased symbols, such as "CL", weigh 12.0, not carbon's 12.011.
    return 12.0f;
}

bool is_ring_atom_his(std::string_view n) { return in_list(n, {"CG", "ND1", "CD2", "CE1", "NE2"}); }
bool is_ring_atom_trp(std::string_view n) {
    return in_list(n, {"CG", "CD1", "CD2", "NE1", "CE2", "CE3", "CZ2", "CZ3", "CH2"});
}
bool is_ring_atom_phe_tyr(std::string_view n) { return in_list(n, {"CG", "CD1", "CD2", "CE1", "CE2", "CZ"}); }

int get_bond_order(std::string_view res, std::string_view a, std::string_view b) {
    // C-O in either order gives 2 whatever the residue name. The residue rules below need a
    // three-letter name.
    if ((a == "C" && b == "O") || (a == "O" && b == "C")) return 2;
    if (res.size() != 3) return 1;
    // Ordering the pair lets each rule name its atoms once: ("OD1", "CG") becomes small "CG",
    // large "OD1", and ASP returns 2.
    std::string_view small = std::min(a, b), large = std::max(a, b);
    if (res == "ASP") return small == "CG" && (large == "OD1" || large == "OD2") ? 2 : 1;
    if (res == "GLU") return small == "CD" && (large == "OE1" || large == "OE2") ? 2 : 1;
    if (res == "ASN") return small == "CG" && large == "OD1" ? 2 : 1;
    if (res == "GLN") return small == "CD" && large == "OE1" ? 2 : 1;
    if (res == "ARG") return 4;
    // Both atoms must be ring atoms: TRP CD2-CE2 gives 4, but CB-CG gives 1. HSD, HSE and HSP are
    // not accepted here.
    if (res == "HIS" || res == "HIE" || res == "HID" || res == "HIP")
        return is_ring_atom_his(small) && is_ring_atom_his(large) ? 4 : 1;
    if (res == "PHE" || res == "TYR") return is_ring_atom_phe_tyr(small) && is_ring_atom_phe_tyr(large) ? 4 : 1;
    if (res == "TRP") return is_ring_atom_trp(small) && is_ring_atom_trp(large) ? 4 : 1;
    return 1;
}

}  // namespace kalvane::core::chem
