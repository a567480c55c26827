#include "physics/md_params.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "util/error.hpp"
#include "util/log.hpp"

namespace kalvane::physics {
namespace {

using forcefield::ForceField;
using forcefield::ResidueTemplate;

constexpr const char* kLog = "physics::md_params";

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool is_hydrogen(const std::string& e) { return e.size() == 1 && (e[0] == 'H' || e[0] == 'h'); }

// σ (nm) and ε (kJ/mol) for atoms of residues without a template.
std::pair<float, float> fallback_lj(const std::string& element) {
    const std::string e = upper(element);
    if (e == "C") return {0.34f, 0.36f};
    if (e == "H") return {0.1069f, 0.065f};
    if (e == "N") return {0.325f, 0.71f};
    if (e == "O") return {0.296f, 0.88f};
    if (e == "S") return {0.356f, 1.04f};
    return {0.35f, 0.1f};
}

std::string pair_key(const std::string& a, const std::string& b) {
    std::string k;
    k.reserve(a.size() + b.size() + 1);
    k += a;
    k += '\x1f';
    k += b;
    return k;
}
std::string triple_key(const std::string& a, const std::string& b, const std::string& c) {
    return pair_key(pair_key(a, b), c);
}

// A group of atoms parameterised from one template.
struct Unit {
    const std::string* name;
    std::vector<size_t> atoms;
    bool polymer;
    size_t polymer_index;
};

std::vector<Unit> collect_units(const core::processing::ProcessedStructure& s) {
    std::vector<Unit> units;
    for (size_t r = 0; r < s.residues.size(); ++r) {
        const auto& res = s.residues[r];
        Unit u{&res.res_name, {}, true, r};
        for (size_t i = res.atom_start; i < res.atom_start + res.atom_count && i < s.raw.num_atoms; ++i)
            u.atoms.push_back(i);
        units.push_back(std::move(u));
    }
    // Ligands, waters and ions are matched by their plain names too, so their
    // atoms are not silently left without parameters.
    for (const auto& lig : s.ligands) units.push_back({&lig.res_name, lig.atom_indices, false, 0});
    auto add_grouped = [&](const std::vector<size_t>& atoms) {
        const auto& raw = s.raw;
        for (size_t p = 0; p < atoms.size();) {
            const size_t a = atoms[p];
            Unit u{&raw.res_names[a], {a}, false, 0};
            size_t q = p + 1;
            while (q < atoms.size() && raw.chain_ids[atoms[q]] == raw.chain_ids[a] &&
                   raw.res_ids[atoms[q]] == raw.res_ids[a] && raw.insertion_codes[atoms[q]] == raw.insertion_codes[a])
                u.atoms.push_back(atoms[q++]);
            units.push_back(std::move(u));
            p = q;
        }
    };
    add_grouped(s.solvent_atoms);
    add_grouped(s.ion_atoms);
    return units;
}

class Parameterizer {
public:
    Parameterizer(const core::processing::ProcessedStructure& s, const forcefield::Topology& t, const ForceField& ff,
                  const ParamOptions& o)
        : s_(s), topo_(t), ff_(ff), opt_(o), n_(s.raw.num_atoms) {
        for (const auto& p : ff.nonbonded_params) nonbonded_[p.atom_type] = &p;
        for (const auto& g : ff.gbsa_obc_params) gbsa_[g.atom_type] = &g;
        p_.charges.assign(n_, 0.0f);
        p_.sigmas.assign(n_, 0.0f);
        p_.epsilons.assign(n_, 0.0f);
        p_.atom_types.assign(n_, std::string());
        classes_.assign(n_, std::string());
        if (!ff.gbsa_obc_params.empty()) {
            p_.gbsa_radii.emplace(n_, 0.0f);
            p_.gbsa_scales.emplace(n_, 0.0f);
        }
    }

