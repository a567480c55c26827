#include "gaff/gaff2_typer.hpp"

#include <algorithm>
#include <array>

#include "util/error.hpp"

namespace kalvane::gaff {
namespace {

enum Z : uint8_t { H = 1, C = 6, N = 7, O = 8, F = 9, P = 15, S = 16, Cl = 17, Br = 35, I = 53 };

constexpr size_t kMaxRing = 9;

// Ring classes of an atom, one bit each: pure aromatic (benzene, pyridine), planar with
// two or more ring double bonds (pyrrole, imidazole), planar with exocyclic double
// bonds (uracil, quinones), other rings with sp2 atoms, rings of sp3 carbons only.
enum RingClass : uint8_t { AR1 = 1, AR2 = 2, AR3 = 4, AR4 = 8, AR5 = 16 };

struct Edge {
    uint32_t to;
    uint8_t order;
    uint32_t bond;
};

struct Graph {
    const ChemMolecule& mol;
    std::vector<std::vector<Edge>> adj;
    std::vector<std::vector<uint32_t>> rings;  // simple cycles of 3..kMaxRing atoms
    std::vector<uint16_t> ring_sizes;          // bit k: in a ring of k atoms
    std::vector<uint8_t> ring_class;           // RingClass bits
    std::vector<uint8_t> ring_bond;            // bond lies in a ring
    std::vector<uint8_t> bond_aromatic;        // bond lies in a pure aromatic ring
    std::vector<uint8_t> bond_delocalised;     // carboxylate-like C-O and N-O bonds

