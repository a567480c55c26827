// Chemistry lookups: masses from atom names, MBondi2 radii, OBC2 scaling
// factors and rigid water-model parameter sets.
#include "core/chem/residues.hpp"
#include "physics/gbsa.hpp"
#include "physics/water.hpp"
#include "py/toolkit.hpp"

namespace kalvane::py {
namespace {

// The initializer_list elements are const and cannot be released, so each one is copied into a
// local Ref. That copy's reference is handed to PyTuple_SET_ITEM, which takes it over. Every slot
// of the new tuple is filled in order, so its length equals the number of items.
Ref tuple_of(std::initializer_list<Ref> items) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const Ref& item : items) {
        Ref owned = item;
        PyTuple_SET_ITEM(t.get(), i++, owned.release());
    }
    return t;
}

// std::map iterates in key order, so the dict's insertion order is sorted by key. For example,
// {"O": …, "H1": …} is inserted as "H1" then "O".
Ref float_map(const std::map<std::string, float>& m) {
    Ref d = new_dict();
    for (const auto& [k, v] : m) dict_set(d, k.c_str(), new_float(v));
    return d;
}

// The result list has one mass per name, in input order. Each name goes through element inference
// and then the mass lookup, so an empty name list gives an empty list.
KALVANE_FUNCTION(assign_masses, "(atom_names)",
                 "Atomic mass (daltons) of each atom, from the element inferred from its name.") {
    auto [names_obj] = parse_args<1>(args, kwargs, "O:assign_masses", {"atom_names"});
    const auto names = to_str_vec(names_obj, "atom_names");
    std::vector<float> masses;
    masses.reserve(names.size());
    for (const auto& n : names) masses.push_back(core::chem::get_mass(core::chem::infer_element(n)));
    return float_list(masses);
}

// The radii are computed in physics::assign_mbondi2_radii from both the names and the bond pairs.
// This binding only converts the arguments and returns one float per value that call produces.
KALVANE_FUNCTION(assign_mbondi2_radii, "(atom_names, bonds)",
                 "Intrinsic generalized-Born radii (Å) by the MBondi2 scheme; `bonds` is a list of\n"
                 "atom index pairs (hydrogens bonded to a nitrogen get a larger radius).") {
    auto [names_obj, bonds_obj] = parse_args<2>(args, kwargs, "OO:assign_mbondi2_radii", {"atom_names", "bonds"});
    const auto names = to_str_vec(names_obj, "atom_names");
    const auto bonds = to_usize_pairs(bonds_obj, "bonds");
    return float_list(physics::assign_mbondi2_radii(names, bonds));
}

KALVANE_FUNCTION(assign_obc2_scaling_factors, "(atom_names)",
                 "OBC2 generalized-Born scaling factor of each atom, by the first letter of its name.") {
    auto [names_obj] = parse_args<1>(args, kwargs, "O:assign_obc2_scaling_factors", {"atom_names"});
    return float_list(physics::assign_obc2_scaling_factors(to_str_vec(names_obj, "atom_names")));
}

// The returned dict holds the name, the atom list, the virtual-site flag, and three per-atom maps
// (charges, sigmas, epsilons). It also holds bonds as (a, b, length, k) tuples, angles as (a, c,
// b, theta, k) tuples and constraints as (a, b, distance) tuples.
KALVANE_FUNCTION(get_water_model, "(name, rigid)",
                 "Parameters of a rigid water model (TIP3P, SPCE or TIP4PEW, with aliases) in Å,\n"
                 "kcal/mol and radians; `rigid` zeroes the bond and angle force constants.") {
    auto [name_obj, rigid_obj] = parse_args<2>(args, kwargs, "OO:get_water_model", {"name", "rigid"});
    const std::string name = to_str(name_obj, "name");
    const bool rigid = to_bool(rigid_obj, "rigid");
    const physics::WaterModel w = physics::get_water_model(name, rigid);
    Ref d = new_dict();
    dict_set(d, "name", new_str(w.name));
    dict_set(d, "atoms", str_list(w.atoms));
    dict_set(d, "has_virtual_sites", new_bool(w.has_virtual_sites));
    dict_set(d, "charges", float_map(w.charges));
    dict_set(d, "sigmas", float_map(w.sigmas));
    dict_set(d, "epsilons", float_map(w.epsilons));
    // The list is created at its final length and every index is set in the loop below. Each slot
    // therefore holds a tuple before the list reaches Python.
    Ref bonds = new_list(static_cast<Py_ssize_t>(w.bonds.size()));
    for (size_t i = 0; i < w.bonds.size(); ++i) {
        const auto& [a, b, len, kb] = w.bonds[i];
        list_set(bonds, static_cast<Py_ssize_t>(i), tuple_of({new_str(a), new_str(b), new_float(len), new_float(kb)}));
    }
    dict_set(d, "bonds", bonds);
    Ref angles = new_list(static_cast<Py_ssize_t>(w.angles.size()));
    for (size_t i = 0; i < w.angles.size(); ++i) {
        // The angle entry is unpacked as a, c, b, and the tuple keeps that same stored order. The
        // second field is c, not b.
        const auto& [a, c, b, theta, ka] = w.angles[i];
        list_set(angles, static_cast<Py_ssize_t>(i),
                 tuple_of({new_str(a), new_str(c), new_str(b), new_float(theta), new_float(ka)}));
    }
    dict_set(d, "angles", angles);
    Ref cons = new_list(static_cast<Py_ssize_t>(w.constraints.size()));
    for (size_t i = 0; i < w.constraints.size(); ++i) {
        const auto& [a, b, dist] = w.constraints[i];
        list_set(cons, static_cast<Py_ssize_t>(i), tuple_of({new_str(a), new_str(b), new_float(dist)}));
    }
    dict_set(d, "constraints", cons);
    return d;
}

}  // namespace
}  // namespace kalvane::py
