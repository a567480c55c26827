// Entry points kept for API compatibility that produce no results yet.
#include "atomic_system_type.hpp"
#include "py/toolkit.hpp"
#include "util/log.hpp"

namespace kalvane::py {
namespace {

// One warning per entry point and process: the result is a placeholder, not an
// answer computed from the input. Called with the interpreter lock held.
void warn_placeholder_once(bool& warned, const char* what) {
    // The flag is a plain bool; the interpreter lock serialises every caller.
    if (warned) return;
    warned = true;
    LOG_WARN("kalvane::bindings::placeholders", what, " is not implemented: its result is an empty placeholder, "
             "not computed from the input");
}
// One flag per placeholder, so each warns once for the whole process independently of the others.
bool g_confind_warned = false, g_fragments_warned = false, g_rotamers_warned = false;

KALVANE_FUNCTION(run_confind, "(structure, cd_threshold=0.0)",
                 "Contact degrees between residue pairs of an AtomicSystem.\n\n"
                 "Returns a list of dicts with keys 'res_i' (str), 'res_j' (str) and\n"
                 "'contact_degree' (float); currently no contacts are produced.") {
    // Arguments are still parsed and type-checked, so wrong inputs raise the same errors a
    // computing version would.
    auto [structure, threshold] =
        parse_args<2>(args, kwargs, "O|O:run_confind", {"structure", "cd_threshold"});
    if (!is_atomic_system(structure)) wrong_type_atomic_system("structure", structure);
    // cd_threshold is converted only to validate it; the value is discarded.
    if (threshold) to_f64(threshold, "cd_threshold");
    warn_placeholder_once(g_confind_warned, "run_confind");
    // Always an empty list, whatever the input.
    return new_list(0);
}

KALVANE_FUNCTION(search_fragments, "(query, db_path, n_results=100, n_threads=None)",
                 "Stub — returns empty results.") {
    auto [query, db_path, n_results, n_threads] = parse_args<4>(
        args, kwargs, "OO|OO:search_fragments", {"query", "db_path", "n_results", "n_threads"});
    if (!is_atomic_system(query)) wrong_type_atomic_system("query", query);
    // The database path is checked to be a str or path-like but never opened.
    to_path(db_path, "db_path");
    if (n_results) to_usize(n_results, "n_results");
    if (!is_absent(n_threads)) to_usize(n_threads, "n_threads");
    warn_placeholder_once(g_fragments_warned, "search_fragments");
    return new_list(0);
}

// ---- PyRotamerLibrary: no Python constructor; load_pb() returns an empty library.
struct RotamerLibraryObject {
    PyObject_HEAD
};

PyTypeObject* rotamer_type = nullptr;

// Refusing construction blocks PyRotamerLibrary() from Python; load_pb creates instances through
// tp_alloc instead.
PyObject* rotamer_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined for PyRotamerLibrary");
    return nullptr;
}

PyObject* rotamer_load_pb(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        auto [path] = parse_args<1>(args, kwargs, "O:load_pb", {"path"});
        to_path(path, "path");  // the file is not read
        warn_placeholder_once(g_rotamers_warned, "PyRotamerLibrary.load_pb");
        // tp_alloc bypasses rotamer_new, and check turns a failed allocation into ErrorAlreadySet
        // for guarded. rotamer_type is always set here, since the method exists only on the built
        // class.
        PyObject* obj = rotamer_type->tp_alloc(rotamer_type, 0);
        return check(obj);
    });
}

// Always an empty list; a failed allocation returns null with MemoryError set by Python.
PyObject* rotamer_residue_codes(PyObject*, PyObject*) { return PyList_New(0); }

// The cast through void(*)() turns the keyword-taking function into the PyCFunction slot type.
// METH_STATIC means no instance is passed as the first argument.
PyMethodDef rotamer_methods[] = {
    {"load_pb", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rotamer_load_pb)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "load_pb(path)\n--\n\nLoad a rotamer library (returns an empty library)."},
    {"residue_codes", rotamer_residue_codes, METH_NOARGS,
     "residue_codes($self, /)\n--\n\nResidue codes present in the library."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* make_rotamer_type() {
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(rotamer_new)},
        {Py_tp_methods, rotamer_methods},
        {Py_tp_doc, const_cast<char*>("Rotamer library.")},
        {0, nullptr},
    };
    static PyType_Spec spec = {"kalvane._kalvaner.PyRotamerLibrary", sizeof(RotamerLibraryObject), 0,
                               Py_TPFLAGS_DEFAULT, slots};
    // load_pb reads this pointer to allocate instances.
    rotamer_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    return rotamer_type;
}

// Registered at static initialisation; the module builds the class by this name.
ClassRegistrar rotamer_registrar("PyRotamerLibrary", make_rotamer_type);

}  // namespace
}  // namespace kalvane::py