    MDParameters run() {
        assign_atoms();
        assign_bonds();
        assign_angles();
        assign_propers();
        assign_impropers();
        assign_pairs_14();
        assign_cmap();
        p_.nonbonded_exceptions = ff_.nonbonded_exceptions;
        return std::move(p_);
    }

private:
    // ------------------------------------------------------------ atoms
    const ResidueTemplate* find_template(const Unit& u) const {
        const std::string& name = *u.name;
        if (u.polymer && opt_.auto_terminal_caps) {
            const auto& res = s_.residues;
            const size_t r = u.polymer_index, last = res.size() - 1;
            const bool n_term = r == 0 || res[r - 1].chain_id != res[r].chain_id;
            const bool c_term = r == last || (r < last && res[r + 1].chain_id != res[r].chain_id);
            if (n_term)
                if (auto* t = ff_.get_residue("N" + name)) return t;
            if (c_term)
                if (auto* t = ff_.get_residue("C" + name)) return t;
        }
        return ff_.get_residue(name);
    }

    void set_from_template(size_t atom, const forcefield::ResidueAtom& ta) {
        const auto& type = ta.type;
        const forcefield::AtomType* at = ff_.get_atom_type(type);
        const std::string& cls = at ? at->class_name : type;
        p_.atom_types[atom] = type;
        classes_[atom] = cls;
        const forcefield::NonbondedParam* nb = nullptr;
        if (auto it = nonbonded_.find(type); it != nonbonded_.end()) nb = it->second;
        else if (auto it2 = nonbonded_.find(cls); it2 != nonbonded_.end()) nb = it2->second;
        // Files that keep charges per atom type (not per template atom) give them here.
        p_.charges[atom] = ta.charge ? *ta.charge : (nb && nb->has_charge ? nb->charge : 0.0f);
        if (nb) {
            p_.sigmas[atom] = nb->sigma;
            p_.epsilons[atom] = nb->epsilon;
        }
        if (p_.gbsa_radii) {
            const forcefield::GBSAOBCParam* g = nullptr;
            if (auto it = gbsa_.find(type); it != gbsa_.end()) g = it->second;
            else if (auto it2 = gbsa_.find(cls); it2 != gbsa_.end()) g = it2->second;
            if (g) {
                (*p_.gbsa_radii)[atom] = g->radius;
                (*p_.gbsa_scales)[atom] = g->scale;
            }
        }
        ++p_.num_parameterized;
    }

    void assign_atoms() {
        const auto& raw = s_.raw;
        const auto units = collect_units(s_);
        std::unordered_map<std::string, const forcefield::ResidueAtom*> by_name;
        std::unordered_map<std::string, size_t> matched;
        std::unordered_set<std::string> used;
        std::vector<size_t> hydrogens;
        size_t missing_nonpolymer = 0;
        for (const Unit& u : units) {
            const ResidueTemplate* t = find_template(u);
            if (!t) {
                if (u.polymer && opt_.missing_residue_mode == core::MissingResidueMode::Fail)
                    throw ParamError("Missing residue template: " + *u.name);
                if (!u.polymer) ++missing_nonpolymer;
                for (size_t a : u.atoms) {
                    auto [sig, eps] = fallback_lj(a < raw.elements.size() ? raw.elements[a] : std::string());
                    p_.sigmas[a] = sig;
                    p_.epsilons[a] = eps;
                    ++p_.num_skipped;
                }
                continue;
            }
            by_name.clear();
            matched.clear();
            used.clear();
            hydrogens.clear();
            for (const auto& ta : t->atoms) by_name.emplace(ta.name, &ta);
            for (size_t a : u.atoms) {
                const std::string& name = raw.atom_names[a];
                auto it = by_name.find(name);
                if (it == by_name.end() && name == "H1") it = by_name.find("H");
                else if (it == by_name.end() && name == "H") it = by_name.find("H1");
                if (it != by_name.end()) {
                    set_from_template(a, *it->second);
                    matched[name] = a;
                    used.insert(it->second->name);
                } else if (a < raw.elements.size() && is_hydrogen(raw.elements[a])) {
                    hydrogens.push_back(a);
                } else {
                    ++p_.num_skipped;
                }
            }
            if (!hydrogens.empty()) {
                auto named = forcefield::assign_template_hydrogens(s_, *t, matched, used, hydrogens, ff_);
                for (size_t h : hydrogens) {
                    auto it = named.find(h);
                    if (it == named.end()) continue;
                    if (auto ta = by_name.find(it->second); ta != by_name.end()) set_from_template(h, *ta->second);
                }
            }
        }
        if (missing_nonpolymer)
            LOG_DEBUG(kLog, missing_nonpolymer, " non-polymer groups without template got element defaults");
    }