    explicit Graph(const ChemMolecule& m) : mol(m) {}
    uint8_t z(uint32_t i) const { return mol.atomic_numbers[i]; }
    int charge(uint32_t i) const { return mol.formal_charges.empty() ? 0 : mol.formal_charges[i]; }
    size_t degree(uint32_t i) const { return adj[i].size(); }
    size_t hydrogens(uint32_t i) const {
        return static_cast<size_t>(std::count_if(adj[i].begin(), adj[i].end(), [&](const Edge& e) { return z(e.to) == H; }));
    }
    bool in_ring(uint32_t i) const { return ring_sizes[i] != 0; }
    bool in_ring_of(uint32_t i, size_t k) const { return (ring_sizes[i] >> k) & 1u; }
    int count_order(uint32_t i, uint8_t order) const {
        int n = 0;
        for (const Edge& e : adj[i]) n += e.order == order;
        return n;
    }
};

// ------------------------------------------------------------------ rings
void find_rings(Graph& g) {
    const size_t n = g.adj.size();
    g.ring_sizes.assign(n, 0);
    // Every simple cycle through atoms of index >= its smallest member, found once by
    // walking from that smallest atom to a larger neighbour first (the walk back closes
    // through a neighbour larger than the second atom).
    std::vector<uint32_t> path;
    std::vector<uint8_t> on_path(n, 0);
    constexpr size_t kMaxRings = 4096;  // a guard against cages; drug-like molecules have a handful
    auto walk = [&](auto&& self, uint32_t start, uint32_t at) -> void {
        if (g.rings.size() >= kMaxRings) return;
        for (const Edge& e : g.adj[at]) {
            const uint32_t next = e.to;
            if (next == start && path.size() >= 3 && path[1] < at) {
                g.rings.push_back(path);
                continue;
            }
            if (next <= start || on_path[next] || path.size() >= kMaxRing || g.z(next) == H) continue;
            path.push_back(next);
            on_path[next] = 1;
            self(self, start, next);
            on_path[next] = 0;
            path.pop_back();
        }
    };
    for (uint32_t s = 0; s < n; ++s) {
        if (g.z(s) == H) continue;
        path.assign(1, s);
        on_path[s] = 1;
        walk(walk, s, s);
        on_path[s] = 0;
    }
    g.ring_bond.assign(g.mol.bonds.size(), 0);
    for (const auto& ring : g.rings) {
        for (uint32_t a : ring) g.ring_sizes[a] |= static_cast<uint16_t>(1u << ring.size());
        for (size_t i = 0; i < ring.size(); ++i)
            for (const Edge& e : g.adj[ring[i]])
                if (e.to == ring[(i + 1) % ring.size()]) g.ring_bond[e.bond] = 1;
    }
}

// An atom that can take part in a planar conjugated ring.
bool planar_ring_atom(const Graph& g, uint32_t i) {
    const size_t k = g.degree(i);
    switch (g.z(i)) {
        case C: return k == 3 || (k == 2 && g.count_order(i, 3) == 0 && g.count_order(i, 2) > 0);
        case N: return k == 2 || (k == 3 && g.count_order(i, 2) <= 1);
        case O: case S: return k == 2;
        case P: return k == 2 || k == 3;
        default: return false;
    }
}

bool amide_like(const Graph& g, uint32_t i);

// A six-membered ring candidate for pure aromaticity: sp2 carbons and two-connected
// (or pyridinium) nitrogens, each with one double bond, and that one inside a ring (so that the ring
// or a fused neighbour holds it whatever Kekulé structure was given; a ring C=O or an
// exocyclic C=C disqualifies).
bool aromatic_candidate_atom(const Graph& g, uint32_t i) {
    const size_t k = g.degree(i);
    if (g.count_order(i, 2) != 1) return false;
    // A three-connected nitrogen counts when positive (pyridinium) and not acylated.
    const bool n_plus = g.z(i) == N && k == 3 && g.charge(i) > 0 && !amide_like(g, i);
    if (!((g.z(i) == C && k == 3) || (g.z(i) == N && k == 2) || n_plus)) return false;
    for (const Edge& e : g.adj[i])
        if (e.order == 2 && !g.ring_bond[e.bond]) return false;
    return true;
}

void classify_rings(Graph& g) {
    const size_t n = g.adj.size();
    g.ring_class.assign(n, 0);
    g.bond_aromatic.assign(g.mol.bonds.size(), 0);
    // Pure aromatic rings: six candidate atoms.
    std::vector<uint8_t> candidate_ring(g.rings.size(), 0);
    for (size_t r = 0; r < g.rings.size(); ++r) {
        const auto& ring = g.rings[r];
        if (ring.size() != 6) continue;
        if (!std::all_of(ring.begin(), ring.end(), [&](uint32_t a) { return aromatic_candidate_atom(g, a); })) continue;
        candidate_ring[r] = 1;
    }
    for (size_t r = 0; r < g.rings.size(); ++r)
        if (candidate_ring[r])
            for (uint32_t a : g.rings[r]) g.ring_class[a] |= AR1;
    for (size_t r = 0; r < g.rings.size(); ++r) {
        if (!candidate_ring[r]) continue;
        const auto& ring = g.rings[r];
        for (size_t i = 0; i < ring.size(); ++i) {
            const uint32_t a = ring[i], b = ring[(i + 1) % ring.size()];
            for (const Edge& e : g.adj[a])
                if (e.to == b) g.bond_aromatic[e.bond] = 1;
        }
    }
    // The other rings.
    for (size_t r = 0; r < g.rings.size(); ++r) {
        if (candidate_ring[r]) continue;
        const auto& ring = g.rings[r];
        auto member = [&](uint32_t a) { return std::find(ring.begin(), ring.end(), a) != ring.end(); };
        const bool all_sp3_carbon = std::all_of(ring.begin(), ring.end(), [&](uint32_t a) {
            return g.z(a) == C && g.degree(a) == 4;
        });
        uint8_t cls;
        if (all_sp3_carbon) {
            cls = AR5;
        } else if (std::all_of(ring.begin(), ring.end(), [&](uint32_t a) { return planar_ring_atom(g, a); })) {
            int inner_double = 0, outer_double = 0;
            for (uint32_t a : ring)
                for (const Edge& e : g.adj[a])
                    if (e.order == 2) (member(e.to) ? inner_double : outer_double) += 1;
            inner_double /= 2;  // each ring double bond was seen from both ends
            if (outer_double > 0)
                cls = AR3;
            else if (inner_double >= 2)
                cls = AR2;
            else
                cls = AR4;
        } else {
            cls = AR4;
        }
        for (uint32_t a : ring)
            if (!(g.ring_class[a] & AR1)) g.ring_class[a] |= cls;
    }
}

// Carboxylates, nitro groups and the like: the two terminal oxygens of one atom share
// their bonds.
void find_delocalised(Graph& g) {
    g.bond_delocalised.assign(g.mol.bonds.size(), 0);
    for (uint32_t i = 0; i < g.adj.size(); ++i) {
        if (g.z(i) != C && g.z(i) != N) continue;
        std::vector<uint32_t> terminal;
        for (const Edge& e : g.adj[i])
            if ((g.z(e.to) == O || g.z(e.to) == S) && g.degree(e.to) == 1) terminal.push_back(e.bond);
        if (terminal.size() >= 2)
            for (uint32_t b : terminal) g.bond_delocalised[b] = 1;
    }
}

// ------------------------------------------------------------------ bond classes
// Single including aromatic single and delocalised; double including aromatic double.
bool is_sb(const Graph& g, const Edge& e) { return e.order == 1 || g.bond_delocalised[e.bond]; }
bool is_db(const Graph& g, const Edge& e) { return e.order == 2 && !g.bond_delocalised[e.bond]; }
// Pure single / pure double: not in a pure aromatic ring, not delocalised.
bool is_SB(const Graph& g, const Edge& e) { return e.order == 1 && !g.bond_aromatic[e.bond] && !g.bond_delocalised[e.bond]; }
bool is_DB(const Graph& g, const Edge& e) { return e.order == 2 && !g.bond_aromatic[e.bond] && !g.bond_delocalised[e.bond]; }

bool has_sb_and_db(const Graph& g, uint32_t i) {
    bool sb = false, db = false;
    for (const Edge& e : g.adj[i]) {
        sb |= is_sb(g, e);
        db |= is_db(g, e);
    }
    return sb && db;
}
bool has_db(const Graph& g, uint32_t i) {
    return std::any_of(g.adj[i].begin(), g.adj[i].end(), [&](const Edge& e) { return is_db(g, e); });
}
bool has_DB(const Graph& g, uint32_t i) {
    return std::any_of(g.adj[i].begin(), g.adj[i].end(), [&](const Edge& e) { return is_DB(g, e); });
}

bool is_xb(uint8_t z) { return z == N || z == P; }
bool is_xd(uint8_t z) { return z == S || z == P; }
bool is_xa(uint8_t z) { return z == O || z == S; }

// A neighbour through which the atom is conjugated: a three-connected carbon, a
// two-connected carbon or nitrogen/phosphorus, or a three/four-connected S/P carrying a
// double bond. `pure` asks for a pure single bond to it (chain conjugation), otherwise
// any single bond (ring conjugation).
bool conjugated_through_single(const Graph& g, uint32_t i, bool pure, bool allow_sp_carbon, bool allow_n1) {
    for (const Edge& e : g.adj[i]) {
        if (!(pure ? is_SB(g, e) : is_sb(g, e))) continue;
        const uint32_t j = e.to;
        const uint8_t zj = g.z(j);
        const size_t kj = g.degree(j);
        if (zj == C && kj == 3) return true;
        if (zj == C && kj == 2 && allow_sp_carbon) return true;
        if (zj == N && kj == 1 && allow_n1) return true;
        if (is_xb(zj) && kj == 2) return true;
        if (is_xd(zj) && (kj == 3 || kj == 4) && has_db(g, j)) return true;
    }
    return false;
}

// Ring conjugation of an sp2 atom in a planar non-aromatic ring: a neighbour pair
// (X)(Y) of conjugated atoms, or a single bond to one.
bool ring_conjugated(const Graph& g, uint32_t i) {
    auto conj = [&](uint32_t j) {
        const uint8_t zj = g.z(j);
        const size_t kj = g.degree(j);
        return (zj == C && (kj == 3 || kj == 2)) || (is_xb(zj) && kj == 2);
    };
    for (const Edge& e : g.adj[i]) {
        if (!conj(e.to)) continue;
        for (const Edge& f : g.adj[e.to])
            if (f.to != i && conj(f.to)) return true;
    }
    return conjugated_through_single(g, i, false, false, false);
}

// Electron-withdrawing neighbours of the atom a hydrogen sits on.
int withdrawing_neighbours(const Graph& g, uint32_t i) {
    int n = 0;
    for (const Edge& e : g.adj[i]) {
        const uint8_t z = g.z(e.to);
        n += z == N || z == O || z == F || z == Cl || z == Br || z == I || z == S;
    }
    return n;
}

bool ring_class_any(const Graph& g, uint32_t i, uint8_t mask) { return (g.ring_class[i] & mask) != 0; }

// ------------------------------------------------------------------ per element
std::string carbon_type(const Graph& g, uint32_t i) {
    const size_t k = g.degree(i);
    if (k == 4) {
        if (g.in_ring_of(i, 3)) return "cx";
        if (g.in_ring_of(i, 4)) return "cy";
        if (g.in_ring_of(i, 5)) return "c5";
        if (g.in_ring_of(i, 6)) return "c6";
        return "c3";
    }
    if (k == 3) {
        bool s1 = false, xa1 = false;
        int n3 = 0;
        for (const Edge& e : g.adj[i]) {
            const uint8_t zj = g.z(e.to);
            if (g.degree(e.to) == 1 && zj == S) s1 = true;
            if (g.degree(e.to) == 1 && is_xa(zj)) xa1 = true;
            if (zj == N && g.degree(e.to) == 3) ++n3;
        }
        int delocalised = 0, doubles = 0, singles = 0;
        for (const Edge& e : g.adj[i]) {
            delocalised += g.bond_delocalised[e.bond];
            doubles += is_DB(g, e);
            singles += is_sb(g, e);
        }
        const bool carbonyl_like = delocalised == 2 || (doubles == 1 && delocalised == 0) || singles == 3;
        if (s1 && carbonyl_like) return "cs";
        if (xa1 && carbonyl_like) return "c";
        if (n3 == 3) return "cz";
        if (ring_class_any(g, i, AR1)) {
            int aromatic_neighbours = 0;
            bool outward_single = false;
            for (const Edge& e : g.adj[i]) {
                if (g.z(e.to) != H && ring_class_any(g, e.to, AR1)) ++aromatic_neighbours;
                if (is_SB(g, e) && ring_class_any(g, e.to, AR1)) outward_single = true;
            }
            if (aromatic_neighbours == 3 && outward_single) return "cp";
            return "ca";
        }
        if (has_sb_and_db(g, i) && ring_class_any(g, i, AR2 | AR3)) return "cc";
        if (has_sb_and_db(g, i) && conjugated_through_single(g, i, true, true, false)) return "ce";
        if (g.in_ring_of(i, 3)) return "cu";
        if (g.in_ring_of(i, 4)) return "cv";
        return "c2";
    }
    if (k == 2) {
        bool sb = false, tb = false;
        for (const Edge& e : g.adj[i]) {
            sb |= is_sb(g, e);
            tb |= e.order == 3;
        }
        if (sb && tb && conjugated_through_single(g, i, true, true, true)) return "cg";
        return "c1";
    }
    return "c1";
}

std::string hydrogen_type(const Graph& g, uint32_t i) {
    if (g.degree(i) != 1) return "ha";
    const uint32_t j = g.adj[i][0].to;
    switch (g.z(j)) {
        case N: return "hn";
        case O: return "ho";  // water's hydrogens too, as antechamber types them
        case S: return "hs";
        case P: return "hp";
        case C: {
            for (const Edge& e : g.adj[j])
                if (g.z(e.to) == N && g.degree(e.to) == 4) return "hx";
            const int ew = withdrawing_neighbours(g, j);
            if (g.degree(j) == 4) return ew >= 3 ? "h3" : ew == 2 ? "h2" : ew == 1 ? "h1" : "hc";
            if (g.degree(j) == 3) return ew >= 2 ? "h5" : ew == 1 ? "h4" : "ha";
            return "ha";
        }
        default: return "ha";
    }
}

bool amide_like(const Graph& g, uint32_t i) {
    // Bonded to a three-connected carbon that carries a one-connected O or S.
    for (const Edge& e : g.adj[i]) {
        if (g.z(e.to) != C || g.degree(e.to) != 3) continue;
        for (const Edge& f : g.adj[e.to])
            if (is_xa(g.z(f.to)) && g.degree(f.to) == 1) return true;
    }
    return false;
}

bool amine_conjugated(const Graph& g, uint32_t i) {
    for (const Edge& e : g.adj[i]) {
        const uint32_t j = e.to;
        const uint8_t zj = g.z(j);
        if (zj != H && ring_class_any(g, j, AR1 | AR2 | AR3) && (zj == C || zj == N || zj == O || zj == S || zj == P))
            return true;
        if (zj == C && g.degree(j) == 3 && has_DB(g, j)) return true;
        if ((zj == N || zj == P) && g.degree(j) == 2 && has_DB(g, j)) return true;
    }
    return false;
}

std::string nitrogen_type(const Graph& g, uint32_t i) {
    const size_t k = g.degree(i);
    const size_t h = g.hydrogens(i);
    if (k == 4) {
        if (g.in_ring_of(i, 3)) return "nk";
        if (g.in_ring_of(i, 4)) return "nl";
        switch (h) {
            case 1: return "nx";
            case 2: return "ny";
            case 3: return "nz";
            case 4: return "n+";
            default: return "n4";
        }
    }
    if (k == 3) {
        if (amide_like(g, i)) {
            if (h == 1) return "ns";
            if (h == 2) return "nt";
            if (g.in_ring_of(i, 3)) return "ni";
            if (g.in_ring_of(i, 4)) return "nj";
            return "n";
        }
        int terminal_o = 0;
        for (const Edge& e : g.adj[i]) terminal_o += g.z(e.to) == O && g.degree(e.to) == 1;
        if (terminal_o >= 2) return "no";
        if (ring_class_any(g, i, AR1 | AR2 | AR3)) return "na";
        if (amine_conjugated(g, i)) {
            if (h == 1) return "nu";
            if (h == 2) return "nv";
            if (g.in_ring_of(i, 3)) return "nm";
            if (g.in_ring_of(i, 4)) return "nn";
            return "nh";
        }
        if (h == 0 && g.in_ring_of(i, 3)) return "np";
        if (h == 0 && g.in_ring_of(i, 4)) return "nq";
        if (h == 1 && g.in_ring_of(i, 3)) return "n5";
        if (h == 1 && g.in_ring_of(i, 4)) return "n6";
        if (h == 1) return "n7";
        if (h == 2) return "n8";
        if (h == 3) return "n9";
        return "n3";
    }
    if (k == 2) {
        if (ring_class_any(g, i, AR1)) return "nb";
        if (has_sb_and_db(g, i) && ring_class_any(g, i, AR2 | AR3)) return "nc";
        if (has_sb_and_db(g, i)) {
            // chain conjugation also through a terminal O/S
            if (conjugated_through_single(g, i, true, true, false)) return "ne";
            for (const Edge& e : g.adj[i])
                if (is_SB(g, e) && is_xa(g.z(e.to)) && g.degree(e.to) == 1) return "ne";
        }
        if (g.count_order(i, 2) == 2) return "n1";
        if (g.count_order(i, 3) == 1) return "n1";
        return "n2";
    }
    return "n1";
}

std::string oxygen_type(const Graph& g, uint32_t i) {
    const size_t k = g.degree(i);
    if (k == 1) return "o";
    if ((k == 2 || k == 3) && g.hydrogens(i) >= 1) return "oh";
    if (g.in_ring_of(i, 3)) return "op";
    if (g.in_ring_of(i, 4)) return "oq";
    return "os";
}

// Sulfur and phosphorus above two connections: conjugated when singly bonded to a
// two-connected N/P, a three-connected carbon, or another S/P carrying a double bond.
bool hypervalent_conjugated(const Graph& g, uint32_t i) {
    for (const Edge& e : g.adj[i]) {
        if (!is_sb(g, e)) continue;
        const uint32_t j = e.to;
        const uint8_t zj = g.z(j);
        const size_t kj = g.degree(j);
        if (is_xb(zj) && kj == 2) return true;
        if (zj == C && kj == 3) return true;
        if (is_xd(zj) && (kj == 3 || kj == 4) && has_db(g, j)) return true;
    }
    return false;
}

std::string sulfur_type(const Graph& g, uint32_t i) {
    const size_t k = g.degree(i);
    if (k == 1) return "s";
    if (k == 2) {
        if (has_DB(g, i) || g.count_order(i, 3) > 0) return "s2";
        if (g.hydrogens(i) >= 1) return "sh";
        if (g.in_ring_of(i, 3)) return "sp";
        if (g.in_ring_of(i, 4)) return "sq";
        return "ss";
    }
    if (k == 3) return has_db(g, i) && hypervalent_conjugated(g, i) ? "sx" : "s4";
    if (k == 4) return has_db(g, i) && hypervalent_conjugated(g, i) ? "sy" : "s6";
    return "s6";
}

std::string phosphorus_type(const Graph& g, uint32_t i) {
    const size_t k = g.degree(i);
    if (k == 2) {
        if (ring_class_any(g, i, AR1)) return "pb";
        if (has_sb_and_db(g, i) && ring_class_any(g, i, AR2 | AR3) && ring_conjugated(g, i)) return "pc";
        if (has_sb_and_db(g, i) && conjugated_through_single(g, i, true, true, false)) return "pe";
        return "p2";
    }
    if (k == 1) return "p2";
    if (k == 3) {
        if (has_db(g, i) && hypervalent_conjugated(g, i)) return "px";
        bool xa1 = false;
        for (const Edge& e : g.adj[i]) xa1 |= is_xa(g.z(e.to)) && g.degree(e.to) == 1;
        if (has_db(g, i) && xa1) return "p4";
        return "p3";
    }
    if (k == 4 && has_db(g, i) && hypervalent_conjugated(g, i)) return "py";
    return "p5";
}


// ------------------------------------------------------------------ conjugation pairs
// The paired types alternate along conjugated chains and rings: across a single bond
// both atoms take the same member of their pair, across a double or triple bond the
// other one (cc-cc single, cc-cd double).
struct Pair {
    const char* first;
    const char* second;
};
constexpr Pair kPairs[] = {{"cc", "cd"}, {"ce", "cf"}, {"cg", "ch"}, {"nc", "nd"},
                           {"ne", "nf"}, {"pc", "pd"}, {"pe", "pf"}, {"cp", "cq"}};

int pair_of(const std::string& t) {
    for (size_t p = 0; p < std::size(kPairs); ++p)
        if (t == kPairs[p].first) return static_cast<int>(p);
    return -1;
}

void alternate_pairs(const Graph& g, std::vector<std::string>& types) {
    // Each conjugated component is walked breadth-first from its lowest-indexed atom,
    // which takes the first member.
    const size_t n = types.size();
    std::vector<int> side(n, -1);  // 0: first member, 1: second
    std::vector<uint32_t> queue;
    for (uint32_t s = 0; s < n; ++s) {
        if (side[s] >= 0 || pair_of(types[s]) < 0) continue;
        side[s] = 0;
        queue.assign(1, s);
        for (size_t head = 0; head < queue.size(); ++head) {
            const uint32_t a = queue[head];
            for (const Edge& e : g.adj[a]) {
                const uint32_t b = e.to;
                if (side[b] >= 0 || pair_of(types[b]) < 0) continue;
                // cp/cq follow each other only across the single bond joining two aromatic rings
                if ((types[a] == "cp") != (types[b] == "cp")) continue;
                if (types[a] == "cp" && !is_SB(g, e)) continue;
                const bool keeps = e.order == 1 || g.bond_delocalised[e.bond] || types[a] == "cp";
                side[b] = keeps ? side[a] : 1 - side[a];
                queue.push_back(b);
            }
        }
    }
    for (uint32_t i = 0; i < n; ++i) {
        const int p = pair_of(types[i]);
        if (p >= 0 && side[i] == 1) types[i] = kPairs[p].second;
    }
}

}  // namespace

const char* element_symbol(uint8_t z) {
    static constexpr std::array<const char*, 104> symbols = {
        "DU", "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si", "P",  "S",  "Cl",
        "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn", "Ga", "Ge", "As", "Se", "Br",
        "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd", "In", "Sn", "Sb", "Te", "I",
        "Xe", "Cs", "Ba", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho", "Er", "Tm", "Yb", "Lu",
        "Hf", "Ta", "W",  "Re", "Os", "Ir", "Pt", "Au", "Hg", "Tl", "Pb", "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac",
        "Th", "Pa", "U",  "Np", "Pu", "Am", "Cm", "Bk", "Cf", "Es", "Fm", "Md", "No", "Lr"};
    return z < symbols.size() ? symbols[z] : "DU";
}

std::vector<std::string> gaff2_atom_types(const ChemMolecule& mol) {
    const size_t n = mol.atomic_numbers.size();
    if (!mol.formal_charges.empty() && mol.formal_charges.size() != n)
        throw ParamError("formal charges: " + std::to_string(mol.formal_charges.size()) + " values for " +
                         std::to_string(n) + " atoms");
    Graph g(mol);
    g.adj.resize(n);
    for (size_t b = 0; b < mol.bonds.size(); ++b) {
        const ChemBond& bond = mol.bonds[b];
        if (bond.a >= n || bond.b >= n || bond.a == bond.b)
            throw ParamError("bond " + std::to_string(b) + " joins atoms " + std::to_string(bond.a) + " and " +
                             std::to_string(bond.b) + " of a molecule of " + std::to_string(n) + " atoms");
        if (bond.order < 1 || bond.order > 3)
            throw ParamError("bond " + std::to_string(b) + " has order " + std::to_string(bond.order) +
                             " (expected 1, 2 or 3: kekulize aromatic bonds first)");
        g.adj[bond.a].push_back({bond.b, bond.order, static_cast<uint32_t>(b)});
        g.adj[bond.b].push_back({bond.a, bond.order, static_cast<uint32_t>(b)});
    }
    find_rings(g);
    classify_rings(g);
    find_delocalised(g);

    std::vector<std::string> types(n);
    for (uint32_t i = 0; i < n; ++i) {
        switch (g.z(i)) {
            case H: types[i] = hydrogen_type(g, i); break;
            case C: types[i] = carbon_type(g, i); break;
            case N: types[i] = nitrogen_type(g, i); break;
            case O: types[i] = oxygen_type(g, i); break;
            case S: types[i] = sulfur_type(g, i); break;
            case P: types[i] = phosphorus_type(g, i); break;
            case F: types[i] = "f"; break;
            case Cl: types[i] = "cl"; break;
            case Br: types[i] = "br"; break;
            case I: types[i] = "i"; break;
            default: types[i] = element_symbol(g.z(i)); break;
        }
    }
    alternate_pairs(g, types);
    return types;
}

}  // namespace kalvane::gaff
