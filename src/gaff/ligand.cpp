/*
 * Builds a force field for one ligand out of a GAFF2 parameter file and parameterizes the ligand
 * with it. parameterize_ligand types the atoms with gaff2_atom_types and rejects any type that has
 * no Lennard-Jones entry. It then turns the molecule into a single residue with its own template
 * and walks the topology's bonds, angles and proper dihedrals, filling each missing term from the
 * nearest substitute types. Finally it keeps only the file's terms whose classes all occur in the
 * molecule. cached_amber_parm loads each file once per path and reloads it when the file changes.
 * lookup_for caches one index per ForceField address, both behind mutexes, and replaced
 * ForceFields are kept alive so those addresses and the pointers inside each Lookup stay valid.
 */
#include "gaff/ligand.hpp"

#include <sys/stat.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/processing/residues.hpp"
#include "forcefield/amber_parm.hpp"
#include "forcefield/topology.hpp"
#include "forcefield/xml_parser.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace kalvane::gaff {
namespace {

// Channel name used for the warning that lists filled terms.
constexpr const char* kLog = "kalvane::gaff::ligand";

// Types that stand in for one another when a term is missing, closest first: the
// other member of a conjugation pair, then the plain form of the type.
const std::unordered_map<std::string, std::vector<std::string>>& substitutes() {
    // This function-local static is built once, on the first call. Each list runs closest first,
    // and candidates keeps that order, so the first substitute that has the term wins.
    static const std::unordered_map<std::string, std::vector<std::string>> table = {
        {"cd", {"cc", "c2", "ca"}}, {"cc", {"cd", "c2", "ca"}}, {"cf", {"ce", "c2"}}, {"ce", {"cf", "c2"}},
        {"ch", {"cg", "c1"}},       {"cg", {"ch", "c1"}},       {"cq", {"cp", "ca"}}, {"cp", {"cq", "ca"}},
        {"nd", {"nc", "n2", "nb"}}, {"nc", {"nd", "n2", "nb"}}, {"nf", {"ne", "n2"}}, {"ne", {"nf", "n2"}},
        {"pd", {"pc", "p2"}},       {"pc", {"pd", "p2"}},       {"pf", {"pe", "p2"}}, {"pe", {"pf", "p2"}},
        {"c5", {"c3", "c6"}},       {"c6", {"c3", "c5"}},       {"cx", {"c3"}},       {"cy", {"c3"}},
        {"cu", {"c2"}},             {"cv", {"c2"}},             {"cz", {"c2", "ca"}}, {"cs", {"c"}},
        {"nu", {"nh", "n3"}},       {"nv", {"nh", "n3"}},       {"nm", {"nh"}},       {"nn", {"nh"}},
        {"n7", {"n3"}},             {"n8", {"n3"}},             {"n9", {"n3"}},       {"n5", {"n3"}},
        {"n6", {"n3"}},             {"np", {"n3"}},             {"nq", {"n3"}},       {"ns", {"n"}},
        {"nt", {"n"}},              {"ni", {"n"}},              {"nj", {"n"}},        {"nx", {"n4"}},
        {"ny", {"n4"}},             {"nz", {"n4"}},             {"n+", {"n4"}},       {"nk", {"n4"}},
        {"nl", {"n4"}},             {"na", {"nh", "n3"}},       {"nb", {"nc", "n2"}}, {"op", {"os"}},
        {"oq", {"os"}},             {"sp", {"ss"}},             {"sq", {"ss"}},       {"sx", {"s4"}},
        {"sy", {"s6"}},             {"px", {"p4"}},             {"py", {"p5"}},       {"h4", {"ha", "h5"}},
        {"h5", {"h4", "ha"}},       {"h1", {"hc", "h2"}},       {"h2", {"h1", "hc"}}, {"h3", {"h2", "h1"}},
        {"hx", {"hc", "h1"}},       {"hw", {"ho"}},
    };
    return table;
}

// Types with no entry get a shared empty vector, so callers can loop without a check; "c3", for
// example, yields no candidates.
const std::vector<std::string>& substitutes_of(const std::string& t) {
    static const std::vector<std::string> none;
    auto it = substitutes().find(t);
    return it == substitutes().end() ? none : it->second;
}

// An empty class (the wildcard) prints as "X": {"", "c3", "c3", ""} gives "X-c3-c3-X". The result
// is used in messages and as the key in fill's seen set.
std::string join(const std::vector<std::string>& types) {
    std::string out;
    for (const auto& t : types) out += (out.empty() ? "" : "-") + (t.empty() ? std::string("X") : t);
    return out;
}

// Candidate type lists for a missing term: the types themselves, then one atom's type
// replaced by each of its substitutes (atoms in order), then two atoms replaced.
std::vector<std::vector<std::string>> candidates(const std::vector<std::string>& types) {
    // Example {"cd","hc"}: the list is [cd,hc], then [cc,hc], [c2,hc], [ca,hc]. There are no
    // two-atom swaps because hc has no substitutes. In general the size is 1 + Σ|Sᵢ| + Σᵢ<ⱼ
    // |Sᵢ||Sⱼ|.
    std::vector<std::vector<std::string>> out{types};
    for (size_t i = 0; i < types.size(); ++i)
        for (const auto& s : substitutes_of(types[i])) {
            auto c = types;
            c[i] = s;
            out.push_back(std::move(c));
        }
    // Only pairs with i < j are tried, so each pair of positions is swapped once. For {"cd","nd"}
    // this adds 3 × 3 = 9 lists after the single swaps.
    for (size_t i = 0; i < types.size(); ++i)
        for (size_t j = i + 1; j < types.size(); ++j)
            for (const auto& si : substitutes_of(types[i]))
                for (const auto& sj : substitutes_of(types[j])) {
                    auto c = types;
                    c[i] = si;
                    c[j] = sj;
                    out.push_back(std::move(c));
                }
    return out;
}

// Appends "|" after every element: {"c3","os"} becomes "c3|os|" and {"", "c3", "c3", ""} becomes
// "|c3|c3||". This is how wildcard keys are formed.
template <typename T>
std::string key_of(const std::vector<T>& v) {
    std::string k;
    for (const auto& t : v) k += t + "|";
    return k;
}

// Indexes one ForceField's terms by class names and by numeric ids. It holds pointers to elements
// of that ForceField's vectors, so it is usable only while that ForceField lives and its vectors
// are not resized.
struct Lookup {
    // Keyed by key_of of the classes. Each term is stored in both directions, so a lookup never
    // needs to try the reverse.
    std::unordered_map<std::string, const forcefield::HarmonicBondParam*> bonds;
    std::unordered_map<std::string, const forcefield::HarmonicAngleParam*> angles;
    std::unordered_map<std::string, const forcefield::ProperTorsionParam*> propers;  // specific and X-b-c-X
    std::unordered_set<std::string> lj;
    // Every class a term of the file names, as a small number (-1: any atom), so that
    // picking the terms a molecule can use compares numbers, not strings.
    std::unordered_map<std::string, int> class_id;
    // bond_ids[i] holds the class ids of ff.harmonic_bonds[i]. The same parallel indexing holds
    // for the angle, proper and improper vectors.
    std::vector<std::array<int, 2>> bond_ids;
    std::vector<std::array<int, 3>> angle_ids;
    std::vector<std::array<int, 4>> proper_ids, improper_ids;

