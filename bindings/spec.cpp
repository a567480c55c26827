// OutputSpec and the five option enumerations (CoordFormat, ErrorMode,
// MissingResidueMode, HydrogenSource, UnitSystem).
#include <array>
#include <string>
#include <string_view>

#include "spec_type.hpp"
#include "spec_docs.hpp"

namespace kalvane::py {
namespace {

// ---------------------------------------------------------------- enumerations
// Each enumeration is a class without a constructor whose members are
// instances stored as class attributes; int() gives the value, repr() the
// qualified member name, == and != compare values (also against ints).
struct EnumObject {
    // Layout of every enumeration member: the Python object header followed by the member's
    // integer value, which is its index in EnumDef::members and is set once in make_enum.
    PyObject_HEAD
    int value;
};

// Static description of one enumeration plus the runtime objects built from it; type stays null
// until make_enum succeeds, and instances[i] is the member whose value is i.
struct EnumDef {
    const char* name;
    std::vector<const char*> members;  // index = integer value
    const char* doc;
    PyTypeObject* type = nullptr;
    std::vector<PyObject*> instances;  // one per member, kept for the process
};

// The five enumerations; the order of each member list fixes the integer values, so
// CoordFormat.Full is 2 and the static_casts to the core enums depend on this order.
EnumDef g_coord_format{"CoordFormat", {"Atom37", "Atom14", "Full", "BackboneOnly"}, COORD_FORMAT_DOC};
EnumDef g_error_mode{"ErrorMode", {"Warn", "Skip", "Fail"}, ERROR_MODE_DOC};
EnumDef g_missing_residue_mode{"MissingResidueMode", {"SkipWarn", "Fail", "GaffFallback", "ClosestMatch"},
                               MISSING_RESIDUE_MODE_DOC};
EnumDef g_hydrogen_source{"HydrogenSource", {"ForceFieldFirst", "FragmentLibrary", "ForceFieldOnly"},
                          HYDROGEN_SOURCE_DOC};
EnumDef g_unit_system{"UnitSystem", {"Amber", "Gromacs", "OpenMM"}, UNIT_SYSTEM_DOC};

// Maps a Python type back to its EnumDef by comparing it against the five built types; any other
// type, or one not built yet, yields nullptr.
EnumDef* enum_def_of(PyTypeObject* t) {
    for (EnumDef* d : {&g_coord_format, &g_error_mode, &g_missing_residue_mode, &g_hydrogen_source, &g_unit_system})
        if (d->type == t) return d;
    return nullptr;
}

// Reads the stored index without a type check, so callers must pass an enumeration member.
int enum_value(PyObject* o) { return reinterpret_cast<EnumObject*>(o)->value; }

// Produces e.g. "ErrorMode.Skip" for value 1, indexing members by the stored value.
PyObject* enum_repr(PyObject* self) {
    EnumDef* d = enum_def_of(Py_TYPE(self));
    if (!d) return PyUnicode_FromString("<enum>");
    return PyUnicode_FromFormat("%s.%s", d->name, d->members[static_cast<size_t>(enum_value(self))]);
}

PyObject* enum_int(PyObject* self) { return PyLong_FromLong(enum_value(self)); }

// CPython reserves -1 as the error return of a hash function, so -1 is remapped; real values are
// member indices from 0 upwards, and for those the hash equals hash(int(value)), which keeps
// hashing consistent with equality against ints.
Py_hash_t enum_hash(PyObject* self) {
    Py_hash_t h = enum_value(self);
    return h == -1 ? -2 : h;
}

// Equality only; any ordering operator returns NotImplemented, so Python raises TypeError for e.g.
// CoordFormat.Full < 3.
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    long mine = enum_value(self);
    long theirs;
    // Members of two different enumeration types never reach this branch and end up
    // NotImplemented, so ErrorMode.Fail == UnitSystem.OpenMM is False even though both hold 2.
    if (Py_TYPE(other) == Py_TYPE(self)) {
        theirs = enum_value(other);
    } else if (PyLong_Check(other) || PyIndex_Check(other)) {
        // Objects offering __index__ are converted to a Python int first; a conversion failure is
        // swallowed and the comparison is declined rather than raising.
        PyObject* idx = PyNumber_Index(other);
        if (!idx) {
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
        Py_DECREF(idx);
        // An int too large for long long cannot equal any member, so it compares unequal:
        // CoordFormat.Atom37 == 2**70 is False and != is True.
        if (overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return PyBool_FromLong(op == Py_NE);
        }
        theirs = static_cast<long>(v);
    } else {
        Py_RETURN_NOTIMPLEMENTED;
    }
    // With an int on the other side, CoordFormat.Full == 2 gives True and ErrorMode.Warn != 0
    // gives False.
    bool eq = mine == theirs;
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

// Installed as tp_new so calling an enumeration class always raises TypeError; the only members
// are the instances made in make_enum.
PyObject* enum_new(PyTypeObject* type, PyObject*, PyObject*) {
    EnumDef* d = enum_def_of(type);
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", d ? d->name : "enumeration");
    return nullptr;
}

// Members pickle by reference: getattr(<enumeration class>, "<member name>"), so
// an unpickled value is the very same member object.
PyObject* enum_reduce(PyObject* self, PyObject*) {
    // A member whose type is not one of the five has no name to pickle by, so it is refused.
    EnumDef* d = enum_def_of(Py_TYPE(self));
    if (!d) {
        PyErr_SetString(PyExc_TypeError, "cannot pickle this enumeration value");
        return nullptr;
    }
    // Looks getattr up in the builtins of the current frame; the lookup yields a borrowed
    // reference and Py_BuildValue's "O" takes its own.
    PyObject* getattr_fn = PyDict_GetItemString(PyEval_GetBuiltins(), "getattr");  // borrowed
    if (!getattr_fn) {
        PyErr_SetString(PyExc_RuntimeError, "builtins.getattr is missing");
        return nullptr;
    }
    // Returns (getattr, (type, "name")), which the unpickler calls as getattr(type, "name"), e.g.
    // getattr(HydrogenSource, "FragmentLibrary").
    return Py_BuildValue("(O(Os))", getattr_fn, reinterpret_cast<PyObject*>(Py_TYPE(self)),
                         d->members[static_cast<size_t>(enum_value(self))]);
}

// Shared by __copy__ (no argument) and __deepcopy__ (the memo argument, ignored); both return a
// new reference to the member itself.
PyObject* enum_copy(PyObject* self, PyObject*) { return Py_NewRef(self); }

// Table handed to each enumeration type through Py_tp_methods, ending in the null sentinel CPython
// requires.
PyMethodDef enum_methods[] = {
    {"__reduce__", enum_reduce, METH_NOARGS, "Pickling support: members pickle by name."},
    {"__copy__", enum_copy, METH_NOARGS, "Members are immutable singletons; a copy is the member itself."},
    {"__deepcopy__", enum_copy, METH_O, "Members are immutable singletons; a copy is the member itself."},
    {nullptr, nullptr, 0, nullptr},
};

// Builds the type once; a second call (the module registering a type that the
// OutputSpec signature needed earlier) hands out the same type.
PyTypeObject* make_enum(EnumDef& d) {
    // The type already exists, so the caller gets one more reference to it and no new members are
    // created.
    if (d.type) {
        Py_INCREF(d.type);
        return d.type;
    }
    // PyType_FromSpec copies the docstring, so the slot table may live on the stack.
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(enum_new)},
        {Py_tp_repr, reinterpret_cast<void*>(enum_repr)},
        {Py_tp_hash, reinterpret_cast<void*>(enum_hash)},
        {Py_tp_richcompare, reinterpret_cast<void*>(enum_richcompare)},
        {Py_nb_int, reinterpret_cast<void*>(enum_int)},
        {Py_tp_methods, enum_methods},
        {Py_tp_doc, const_cast<char*>(d.doc)},
        {0, nullptr},
    };
    // The name carries the full module path so repr of the class and pickling locate it as
    // kalvane._kalvaner.<name>.
    std::string* qualified = new std::string(std::string("kalvane._kalvaner.") + d.name);  // lives with the type
    PyType_Spec spec = {qualified->c_str(), sizeof(EnumObject), 0, Py_TPFLAGS_DEFAULT, slots};
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!type) return nullptr;
    d.type = type;
    // Members are created in list order, so the value written into each equals its index in
    // members and in instances.
    for (size_t i = 0; i < d.members.size(); ++i) {
        // tp_alloc returns a new reference; after SetAttrString adds its own, the one held in
        // instances keeps the member alive for the process.
        PyObject* inst = type->tp_alloc(type, 0);
        if (!inst) return nullptr;
        reinterpret_cast<EnumObject*>(inst)->value = static_cast<int>(i);
        // The member becomes a class attribute under its own name, which is also what
        // enum_reduce's getattr looks up.
        if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), d.members[i], inst) < 0) return nullptr;
        d.instances.push_back(inst);
    }
    Py_INCREF(type);  // the module takes one reference, EnumDef keeps the other
    return type;
}

