// gaff2_types: GAFF2 atom types from a molecule's elements, charges and Kekulé bonds
// (the package's gaff_types() fills these from an RDKit molecule).
#include "gaff/gaff2_typer.hpp"
#include "py/toolkit.hpp"

namespace kalvane::py {
namespace {

KALVANE_FUNCTION(gaff2_types, "(atomic_numbers, formal_charges, bonds, bond_orders)",
                 "GAFF2 atom types of one molecule, hydrogens included as atoms.\n\n"
                 "atomic_numbers and formal_charges have one entry per atom; bonds is a sequence of\n"
                 "(i, j) atom index pairs and bond_orders their Kekulé orders (1, 2 or 3). Returns a\n"
                 "list of str, one type per atom; an element without a GAFF2 type keeps its symbol.\n"
                 "Raises ValueError for a bond naming a missing atom or an order outside 1-3.") {
    auto [z_obj, q_obj, bonds_obj, orders_obj] = parse_args<4>(
        args, kwargs, "OOOO:gaff2_types", {"atomic_numbers", "formal_charges", "bonds", "bond_orders"});
    const std::vector<int32_t> z = to_i32_vec(z_obj, "atomic_numbers");
    const std::vector<int32_t> q = to_i32_vec(q_obj, "formal_charges");
    const std::vector<std::array<size_t, 2>> pairs = to_usize_pairs(bonds_obj, "bonds");
    const std::vector<int32_t> orders = to_i32_vec(orders_obj, "bond_orders");
    if (q.size() != z.size())
        raise_value_error("formal_charges has " + std::to_string(q.size()) + " entries for " +
                          std::to_string(z.size()) + " atoms");
    if (orders.size() != pairs.size())
        raise_value_error("bond_orders has " + std::to_string(orders.size()) + " entries for " +
                          std::to_string(pairs.size()) + " bonds");
    gaff::ChemMolecule mol;
    for (int32_t v : z) {
        if (v < 0 || v > 118) raise_value_error("atomic number " + std::to_string(v) + " is not an element");
        mol.atomic_numbers.push_back(static_cast<uint8_t>(v));
    }
    for (int32_t v : q) {
        if (v < -8 || v > 8) raise_value_error("formal charge " + std::to_string(v) + " is out of range");
        mol.formal_charges.push_back(static_cast<int8_t>(v));
    }
    for (size_t b = 0; b < pairs.size(); ++b) {
        if (orders[b] < 1 || orders[b] > 3)
            raise_value_error("bond " + std::to_string(b) + " has order " + std::to_string(orders[b]) +
                              " (expected 1, 2 or 3: kekulize aromatic bonds first)");
        if (pairs[b][0] > UINT32_MAX || pairs[b][1] > UINT32_MAX)
            raise_value_error("bond " + std::to_string(b) + " names an atom index out of range");
        mol.bonds.push_back({static_cast<uint32_t>(pairs[b][0]), static_cast<uint32_t>(pairs[b][1]),
                             static_cast<uint8_t>(orders[b])});
    }
    std::vector<std::string> types = with_stage("GAFF2 typing failed", [&] {
        return without_gil([&] { return gaff::gaff2_atom_types(mol); });
    });
    return str_list(types);
}

}  // namespace
}  // namespace kalvane::py