    // emplace returns the existing id when the class is known, or else gives it the next free
    // number. The first "c3" gets 0, "hc" gets 1, and "c3" again returns 0.
    int id_of(const std::string& c) {
        if (c.empty()) return -1;
        return class_id.emplace(c, static_cast<int>(class_id.size())).first->second;
    }

    explicit Lookup(const forcefield::ForceField& ff) {
        for (const auto& b : ff.harmonic_bonds) bond_ids.push_back({id_of(b.class1), id_of(b.class2)});
        for (const auto& a : ff.harmonic_angles) angle_ids.push_back({id_of(a.class1), id_of(a.class2), id_of(a.class3)});
        for (const auto& p : ff.proper_torsions)
            proper_ids.push_back({id_of(p.class1), id_of(p.class2), id_of(p.class3), id_of(p.class4)});
        for (const auto& p : ff.improper_torsions)
            improper_ids.push_back({id_of(p.class1), id_of(p.class2), id_of(p.class3), id_of(p.class4)});
        // emplace does not overwrite, so when several terms share a key the earliest in file order
        // is the one kept.
        for (const auto& b : ff.harmonic_bonds) {
            bonds.emplace(key_of(std::vector<std::string>{b.class1, b.class2}), &b);
            bonds.emplace(key_of(std::vector<std::string>{b.class2, b.class1}), &b);
        }
        for (const auto& a : ff.harmonic_angles) {
            angles.emplace(key_of(std::vector<std::string>{a.class1, a.class2, a.class3}), &a);
            angles.emplace(key_of(std::vector<std::string>{a.class3, a.class2, a.class1}), &a);
        }
        for (const auto& p : ff.proper_torsions) {
            propers.emplace(key_of(std::vector<std::string>{p.class1, p.class2, p.class3, p.class4}), &p);
            propers.emplace(key_of(std::vector<std::string>{p.class4, p.class3, p.class2, p.class1}), &p);
        }
        // Names of the atom types that have nonbonded parameters; parameterize_ligand rejects any
        // atom whose type is not here.
        for (const auto& n : ff.nonbonded_params) lj.insert(n.atom_type);
    }