// Each registrar pairs a class name with a factory that builds the type through make_enum, so an
// enumeration already built for the OutputSpec docstring is handed out again instead of rebuilt.
ClassRegistrar coord_format_reg("CoordFormat", [] { return make_enum(g_coord_format); });
ClassRegistrar error_mode_reg("ErrorMode", [] { return make_enum(g_error_mode); });
ClassRegistrar missing_reg("MissingResidueMode", [] { return make_enum(g_missing_residue_mode); });
ClassRegistrar hydrogen_reg("HydrogenSource", [] { return make_enum(g_hydrogen_source); });
ClassRegistrar unit_reg("UnitSystem", [] { return make_enum(g_unit_system); });

// Converts a Python argument to the core enum E; only exact members of d's type are accepted, so
// plain ints are refused, and before the type is built every call raises.
template <typename E>
E to_enum(PyObject* o, const EnumDef& d, const char* name) {
    // The message names the argument, e.g. "argument 'error_mode': expected ErrorMode, got int".
    if (!d.type || Py_TYPE(o) != d.type)
        raise_type_error(std::string("argument '") + name + "': expected " + d.name + ", got " + type_name(o));
    return static_cast<E>(enum_value(o));
}

// Maps a core enum value back to its singleton member; .at throws std::out_of_range for a value
// outside the member list.
Ref enum_member(const EnumDef& d, int value) { return Ref::borrow(d.instances.at(static_cast<size_t>(value))); }

