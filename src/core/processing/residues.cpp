#include "core/processing/residues.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <unordered_map>

#include "core/chem/ccd.hpp"
#include "core/chem/residues.hpp"
#include "util/log.hpp"

namespace kalvane::core::processing {
namespace {

constexpr const char* kLog = "kalvane::core::processing::residues";
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct KeyView {
    const std::string* chain;
    int32_t res_id;
    char32_t icode;
    bool operator==(const KeyView& o) const { return res_id == o.res_id && icode == o.icode && *chain == *o.chain; }
};
struct KeyHash {
    size_t operator()(const KeyView& k) const noexcept {
        size_t h = std::hash<std::string>{}(*k.chain);
        h ^= (static_cast<size_t>(static_cast<uint32_t>(k.res_id)) * 0x9E3779B97F4A7C15ull) + (h << 6) + (h >> 2);
        h ^= static_cast<size_t>(k.icode) * 0xC2B2AE3D27D4EB4Full;
        return h;
    }
};

template <typename T>
std::vector<T> take(const std::vector<T>& v, const std::vector<size_t>& order) {
    std::vector<T> out;
    out.reserve(order.size());
    for (size_t i : order) out.push_back(v[i]);
    return out;
}

std::vector<float> backbone_values(const ProcessedStructure& s, const std::optional<std::vector<float>>& column,
                                   float fallback, bool o_before_cb) {
    std::vector<float> out(s.residues.size() * 5, fallback);
    if (!column) return out;
    for (size_t r = 0; r < s.residues.size(); ++r) {
        const auto& res = s.residues[r];
        for (size_t a = res.atom_start; a < res.atom_start + res.atom_count; ++a) {
            int slot = backbone_slot(s.raw.atom_names[a], o_before_cb);
            if (slot >= 0 && a < column->size()) out[r * 5 + slot] = (*column)[a];
        }
    }
    return out;
}


// Names written by CHARMM and GROMACS tools for atoms and residues that have a
// standard name: renamed to the standard name when the residue does not also
// carry an atom of that standard name (so nothing is ever duplicated).
struct NameFix {
    std::string_view residue;  // empty: any polymer residue
    std::string_view from;
    std::string_view to;
    bool amino_acid_only = false;  // not in nucleotides, whose bases have an O2
};
constexpr NameFix kAtomNameFixes[] = {
    {"ILE", "CD", "CD1"},  // CHARMM isoleucine
    {"", "OT1", "O"},   {"", "OT2", "OXT"},  // CHARMM C-terminus
    {"", "OC1", "O"},   {"", "OC2", "OXT"},  // GROMACS C-terminus
    {"", "O1", "O", true}, {"", "O2", "OXT", true},  // GROMACS C-terminus (OPLS-AA)
    {"", "HN", "H"},    // CHARMM amide hydrogen
};
// Histidine tautomers named by CHARMM: the same protonation under the names
// the rest of the pipeline (protonation, force fields) knows.
std::optional<std::string_view> charmm_histidine(std::string_view name) {
    if (name == "HSD") return "HID";
    if (name == "HSE") return "HIE";
    if (name == "HSP") return "HIP";
    return std::nullopt;
}

void normalize_polymer_names(RawAtomData& raw, const std::vector<size_t>& atoms, std::string_view standard) {
    const auto restype = chem::restype_index(standard);
    const bool amino_acid = restype && *restype < chem::kUnkRestype;
    auto applies = [&](const NameFix& fix) {
        return (fix.residue.empty() || standard == fix.residue) && (!fix.amino_acid_only || amino_acid);
    };
    // Most residues carry none of the names to fix: one pass finds out.
    bool any = false;
    for (size_t a = 0; a < atoms.size() && !any; ++a)
        for (const NameFix& fix : kAtomNameFixes)
            if (raw.atom_names[atoms[a]] == fix.from && applies(fix)) {
                any = true;
                break;
            }
    for (const NameFix& fix : kAtomNameFixes) {
        if (!any) break;
        if (!applies(fix)) continue;
        size_t from = SIZE_MAX;
        bool has_to = false;
        for (size_t a : atoms) {
            if (raw.atom_names[a] == fix.to) has_to = true;
            else if (raw.atom_names[a] == fix.from && from == SIZE_MAX) from = a;
        }
        if (from != SIZE_MAX && !has_to) {
            for (size_t a : atoms)  // every alternate location of the atom
                if (raw.atom_names[a] == fix.from) raw.atom_names[a] = fix.to;
        }
    }
    if (auto his = charmm_histidine(raw.res_names[atoms.front()]))
        for (size_t a : atoms) raw.res_names[a] = std::string(*his);
}
}  // namespace

int backbone_slot(std::string_view n, bool o_before_cb) {
    if (n == "N") return 0;
    if (n == "CA") return 1;
    if (n == "C") return 2;
    if (n == "O") return o_before_cb ? 3 : 4;
    if (n == "CB") return o_before_cb ? 4 : 3;
    return -1;
}

int32_t ProcessedStructure::chain_index_of(const std::string& chain_id) const {
    auto it = chain_index.find(chain_id);
    return it == chain_index.end() ? 0 : static_cast<int32_t>(it->second);
}

ProcessedStructure from_raw(RawAtomData raw) { return from_raw_with_config(std::move(raw), 0, false); }

namespace {

// Atoms of a table grouped into residues, and the key of each group.
struct Grouping {
    std::vector<std::vector<size_t>> groups;
    std::vector<KeyView> keys;
};

// Residues by (chain, number, insertion code). Files list a residue's atoms together,
// so the hash map is consulted only where a run of atoms of one key ends (within a run
// the residue name may change: conformers of two residue types at one position). A run
// that comes back to a key already seen joins that residue (hydrogens listed after all
// heavy atoms) unless it is another residue under the same key: another residue name
// (files without chain ids whose numbering starts again, such as a protein followed by
// its waters numbered from 1) or an atom of the same name and alternate location (a
// chain listed twice). Such a run starts a residue of its own.
Grouping group_atoms(const RawAtomData& raw) {
    const size_t n = raw.num_atoms;
    Grouping g;
    std::unordered_map<KeyView, std::vector<size_t>, KeyHash> groups_of;
    size_t i = 0;
    while (i < n) {
        const KeyView k{&raw.chain_ids[i], raw.res_ids[i], raw.insertion_codes[i]};
        const std::string& name = raw.res_names[i];
        size_t end = i + 1;
        while (end < n && raw.res_ids[end] == k.res_id && raw.insertion_codes[end] == k.icode &&
               raw.chain_ids[end] == *k.chain)
            ++end;
        auto& candidates = groups_of[k];
        size_t chosen = SIZE_MAX;
        for (size_t c : candidates) {
            const auto& atoms = g.groups[c];
            if (raw.res_names[atoms.front()] != name) continue;
            bool clash = false;
            for (size_t a = i; a < end && !clash; ++a)
                for (size_t b : atoms)
                    if (raw.alt_locs[a] == raw.alt_locs[b] && raw.atom_names[a] == raw.atom_names[b]) {
                        clash = true;
                        break;
                    }
            if (!clash) {
                chosen = c;
                break;
            }
        }
        if (chosen == SIZE_MAX) {
            chosen = g.groups.size();
            g.groups.emplace_back();
            g.keys.push_back(k);
            candidates.push_back(chosen);
        }
        for (size_t a = i; a < end; ++a) g.groups[chosen].push_back(a);
        i = end;
    }
    return g;
}

// Group indices by (chain, number, insertion code), groups of one key in order of
// first appearance.
std::vector<size_t> sorted_groups(const Grouping& g) {
    std::vector<size_t> order(g.groups.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const KeyView &x = g.keys[a], &y = g.keys[b];
        if (int c = x.chain->compare(*y.chain)) return c < 0;
        if (x.res_id != y.res_id) return x.res_id < y.res_id;
        if (x.icode != y.icode) return x.icode < y.icode;
        return a < b;
    });
    return order;
}

// The table with the atoms of each group side by side, groups in `order`, and the
// groups as ranges of it: the same residues as before (a regrouping would join two
// residues of one key that now lie side by side).
std::pair<RawAtomData, Grouping> regrouped(const RawAtomData& raw, const Grouping& old,
                                           const std::vector<size_t>& group_order) {
    std::vector<size_t> order;
    order.reserve(raw.num_atoms);
    Grouping grouping;
    for (size_t g : group_order) {
        std::vector<size_t> atoms;
        for (size_t a : old.groups[g]) {
            atoms.push_back(order.size());
            order.push_back(a);
        }
        grouping.groups.push_back(std::move(atoms));
    }
    RawAtomData t;
    t.coords.reserve(raw.coords.size());
    for (size_t i : order)
        for (int k = 0; k < 3; ++k) t.coords.push_back(raw.coords[3 * i + k]);
    t.atom_names = take(raw.atom_names, order);
    t.elements = take(raw.elements, order);
    t.serials = take(raw.serials, order);
    t.alt_locs = take(raw.alt_locs, order);
    t.res_names = take(raw.res_names, order);
    t.res_ids = take(raw.res_ids, order);
    t.insertion_codes = take(raw.insertion_codes, order);
    t.chain_ids = take(raw.chain_ids, order);
    t.b_factors = take(raw.b_factors, order);
    t.occupancy = take(raw.occupancy, order);
    t.is_hetatm = take(raw.is_hetatm, order);
    if (raw.charges) t.charges = take(*raw.charges, order);
    if (raw.radii) t.radii = take(*raw.radii, order);
    if (raw.sigmas) t.sigmas = take(*raw.sigmas, order);
    if (raw.epsilons) t.epsilons = take(*raw.epsilons, order);
    if (raw.auth_chain_ids) t.auth_chain_ids = take(*raw.auth_chain_ids, order);
    if (raw.auth_res_ids) t.auth_res_ids = take(*raw.auth_res_ids, order);
    t.num_atoms = raw.num_atoms;
    // Keys point into the new table (moving it keeps its strings where they are).
    for (const auto& atoms : grouping.groups) {
        const size_t a = atoms.front();
        grouping.keys.push_back(KeyView{&t.chain_ids[a], t.res_ids[a], t.insertion_codes[a]});
    }
    return {std::move(t), std::move(grouping)};
}

ProcessedStructure from_groups(RawAtomData raw, const Grouping& grouping, size_t max_foreign, bool trust_aliases) {
    const size_t n = raw.num_atoms;
    const auto& groups = grouping.groups;
    const auto& keys = grouping.keys;
    const std::vector<size_t> order = sorted_groups(grouping);

    ProcessedStructure s;
    s.atom_kinds.assign(n, kPolymer);
    s.residues.reserve(groups.size());
    for (size_t g : order) {
        const auto& atoms = groups[g];
        const size_t first = atoms.front();
        const std::string& name = raw.res_names[first];
        const bool hetero = raw.is_hetatm[first];

        // Water and monatomic ions under the names crystallographers and MD
        // programs use are solvent whatever the record type (MD programs write
        // them as ATOM records).
        if (chem::is_water_residue_name(name)) {
            for (size_t a : atoms) {
                s.atom_kinds[a] = kWater;
                s.solvent_atoms.push_back(a);
            }
            continue;
        }
        if (atoms.size() == 1 && chem::ion_residue_element(name)) {
            s.atom_kinds[first] = kIon;
            s.ion_atoms.push_back(first);
            continue;
        }

        std::optional<std::string> alias;
        if (chem::variant_alias(name)) {
            std::set<std::string> present;
            for (size_t a : atoms)
                if (raw.elements[a] != "H") present.insert(raw.atom_names[a]);
            alias = chem::resolve_variant_alias(name, present, trust_aliases, max_foreign);
        }
        // The component table is only needed for hetero groups that are not
        // already polymer residues by alias.
        bool polymer = alias || !hetero;
        if (!polymer) {
            auto type = chem::chem_comp_type(name);
            polymer = type && chem::is_peptide_linking_type(*type);
        }
        if (polymer) {
            normalize_polymer_names(raw, atoms, alias ? std::string_view(*alias) : std::string_view(name));
            ResidueInfo r;
            r.res_name = raw.res_names[first];
            r.chain_id = *keys[g].chain;
            r.res_id = keys[g].res_id;
            r.insertion_code = keys[g].icode;
            r.restype = static_cast<uint32_t>(chem::restype_index(alias ? *alias : name).value_or(chem::kUnkRestype));
            r.atom_start = first;
            r.atom_count = atoms.size();
            s.residues.push_back(std::move(r));
        } else if (atoms.size() == 1 && name.size() < 3) {
            s.atom_kinds[first] = kIon;
            s.ion_atoms.push_back(first);
        } else {
            for (size_t a : atoms) s.atom_kinds[a] = kLigand;
            s.ligands.push_back(LigandInfo{name, atoms, *keys[g].chain, keys[g].res_id});
        }
    }
    for (const auto& r : s.residues) s.chain_index.emplace(r.chain_id, 0);
    uint32_t next = 0;
    for (auto& [chain, idx] : s.chain_index) idx = next++;
    s.num_residues = s.residues.size();
    s.num_chains = s.chain_index.size();
    LOG_DEBUG(kLog, "Processed structure: ", n, " atoms -> ", s.num_residues, " residues, ", s.ligands.size(),
              " ligands, ", s.solvent_atoms.size(), " solvent atoms");
    s.raw = std::move(raw);
    return s;
}

}  // namespace

