/*
 * Computes the per-atom input matrix of the charge network from a molecule's elements, formal
 * charges and bonds, then runs the network for partial charges. Perception builds an adjacency
 * list and per-atom bond-order sums in its constructor. It then runs four passes in a fixed order:
 * ring bonds by bridge search, relevant cycles, aromaticity over those cycles, and conjugation,
 * which treats aromatic bonds as multiple. features() reads these results into fixed columns,
 * deciding hybridisation last from valence and conjugation. model_charges adds both directions of
 * each bond as edges and passes the features, one graph and the total formal charge to inference.
 */
#include "gaff/charge_features.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <string>

#include "core/chem/inference.hpp"
#include "util/error.hpp"

namespace kalvane::gaff {
namespace {

// Per-element constants. Default valence and outer electrons drive electron counting,
// electronegativity order and hybridisation; mass fills a feature column.
struct ElementFacts {
    uint8_t z;
    uint8_t default_valence;
    uint8_t outer_electrons;
    float mass;  // standard atomic weight
};

// The only elements accepted, searched linearly; any other atomic number makes Perception's
// constructor throw.
constexpr ElementFacts kElements[] = {
    {1, 1, 1, 1.008f},    {5, 3, 3, 10.812f},   {6, 4, 4, 12.011f},   {7, 3, 5, 14.007f},   {8, 2, 6, 15.999f},
    {9, 1, 7, 18.998f},   {14, 4, 4, 28.086f},  {15, 3, 5, 30.974f},  {16, 2, 6, 32.067f},  {17, 1, 7, 35.453f},
    {33, 3, 5, 74.922f},  {34, 2, 6, 78.96f},   {35, 1, 7, 79.904f},  {52, 2, 6, 127.6f},   {53, 1, 7, 126.904f},
};

// Returns a pointer into the static table, so facts_ entries stay valid for the whole process;
// nullptr for an unlisted element.
const ElementFacts* facts_of(uint8_t z) {
    for (const auto& e : kElements)
        if (e.z == z) return &e;
    return nullptr;
}

constexpr size_t kMaxCycle = 12;      // longer cycles never set a ring-size column and are not tested for aromaticity
constexpr size_t kMaxCycles = 20000;  // enumeration bound for dense cage systems
constexpr size_t kMaxSteps = 4000000;  // path extensions before a ring system counts as too dense

// An atom's contribution to a ring's pi count: Vacant gives 0 electrons, One gives 1, Two gives 2,
// and None excludes the atom.
enum class Donor : uint8_t { None, Vacant, One, Two };
// Values are offsets from feature column 110: kSP sets 111 and kSP3D2 sets 115, while kS and
// kUnspecified set no column.
enum Hybrid : int { kUnspecified = -1, kS = 0, kSP = 1, kSP2 = 2, kSP3 = 3, kSP3D = 4, kSP3D2 = 5 };

// One direction of a bond in the adjacency list: the neighbour atom and the bond's index into
// mol.bonds.
struct Edge {
    uint32_t to;
    uint32_t bond;
};

// Keeps a reference to the molecule, so it must not outlive it. All perception runs in the
// constructor, leaving features() a read-only pass.
class Perception {
public:
    explicit Perception(const ChemMolecule& mol) : mol_(mol), n_(mol.atomic_numbers.size()) {
        adj_.resize(n_);
        facts_.resize(n_);
        for (size_t i = 0; i < n_; ++i) {
            facts_[i] = facts_of(mol.atomic_numbers[i]);
            if (!facts_[i])
                throw ParamError("atom " + std::to_string(i) + " (" + element_symbol(mol.atomic_numbers[i]) +
                                 ") is an element the charge model was not trained on");
        }
        for (size_t b = 0; b < mol.bonds.size(); ++b) {
            const ChemBond& bd = mol.bonds[b];
            // Self-bonds and out-of-range atom indices are rejected before any adjacency is built,
            // so later passes index adj_ and valence_ without checks.
            if (bd.a >= n_ || bd.b >= n_ || bd.a == bd.b)
                throw ParamError("bond " + std::to_string(b) + " names a missing atom");
            // Only Kekulé orders 1-3 are accepted, so aromatic rings must arrive as alternating
            // single and double bonds.
            if (bd.order < 1 || bd.order > 3)
                throw ParamError("bond " + std::to_string(b) + " has order " + std::to_string(bd.order));
            adj_[bd.a].push_back({bd.b, static_cast<uint32_t>(b)});
            adj_[bd.b].push_back({bd.a, static_cast<uint32_t>(b)});
        }
        // valence_ is the sum of bond orders; a benzene CH carbon gets 1 + 2 + 1 = 4.
        valence_.assign(n_, 0);
        for (const ChemBond& bd : mol.bonds) {
            valence_[bd.a] += bd.order;
            valence_[bd.b] += bd.order;
        }
        // The order matters: cycles use only ring bonds, aromaticity reads the cycles, and
        // conjugation reads the aromatic bonds.
        find_ring_bonds();
        find_relevant_cycles();
        perceive_aromaticity();
        perceive_conjugation();
    }