// ---------------------------------------------------------------- OutputSpec
struct SpecObject {
    // The Python object owns a heap-allocated core::OutputSpec; it is null only between tp_alloc
    // and the allocation in spec_new.
    PyObject_HEAD
    core::OutputSpec* spec;
};

// Holds one reference of its own to the OutputSpec type, taken in make_spec_type, so
// is_output_spec can test against it.
PyTypeObject* g_spec_type = nullptr;
// Dereferences without a check, so o must be an OutputSpec whose spec was allocated.
core::OutputSpec& spec_of(PyObject* o) { return *reinterpret_cast<SpecObject*>(o)->spec; }

// Allocates the object and a default OutputSpec; the options themselves are filled in by
// spec_init.
PyObject* spec_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    reinterpret_cast<SpecObject*>(self)->spec = new (std::nothrow) core::OutputSpec();
    // tp_alloc zero-fills the object, so if the allocation failed, the DECREF here runs
    // spec_dealloc with a null spec, which delete accepts.
    if (!reinterpret_cast<SpecObject*>(self)->spec) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return self;
}

// Frees the owned OutputSpec before releasing the object memory.
void spec_dealloc(PyObject* self) {
    delete reinterpret_cast<SpecObject*>(self)->spec;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    // Instances of a type made by PyType_FromSpec hold a reference to their type, released here
    // after the memory is freed.
    Py_DECREF(type);
}

// Converts residue_range; only a tuple of exactly two items is accepted, each converted by to_i32.
std::pair<int32_t, int32_t> to_range(PyObject* o) {
    // A str is rejected before the tuple check, with its own message.
    if (PyUnicode_Check(o)) raise_str_as_sequence("residue_range");
    if (!PyTuple_Check(o))
        raise_type_error("argument 'residue_range': expected a tuple of two ints, got " + type_name(o));
    // A tuple of the wrong length, e.g. (1, 2, 3), raises ValueError rather than TypeError.
    if (PyTuple_GET_SIZE(o) != 2)
        raise_value_error("expected a sequence of length 2 (got " + std::to_string(PyTuple_GET_SIZE(o)) + ")");
    return {to_i32(PyTuple_GET_ITEM(o, 0), "residue_range"), to_i32(PyTuple_GET_ITEM(o, 1), "residue_range")};
}