    // ------------------------------------------------------------ bonded terms
    bool matches(const std::string& p, size_t atom) const {
        return p.empty() || p == "X" || p == classes_[atom] || p == p_.atom_types[atom];
    }
    static bool specific(const std::string& p) { return !p.empty() && p != "X"; }

    // Bond and angle parameters name each atom by class or by type (files use
    // either attribute); the first parameter in file order that fits wins.
    template <typename Param, typename Key>
    static const Param* first_hit(const std::unordered_map<std::string, const Param*>& idx, Key&& keys) {
        const Param* best = nullptr;
        for (const std::string& key : keys)
            if (auto it = idx.find(key); it != idx.end() && (!best || it->second < best)) best = it->second;
        return best;
    }

    std::array<const std::string*, 2> names_of(size_t atom) const {
        return {&classes_[atom], &p_.atom_types[atom]};
    }

    void assign_bonds() {
        std::unordered_map<std::string, const forcefield::HarmonicBondParam*> idx;
        for (const auto& b : ff_.harmonic_bonds) {
            idx.emplace(pair_key(b.class1, b.class2), &b);
            idx.emplace(pair_key(b.class2, b.class1), &b);
        }
        p_.bonds.reserve(topo_.bonds.size());
        p_.bond_params.reserve(topo_.bonds.size());
        std::vector<std::string> keys;
        for (auto [a, b] : topo_.bonds) {
            p_.bonds.push_back({a, b});
            keys.clear();
            for (const auto* x : names_of(a))
                for (const auto* y : names_of(b))
                    if (!x->empty() && !y->empty()) keys.push_back(pair_key(*x, *y));
            const auto* hit = first_hit(idx, keys);
            if (!hit) p_.bond_params.push_back({0.0f, 0.0f});
            else p_.bond_params.push_back({hit->length, hit->k});
        }
    }

    void assign_angles() {
        std::unordered_map<std::string, const forcefield::HarmonicAngleParam*> idx;
        for (const auto& g : ff_.harmonic_angles) {
            idx.emplace(triple_key(g.class1, g.class2, g.class3), &g);
            idx.emplace(triple_key(g.class3, g.class2, g.class1), &g);
        }
        std::vector<std::string> keys;
        for (const auto& an : topo_.angles) {
            p_.angles.push_back({an.i, an.j, an.k});
            keys.clear();
            for (const auto* x : names_of(an.i))
                for (const auto* y : names_of(an.j))
                    for (const auto* z : names_of(an.k))
                        if (!x->empty() && !y->empty() && !z->empty()) keys.push_back(triple_key(*x, *y, *z));
            const auto* hit = first_hit(idx, keys);
            if (!hit) p_.angle_params.push_back({0.0f, 0.0f});
            else p_.angle_params.push_back({hit->angle, hit->k});
        }
    }