    std::vector<float> features() const {
        // One row of kChargeFeatureColumns values per atom. Each row holds a one-hot element at
        // column z (at most 53), degree at 100, valence at 101 and 102, an aromatic flag at 103,
        // mass at 104, ring sizes at 105-110 and hybridisation at 111-115.
        std::vector<float> x(n_ * kChargeFeatureColumns, 0.0f);
        for (size_t i = 0; i < n_; ++i) {
            float* row = &x[i * kChargeFeatureColumns];
            row[mol_.atomic_numbers[i]] = 1.0f;
            row[100] = static_cast<float>(adj_[i].size());
            row[101] = static_cast<float>(valence_[i]);
            row[102] = static_cast<float>(valence_[i]);
            row[103] = aromatic_atom_[i] ? 1.0f : 0.0f;
            row[104] = facts_[i]->mass;
            const int h = hybridization(i);
            if (h >= kSP) row[110 + h] = 1.0f;
        }
        // The ring-size column is 102 + size, so a 6-membered relevant cycle sets column 108 on
        // each of its atoms. Cycles longer than 8 set nothing, and an atom in several rings gets
        // several columns.
        for (const auto& cycle : cycles_)
            if (cycle.size() >= 3 && cycle.size() <= 8)
                for (uint32_t a : cycle) x[a * kChargeFeatureColumns + 102 + cycle.size()] = 1.0f;
        return x;
    }

private:
    // An empty formal_charges vector means every atom is neutral.
    int charge(size_t i) const { return mol_.formal_charges.empty() ? 0 : mol_.formal_charges[i]; }
    int degree(size_t i) const { return static_cast<int>(adj_[i].size()); }
    uint8_t order(uint32_t bond) const { return mol_.bonds[bond].order; }

    // Bonds that lie on a cycle: every bond that is not a bridge.
    void find_ring_bonds() {
        ring_bond_.assign(mol_.bonds.size(), 0);
        // Iterative bridge search. disc is an atom's discovery time, and low is the earliest
        // discovery time its subtree reaches through one back edge. An explicit stack replaces
        // recursion, so long chains do not deepen the call stack.
        std::vector<int> disc(n_, -1), low(n_, 0);
        int clock = 0;
        struct Frame {
            uint32_t atom, parent_bond;
            size_t next;
        };
        std::vector<uint8_t> bridge(mol_.bonds.size(), 0);
        for (uint32_t root = 0; root < n_; ++root) {
            if (disc[root] >= 0) continue;
            std::vector<Frame> stack{{root, UINT32_MAX, 0}};
            disc[root] = low[root] = clock++;
            while (!stack.empty()) {
                Frame& f = stack.back();
                if (f.next < adj_[f.atom].size()) {
                    const Edge e = adj_[f.atom][f.next++];
                    // Only the tree bond back to the parent is skipped, by bond index, so a second
                    // bond between the same two atoms still counts as a back edge.
                    if (e.bond == f.parent_bond) continue;
                    if (disc[e.to] < 0) {
                        disc[e.to] = low[e.to] = clock++;
                        stack.push_back({e.to, e.bond, 0});
                    } else {
                        // A visited neighbour reached by a non-parent bond lowers this atom's low
                        // value.
                        low[f.atom] = std::min(low[f.atom], disc[e.to]);
                    }
                } else {
                    const Frame done = f;
                    stack.pop_back();
                    if (!stack.empty()) {
                        Frame& up = stack.back();
                        low[up.atom] = std::min(low[up.atom], low[done.atom]);
                        // The parent bond is a bridge when nothing in the child's subtree reaches
                        // the parent or above. In ethanol every bond is a bridge; in cyclohexane
                        // none is.
                        if (low[done.atom] > disc[up.atom]) bridge[done.parent_bond] = 1;
                    }
                }
            }
        }
        // Ring bonds are the non-bridges; the bond joining the two rings of biphenyl is a bridge
        // and so not a ring bond.
        for (size_t b = 0; b < bridge.size(); ++b) ring_bond_[b] = !bridge[b];
    }

