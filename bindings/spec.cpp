// OutputSpec and the five option enumerations (CoordFormat, ErrorMode,
// MissingResidueMode, HydrogenSource, UnitSystem).
#include <array>
#include <string>

#include "spec_type.hpp"

namespace kalvane::py {
namespace {

// ---------------------------------------------------------------- enumerations
// Each enumeration is a class without a constructor whose members are
// instances stored as class attributes; int() gives the value, repr() the
// qualified member name, == and != compare values (also against ints).
struct EnumObject {
    PyObject_HEAD
    int value;
};

struct EnumDef {
    const char* name;
    std::vector<const char*> members;  // index = integer value
    PyTypeObject* type = nullptr;
    std::vector<PyObject*> instances;  // one per member, kept for the process
};

EnumDef g_coord_format{"CoordFormat", {"Atom37", "Atom14", "Full", "BackboneOnly"}};
EnumDef g_error_mode{"ErrorMode", {"Warn", "Skip", "Fail"}};
EnumDef g_missing_residue_mode{"MissingResidueMode", {"SkipWarn", "Fail", "GaffFallback", "ClosestMatch"}};
EnumDef g_hydrogen_source{"HydrogenSource", {"ForceFieldFirst", "FragmentLibrary", "ForceFieldOnly"}};
EnumDef g_unit_system{"UnitSystem", {"Amber", "Gromacs", "OpenMM"}};

EnumDef* enum_def_of(PyTypeObject* t) {
    for (EnumDef* d : {&g_coord_format, &g_error_mode, &g_missing_residue_mode, &g_hydrogen_source, &g_unit_system})
        if (d->type == t) return d;
    return nullptr;
}

int enum_value(PyObject* o) { return reinterpret_cast<EnumObject*>(o)->value; }

PyObject* enum_repr(PyObject* self) {
    EnumDef* d = enum_def_of(Py_TYPE(self));
    if (!d) return PyUnicode_FromString("<enum>");
    return PyUnicode_FromFormat("%s.%s", d->name, d->members[static_cast<size_t>(enum_value(self))]);
}

PyObject* enum_int(PyObject* self) { return PyLong_FromLong(enum_value(self)); }

Py_hash_t enum_hash(PyObject* self) {
    Py_hash_t h = enum_value(self);
    return h == -1 ? -2 : h;
}

PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    long mine = enum_value(self);
    long theirs;
    if (Py_TYPE(other) == Py_TYPE(self)) {
        theirs = enum_value(other);
    } else if (PyLong_Check(other) || PyIndex_Check(other)) {
        PyObject* idx = PyNumber_Index(other);
        if (!idx) {
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
        Py_DECREF(idx);
        if (overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return PyBool_FromLong(op == Py_NE);
        }
        theirs = static_cast<long>(v);
    } else {
        Py_RETURN_NOTIMPLEMENTED;
    }
    bool eq = mine == theirs;
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

PyObject* enum_new(PyTypeObject* type, PyObject*, PyObject*) {
    EnumDef* d = enum_def_of(type);
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", d ? d->name : "enumeration");
    return nullptr;
}

PyTypeObject* make_enum(EnumDef& d) {
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(enum_new)},
        {Py_tp_repr, reinterpret_cast<void*>(enum_repr)},
        {Py_tp_hash, reinterpret_cast<void*>(enum_hash)},
        {Py_tp_richcompare, reinterpret_cast<void*>(enum_richcompare)},
        {Py_nb_int, reinterpret_cast<void*>(enum_int)},
        {0, nullptr},
    };
    std::string* qualified = new std::string(std::string("kalvane._kalvaner.") + d.name);  // lives with the type
    PyType_Spec spec = {qualified->c_str(), sizeof(EnumObject), 0, Py_TPFLAGS_DEFAULT, slots};
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!type) return nullptr;
    d.type = type;
    for (size_t i = 0; i < d.members.size(); ++i) {
        PyObject* inst = type->tp_alloc(type, 0);
        if (!inst) return nullptr;
        reinterpret_cast<EnumObject*>(inst)->value = static_cast<int>(i);
        if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), d.members[i], inst) < 0) return nullptr;
        d.instances.push_back(inst);
    }
    Py_INCREF(type);  // the module takes one reference, EnumDef keeps the other
    return type;
}

