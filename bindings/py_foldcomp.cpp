// parse_foldcomp and the FoldCompDatabase class.
#include <algorithm>
#include <unordered_map>
#include <memory>

#include "atom_dict.hpp"
#include "atomic_system_type.hpp"
#include "io/foldcomp.hpp"
#include "io/foldcomp_db.hpp"
#include "py/toolkit.hpp"

namespace kalvane::py {
namespace {

// Content of a database that cannot be opened (raised as OSError with its text).
KALVANE_DEFINE_ERROR(DatabaseOpenError);

// The atom dict of parse_pdb for every stored atom, with the entry's one-letter sequence.
Ref atoms_dict(io::FoldCompAtoms&& entry) {
    // The entry is consumed: its atoms are moved into the dict builder before the sequence key is
    // added.
    Ref d = atom_table_to_dict(std::move(entry.atoms));
    dict_set(d, "sequence", new_str(entry.sequence));
    return d;
}

// Both branches decode with the interpreter lock released, and errors are prefixed with "FoldComp
// parsing failed". A missing or false full_atoms gives the backbone AtomicSystem.
KALVANE_FUNCTION(parse_foldcomp, "(path, full_atoms=False)",
                 "Decode a FoldComp (.fcz) file. By default an AtomicSystem of the backbone N, CA, C atoms; "
                 "with full_atoms=True a dict in parse_pdb's layout of every stored atom (backbone with O and "
                 "a terminal OXT, side chains from their stored torsions), the stored per-residue confidence "
                 "(pLDDT for predicted models) as 'b_factors', and 'sequence'.") {
    auto [path_obj, full_obj] = parse_args<2>(args, kwargs, "O|O:parse_foldcomp", {"path", "full_atoms"});
    std::string path = to_path(path_obj, "path");
    // is_absent is checked first so that an omitted argument never reaches to_bool.
    if (!is_absent(full_obj) && to_bool(full_obj, "full_atoms")) {
        io::FoldCompAtoms entry = with_stage("FoldComp parsing failed", [&] {
            return without_gil([&] { return io::read_foldcomp_atoms(path); });
        });
        return atoms_dict(std::move(entry));
    }
    core::AtomicSystem system = with_stage("FoldComp parsing failed", [&] {
        return without_gil([&] { return io::read_foldcomp(path); });
    });
    return wrap_atomic_system(std::move(system));
}

// ---- FoldCompDatabase
struct DatabaseObject {
    // The object owns the database through a raw pointer. It stays null until __init__ succeeds.
    PyObject_HEAD
    io::FoldCompDb* db;
};

DatabaseObject* as_db(PyObject* o) { return reinterpret_cast<DatabaseObject*>(o); }

// This raises ValueError when __init__ never ran or failed, which covers get, get_by_name, ids,
// names and iteration.
const io::FoldCompDb& db_of(PyObject* self) {
    if (!as_db(self)->db) raise(PyExc_ValueError, "FoldCompDatabase is not open");
    return *as_db(self)->db;
}

PyObject* db_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self) as_db(self)->db = nullptr;
    return self;
}

// The new database is fully opened before any previous one is deleted, so a failed
// re-initialisation leaves the old one in place. Opening runs with the lock held.
int db_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded_init([&] {
        auto [path_obj] = parse_args<1>(args, kwargs, "O:FoldCompDatabase", {"path"});
        std::string path = to_path(path_obj, "path");
        // A file the system refuses raises the OSError subclass of its errno (also a
        // ValueError, as from every entry point); content it cannot read, OSError.
        auto db = with_error_type(PyExc_OSError, [&] {
            return rethrow_staged<DatabaseOpenError>("Failed to open FoldComp database", [&] {
                return std::make_unique<io::FoldCompDb>(io::FoldCompDb::open(path));
            });
        });
        delete as_db(self)->db;
        as_db(self)->db = db.release();
    });
}

void db_dealloc(PyObject* self) {
    delete as_db(self)->db;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Unlike parse_foldcomp, decoding here runs with the interpreter lock held.
PyObject* db_get(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        auto [id_obj, full_obj] = parse_args<2>(args, kwargs, "O|O:get", {"id", "full_atoms"});
        uint64_t id = to_u64(id_obj, "id");
        // The id is validated before the open state is checked. For example, get(2**32) on a
        // closed database raises OverflowError, not ValueError.
        if (id > UINT32_MAX) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
        const bool full = !is_absent(full_obj) && to_bool(full_obj, "full_atoms");
        const io::FoldCompDb& db = db_of(self);
        // The stage text is kept in a named local so its c_str stays valid for the whole
        // with_stage call.
        const std::string stage = "Failed to retrieve ID " + std::to_string(id);
        return with_stage(stage.c_str(), [&] {
            if (full) return atoms_dict(db.get_atoms(static_cast<uint32_t>(id)));
            return wrap_atomic_system(db.get(static_cast<uint32_t>(id)));
        });
    });
}