    // The relevant cycles up to kMaxCycle atoms: those that are not a sum (over the
    // bonds, modulo 2) of strictly shorter cycles. Together they are the union of all
    // smallest sets of smallest rings, so equivalent rings (the three of a
    // bicyclo[2.2.2] cage) are all kept.
    void find_relevant_cycles() {
        // all collects every simple cycle of at most kMaxCycle atoms, found by depth-first paths
        // over ring bonds only.
        std::vector<std::vector<uint32_t>> all;
        std::vector<uint32_t> path;
        std::vector<uint8_t> on_path(n_, 0);
        size_t steps = 0;
        // Simple cycles through their smallest atom, each once (second atom < last atom).
        std::function<void(uint32_t, uint32_t)> extend = [&](uint32_t start, uint32_t at) {
            // Reaching kMaxCycles cycles stops the search quietly with what it has, whereas
            // exceeding kMaxSteps throws.
            if (all.size() >= kMaxCycles) return;
            if (++steps > kMaxSteps)
                throw ParamError("the ring system is too dense to perceive (more than " +
                                 std::to_string(kMaxSteps) + " paths of up to " + std::to_string(kMaxCycle) +
                                 " atoms); this is not a molecule the charge model knows");
            for (const Edge& e : adj_[at]) {
                // Only atoms numbered above start are entered, so each cycle is found only from
                // its smallest atom.
                if (!ring_bond_[e.bond] || e.to < start) continue;
                if (e.to == start) {
                    // Each cycle is walked in both directions; keeping the walk whose second atom
                    // is below its last records it once. path.size() >= 3 rejects returning to
                    // start along the first bond.
                    if (path.size() >= 3 && path[1] < path.back()) all.push_back(path);
                    continue;
                }
                // A path of kMaxCycle atoms can still close but not grow, so cycles of up to
                // kMaxCycle atoms are found.
                if (on_path[e.to] || path.size() >= kMaxCycle) continue;
                on_path[e.to] = 1;
                path.push_back(e.to);
                extend(start, e.to);
                path.pop_back();
                on_path[e.to] = 0;
            }
        };
        // Each atom in turn serves as the smallest atom of its cycles, and on_path is cleared
        // after each root.
        for (uint32_t s = 0; s < n_; ++s) {
            path.assign(1, s);
            on_path[s] = 1;
            extend(s, s);
            on_path[s] = 0;
        }
        // A stable sort by size keeps discovery order within each size, so the order of cycles_ is
        // deterministic.
        std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
        // Cycles as bond sets; elimination over GF(2) against the shorter cycles only.
        const size_t words = (mol_.bonds.size() + 63) / 64;
        // Each cycle becomes a bit vector over bond indices (64 per word). This lookup returns the
        // first bond found between two consecutive cycle atoms.
        auto bond_between = [&](uint32_t a, uint32_t b) {
            for (const Edge& e : adj_[a])
                if (e.to == b) return e.bond;
            return UINT32_MAX;
        };
        // The basis is kept fully reduced: each row has a pivot bit that no other row has set.
        // Reducing a vector is then one pass that XORs in each row whose pivot bit the vector
        // carries.
        std::vector<std::vector<uint64_t>> basis;  // reduced rows, each with its pivot bit
        std::vector<size_t> pivots;
        size_t i = 0;
        while (i < all.size()) {
            // [i, j) spans all cycles of one size.
            size_t j = i;
            while (j < all.size() && all[j].size() == all[i].size()) ++j;
            std::vector<std::vector<uint64_t>> reduced;
            for (size_t c = i; c < j; ++c) {
                std::vector<uint64_t> v(words, 0);
                const auto& cyc = all[c];
                for (size_t k = 0; k < cyc.size(); ++k) {
                    const uint32_t b = bond_between(cyc[k], cyc[(k + 1) % cyc.size()]);
                    v[b / 64] ^= uint64_t{1} << (b % 64);
                }
                // Each cycle is reduced against strictly shorter cycles only. A non-zero remainder
                // means it is not a sum of shorter cycles, so it is kept as relevant.
                for (size_t r = 0; r < basis.size(); ++r)
                    if ((v[pivots[r] / 64] >> (pivots[r] % 64)) & 1u)
                        for (size_t w = 0; w < words; ++w) v[w] ^= basis[r][w];
                const bool independent = std::any_of(v.begin(), v.end(), [](uint64_t w) { return w != 0; });
                if (independent) cycles_.push_back(cyc);
                reduced.push_back(std::move(v));
            }
            // Only now do this size's cycles join the basis (a cycle may be the sum of
            // others of its own size and still be relevant).
            for (auto& v : reduced) {
                // Same-size cycles are reduced again against the growing basis, including rows of
                // their own size just added, so a dependent cycle adds no row.
                for (size_t r = 0; r < basis.size(); ++r)
                    if ((v[pivots[r] / 64] >> (pivots[r] % 64)) & 1u)
                        for (size_t w = 0; w < words; ++w) v[w] ^= basis[r][w];
                // The pivot is the lowest set bit: word index × 64 plus trailing zeros, so bit 5
                // of word 1 gives 69.
                size_t pivot = SIZE_MAX;
                for (size_t w = 0; w < words && pivot == SIZE_MAX; ++w)
                    if (v[w]) pivot = w * 64 + static_cast<size_t>(__builtin_ctzll(v[w]));
                // A vector reduced to zero is dependent on the basis and is not added.
                if (pivot == SIZE_MAX) continue;
                // Clearing the new pivot bit from existing rows keeps every pivot unique to its
                // row.
                for (size_t r = 0; r < basis.size(); ++r)
                    if ((basis[r][pivot / 64] >> (pivot % 64)) & 1u)
                        for (size_t w = 0; w < words; ++w) basis[r][w] ^= v[w];
                basis.push_back(std::move(v));
                pivots.push_back(pivot);
            }
            i = j;
        }
    }

