/*
 * Builds a generic force-field parameter set for a small molecule from its coordinates and element
 * symbols alone. parameterize_molecule derives a topology from distances, then assign_gaff_types
 * types each atom by element, neighbour count and aromatic flag, refining hydrogens and nitrogens
 * from their neighbours. GaffParameters::instance supplies the Lennard-Jones values for those
 * types from a fixed table. Charges stay zero and all bonds, angles, dihedrals and impropers get
 * the same constants, so only the Lennard-Jones values and the term lists depend on the molecule.
 */
#include "gaff/gaff.hpp"

#include <cmath>
#include <numbers>

#include "util/error.hpp"
#include "util/text.hpp"

namespace kalvane::gaff {

namespace {

using util::upper;

// Default bonded terms of the generic parameter set.
constexpr float kBondLength = 0.15f;      // nm
constexpr float kBondK = 300.0f;          // kJ/mol/nm²
constexpr float kAngle = 1.91f;           // rad
constexpr float kAngleK = 100.0f;         // kJ/mol/rad²
constexpr float kImproperK = 10.0f;       // kJ/mol
// These scale the charge product and the combined epsilon of each 1-4 pair in
// parameterize_molecule.
constexpr float kCoulomb14Scale = 0.833333f;
constexpr float kLj14Scale = 0.5f;

}  // namespace

GaffParameters GaffParameters::new_() {
    struct Row {
        const char* name;
        const char* element;
        const char* description;
        float mass, sigma, epsilon;
    };
    // Lennard-Jones values from the GAFF 1.81 parameter file (May 2017), converted
    // from its R*/2 (Angstrom) and well depth (kcal/mol) columns:
    // sigma = 2 R* / 2^(1/6) / 10 nm, epsilon = 4.184 x depth kJ/mol.
    static constexpr Row rows[] = {
        {"c", "C", "sp2 carbon in C=O, C=S", 12.01f, 0.339967f, 0.359824f},
        {"c1", "C", "sp carbon", 12.01f, 0.339967f, 0.87864f},
        {"c2", "C", "sp2 carbon, aliphatic", 12.01f, 0.339967f, 0.359824f},
        {"c3", "C", "sp3 carbon", 12.01f, 0.339967f, 0.45773f},
        {"ca", "C", "sp2 carbon, aromatic", 12.01f, 0.339967f, 0.359824f},
        {"n", "N", "sp2 nitrogen in amides", 14.01f, 0.325f, 0.71128f},
        {"n3", "N", "sp3 nitrogen with three connected atoms", 14.01f, 0.325f, 0.71128f},
        {"nh", "N", "amine nitrogen connected to an aromatic ring", 14.01f, 0.325f, 0.71128f},
        {"o", "O", "oxygen with one connected atom", 16.0f, 0.295992f, 0.87864f},
        {"oh", "O", "hydroxyl oxygen", 16.0f, 0.306647f, 0.880314f},
        {"os", "O", "ether and ester oxygen", 16.0f, 0.300001f, 0.71128f},
        {"h1", "H", "hydrogen on aliphatic carbon with one electron-withdrawing group", 1.008f, 0.247135f, 0.065689f},
        {"hc", "H", "hydrogen on aliphatic carbon", 1.008f, 0.264953f, 0.065689f},
        {"hn", "H", "hydrogen on nitrogen", 1.008f, 0.106908f, 0.065689f},
        {"ho", "H", "hydroxyl hydrogen", 1.008f, 0.0f, 0.0f},
        {"ha", "H", "hydrogen on aromatic carbon", 1.008f, 0.259964f, 0.06276f},
        {"s", "S", "sulfur with one connected atom", 32.06f, 0.356359f, 1.046f},
        {"sh", "S", "sulfur in a thiol", 32.06f, 0.356359f, 1.046f},
        {"f", "F", "fluorine", 19.0f, 0.311815f, 0.255224f},
        {"cl", "Cl", "chlorine", 35.45f, 0.347094f, 1.108760f},
        {"br", "Br", "bromine", 79.9f, 0.359923f, 1.75728f},
        {"p5", "P", "phosphorus with four connected atoms", 30.97f, 0.374177f, 0.8368f},
    };
    GaffParameters p;
    // emplace keeps the first row for a repeated name; the names here are distinct, so each row
    // becomes one entry keyed by its type name.
    for (const auto& r : rows) p.types.emplace(r.name, GaffAtomType{r.name, r.element, r.description, r.mass, r.sigma, r.epsilon});
    return p;
}

const GaffParameters& GaffParameters::instance() {
    // Built on the first call and shared afterwards, so pointers returned by find stay valid for
    // the rest of the program.
    static const GaffParameters table = new_();
    return table;
}

const GaffAtomType* GaffParameters::find(const std::string& name) const {
    auto it = types.find(name);
    return it == types.end() ? nullptr : &it->second;
}

std::optional<std::string> GaffParameters::assign_atom_type(std::string_view element, size_t k, bool aromatic) {
    // Case is folded first, so "Cl", "CL" and "cl" all reach the chlorine branch; an empty symbol
    // or one longer than two letters gets no type.
    const std::string e = upper(element);
    if (e.size() == 2) {
        if (e == "CL") return "cl";
        if (e == "BR") return "br";
        return std::nullopt;
    }
    if (e.size() != 1) return std::nullopt;
    switch (e[0]) {
        // The aromatic flag wins over connectivity. Two neighbours give c1 and three give c2;
        // zero, one, or four or more fall through to c3.
        case 'C':
            if (aromatic) return "ca";
            if (k == 2) return "c1";
            if (k == 3) return "c2";
            return "c3";
        // Nitrogen with one or two neighbours gets n and any other count n3; oxygen with exactly
        // one gets o and any other count os. This pass never gives oh, and every hydrogen starts
        // as hc.
        case 'N': return (k == 1 || k == 2) ? "n" : "n3";
        case 'O': return k == 1 ? "o" : "os";
        case 'H': return "hc";
        case 'F': return "f";
        case 'S': return "s";
        case 'P': return "p5";
        default: return std::nullopt;
    }
}

std::vector<std::optional<std::string>> assign_gaff_types(const std::vector<std::string>& elements,
                                                          const forcefield::Topology& topology) {
    const std::vector<bool> aromatic = topology.compute_aromaticity(elements);
    const size_t n = elements.size();
    std::vector<std::optional<std::string>> first(n);
    for (size_t i = 0; i < n; ++i) {
        auto it = topology.adjacency.find(i);
        // An atom absent from the adjacency map counts as having no neighbours.
        const size_t k = it == topology.adjacency.end() ? 0 : it->second.size();
        // The aromatic vector may be shorter than the atom list; atoms past its end are treated as
        // non-aromatic.
        first[i] = GaffParameters::assign_atom_type(elements[i], k, i < aromatic.size() && aromatic[i]);
    }
    // The refinement reads only first and writes only out, so refinements never chain. For
    // example, an NH2 on a benzene ring is n3 in the first pass, so its hydrogens stay hc even
    // though the nitrogen becomes nh.
    std::vector<std::optional<std::string>> out = first;
    for (size_t i = 0; i < n; ++i) {
        auto it = topology.adjacency.find(i);
        if (it == topology.adjacency.end() || it->second.empty()) continue;
        const auto& nbrs = it->second;
        const std::string e = upper(elements[i]);
        if (e == "H") {
            // Only the first listed neighbour decides a hydrogen's type; an index outside the atom
            // range leaves it unrefined.
            const size_t j = nbrs.front();
            const auto& t = j < n ? first[j] : std::nullopt;
            if (t && (*t == "o" || *t == "os")) out[i] = "ho";
            else if (t && *t == "n") out[i] = "hn";
            else if (t && *t == "ca") out[i] = "ha";
        } else if (e == "N" && first[i] && (*first[i] == "n" || *first[i] == "n3")) {
            for (size_t j : nbrs)
                if (j < n && first[j] && *first[j] == "ca") {
                    out[i] = "nh";
                    break;
                }
        }
    }
    return out;
}

physics::MDParameters parameterize_molecule(const std::vector<std::array<float, 3>>& coords,
                                            const std::vector<std::string>& elements, float bond_tolerance) {
    // Checked before the topology is built, because every per-atom array below is sized from the
    // element count.
    if (coords.size() != elements.size())
        throw ParamError("Missing residue template: Coordinate/element count mismatch: " +
                         std::to_string(coords.size()) + " vs " + std::to_string(elements.size()));
    const auto topo = forcefield::generate_topology(coords, elements, bond_tolerance);
    const auto types = assign_gaff_types(elements, topo);
    const GaffParameters& table = GaffParameters::instance();

    physics::MDParameters p;
    const size_t n = elements.size();
    p.charges.assign(n, 0.0f);
    p.sigmas.resize(n);
    p.epsilons.resize(n);
    p.atom_types.resize(n);
    for (size_t i = 0; i < n; ++i) {
        // An atom with no type, or a type missing from the table, gets zero Lennard-Jones values
        // and an empty type name, and is counted as skipped rather than rejected.
        const GaffAtomType* t = types[i] ? table.find(*types[i]) : nullptr;
        if (t) {
            p.sigmas[i] = t->sigma;
            p.epsilons[i] = t->epsilon;
            p.atom_types[i] = t->name;
            ++p.num_parameterized;
        } else {
            p.sigmas[i] = 0.0f;
            p.epsilons[i] = 0.0f;
            ++p.num_skipped;
        }
    }
    for (const auto& [a, b] : topo.bonds) {
        p.bonds.push_back({a, b});
        p.bond_params.push_back({kBondLength, kBondK});
    }
    for (const auto& a : topo.angles) {
        p.angles.push_back({a.i, a.j, a.k});
        p.angle_params.push_back({kAngle, kAngleK});
    }
    for (const auto& d : topo.proper_dihedrals) {
        p.dihedrals.push_back({d.i, d.j, d.k, d.l});
        // Each proper dihedral gets one identical three-value group, matching the
        // max_dihedral_terms of 1 set below.
        p.dihedral_params.insert(p.dihedral_params.end(), {1.0f, 0.0f, 0.0f});
    }
    p.max_dihedral_terms = 1;
    for (const auto& d : topo.improper_dihedrals) {
        p.impropers.push_back({d.i, d.j, d.k, d.l});
        p.improper_params.insert(p.improper_params.end(), {2.0f, std::numbers::pi_v<float>, kImproperK});
    }
    p.max_improper_terms = 1;
    // Each proper dihedral yields one 1-4 pair of its end atoms, in dihedral order. Charges are
    // all zero here, so the Coulomb value is zero. Sigma is the arithmetic mean and epsilon the
    // scaled geometric mean: for c3 (0.339967, 0.45773) and hc (0.264953, 0.065689), sigma is
    // 0.30246 nm and epsilon is 0.5 × sqrt(0.030068) ≈ 0.0867 kJ/mol.
    for (const auto& d : topo.proper_dihedrals) {
        p.pairs_14.push_back({d.i, d.l});
        p.exception_14_params.push_back({kCoulomb14Scale * p.charges[d.i] * p.charges[d.l],
                                         (p.sigmas[d.i] + p.sigmas[d.l]) * 0.5f,
                                         kLj14Scale * std::sqrt(p.epsilons[d.i] * p.epsilons[d.l])});
    }
    return p;
}

}  // namespace kalvane::gaff