ClassRegistrar coord_format_reg("CoordFormat", [] { return make_enum(g_coord_format); });
ClassRegistrar error_mode_reg("ErrorMode", [] { return make_enum(g_error_mode); });
ClassRegistrar missing_reg("MissingResidueMode", [] { return make_enum(g_missing_residue_mode); });
ClassRegistrar hydrogen_reg("HydrogenSource", [] { return make_enum(g_hydrogen_source); });
ClassRegistrar unit_reg("UnitSystem", [] { return make_enum(g_unit_system); });

template <typename E>
E to_enum(PyObject* o, const EnumDef& d, const char* name) {
    if (!d.type || Py_TYPE(o) != d.type)
        raise_type_error(std::string("argument '") + name + "': expected " + d.name + ", got " + type_name(o));
    return static_cast<E>(enum_value(o));
}

Ref enum_member(const EnumDef& d, int value) { return Ref::borrow(d.instances.at(static_cast<size_t>(value))); }

// ---------------------------------------------------------------- OutputSpec
struct SpecObject {
    PyObject_HEAD
    core::OutputSpec* spec;
};

PyTypeObject* g_spec_type = nullptr;
core::OutputSpec& spec_of(PyObject* o) { return *reinterpret_cast<SpecObject*>(o)->spec; }

PyObject* spec_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    reinterpret_cast<SpecObject*>(self)->spec = new (std::nothrow) core::OutputSpec();
    if (!reinterpret_cast<SpecObject*>(self)->spec) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return self;
}