    // Electrons an atom can give to a conjugated system; -1 when it cannot take part.
    int available_electrons(size_t i) const {
        // Counts come from the element table, not from the atom's actual bonds beyond degree and
        // valence.
        const ElementFacts& f = *facts_[i];
        const int dv = f.default_valence;
        // Hydrogen and halogens (default valence 1) never take part.
        if (dv <= 1) return -1;
        const int deg = degree(i);
        // Atoms with four or more neighbours are excluded.
        if (deg > 3) return -1;
        // Lone electrons are the outer electrons beyond the default valence, shifted by charge.
        // Pyrrole N-H gives 5 - 3 - 0 = 2; a neutral carbon gives 0.
        const int lone = std::max(f.outer_electrons - dv - charge(i), 0);
        // Unused valence plus lone electrons: pyrrole N-H has 0 + 2 = 2, and a benzene CH carbon
        // has 1 + 0 = 1.
        int res = (dv - deg) + lone;
        // An atom whose bond orders exceed its degree by more than one offers at most one
        // electron. A nitrile carbon has valence 4 and degree 2, so 2 becomes 1.
        if (res > 1 && valence_[i] - deg > 1) res = 1;
        return res;
    }

    // Whether a is more electronegative than b: more outer electrons, or the lighter
    // of two in the same group.
    static bool more_electronegative(const ElementFacts& a, const ElementFacts& b) {
        // More outer electrons wins, so O (6) beats N (5). Between S and O, both with 6, the
        // lighter O wins.
        if (a.outer_electrons != b.outer_electrons) return a.outer_electrons > b.outer_electrons;
        return a.z < b.z;
    }