// One option of the record: how to read it back as a Python value and how to
// store a Python value into it. The constructor, the properties, pickling,
// equality and repr all go through this one table, so they cannot drift apart.
struct Field {
    // name is both the keyword of the constructor and the property name; get returns a Python
    // value for the stored option, and set converts and stores one.
    const char* name;
    Ref (*get)(const core::OutputSpec&);
    void (*set)(core::OutputSpec&, PyObject*);
    const char* doc;
};

// Generic getter for a bool member, chosen by pointer-to-member at compile time.
template <bool core::OutputSpec::*F>
Ref get_bool(const core::OutputSpec& s) { return new_bool(s.*F); }

// Expands to a Field whose name, getter and setter all come from the one member name, so the
// keyword and the member cannot differ.
#define KALVANE_BOOL(name, doc) \
    Field { #name, get_bool<&core::OutputSpec::name>, [](core::OutputSpec& s, PyObject* v) { s.name = to_bool(v, #name); }, doc }

// An unset optional float reads back as None, a set one as a Python float.
Ref opt_float(const std::optional<float>& v) { return v ? new_float(static_cast<double>(*v)) : none(); }

// Table order is the order of the constructor's positional arguments, of the properties, of repr
// and of the docstring signature.
const Field kFields[] = {
    {"coord_format", [](const core::OutputSpec& s) { return enum_member(g_coord_format, static_cast<int>(s.coord_format)); },
     [](core::OutputSpec& s, PyObject* v) { s.coord_format = to_enum<core::CoordFormat>(v, g_coord_format, "coord_format"); },
     "Layout of the coordinates (CoordFormat; default Atom37)."},
    {"output_format_target", [](const core::OutputSpec& s) { return new_str(s.output_format_target); },
     [](core::OutputSpec& s, PyObject* v) { s.output_format_target = to_str(v, "output_format_target"); },
     "'general' (default) or 'mpnn', case-insensitive; checked when the OutputSpec is used."},
    {"models",
     [](const core::OutputSpec& s) { return s.models ? int_list(*s.models) : none(); },
     [](core::OutputSpec& s, PyObject* v) {
         // None clears the filter, which then reads back as None.
         if (v == Py_None) return s.models.reset();
         std::vector<uint32_t> models;
         for (size_t m : to_usize_vec(v, "models")) {
             // Model numbers are first read as size_t, then narrowed; e.g. 2**32 raises
             // OverflowError instead of wrapping to 0.
             if (m > UINT32_MAX)
                 raise(PyExc_OverflowError, "argument 'models': out of range integral type conversion attempted");
             models.push_back(static_cast<uint32_t>(m));
         }
         s.models = std::move(models);
     },
     "Model numbers to keep (list of ints), None = every model."},
    {"chains", [](const core::OutputSpec& s) { return s.chains ? str_list(*s.chains) : none(); },
     [](core::OutputSpec& s, PyObject* v) {
         // None clears the chain filter; otherwise the list of str replaces it.
         if (v == Py_None) return s.chains.reset();
         s.chains = to_str_vec(v, "chains");
     },
     "Chain identifiers to keep (list of str) by author chain id (mmCIF label id accepted when no author chain "
     "has it), None = all chains; an absent chain, or chains without a polymer residue, raise ValueError."},
    KALVANE_BOOL(remove_hetatm, "Drop every non-polymer group: ligands, ions and waters (polymer residues written as HETATM stay)."),
    KALVANE_BOOL(include_hetatm, "Keep ligand and ion atoms (Full layout, per-atom keys, features); default False drops them."),
    KALVANE_BOOL(remove_solvent, "Drop waters, also those an MD program writes as ATOM records (default True)."),
    {"residue_range",
     [](const core::OutputSpec& s) {
         // Builds a new (first, last) tuple on each read; PyTuple_SET_ITEM takes the released
         // references.
         if (!s.residue_range) return none();
         Ref t = check(PyTuple_New(2));
         PyTuple_SET_ITEM(t.get(), 0, new_int(s.residue_range->first).release());
         PyTuple_SET_ITEM(t.get(), 1, new_int(s.residue_range->second).release());
         return t;
     },
     [](core::OutputSpec& s, PyObject* v) {
         // None clears the range; any other value must pass to_range.
         if (v == Py_None) return s.residue_range.reset();
         s.residue_range = to_range(v);
     },
     "(first, last): keep residues (polymer or not) numbered first..last inclusive, every insertion code; "
     "None = all."},
    KALVANE_BOOL(add_hydrogens, "Add missing hydrogens."),
    {"hydrogen_source",
     [](const core::OutputSpec& s) { return enum_member(g_hydrogen_source, static_cast<int>(s.hydrogen_source)); },
     [](core::OutputSpec& s, PyObject* v) {
         s.hydrogen_source = to_enum<core::HydrogenSource>(v, g_hydrogen_source, "hydrogen_source");
     },
     "Where added hydrogens come from (HydrogenSource; default ForceFieldFirst)."},
    KALVANE_BOOL(relax_hydrogens, "Relax the positions of added hydrogens."),
    {"relax_max_iterations",
     [](const core::OutputSpec& s) {
         // Read back as a Python int, or None when unset.
         return s.relax_max_iterations ? check(PyLong_FromSize_t(*s.relax_max_iterations)) : none();
     },
     [](core::OutputSpec& s, PyObject* v) {
         if (v == Py_None) return s.relax_max_iterations.reset();
         s.relax_max_iterations = to_usize(v, "relax_max_iterations");
     },
     "Iteration limit of the hydrogen relaxation (None = its default)."},
    KALVANE_BOOL(infer_bonds, "Return the bonded terms (bonds, angles, dihedrals)."),
    KALVANE_BOOL(compute_rbf, "Return neighbour indices and radial-basis features."),
    {"rbf_num_neighbors", [](const core::OutputSpec& s) { return check(PyLong_FromSize_t(s.rbf_num_neighbors)); },
     [](core::OutputSpec& s, PyObject* v) { s.rbf_num_neighbors = to_usize(v, "rbf_num_neighbors"); },
     "Neighbours per residue of the radial-basis features (default 30)."},
    KALVANE_BOOL(compute_electrostatics, "Return electrostatic features."),
    {"electrostatics_noise", [](const core::OutputSpec& s) { return opt_float(s.electrostatics_noise); },
     [](core::OutputSpec& s, PyObject* v) {
         if (v == Py_None) return s.electrostatics_noise.reset();
         s.electrostatics_noise = to_f32(v, "electrostatics_noise");
     },
     "Standard deviation of Gaussian noise on the electrostatic features (None = none; ChaCha12 seed 0, "
     "reproducible; needs compute_electrostatics)."},
    KALVANE_BOOL(compute_vdw, "Return van der Waals features."),
    KALVANE_BOOL(parameterize_md, "Return force-field parameters (needs force_field)."),
    {"force_field",
     [](const core::OutputSpec& s) {
         // With two or more paths the property reads back as a list; a single path, even one set
         // as a one-element list, reads back as a str.
         if (s.force_fields.size() > 1) return str_list(s.force_fields);
         return s.force_field ? new_str(*s.force_field) : none();
     },
     [](core::OutputSpec& s, PyObject* v) {
         // None clears both the single path and the path list, so the getter then yields None.
         if (v == Py_None) {
             s.force_field.reset();
             s.force_fields.clear();
             return;
         }
         // One path, or several read together (a protein file and a water file).
         if (PyList_Check(v) || PyTuple_Check(v)) {
             std::vector<std::string> paths;
             for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(v); ++i)
                 paths.push_back(to_path(PySequence_Fast_GET_ITEM(v, i), "force_field"));
             // An empty list or tuple is refused, so force_fields is never empty once set.
             if (paths.empty()) raise_value_error("force_field: expected at least one force-field path");
             s.force_fields = std::move(paths);
         } else {
             s.force_fields = {to_path(v, "force_field")};
         }
         // force_field always mirrors the first path in the list.
         s.force_field = s.force_fields.front();
     },
     "Path of a force-field XML file, or a list of them read together in order (e.g. a protein and a "
     "water file); a name that is no file is looked up among OpenMM's force fields. None = no force field."},
    KALVANE_BOOL(auto_terminal_caps, "Use terminal residue templates at chain ends (default True)."),
    {"missing_residue_mode",
     [](const core::OutputSpec& s) {
         return enum_member(g_missing_residue_mode, static_cast<int>(s.missing_residue_mode));
     },
     [](core::OutputSpec& s, PyObject* v) {
         s.missing_residue_mode =
             to_enum<core::MissingResidueMode>(v, g_missing_residue_mode, "missing_residue_mode");
     },
     "What parameterisation does with a residue the force field lacks (MissingResidueMode; default Fail)."},
    {"ph", [](const core::OutputSpec& s) { return opt_float(s.ph); },
     [](core::OutputSpec& s, PyObject* v) {
         if (v == Py_None) return s.ph.reset();
         s.ph = to_f32(v, "ph");
     },
     "pH of the protonation states (default 7.0; None = 7.0)."},
    KALVANE_BOOL(include_b_factors, "Add 'b_factors': float32 per atom (Full) or per slot (grids, 0 where empty), aligned with atom_mask."),
    KALVANE_BOOL(include_occupancy, "Add 'occupancy': float32 per atom (Full) or per slot (grids, 0 where empty), aligned with atom_mask."),
    {"error_mode", [](const core::OutputSpec& s) { return enum_member(g_error_mode, static_cast<int>(s.error_mode)); },
     [](core::OutputSpec& s, PyObject* v) { s.error_mode = to_enum<core::ErrorMode>(v, g_error_mode, "error_mode"); },
     "Reaction to residues missing expected atoms or of unknown type (ErrorMode; default Warn)."},
    KALVANE_BOOL(enable_caching, "Answer a repeated call (same path, unchanged file, equal options) from the process-wide cache."),
    {"unit_system", [](const core::OutputSpec& s) { return enum_member(g_unit_system, static_cast<int>(s.unit_system)); },
     [](core::OutputSpec& s, PyObject* v) { s.unit_system = to_enum<core::UnitSystem>(v, g_unit_system, "unit_system"); },
     "Units of the force-field parameters (UnitSystem; default Amber)."},
};
#undef KALVANE_BOOL