ProcessedStructure from_raw_with_config(RawAtomData raw, size_t max_foreign, bool trust_aliases) {
    if (raw.num_atoms == 0) throw Error("No atoms in structure");
    const Grouping grouping = group_atoms(raw);
    // A residue is a range of the table: one whose atoms the file lists apart (hydrogens
    // after all heavy atoms) is brought together, residues in order of first appearance.
    const bool apart = std::any_of(grouping.groups.begin(), grouping.groups.end(), [](const auto& atoms) {
        return atoms.back() - atoms.front() + 1 != atoms.size();
    });
    if (apart) {
        std::vector<size_t> order(grouping.groups.size());
        std::iota(order.begin(), order.end(), size_t{0});
        auto [t, g] = regrouped(raw, grouping, order);
        return from_groups(std::move(t), g, max_foreign, trust_aliases);
    }
    return from_groups(std::move(raw), grouping, max_foreign, trust_aliases);
}

ProcessedStructure rebuild_topology(const RawAtomData& raw) {
    // The atoms of each residue together (hydrogens appended at the end of the table
    // join their residue), residues in key order. The insertion code is part of the
    // key: without it residues 2 and 2X of antibody numbering interleave and their
    // atom ranges cover each other's atoms.
    if (raw.num_atoms == 0) throw Error("No atoms in structure");
    const Grouping old = group_atoms(raw);
    auto [t, grouping] = regrouped(raw, old, sorted_groups(old));
    return from_groups(std::move(t), grouping, 0, false);
}