    // Classifies the atom's pi contribution from its electron count and multiple bonds. An
    // exocyclic multiple bond to a more electronegative atom takes an electron away from the ring.
    Donor donor_type(size_t i) const {
        const int nelec = available_electrons(i);
        if (nelec < 0) return Donor::None;
        const Edge* exo = nullptr;  // a multiple bond out of the ring system
        bool multiple = false, ring_multiple = false;
        for (const Edge& e : adj_[i]) {
            if (order(e.bond) < 2) continue;
            multiple = true;
            if (ring_bond_[e.bond]) ring_multiple = true;
            else if (!exo) exo = &e;
        }
        if (nelec == 0) {
            // With no free electrons, an exocyclic multiple bond leaves an empty orbital in the
            // ring.
            if (exo) return Donor::Vacant;
            return ring_multiple ? Donor::One : Donor::None;
        }
        if (nelec == 1) {
            // For a ring carbon with exocyclic C=O, O is more electronegative, so the carbon is
            // Vacant (0 electrons); an exocyclic C=C keeps One.
            if (exo) return more_electronegative(*facts_[exo->to], *facts_[i]) ? Donor::Vacant : Donor::One;
            if (multiple) return Donor::One;
            // With one electron and no multiple bond, only a formal charge of +1 gives Vacant.
            return charge(i) == 1 ? Donor::Vacant : Donor::None;
        }
        // With two or more electrons, odd counts give One and even counts give Two. Pyrrole N's 2
        // gives Two; pyridine N's (3 - 2) + 2 = 3 gives One.
        int count = nelec;
        if (exo && more_electronegative(*facts_[exo->to], *facts_[i])) --count;
        return count % 2 == 1 ? Donor::One : Donor::Two;
    }

    bool aromatic_candidate(size_t i, Donor d) const {
        const uint8_t z = mol_.atomic_numbers[i];
        // Only elements up to atomic number 18, plus 34 and 52, can be aromatic.
        if (z > 18 && z != 34 && z != 52) return false;
        if (d == Donor::None) return false;
        // Atoms whose bond orders exceed their outer electrons minus charge are rejected.
        if (valence_[i] > facts_[i]->outer_electrons - charge(i)) return false;
        size_t multiples = 0;
        for (const Edge& e : adj_[i])
            if (order(e.bond) >= 2) ++multiples;
        // An atom with two or more multiple bonds (an allene centre, for instance) is rejected.
        return multiples <= 1;
    }