void spec_dealloc(PyObject* self) {
    delete reinterpret_cast<SpecObject*>(self)->spec;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

std::pair<int32_t, int32_t> to_range(PyObject* o) {
    if (PyUnicode_Check(o)) raise_str_as_sequence("residue_range");
    if (!PyTuple_Check(o))
        raise_type_error("argument 'residue_range': expected a tuple of two ints, got " + type_name(o));
    if (PyTuple_GET_SIZE(o) != 2)
        raise_value_error("expected a sequence of length 2 (got " + std::to_string(PyTuple_GET_SIZE(o)) + ")");
    return {to_i32(PyTuple_GET_ITEM(o, 0), "residue_range"), to_i32(PyTuple_GET_ITEM(o, 1), "residue_range")};
}

int spec_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded_init([&] {
        auto a = parse_args<28>(
            args, kwargs, "|OOOOOOOOOOOOOOOOOOOOOOOOOOOO:OutputSpec",
            {"coord_format", "output_format_target", "models", "chains", "remove_hetatm", "include_hetatm",
             "remove_solvent", "residue_range", "add_hydrogens", "hydrogen_source", "relax_hydrogens",
             "relax_max_iterations", "infer_bonds", "compute_rbf", "rbf_num_neighbors", "compute_electrostatics",
             "electrostatics_noise", "compute_vdw", "parameterize_md", "force_field", "auto_terminal_caps",
             "missing_residue_mode", "ph", "include_b_factors", "include_occupancy", "error_mode",
             "enable_caching", "unit_system"});
        core::OutputSpec s;
        auto flag = [&](int i, const char* name, bool& field) {
            if (a[i]) field = to_bool(a[i], name);
        };
        if (a[0]) s.coord_format = to_enum<core::CoordFormat>(a[0], g_coord_format, "coord_format");
        if (a[1]) s.output_format_target = to_str(a[1], "output_format_target");
        if (!is_absent(a[2])) {
            std::vector<uint32_t> models;
            for (size_t m : to_usize_vec(a[2], "models")) {
                if (m > UINT32_MAX) raise(PyExc_OverflowError, "argument 'models': out of range integral type conversion attempted");
                models.push_back(static_cast<uint32_t>(m));
            }
            s.models = std::move(models);
        }
        if (!is_absent(a[3])) s.chains = to_str_vec(a[3], "chains");
        flag(4, "remove_hetatm", s.remove_hetatm);
        flag(5, "include_hetatm", s.include_hetatm);
        flag(6, "remove_solvent", s.remove_solvent);
        if (!is_absent(a[7])) s.residue_range = to_range(a[7]);
        flag(8, "add_hydrogens", s.add_hydrogens);
        if (a[9]) s.hydrogen_source = to_enum<core::HydrogenSource>(a[9], g_hydrogen_source, "hydrogen_source");
        flag(10, "relax_hydrogens", s.relax_hydrogens);
        if (!is_absent(a[11])) s.relax_max_iterations = to_usize(a[11], "relax_max_iterations");
        flag(12, "infer_bonds", s.infer_bonds);
        flag(13, "compute_rbf", s.compute_rbf);
        if (a[14]) s.rbf_num_neighbors = to_usize(a[14], "rbf_num_neighbors");
        flag(15, "compute_electrostatics", s.compute_electrostatics);
        if (!is_absent(a[16])) s.electrostatics_noise = to_f32(a[16], "electrostatics_noise");
        flag(17, "compute_vdw", s.compute_vdw);
        flag(18, "parameterize_md", s.parameterize_md);
        if (!is_absent(a[19])) {
            // One path, or several read together (a protein file and a water file).
            if (PyUnicode_Check(a[19])) s.force_fields = {to_str(a[19], "force_field")};
            else s.force_fields = to_str_vec(a[19], "force_field");
            if (s.force_fields.empty()) raise_value_error("force_field: expected at least one force-field path");
            s.force_field = s.force_fields.front();
        }
        flag(20, "auto_terminal_caps", s.auto_terminal_caps);
        if (a[21])
            s.missing_residue_mode =
                to_enum<core::MissingResidueMode>(a[21], g_missing_residue_mode, "missing_residue_mode");
        if (a[22]) {
            if (a[22] == Py_None) s.ph.reset();
            else s.ph = to_f32(a[22], "ph");
        }
        flag(23, "include_b_factors", s.include_b_factors);
        flag(24, "include_occupancy", s.include_occupancy);
        if (a[25]) s.error_mode = to_enum<core::ErrorMode>(a[25], g_error_mode, "error_mode");
        flag(26, "enable_caching", s.enable_caching);
        if (a[27]) s.unit_system = to_enum<core::UnitSystem>(a[27], g_unit_system, "unit_system");
        spec_of(self) = std::move(s);
    });
}

// Setter prologue shared by all properties.
bool refuse_delete(PyObject* value) {
    if (value) return false;
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return true;
}

template <bool core::OutputSpec::*Field>
PyObject* get_flag(PyObject* self, void*) {
    return PyBool_FromLong(spec_of(self).*Field);
}
template <bool core::OutputSpec::*Field>
int set_flag(PyObject* self, PyObject* value, void* closure) {
    if (refuse_delete(value)) return -1;
    return guarded_init([&] { spec_of(self).*Field = to_bool(value, static_cast<const char*>(closure)); });
}

