// Module initialiser: installs the log bridge, initialises process-wide data and
// registers the functions and classes in their fixed order. Entry points that are
// not compiled in are simply absent.
//
// `_kalvaner` holds a fixed set of names. Entry points added since live in a second
// module object, `kalvane._native`, built by the same initialiser and placed in
// sys.modules (the package re-exports what it wants public). A registered name that
// is in neither list makes the import fail, so nothing is silently left out.
#define KALVANE_NUMPY_IMPORT
#include "py/numpy_api.hpp"

#include <string>
#include <string_view>

#include "gaff/fallback.hpp"
#include "log_bridge.hpp"
#include "py/toolkit.hpp"
#include "util/log.hpp"

namespace kalvane::py {
// Process-wide data built at import (defined by the hydrogen-placement bindings
// when they exist; a weak default keeps the module importable without them).
void init_fragment_library() __attribute__((weak));
}

namespace {

using kalvane::py::find_class;
using kalvane::py::find_function;

// The registration order of every public name.
constexpr std::string_view kOrder[] = {
    "parse_pdb", "parse_mmcif", "parse_pqr", "parse_foldcomp", "parse_structure",
    "project_to_mpnn_batch", "read_fasta", "read_newick", "jaccard_distance_matrix", "tm_align",
    "tm_scores_fixed_correspondence", "load_forcefield", "parse_xtc", "parse_dcd", "parse_trr",
    "parse_mdc", "read_xtc_lazy", "read_xtc_parallel", "frame_count", "n_atoms",
    "read_xtc_ca_distogram", "parse_mdtraj_h5_metadata", "parse_mdtraj_h5_frame",
    "parse_mdcath_metadata", "get_mdcath_replicas", "parse_mdcath_frame", "assign_masses",
    "assign_espaloma_charges", "assign_gaff_atom_types", "assign_mbondi2_radii",
    "assign_obc2_scaling_factors", "get_water_model", "compute_bicubic_params",
    "parameterize_molecule", "radius_of_gyration", "weighted_radius_of_gyration", "kabsch_rmsd",
    "kabsch_rmsd_batch",
    // classes
    "AtomicSystem", "OutputSpec", "CoordFormat", "ErrorMode", "MissingResidueMode",
    "HydrogenSource", "UnitSystem", "FoldCompDatabase",
    "fetch_rcsb", "fetch_md_cath", "fetch_afdb", "fetch_foldcomp_database",
    "PyTrajectoryIterator", "PyDcdWriter",
    "run_confind", "PyRotamerLibrary", "search_fragments",
};

// Entry points of `kalvane._native`, in registration order.
constexpr std::string_view kNativeOrder[] = {
    "structure_format",
    "layout_tables",
    "gaff2_types",
    "parameterize_gaff2",
    "ligand_charge_features",
    "ligand_charges",
    "write_pdb",
    "write_mmcif",
    "write_xtc",
    "pack_string_lists",
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "_kalvaner", "Python module", -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};
PyModuleDef g_native_def = {
    PyModuleDef_HEAD_INIT, "kalvane._native", "Entry points beyond the fixed set of _kalvaner.", -1,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

int add_name(PyObject* module, std::string_view name) {
    if (const PyMethodDef* def = find_function(name)) {
        PyObject* fn = PyCFunction_NewEx(const_cast<PyMethodDef*>(def), nullptr, nullptr);
        if (!fn) return -1;
        if (PyModule_AddObject(module, def->ml_name, fn) < 0) {
            Py_DECREF(fn);
            return -1;
        }
        return 0;
    }
    if (auto factory = find_class(name)) {
        PyTypeObject* type = factory();
        if (!type) return -1;
        std::string key(name);
        if (PyModule_AddObject(module, key.c_str(), reinterpret_cast<PyObject*>(type)) < 0) {
            Py_DECREF(type);
            return -1;
        }
    }
    return 0;
}

template <std::size_t N>
bool listed(const std::string_view (&order)[N], std::string_view name) {
    for (std::string_view n : order)
        if (n == name) return true;
    return false;
}

// Names registered by a binding file but missing from both lists.
bool check_every_name_listed() {
    std::string missing;
    for (const std::string& name : kalvane::py::registered_names())
        if (!listed(kOrder, name) && !listed(kNativeOrder, name)) missing += (missing.empty() ? "" : ", ") + name;
    if (missing.empty()) return true;
    PyErr_Format(PyExc_ImportError, "entry points registered but not in the module's order list: %s",
                 missing.c_str());
    return false;
}

template <std::size_t N>
PyObject* build_module(PyModuleDef* def, const std::string_view (&order)[N]) {
    PyObject* module = PyModule_Create(def);
    if (!module) return nullptr;
    for (std::string_view name : order) {
        if (add_name(module, name) < 0) {
            Py_DECREF(module);
            return nullptr;
        }
    }
    return module;
}

}  // namespace

PyMODINIT_FUNC PyInit__kalvaner(void) {
    import_array();
    if (!kalvane::py::install_log_bridge()) {
        PyErr_SetString(PyExc_ImportError, "the log bridge is already installed in this process");
        return nullptr;
    }
    if (!kalvane::py::internal_error_type()) return nullptr;
    LOG_DEBUG("kalvane::bindings::module", "init_fragment_library: starting...");
    if (kalvane::py::init_fragment_library) kalvane::py::init_fragment_library();
    LOG_DEBUG("kalvane::bindings::module", "init_fragment_library: done");

    if (!check_every_name_listed()) return nullptr;
    // AmberTools' data installed into this Python environment (pip's ambertools packages)
    // is one place the GAFF2 parameter file is looked for.
    for (const char* attr : {"prefix", "base_prefix"})
        if (PyObject* prefix = PySys_GetObject(attr); prefix && PyUnicode_Check(prefix))  // borrowed
            if (const char* text = PyUnicode_AsUTF8(prefix)) kalvane::gaff::add_gaff2_search_prefix(text);
    // openmmforcefields' GAFF2 XML (the newest it ships first), wherever site-packages on
    // the path hold it.
    for (const char* file : {"gaff-2.2.20.xml", "gaff-2.11.xml"})
        if (PyObject* path = PySys_GetObject("path"); path && PyList_Check(path))  // borrowed
            for (Py_ssize_t i = 0; i < PyList_Size(path); ++i)
                if (PyObject* entry = PyList_GetItem(path, i); entry && PyUnicode_Check(entry))
                    if (const char* text = PyUnicode_AsUTF8(entry))
                        kalvane::gaff::add_gaff2_candidate_file(
                            std::string(text) + "/openmmforcefields/ffxml/amber/gaff/ffxml/" + file);
    PyErr_Clear();
    PyObject* native = build_module(&g_native_def, kNativeOrder);
    if (!native) return nullptr;
    if (!kalvane::py::add_os_error_types(native)) {
        Py_DECREF(native);
        return nullptr;
    }
    PyObject* sys_modules = PyImport_GetModuleDict();  // borrowed
    int placed = PyDict_SetItemString(sys_modules, "kalvane._native", native);
    Py_DECREF(native);  // sys.modules keeps it
    if (placed < 0) return nullptr;
    return build_module(&g_module_def, kOrder);
}