    void perceive_aromaticity() {
        aromatic_atom_.assign(n_, 0);
        aromatic_bond_.assign(mol_.bonds.size(), 0);
        std::vector<int> electrons(n_, -1);
        // electrons stays -1 for atoms on no ring bond or failing the candidate test; a cycle is
        // tested only if every one of its atoms has a count of 0 or more.
        for (size_t i = 0; i < n_; ++i) {
            bool in_ring = false;
            for (const Edge& e : adj_[i]) in_ring = in_ring || ring_bond_[e.bond];
            if (!in_ring) continue;
            const Donor d = donor_type(i);
            if (!aromatic_candidate(i, d)) continue;
            electrons[i] = d == Donor::Vacant ? 0 : d == Donor::One ? 1 : 2;
        }
        std::vector<size_t> rings;  // cycles whose atoms all can take part
        for (size_t c = 0; c < cycles_.size(); ++c)
            if (std::all_of(cycles_[c].begin(), cycles_[c].end(), [&](uint32_t a) { return electrons[a] >= 0; }))
                rings.push_back(c);
        auto huckel = [&](const std::vector<uint32_t>& atoms) {
            int sum = 0;
            for (uint32_t a : atoms) sum += electrons[a];
            // Hückel counts are 2, 6, 10, 14, and so on. Benzene's 6 × 1 = 6 passes, pyrrole's 4 ×
            // 1 + 2 = 6 passes, and cyclobutadiene's 4 fails.
            return sum == 2 || (sum >= 6 && (sum - 2) % 4 == 0);
        };
        // Marks every atom of each member cycle and the bond between each pair of consecutive
        // atoms, the closing bond included.
        auto mark = [&](const std::vector<size_t>& members) {
            for (size_t c : members) {
                const auto& cyc = cycles_[c];
                for (size_t k = 0; k < cyc.size(); ++k) {
                    aromatic_atom_[cyc[k]] = 1;
                    const uint32_t a = cyc[k], b = cyc[(k + 1) % cyc.size()];
                    for (const Edge& e : adj_[a])
                        if (e.to == b) aromatic_bond_[e.bond] = 1;
                }
            }
        };
        // Counts common atoms; two or more shared atoms count as fused.
        auto shares_bond = [&](size_t c1, size_t c2) {
            const auto& a = cycles_[c1];
            const auto& b = cycles_[c2];
            size_t shared = 0;
            for (uint32_t x : a) shared += std::count(b.begin(), b.end(), x);
            return shared >= 2;
        };
        // Returns the distinct atoms, so shared atoms are counted once in the Hückel sum: two
        // fused 6-rings give 10 atoms, not 12.
        auto union_atoms = [&](std::initializer_list<size_t> members) {
            std::vector<uint32_t> atoms;
            for (size_t c : members) atoms.insert(atoms.end(), cycles_[c].begin(), cycles_[c].end());
            std::sort(atoms.begin(), atoms.end());
            atoms.erase(std::unique(atoms.begin(), atoms.end()), atoms.end());
            return atoms;
        };
        std::vector<uint8_t> done(cycles_.size(), 0);
        // Single rings are tested first, and done records those aromatic on their own.
        for (size_t c : rings)
            if (huckel(cycles_[c])) {
                mark({c});
                done[c] = 1;
            }
        // Fused pairs and triples whose rings alone are not aromatic (azulene, fused
        // lactams): the union's electrons decide.
        const size_t m = rings.size();
        // With more than 40 candidate rings the pair and triple search, which grows as m cubed, is
        // skipped and only single rings stay marked.
        if (m > 40) return;
        for (size_t p = 0; p < m; ++p)
            for (size_t q = p + 1; q < m; ++q) {
                const size_t a = rings[p], b = rings[q];
                // Pairs whose rings are both already aromatic are skipped. Azulene's 5-ring (5
                // electrons) and 7-ring (7) each fail alone, but their 10-atom union has 10 and
                // passes.
                if ((done[a] && done[b]) || !shares_bond(a, b)) continue;
                // mark does not update done, so later pairs and triples are still judged only
                // against single-ring results.
                if (huckel(union_atoms({a, b}))) mark({a, b});
            }
        for (size_t p = 0; p < m; ++p)
            for (size_t q = p + 1; q < m; ++q)
                for (size_t r = q + 1; r < m; ++r) {
                    const size_t a = rings[p], b = rings[q], c = rings[r];
                    if (done[a] && done[b] && done[c]) continue;
                    // A triple is tested only when at least two of its three ring pairs are fused.
                    const int links = shares_bond(a, b) + shares_bond(a, c) + shares_bond(b, c);
                    if (links < 2) continue;
                    if (huckel(union_atoms({a, b, c}))) mark({a, b, c});
                }
    }

    // A bond is conjugated when one of its atoms (two or three neighbours) has a
    // multiple or aromatic bond and the other atom (at most three neighbours) has
    // electrons to share; the multiple bond is conjugated with it.
    // Beyond the first row, pnictogens and chalcogens with two or more neighbours
    // (phosphines, thioethers) are not counted as conjugated through their lone pairs.
    bool conjugation_candidate(size_t i) const {
        const ElementFacts& f = *facts_[i];
        // allowed holds for atoms up to atomic number 10, for atoms with neither 5 nor 6 outer
        // electrons, and for 6-electron atoms with one neighbour (a thione S, for instance).
        const bool allowed = f.z <= 10 || (f.outer_electrons != 5 && f.outer_electrons != 6) ||
                             (f.outer_electrons == 6 && degree(i) < 2);
        return allowed && available_electrons(i) > 0;
    }