PyObject* get_coord_format(PyObject* self, void*) {
    return guarded([&] { return enum_member(g_coord_format, static_cast<int>(spec_of(self).coord_format)); });
}
int set_coord_format(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value)) return -1;
    return guarded_init(
        [&] { spec_of(self).coord_format = to_enum<core::CoordFormat>(value, g_coord_format, "coord_format"); });
}
PyObject* get_unit_system(PyObject* self, void*) {
    return guarded([&] { return enum_member(g_unit_system, static_cast<int>(spec_of(self).unit_system)); });
}
int set_unit_system(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value)) return -1;
    return guarded_init(
        [&] { spec_of(self).unit_system = to_enum<core::UnitSystem>(value, g_unit_system, "unit_system"); });
}
PyObject* get_target(PyObject* self, void*) { return guarded([&] { return new_str(spec_of(self).output_format_target); }); }
int set_target(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value)) return -1;
    return guarded_init([&] { spec_of(self).output_format_target = to_str(value, "output_format_target"); });
}
PyObject* get_rbf_k(PyObject* self, void*) {
    return guarded([&] { return check(PyLong_FromSize_t(spec_of(self).rbf_num_neighbors)); });
}
int set_rbf_k(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value)) return -1;
    return guarded_init([&] { spec_of(self).rbf_num_neighbors = to_usize(value, "rbf_num_neighbors"); });
}
PyObject* get_ph(PyObject* self, void*) {
    return guarded([&] {
        const auto& ph = spec_of(self).ph;
        return ph ? new_float(static_cast<double>(*ph)) : none();
    });
}
int set_ph(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value)) return -1;
    return guarded_init([&] {
        if (value == Py_None) spec_of(self).ph.reset();
        else spec_of(self).ph = to_f32(value, "ph");
    });
}

#define KALVANE_FLAG(name) \
    {#name, get_flag<&core::OutputSpec::name>, set_flag<&core::OutputSpec::name>, nullptr, const_cast<char*>(#name)}

PyGetSetDef spec_getset[] = {
    {"coord_format", get_coord_format, set_coord_format, nullptr, nullptr},
    {"output_format_target", get_target, set_target, nullptr, nullptr},
    KALVANE_FLAG(include_hetatm),
    KALVANE_FLAG(remove_solvent),
    KALVANE_FLAG(add_hydrogens),
    KALVANE_FLAG(relax_hydrogens),
    KALVANE_FLAG(infer_bonds),
    KALVANE_FLAG(compute_rbf),
    {"rbf_num_neighbors", get_rbf_k, set_rbf_k, nullptr, nullptr},
    KALVANE_FLAG(compute_electrostatics),
    KALVANE_FLAG(compute_vdw),
    KALVANE_FLAG(parameterize_md),
    KALVANE_FLAG(auto_terminal_caps),
    {"ph", get_ph, set_ph, nullptr, nullptr},
    KALVANE_FLAG(enable_caching),
    {"unit_system", get_unit_system, set_unit_system, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef KALVANE_FLAG

PyTypeObject* make_spec_type() {
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(spec_new)},
        {Py_tp_init, reinterpret_cast<void*>(spec_init)},
        {Py_tp_dealloc, reinterpret_cast<void*>(spec_dealloc)},
        {Py_tp_getset, spec_getset},
        {Py_tp_doc, const_cast<char*>(
                        "OutputSpec(coord_format=..., output_format_target=..., models=None, chains=None, "
                        "remove_hetatm=False, include_hetatm=False, remove_solvent=True, residue_range=None, "
                        "add_hydrogens=False, hydrogen_source=..., relax_hydrogens=False, "
                        "relax_max_iterations=None, infer_bonds=False, compute_rbf=False, rbf_num_neighbors=30, "
                        "compute_electrostatics=False, electrostatics_noise=None, compute_vdw=False, "
                        "parameterize_md=False, force_field=None, auto_terminal_caps=True, "
                        "missing_residue_mode=..., ph=..., include_b_factors=False, include_occupancy=False, "
                        "error_mode=..., enable_caching=False, unit_system=...)\n--\n\n")},
        {0, nullptr},
    };
    static PyType_Spec spec = {"kalvane._kalvaner.OutputSpec", sizeof(SpecObject), 0, Py_TPFLAGS_DEFAULT, slots};
    g_spec_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (g_spec_type) Py_INCREF(g_spec_type);  // kept for type checks
    return g_spec_type;
}

ClassRegistrar spec_registrar("OutputSpec", make_spec_type);

}  // namespace

bool is_output_spec(PyObject* o) { return g_spec_type && PyObject_TypeCheck(o, g_spec_type); }
core::OutputSpec unwrap_output_spec(PyObject* o) { return spec_of(o); }

}  // namespace kalvane::py