    // Tries the exact classes, then the X-b-c-X form with empty outer classes. The reverse of each
    // form is also found, because both directions are stored. t must have four entries.
    bool has_proper(const std::vector<std::string>& t) const {
        return propers.count(key_of(t)) || propers.count(key_of(std::vector<std::string>{"", t[1], t[2], ""}));
    }
    // Checks in the same order as has_proper, so it returns nullptr only where has_proper is
    // false.
    const forcefield::ProperTorsionParam* proper(const std::vector<std::string>& t) const {
        if (auto it = propers.find(key_of(t)); it != propers.end()) return it->second;
        if (auto it = propers.find(key_of(std::vector<std::string>{"", t[1], t[2], ""})); it != propers.end())
            return it->second;
        return nullptr;
    }
};

// One lookup table per parameter file, built once.
const Lookup& lookup_for(const forcefield::ForceField& ff) {
    // The Lookup is built while the lock is held, so concurrent first calls for the same
    // ForceField build it once.
    static std::mutex mutex;
    static std::map<const forcefield::ForceField*, std::unique_ptr<Lookup>> tables;
    std::lock_guard lock(mutex);
    auto& slot = tables[&ff];
    if (!slot) slot = std::make_unique<Lookup>(ff);
    return *slot;
}

}  // namespace

// Returns the cached ForceField for path. It loads again when the stat-reported modification time
// (in nanoseconds) or the size differs from the stored values.
const forcefield::ForceField& cached_amber_parm(const std::string& path) {
    struct Entry {
        long long mtime = 0, size = 0;
        std::unique_ptr<forcefield::ForceField> ff;
    };
    static std::mutex mutex;
    static std::unordered_map<std::string, Entry> cache;
    // Zero-initialized, so a failed stat reads as size 0.
    struct stat st {};
    // The stat runs before the lock is taken; only the cache map needs the mutex.
    const bool known = ::stat(path.c_str(), &st) == 0;
    std::lock_guard lock(mutex);
    Entry& e = cache[path];
    // Seconds and nanoseconds are combined: 2 s and 5 ns give 2000000005. A failed stat gives -1,
    // which cannot match a real timestamp.
    const long long mtime = known ? static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec : -1;
    if (!e.ff || e.mtime != mtime || e.size != static_cast<long long>(st.st_size)) {
        // The old table stays alive: callers may still hold it (a lookup keyed by its address).
        static std::vector<std::unique_ptr<forcefield::ForceField>> retired;
        // retired is never cleared, so every replaced ForceField lives until the process ends.
        if (e.ff) retired.push_back(std::move(e.ff));
        // OpenMM-format force-field XML (GAFF as openmmforcefields ships it) or Amber's own format.
        e.ff = std::make_unique<forcefield::ForceField>(util::ends_with_ignore_case(path, ".xml")
                                                            ? forcefield::load_forcefields({path})
                                                            : forcefield::read_amber_parm(path));
        // The stamps change only after the load returns. If the load throws, e.ff has already been
        // moved out and is null, so the next call loads again.
        e.mtime = mtime;
        e.size = static_cast<long long>(st.st_size);
    }
    return *e.ff;
}