    void perceive_conjugation() {
        conjugated_.assign(mol_.bonds.size(), 0);
        for (size_t b = 0; b < mol_.bonds.size(); ++b)
            if (aromatic_bond_[b]) conjugated_[b] = 1;
        // Aromatic bonds count as multiple here, whatever their Kekulé order.
        auto multiple = [&](uint32_t bond) { return aromatic_bond_[bond] || order(bond) >= 2; };
        for (size_t i = 0; i < n_; ++i) {
            // Atom i must have two or three neighbours and electrons to share. Each of its
            // multiple bonds is then conjugated with each other bond whose far atom has at most
            // three neighbours and also qualifies. In C=C-C=O the middle C-C bond is marked; C-H
            // bonds never are, because H offers no electrons.
            const int deg = degree(i);
            if (deg < 2 || deg > 3 || !conjugation_candidate(i)) continue;
            for (const Edge& e1 : adj_[i]) {
                if (!multiple(e1.bond)) continue;
                for (const Edge& e2 : adj_[i]) {
                    if (e1.bond == e2.bond) continue;
                    if (degree(e2.to) > 3) continue;
                    if (conjugation_candidate(e2.to)) {
                        conjugated_[e1.bond] = 1;
                        conjugated_[e2.bond] = 1;
                    }
                }
            }
        }
    }

    int hybridization(size_t i) const {
        const int deg = degree(i);
        // Hydrogen with one neighbour is s, with two sp, otherwise unspecified.
        if (mol_.atomic_numbers[i] <= 1) return deg <= 1 ? kS : deg == 2 ? kSP : kUnspecified;
        const int outer = facts_[i]->outer_electrons, tv = valence_[i], q = charge(i);
        // free_electrons is outer minus (bond-order sum + charge). For ammonia N that is 5 - (3 +
        // 0) = 2, so orbitals = 3 + 2 / 2 = 4.
        const int free_electrons = outer - (tv + q);
        const int orbitals = deg + free_electrons / 2;  // no radicals in these molecules
        switch (orbitals) {
            case 0:
            case 1: return kS;
            case 2: return kSP;
            case 3: return kSP2;
            // Four orbitals give sp3 unless the atom has at most three neighbours and a conjugated
            // bond. An amide N (three bonds plus a lone pair) therefore reads sp2, while ammonia's
            // N stays sp3.
            case 4: {
                bool conjugated = false;
                for (const Edge& e : adj_[i]) conjugated = conjugated || conjugated_[e.bond];
                return deg > 3 || !conjugated ? kSP3 : kSP2;
            }
            case 5: return kSP3D;
            case 6: return kSP3D2;
            default: return kUnspecified;
        }
    }

    // A reference to the caller's molecule; formal charges and bond orders are read through it
    // throughout.
    const ChemMolecule& mol_;
    size_t n_;
    std::vector<std::vector<Edge>> adj_;
    std::vector<const ElementFacts*> facts_;
    std::vector<int> valence_;
    // Per-bond 0/1 flags (ring, aromatic, conjugated) and per-atom aromatic flags.
    std::vector<uint8_t> ring_bond_, aromatic_atom_, aromatic_bond_, conjugated_;
    // Relevant cycles as atom lists in walk order, each consecutive pair (and the last with the
    // first) bonded.
    std::vector<std::vector<uint32_t>> cycles_;
};

}  // namespace

// A temporary Perception does all the perception in its constructor and returns the feature
// matrix.
std::vector<float> charge_features(const ChemMolecule& mol) { return Perception(mol).features(); }

// Each bond gives two directed edges, all forward edges first and then all backward, so messages
// pass both ways.
std::vector<float> model_charges(const ChemMolecule& mol) {
    const size_t n = mol.atomic_numbers.size();
    std::vector<float> x = charge_features(mol);
    std::vector<uint32_t> senders, receivers;
    for (const ChemBond& b : mol.bonds) {
        senders.push_back(b.a);
        receivers.push_back(b.b);
    }
    for (const ChemBond& b : mol.bonds) {
        senders.push_back(b.b);
        receivers.push_back(b.a);
    }
    // The sum of formal charges is passed as the molecule's total charge.
    float total = 0.0f;
    for (int8_t q : mol.formal_charges) total += static_cast<float>(q);
    const auto weights = core::chem::espaloma_weights_in_use();
    // Every atom belongs to graph 0 of a batch of one graph, with one total charge for that graph.
    return core::chem::infer_charges(*weights, x, senders, receivers, std::vector<uint32_t>(n, 0), 1, {total});
}

}  // namespace kalvane::gaff