    void assign_propers() {
        // Candidate parameters by their two central strings; a dihedral looks up
        // every string its central atoms can match (class, type, wildcards).
        std::unordered_map<std::string, std::vector<size_t>> by_centre;
        const auto& params = ff_.proper_torsions;
        for (size_t i = 0; i < params.size(); ++i) by_centre[pair_key(params[i].class2, params[i].class3)].push_back(i);

        std::vector<size_t> cand;
        std::vector<forcefield::TorsionTerm> terms;
        std::vector<std::vector<forcefield::TorsionTerm>> all_terms;
        std::vector<std::string> seen;
        char buf[64];
        for (const auto& d : topo_.proper_dihedrals) {
            cand.clear();
            const std::string* js[4] = {&classes_[d.j], &p_.atom_types[d.j], nullptr, nullptr};
            const std::string* ks[4] = {&classes_[d.k], &p_.atom_types[d.k], nullptr, nullptr};
            static const std::string kEmpty, kX = "X";
            js[2] = ks[2] = &kEmpty;
            js[3] = ks[3] = &kX;
            for (const auto* a : js)
                for (const auto* b : ks) {
                    if (auto it = by_centre.find(pair_key(*a, *b)); it != by_centre.end())
                        cand.insert(cand.end(), it->second.begin(), it->second.end());
                    if (auto it = by_centre.find(pair_key(*b, *a)); it != by_centre.end())
                        cand.insert(cand.end(), it->second.begin(), it->second.end());
                }
            std::sort(cand.begin(), cand.end());
            cand.erase(std::unique(cand.begin(), cand.end()), cand.end());

            std::vector<size_t> spec_list, gen_list;
            for (size_t pi : cand) {
                const auto& t = params[pi];
                const bool fwd = matches(t.class1, d.i) && matches(t.class2, d.j) && matches(t.class3, d.k) &&
                                 matches(t.class4, d.l);
                const bool rev = matches(t.class1, d.l) && matches(t.class2, d.k) && matches(t.class3, d.j) &&
                                 matches(t.class4, d.i);
                if (!fwd && !rev) continue;
                if (specific(t.class1) && specific(t.class2) && specific(t.class3) && specific(t.class4))
                    spec_list.push_back(pi);
                else
                    gen_list.push_back(pi);
            }
            const auto& chosen = spec_list.empty() ? gen_list : spec_list;
            if (chosen.empty()) continue;
            terms.clear();
            seen.clear();
            for (size_t pi : chosen)
                for (const auto& term : params[pi].terms) {
                    if (std::fabs(term.k) <= 1e-6f) continue;
                    std::snprintf(buf, sizeof buf, "%u:%.10f", term.periodicity, static_cast<double>(term.phase));
                    if (std::find(seen.begin(), seen.end(), buf) != seen.end()) continue;
                    seen.emplace_back(buf);
                    terms.push_back(term);
                }
            if (terms.empty()) continue;
            p_.dihedrals.push_back({d.i, d.j, d.k, d.l});
            p_.max_dihedral_terms = std::max(p_.max_dihedral_terms, terms.size());
            all_terms.push_back(terms);
        }
        p_.dihedral_params = flatten(all_terms, p_.max_dihedral_terms);
    }

    static std::vector<float> flatten(const std::vector<std::vector<forcefield::TorsionTerm>>& all, size_t width) {
        std::vector<float> out;
        out.reserve(all.size() * width * 3);
        for (const auto& terms : all) {
            for (const auto& t : terms) {
                out.push_back(static_cast<float>(t.periodicity));
                out.push_back(t.phase);
                out.push_back(t.k);
            }
            out.insert(out.end(), (width - terms.size()) * 3, 0.0f);
        }
        return out;
    }

    // The three outer atoms may fill the three outer slots in any order; a
    // first-come slot claim would reject fits such as (any, any, O) where the
    // O is not the last outer atom.
    bool improper_matches(const forcefield::ImproperTorsionParam& t, size_t a, size_t c, size_t b, size_t d) const {
        if (!matches(t.class1, c)) return false;
        static constexpr int kPerms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
        const std::string* slots[3] = {&t.class2, &t.class3, &t.class4};
        const size_t outer[3] = {a, b, d};
        for (const auto& perm : kPerms)
            if (matches(*slots[perm[0]], outer[0]) && matches(*slots[perm[1]], outer[1]) &&
                matches(*slots[perm[2]], outer[2]))
                return true;
        return false;
    }

    void assign_impropers() {
        std::vector<std::vector<forcefield::TorsionTerm>> all_terms;
        for (const auto& imp : topo_.improper_dihedrals) {
            const size_t a = imp.i, c = imp.j, b = imp.k, d = imp.l;
            const forcefield::ImproperTorsionParam* chosen = nullptr;
            for (const auto& t : ff_.improper_torsions) {
                if (!improper_matches(t, a, c, b, d)) continue;
                if (specific(t.class1) && specific(t.class2) && specific(t.class3) && specific(t.class4)) {
                    chosen = &t;
                    break;
                }
                if (!chosen) chosen = &t;
            }
            if (!chosen) continue;
            std::vector<forcefield::TorsionTerm> terms;
            for (const auto& term : chosen->terms)
                if (std::fabs(term.k) > 1e-6f) terms.push_back(term);
            if (terms.empty()) continue;
            p_.impropers.push_back({a, c, b, d});
            p_.max_improper_terms = std::max(p_.max_improper_terms, terms.size());
            all_terms.push_back(std::move(terms));
        }
        p_.improper_params = flatten(all_terms, p_.max_improper_terms);
    }

