#include "prep/hydrogens.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>

#include "core/chem/elements.hpp"
#include "geometry/cell_list.hpp"
#include "geometry/fragment_library.hpp"
#include "prep/components.hpp"
#include "prep/components_file.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"
#include "util/text.hpp"

namespace kalvane::prep {

namespace {
constexpr const char* kLog = "kalvane::prep::hydrogens";
constexpr double kTetrahedral = 109.4712206 * M_PI / 180.0;
constexpr double kTrigonal = 120.0 * M_PI / 180.0;
constexpr double kThiol = 96.0 * M_PI / 180.0;  // H-S-C, the HS-SH-CT equilibrium of Amber force fields
constexpr double kMetalContact = 2.6;    // coordination distance of N, O, S to a metal (Å)
constexpr double kMetalClearance = 1.6;  // no hydrogen closer to a metal than this (Å)
// pKa-like thresholds: below them the acid keeps its hydrogen.
constexpr float kCarboxylPh = 4.4f;        // side chains and ligand carboxylic acids (like ASP/GLU)
constexpr float kTerminalCarboxylPh = 3.1f;  // C-terminal carboxylate
constexpr float kPhosphatePh = 6.5f;       // second proton of phosphate monoesters
constexpr float kFirstPhosphatePh = 2.0f;  // first proton of phosphates and diesters

using V3 = std::array<double, 3>;

V3 sub(const V3& a, const V3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
V3 add(const V3& a, const V3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
V3 scale(const V3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
V3 cross(const V3& a, const V3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const V3& a) { return std::sqrt(dot(a, a)); }
V3 unit(const V3& a) {
    double n = norm(a);
    return n > 1e-9 ? scale(a, 1.0 / n) : V3{0, 0, 0};
}
// Any unit vector perpendicular to u.
V3 perpendicular(const V3& u) {
    V3 t = std::abs(u[0]) < 0.9 ? V3{1, 0, 0} : V3{0, 1, 0};
    return unit(sub(t, scale(u, dot(t, u))));
}

using util::upper;


// Elements that form covalent links between residues; bonds to anything else
// (metals) are coordination and take no hydrogen away.
bool covalent_element(const std::string& e) {
    static const std::set<std::string> kCovalent = {"C", "N", "O", "S", "P", "SE", "B", "SI", "F", "CL", "BR", "I"};
    return kCovalent.count(e) > 0;
}

V3 point(const core::RawAtomData& t, size_t i) { return {t.coords[3 * i], t.coords[3 * i + 1], t.coords[3 * i + 2]}; }

// Two atoms of different alternate locations (A and B) are never in the same
// conformer, however close they are; distance-based bonds between them are
// ignored. Atoms without an alternate location belong to every conformer.
bool alt_conflict(const core::RawAtomData& t, size_t a, size_t b) {
    char32_t x = t.alt_locs[a], y = t.alt_locs[b];
    return x != U' ' && y != U' ' && x != y;
}

// Alternate copies of one atom: same name and residue, different alternate location.
bool same_site(const core::RawAtomData& t, size_t a, size_t b) {
    return t.alt_locs[a] != t.alt_locs[b] && t.atom_names[a] == t.atom_names[b] && t.res_ids[a] == t.res_ids[b] &&
           t.insertion_codes[a] == t.insertion_codes[b] && t.chain_ids[a] == t.chain_ids[b];
}

void pad(std::optional<std::vector<float>>& column, size_t n, float value) {
    if (column && column->size() < n) column->resize(n, value);
}

// The component a residue name stands for: protonation variants are their parent.
std::string_view parent_component(std::string_view res) {
    static const std::unordered_map<std::string_view, std::string_view> kVariants = {
        {"HID", "HIS"}, {"HIE", "HIS"}, {"HIP", "HIS"}, {"ASH", "ASP"}, {"GLH", "GLU"},
        {"LYN", "LYS"}, {"CYX", "CYS"}, {"CYM", "CYS"}, {"WAT", "HOH"}, {"SOL", "HOH"}};
    auto it = kVariants.find(res);
    return it == kVariants.end() ? res : it->second;
}

struct Group {
    std::string res_name;
    const Component* comp = nullptr;
    std::vector<size_t> atoms;
    bool first_polymer = false;  // first amino acid of its chain
    bool skip = false;           // unknown component or unknown heavy atoms
};

uint8_t order_of(uint8_t code) { return code & 7; }
bool aromatic(uint8_t code) { return (code & 8) != 0; }

// True when the template atom takes part in a double, triple or aromatic bond.
bool unsaturated(const ComponentAtom& a) {
    return std::any_of(a.bonds.begin(), a.bonds.end(), [](const auto& b) { return order_of(b.second) > 1 || aromatic(b.second); });
}

enum class Shape { Tetrahedral, Trigonal, PlanarHydroxyl, Water };

double bond_length(const std::string& element, bool sp2) {
    if (element == "C") return sp2 ? 1.08 : 1.09;
    if (element == "N") return 1.01;
    if (element == "O") return 0.96;
    if (element == "S") return 1.34;
    if (element == "SE") return 1.47;
    if (element == "P") return 1.42;
    if (element == "B") return 1.19;
    return 1.0;
}

// Candidate hydrogen directions (unit vectors) for a centre with the given
// neighbour directions. `ref` is the direction from the single neighbour to one
// of its own neighbours (zero when there is none); candidates of a one-neighbour
// centre are listed staggered (dihedral 180, 60, -60) or in plane (180, 0).
std::vector<V3> candidate_directions(const std::vector<V3>& nb, const V3& ref, Shape shape) {
    std::vector<V3> out;
    const size_t m = nb.size();
    if (shape == Shape::Water && m == 0) {
        double half = 104.52 * M_PI / 360.0;
        out.push_back({std::sin(half), 0, std::cos(half)});
        out.push_back({-std::sin(half), 0, std::cos(half)});
        return out;
    }
    const bool planar = shape == Shape::Trigonal || shape == Shape::PlanarHydroxyl;
    if (m == 0) {
        if (planar) {
            for (int k = 0; k < 3; ++k) out.push_back({std::cos(2 * M_PI * k / 3), std::sin(2 * M_PI * k / 3), 0});
        } else {
            double s = 1.0 / std::sqrt(3.0);
            out = {{s, s, s}, {s, -s, -s}, {-s, s, -s}, {-s, -s, s}};
        }
        return out;
    }
    V3 sum{0, 0, 0};
    for (const auto& u : nb) sum = add(sum, u);
    if (m >= 3) {
        if (!planar && m == 3) out.push_back(unit(scale(sum, -1)));
        return out;
    }
    if (m == 2) {
        V3 b = unit(scale(sum, -1));
        if (planar) {
            out.push_back(b);
            return out;
        }
        V3 w = unit(cross(nb[0], nb[1]));
        if (norm(b) < 1e-6) b = perpendicular(nb[0]);
        if (norm(w) < 1e-6) w = unit(cross(b, nb[0]));
        double half = kTetrahedral / 2;
        out.push_back(unit(add(scale(b, std::cos(half)), scale(w, std::sin(half)))));
        out.push_back(unit(add(scale(b, std::cos(half)), scale(w, -std::sin(half)))));
        return out;
    }
    // One neighbour: u points to it; y is the in-plane direction of the reference.
    const V3& u = nb[0];
    V3 y = sub(ref, scale(u, dot(ref, u)));
    y = norm(y) > 1e-6 ? unit(y) : perpendicular(u);
    V3 z = cross(u, y);
    double angle = shape == Shape::Trigonal ? kTrigonal : kTetrahedral;
    // Hydrogen direction at angle `angle` from u and dihedral phi to the reference.
    auto dir = [&](double phi) {
        return unit(add(scale(u, std::cos(angle)), scale(add(scale(y, std::cos(phi)), scale(z, std::sin(phi))), std::sin(angle))));
    };
    if (planar) {
        out.push_back(dir(M_PI));
        out.push_back(dir(0.0));
    } else {
        out.push_back(dir(M_PI));
        out.push_back(dir(M_PI / 3));
        out.push_back(dir(-M_PI / 3));
    }
    return out;
}

// What one heavy atom needs: the names of its missing hydrogens and the shape it is built in.
struct SitePlan {
    std::vector<std::string> names;  // missing hydrogens, in placement order
    Shape shape = Shape::Tetrahedral;
    bool rotor_ok = true;  // false for conjugated groups
};

// Oxygen carrying an acidic hydrogen: bonded (in the component) to a carbon
// that also has a double bond to oxygen (carboxylic acid), or to P or S.
enum class Acid { None, Carboxyl, Phosphate, Sulfate };

Acid acid_kind(const Component& c, const ComponentAtom& o) {
    if (o.element != "O" || o.hydrogens.empty() || o.bonds.size() != 1) return Acid::None;
    const ComponentAtom& x = c.atoms[o.bonds[0].first];
    if (order_of(o.bonds[0].second) != 1) return Acid::None;
    bool oxo = false;
    for (auto [j, code] : x.bonds)
        if (order_of(code) == 2 && c.atoms[j].element == "O") oxo = true;
    if (!oxo) return Acid::None;
    if (x.element == "C") return Acid::Carboxyl;
    if (x.element == "P") return Acid::Phosphate;
    if (x.element == "S") return Acid::Sulfate;
    return Acid::None;
}

// What every stage reads: the atom table with its upper-case elements, hydrogen
// flags and same-conformer bond graph, the residues, the metals and (when there
// are waters) a cell list over all atoms.
struct Scene {
    const core::RawAtomData& raw;
    size_t n = 0;
    float ph = 7.0f;
    std::vector<std::string> element;
    std::vector<bool> hydrogen;
    std::vector<std::vector<size_t>> adj;
    std::vector<Group> groups;
    std::vector<size_t> group_of;
    std::vector<size_t> metals;
    std::optional<geometry::CellList> cells;
    std::vector<geometry::Point> all_points;

    Scene(const core::RawAtomData& table, float ph_) : raw(table), n(table.num_atoms), ph(ph_) {}
};

// Stage 1: upper-case elements, hydrogen flags, the bond graph (bonds between
// different alternate locations left out) and the metal atoms.
void read_atoms(Scene& sc, const BondList& bonds) {
    const auto& raw = sc.raw;
    const size_t n = sc.n;
    sc.element.resize(n);
    sc.hydrogen.resize(n);
    for (size_t i = 0; i < n; ++i) {
        sc.element[i] = upper(raw.elements[i]);
        sc.hydrogen[i] = core::is_hydrogen(sc.element[i]);
    }
    sc.adj.resize(n);
    for (auto [a, b] : bonds) {
        if (a >= n || b >= n || alt_conflict(raw, a, b)) continue;
        sc.adj[a].push_back(b);
        sc.adj[b].push_back(a);
    }
    // Metal atoms: an atom coordinated to one (within kMetalContact) places its
    // hydrogens away from it, as from a bonded neighbour, and no hydrogen is put
    // within kMetalClearance of any metal.
    for (size_t j = 0; j < n; ++j)
        if (!sc.hydrogen[j] && !covalent_element(sc.element[j]) && !sc.element[j].empty()) sc.metals.push_back(j);
}

// Stage 2: residues, atoms grouped by chain, number, insertion code and name.
void group_residues(Scene& sc) {
    const auto& raw = sc.raw;
    sc.group_of.resize(sc.n);
    std::map<std::tuple<std::string, int32_t, char32_t, std::string>, size_t> key_to_group;
    for (size_t i = 0; i < sc.n; ++i) {
        auto key = std::make_tuple(raw.chain_ids[i], raw.res_ids[i], raw.insertion_codes[i], raw.res_names[i]);
        auto [it, fresh] = key_to_group.try_emplace(key, sc.groups.size());
        if (fresh) {
            Group g;
            g.res_name = raw.res_names[i];
            g.comp = find_component(parent_component(raw.res_names[i]));
            sc.groups.push_back(std::move(g));
        }
        sc.group_of[i] = it->second;
        sc.groups[it->second].atoms.push_back(i);
    }
}

// Stage 3: unknown components and unknown heavy atoms get no hydrogens, with one
// warning per residue name.
void skip_unknown_residues(Scene& sc) {
    const auto& raw = sc.raw;
    std::map<std::string, size_t> unknown_component;
    std::map<std::string, std::set<std::string>> unknown_atoms;
    for (auto& g : sc.groups) {
        bool heavy = false, all_metal = true;
        for (size_t a : g.atoms) {
            if (sc.hydrogen[a]) continue;
            heavy = true;
            if (covalent_element(sc.element[a])) all_metal = false;
        }
        if (!heavy) {
            g.skip = true;
            continue;
        }
        if (!g.comp) {
            g.skip = true;
            if (!all_metal) ++unknown_component[g.res_name];
            continue;
        }
        for (size_t a : g.atoms)
            if (!sc.hydrogen[a] && !g.comp->atom(raw.atom_names[a])) {
                unknown_atoms[g.res_name].insert(raw.atom_names[a]);
                g.skip = true;
            }
    }
    for (const auto& [name, count] : unknown_component)
        LOG_WARN(kLog, "No bond orders known for residue ", name, " (", count, count == 1 ? " residue" : " residues",
                 "); no hydrogens added to it");
    for (const auto& [name, atoms] : unknown_atoms) {
        std::string list;
        for (const auto& a : atoms) list += (list.empty() ? "" : " ") + a;
        LOG_WARN(kLog, "Residue ", name, " has atoms its dictionary component does not name (", list,
                 "); no hydrogens added to it");
    }
}

// Stage 4: the chain start is its first amino acid (lowest number, then
// insertion code), whatever waters or ligands of the chain are numbered lower.
void mark_chain_starts(Scene& sc) {
    const auto& raw = sc.raw;
    std::map<std::string, std::pair<std::pair<int32_t, char32_t>, size_t>> first;
    for (size_t g = 0; g < sc.groups.size(); ++g) {
        const Group& grp = sc.groups[g];
        if (!grp.comp || !grp.comp->amino_acid || !grp.comp->atom("CA")) continue;
        size_t a = grp.atoms.front();
        auto key = std::make_pair(raw.res_ids[a], raw.insertion_codes[a]);
        auto [it, fresh] = first.try_emplace(raw.chain_ids[a], key, g);
        if (!fresh && key < it->second.first) it->second = {key, g};
    }
    for (const auto& [chain, entry] : first) sc.groups[entry.second].first_polymer = true;
}

// Stage 5: waters point their hydrogens at the nearest oxygens around them, found
// through a cell list over all atoms (built only when there is a water).
void index_waters(Scene& sc) {
    const auto& raw = sc.raw;
    if (std::none_of(sc.groups.begin(), sc.groups.end(), [](const Group& g) { return g.comp && g.comp->name == "HOH"; }))
        return;
    sc.all_points.resize(sc.n);
    for (size_t i = 0; i < sc.n; ++i)
        sc.all_points[i] = {raw.coords[3 * i], raw.coords[3 * i + 1], raw.coords[3 * i + 2]};
    sc.cells.emplace(sc.all_points, 3.4f);
}

// Atom of `group` named `name` that is in the same conformer as atom `i`
// (same alternate location first, then one without, then any).
std::optional<size_t> find_in_group(const Scene& sc, size_t group, const std::string& name, size_t i) {
    const auto& raw = sc.raw;
    std::optional<size_t> any;
    for (size_t a : sc.groups[group].atoms) {
        if (raw.atom_names[a] != name || sc.hydrogen[a]) continue;
        if (raw.alt_locs[a] == raw.alt_locs[i]) return a;
        if (!alt_conflict(raw, a, i)) any = a;
    }
    return any;
}

// Covalent links of atom i to other residues (metals do not count), one per
// distinct partner site.
size_t count_links(const Scene& sc, size_t i) {
    const auto& raw = sc.raw;
    size_t links = 0;
    std::set<std::string> seen;
    for (size_t j : sc.adj[i]) {
        if (sc.hydrogen[j] || sc.group_of[j] == sc.group_of[i] || !covalent_element(sc.element[j])) continue;
        std::string site = raw.chain_ids[j] + "|" + std::to_string(raw.res_ids[j]) + "|" + raw.atom_names[j];
        if (seen.insert(site).second) ++links;
    }
    return links;
}

// Keeps at most `count` names.
void keep_names(std::vector<std::string>& names, size_t count) {
    if (names.size() > count) names.resize(count);
}

// The pH rules of acids (backbone end, nucleotides, ligands): trims `names` when
// the acid of template atom `ta` (atom i) gives its proton away.
void apply_acid_rules(const Scene& sc, size_t i, const Component& c, const ComponentAtom& ta,
                      std::vector<std::string>& names) {
    const std::string& name = ta.name;
    switch (acid_kind(c, ta)) {
        case Acid::Carboxyl: {
            bool side_chain = (c.name == "ASP" && (name == "OD1" || name == "OD2")) ||
                              (c.name == "GLU" && (name == "OE1" || name == "OE2"));
            float limit = name == "OXT" && c.amino_acid ? kTerminalCarboxylPh : kCarboxylPh;
            if (!side_chain && sc.ph >= limit) keep_names(names, 0);
            break;
        }
        case Acid::Phosphate: {
            // Acidic OH groups on this phosphorus that are present and not linked on.
            const ComponentAtom& p = c.atoms[ta.bonds[0].first];
            std::vector<std::string> acidic;
            for (auto [k, code] : p.bonds) {
                const ComponentAtom& o = c.atoms[k];
                if (acid_kind(c, o) != Acid::Phosphate) continue;
                auto real = find_in_group(sc, sc.group_of[i], o.name, i);
                if (!real) continue;
                bool linked = std::any_of(sc.adj[*real].begin(), sc.adj[*real].end(), [&](size_t j) {
                    return !sc.hydrogen[j] && sc.group_of[j] != sc.group_of[*real] && covalent_element(sc.element[j]);
                });
                if (!linked) acidic.push_back(o.name);
            }
            // A monoester keeps one proton between the two pKa values; a diester
            // (one acidic OH) and everything above the second pKa keep none.
            if (sc.ph >= kFirstPhosphatePh) {
                bool keep_one = sc.ph < kPhosphatePh && acidic.size() >= 2 && acidic.front() == name;
                if (!keep_one) keep_names(names, 0);
            }
            break;
        }
        case Acid::Sulfate:
            keep_names(names, 0);
            break;
        case Acid::None:
            break;
    }
}

// The names of the hydrogens heavy atom i should carry: its component's, corrected
// for links to other residues, chain starts, protonation variants and the pH.
std::vector<std::string> hydrogen_names(const Scene& sc, size_t i, const Group& g, const ComponentAtom& ta,
                                        size_t links) {
    const Component& c = *g.comp;
    const std::string& res = g.res_name;
    const std::string& name = ta.name;
    // Component neighbours absent here.
    size_t absent = 0;
    for (auto [k, code] : ta.bonds)
        if (!find_in_group(sc, sc.group_of[i], c.atoms[k].name, i)) ++absent;
    // A link takes the place of a leaving neighbour (O1 of a sugar, OXT) before it takes a hydrogen.
    size_t used = links > absent ? links - absent : 0;

    std::vector<std::string> names;
    for (size_t h : ta.hydrogens) names.push_back(c.hydrogens[h].name);
    keep_names(names, names.size() > used ? names.size() - used : 0);

    const bool backbone_n = c.amino_acid && name == "N" && c.atom("CA");
    if (backbone_n && links == 0) {
        if (g.first_polymer) {
            // Charged N-terminus: NH3+ (NH2+ for proline and other N-substituted residues).
            size_t count = ta.hydrogens.size() + 1;
            names = res == "PRO" ? std::vector<std::string>{"H2", "H3"} : std::vector<std::string>{"H1", "H2", "H3"};
            keep_names(names, count);
        } else {
            // After a gap the residue keeps its one backbone hydrogen.
            keep_names(names, ta.hydrogens.size() > 0 ? ta.hydrogens.size() - 1 : 0);
        }
    }
    // Protonation variants.
    if ((res == "HID" && name == "NE2") || (res == "HIE" && name == "ND1")) keep_names(names, 0);
    if ((res == "ASP" && (name == "OD1" || name == "OD2")) || (res == "GLU" && (name == "OE1" || name == "OE2")))
        keep_names(names, 0);
    if ((res == "CYX" || res == "CYM") && name == "SG") keep_names(names, 0);
    if (res == "LYN" && name == "NZ") names = {"HZ2", "HZ3"};
    apply_acid_rules(sc, i, c, ta, names);
    // 5'-hydroxyl of a nucleotide chain that starts without phosphate.
    if (c.nucleotide && name == "O5'" && links == 0 && !find_in_group(sc, sc.group_of[i], "P", i)) names = {"HO5'"};
    return names;
}

// The names still missing once the hydrogens atom i already has (in its
// conformer) are counted, by name and by count.
std::vector<std::string> missing_names(const Scene& sc, size_t i, const std::string& atom_name,
                                       const std::vector<std::string>& names) {
    const auto& raw = sc.raw;
    std::vector<size_t> present;
    for (size_t j : sc.adj[i])
        if (sc.hydrogen[j]) present.push_back(j);
    size_t wanted = names.size();
    if (present.size() >= wanted) return {};
    std::vector<std::string> missing;
    for (const auto& nm : names) {
        bool there = std::any_of(present.begin(), present.end(), [&](size_t h) { return raw.atom_names[h] == nm; });
        if (!there) missing.push_back(nm);
    }
    // Present hydrogens with other names still count.
    size_t need = wanted - present.size();
    if (missing.size() > need) missing.resize(need);
    while (missing.size() < need) missing.push_back("H" + atom_name + std::to_string(missing.size() + 1));
    return missing;
}

// The shape the hydrogens of atom i are built in: water, trigonal (sp2 or
// conjugated with a neighbour, also across a link), planar hydroxyl or tetrahedral.
Shape site_shape(const Scene& sc, size_t i, const Component& c, const ComponentAtom& ta, bool free_backbone_n) {
    const auto& raw = sc.raw;
    bool sp2 = unsaturated(ta);
    bool conjugated = false;
    if (!sp2 && (ta.element == "N" || ta.element == "O"))
        for (auto [k, code] : ta.bonds) {
            const ComponentAtom& nb = c.atoms[k];
            if ((nb.element == "C" || nb.element == "N") && unsaturated(nb)) conjugated = true;
        }
    // Through a link: the peptide N next to the previous residue's carbonyl.
    if (!sp2 && (ta.element == "N" || ta.element == "O"))
        for (size_t j : sc.adj[i]) {
            if (sc.hydrogen[j] || sc.group_of[j] == sc.group_of[i] || !sc.groups[sc.group_of[j]].comp) continue;
            const ComponentAtom* other = sc.groups[sc.group_of[j]].comp->atom(raw.atom_names[j]);
            if (other && (other->element == "C" || other->element == "N") && unsaturated(*other)) conjugated = true;
        }
    // The charged N-terminus and neutral or charged amines stay tetrahedral.
    if (free_backbone_n) conjugated = false;
    if (c.name == "HOH") return Shape::Water;
    if (sp2) return Shape::Trigonal;
    if (conjugated) return ta.element == "O" ? Shape::PlanarHydroxyl : Shape::Trigonal;
    return Shape::Tetrahedral;
}

// Stage 6 (per atom): the plan for one heavy atom, i.e. which hydrogens it is missing
// and the shape they are built in; nullopt for hydrogens and skipped residues.
std::optional<SitePlan> plan_site(const Scene& sc, size_t i) {
    const Group& g = sc.groups[sc.group_of[i]];
    if (sc.hydrogen[i] || g.skip) return std::nullopt;
    const Component& c = *g.comp;
    const ComponentAtom* ta = c.atom(sc.raw.atom_names[i]);
    if (!ta) return std::nullopt;
    const size_t links = count_links(sc, i);
    std::vector<std::string> missing = missing_names(sc, i, ta->name, hydrogen_names(sc, i, g, *ta, links));
    if (missing.empty()) return SitePlan{};
    SitePlan plan;
    plan.names = std::move(missing);
    const bool backbone_n = c.amino_acid && ta->name == "N" && c.atom("CA");
    plan.shape = site_shape(sc, i, c, *ta, backbone_n && links == 0);
    plan.rotor_ok = plan.shape == Shape::Tetrahedral;
    return plan;
}

// Two directions for a water that had no hydrogen, pointing at the nearest oxygens.
std::vector<V3> water_directions(const Scene& sc, size_t i) {
    const auto& raw = sc.raw;
    const V3 o = point(raw, i);
    std::vector<std::pair<double, size_t>> near;
    for (size_t j : sc.cells->query_neighbors(sc.all_points[i], sc.all_points, 3.3f)) {
        if (j == i || sc.element[j] != "O" || alt_conflict(raw, i, j)) continue;
        // Of two waters only the first points at the other (never H to H).
        const Group& other = sc.groups[sc.group_of[j]];
        if (other.comp && other.comp->name == "HOH" && j < i) continue;
        double d = norm(sub(point(raw, j), o));
        if (d > 2.4) near.emplace_back(d, j);
    }
    std::sort(near.begin(), near.end());
    std::vector<V3> out;
    const double angle = 104.52 * M_PI / 180.0;
    V3 d1 = near.empty() ? V3{0, 0, 1} : unit(sub(point(raw, near[0].second), o));
    V3 side = perpendicular(d1);
    for (size_t q = 1; q < near.size(); ++q) {
        V3 w = unit(sub(point(raw, near[q].second), o));
        V3 p = sub(w, scale(d1, dot(w, d1)));
        if (norm(p) > 0.3) {
            side = unit(p);
            break;
        }
    }
    out.push_back(d1);
    out.push_back(unit(add(scale(d1, std::cos(angle)), scale(side, std::sin(angle)))));
    return out;
}

// The real neighbours of a centre (one copy per alternate site; metal
// coordination left out), heavy atoms and present hydrogens apart.
struct Neighbours {
    std::vector<size_t> heavy, hydrogens;
};

Neighbours real_neighbours(const Scene& sc, size_t i) {
    Neighbours nb;
    for (size_t j : sc.adj[i]) {
        if (!sc.hydrogen[j] && !covalent_element(sc.element[j])) continue;  // metal coordination
        auto& list = sc.hydrogen[j] ? nb.hydrogens : nb.heavy;
        bool copy = std::any_of(list.begin(), list.end(), [&](size_t e) { return same_site(sc.raw, e, j); });
        if (!copy) list.push_back(j);
    }
    return nb;
}

// Reference for a one-neighbour centre: a neighbour of that neighbour (anchor
// `a`), the one the component bonds it to with the highest order first, taken in
// the plane of the anchor's substituents when the anchor is planar.
V3 reference_direction(const Scene& sc, size_t i, size_t a, const Group& g) {
    const auto& raw = sc.raw;
    const Component& c = *g.comp;
    V3 ref{0, 0, 0};
    std::optional<size_t> best;
    int best_order = -1;
    const ComponentAtom* anchor = g.comp->atom(raw.atom_names[a]);
    for (size_t k : sc.adj[a]) {
        if (k == i || sc.hydrogen[k]) continue;
        int order = 0;
        if (anchor && sc.group_of[k] == sc.group_of[a])
            for (auto [b, code] : anchor->bonds)
                if (c.atoms[b].name == raw.atom_names[k]) order = order_of(code);
        if (order > best_order) {
            best_order = order;
            best = k;
        }
    }
    if (best) ref = unit(sub(point(raw, *best), point(raw, a)));
    // A planar anchor (three heavy neighbours): the reference is taken in
    // the plane of its substituents, not along one of its bonds.
    std::vector<size_t> subs;
    for (size_t q : sc.adj[a])
        if (!sc.hydrogen[q] && covalent_element(sc.element[q]) &&
            std::none_of(subs.begin(), subs.end(), [&](size_t e) { return same_site(raw, e, q); }))
            subs.push_back(q);
    if (best && subs.size() == 3) {
        V3 pa = point(raw, subs[0]), pb = point(raw, subs[1]), pc = point(raw, subs[2]);
        V3 normal = unit(cross(sub(pb, pa), sub(pc, pa)));
        if (norm(normal) > 0.5) ref = unit(sub(ref, scale(normal, dot(ref, normal))));
    }
    return ref;
}

// Predicted directions of the first k named hydrogens from the component's ideal
// geometry, rotated onto the real neighbours (when two or more are known).
std::vector<std::optional<V3>> predicted_directions(const Scene& sc, size_t i, const Component& c,
                                                    const ComponentAtom& ta, const Neighbours& nb,
                                                    const std::vector<std::string>& names, size_t k) {
    const auto& raw = sc.raw;
    const V3 center = point(raw, i);
    std::vector<std::optional<V3>> predicted(k);
    std::array<geometry::FVec3, 3> real{}, ideal{};
    int used = 0;
    auto add_pair = [&](const V3& r, const std::array<float, 3>& t) {
        if (used >= 3) return;
        V3 tv = unit(sub(V3{t[0], t[1], t[2]}, V3{ta.ideal[0], ta.ideal[1], ta.ideal[2]}));
        for (int d = 0; d < 3; ++d) {
            real[used][d] = static_cast<float>(r[d]);
            ideal[used][d] = static_cast<float>(tv[d]);
        }
        ++used;
    };
    for (size_t j : nb.heavy)
        if (sc.group_of[j] == sc.group_of[i])
            if (const ComponentAtom* t = c.atom(raw.atom_names[j])) add_pair(unit(sub(point(raw, j), center)), t->ideal);
    for (size_t j : nb.hydrogens)
        for (const auto& th : c.hydrogens)
            if (th.name == raw.atom_names[j] && th.parent == c.index.at(ta.name))
                add_pair(unit(sub(point(raw, j), center)), th.ideal);
    if (used == 1 && nb.heavy.size() == 1 && sc.group_of[nb.heavy[0]] == sc.group_of[i]) {
        // The neighbour's own neighbours fix the turn about the bond.
        size_t a = nb.heavy[0];
        const ComponentAtom* anchor = c.atom(raw.atom_names[a]);
        if (anchor)
            for (auto [b, code] : anchor->bonds) {
                if (c.atoms[b].name == ta.name) continue;
                if (auto real_b = find_in_group(sc, sc.group_of[i], c.atoms[b].name, i)) {
                    add_pair(unit(sub(point(raw, *real_b), center)), c.atoms[b].ideal);
                    break;
                }
            }
    }
    if (used >= 2) {
        geometry::Mat3 r = geometry::kabsch_rotation(real, ideal);
        for (size_t m = 0; m < k; ++m)
            for (const auto& th : c.hydrogens) {
                if (th.name != names[m] || th.parent != c.index.at(ta.name)) continue;
                V3 t = unit(sub(V3{th.ideal[0], th.ideal[1], th.ideal[2]}, V3{ta.ideal[0], ta.ideal[1], ta.ideal[2]}));
                V3 p;
                for (int d = 0; d < 3; ++d) p[d] = r[d][0] * t[0] + r[d][1] * t[1] + r[d][2] * t[2];
                predicted[m] = p;
            }
    }
    return predicted;
}

// The choice of k candidates (in order) that puts the predicted hydrogens
// closest; without predictions, the first ones.
std::vector<size_t> assign_candidates(const std::vector<V3>& cands, const std::vector<std::optional<V3>>& predicted,
                                      size_t k) {
    std::vector<size_t> idx(cands.size());
    for (size_t q = 0; q < idx.size(); ++q) idx[q] = q;
    std::vector<size_t> best(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k));
    double best_score = -1e300;
    do {
        double score = 0;
        for (size_t m = 0; m < k; ++m)
            if (predicted[m]) score += dot(*predicted[m], cands[idx[m]]);
        if (score > best_score + 1e-9) {
            best_score = score;
            best.assign(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k));
        }
    } while (std::next_permutation(idx.begin(), idx.end()));
    return best;
}

struct Placement {
    std::vector<std::pair<std::string, V3>> hydrogens;
    bool rotor_ok = true;
    bool water = false;  // a water that had no hydrogen: oriented afterwards
};

// Stage 7 (per atom, in parallel): the positions of the hydrogens atom i is missing.
Placement place_site(const Scene& sc, size_t i) {
    const auto& raw = sc.raw;
    Placement out;
    auto plan = plan_site(sc, i);
    if (!plan || plan->names.empty()) return out;
    out.rotor_ok = plan->rotor_ok;
    out.water = plan->shape == Shape::Water;
    const Group& g = sc.groups[sc.group_of[i]];
    const Component& c = *g.comp;
    const ComponentAtom& ta = *c.atom(raw.atom_names[i]);
    const V3 center = point(raw, i);

    // Directions to the real neighbours, heavy first, then present hydrogens.
    const Neighbours nb = real_neighbours(sc, i);
    std::vector<V3> dirs;
    for (size_t j : nb.heavy) dirs.push_back(unit(sub(point(raw, j), center)));
    for (size_t j : nb.hydrogens) dirs.push_back(unit(sub(point(raw, j), center)));
    V3 ref{0, 0, 0};
    if (dirs.size() == 1 && !nb.heavy.empty()) ref = reference_direction(sc, i, nb.heavy[0], g);
    // No bond found to any heavy atom: the atoms the component bonds it to,
    // where present in its conformer at bonding distance, stand in.
    if (dirs.empty())
        for (auto [b, code] : ta.bonds)
            if (auto partner = find_in_group(sc, sc.group_of[i], c.atoms[b].name, i)) {
                const V3 to = sub(point(raw, *partner), center);
                const double d = norm(to);
                if (d > 0.5 && d < 2.0 && !alt_conflict(raw, i, *partner)) dirs.push_back(scale(to, 1.0 / d));
            }
    for (size_t m : sc.metals) {
        if (alt_conflict(raw, i, m)) continue;
        const V3 to = sub(point(raw, m), center);
        const double d = norm(to);
        if (d > 0.5 && d <= kMetalContact) dirs.push_back(scale(to, 1.0 / d));
    }
    // An atom cut off from the rest of its residue (a bare CA trace): nothing
    // fixes where its hydrogens point, so none is placed.
    if (dirs.empty() && plan->shape != Shape::Water && c.atoms.size() > 1) return out;
    std::vector<V3> cands = plan->shape == Shape::Water && dirs.empty() && sc.cells
                                ? water_directions(sc, i)
                                : candidate_directions(dirs, ref, plan->shape);
    // A thiol hydrogen stands at 96 degrees from its carbon, not tetrahedral.
    if (ta.element == "S" && nb.heavy.size() == 1 && dirs.size() == 1 && plan->shape == Shape::Tetrahedral)
        for (V3& u : cands) {
            const V3 along = dirs[0];
            V3 side = sub(u, scale(along, dot(u, along)));
            if (norm(side) < 1e-6) continue;
            u = unit(add(scale(along, std::cos(kThiol)), scale(unit(side), std::sin(kThiol))));
        }
    std::erase_if(cands, [&](const V3& u) {
        const V3 h = add(center, u);
        return std::any_of(sc.metals.begin(), sc.metals.end(), [&](size_t m) {
            return !alt_conflict(raw, i, m) && norm(sub(point(raw, m), h)) < kMetalClearance;
        });
    });
    if (cands.empty()) return out;
    const size_t k = std::min(plan->names.size(), cands.size());

    const std::vector<std::optional<V3>> predicted = predicted_directions(sc, i, c, ta, nb, plan->names, k);
    std::vector<size_t> best = assign_candidates(cands, predicted, k);
    // Arginine: HH11 and HH21 are the hydrogens cis to NE, as deposited entries name them.
    if (c.name == "ARG" && k == 2 && (ta.name == "NH1" || ta.name == "NH2") && nb.heavy.size() == 1) {
        auto ne = find_in_group(sc, sc.group_of[i], "NE", i);
        if (ne && plan->names[0].size() == 4 && plan->names[0][3] == '1') {
            V3 cz = point(raw, nb.heavy[0]);
            V3 to_ne = sub(point(raw, *ne), cz);
            if (dot(cands[best[0]], to_ne) < dot(cands[best[1]], to_ne)) std::swap(best[0], best[1]);
        }
    }
    const double length = bond_length(ta.element, plan->shape == Shape::Trigonal);
    const double water_length = 0.9572;
    for (size_t m = 0; m < k; ++m) {
        double l = plan->shape == Shape::Water ? water_length : length;
        out.hydrogens.emplace_back(plan->names[m], add(center, scale(cands[best[m]], l)));
    }
    return out;
}

// Stage 8: waters, one after the other. Of a set of orientations (the first
// hydrogen towards each nearby oxygen or nitrogen or along a fixed grid, the second
// turned about it in 30-degree steps) the one with the best hydrogen bonds and no
// close contact to hydrogens placed so far.
void orient_waters(const Scene& sc, std::vector<Placement>& placements) {
    if (!sc.cells) return;
    const auto& raw = sc.raw;
    const size_t n = sc.n;
    std::unordered_map<size_t, std::vector<V3>> hydrogens_of;
    for (size_t i = 0; i < n; ++i)
        if (!placements[i].water)
            for (const auto& [name, h] : placements[i].hydrogens) hydrogens_of[i].push_back(h);
    std::vector<V3> grid;
    for (int a = -1; a <= 1; ++a)
        for (int b = -1; b <= 1; ++b)
            for (int c = -1; c <= 1; ++c)
                if (a || b || c) grid.push_back(unit(V3{double(a), double(b), double(c)}));
    const double angle = 104.52 * M_PI / 180.0, length = 0.9572;
    for (size_t i = 0; i < n; ++i) {
        auto& pl = placements[i];
        if (!pl.water || pl.hydrogens.size() != 2) continue;
        const V3 o = point(raw, i);
        std::vector<size_t> near = sc.cells->query_neighbors(sc.all_points[i], sc.all_points, 3.4f);
        std::vector<V3> hs, acceptors, near_metals;
        for (size_t j : near) {
            if (j == i || alt_conflict(raw, i, j)) continue;
            if (!sc.hydrogen[j] && !covalent_element(sc.element[j]) && !sc.element[j].empty())
                near_metals.push_back(point(raw, j));
            if (sc.hydrogen[j]) hs.push_back(point(raw, j));
            else if (sc.element[j] == "O" || sc.element[j] == "N") acceptors.push_back(point(raw, j));
            if (auto it = hydrogens_of.find(j); it != hydrogens_of.end())
                hs.insert(hs.end(), it->second.begin(), it->second.end());
        }
        auto score = [&](const V3& h) {
            double sc_ = 0;
            for (const V3& x : hs) {
                double r = norm(sub(h, x));
                if (r < 2.0) sc_ += 10.0 * (2.0 - r);
            }
            for (const V3& x : acceptors) {
                double r = norm(sub(h, x));
                if (r < 1.6) sc_ += 10.0 * (1.6 - r);
                else if (r < 2.4) sc_ -= 1.0;
            }
            // A water bound to a metal turns its hydrogens away from it.
            for (const V3& x : near_metals) {
                double r = norm(sub(h, x));
                if (r < 2.4) sc_ += 100.0 * (2.4 - r);
            }
            return sc_;
        };
        std::vector<V3> firsts = grid;
        for (const V3& x : acceptors) firsts.push_back(unit(sub(x, o)));
        double best = 1e300;
        V3 b1{}, b2{};
        for (const V3& d1 : firsts) {
            double s1 = score(add(o, scale(d1, length)));
            V3 y = perpendicular(d1), z = cross(d1, y);
            for (int step = 0; step < 12; ++step) {
                double phi = step * M_PI / 6;
                V3 d2 = unit(add(scale(d1, std::cos(angle)),
                                 scale(add(scale(y, std::cos(phi)), scale(z, std::sin(phi))), std::sin(angle))));
                double total = s1 + score(add(o, scale(d2, length)));
                if (total < best - 1e-9) {
                    best = total;
                    b1 = d1;
                    b2 = d2;
                }
            }
        }
        pl.hydrogens[0].second = add(o, scale(b1, length));
        pl.hydrogens[1].second = add(o, scale(b2, length));
        hydrogens_of[i] = {pl.hydrogens[0].second, pl.hydrogens[1].second};
    }
}

// Stage 9: the placed hydrogens appended to the atom table (each after the atoms
// read, in the order of its heavy atom), with their bonds and residue counts.
size_t append_hydrogens(core::processing::ProcessedStructure& s, BondList& bonds,
                        const std::vector<Placement>& placements) {
    auto& raw = s.raw;
    const size_t n = raw.num_atoms;
    size_t next = n;
    std::vector<core::AtomRecord> records;
    std::vector<uint8_t> kinds;
    BondList new_bonds;
    for (size_t i = 0; i < n; ++i) {
        for (const auto& [name, h] : placements[i].hydrogens) {
            core::AtomRecord r;
            r.atom_name = name;
            r.element.assign(1, 'H');
            r.x = static_cast<float>(h[0]);
            r.y = static_cast<float>(h[1]);
            r.z = static_cast<float>(h[2]);
            r.occupancy = raw.occupancy.size() > i ? raw.occupancy[i] : 1.0f;
            r.serial = static_cast<int32_t>(next + 1);
            r.res_name = raw.res_names[i];
            r.chain_id = raw.chain_ids[i];
            r.res_id = raw.res_ids[i];
            r.insertion_code = raw.insertion_codes[i];
            r.alt_loc = raw.alt_locs[i];
            r.b_factor = raw.b_factors[i];
            r.is_hetatm = raw.is_hetatm[i];
            records.push_back(std::move(r));
            kinds.push_back(i < s.atom_kinds.size() ? s.atom_kinds[i] : uint8_t{core::processing::kPolymer});
            new_bonds.emplace_back(i, next);
            ++next;
        }
    }
    LOG_DEBUG(kLog, "add_hydrogens: ", records.size(), " hydrogens to add");
    size_t total = n + records.size();
    raw.reserve(total);
    // Residue records grow by the hydrogens of their own atoms.
    std::map<std::tuple<std::string, int32_t, char32_t>, size_t> per_residue;
    for (const auto& r : records) ++per_residue[{r.chain_id, r.res_id, r.insertion_code}];
    for (auto& r : records) core::add_atom(raw, std::move(r));
    pad(raw.charges, total, 0.0f);
    pad(raw.radii, total, 1.2f);
    pad(raw.sigmas, total, 3.5f);
    pad(raw.epsilons, total, 0.1f);
    s.atom_kinds.insert(s.atom_kinds.end(), kinds.begin(), kinds.end());
    for (auto& res : s.residues) {
        auto it = per_residue.find({res.chain_id, res.res_id, res.insertion_code});
        if (it != per_residue.end()) res.atom_count += it->second;
    }
    bonds.insert(bonds.end(), new_bonds.begin(), new_bonds.end());
    return total - n;
}

}  // namespace

size_t add_hydrogens(core::processing::ProcessedStructure& s, BondList& bonds, float ph) {
    LOG_DEBUG(kLog, "add_hydrogens: starting with ", s.raw.num_atoms, " atoms, ", bonds.size(), " bonds");
    Scene sc(s.raw, ph);
    read_atoms(sc, bonds);
    group_residues(sc);
    skip_unknown_residues(sc);
    mark_chain_starts(sc);
    index_waters(sc);
    std::vector<Placement> placements = util::parallel_map(sc.n, [&](size_t i) { return place_site(sc, i); });
    orient_waters(sc, placements);
    const size_t added = append_hydrogens(s, bonds, placements);
    LOG_DEBUG(kLog, "Added ", added, " hydrogens in parallel");
    return added;
}

namespace {
// Centres whose new hydrogens may turn: tetrahedral centres with one heavy
// neighbour whose hydrogens were all added here (hydrogens read from the file
// stay where they are).
std::vector<uint8_t> rotor_mask(const core::RawAtomData& raw, size_t first_new, const BondList& bonds) {
    const size_t n = raw.num_atoms;
    std::vector<uint8_t> mask(n, 1);
    std::vector<std::vector<size_t>> adj(n);
    for (auto [a, b] : bonds) {
        if (a >= n || b >= n) continue;
        adj[a].push_back(b);
        adj[b].push_back(a);
    }
    for (size_t i = 0; i < n; ++i) {
        for (size_t j : adj[i])
            if (j < first_new && core::is_hydrogen(raw.elements[j])) mask[i] = 0;
    }
    return mask;
}
}  // namespace

HydrogenResult add_hydrogens_with_relax(core::processing::ProcessedStructure& s, BondList& bonds, bool relax,
                                        std::optional<size_t> max_iterations, float ph) {
    HydrogenResult out;
    const size_t first_new = s.raw.num_atoms;
    out.added = add_hydrogens(s, bonds, ph);
    if (!relax || out.added == 0) return out;
    auto& raw = s.raw;
    std::vector<Point3> coords(raw.num_atoms);
    for (size_t i = 0; i < raw.num_atoms; ++i) coords[i] = {raw.coords[3 * i], raw.coords[3 * i + 1], raw.coords[3 * i + 2]};
    RelaxSettings settings;
    settings.max_iterations = max_iterations;
    BondList same_conformer;
    same_conformer.reserve(bonds.size());
    for (const auto& b : bonds)
        if (!alt_conflict(raw, b.first, b.second)) same_conformer.push_back(b);
    // Rotors: centres whose hydrogens are all new and whose group is not conjugated.
    std::vector<uint8_t> movable = rotor_mask(raw, first_new, same_conformer);
    {
        // Conjugated centres (planar NH2, aromatic and acid OH) are recognised from
        // the hydrogen's position: in the plane of the neighbour's other bonds.
        std::vector<std::vector<size_t>> adj(raw.num_atoms);
        for (auto [a, b] : same_conformer) {
            adj[a].push_back(b);
            adj[b].push_back(a);
        }
        for (size_t i = 0; i < first_new; ++i) {
            if (!movable[i]) continue;
            const Component* c = find_component(parent_component(raw.res_names[i]));
            const ComponentAtom* ta = c ? c->atom(raw.atom_names[i]) : nullptr;
            if (!ta) continue;
            if (unsaturated(*ta)) {
                movable[i] = 0;
                continue;
            }
            bool n_terminal = c->amino_acid && ta->name == "N";
            if ((ta->element == "N" || ta->element == "O") && !n_terminal)
                for (auto [k, code] : ta->bonds) {
                    const ComponentAtom& nb = c->atoms[k];
                    if ((nb.element == "C" || nb.element == "N") && unsaturated(nb)) movable[i] = 0;
                }
        }
    }
    RelaxResult r = relax_hydrogens(coords, raw.elements, raw.charges ? &*raw.charges : nullptr, same_conformer,
                                    settings, &raw.alt_locs, &movable);
    for (size_t i = 0; i < raw.num_atoms; ++i)
        for (int k = 0; k < 3; ++k) raw.coords[3 * i + k] = coords[i][k];
    out.iterations = r.iterations;
    out.energy = r.energy;
    char energy[64];
    std::snprintf(energy, sizeof energy, "%.2f", static_cast<double>(r.energy));
    LOG_INFO(kLog, "Relaxed ", out.added, " hydrogen positions in ", r.iterations, " iterations (energy: ", energy, ")");
    return out;
}

}  // namespace kalvane::prep
