// gaff2_types: GAFF2 atom types from a molecule's elements, charges and Kekulé bonds
// (the package's gaff_types() fills these from an RDKit molecule).
#include "gaff/charge_features.hpp"
#include "gaff/gaff2_typer.hpp"
#include "gaff/ligand.hpp"
#include "pipeline/attachment.hpp"
#include "py/toolkit.hpp"

namespace kalvane::py {
namespace {

// Converts Python atom and bond arguments into a gaff::ChemMolecule, checks them and hands the
// molecule to the GAFF2 typer, the charge-feature and charge models, or the full ligand
// parameterizer. molecule_from validates before it builds anything: charges must match atoms one
// for one and orders must match bonds, atomic numbers lie in 0..118, formal charges in -8..8, bond
// orders in 1..3, and each index must fit in uint32. Every entry point builds the molecule first,
// from Python objects, and only then runs the C++ work inside without_gil and with_stage.
// parameterize_gaff2 then converts the parameters into the dict layout parse_structure uses.
gaff::ChemMolecule molecule_from(PyObject* z_obj, PyObject* q_obj, PyObject* bonds_obj, PyObject* orders_obj) {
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
    return mol;
}

// The four molecule arguments every entry point here starts with.
gaff::ChemMolecule molecule_args(PyObject* args, PyObject* kwargs, const char* format) {
    // The format string must hold four object codes, one per keyword name, in the same order as
    // the names.
    auto [z_obj, q_obj, bonds_obj, orders_obj] =
        parse_args<4>(args, kwargs, format, {"atomic_numbers", "formal_charges", "bonds", "bond_orders"});
    return molecule_from(z_obj, q_obj, bonds_obj, orders_obj);
}

// Reshapes a flat vector into rows of width values; for example, 6 bond indices with width 2 give
// shape (3, 2), and an empty vector gives (0, width).
template <typename T>
Ref table(std::vector<T>&& v, size_t width, const char* what) {
    const auto n = static_cast<npy_intp>(v.size() / width);
    return to_array(std::move(v), {n, static_cast<npy_intp>(width)}, what);
}

KALVANE_FUNCTION(gaff2_types, "(atomic_numbers, formal_charges, bonds, bond_orders)",
                 "GAFF2 atom types of one molecule, hydrogens included as atoms.\n\n"
                 "atomic_numbers and formal_charges have one entry per atom; bonds is a sequence of\n"
                 "(i, j) atom index pairs and bond_orders their Kekulé orders (1, 2 or 3). Returns a\n"
                 "list of str, one type per atom; an element without a GAFF2 type keeps its symbol.\n"
                 "Raises ValueError for a bond naming a missing atom or an order outside 1-3.") {
    const gaff::ChemMolecule mol = molecule_args(args, kwargs, "OOOO:gaff2_types");
    // The molecule has already been converted from Python objects, so the lambda works only on C++
    // data.
    std::vector<std::string> types = with_stage("GAFF2 typing failed", [&] {
        return without_gil([&] { return gaff::gaff2_atom_types(mol); });
    });
    return str_list(types);
}

KALVANE_FUNCTION(ligand_charge_features, "(atomic_numbers, formal_charges, bonds, bond_orders)",
                 "Charge-network input features of one molecule perceived from its graph alone.\n\n"
                 "The molecule as for gaff2_types. Returns float32 (N, 116) with the columns of\n"
                 "kalvane.charges.espaloma_features (ring sizes, aromaticity, conjugation and\n"
                 "hybridisation perceived here). Raises ValueError for an element the charge model\n"
                 "does not know.") {
    // Builds the same checked molecule as gaff2_types and differs only in the computation it runs.
    const gaff::ChemMolecule mol = molecule_args(args, kwargs, "OOOO:ligand_charge_features");
    std::vector<float> x = with_stage("Charge features failed", [&] {
        return without_gil([&] { return gaff::charge_features(mol); });
    });
    // The row count is the atom count, not the output length; with the docstring's 116 columns, a
    // 3-atom molecule must yield 348 floats.
    const auto n = static_cast<npy_intp>(mol.atomic_numbers.size());
    return to_array(std::move(x), {n, static_cast<npy_intp>(gaff::kChargeFeatureColumns)}, "features");
}

KALVANE_FUNCTION(ligand_charges, "(atomic_numbers, formal_charges, bonds, bond_orders)",
                 "Partial charges (e) of one molecule from the built-in charge model, features\n"
                 "perceived from its graph (see ligand_charge_features); they sum to the molecule's\n"
                 "formal charge. Returns float32 (N,).") {
    const gaff::ChemMolecule mol = molecule_args(args, kwargs, "OOOO:ligand_charges");
    std::vector<float> q = with_stage("Ligand charges failed", [&] {
        return without_gil([&] { return gaff::model_charges(mol); });
    });
    // The length comes from the returned charges, one per atom.
    const auto n = static_cast<npy_intp>(q.size());
    return to_array(std::move(q), {n}, "charges");
}

KALVANE_FUNCTION(parameterize_gaff2,
                 "(atomic_numbers, formal_charges, bonds, bond_orders, coordinates, charges, parameter_file)",
                 "GAFF2 types, charges, Lennard-Jones values and bonded terms of one molecule.\n\n"
                 "The molecule as for gaff2_types, with coordinates (N, 3) in Angstrom and one partial\n"
                 "charge per atom; parameter_file is an Amber-format GAFF2 file (gaff2.dat). Returns a\n"
                 "dict with the parameter keys of parse_structure (nm, kJ/mol): 'atom_types',\n"
                 "'charges', 'sigmas', 'epsilons', 'bonds'/'bond_params', 'angles'/'angle_params',\n"
                 "'dihedrals'/'dihedral_params', 'impropers'/'improper_params', 'pairs_14'/\n"
                 "'exception_14_params', 'num_parameterized', 'num_skipped', and 'filled_terms' (the\n"
                 "terms the file lacked, each with the types it was taken from).") {
    // This entry point takes seven arguments, so it calls molecule_from directly rather than
    // molecule_args, which handles only the four molecule arguments.
    auto [z_obj, q_obj, bonds_obj, orders_obj, xyz_obj, charges_obj, file_obj] =
        parse_args<7>(args, kwargs, "OOOOOOO:parameterize_gaff2",
                      {"atomic_numbers", "formal_charges", "bonds", "bond_orders", "coordinates", "charges",
                       "parameter_file"});
    const gaff::ChemMolecule mol = molecule_from(z_obj, q_obj, bonds_obj, orders_obj);
    // Coordinates are read as one 3-point per atom; their count is not compared with the atom
    // count here.
    const std::vector<std::array<float, 3>> xyz = to_points_flexible(xyz_obj, "coordinates");
    const std::vector<float> charges = to_f32_vec(charges_obj, "charges");
    const std::string path = to_path(file_obj, "parameter_file");
    gaff::LigandResult r = with_stage("Ligand parameterization failed", [&] {
        // The parameter file is read through cached_amber_parm, and the molecule, coordinates and
        // charges are passed as converted.
        return without_gil([&] { return gaff::parameterize_ligand(mol, xyz, charges, gaff::cached_amber_parm(path)); });
    });
    pipeline::Attachments attached;
    // The raw parameters are converted into ParameterKeys in the OpenMM unit system, which gives
    // the nm and kJ/mol values the docstring promises.
    pipeline::attach_forcefield_params(attached, r.params, core::UnitSystem::OpenMM);
    // The code dereferences attached.parameters without a check, so it relies on
    // attach_forcefield_params having filled it.
    pipeline::ParameterKeys& k = *attached.parameters;
    Ref d = new_dict();
    dict_set(d, "atom_types", str_list(k.atom_types));
    // The charge count sets the length of the sigmas and epsilons as well, so the three per-atom
    // arrays share one length.
    const auto n = static_cast<npy_intp>(k.charges.size());
    dict_set(d, "charges", to_array(std::move(k.charges), {n}, "charges"));
    dict_set(d, "sigmas", to_array(std::move(k.sigmas), {n}, "sigmas"));
    dict_set(d, "epsilons", to_array(std::move(k.epsilons), {n}, "epsilons"));
    // Unlike parse_structure's output, every bonded key is set even when it is empty; table then
    // gives shape (0, width).
    dict_set(d, "bonds", table(std::move(k.bonds), 2, "bonds"));
    dict_set(d, "bond_params", table(std::move(k.bond_params), 2, "bond parameters"));
    dict_set(d, "angles", table(std::move(k.angles), 3, "angles"));
    dict_set(d, "angle_params", table(std::move(k.angle_params), 2, "angle parameters"));
    // The dihedral count is taken before k.dihedrals is moved, because a moved-from vector's size
    // cannot be relied on; 8 indices give nd = 2 and params of shape (2, dihedral_terms, 3).
    const auto nd = static_cast<npy_intp>(k.dihedrals.size() / 4);
    dict_set(d, "dihedrals", table(std::move(k.dihedrals), 4, "dihedrals"));
    dict_set(d, "dihedral_params", to_array(std::move(k.dihedral_params),
                                            {nd, static_cast<npy_intp>(k.dihedral_terms), 3}, "dihedral parameters"));
    // This uses the same order as for dihedrals: ni is read from impropers before the move.
    const auto ni = static_cast<npy_intp>(k.impropers.size() / 4);
    dict_set(d, "impropers", table(std::move(k.impropers), 4, "impropers"));
    dict_set(d, "improper_params", to_array(std::move(k.improper_params),
                                            {ni, static_cast<npy_intp>(k.improper_terms), 3}, "improper parameters"));
    dict_set(d, "pairs_14", table(std::move(k.pairs_14), 2, "1-4 pairs"));
    dict_set(d, "exception_14_params", table(std::move(k.exception_14_params), 3, "1-4 parameters"));
    dict_set(d, "num_parameterized", new_int(static_cast<int64_t>(k.num_parameterized)));
    dict_set(d, "num_skipped", new_int(static_cast<int64_t>(k.num_skipped)));
    // filled_terms comes from the ligand result itself, not from the converted keys, and lists the
    // terms the file lacked.
    dict_set(d, "filled_terms", str_list(r.filled));
    return d;
}

}  // namespace
}  // namespace kalvane::py