// Number of options in kFields; it sizes the argument format, the keyword list and the getset
// table.
constexpr size_t kFieldCount = sizeof(kFields) / sizeof(kFields[0]);

// The constructor's argument format: every option optional and taken as an
// object ("|O...O:OutputSpec"), then converted by its field.
constexpr auto kInitFormat = [] {
    // Built at compile time: '|', one 'O' per field and ":OutputSpec"; with the 28 fields that is
    // 1 + 28 + 11 characters plus the terminator, 41 in all.
    constexpr std::string_view tail = ":OutputSpec";
    std::array<char, 1 + kFieldCount + tail.size() + 1> f{};
    size_t i = 0;
    f[i++] = '|';
    for (size_t n = 0; n < kFieldCount; ++n) f[i++] = 'O';
    for (char c : tail) f[i++] = c;
    f[i] = '\0';
    return f;
}();

// Starts from a default OutputSpec, so any option not passed, even on a second __init__ call,
// returns to its default.
int spec_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded_init([&] {
        // Keyword names in table order, matching the 'O' slots of kInitFormat.
        std::array<const char*, kFieldCount> names{};
        for (size_t i = 0; i < kFieldCount; ++i) names[i] = kFields[i].name;
        auto a = parse_args<kFieldCount>(args, kwargs, kInitFormat.data(), names);
        // Options are converted into a local record, so an argument that fails conversion leaves
        // the object's existing options untouched.
        core::OutputSpec s;
        for (size_t i = 0; i < kFieldCount; ++i)
            if (a[i]) kFields[i].set(s, a[i]);
        // Assigned only after every given argument converted.
        spec_of(self) = std::move(s);
    });
}