LigandResult parameterize_ligand(const ChemMolecule& mol, const std::vector<std::array<float, 3>>& coords,
                                 const std::vector<float>& charges, const forcefield::ForceField& gaff) {
    // The atom count comes from atomic_numbers; coords and charges must have exactly that length.
    const size_t n = mol.atomic_numbers.size();
    if (coords.size() != n)
        throw ParamError(std::to_string(coords.size()) + " coordinates for " + std::to_string(n) + " atoms");
    if (charges.size() != n)
        throw ParamError(std::to_string(charges.size()) + " charges for " + std::to_string(n) + " atoms");
    LigandResult out;
    out.types = gaff2_atom_types(mol);
    const Lookup& base = lookup_for(gaff);
    // A metal typed "Fe" or "Na" stops here, before any structure is built.
    for (size_t i = 0; i < n; ++i)
        if (!base.lj.count(out.types[i]))
            throw ParamError("atom " + std::to_string(i) + " has type '" + out.types[i] + "', which " + gaff.name +
                             " gives no Lennard-Jones parameters (GAFF2 covers organic elements, not metals)");

    // The molecule as one residue with its own template.
    core::RawAtomData raw;
    raw.reserve(n);
    std::vector<std::string> elements(n);
    forcefield::ResidueTemplate tmpl;
    tmpl.name = "kalvane-ligand";
    // Atom names are "A" plus the index ("A0", "A1", ...), so the template's bond names below
    // refer to the same atoms. Serials are 1-based.
    for (size_t i = 0; i < n; ++i) {
        const std::string name = "A" + std::to_string(i);
        const std::string element = element_symbol(mol.atomic_numbers[i]);
        elements[i] = element;
        // Coordinates are stored flat, x, y, z for each atom in turn.
        raw.coords.insert(raw.coords.end(), coords[i].begin(), coords[i].end());
        raw.atom_names.push_back(name);
        raw.elements.push_back(element);
        raw.serials.push_back(static_cast<int32_t>(i + 1));
        raw.alt_locs.push_back(U' ');
        raw.res_names.push_back(tmpl.name);
        raw.res_ids.push_back(1);
        raw.insertion_codes.push_back(U' ');
        raw.chain_ids.push_back("A");
        raw.b_factors.push_back(0.0f);
        raw.occupancy.push_back(1.0f);
        raw.is_hetatm.push_back(true);
        tmpl.atoms.push_back({name, out.types[i], charges[i]});
    }
    raw.num_atoms = n;
    std::vector<geometry::Bond> bonds;
    for (const ChemBond& b : mol.bonds) {
        // gaff2_atom_types has already thrown for a bond that names a missing atom, so these
        // indices are in range. Topology bonds store the lower index first.
        bonds.push_back({std::min<size_t>(b.a, b.b), std::max<size_t>(b.a, b.b)});
        tmpl.bonds.emplace_back("A" + std::to_string(b.a), "A" + std::to_string(b.b));
    }
    const forcefield::Topology topology = forcefield::Topology::make(bonds, elements);

    // Terms the file lacks, filled from the closest types that have them.
    std::vector<forcefield::HarmonicBondParam> extra_bonds;
    std::vector<forcefield::HarmonicAngleParam> extra_angles;
    std::vector<forcefield::ProperTorsionParam> extra_propers;
    // Joined type lists already handled, so a repeated bond, angle or torsion type is not searched
    // again.
    std::set<std::string> seen;
    // Example: bond cd-hx absent. Candidates run [cd,hx], [cc,hx], [c2,hx], ... and the first one
    // present is copied. It is relabelled with the real types, so later matching needs no
    // substitution.
    auto fill = [&](const char* kind, std::vector<std::string> types, auto&& has, auto&& add) {
        if (has(types) || !seen.insert(join(types)).second) return;
        for (const auto& c : candidates(types)) {
            if (!has(c)) continue;
            add(types, c);
            out.filled.push_back(std::string(kind) + " " + join(types) + " from " + join(c));
            return;
        }
        throw ParamError(std::string("no ") + kind + " parameters for " + join(types) + " in " + gaff.name +
                         ", nor for similar types");
    };
    const auto& t = out.types;
    for (auto [a, b] : topology.bonds)
        fill("bond", {t[a], t[b]}, [&](const auto& c) { return base.bonds.count(key_of(c)) > 0; },
             [&](const auto& types, const auto& c) {
                 // Copy of the matched term, with its class names replaced by this molecule's
                 // types.
                 auto p = *base.bonds.at(key_of(c));
                 p.class1 = types[0];
                 p.class2 = types[1];
                 extra_bonds.push_back(p);
             });
    for (const auto& an : topology.angles)
        fill("angle", {t[an.i], t[an.j], t[an.k]}, [&](const auto& c) { return base.angles.count(key_of(c)) > 0; },
             [&](const auto& types, const auto& c) {
                 auto p = *base.angles.at(key_of(c));
                 p.class1 = types[0];
                 p.class2 = types[1];
                 p.class3 = types[2];
                 extra_angles.push_back(p);
             });
    for (const auto& d : topology.proper_dihedrals)
        fill("torsion", {t[d.i], t[d.j], t[d.k], t[d.l]}, [&](const auto& c) { return base.has_proper(c); },
             [&](const auto& types, const auto& c) {
                 // Cannot be null, since has_proper(c) held. A wildcard match becomes a fully
                 // specific term here.
                 auto p = *base.proper(c);
                 p.class1 = types[0];
                 p.class2 = types[1];
                 p.class3 = types[2];
                 p.class4 = types[3];
                 extra_propers.push_back(p);
             });
    // Gives one warning that covers all filled terms.
    if (!out.filled.empty()) {
        std::string list;
        for (const auto& f : out.filled) list += (list.empty() ? "" : "; ") + f;
        LOG_WARN(kLog, out.filled.size(), " GAFF2 terms missing from ", gaff.name,
                 " were filled from similar atom types: ", list);
    }

    // The file's parameters that can apply to this molecule (every named type present;
    // order kept, so the first match is the file's), this molecule's fills first, and
    // its template.
    const std::unordered_set<std::string> present(t.begin(), t.end());
    // Indexed by class id. Molecule types that no file term names have no id and are skipped.
    std::vector<uint8_t> present_id(base.class_id.size(), 0);
    for (const auto& type : present)
        if (auto it = base.class_id.find(type); it != base.class_id.end()) present_id[it->second] = 1;
    // Wildcards (-1) always pass. X-c3-c3-X applies as soon as any atom is c3.
    auto applies = [&](const auto& ids) {
        for (int c : ids)
            if (c >= 0 && !present_id[c]) return false;
        return true;
    };
    // The 1-4 scale factors are carried over from the file.
    forcefield::ForceField ff = forcefield::ForceField::make(gaff.name);
    ff.coulomb14scale = gaff.coulomb14scale;
    ff.lj14scale = gaff.lj14scale;
    for (const auto& a : gaff.atom_types)
        if (present.count(a.name)) ff.atom_types.push_back(a);
    for (const auto& nb : gaff.nonbonded_params)
        if (present.count(nb.atom_type)) ff.nonbonded_params.push_back(nb);
    // A fill exists only where the file had no term for that type list in either direction, so
    // placing fills first never shadows a file term.
    ff.harmonic_bonds = std::move(extra_bonds);
    for (size_t i = 0; i < gaff.harmonic_bonds.size(); ++i)
        if (applies(base.bond_ids[i])) ff.harmonic_bonds.push_back(gaff.harmonic_bonds[i]);
    ff.harmonic_angles = std::move(extra_angles);
    for (size_t i = 0; i < gaff.harmonic_angles.size(); ++i)
        if (applies(base.angle_ids[i])) ff.harmonic_angles.push_back(gaff.harmonic_angles[i]);
    ff.proper_torsions = std::move(extra_propers);
    for (size_t i = 0; i < gaff.proper_torsions.size(); ++i)
        if (applies(base.proper_ids[i])) ff.proper_torsions.push_back(gaff.proper_torsions[i]);
    // Impropers get no fills; they are only filtered.
    for (size_t i = 0; i < gaff.improper_torsions.size(); ++i)
        if (applies(base.improper_ids[i])) ff.improper_torsions.push_back(gaff.improper_torsions[i]);
    ff.residue_templates.push_back(std::move(tmpl));
    // Run after every term vector and the template are in place.
    ff.build_indices();
    const auto structure = core::processing::from_raw(std::move(raw));
    out.params = physics::parameterize_structure(structure, topology, ff, {false, core::MissingResidueMode::Fail});
    // The template was built from these same atoms, so a skipped atom means an inconsistency, not
    // bad input.
    if (out.params.num_skipped != 0)
        throw InternalError("ligand template left " + std::to_string(out.params.num_skipped) + " atoms without type");
    return out;
}

}  // namespace kalvane::gaff
