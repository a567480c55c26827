#include "atom_dict.hpp"

namespace kalvane::py {

Ref atom_table_to_dict(core::RawAtomData&& t) {
    Ref d = new_dict();
    const auto n = static_cast<npy_intp>(t.num_atoms);
    dict_set(d, "num_atoms", new_int(static_cast<int64_t>(t.num_atoms)));
    Ref coords = to_array(std::move(t.coords), {n, 3}, "coords");
    dict_set(d, "coords", coords);
    dict_set(d, "coordinates", coords);
    dict_set(d, "atom_names", str_list(t.atom_names));
    dict_set(d, "elements", str_list(t.elements));
    dict_set(d, "res_names", str_list(t.res_names));
    dict_set(d, "res_ids", int_list(t.res_ids));
    dict_set(d, "residue_index", int_list(t.res_ids));
    dict_set(d, "chain_ids", str_list(t.chain_ids));
    dict_set(d, "b_factors", float_list(t.b_factors));
    dict_set(d, "occupancy", float_list(t.occupancy));
    dict_set(d, "occupancies", float_list(t.occupancy));
    dict_set(d, "is_hetatm", bool_list(t.is_hetatm));
    dict_set(d, "hetero", bool_list(t.is_hetatm));
    if (t.charges) dict_set(d, "charges", float_list(*t.charges));
    if (t.radii) dict_set(d, "radii", float_list(*t.radii));
    return d;
}

}  // namespace kalvane::py