// Setter prologue shared by all properties.
bool refuse_delete(PyObject* value) {
    // CPython passes a null value when an attribute is deleted; options can be set but not
    // removed.
    if (value) return false;
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return true;
}

// The closure is the Field pointer stored in the getset table by make_getset.
PyObject* field_get(PyObject* self, void* closure) {
    return guarded([&] { return static_cast<const Field*>(closure)->get(spec_of(self)); });
}
// Shared setter of every property; the Field comes from the closure.
int field_set(PyObject* self, PyObject* value, void* closure) {
    if (refuse_delete(value)) return -1;
    return guarded_init([&] {
        // Convert into a copy first, so a refused value leaves the options as they were.
        core::OutputSpec s = spec_of(self);
        static_cast<const Field*>(closure)->set(s, value);
        spec_of(self) = std::move(s);
    });
}

// One property per field, each carrying its Field's address as closure.
std::array<PyGetSetDef, kFieldCount + 1> make_getset() {
    std::array<PyGetSetDef, kFieldCount + 1> g{};
    for (size_t i = 0; i < kFieldCount; ++i)
        g[i] = {kFields[i].name, field_get, field_set, kFields[i].doc,
                const_cast<void*>(static_cast<const void*>(&kFields[i]))};
    // The null entry ends the table, as CPython requires.
    g[kFieldCount] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    return g;
}
// Filled at static initialisation; kFields is defined earlier in the same file, so it is ready
// when this runs.
std::array<PyGetSetDef, kFieldCount + 1> spec_getset = make_getset();

