/*
 * Builds the bonded terms of a molecular-mechanics model from a list of bonds and answers graph
 * questions on them. Topology::make turns the bonds into an adjacency map and derives every angle,
 * proper dihedral and C/N improper from it; neighbors, is_in_ring and compute_aromaticity then
 * read that map, with dfs_ring_search doing the ring walk. structure_topology chains bond_groups,
 * bond inference and make for a processed structure. assign_template_hydrogens stands apart from
 * the graph: it names structure hydrogens after template hydrogens by distance to matched heavy
 * atoms, recording each name it takes in the caller's `used` set.
 */
#include "forcefield/topology.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

namespace kalvane::forcefield {

namespace {
// Shared empty list that neighbors returns by reference for an atom with no bonds, so it never
// hands out a reference to a temporary.
const std::vector<size_t> kNoNeighbours;

// Matches a one-character element symbol in either case: ("c", 'C') and ("C", 'C') are true, while
// "Cl" or "CA" fail on the size check.
bool is_one_letter(const std::string& e, char upper) {
    return e.size() == 1 && (e[0] == upper || e[0] == upper - 'A' + 'a');
}
}  // namespace

// Atoms absent from the adjacency map, whether unbonded or past the last atom, get the empty list;
// the returned reference stays valid while the map entry is left untouched.
const std::vector<size_t>& Topology::neighbors(size_t atom) const {
    auto it = adjacency.find(atom);
    return it == adjacency.end() ? kNoNeighbours : it->second;
}

// Each bond is entered in both directions, so an atom's neighbour list keeps the order in which
// its bonds appear in `bonds`.
Topology Topology::make(std::vector<Bond> bonds, const std::vector<std::string>& elements) {
    Topology t;
    t.bonds = std::move(bonds);
    size_t max_atom = 0;
    for (const auto& [a, b] : t.bonds) {
        t.adjacency[a].push_back(b);
        t.adjacency[b].push_back(a);
        max_atom = std::max({max_atom, a + 1, b + 1});
    }
    // Visit atoms in ascending order so the generated lists come out ordered.
    std::vector<size_t> atoms;
    atoms.reserve(t.adjacency.size());
    for (const auto& kv : t.adjacency) atoms.push_back(kv.first);
    std::sort(atoms.begin(), atoms.end());

    // Every unordered pair of a centre's neighbours makes one angle with the smaller index first:
    // centre 2 with neighbours 5, 1, 3 gives {1,2,5}, {3,2,5} and {1,2,3}, which dedup puts in
    // order later.
    for (size_t c : atoms) {
        const auto& nb = t.adjacency[c];
        for (size_t p = 0; p < nb.size(); ++p)
            for (size_t q = p + 1; q < nb.size(); ++q)
                t.angles.push_back({std::min(nb[p], nb[q]), c, std::max(nb[p], nb[q])});
    }
    // Each bond j-k is taken once, from its lower end, and every neighbour i of j other than k is
    // joined with every neighbour l of k other than j and i; l == i would be a three-membered
    // ring. For the chain 0-1-2-3, bond 1-2 yields only {0,1,2,3}, and the mirrored 3-2-1-0 is
    // never emitted.
    for (size_t j : atoms) {
        const auto& nj = t.adjacency[j];
        for (size_t k : nj) {
            if (j >= k) continue;
            const auto& nk = t.adjacency[k];
            for (size_t i : nj) {
                if (i == k) continue;
                for (size_t l : nk) {
                    if (l == j || l == i) continue;
                    t.proper_dihedrals.push_back({i, j, k, l, false});
                }
            }
        }
    }
    // Only centres with exactly three neighbours whose element is exactly "C" or "N" get an
    // improper, at most one per centre, outer atoms ascending: N 7 bonded to 9, 4, 8 gives
    // {4,7,8,9,improper}. Atoms past the end of `elements` are passed over.
    for (size_t c : atoms) {
        const auto& nb = t.adjacency[c];
        if (nb.size() != 3 || c >= elements.size()) continue;
        const std::string& e = elements[c];
        if (e != "C" && e != "N") continue;
        std::array<size_t, 3> s{nb[0], nb[1], nb[2]};
        std::sort(s.begin(), s.end());
        t.improper_dihedrals.push_back({s[0], c, s[1], s[2], true});
    }
    // Sorting uses the defaulted field-by-field comparison, giving the order the header promises;
    // unique then drops entries equal in every field. Impropers stay in centre order.
    auto dedup = [](auto& v) {
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
    };
    dedup(t.angles);
    dedup(t.proper_dihedrals);
    return t;
}

// Depth-first walk over simple paths from start: depth is the number of bonds walked, so reaching
// start from depth d closes a ring of d + 1 atoms. Entering at depth max_size stops the walk,
// capping rings at max_size atoms: with 6, the sixth benzene atom sits at depth 5 and finds start.
bool Topology::dfs_ring_search(size_t start, size_t current, size_t previous, size_t depth, size_t max_size,
                               std::unordered_set<size_t>& visited) const {
    if (depth >= max_size) return false;
    for (size_t w : neighbors(current)) {
        if (w == previous) continue;
        if (w == start) {
            // A return to start needs at least two bonds behind it, so a ring has at least three
            // atoms.
            if (depth > 1) return true;
            continue;
        }
        // `visited` holds the atoms on the current path; erasing on the way back lets other
        // branches pass through the same atom.
        if (visited.count(w)) continue;
        visited.insert(w);
        if (dfs_ring_search(start, w, current, depth + 1, max_size, visited)) return true;
        visited.erase(w);
    }
    return false;
}

// Tries each neighbour as the first step of a ring walk; a max_size below 3 always gives false,
// and an atom without bonds has no first step.
bool Topology::is_in_ring(size_t atom, size_t max_size) const {
    std::unordered_set<size_t> visited{atom};
    for (size_t u : neighbors(atom)) {
        visited.insert(u);
        if (dfs_ring_search(atom, u, atom, 1, max_size, visited)) return true;
        visited.erase(u);
    }
    return false;
}

// One flag per index of `elements`. The neighbour count comes from the bonds in the graph, so it
// depends on which hydrogens carry bonds; an N with two bonds on a six-membered ring qualifies, a
// carbon with four bonds never does.
std::vector<bool> Topology::compute_aromaticity(const std::vector<std::string>& elements) const {
    std::vector<bool> out(elements.size(), false);
    for (size_t i = 0; i < elements.size(); ++i) {
        const size_t n = neighbors(i).size();
        const bool candidate = (is_one_letter(elements[i], 'C') && n == 3) ||
                               (is_one_letter(elements[i], 'N') && (n == 2 || n == 3));
        out[i] = candidate && is_in_ring(i, 6);
    }
    return out;
}

Topology generate_topology(const std::vector<std::array<float, 3>>& coords, const std::vector<std::string>& elements,
                           float tolerance, const std::vector<int32_t>* groups) {
    return Topology::make(geometry::infer_bonds(coords, elements, tolerance, groups), elements);
}

// Starts every atom at geometry::kFreeAtom, marks listed ions geometry::kNoBonds, then gives
// solvent atoms one group per residue; indices at or past raw.num_atoms are ignored. Solvent is
// written after ions, so an atom in both lists ends with a water group.
std::vector<int32_t> bond_groups(const core::processing::ProcessedStructure& structure) {
    const auto& raw = structure.raw;
    std::vector<int32_t> groups(raw.num_atoms, geometry::kFreeAtom);
    for (size_t a : structure.ion_atoms)
        if (a < groups.size()) groups[a] = geometry::kNoBonds;
    // Waters: one group per (chain, residue number, insertion code).
    std::map<std::tuple<std::string, int32_t, char32_t>, int32_t> ids;
    for (size_t a : structure.solvent_atoms) {
        if (a >= groups.size()) continue;
        auto key = std::make_tuple(raw.chain_ids[a], raw.res_ids[a], raw.insertion_codes[a]);
        // The proposed id is read before insertion, so ids run 0, 1, 2 by first appearance and a
        // later atom of a seen water gets that water's id back: waters A/5 then A/6 get 0 and 1,
        // and another atom of A/5 gets 0 again.
        groups[a] = ids.try_emplace(std::move(key), static_cast<int32_t>(ids.size())).first->second;
    }
    return groups;
}

Topology structure_topology(const core::processing::ProcessedStructure& structure) {
    const auto groups = bond_groups(structure);
    return generate_topology(structure.extract_all_coords(), structure.raw.elements, 1.3f, &groups);
}

// Returns structure hydrogen index to template hydrogen name. Only the first hydrogen locates the
// residue; every hydrogen is then matched against that residue's heavy atoms.
std::unordered_map<size_t, std::string> assign_template_hydrogens(
    const core::processing::ProcessedStructure& structure, const ResidueTemplate& tmpl,
    const std::unordered_map<std::string, size_t>& matched, std::unordered_set<std::string>& used,
    const std::vector<size_t>& hydrogens, const ForceField& ff) {
    std::unordered_map<size_t, std::string> out;
    if (hydrogens.empty()) return out;

    // Decides by the element of the atom type when the first template atom of that name has a
    // known type; otherwise by name, where any name beginning with H except "HG" counts.
    auto is_template_hydrogen = [&](const std::string& name) {
        for (const auto& a : tmpl.atoms) {
            if (a.name != name) continue;
            if (const AtomType* t = ff.get_atom_type(a.type)) return is_one_letter(t->element, 'H');
            break;
        }
        return name.starts_with("H") && name != "HG";
    };
    // Heavy-atom name to its hydrogen names, in the template's bond order; bonds joining two
    // hydrogens or two heavy atoms are skipped.
    std::unordered_map<std::string, std::vector<std::string>> hydrogens_of;
    for (const auto& [a, b] : tmpl.bonds) {
        const bool ha = is_template_hydrogen(a), hb = is_template_hydrogen(b);
        if (ha == hb) continue;
        if (ha) hydrogens_of[b].push_back(a);
        else hydrogens_of[a].push_back(b);
    }

    // The residue is the one whose atom range holds the hydrogens (a lookup by
    // name and number alone would miss terminal templates and repeated numbers
    // in other chains).
    const size_t h0 = hydrogens.front();
    const core::processing::ResidueInfo* res = nullptr;
    for (const auto& r : structure.residues)
        if (h0 >= r.atom_start && h0 < r.atom_start + r.atom_count) {
            res = &r;
            break;
        }
    if (!res) return out;

    const auto& raw = structure.raw;
    // Matched template atoms inside the residue's range that are not hydrogens in the structure;
    // atoms outside the range or past num_atoms are left out.
    std::vector<std::pair<std::string, size_t>> candidates;
    for (const auto& [name, idx] : matched) {
        if (idx < res->atom_start || idx >= res->atom_start + res->atom_count || idx >= raw.num_atoms) continue;
        if (idx < raw.elements.size() && is_one_letter(raw.elements[idx], 'H')) continue;
        candidates.emplace_back(name, idx);
    }
    // A fixed candidate order makes ties between equally distant atoms reproducible.
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.second < b.second; });

    // raw.coords is read as a flat x, y, z array, three floats per atom.
    for (size_t h : hydrogens) {
        if (h >= raw.num_atoms) continue;
        const float* ph = &raw.coords[3 * h];
        float best = std::numeric_limits<float>::infinity();
        const std::string* best_name = nullptr;
        for (const auto& [name, idx] : candidates) {
            const float* pc = &raw.coords[3 * idx];
            const float dx = ph[0] - pc[0], dy = ph[1] - pc[1], dz = ph[2] - pc[2];
            const float d2 = (dx * dx + dy * dy) + dz * dz;
            if (d2 < best) {
                best = d2;
                best_name = &name;
            }
        }
        // 2.25 is 1.5 squared, so squared distances are compared without a square root; a hydrogen
        // 1.6 Å from every candidate, or with no candidates, stays unnamed. The strict < above
        // keeps the lowest index on a tie.
        if (!best_name || best > 2.25f) continue;
        auto it = hydrogens_of.find(*best_name);
        if (it == hydrogens_of.end()) continue;
        // Takes the first of that heavy atom's names not in `used`; when all are taken the
        // hydrogen stays unnamed. `used` belongs to the caller, so names taken in earlier calls
        // are skipped too.
        for (const auto& hn : it->second) {
            if (used.count(hn)) continue;
            out.emplace(h, hn);
            used.insert(hn);
            break;
        }
    }
    return out;
}

}  // namespace kalvane::forcefield
