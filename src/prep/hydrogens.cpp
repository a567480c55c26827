#include "prep/hydrogens.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <unordered_map>

#include "core/chem/residues.hpp"
#include "geometry/fragment_library.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"

namespace kalvane::prep {

namespace {
constexpr const char* kLog = "kalvane_rs::geometry::hydrogens";

using geometry::FVec3;

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

FVec3 point(const core::RawAtomData& t, size_t i) { return {t.coords[3 * i], t.coords[3 * i + 1], t.coords[3 * i + 2]}; }

// Sign of the triple product of the three neighbour vectors: the handedness
// under which chiral centres are stored in the library.
int8_t handedness(const std::array<FVec3, 3>& ref, const FVec3& c) {
    double v[3][3];
    for (int k = 0; k < 3; ++k)
        for (int a = 0; a < 3; ++a) v[k][a] = double(ref[k][a]) - double(c[a]);
    double det = v[0][0] * (v[1][1] * v[2][2] - v[1][2] * v[2][1]) -
                 v[0][1] * (v[1][0] * v[2][2] - v[1][2] * v[2][0]) +
                 v[0][2] * (v[1][0] * v[2][1] - v[1][1] * v[2][0]);
    if (det > 1e-9) return 1;
    if (det < -1e-9) return -1;
    return 0;
}

// Bond order as the residue vocabulary gives it, with two corrections: the
// protonated acids ASH and GLH keep one carbonyl (CG=OD1, CD=OE1), so their
// hydrogen goes to the other oxygen only; and of arginine only the guanidinium
// bonds are delocalised (code 4), its aliphatic chain is single-bonded.
uint8_t placement_bond_order(const std::string& res, const std::string& a, const std::string& b) {
    auto pair = [&](const char* x, const char* y) { return (a == x && b == y) || (a == y && b == x); };
    if ((res == "ASH" && pair("CG", "OD1")) || (res == "GLH" && pair("CD", "OE1"))) return 2;
    int order = core::chem::get_bond_order(res, a, b);
    if (order == 4 && res == "ARG") {
        auto guanidinium = [](const std::string& n) { return n == "NE" || n == "CZ" || n == "NH1" || n == "NH2"; };
        if (!guanidinium(a) || !guanidinium(b)) order = 1;
    }
    return static_cast<uint8_t>(order);
}

// Ring nitrogens of histidine carry a hydrogen as the protonation variant says:
// HID on ND1, HIE on NE2, HIP (and an unassigned HIS) on both.
bool tautomer_protonates(const std::string& res, const std::string& atom) {
    if (res == "HID") return atom != "NE2";
    if (res == "HIE") return atom != "ND1";
    return true;
}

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
}  // namespace

size_t add_hydrogens(core::processing::ProcessedStructure& s, BondList& bonds) {
    auto& raw = s.raw;
    const size_t n = raw.num_atoms;
    LOG_DEBUG(kLog, "add_hydrogens: starting with ", n, " atoms, ", bonds.size(), " bonds");
    LOG_DEBUG(kLog, "add_hydrogens: building adjacency list...");
    std::vector<std::vector<size_t>> adj(n);
    for (auto [a, b] : bonds) {
        if (alt_conflict(raw, a, b)) continue;
        adj[a].push_back(b);
        adj[b].push_back(a);
    }
    LOG_DEBUG(kLog, "add_hydrogens: adjacency list built");

    std::unordered_map<std::string, int32_t> chain_min;
    for (size_t i = 0; i < n; ++i) {
        auto [it, fresh] = chain_min.try_emplace(raw.chain_ids[i], raw.res_ids[i]);
        if (!fresh) it->second = std::min(it->second, raw.res_ids[i]);
    }
    std::vector<bool> hydrogen(n);
    for (size_t i = 0; i < n; ++i) hydrogen[i] = upper(raw.elements[i]) == "H";

    const geometry::FragmentLibrary& library = geometry::fragment_library_or_empty();

    LOG_DEBUG(kLog, "add_hydrogens: starting H position calculation for ", n, " atoms...");
    auto placements = util::parallel_map(n, [&](size_t i) -> std::optional<std::vector<FVec3>> {
        if (hydrogen[i]) return std::nullopt;
        if (!tautomer_protonates(raw.res_names[i], raw.atom_names[i])) return std::nullopt;
        // A peptide carbonyl carbon never carries a hydrogen, also when the
        // chain ends without OXT (it would otherwise match an aldehyde).
        if (raw.atom_names[i] == "C" && i < s.atom_kinds.size() && s.atom_kinds[i] == core::processing::kPolymer)
            return std::nullopt;
        std::vector<std::pair<uint8_t, size_t>> nb;
        for (size_t j : adj[i]) {
            if (hydrogen[j]) continue;
            // An atom shared by both conformers sees each alternate copy of a
            // neighbour; only the first copy counts.
            bool copy = std::any_of(nb.begin(), nb.end(), [&](const auto& e) { return same_site(raw, e.second, j); });
            if (copy) continue;
            nb.emplace_back(placement_bond_order(raw.res_names[i], raw.atom_names[i], raw.atom_names[j]), j);
        }
        std::sort(nb.begin(), nb.end());
        // N-terminal amine as NH3+; lysine keeps the charge protonation gave it
        // (a neutral lysine has been renamed LYN by then). Other side chains neutral.
        bool n_terminal = raw.atom_names[i] == "N" && raw.res_ids[i] == chain_min.at(raw.chain_ids[i]);
        bool lysine_nz = raw.atom_names[i] == "NZ" && raw.res_names[i] == "LYS";
        int8_t charge = (n_terminal || lysine_nz) ? 1 : 0;
        FVec3 center = point(raw, i);
        std::array<FVec3, 3> ref;
        if (nb.size() >= 3) {
            for (int k = 0; k < 3; ++k) ref[k] = point(raw, nb[k].second);
        } else if (nb.size() == 2) {
            ref = {point(raw, nb[0].second), point(raw, nb[1].second), center};
        } else if (nb.size() == 1) {
            size_t first = nb[0].second;
            size_t third = first;
            for (size_t k : adj[first])
                if (k != i && !hydrogen[k]) {
                    third = k;
                    break;
                }
            ref = {point(raw, first), point(raw, first), point(raw, third)};
        } else {
            ref = {center, center, center};
        }
        std::vector<uint8_t> orders;
        for (auto& [o, j] : nb) orders.push_back(o);
        std::string element = upper(raw.elements[i]);
        auto hs = geometry::calculate_hydrogen_positions(library, element, charge, 0, orders, center, ref);
        // Centres with three or more heavy neighbours carrying a hydrogen are
        // stored by handedness (+1/-1): a single orientation-free fragment would
        // put the hydrogen on the wrong side for one of the two enantiomers.
        if (!hs && nb.size() >= 3)
            if (int8_t hand = handedness(ref, center))
                hs = geometry::calculate_hydrogen_positions(library, element, charge, hand, orders, center, ref);
        return hs;
    });

    size_t sites = 0;
    for (const auto& p : placements)
        if (p && !p->empty()) ++sites;
    LOG_DEBUG(kLog, "add_hydrogens: calculated ", sites, " H placement sites");

    std::unordered_map<int32_t, uint32_t> counter;
    size_t next = n;
    std::vector<core::AtomRecord> records;
    std::vector<uint8_t> kinds;
    BondList new_bonds;
    for (size_t i = 0; i < n; ++i) {
        if (!placements[i]) continue;
        for (const FVec3& h : *placements[i]) {
            uint32_t c = ++counter[raw.res_ids[i]];
            core::AtomRecord r;
            // (assign(1, 'H') rather than = "H": GCC 12 warns falsely about the literal copy.)
            r.atom_name.assign(1, 'H');
            r.atom_name += std::to_string(c);
            r.element.assign(1, 'H');
            r.x = h[0];
            r.y = h[1];
            r.z = h[2];
            r.occupancy = 1.0f;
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
    // Rows of the optional per-atom columns for the new hydrogens.
    size_t total = n + records.size();
    raw.reserve(total);
    for (auto& r : records) core::add_atom(raw, std::move(r));
    pad(raw.charges, total, 0.0f);
    pad(raw.radii, total, 1.2f);
    pad(raw.sigmas, total, 3.5f);
    pad(raw.epsilons, total, 0.1f);
    s.atom_kinds.insert(s.atom_kinds.end(), kinds.begin(), kinds.end());
    for (auto& res : s.residues) {
        auto it = counter.find(res.res_id);
        if (it != counter.end()) res.atom_count += it->second;
    }
    bonds.insert(bonds.end(), new_bonds.begin(), new_bonds.end());
    LOG_DEBUG(kLog, "Added ", records.size(), " hydrogens in parallel");
    return records.size();
}

HydrogenResult add_hydrogens_with_relax(core::processing::ProcessedStructure& s, BondList& bonds, bool relax,
                                        std::optional<size_t> max_iterations) {
    HydrogenResult out;
    out.added = add_hydrogens(s, bonds);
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
    RelaxResult r =
        relax_hydrogens(coords, raw.elements, raw.charges ? &*raw.charges : nullptr, same_conformer, settings);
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