// Every option as a dict {name: value}; the state used by pickling and copying.
Ref spec_state(const core::OutputSpec& s) {
    // Each value comes from the field's getter, so the state holds the same Python values the
    // properties show.
    Ref d = new_dict();
    for (const Field& f : kFields) dict_set(d, f.name, f.get(s));
    return d;
}

// pickle/copy: OutputSpec() followed by __setstate__(dict of every option).
PyObject* spec_reduce(PyObject* self, PyObject*) {
    // Follows the reduce protocol: the type is called with no arguments and then __setstate__
    // receives the state dict.
    return guarded([&] {
        Ref state = spec_state(spec_of(self));
        return check(Py_BuildValue("(O()O)", reinterpret_cast<PyObject*>(Py_TYPE(self)), state.get()));
    });
}

// Rebuilds the options from a dict; keys absent from it keep their defaults.
PyObject* spec_setstate(PyObject* self, PyObject* state) {
    return guarded([&] {
        if (!PyDict_Check(state)) raise_type_error("OutputSpec state must be a dict, got " + type_name(state));
        core::OutputSpec s;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        // Every key is matched by name against the table; a non-str key never matches.
        while (PyDict_Next(state, &pos, &key, &value)) {
            const Field* field = nullptr;
            if (PyUnicode_Check(key))
                for (const Field& f : kFields)
                    if (PyUnicode_CompareWithASCIIString(key, f.name) == 0) field = &f;
            // An unknown or non-str key raises TypeError with its repr, e.g. OutputSpec state has
            // an unknown option 'foo'.
            if (!field) {
                Ref r = check(PyObject_Repr(key));
                raise_type_error("OutputSpec state has an unknown option " + to_str(r.get(), "state"));
            }
            // Each value goes through the same setter as the constructor, so it is validated the
            // same way; a failure leaves self unchanged because s is local.
            field->set(s, value);
        }
        spec_of(self) = std::move(s);
        return none();
    });
}

// Only equality between two OutputSpec objects is answered; everything else is declined with
// NotImplemented.
PyObject* spec_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, Py_TYPE(self))) Py_RETURN_NOTIMPLEMENTED;
    // The result rests on core::OutputSpec's own operator==.
    bool eq = spec_of(self) == spec_of(other);
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

// OutputSpec(<options that differ from the defaults>), each as name=repr(value).
PyObject* spec_repr(PyObject* self) {
    // Compares each option's Python value with that of a default record and lists only those that
    // differ, so a default OutputSpec shows as "OutputSpec()".
    return guarded([&] {
        const core::OutputSpec defaults;
        const core::OutputSpec& s = spec_of(self);
        std::string out = "OutputSpec(";
        bool first = true;
        for (const Field& f : kFields) {
            Ref mine = f.get(s), base = f.get(defaults);
            // PyObject_RichCompareBool returns -1 on error, which is passed on as the pending
            // Python exception.
            int same = PyObject_RichCompareBool(mine.get(), base.get(), Py_EQ);
            if (same < 0) throw ErrorAlreadySet{};
            if (same) continue;
            Ref r = check(PyObject_Repr(mine.get()));
            out += (first ? "" : ", ") + std::string(f.name) + "=" + to_str(r.get(), "repr");
            first = false;
        }
        return new_str(out + ")");
    });
}

