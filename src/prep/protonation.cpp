#include "prep/protonation.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "util/log.hpp"

namespace kalvane::prep {
namespace {

using geometry::Point;

bool upper_is(const std::string& element, char a, char b = 0) {
    auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (b == 0) return element.size() == 1 && up(element[0]) == a;
    return element.size() == 2 && up(element[0]) == a && up(element[1]) == b;
}

Point sub(const Point& a, const Point& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
float dot(const Point& a, const Point& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Trial hydrogen on ring nitrogen `n`, pointing away from its two ring neighbours.
Point trial_hydrogen(const Point& n, const Point& a, const Point& b) {
    Point u = sub(n, a), v = sub(n, b);
    Point s{u[0] + v[0], u[1] + v[1], u[2] + v[2]};
    float len = std::sqrt(dot(s, s));
    if (len > 0.0f) s = {s[0] / len, s[1] / len, s[2] / len};
    return {n[0] + kTrialNHLength * s[0], n[1] + kTrialNHLength * s[1], n[2] + kTrialNHLength * s[2]};
}

// Longest nitrogen-metal distance read as coordination (Zn-N and Fe-N are
// 2.0-2.2 Å; the next ring atom lies farther than 2.8 Å).
constexpr float kMetalBondMax = 2.6f;

bool is_metal(const std::string& element) {
    // A table of element symbols by their two upper-case letters (a blank second
    // letter for one-letter symbols): this runs once for every atom of every model.
    static const auto kTable = [] {
        std::array<bool, 26 * 27> t{};
        for (const char* m : {"LI", "NA", "K",  "MG", "CA", "MN", "FE", "CO", "NI", "CU", "ZN", "CD", "HG", "PT",
                              "PD", "IR", "RU", "RH", "AG", "AU", "MO", "W",  "V",  "CR", "SR", "BA", "CS", "RB",
                              "AL", "GA", "OS", "RE", "TB", "GD", "EU", "LA", "YB", "SM", "PB", "TL", "SB", "BE"})
            t[(m[0] - 'A') * 27 + (m[1] ? m[1] - 'A' + 1 : 0)] = true;
        return t;
    }();
    auto letter = [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' : (c >= 'A' && c <= 'Z' ? c - 'A' : -1); };
    if (element.empty() || element.size() > 2) return false;
    const int a = letter(element[0]);
    const int b = element.size() == 2 ? letter(element[1]) : -1;
    if (a < 0 || (element.size() == 2 && b < 0)) return false;
    return kTable[a * 27 + b + 1];
}

// Within `cutoff` (inclusive) of p: the test the cell list applies, same arithmetic.
bool within(const Point& p, const Point& q, float cutoff) {
    const float ddx = q[0] - p[0], ddy = q[1] - p[1], ddz = q[2] - p[2];
    return (ddx * ddx + ddy * ddy) + ddz * ddz <= cutoff * cutoff;
}

// Whether a hydrogen from donor d at h points at acceptor a closely enough:
// the angle between d->h and d->a below the limit.
bool points_at(const Point& d, const Point& h, const Point& a) {
    Point v = sub(h, d);
    float v2 = dot(v, v);
    Point w = sub(a, d);
    float w2 = dot(w, w);
    if (!(v2 > 0.0f && w2 > 0.0f)) return false;
    float c = std::clamp(dot(w, v) / (std::sqrt(w2) * std::sqrt(v2)), -1.0f, 1.0f);
    return std::acos(c) < kHBondMaxAngle;
}

// check_h_bond over a list of the structure's N and O atoms: a structure has
// few titratable sites to test, so scanning the acceptors for each is cheaper
// than indexing every atom in cells first. The same pairs pass, so the same answer.
// Many histidines to test: the acceptors are indexed in cells (by position in
// `acceptors`) instead.
bool h_bond_to_acceptor(const Point& d, const Point& h, const std::vector<Point>& coords,
                        const std::vector<size_t>& acceptors, const geometry::CellList* cells,
                        const std::vector<Point>& acceptor_coords, size_t start, size_t count) {
    std::vector<size_t> near;
    if (cells) {
        cells->query_neighbors(d, acceptor_coords, kHBondSearchRadius, near);
        for (size_t& k : near) k = acceptors[k];
    }
    for (size_t j : cells ? near : acceptors) {
        if (j >= start && j < start + count) continue;
        if (within(d, coords[j], kHBondSearchRadius) && points_at(d, h, coords[j])) return true;
    }
    return false;
}

}  // namespace

bool check_h_bond(const Point& d, const Point& h, const geometry::CellList& cells, const std::vector<Point>& coords,
                  const std::vector<std::string>& elements, size_t start, size_t count) {
    for (size_t j : cells.query_neighbors(d, coords, kHBondSearchRadius)) {
        if (j >= start && j < start + count) continue;
        const std::string& el = j < elements.size() ? elements[j] : std::string();
        if (!upper_is(el, 'N') && !upper_is(el, 'O')) continue;
        if (points_at(d, h, coords[j])) return true;
    }
    return false;
}

void determine_protonation_states(core::processing::ProcessedStructure& s, float ph) {
    auto titratable = [](const std::string& n) {
        return n == "HIS" || n == "CYS" || n == "ASP" || n == "GLU" || n == "LYS";
    };
    if (std::none_of(s.residues.begin(), s.residues.end(), [&](const auto& r) { return titratable(r.res_name); }))
        return;

    const std::vector<Point> coords = s.extract_all_coords();
    const auto& names = s.raw.atom_names;
    const auto& elements = s.raw.elements;
    // The atoms the tests below can involve: acceptors (N, O) and sulfur.
    std::vector<size_t> acceptors, sulfurs;
    for (size_t j = 0; j < coords.size() && j < elements.size(); ++j) {
        if (upper_is(elements[j], 'N') || upper_is(elements[j], 'O')) acceptors.push_back(j);
        else if (upper_is(elements[j], 'S')) sulfurs.push_back(j);
    }
    const size_t his = static_cast<size_t>(
        std::count_if(s.residues.begin(), s.residues.end(), [](const auto& r) { return r.res_name == "HIS"; }));
    std::vector<Point> acceptor_coords;
    std::optional<geometry::CellList> acceptor_cells;
    if (his > 16) {
        for (size_t j : acceptors) acceptor_coords.push_back(coords[j]);
        acceptor_cells.emplace(acceptor_coords, kProtonationCellSize);
    }
    const geometry::CellList* cells = acceptor_cells ? &*acceptor_cells : nullptr;
    const char* default_his = ph <= 6.5f ? "HIP" : "HIE";
    // Metal atoms (zinc, heme iron...): a ring nitrogen that binds one carries no hydrogen.
    std::vector<size_t> metals;
    for (size_t j = 0; j < coords.size() && j < elements.size(); ++j)
        if (is_metal(elements[j])) metals.push_back(j);
    auto binds_metal = [&](size_t atom) {
        for (size_t m : metals)
            if (within(coords[atom], coords[m], kMetalBondMax)) return true;
        return false;
    };

    std::vector<std::pair<size_t, const char*>> renames;
    for (size_t r = 0; r < s.residues.size(); ++r) {
        const auto& res = s.residues[r];
        const size_t start = res.atom_start, end = res.atom_start + res.atom_count;
        const std::string& name = res.res_name;
        // Hydrogens the file gives decide the state; the pH only decides for
        // residues that come without any.
        bool has_h = false;
        auto has = [&](std::initializer_list<const char*> wanted) {
            for (size_t a = start; a < end; ++a)
                for (const char* w : wanted)
                    if (names[a] == w) return true;
            return false;
        };
        for (size_t a = start; a < end && !has_h; ++a) has_h = upper_is(elements[a], 'H') || upper_is(elements[a], 'D');
        if (name == "ASP") {
            if (has_h ? has({"HD1", "HD2"}) : ph < 4.4f) renames.emplace_back(r, "ASH");
        } else if (name == "GLU") {
            if (has_h ? has({"HE1", "HE2"}) : ph < 4.4f) renames.emplace_back(r, "GLH");
        } else if (name == "LYS") {
            size_t hz = 0;
            for (size_t a = start; a < end; ++a)
                if (names[a] == "HZ1" || names[a] == "HZ2" || names[a] == "HZ3") ++hz;
            if (has_h && hz > 0 ? hz == 2 : ph > 10.5f) renames.emplace_back(r, "LYN");
        } else if (name == "CYS") {
            if (has_h && has({"HG"})) continue;  // a thiol, whatever sulfur is near
            std::optional<size_t> sg;
            for (size_t a = start; a < end && !sg; ++a)
                if (names[a] == "SG") sg = a;
            if (!sg) continue;
            for (size_t j : sulfurs) {
                if (j >= start && j < end) continue;
                if (!within(coords[*sg], coords[j], kDisulfideSearchRadius)) continue;
                Point d = sub(coords[j], coords[*sg]);
                if (dot(d, d) < kDisulfideMaxDist2) {
                    renames.emplace_back(r, "CYX");
                    break;
                }
            }
        } else if (name == "HIS") {
            std::optional<size_t> cg, nd1, cd2, ce1, ne2;
            bool hd1 = false, he2 = false;
            for (size_t a = start; a < end; ++a) {
                const std::string& n = names[a];
                if (n == "CG") cg = a;
                else if (n == "ND1") nd1 = a;
                else if (n == "CD2") cd2 = a;
                else if (n == "CE1") ce1 = a;
                else if (n == "NE2") ne2 = a;
                else if (n == "HD1") hd1 = true;
                else if (n == "HE2") he2 = true;
            }
            const char* chosen;
            if (hd1 || he2) {
                chosen = hd1 && he2 ? "HIP" : (hd1 ? "HID" : "HIE");
            } else if (!cg || !nd1 || !cd2 || !ce1 || !ne2) {
                chosen = default_his;
            } else if (binds_metal(*nd1) != binds_metal(*ne2)) {
                // The hydrogen goes on the nitrogen that does not bind the metal, at any pH.
                chosen = binds_metal(*nd1) ? "HIE" : "HID";
            } else if (ph <= 6.5f) {
                chosen = "HIP";
            } else {
                Point h_delta = trial_hydrogen(coords[*nd1], coords[*cg], coords[*ce1]);
                Point h_eps = trial_hydrogen(coords[*ne2], coords[*cd2], coords[*ce1]);
                bool a = h_bond_to_acceptor(coords[*nd1], h_delta, coords, acceptors, cells, acceptor_coords, start, res.atom_count);
                bool b = h_bond_to_acceptor(coords[*ne2], h_eps, coords, acceptors, cells, acceptor_coords, start, res.atom_count);
                chosen = a && !b ? "HID" : "HIE";
            }
            renames.emplace_back(r, chosen);
        }
    }
    for (auto [r, new_name] : renames) {
        auto& res = s.residues[r];
        res.res_name = new_name;
        for (size_t a = res.atom_start; a < res.atom_start + res.atom_count; ++a) s.raw.res_names[a] = new_name;
    }
    if (!renames.empty())
        LOG_DEBUG("kalvane::prep::protonation", "Normalized ", renames.size(), " titratable residues based on pH ", ph);
}

}  // namespace kalvane::prep
