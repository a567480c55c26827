#include "physics/md_params.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "core/chem/elements.hpp"
#include "core/chem/residues.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace kalvane::physics {
namespace {

using forcefield::ForceField;
using forcefield::ResidueTemplate;

constexpr const char* kLog = "kalvane::physics::md_params";

using util::upper;


// σ (nm) and ε (kJ/mol) for atoms of residues without a template.
std::pair<float, float> fallback_lj(const std::string& element) {
    const std::string e = upper(element);
    if (e == "C") return {0.34f, 0.36f};
    if (e == "H") return {0.1069f, 0.065f};
    if (e == "N") return {0.325f, 0.71f};
    if (e == "O") return {0.296f, 0.88f};
    if (e == "S") return {0.356f, 1.04f};
    // Any other element (metals, halogens...): a generic 0.35 nm, like the rest in nm.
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

// PDB atom names and the names CHARMM-style templates give the same atoms
// (backbone amide H, charged N-terminus, C-terminal oxygens, isoleucine CD,
// water oxygen).
// Tried only when the structure's own name is not in the template.
constexpr std::pair<const char*, const char*> kAtomAliases[] = {
    {"H", "HN"},   {"H1", "HT1"}, {"H2", "HT2"}, {"H3", "HT3"}, {"O", "OT1"},
    {"OXT", "OT2"}, {"CD1", "CD"}, {"HN", "H"},   {"OT1", "O"},  {"OT2", "OXT"}, {"O", "OH2"},
};

class Parameterizer {
public:
    Parameterizer(const core::processing::ProcessedStructure& s, const forcefield::Topology& t, const ForceField& ff,
                  const ParamOptions& o)
        : s_(s), topo_(t), ff_(ff), opt_(o), n_(s.raw.num_atoms) {
        for (const auto& p : ff.nonbonded_params) nonbonded_[p.atom_type] = &p;
        for (const auto& g : ff.gbsa_obc_params) gbsa_[g.atom_type] = &g;
        for (const auto& l : ff.lennard_jones) lj_[l.atom_type] = &l;
        for (const auto& x : ff.nbfix_pairs) {
            nbfix_[pair_key(x.type1, x.type2)] = &x;
            nbfix_[pair_key(x.type2, x.type1)] = &x;
        }
        p_.charges.assign(n_, 0.0f);
        p_.sigmas.assign(n_, 0.0f);
        p_.epsilons.assign(n_, 0.0f);
        p_.atom_types.assign(n_, std::string());
        classes_.assign(n_, std::string());
        sigma14_.assign(n_, 0.0f);
        epsilon14_.assign(n_, 0.0f);
        template_index_.assign(n_, SIZE_MAX);
        residue_of_.assign(n_, SIZE_MAX);
        template_bonded_.assign(n_, 0);
        if (!ff.gbsa_obc_params.empty()) {
            p_.gbsa_radii.emplace(n_, 0.0f);
            p_.gbsa_scales.emplace(n_, 0.0f);
        }
    }

    MDParameters run() {
        assign_atoms();
        bonds_from_templates();
        assign_bonds();
        assign_angles();
        assign_propers();
        assign_impropers();
        assign_harmonic_impropers();
        assign_urey_bradleys();
        assign_pairs_14();
        assign_cmap();
        p_.nonbonded_exceptions = ff_.nonbonded_exceptions;
        warn_unrepresented();
        return std::move(p_);
    }

private:
    // Terms of the force field that the parameters cannot carry are named once.
    void warn_unrepresented() const {
        if (!ff_.unsupported.empty()) {
            std::string list;
            for (const auto& u : ff_.unsupported) list += (list.empty() ? "" : ", ") + u;
            LOG_WARN(kLog, "Force field ", ff_.name, ": terms not represented in the parameters and left out: ", list);
        }
        if (nbfix_.empty()) return;
        std::unordered_set<std::string> present(p_.atom_types.begin(), p_.atom_types.end());
        size_t pairs = 0;
        for (const auto& x : ff_.nbfix_pairs)
            if (present.count(x.type1) && present.count(x.type2)) ++pairs;
        if (pairs)
            LOG_WARN(kLog, "Force field ", ff_.name, ": ", pairs,
                     " NBFIX type pairs occur in this structure; their Lennard-Jones values apply to the 1-4 "
                     "pairs but cannot be expressed per atom for the other pairs");
    }

    // ------------------------------------------------------------ atoms
    const ResidueTemplate* find_template(const Unit& u) {
        const std::string& name = *u.name;
        if (u.polymer && opt_.auto_terminal_caps) {
            const auto& res = s_.residues;
            const size_t r = u.polymer_index, last = res.size() - 1;
            const bool n_term = r == 0 || res[r - 1].chain_id != res[r].chain_id;
            const bool c_term = r == last || (r < last && res[r + 1].chain_id != res[r].chain_id);
            // Nucleotides name their chain ends by suffix (DA5: 5'-OH, DA3:
            // 3'-OH, DAN: both); their prefixed names are other residues (NA, CA).
            if (ff_.get_residue(name + "5") || ff_.get_residue(name + "3")) {
                if (n_term && c_term)
                    if (auto* t = ff_.get_residue(name + "N")) return t;
                if (n_term)
                    if (auto* t = ff_.get_residue(name + "5")) return t;
                if (c_term)
                    if (auto* t = ff_.get_residue(name + "3")) return t;
            } else {
                if (n_term)
                    if (auto* t = ff_.get_residue("N" + name)) return t;
                if (c_term)
                    if (auto* t = ff_.get_residue("C" + name)) return t;
            }
        }
        const ResidueTemplate* t = ff_.get_residue(name);
        std::string variant_patch;
        if (!t) {
            // Residue names of the PDB and Amber conventions for templates of
            // files that name them otherwise (CHARMM: HSD/HSE/HSP, ASPP patch...).
            auto [base, patch] = charmm_name(u);
            if (!base.empty()) t = ff_.get_residue(base);
            if (t) variant_patch = patch;
        }
        if (!t || (t->allowed_patches.empty() && variant_patch.empty())) return t;
        return patched_template(u, *t, variant_patch);
    }

    bool has_atom(const Unit& u, const char* name) const {
        for (size_t a : u.atoms)
            if (s_.raw.atom_names[a] == name) return true;
        return false;
    }

    std::pair<std::string, std::string> charmm_name(const Unit& u) const {
        const std::string& n = *u.name;
        if (n == "HIS") {
            const bool d = has_atom(u, "HD1"), e = has_atom(u, "HE2");
            return {d && e ? "HSP" : d ? "HSD" : "HSE", ""};
        }
        if (n == "HID") return {"HSD", ""};
        if (n == "HIE") return {"HSE", ""};
        if (n == "HIP" || n == "HSH") return {"HSP", ""};
        if (n == "CYX") return {"CYS", ""};
        if (n == "ASH") return {"ASP", "ASPP"};
        if (n == "GLH") return {"GLU", "GLUP"};
        if (n == "LYN") return {"LYS", "LSN"};
        // Water and ions.
        static const std::pair<const char*, const char*> kOther[] = {
            {"HOH", "TIP3"}, {"WAT", "TIP3"}, {"SOL", "TIP3"}, {"NA", "SOD"}, {"K", "POT"}, {"CL", "CLA"},
            {"CA", "CAL"},   {"ZN", "ZN2"},   {"LI", "LIT"},   {"CS", "CES"}, {"RB", "RUB"}, {"BA", "BAR"},
            {"CD", "CD2"}};
        for (const auto& [pdb, other] : kOther)
            if (n == pdb) return {other, ""};
        return {"", ""};
    }

    // Structure atom of a unit that stands for a template atom name, through
    // the same name aliases the atom matching uses.
    std::optional<size_t> unit_atom(const Unit& u, const std::string& template_name) const {
        for (size_t a : u.atoms)
            if (s_.raw.atom_names[a] == template_name) return a;
        for (const auto& [pdb, tmpl] : kAtomAliases)
            if (template_name == tmpl)
                for (size_t a : u.atoms)
                    if (s_.raw.atom_names[a] == pdb) return a;
        return std::nullopt;
    }

    bool linked_outside(const Unit& u, size_t atom) const {
        for (size_t x : topo_.neighbors(atom))
            if (std::find(u.atoms.begin(), u.atoms.end(), x) == u.atoms.end()) return true;
        return false;
    }

    // How many of the unit's atoms a template names (directly or by alias).
    size_t match_score(const Unit& u, const ResidueTemplate& t) const {
        std::unordered_set<std::string> names;
        for (const auto& a : t.atoms) names.insert(a.name);
        size_t hits = 0;
        for (size_t a : u.atoms) {
            const std::string& n = s_.raw.atom_names[a];
            bool hit = names.count(n) > 0;
            for (const auto& [pdb, tmpl] : kAtomAliases)
                hit = hit || (n == pdb && names.count(tmpl));
            hits += hit;
        }
        return hits;
    }

    // Patches a template as the structure asks: for every external bond of the
    // template with no partner in the structure (chain ends), the allowed patch
    // that removes it and names most of the residue's atoms (terminal groups);
    // for a bond to another residue that a patch over two residues adds
    // (disulfides), that patch's part for this residue.
    const ResidueTemplate* patched_template(const Unit& u, const ResidueTemplate& base, const std::string& variant) {
        ResidueTemplate t = base;
        std::string key = base.name;
        if (!variant.empty())
            if (const auto* p = ff_.get_patch(variant)) {
                apply_patch(t, *p, 0);
                key += "+" + variant;
            }
        if (opt_.auto_terminal_caps) {
            for (const std::string& ext : base.external_bonds) {
                auto atom = unit_atom(u, ext);
                if (atom && linked_outside(u, *atom)) continue;
                const forcefield::ResiduePatch* best = nullptr;
                size_t best_score = 0;
                for (const std::string& pn : base.allowed_patches) {
                    const auto* p = ff_.get_patch(pn);
                    if (!p || p->residues != 1) continue;
                    if (std::find(p->remove_external_bonds.begin(), p->remove_external_bonds.end(), ext) ==
                        p->remove_external_bonds.end())
                        continue;
                    ResidueTemplate trial = t;
                    apply_patch(trial, *p, 0);
                    const size_t score = match_score(u, trial);
                    if (!best || score > best_score) {
                        best = p;
                        best_score = score;
                    }
                }
                if (best) {
                    apply_patch(t, *best, 0);
                    key += "+" + best->name;
                }
            }
        }
        for (const auto& p : ff_.patches) {
            if (p.residues < 2) continue;
            for (uint32_t part = 1; part <= p.residues; ++part) {
                const std::string prefix = std::to_string(part) + ":";
                if (std::find(p.apply_to.begin(), p.apply_to.end(), prefix + base.name) == p.apply_to.end()) continue;
                bool linked = false;
                for (const auto& [x, y] : p.add_bonds) {
                    for (int side = 0; side < 2 && !linked; ++side) {
                        const std::string& mine = side ? y : x;
                        const std::string& theirs = side ? x : y;
                        if (!mine.starts_with(prefix) || theirs.starts_with(prefix)) continue;
                        const auto colon = theirs.find(':');
                        if (colon == std::string::npos) continue;
                        auto atom = unit_atom(u, mine.substr(prefix.size()));
                        if (!atom) continue;
                        for (size_t nb : topo_.neighbors(*atom))
                            if (std::find(u.atoms.begin(), u.atoms.end(), nb) == u.atoms.end() &&
                                nb < s_.raw.num_atoms && s_.raw.atom_names[nb] == theirs.substr(colon + 1))
                                linked = true;
                    }
                }
                if (!linked) continue;
                apply_patch(t, p, part);
                key += "+" + p.name + ":" + std::to_string(part);
                break;
            }
        }
        if (key == base.name) return &base;
        auto [it, fresh] = patched_index_.try_emplace(key, patched_.size());
        if (fresh) {
            t.name = base.name;
            patched_.push_back(std::move(t));
        }
        return &patched_[it->second];
    }

    // Applies a patch (part > 0: only the operations on that residue of a
    // patch over several residues, names without their "part:" prefix).
    static void apply_patch(ResidueTemplate& t, const forcefield::ResiduePatch& p, uint32_t part) {
        const std::string prefix = part ? std::to_string(part) + ":" : std::string();
        auto mine = [&](const std::string& n, std::string& out) {
            if (part == 0) {
                if (n.find(':') != std::string::npos) return false;
                out = n;
                return true;
            }
            if (!n.starts_with(prefix)) return false;
            out = n.substr(prefix.size());
            return true;
        };
        std::string a, b;
        for (const auto& r : p.remove_atoms) {
            if (!mine(r, a)) continue;
            std::erase_if(t.atoms, [&](const forcefield::ResidueAtom& x) { return x.name == a; });
            std::erase_if(t.bonds, [&](const auto& bd) { return bd.first == a || bd.second == a; });
            std::erase(t.external_bonds, a);
        }
        for (const auto& c : p.change_atoms) {
            if (!mine(c.name, a)) continue;
            for (auto& x : t.atoms)
                if (x.name == a) {
                    if (!c.type.empty()) x.type = c.type;
                    if (c.charge) x.charge = c.charge;
                }
        }
        for (const auto& c : p.add_atoms) {
            if (!mine(c.name, a)) continue;
            forcefield::ResidueAtom x = c;
            x.name = a;
            t.atoms.push_back(std::move(x));
        }
        for (const auto& [x, y] : p.remove_bonds)
            if (mine(x, a) && mine(y, b))
                std::erase_if(t.bonds, [&](const auto& bd) {
                    return (bd.first == a && bd.second == b) || (bd.first == b && bd.second == a);
                });
        for (const auto& [x, y] : p.add_bonds)
            if (mine(x, a) && mine(y, b)) t.bonds.emplace_back(a, b);
        for (const auto& r : p.remove_external_bonds)
            if (mine(r, a)) {
                auto it = std::find(t.external_bonds.begin(), t.external_bonds.end(), a);
                if (it != t.external_bonds.end()) t.external_bonds.erase(it);
            }
        for (const auto& r : p.add_external_bonds)
            if (mine(r, a)) t.external_bonds.push_back(a);
    }

    void set_from_template(size_t atom, const forcefield::ResidueAtom& ta, const ResidueTemplate& t, size_t unit) {
        template_index_[atom] = static_cast<size_t>(&ta - t.atoms.data());
        residue_of_[atom] = unit;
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
        // Lennard-Jones terms of their own section replace the placeholders the
        // charge section carries for them (σ 1, ε 0 in CHARMM files).
        if (!lj_.empty()) {
            const forcefield::LennardJonesParam* lj = nullptr;
            if (auto it = lj_.find(type); it != lj_.end()) lj = it->second;
            else if (auto it2 = lj_.find(cls); it2 != lj_.end()) lj = it2->second;
            if (lj) {
                p_.sigmas[atom] = lj->sigma;
                p_.epsilons[atom] = lj->epsilon;
                sigma14_[atom] = lj->sigma14.value_or(lj->sigma);
                epsilon14_[atom] = lj->epsilon14.value_or(lj->epsilon);
            }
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

    // A residue the parameters do not cover as it stands: no template, atoms
    // its template does not name, or atoms of the template it lacks.
    struct Uncovered {
        std::string label;         // "GOL A 301"
        size_t atoms = 0;          // atoms of the residue
        size_t unparameterized = 0;  // atoms left without a type
        bool no_template = false;
        std::vector<std::string> missing;  // heavy atoms of the template absent here
        std::vector<std::string> unknown;  // atoms the template does not name
    };

    std::string unit_label(const Unit& u) const {
        const auto& raw = s_.raw;
        std::string label = *u.name;
        if (u.atoms.empty() || u.atoms.front() >= raw.num_atoms) return label;
        const size_t a = u.atoms.front();
        label += " " + (raw.chain_ids[a].empty() ? std::string("-") : raw.chain_ids[a]) + " " +
                 std::to_string(raw.res_ids[a]);
        const char32_t ic = raw.insertion_codes[a];
        if (ic > U' ' && ic < 0x80) label += static_cast<char>(ic);
        return label;
    }

    bool template_hydrogen(const forcefield::ResidueAtom& ta) const {
        if (const forcefield::AtomType* at = ff_.get_atom_type(ta.type); at && !at->element.empty())
            return core::is_hydrogen(at->element);
        return !ta.name.empty() && (ta.name[0] == 'H' || ta.name[0] == 'h');
    }

    void leave_unparameterized(size_t a) {
        auto [sig, eps] = fallback_lj(a < s_.raw.elements.size() ? s_.raw.elements[a] : std::string());
        p_.sigmas[a] = sig;
        p_.epsilons[a] = eps;
        ++p_.num_skipped;
    }

    void assign_atoms() {
        using core::MissingResidueMode;
        const auto& raw = s_.raw;
        const auto units = collect_units(s_);
        const MissingResidueMode mode = opt_.missing_residue_mode;
        std::unordered_map<std::string, const forcefield::ResidueAtom*> by_name;
        std::unordered_map<std::string, size_t> matched;
        std::unordered_set<std::string> used;
        std::vector<size_t> hydrogens;
        std::vector<std::pair<size_t, const forcefield::ResidueAtom*>> hits;
        std::vector<char> hit;
        for (size_t ui = 0; ui < units.size(); ++ui) {
            const Unit& u = units[ui];
            const ResidueTemplate* t = find_template(u);
            if (!t) {
                Uncovered x{unit_label(u), u.atoms.size(), u.atoms.size(), true, {}, {}};
                p_.unmatched.push_back({x.label, *u.name, u.atoms});
                uncovered_.push_back(std::move(x));
                for (size_t a : u.atoms) leave_unparameterized(a);
                continue;
            }
            // Residues are ranked by their first atom: the order of the file,
            // which the residue list need not follow (insertion codes).
            const size_t rank = u.atoms.empty() ? ui : *std::min_element(u.atoms.begin(), u.atoms.end());
            by_name.clear();
            matched.clear();
            used.clear();
            hydrogens.clear();
            hits.clear();
            bool conformers = false;  // a template atom met twice (alternate locations)
            for (const auto& ta : t->atoms) by_name.emplace(ta.name, &ta);
            for (size_t a : u.atoms) {
                const std::string& name = raw.atom_names[a];
                auto it = by_name.find(name);
                if (it == by_name.end() && name == "H1") it = by_name.find("H");
                else if (it == by_name.end() && name == "H") it = by_name.find("H1");
                // PDB names of atoms that CHARMM-style templates name otherwise.
                for (const auto& [pdb, tmpl] : kAtomAliases)
                    if (it == by_name.end() && name == pdb && !used.count(tmpl)) it = by_name.find(tmpl);
                // A single-atom ion is its template's single atom, whatever the names.
                if (it == by_name.end() && u.atoms.size() == 1 && t->atoms.size() == 1)
                    it = by_name.find(t->atoms.front().name);
                if (it != by_name.end()) {
                    hits.emplace_back(a, it->second);
                    if (matched.count(it->second->name)) conformers = true;
                    matched[it->second->name] = a;
                    used.insert(it->second->name);
                } else if (a < raw.elements.size() && core::is_hydrogen(raw.elements[a])) {
                    hydrogens.push_back(a);
                }
            }
            if (!hydrogens.empty()) {
                auto named = forcefield::assign_template_hydrogens(s_, *t, matched, used, hydrogens, ff_);
                for (size_t h : hydrogens) {
                    auto it = named.find(h);
                    if (it == named.end()) continue;
                    if (auto ta = by_name.find(it->second); ta != by_name.end()) {
                        hits.emplace_back(h, ta->second);
                        matched[ta->second->name] = h;
                    }
                }
            }
            Uncovered x{unit_label(u), u.atoms.size(), 0, false, {}, {}};
            // Heavy atoms of the template that the residue lacks (hydrogens are
            // the business of hydrogen placement, not a sign of a truncated residue).
            for (const auto& ta : t->atoms)
                if (!used.count(ta.name) && !template_hydrogen(ta)) x.missing.push_back(ta.name);
            hit.assign(u.atoms.size(), 0);
            for (const auto& [a, ta] : hits)
                hit[std::find(u.atoms.begin(), u.atoms.end(), a) - u.atoms.begin()] = 1;
            for (size_t q = 0; q < u.atoms.size(); ++q)
                if (!hit[q]) x.unknown.push_back(raw.atom_names[u.atoms[q]]);
            // An incomplete residue keeps its template's values only where the
            // caller asked for the closest match; otherwise its charges would be
            // those of atoms that are not there.
            if (!x.missing.empty() && mode != MissingResidueMode::ClosestMatch) {
                x.unparameterized = u.atoms.size();
                for (size_t a : u.atoms) leave_unparameterized(a);
                uncovered_.push_back(std::move(x));
                continue;
            }
            for (const auto& [a, ta] : hits) set_from_template(a, *ta, *t, rank);
            size_t absent_h = 0;
            for (const auto& ta : t->atoms)
                if (!used.count(ta.name) && template_hydrogen(ta)) ++absent_h;
            if (absent_h) {
                missing_hydrogens_ += absent_h;
                ++residues_missing_hydrogens_;
            }
            // Bonds from the template where each of its atoms stands once; the
            // alternate conformers of a residue keep the bonds found by distance.
            if (!conformers) {
                for (const auto& [a, ta] : hits) template_bonded_[a] = 1;
                for (const auto& [x1, x2] : t->bonds) {
                    auto i1 = matched.find(x1), i2 = matched.find(x2);
                    if (i1 != matched.end() && i2 != matched.end() && i1->second != i2->second)
                        template_bonds_.push_back(
                            {std::min(i1->second, i2->second), std::max(i1->second, i2->second)});
                }
            }
            for (size_t q = 0; q < u.atoms.size(); ++q)
                if (!hit[q]) ++p_.num_skipped;
            x.unparameterized = x.unknown.size();
            if (!x.missing.empty() || !x.unknown.empty()) {
                if (!x.missing.empty()) {
                    float net = 0.0f, full = 0.0f;
                    for (const auto& [a, ta] : hits) net += p_.charges[a];
                    for (const auto& ta : t->atoms) full += ta.charge.value_or(0.0f);
                    std::string list;
                    for (const auto& m : x.missing) list += (list.empty() ? "" : ", ") + m;
                    char buf[96];
                    std::snprintf(buf, sizeof buf, " (residue charge %+.3f instead of %+.3f)", net, full);
                    LOG_WARN(kLog, "ClosestMatch: ", x.label, " lacks ", list, " of template ", t->name,
                             "; the template's parameters were used for the ", hits.size(), " atoms present", buf);
                }
                uncovered_.push_back(std::move(x));
            }
        }
        report_uncovered();
        if (missing_hydrogens_)
            LOG_WARN(kLog, missing_hydrogens_, " hydrogens of the residue templates are absent from ",
                     residues_missing_hydrogens_, " residues: their charges are not on any atom, so the charges "
                     "do not add up to the residues' net charges (add_hydrogens=True places them)");
    }

    // What the caller learns about atoms without parameters, by mode: Fail and
    // ClosestMatch (for residues it cannot match) refuse, naming the residues;
    // SkipWarn and GaffFallback name them in one warning.
    void report_uncovered() const {
        using core::MissingResidueMode;
        const MissingResidueMode mode = opt_.missing_residue_mode;
        std::vector<const Uncovered*> none, partial, incomplete;
        size_t atoms = 0;
        for (const auto& x : uncovered_) {
            // GaffFallback hands residues without a template to the GAFF stage,
            // which reports what it cannot parameterise itself.
            if (x.no_template && mode == MissingResidueMode::GaffFallback) continue;
            // Atoms the template does not name count as such also in an
            // incomplete residue (a hydrogen put where a missing atom stood).
            if (!x.no_template && !x.missing.empty() && !x.unknown.empty() &&
                mode == MissingResidueMode::ClosestMatch)
                partial.push_back(&x);
            if (x.no_template) none.push_back(&x);
            else if (!x.missing.empty()) incomplete.push_back(&x);
            else partial.push_back(&x);
            atoms += x.unparameterized;
        }
        if (atoms == 0) return;
        constexpr size_t kShown = 12;
        auto join = [](const std::vector<std::string>& names) {
            std::string s;
            for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
            return s;
        };
        auto listing = [&](const std::vector<const Uncovered*>& group, auto&& describe) {
            std::string s;
            for (size_t i = 0; i < group.size() && i < kShown; ++i)
                s += (i ? "; " : "") + group[i]->label + " (" + describe(*group[i]) + ")";
            if (group.size() > kShown) s += "; and " + std::to_string(group.size() - kShown) + " more";
            return s;
        };
        auto count = [](size_t n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); };
        std::string text;
        if (!none.empty())
            text += "no template for " + count(none.size(), "residue") + ": " +
                    listing(none, [&](const Uncovered& x) { return count(x.atoms, "atom"); });
        if (!incomplete.empty())
            text += std::string(text.empty() ? "" : "; ") + count(incomplete.size(), "incomplete residue") +
                    " (heavy atoms of the template missing): " +
                    listing(incomplete, [&](const Uncovered& x) { return "missing " + join(x.missing); });
        if (!partial.empty())
            text += std::string(text.empty() ? "" : "; ") + "atoms the template does not name in " +
                    count(partial.size(), "residue") + ": " +
                    listing(partial, [&](const Uncovered& x) { return join(x.unknown); });
        const bool refuse = mode == MissingResidueMode::Fail ||
                            (mode == MissingResidueMode::ClosestMatch && (!none.empty() || !partial.empty()));
        if (refuse) {
            std::string what = mode == MissingResidueMode::Fail
                                   ? count(atoms, "atom") + " would be left without parameters"
                                   : "missing_residue_mode=ClosestMatch has no closest template for " +
                                         count(atoms, "atom");
            throw ParamError(
                "Missing residue template: " + what + ": " + text +
                ". Give a force-field file with templates for them (force_field=[..., 'extra.xml']), leave "
                "hetero groups out (include_hetatm=False), complete truncated residues first (e.g. with "
                "PDBFixer), or set missing_residue_mode=SkipWarn to leave these atoms without parameters" +
                (mode == MissingResidueMode::Fail && none.empty() && partial.empty()
                     ? " (ClosestMatch: template values for the atoms present)"
                     : ""));
        }
        if (mode == MissingResidueMode::ClosestMatch) return;  // warned per residue
        const std::string lead = mode == MissingResidueMode::GaffFallback
                                     ? "GAFF typing applies to whole molecules without a template only; as with "
                                       "SkipWarn, "
                                     : "";
        LOG_WARN(kLog, lead, count(atoms, "atom"), " left without parameters (no type, charge 0, element "
                 "Lennard-Jones values): ", text);
    }

    // Inside a residue matched to a template the bonds are the template's: a
    // hydrogen a little far from its atom (1.7 A) keeps its bond and exclusion,
    // and two atoms merely close to each other get none. Bonds between
    // residues, and of atoms no template names, stay those found by distance,
    // except that a template's hydrogen bonds to nothing outside its residue.
    void bonds_from_templates() {
        if (template_bonds_.empty()) return;
        struct PairHash {
            size_t operator()(const geometry::Bond& b) const noexcept {
                return std::hash<size_t>()(b.first * 0x9E3779B97F4A7C15ull ^ b.second);
            }
        };
        std::unordered_set<geometry::Bond, PairHash> wanted(template_bonds_.begin(), template_bonds_.end());
        const auto& el = s_.raw.elements;
        auto governed = [&](size_t a) { return a < n_ && template_bonded_[a]; };
        std::vector<geometry::Bond> bonds;
        bonds.reserve(topo_.bonds.size() + 8);
        bool changed = false;
        for (const auto& b : topo_.bonds) {
            const size_t a = std::min(b.first, b.second), c = std::max(b.first, b.second);
            bool keep = true;
            const bool h_a = a < el.size() && core::is_hydrogen(el[a]), h_c = c < el.size() && core::is_hydrogen(el[c]);
            if (governed(a) && governed(c)) {
                if (residue_of_[a] == residue_of_[c]) keep = wanted.erase({a, c}) > 0;
                else keep = !h_a && !h_c;
            } else if (governed(a) || governed(c)) {
                // A template's hydrogen has its one bond inside its residue; a ligand or
                // water atom next to it is a contact (a hydrogen bond), not a bond.
                keep = !(governed(a) ? h_a : h_c);
            }
            if (keep) bonds.push_back(b);
            else changed = true;
        }
        for (const auto& b : template_bonds_)
            if (wanted.erase(b)) {
                bonds.push_back(b);
                changed = true;
            }
        if (!changed) return;
        LOG_DEBUG(kLog, "Bonds taken from residue templates: ", bonds.size(), " (", topo_.bonds.size(),
                  " found by distance)");
        topo_ = forcefield::Topology::make(std::move(bonds), el);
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
            // One parameter per dihedral: the first without wildcards, else the
            // first with them. Merging the terms of several matches (files list
            // some dihedrals in both directions, amber03) would count them twice.
            const auto& matching = spec_list.empty() ? gen_list : spec_list;
            if (matching.empty()) continue;
            const size_t chosen[1] = {matching.front()};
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

    // Impropers: every atom with three or more bonded neighbours and every
    // three of them (in ascending order) is a candidate. A parameter matches
    // when its first string fits the centre and the outer atoms fill the other
    // three slots in some order (permutations tried in a fixed order). The
    // first matching parameter is taken; a later one without wildcards
    // replaces it. An Amber improper's energy depends on the order of its
    // outer atoms, so they are put in order by the rule the file names
    // (its `ordering`), the centre third (first for exact CHARMM-style ones).
    static bool wildcard(const std::string& p) { return p.empty() || p == "X"; }

    std::optional<std::array<size_t, 4>> order_improper(const forcefield::ImproperTorsionParam& t, bool has_wildcard,
                                                        size_t centre, const size_t slot[3]) const {
        const auto& el = s_.raw.elements;
        auto element = [&](size_t a) { return a < el.size() ? upper(el[a]) : std::string(); };
        if (t.ordering == "smirnoff" || (t.ordering == "charmm" && !has_wildcard))
            return std::array<size_t, 4>{centre, slot[0], slot[1], slot[2]};
        if (t.ordering == "default" || t.ordering == "charmm") {
            size_t a1 = slot[0], a2 = slot[1];
            const std::string e1 = element(a1), e2 = element(a2);
            if (e1 == e2 && a1 > a2) std::swap(a1, a2);
            else if (e1 != "C" && (e2 == "C" || core::chem::get_mass(e1) < core::chem::get_mass(e2)))
                std::swap(a1, a2);
            return std::array<size_t, 4>{a1, a2, centre, slot[2]};
        }
        // "amber": equal outer atoms are ordered by residue, then by their place
        // in the residue template. The keys compared are taken before any swap.
        size_t a2 = slot[0], a3 = slot[1], a4 = slot[2];
        auto later = [&](size_t x, size_t y) {
            return residue_of_[x] > residue_of_[y] ||
                   (residue_of_[x] == residue_of_[y] && template_index_[x] > template_index_[y]);
        };
        auto key = [&](size_t a) { return has_wildcard ? element(a) : p_.atom_types[a]; };
        const std::string k2 = key(a2), k3 = key(a3), k4 = key(a4);
        if (k2 == k4 && later(a2, a4)) std::swap(a2, a4);
        if (k3 == k4 && later(a3, a4)) std::swap(a3, a4);
        if (has_wildcard ? later(a2, a3) : (k2 == k3 && later(a2, a3))) std::swap(a2, a3);
        return std::array<size_t, 4>{a2, a3, centre, a4};
    }

    void assign_impropers() {
        std::vector<std::vector<forcefield::TorsionTerm>> all_terms;
        match_impropers(ff_.improper_torsions,
                        [&](const std::array<size_t, 4>& atoms, const forcefield::ImproperTorsionParam& chosen) {
                            std::vector<forcefield::TorsionTerm> terms;
                            for (const auto& term : chosen.terms)
                                if (std::fabs(term.k) > 1e-6f) terms.push_back(term);
                            if (terms.empty()) return;
                            p_.impropers.push_back(atoms);
                            p_.max_improper_terms = std::max(p_.max_improper_terms, terms.size());
                            all_terms.push_back(std::move(terms));
                        });
        p_.improper_params = flatten(all_terms, p_.max_improper_terms);
    }

    // Harmonic impropers (CHARMM): matched and ordered as the periodic ones.
    void assign_harmonic_impropers() {
        match_impropers(ff_.harmonic_impropers,
                        [&](const std::array<size_t, 4>& atoms, const forcefield::ImproperTorsionParam& chosen) {
                            if (chosen.terms.empty()) return;
                            p_.harmonic_impropers.push_back(atoms);
                            p_.harmonic_improper_params.push_back({chosen.terms[0].phase, chosen.terms[0].k});
                        });
    }

    // Urey-Bradley terms: for every angle the first parameter in file order
    // whose three strings fit its atoms (by class or type, either direction).
    // Stored as a spring between the outer atoms in the harmonic-bond
    // convention E = k/2 (r - r0)^2, i.e. twice the file's k.
    void assign_urey_bradleys() {
        if (ff_.urey_bradleys.empty()) return;
        std::unordered_map<std::string, const forcefield::UreyBradleyParam*> idx;
        for (const auto& u : ff_.urey_bradleys) {
            idx.emplace(triple_key(u.class1, u.class2, u.class3), &u);
            idx.emplace(triple_key(u.class3, u.class2, u.class1), &u);
        }
        std::vector<std::string> keys;
        for (const auto& an : topo_.angles) {
            keys.clear();
            for (const auto* x : names_of(an.i))
                for (const auto* y : names_of(an.j))
                    for (const auto* z : names_of(an.k))
                        if (!x->empty() && !y->empty() && !z->empty()) keys.push_back(triple_key(*x, *y, *z));
            const auto* hit = first_hit(idx, keys);
            if (!hit || hit->k == 0.0f) continue;
            p_.urey_bradleys.push_back({an.i, an.k});
            p_.urey_bradley_params.push_back({hit->d, 2.0f * hit->k});
        }
    }

    template <typename Emit>
    void match_impropers(const std::vector<forcefield::ImproperTorsionParam>& params, Emit&& emit) {
        if (params.empty()) return;
        std::unordered_map<std::string, std::vector<size_t>> by_centre;
        std::vector<size_t> any_centre;
        for (size_t i = 0; i < params.size(); ++i) {
            if (wildcard(params[i].class1)) any_centre.push_back(i);
            else by_centre[params[i].class1].push_back(i);
        }
        std::vector<size_t> cand, nb;
        struct CachedImproper {
            const forcefield::ImproperTorsionParam* param;
            std::array<uint8_t, 4> order;
        };
        std::unordered_map<std::string, CachedImproper> improper_cache;
        static constexpr int kPerms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
        for (size_t c = 0; c < n_; ++c) {
            nb = topo_.neighbors(c);
            if (nb.size() < 3) continue;
            std::sort(nb.begin(), nb.end());
            cand = any_centre;
            for (const std::string* key : {&classes_[c], &p_.atom_types[c]})
                if (auto it = by_centre.find(*key); !key->empty() && it != by_centre.end())
                    cand.insert(cand.end(), it->second.begin(), it->second.end());
            if (cand.empty()) continue;
            std::sort(cand.begin(), cand.end());
            cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
            for (size_t x = 0; x < nb.size(); ++x)
                for (size_t y = x + 1; y < nb.size(); ++y)
                    for (size_t z = y + 1; z < nb.size(); ++z) {
                        const size_t outer[3] = {nb[x], nb[y], nb[z]};
                        const size_t torsion[4] = {c, outer[0], outer[1], outer[2]};
                        const forcefield::ImproperTorsionParam* chosen = nullptr;
                        std::array<size_t, 4> atoms{};
                        // Candidates with the same four atom types (centre, then the
                        // outer atoms in index order) take the parameter and the order
                        // by position found for the first of them, so equal groups are
                        // ordered alike wherever their template positions differ.
                        const std::string sig = pair_key(pair_key(p_.atom_types[c], p_.atom_types[outer[0]]),
                                                         pair_key(p_.atom_types[outer[1]], p_.atom_types[outer[2]]));
                        if (auto hit = improper_cache.find(sig); hit != improper_cache.end()) {
                            if (!hit->second.param) continue;
                            chosen = hit->second.param;
                            for (int q = 0; q < 4; ++q) atoms[q] = torsion[hit->second.order[q]];
                        }
                        for (size_t pi : chosen ? std::vector<size_t>{} : cand) {
                            const auto& t = params[pi];
                            const bool has_wildcard = wildcard(t.class1) || wildcard(t.class2) ||
                                                      wildcard(t.class3) || wildcard(t.class4);
                            if (chosen && has_wildcard) continue;
                            if (!matches(t.class1, c)) continue;
                            const std::string* slots[3] = {&t.class2, &t.class3, &t.class4};
                            for (const auto& perm : kPerms) {
                                // perm[q]: which outer atom fills slot q.
                                if (!matches(*slots[0], outer[perm[0]]) || !matches(*slots[1], outer[perm[1]]) ||
                                    !matches(*slots[2], outer[perm[2]]))
                                    continue;
                                const size_t slot[3] = {outer[perm[0]], outer[perm[1]], outer[perm[2]]};
                                atoms = *order_improper(t, has_wildcard, c, slot);
                                chosen = &t;
                                break;
                            }
                        }
                        if (!improper_cache.count(sig)) {
                            CachedImproper entry{chosen, {}};
                            if (chosen)
                                for (int q = 0; q < 4; ++q)
                                    entry.order[q] = static_cast<uint8_t>(
                                        std::find(torsion, torsion + 4, atoms[q]) - torsion);
                            improper_cache.emplace(sig, entry);
                        }
                        if (!chosen) continue;
                        emit(atoms, *chosen);
                    }
        }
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
            } else if (!lj_.empty()) {
                // Separate Lennard-Jones section: its 1-4 values (or the pair's
                // NBFIX values) scaled by its own 1-4 factor.
                const float qq = (ff_.coulomb14scale * p_.charges[d.i]) * p_.charges[d.l];
                float sig = (sigma14_[d.i] + sigma14_[d.l]) * 0.5f;
                float eps = std::sqrt(epsilon14_[d.i] * epsilon14_[d.l]);
                if (auto nf = nbfix_.find(pair_key(p_.atom_types[d.i], p_.atom_types[d.l])); nf != nbfix_.end()) {
                    sig = nf->second->sigma;
                    eps = nf->second->epsilon;
                }
                p_.exception_14_params.push_back({qq, sig, eps * ff_.lj_force_14scale});
            } else {
                const float qq = (ff_.coulomb14scale * p_.charges[d.i]) * p_.charges[d.l];
                const float sig = (p_.sigmas[d.i] + p_.sigmas[d.l]) * 0.5f;
                const float eps = std::sqrt(p_.epsilons[d.i] * p_.epsilons[d.l]) * ff_.lj14scale;
                p_.exception_14_params.push_back({qq, sig, eps});
            }
        }
    }

    // CMAP sites: the previous residue's C and the next residue's N are the
    // atoms peptide-bonded to this residue's N and C. List order is not chain
    // order (insertion codes, rebuilt structures), and a gap or chain end has
    // no such bond, so it gets no map.
    void assign_cmap() {
        if (!ff_.cmap) return;
        const auto& raw = s_.raw;
        auto find = [&](const core::processing::ResidueInfo& r, const char* name) -> std::optional<size_t> {
            for (size_t i = r.atom_start; i < r.atom_start + r.atom_count && i < raw.num_atoms; ++i)
                if (raw.atom_names[i] == name) return i;
            return std::nullopt;
        };
        auto linked = [&](size_t atom, const char* name, const core::processing::ResidueInfo& r)
            -> std::optional<size_t> {
            for (size_t x : topo_.neighbors(atom)) {
                if (x >= raw.num_atoms || (x >= r.atom_start && x < r.atom_start + r.atom_count)) continue;
                if (raw.atom_names[x] == name) return x;
            }
            return std::nullopt;
        };
        for (const auto& res : s_.residues) {
            auto n1 = find(res, "N"), ca1 = find(res, "CA"), c1 = find(res, "C");
            if (!n1 || !ca1 || !c1) continue;
            auto c0 = linked(*n1, "C", res), n2 = linked(*c1, "N", res);
            if (!c0 || !n2) continue;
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
    forcefield::Topology topo_;  // the caller's, bonds inside template-matched residues from the templates
    const ForceField& ff_;
    const ParamOptions& opt_;
    const size_t n_;
    MDParameters p_;
    std::vector<std::string> classes_;
    std::vector<size_t> template_index_;  // position of the matched template atom
    std::vector<size_t> residue_of_;      // rank of the residue of each matched atom (file order)
    std::unordered_map<std::string, const forcefield::NonbondedParam*> nonbonded_;
    std::unordered_map<std::string, const forcefield::GBSAOBCParam*> gbsa_;
    std::unordered_map<std::string, const forcefield::LennardJonesParam*> lj_;
    std::unordered_map<std::string, const forcefield::NBFixPair*> nbfix_;
    std::vector<float> sigma14_, epsilon14_;
    std::deque<ResidueTemplate> patched_;  // patched templates, built once per combination
    std::unordered_map<std::string, size_t> patched_index_;
    std::vector<Uncovered> uncovered_;
    size_t missing_hydrogens_ = 0, residues_missing_hydrogens_ = 0;
    std::vector<geometry::Bond> template_bonds_;  // (i < j) inside template-matched residues
    std::vector<uint8_t> template_bonded_;  // atoms whose bonds inside their residue are the template's
};

}  // namespace

MDParameters parameterize_structure(const core::processing::ProcessedStructure& structure,
                                    const forcefield::Topology& topology, const forcefield::ForceField& ff,
                                    const ParamOptions& options) {
    return Parameterizer(structure, topology, ff, options).run();
}

}  // namespace kalvane::physics
