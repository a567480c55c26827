/*
 * Turns a parsed atom table into a Python dict with one entry per column: coordinates become a
 * NumPy array and every other column becomes a list. The numeric and one-character columns go
 * through helpers that build one Python object for each distinct value and give later rows more
 * references to it, so N atoms usually need far fewer than N objects. atom_table_to_dict consumes
 * the table and empties each column as soon as its Python form is stored. The coordinate array is
 * one object stored under two keys, while the other double keys get two separately built lists.
 */
#include "atom_dict.hpp"

#include <cstring>
#include <unordered_map>

namespace kalvane::py {
namespace {

// Numeric columns repeat values heavily (residue numbers run over all atoms of a
// residue, occupancies are mostly 1.0): equal values share one immutable object.
template <typename T, typename Make>
Ref shared_value_list(const std::vector<T>& v, Make make) {
    Ref l = new_list(static_cast<Py_ssize_t>(v.size()));
    std::unordered_map<uint64_t, PyObject*> seen;
    PyObject* last = nullptr;
    uint64_t last_key = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        // The key is the value's raw bytes, zero-extended to 64 bits, so equality is by bit
        // pattern: 0.0f and -0.0f get separate objects.
        uint64_t key = 0;
        std::memcpy(&key, &v[i], sizeof(T));
        // A run of equal values skips the hash lookup. For example, 12 atoms of residue 7 cost one
        // lookup, and the other 11 reuse the object directly.
        if (last && key == last_key) {
            list_set(l, static_cast<Py_ssize_t>(i), Ref::borrow(last));
            continue;
        }
        auto it = seen.find(key);
        if (it == seen.end()) {
            Ref obj = make(v[i]);
            // The map keeps a borrowed pointer; the list slot owns the reference, and the list
            // outlives the map, so the pointer stays valid.
            it = seen.emplace(key, obj.get()).first;
            list_set(l, static_cast<Py_ssize_t>(i), std::move(obj));
        } else {
            list_set(l, static_cast<Py_ssize_t>(i), Ref::borrow(it->second));
        }
        // The object just used becomes the start of the next run, whether it was new or found in
        // the map.
        last = it->second;
        last_key = key;
    }
    return l;
}

Ref ints(const std::vector<int32_t>& v) {
    return shared_value_list(v, [](int32_t x) { return new_int(x); });
}
Ref floats(const std::vector<float>& v) {
    // Each float is widened exactly to double, so 0.1f shows in Python as 0.10000000149011612, not
    // 0.1.
    return shared_value_list(v, [](float x) { return new_float(static_cast<double>(x)); });
}

// One-character columns (alternate locations, insertion codes) as str, blank " ".
Ref chars(const std::vector<char32_t>& v) {
    // Keyed by code point with no run shortcut; each distinct code point is encoded to UTF-8 once.
    Ref l = new_list(static_cast<Py_ssize_t>(v.size()));
    std::unordered_map<char32_t, PyObject*> seen;
    for (size_t i = 0; i < v.size(); ++i) {
        auto it = seen.find(v[i]);
        if (it == seen.end()) {
            std::string text;
            core::append_utf8(text, v[i]);
            Ref obj = new_str(text);
            seen.emplace(v[i], obj.get());
            list_set(l, static_cast<Py_ssize_t>(i), std::move(obj));
        } else {
            list_set(l, static_cast<Py_ssize_t>(i), Ref::borrow(it->second));
        }
    }
    return l;
}

template <typename V>
void release(V& v) {
    // Swapping with an empty vector gives the capacity back, which clear() would keep.
    V().swap(v);
}

}  // namespace

Ref atom_table_to_dict(core::RawAtomData&& t, const core::ModelNumbers* models) {
    // Columns are freed as soon as their Python form exists, keeping the peak low.
    Ref d = new_dict();
    const auto n = static_cast<npy_intp>(t.num_atoms);
    dict_set(d, "num_atoms", new_int(static_cast<int64_t>(t.num_atoms)));
    // The coordinate vector is moved into the array, so t.coords must not be read again. The same
    // array object goes under both coordinate keys.
    Ref coords = to_array(std::move(t.coords), {n, 3}, "coords");
    dict_set(d, "coords", coords);
    dict_set(d, "coordinates", coords);
    dict_set(d, "atom_names", str_list(t.atom_names));
    release(t.atom_names);
    dict_set(d, "elements", str_list(t.elements));
    release(t.elements);
    dict_set(d, "res_names", str_list(t.res_names));
    release(t.res_names);
    // ints runs twice, so 'res_ids' and 'residue_index' are distinct lists with equal contents;
    // mutating one leaves the other unchanged.
    dict_set(d, "res_ids", ints(t.res_ids));
    dict_set(d, "residue_index", ints(t.res_ids));
    release(t.res_ids);
    dict_set(d, "chain_ids", str_list(t.chain_ids));
    release(t.chain_ids);
    dict_set(d, "b_factors", floats(t.b_factors));
    release(t.b_factors);
    dict_set(d, "occupancy", floats(t.occupancy));
    dict_set(d, "occupancies", floats(t.occupancy));
    release(t.occupancy);
    // is_hetatm, charges and radii are not released early; they are freed with the table.
    dict_set(d, "is_hetatm", bool_list(t.is_hetatm));
    dict_set(d, "hetero", bool_list(t.is_hetatm));
    // The optional columns appear as keys only when the table holds them.
    if (t.charges) dict_set(d, "charges", floats(*t.charges));
    if (t.radii) dict_set(d, "radii", floats(*t.radii));
    dict_set(d, "alt_locs", chars(t.alt_locs));
    release(t.alt_locs);
    dict_set(d, "insertion_codes", chars(t.insertion_codes));
    release(t.insertion_codes);
    // Every atom defaults to model 1. The given numbers are used only when their count equals
    // num_atoms, so 100 atoms with 99 model numbers all get model 1.
    std::vector<int32_t> model_ids(t.num_atoms, 1);
    if (models && models->size() == t.num_atoms)
        for (size_t i = 0; i < model_ids.size(); ++i) model_ids[i] = static_cast<int32_t>((*models)[i]);
    dict_set(d, "model_ids", ints(model_ids));
    if (t.auth_chain_ids) dict_set(d, "auth_chain_ids", str_list(*t.auth_chain_ids));
    if (t.auth_res_ids) dict_set(d, "auth_residue_ids", ints(*t.auth_res_ids));
    return d;
}

}  // namespace kalvane::py