    void assign_pairs_14() {
        auto key = [](size_t x, size_t y) { return std::pair{std::min(x, y), std::max(x, y)}; };
        struct PairHash {
            size_t operator()(const std::pair<size_t, size_t>& p) const noexcept {
                return std::hash<size_t>()(p.first * 0x9E3779B97F4A7C15ull ^ p.second);
            }
        };
        std::unordered_set<std::pair<size_t, size_t>, PairHash> excluded, taken;
        for (auto [a, b] : topo_.bonds) excluded.insert(key(a, b));
        for (const auto& an : topo_.angles) excluded.insert(key(an.i, an.k));
        std::unordered_map<std::string, const forcefield::NonbondedException*> exceptions;
        for (const auto& x : ff_.nonbonded_exceptions) {
            exceptions.emplace(pair_key(x.type1, x.type2), &x);
            exceptions.emplace(pair_key(x.type2, x.type1), &x);
        }
        for (const auto& d : topo_.proper_dihedrals) {
            auto k = key(d.i, d.l);
            if (excluded.count(k) || !taken.insert(k).second) continue;
            p_.pairs_14.push_back({d.i, d.l});
            if (auto it = exceptions.find(pair_key(p_.atom_types[d.i], p_.atom_types[d.l])); it != exceptions.end()) {
                p_.exception_14_params.push_back({it->second->charge_prod, it->second->sigma, it->second->epsilon});
            } else {
                const float qq = (ff_.coulomb14scale * p_.charges[d.i]) * p_.charges[d.l];
                const float sig = (p_.sigmas[d.i] + p_.sigmas[d.l]) * 0.5f;
                const float eps = std::sqrt(p_.epsilons[d.i] * p_.epsilons[d.l]) * ff_.lj14scale;
                p_.exception_14_params.push_back({qq, sig, eps});
            }
        }
    }

    void assign_cmap() {
        if (!ff_.cmap) return;
        const auto& res = s_.residues;
        const auto& raw = s_.raw;
        auto find = [&](const core::processing::ResidueInfo& r, const char* name) -> std::optional<size_t> {
            for (size_t i = r.atom_start; i < r.atom_start + r.atom_count && i < raw.num_atoms; ++i)
                if (raw.atom_names[i] == name) return i;
            return std::nullopt;
        };
        auto bonded = [&](size_t x, size_t y) {
            const auto& nb = topo_.neighbors(x);
            return std::find(nb.begin(), nb.end(), y) != nb.end();
        };
        for (size_t r = 1; r + 1 < res.size(); ++r) {
            auto c0 = find(res[r - 1], "C"), n1 = find(res[r], "N"), ca1 = find(res[r], "CA"), c1 = find(res[r], "C"),
                 n2 = find(res[r + 1], "N");
            if (!c0 || !n1 || !ca1 || !c1 || !n2) continue;
            // Only residues linked by peptide bonds on both sides: no map across
            // chain ends or gaps.
            if (!bonded(*c0, *n1) || !bonded(*c1, *n2)) continue;
            const size_t atoms[5] = {*c0, *n1, *ca1, *c1, *n2};
            for (const auto& t : ff_.cmap->torsions) {
                const std::string* cls[5] = {&t.class1, &t.class2, &t.class3, &t.class4, &t.class5};
                bool ok = true;
                // A torsion string may name a class or a type (the file says which
                // attribute it used; the model does not keep that).
                for (int q = 0; q < 5 && ok; ++q)
                    ok = !cls[q]->empty() && (*cls[q] == classes_[atoms[q]] || *cls[q] == p_.atom_types[atoms[q]]);
                if (!ok) continue;
                p_.cmap_torsions.push_back({atoms[0], atoms[1], atoms[2], atoms[3], atoms[4]});
                p_.cmap_indices.push_back(t.map_index);
                break;
            }
        }
        p_.cmap_energy_grids = ff_.cmap->maps;
    }

    const core::processing::ProcessedStructure& s_;
    const forcefield::Topology& topo_;
    const ForceField& ff_;
    const ParamOptions& opt_;
    const size_t n_;
    MDParameters p_;
    std::vector<std::string> classes_;
    std::unordered_map<std::string, const forcefield::NonbondedParam*> nonbonded_;
    std::unordered_map<std::string, const forcefield::GBSAOBCParam*> gbsa_;
};

}  // namespace

MDParameters parameterize_structure(const core::processing::ProcessedStructure& structure,
                                    const forcefield::Topology& topology, const forcefield::ForceField& ff,
                                    const ParamOptions& options) {
    return Parameterizer(structure, topology, ff, options).run();
}

}  // namespace kalvane::physics
