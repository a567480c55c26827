/*
 * Defines the Python class AtomicSystem as a heap type whose instances own a pointer to a native
 * core::AtomicSystem. tp_new allocates an empty record. tp_init converts every argument into a
 * local record and moves it in only after all conversions succeed. The getters build new NumPy
 * arrays or lists from the stored fields on each access. g_type is set only when the class factory
 * runs at module set-up, and the exported helpers rely on it.
 */
#include "atomic_system_type.hpp"

namespace kalvane::py {
namespace {

// `system` is owned by the instance and deleted in tp_dealloc.
struct AtomicSystemObject {
    PyObject_HEAD
    core::AtomicSystem* system;
};

PyTypeObject* g_type = nullptr;

AtomicSystemObject* as_obj(PyObject* o) { return reinterpret_cast<AtomicSystemObject*>(o); }

PyObject* tp_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    as_obj(self)->system = new (std::nothrow) core::AtomicSystem();
    if (!as_obj(self)->system) {
        // The decref runs tp_dealloc, where deleting the still-null system pointer does nothing.
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return self;
}

void tp_dealloc(PyObject* self) {
    delete as_obj(self)->system;
    // The type is read before tp_free releases the instance. Heap-type instances hold a reference
    // to their type, so it is dropped last.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

std::vector<std::pair<size_t, size_t>> to_bonds(PyObject* o) {
    std::vector<std::pair<size_t, size_t>> out;
    // str is rejected first because it would otherwise pass as a sequence of characters.
    if (PyUnicode_Check(o)) raise_str_as_sequence("bonds");
    if (!PySequence_Check(o)) raise_type_error("argument 'bonds': expected a sequence, got " + type_name(o));
    Ref fast = check(PySequence_Fast(o, "expected a sequence"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
        if (PyUnicode_Check(item)) raise_str_as_sequence("bonds");
        if (!PySequence_Check(item))
            raise_type_error("argument 'bonds': expected a sequence of two ints, got " + type_name(item));
        Ref pair = check(PySequence_Fast(item, "expected a sequence"));
        Py_ssize_t len = PySequence_Fast_GET_SIZE(pair.get());
        // Each bond needs exactly two entries: [(0, 1), (1, 2)] gives two pairs, while [(0, 1, 2)]
        // raises ValueError. Negative indices fail inside to_usize.
        if (len != 2)
            raise_value_error("expected a sequence of length 2 (got " + std::to_string(len) + ")");
        size_t a = to_usize(PySequence_Fast_GET_ITEM(pair.get(), 0), "bonds");
        size_t b = to_usize(PySequence_Fast_GET_ITEM(pair.get(), 1), "bonds");
        out.emplace_back(a, b);
    }
    return out;
}

int tp_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded_init([&] {
        // Two required arguments and nine optional ones, unpacked into a[] in the order of the
        // keyword list.
        auto a = parse_args<11>(args, kwargs, "OO|OOOOOOOOO:AtomicSystem",
                                {"coordinates", "atom_mask", "atom_names", "elements", "bonds", "charges",
                                 "sigmas", "epsilons", "radii", "residue_index", "chain_index"});
        // Filling a local record means a failing conversion, such as a str inside 'charges',
        // leaves the object's current record unchanged, including on a second __init__.
        core::AtomicSystem s;
        s.coordinates = to_f32_vec(a[0], "coordinates");
        s.atom_mask = to_f32_vec(a[1], "atom_mask");
        // Optional arguments judged absent keep the defaults of a fresh core::AtomicSystem.
        if (!is_absent(a[2])) s.atom_names = to_str_vec(a[2], "atom_names");
        if (!is_absent(a[3])) s.elements = to_str_vec(a[3], "elements");
        if (!is_absent(a[4])) s.bonds = to_bonds(a[4]);
        if (!is_absent(a[5])) s.charges = to_f32_vec(a[5], "charges");
        if (!is_absent(a[6])) s.sigmas = to_f32_vec(a[6], "sigmas");
        if (!is_absent(a[7])) s.epsilons = to_f32_vec(a[7], "epsilons");
        if (!is_absent(a[8])) s.radii = to_f32_vec(a[8], "radii");
        if (!is_absent(a[9])) s.residue_index = to_i32_vec(a[9], "residue_index");
        if (!is_absent(a[10])) s.chain_index = to_i32_vec(a[10], "chain_index");
        *as_obj(self)->system = std::move(s);
    });
}

PyObject* get_coordinates(PyObject* self, void*) {
    return guarded([&] {
        const auto& v = as_obj(self)->system->coordinates;
        // Coordinates come back as a one-dimensional array of v.size() elements (3N for N atoms),
        // not reshaped to (N, 3).
        return to_array_copy(v, {static_cast<npy_intp>(v.size())}, "coordinates");
    });
}
PyObject* get_atom_mask(PyObject* self, void*) {
    return guarded([&] {
        const auto& v = as_obj(self)->system->atom_mask;
        return to_array_copy(v, {static_cast<npy_intp>(v.size())}, "atom_mask");
    });
}
PyObject* get_atom_names(PyObject* self, void*) {
    return guarded([&] { return str_list(as_obj(self)->system->atom_names); });
}
PyObject* get_elements(PyObject* self, void*) {
    return guarded([&] { return str_list(as_obj(self)->system->elements); });
}
PyObject* get_bonds(PyObject* self, void*) {
    return guarded([&] {
        const auto& b = as_obj(self)->system->bonds;
        // Bonds are optional in the record; None is returned when they were never set.
        if (!b) return none();
        std::vector<int32_t> flat;
        flat.reserve(b->size() * 2);
        // Pairs are flattened row by row: {(0, 1), (1, 2)} becomes [0, 1, 1, 2], which is then
        // shaped (2, 2) as int32.
        for (auto [i, j] : *b) {
            flat.push_back(static_cast<int32_t>(i));
            flat.push_back(static_cast<int32_t>(j));
        }
        return to_array(std::move(flat), {static_cast<npy_intp>(b->size()), 2}, "bonds");
    });
}

// All attributes are read-only (no setter); the force-field and index fields set by __init__ have
// no getter here.
PyGetSetDef getset[] = {
    {"coordinates", get_coordinates, nullptr, "Flat float32 coordinates (3N).", nullptr},
    {"atom_mask", get_atom_mask, nullptr, "Per-atom mask (float32).", nullptr},
    {"atom_names", get_atom_names, nullptr, "Atom names.", nullptr},
    {"elements", get_elements, nullptr, "Element symbols.", nullptr},
    {"bonds", get_bonds, nullptr, "Bonds as an int32 (n, 2) array, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* make_type() {
    // The slot and spec tables are static because PyType_FromSpec reads them while the type is
    // built. A null result propagates to the module initialiser as a failed import.
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(tp_new)},
        {Py_tp_init, reinterpret_cast<void*>(tp_init)},
        {Py_tp_dealloc, reinterpret_cast<void*>(tp_dealloc)},
        {Py_tp_getset, getset},
        {Py_tp_doc, const_cast<char*>(
                        "AtomicSystem(coordinates, atom_mask, atom_names=None, elements=None, bonds=None, "
                        "charges=None, sigmas=None, epsilons=None, radii=None, residue_index=None, "
                        "chain_index=None)\n--\n\n")},
        {0, nullptr},
    };
    static PyType_Spec spec = {"kalvane._kalvaner.AtomicSystem", sizeof(AtomicSystemObject), 0,
                               Py_TPFLAGS_DEFAULT, slots};
    g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    return g_type;
}

// Registered during static initialisation; the module initialiser calls make_type by this name.
ClassRegistrar registrar("AtomicSystem", make_type);

}  // namespace

// Before the class is built, g_type is null and every object is reported as not an AtomicSystem.
bool is_atomic_system(PyObject* o) { return g_type && PyObject_TypeCheck(o, g_type); }

void wrong_type_atomic_system(const char* name, PyObject* got) {
    raise_type_error(std::string("argument '") + name + "': expected AtomicSystem, got " + type_name(got));
}

Ref wrap_atomic_system(core::AtomicSystem&& system) {
    // tp_alloc zero-fills the instance, so if `new` throws, releasing obj runs tp_dealloc on a
    // null pointer. Needs g_type, so it is callable only after make_type ran.
    Ref obj = check(g_type->tp_alloc(g_type, 0));
    as_obj(obj.get())->system = new core::AtomicSystem(std::move(system));
    return obj;
}

// No type check: callers must test with is_atomic_system first.
const core::AtomicSystem& unwrap_atomic_system(PyObject* o) { return *as_obj(o)->system; }

}  // namespace kalvane::py