std::vector<Vec3> ProcessedStructure::extract_ca_coords() const {
    std::vector<Vec3> out;
    out.reserve(residues.size());
    for (const auto& r : residues) {
        Vec3 p{kNaN, kNaN, kNaN};
        for (size_t a = r.atom_start; a < r.atom_start + r.atom_count; ++a) {
            if (raw.atom_names[a] == "CA") {
                p = {raw.coords[3 * a], raw.coords[3 * a + 1], raw.coords[3 * a + 2]};
                break;
            }
        }
        out.push_back(p);
    }
    return out;
}

std::vector<Vec3> ProcessedStructure::extract_all_coords() const {
    std::vector<Vec3> out(raw.num_atoms);
    for (size_t i = 0; i < raw.num_atoms; ++i) out[i] = {raw.coords[3 * i], raw.coords[3 * i + 1], raw.coords[3 * i + 2]};
    return out;
}

std::vector<float> ProcessedStructure::extract_backbone_coords(bool o_before_cb) const {
    std::vector<float> out(residues.size() * 15, kNaN);
    for (size_t r = 0; r < residues.size(); ++r) {
        const auto& res = residues[r];
        for (size_t a = res.atom_start; a < res.atom_start + res.atom_count; ++a) {
            int slot = backbone_slot(raw.atom_names[a], o_before_cb);
            if (slot < 0) continue;  // later atoms of the same name overwrite earlier ones
            for (int k = 0; k < 3; ++k) out[r * 15 + slot * 3 + k] = raw.coords[3 * a + k];
        }
    }
    return out;
}

std::vector<float> ProcessedStructure::extract_backbone_charges(bool o) const {
    return backbone_values(*this, raw.charges, 0.0f, o);
}
std::vector<float> ProcessedStructure::extract_backbone_sigmas(bool o) const {
    return backbone_values(*this, raw.sigmas, 3.5f, o);
}
std::vector<float> ProcessedStructure::extract_backbone_epsilons(bool o) const {
    return backbone_values(*this, raw.epsilons, 0.1f, o);
}

}  // namespace kalvane::core::processing