PyMethodDef spec_methods[] = {
    {"__reduce__", spec_reduce, METH_NOARGS, "Pickling support: every option travels."},
    {"__setstate__", spec_setstate, METH_O, "Restore every option from the dict made by __reduce__."},
    {nullptr, nullptr, 0, nullptr},
};

// The class docstring: the text signature, one keyword per field in table order
// with its default (None, bools and ints written out, other values as "..."),
// then the description.
std::string spec_class_doc() {
    // The enumeration fields read their defaults as members, so their types must exist.
    for (EnumDef* d : {&g_coord_format, &g_error_mode, &g_missing_residue_mode, &g_hydrogen_source, &g_unit_system}) {
        // Skips enumerations that are already built, so each type is made only once.
        if (d->type) continue;
        PyTypeObject* type = make_enum(*d);
        if (!type) throw ErrorAlreadySet{};
        Py_DECREF(type);  // the reference meant for the module; the module takes its own later
    }
    // Defaults are read through the same getters, so the signature shows what a fresh OutputSpec
    // reports.
    const core::OutputSpec defaults;
    std::string sig;
    for (const Field& f : kFields) {
        Ref v = f.get(defaults);
        std::string text = "...";
        // Only None, bools and exact ints are written out; enumeration members, strings, floats
        // and lists all appear as "...".
        if (v.get() == Py_None || PyBool_Check(v.get()) || PyLong_CheckExact(v.get())) {
            Ref r = check(PyObject_Repr(v.get()));
            text = to_str(r.get(), "repr");
        }
        sig += (sig.empty() ? "" : ", ") + std::string(f.name) + "=" + text;
    }
    // The "name(...)\n--\n\n" prefix is CPython's text-signature form, from which
    // inspect.signature reads the keywords and defaults.
    return "OutputSpec(" + sig + ")\n--\n\n" SPEC_DOC;
}

// Builds the OutputSpec type; a C++ exception while composing the docstring becomes a pending
// Python error and a null result.
PyTypeObject* make_spec_type() {
    std::string doc;
    try {
        // This may build all five enumeration types as a side effect.
        doc = spec_class_doc();
    } catch (const ErrorAlreadySet&) {
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    // Python copies the docstring when it builds the type; the slots and the PyType_Spec
    // description must outlive the type.
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(spec_new)},
        {Py_tp_init, reinterpret_cast<void*>(spec_init)},
        {Py_tp_dealloc, reinterpret_cast<void*>(spec_dealloc)},
        {Py_tp_getset, spec_getset.data()},
        {Py_tp_methods, spec_methods},
        {Py_tp_richcompare, reinterpret_cast<void*>(spec_richcompare)},
        {Py_tp_repr, reinterpret_cast<void*>(spec_repr)},
        {Py_tp_doc, nullptr},
        {0, nullptr},
    };
    // Points the doc slot at this call's string just before the type is built.
    for (PyType_Slot& slot : slots)
        if (slot.slot == Py_tp_doc) slot.pfunc = const_cast<char*>(doc.c_str());
    static PyType_Spec spec = {"kalvane._kalvaner.OutputSpec", sizeof(SpecObject), 0, Py_TPFLAGS_DEFAULT, slots};
    // The new reference is returned to the registrar; the INCREF below is the one g_spec_type
    // keeps.
    g_spec_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (g_spec_type) Py_INCREF(g_spec_type);  // kept for type checks
    return g_spec_type;
}

ClassRegistrar spec_registrar("OutputSpec", make_spec_type);

}  // namespace

// False until the OutputSpec type has been built.
bool is_output_spec(PyObject* o) { return g_spec_type && PyObject_TypeCheck(o, g_spec_type); }
// Returns the options by value, so the caller's record is independent of later changes to the
// Python object; o must be an OutputSpec.
core::OutputSpec unwrap_output_spec(PyObject* o) { return spec_of(o); }

}  // namespace kalvane::py
