// assign_gaff_atom_types and parameterize_molecule: GAFF typing and generic
// parameters of small molecules from coordinates and element symbols.
#include "gaff/gaff.hpp"
#include "py/toolkit.hpp"

namespace kalvane::py {
namespace {

// Narrows a size_t count to npy_intp for use in array shape lists.
npy_intp len(size_t v) { return static_cast<npy_intp>(v); }

// Copies fixed-width index tuples into one row-major vector. For example, W=2 and {{0,1},{1,2}}
// gives {0,1,1,2}. That layout matches the (rows, W) shapes passed to to_array below. The reserve
// sizes the output exactly.
template <size_t W>
std::vector<uint64_t> flatten(const std::vector<std::array<size_t, W>>& v) {
    std::vector<uint64_t> out;
    out.reserve(v.size() * W);
    for (const auto& a : v) out.insert(out.end(), a.begin(), a.end());
    return out;
}

// Unlike parameterize_molecule, this function always uses a bond tolerance of 1.3. The lengths are
// checked before the topology is built, so both inputs describe the same atoms index by index.
KALVANE_FUNCTION(assign_gaff_atom_types, "(coordinates, elements)",
                 "GAFF atom types from coordinates (list of [x, y, z] or float32 (N, 3) array, Å) and\n"
                 "element symbols, from inferred bonds (tolerance 1.3) and ring aromaticity.\n\n"
                 "Returns one str per atom, or None where no type applies.") {
    auto [coords_obj, elements_obj] =
        parse_args<2>(args, kwargs, "OO:assign_gaff_atom_types", {"coordinates", "elements"});
    auto coords = to_points_flexible(coords_obj, "coordinates");
    auto elements = to_str_vec(elements_obj, "elements");
    // Mismatched inputs are rejected before any chemistry is done. For example, 5 points and 4
    // symbols raise "coordinates and elements differ in length: 5 vs 4".
    if (elements.size() != coords.size())
        raise_value_error("coordinates and elements differ in length: " + std::to_string(coords.size()) + " vs " +
                          std::to_string(elements.size()));
    const auto topo = forcefield::generate_topology(coords, elements, 1.3f);
    const auto types = gaff::assign_gaff_types(elements, topo);
    Ref out = new_list(static_cast<Py_ssize_t>(types.size()));
    for (size_t i = 0; i < types.size(); ++i)
        list_set(out, static_cast<Py_ssize_t>(i), types[i] ? new_str(*types[i]) : none());
    return out;
}

KALVANE_FUNCTION(parameterize_molecule, "(coordinates, elements, bond_tolerance=1.3)",
                 "Generic GAFF parameters of a small molecule: GAFF Lennard-Jones values per typed atom,\n"
                 "zero charges and default bonded constants (nm, kJ/mol).\n\n"
                 "Returns a dict with 'num_parameterized', 'num_skipped', 'atom_types', 'charges',\n"
                 "'sigmas', 'epsilons', 'bonds', 'bond_params', 'angles', 'dihedrals' and\n"
                 "'nonbonded_exceptions' (always empty).") {
    auto [coords_obj, elements_obj, tol_obj] = parse_args<3>(args, kwargs, "OO|O:parameterize_molecule",
                                                             {"coordinates", "elements", "bond_tolerance"});
    auto coords = to_points_flexible(coords_obj, "coordinates");
    auto elements = to_str_vec(elements_obj, "elements");
    // tol_obj is null when the keyword is omitted, which gives the same 1.3 default that
    // assign_gaff_atom_types uses.
    const float tol = tol_obj ? to_f32(tol_obj, "bond_tolerance") : 1.3f;
    physics::MDParameters p = with_stage("Parameterization failed", [&] {
        return gaff::parameterize_molecule(coords, elements, tol);
    });
    // n is read before the charges vector is moved out below. The same n is then used as the shape
    // of charges, sigmas and epsilons, so all three are expected to have one entry per atom.
    const size_t n = p.charges.size();
    Ref out = new_dict();
    dict_set(out, "num_parameterized", new_int(static_cast<int64_t>(p.num_parameterized)));
    dict_set(out, "num_skipped", new_int(static_cast<int64_t>(p.num_skipped)));
    dict_set(out, "atom_types", str_list(p.atom_types));
    dict_set(out, "charges", to_array(std::move(p.charges), {len(n)}, "charges"));
    dict_set(out, "sigmas", to_array(std::move(p.sigmas), {len(n)}, "sigmas"));
    dict_set(out, "epsilons", to_array(std::move(p.epsilons), {len(n)}, "epsilons"));
    std::vector<float> bond_params;
    // Each entry's values are appended in order, so the flat vector matches the (num_bonds, 2)
    // shape given on the next lines.
    for (const auto& b : p.bond_params) bond_params.insert(bond_params.end(), b.begin(), b.end());
    dict_set(out, "bonds", to_array(flatten(p.bonds), {len(p.bonds.size()), 2}, "bonds"));
    dict_set(out, "bond_params", to_array(std::move(bond_params), {len(p.bond_params.size()), 2}, "bond parameters"));
    dict_set(out, "angles", to_array(flatten(p.angles), {len(p.angles.size()), 3}, "angles"));
    dict_set(out, "dihedrals", to_array(flatten(p.dihedrals), {len(p.dihedrals.size()), 4}, "dihedrals"));
    // Always an empty list, as the docstring promises.
    dict_set(out, "nonbonded_exceptions", new_list(0));
    return out;
}

}  // namespace
}  // namespace kalvane::py