// This follows get, except the key is a name and no range check is needed. Failures are staged as
// "Failed to retrieve entry <name>".
PyObject* db_get_by_name(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        auto [name_obj, full_obj] = parse_args<2>(args, kwargs, "O|O:get_by_name", {"name", "full_atoms"});
        std::string name = to_str(name_obj, "name");
        const bool full = !is_absent(full_obj) && to_bool(full_obj, "full_atoms");
        const io::FoldCompDb& db = db_of(self);
        const std::string stage = "Failed to retrieve entry " + name;
        return with_stage(stage.c_str(), [&] {
            if (full) return atoms_dict(db.get_atoms_by_name(name));
            return wrap_atomic_system(db.get_by_name(name));
        });
    });
}

// A database that is not open reports length 0 instead of raising, unlike ids, names and
// iteration.
Py_ssize_t db_len(PyObject* self) {
    const io::FoldCompDb* db = as_db(self)->db;
    return db ? static_cast<Py_ssize_t>(db->size()) : 0;
}

// A key that cannot be converted leaves its Python error set and returns -1. A database that is
// not open answers False.
int db_contains(PyObject* self, PyObject* key) {
    try {
        std::string name = to_str(key, "name");
        const io::FoldCompDb* db = as_db(self)->db;
        return db && db->contains_name(name) ? 1 : 0;
    } catch (...) {
        set_python_error(std::current_exception());
        return -1;
    }
}

// Ids in index order.
Ref db_id_list(const io::FoldCompDb& db) { return int_list(db.index().ids); }

// Names of the lookup file ordered by the index position of their id (then by
// name for names sharing an id); names whose id is not in the index come last.
Ref db_name_list(const io::FoldCompDb& db) {
    // If an id appears twice in the index, emplace keeps its first position. For example, ids [7,
    // 3] and names {a:7, b:3, c:9, d:3} sort as (0,a), (1,b), (1,d), (SIZE_MAX,c), giving [a, b,
    // d, c].
    std::unordered_map<uint32_t, size_t> position;
    const auto& ids = db.index().ids;
    for (size_t i = 0; i < ids.size(); ++i) position.emplace(ids[i], i);
    std::vector<std::pair<size_t, std::string>> order;
    order.reserve(db.names().size());
    for (const auto& [name, id] : db.names()) {
        auto it = position.find(id);
        order.emplace_back(it == position.end() ? SIZE_MAX : it->second, name);
    }
    std::sort(order.begin(), order.end());
    std::vector<std::string> names;
    names.reserve(order.size());
    for (auto& [pos, name] : order) names.push_back(std::move(name));
    return str_list(names);
}

PyObject* db_ids(PyObject* self, PyObject*) { return guarded([&] { return db_id_list(db_of(self)); }); }
PyObject* db_names(PyObject* self, PyObject*) { return guarded([&] { return db_name_list(db_of(self)); }); }

// Iteration yields the entry names when the database has a lookup file (the
// keys `in` and get_by_name take), else the ids (the keys get takes).
PyObject* db_iter(PyObject* self) {
    // The full key list is built first and then iterated, so the iterator is a snapshot of the
    // keys at call time.
    return guarded([&] {
        const io::FoldCompDb& db = db_of(self);
        Ref keys = db.names().empty() ? db_id_list(db) : db_name_list(db);
        return check(PyObject_GetIter(keys.get()));
    });
}

PyMethodDef db_methods[] = {
    {"ids", db_ids, METH_NOARGS, "ids($self, /)\n--\n\nEntry ids in index order (the keys of get)."},
    {"names", db_names, METH_NOARGS,
     "names($self, /)\n--\n\nEntry names of the lookup file in index order (the keys of get_by_name);\n"
     "empty when the database has no lookup file."},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_get)), METH_VARARGS | METH_KEYWORDS,
     "get($self, /, id, full_atoms=False)\n--\n\nDecode the entry with the given id (full_atoms as for "
     "parse_foldcomp)."},
    {"get_by_name", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_get_by_name)),
     METH_VARARGS | METH_KEYWORDS,
     "get_by_name($self, /, name, full_atoms=False)\n--\n\nDecode the entry with the given name (full_atoms as "
     "for parse_foldcomp)."},
    {nullptr, nullptr, 0, nullptr},
};

// The sequence slots give len() and `in`. These use db_len and db_contains, which treat a database
// that is not open as empty.
PyTypeObject* make_db_type() {
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(db_new)},
        {Py_tp_init, reinterpret_cast<void*>(db_init)},
        {Py_tp_dealloc, reinterpret_cast<void*>(db_dealloc)},
        {Py_tp_methods, db_methods},
        {Py_sq_length, reinterpret_cast<void*>(db_len)},
        {Py_sq_contains, reinterpret_cast<void*>(db_contains)},
        {Py_tp_iter, reinterpret_cast<void*>(db_iter)},
        {Py_tp_doc, const_cast<char*>("FoldCompDatabase(path)\n--\n\nFoldComp Database accessor")},
        {0, nullptr},
    };
    static PyType_Spec spec = {"kalvane._kalvaner.FoldCompDatabase", sizeof(DatabaseObject), 0, Py_TPFLAGS_DEFAULT,
                               slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

ClassRegistrar db_registrar("FoldCompDatabase", make_db_type);

}  // namespace
}  // namespace kalvane::py
