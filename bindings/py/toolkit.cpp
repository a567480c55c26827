/*
 * Supplies the plumbing shared by the binding files: turning native exceptions into Python ones,
 * converting Python arguments into C++ values and vectors, building Python results, and a registry
 * of entry points. Entry points throw C++ exceptions, and set_python_error turns each into a
 * pending Python exception. I/O errors with an errno become combined OSError-and-ValueError types
 * once add_os_error_types has created them. Converters name the failing argument and throw
 * ErrorAlreadySet after setting the Python error. register_function and register_class fill
 * process-wide tables, which the module initialiser reads by name after static initialisation.
 */
#include "py/toolkit.hpp"

#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <unordered_map>

namespace kalvane::py {

// ---------------------------------------------------------------- errors
PyObject* internal_error_type() {
    static PyObject* type = nullptr;
    // Created on first call and cached. Its base is BaseException, so `except Exception` does not
    // catch it. If creation fails, null is returned and the next call tries again.
    if (!type) {
        type = PyErr_NewExceptionWithDoc("kalvane._kalvaner.InternalError",
                                         "An internal invariant of the engine was violated (a bug).",
                                         PyExc_BaseException, nullptr);
    }
    return type;
}

namespace {

// The OSError subclasses given their own combined type; every other errno uses OSError's.
struct OsErrorType {
    // `base` points at the interpreter's global exception variable, so the type is read when used.
    // `type` is filled in by add_os_error_types.
    const char* name;
    PyObject** base;
    PyObject* type = nullptr;
};
// The plain OSError entry serves as the fallback for every errno without its own row.
OsErrorType g_os_error_types[] = {
    {"FileNotFoundError", &PyExc_FileNotFoundError},
    {"IsADirectoryError", &PyExc_IsADirectoryError},
    {"NotADirectoryError", &PyExc_NotADirectoryError},
    {"PermissionError", &PyExc_PermissionError},
    {"FileExistsError", &PyExc_FileExistsError},
    {"OSError", &PyExc_OSError},
};

// str(): the message alone (OSError's own str would print "[Errno n] strerror: filename").
PyObject* message_str(PyObject*, PyObject* self) {
    PyObject* args = PyObject_GetAttrString(self, "args");
    if (!args) return nullptr;
    // With a single argument, str() gives that argument alone (the message); otherwise it gives
    // the whole args tuple.
    PyObject* out = PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 1 ? PyObject_Str(PyTuple_GET_ITEM(args, 0))
                                                                       : PyObject_Str(args);
    Py_DECREF(args);
    return out;
}
PyMethodDef g_message_str_def = {"__str__", message_str, METH_O, nullptr};

// Pickling (results of worker processes): the message, and errno, strerror and filename
// restored as attributes (OSError's own reduce keeps them only for its two-argument form).
PyObject* reduce_with_cause(PyObject*, PyObject* self) {
    Ref args = Ref::steal(PyObject_GetAttrString(self, "args"));
    Ref state = Ref::steal(PyDict_New());
    if (!args || !state) return nullptr;
    // The instance dict is copied first so extra attributes survive pickling; errno, strerror and
    // filename are then added.
    if (PyObject* d = PyObject_GenericGetDict(self, nullptr)) {
        int rc = PyDict_Update(state.get(), d);
        Py_DECREF(d);
        if (rc < 0) return nullptr;
    } else {
        return nullptr;
    }
    for (const char* name : {"errno", "strerror", "filename"}) {
        Ref v = Ref::steal(PyObject_GetAttrString(self, name));
        if (!v || PyDict_SetItemString(state.get(), name, v.get()) < 0) return nullptr;
    }
    // Unpickling calls the type with `args` (the message) and then applies `state`, restoring the
    // three attributes the message-only constructor call left unset.
    return Py_BuildValue("(OOO)", reinterpret_cast<PyObject*>(Py_TYPE(self)), args.get(), state.get());
}
PyMethodDef g_reduce_def = {"__reduce__", reduce_with_cause, METH_O, nullptr};

// Adds `def` to `dict` as a method (bound to the instance like a Python function).
bool add_method(PyObject* dict, PyMethodDef* def) {
    Ref fn = Ref::steal(PyCFunction_New(def, nullptr));
    if (!fn) return false;
    // Wrapping the C function as an instance method makes it bind `self` on attribute access. A
    // bare builtin in a class dict would not receive the instance.
    Ref method = Ref::steal(PyInstanceMethod_New(fn.get()));
    return method && PyDict_SetItemString(dict, def->ml_name, method.get()) == 0;
}

PyObject* make_os_error_type(const OsErrorType& t) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || !add_method(dict.get(), &g_message_str_def) || !add_method(dict.get(), &g_reduce_def)) return nullptr;
    // Both bases, so `except ValueError` and, for example, `except FileNotFoundError` each catch
    // the same exception.
    Ref bases = Ref::steal(PyTuple_Pack(2, *t.base, PyExc_ValueError));
    if (!bases) return nullptr;
    std::string name = std::string("kalvane._native.") + t.name;
    return PyErr_NewExceptionWithDoc(name.c_str(),
                                     "A file could not be opened, read or written; both the OSError "
                                     "subclass of its errno and ValueError.",
                                     bases.get(), dict.get());
}

// The combined type for an errno: the OSError subclass Python itself gives it, when one of ours.
PyObject* os_error_type(int err) {
    PyObject* fallback = nullptr;
    for (const OsErrorType& t : g_os_error_types)
        if (*t.base == PyExc_OSError) fallback = t.type;
    // Calling OSError(errno, "") makes Python pick the subclass for that errno. For example,
    // ENOENT gives a FileNotFoundError, which maps to the combined FileNotFoundError here; an
    // errno with no row of its own gets the OSError fallback.
    Ref probe = Ref::steal(PyObject_CallFunction(PyExc_OSError, "is", err, ""));
    if (!probe) {
        PyErr_Clear();
        return fallback;
    }
    // Rows whose type was never created are skipped.
    for (const OsErrorType& t : g_os_error_types)
        if (t.type && reinterpret_cast<PyObject*>(Py_TYPE(probe.get())) == *t.base) return t.type;
    return fallback;
}

void set_os_error(const IoError& e) {
    PyObject* type = os_error_type(e.error_number());
    if (!type) {  // the types were not created (module set-up failed): still an OSError
        PyErr_SetString(PyExc_OSError, e.what());
        return;
    }
    // Invalid UTF-8 in the message is replaced rather than failing. The message is the only
    // constructor argument, so str() shows it alone through message_str.
    Ref message = Ref::steal(PyUnicode_DecodeUTF8(e.what(), static_cast<Py_ssize_t>(std::strlen(e.what())), "replace"));
    Ref exc = message ? Ref::steal(PyObject_CallOneArg(type, message.get())) : Ref();
    if (!exc) return;
    Ref err = Ref::steal(PyLong_FromLong(e.error_number()));
    std::string os_text = e.os_text();
    Ref strerror = Ref::steal(PyUnicode_DecodeUTF8(os_text.data(), static_cast<Py_ssize_t>(os_text.size()), "replace"));
    // An empty path gives filename None; otherwise the path bytes are decoded with the file-system
    // encoding.
    Ref filename = e.path().empty() ? Ref::borrow(Py_None)
                                    : Ref::steal(PyUnicode_DecodeFSDefaultAndSize(
                                          e.path().data(), static_cast<Py_ssize_t>(e.path().size())));
    // On any failure here the Python error of that step stays pending, and the combined exception
    // is not raised.
    if (!err || !strerror || !filename || PyObject_SetAttrString(exc.get(), "errno", err.get()) < 0 ||
        PyObject_SetAttrString(exc.get(), "strerror", strerror.get()) < 0 ||
        PyObject_SetAttrString(exc.get(), "filename", filename.get()) < 0)
        return;
    PyErr_SetObject(type, exc.get());
}

}  // namespace

bool add_os_error_types(PyObject* module) {
    for (OsErrorType& t : g_os_error_types) {
        // Types are created once and reused on later calls. The extra reference balances
        // PyModule_AddObject, which takes one on success; the table keeps its own.
        if (!t.type && !(t.type = make_os_error_type(t))) return false;
        Py_INCREF(t.type);
        if (PyModule_AddObject(module, t.name, t.type) < 0) {
            Py_DECREF(t.type);
            return false;
        }
    }
    return true;
}

void set_python_error(std::exception_ptr error) {
    try {
        // Catch clauses are matched in order, so a type caught earlier wins over a base class
        // caught later.
        std::rethrow_exception(error);
    } catch (const ErrorAlreadySet&) {
        // ErrorAlreadySet with nothing pending becomes SystemError, so Python never sees a null
        // result without an exception.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error indicator missing");
    } catch (const Raise& r) {
        PyErr_SetString(r.type, r.message.c_str());
    } catch (const InternalError& e) {
        PyObject* t = internal_error_type();
        PyErr_SetString(t ? t : PyExc_SystemError, e.what());
    } catch (const IoError& e) {
        // An I/O error with errno 0 is only a ValueError.
        if (e.error_number() != 0) set_os_error(e);
        else PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const Error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        // Any other std::exception counts as an internal invariant failure.
        PyObject* t = internal_error_type();
        PyErr_SetString(t ? t : PyExc_SystemError, e.what());
    } catch (...) {
        PyObject* t = internal_error_type();
        PyErr_SetString(t ? t : PyExc_SystemError, "unknown native exception");
    }
}

// ---------------------------------------------------------------- buffers
BufferView::BufferView(PyObject* o) {
    // PyBUF_SIMPLE asks for plain contiguous bytes. held_ is set only on success, so the
    // destructor never releases a view it did not get.
    if (PyObject_GetBuffer(o, &view_, PyBUF_SIMPLE) < 0) throw ErrorAlreadySet{};
    held_ = true;
}

BufferView::~BufferView() {
    if (held_) PyBuffer_Release(&view_);
}

// A move leaves the source not holding the view, so exactly one object releases it.
BufferView::BufferView(BufferView&& o) noexcept : view_(o.view_), held_(o.held_) { o.held_ = false; }

BufferView& BufferView::operator=(BufferView&& o) noexcept {
    if (this != &o) {
        if (held_) PyBuffer_Release(&view_);
        view_ = o.view_;
        held_ = o.held_;
        o.held_ = false;
    }
    return *this;
}

// ---------------------------------------------------------------- arguments
std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

namespace {
[[noreturn]] void wrong_type(const char* name, const char* expected, PyObject* got) {
    // The message reads, for example, "argument 'n': expected int, got str".
    raise_type_error(std::string("argument '") + name + "': expected " + expected + ", got " + type_name(got));
}

// Re-raises the pending exception of a failed conversion with the argument's
// name in front, keeping its type (TypeError or OverflowError).
[[noreturn]] void rename_pending(const char* name) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Normalising makes `value` an exception instance, so str() gives its message. That message is
    // kept with "argument '<name>': " in front.
    PyErr_NormalizeException(&type, &value, &tb);
    std::string detail;
    if (value) {
        if (PyObject* s = PyObject_Str(value)) {
            if (const char* c = PyUnicode_AsUTF8(s)) detail = c;
            Py_DECREF(s);
        }
    }
    PyErr_Clear();
    // Conversion failures keep their type when it is TypeError or OverflowError;
    // anything else (a str with a lone surrogate raises UnicodeEncodeError, whose
    // constructor does not take a plain message) becomes TypeError.
    PyObject* t = PyExc_TypeError;
    if (type && (PyErr_GivenExceptionMatches(type, PyExc_TypeError) ||
                 PyErr_GivenExceptionMatches(type, PyExc_OverflowError)))
        t = type;
    // The chosen type is kept alive across the decrefs below, since `type` may be that same
    // object.
    Py_XINCREF(t);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_SetString(t, (std::string("argument '") + name + "': " + detail).c_str());
    Py_DECREF(t);
    throw ErrorAlreadySet{};
}

bool is_numpy_numeric(PyArrayObject* a) {
    int t = PyArray_TYPE(a);
    // NumPy counts bool as a number here; callers that must refuse bool test it separately.
    return PyTypeNum_ISNUMBER(t) && !PyTypeNum_ISCOMPLEX(t);
}
}  // namespace

void raise_str_as_sequence(const char* name) {
    raise_type_error(std::string("argument '") + name + "': a str cannot be taken as a sequence");
}

std::string to_str(PyObject* o, const char* name) {
    if (!PyUnicode_Check(o)) wrong_type(name, "str", o);
    Py_ssize_t n = 0;
    // Uses the explicit size, so embedded NUL characters are kept. The UTF-8 buffer belongs to the
    // str and is copied out.
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) rename_pending(name);
    return std::string(s, static_cast<size_t>(n));
}

std::string to_path(PyObject* o, const char* name) {
    if (PyUnicode_Check(o)) return to_str(o, name);
    // os.PathLike: whatever __fspath__ returns (str, or bytes taken as they are).
    if (PyBytes_Check(o) || !PyObject_HasAttrString(o, "__fspath__"))
        wrong_type(name, "str or os.PathLike", o);
    PyObject* fs = PyOS_FSPath(o);
    if (!fs) rename_pending(name);
    // The reference keeps the bytes alive until their data has been copied into the string.
    Ref path = Ref::steal(fs);
    if (PyBytes_Check(fs)) return std::string(PyBytes_AS_STRING(fs), static_cast<size_t>(PyBytes_GET_SIZE(fs)));
    return to_str(fs, name);
}

bool to_bool(PyObject* o, const char* name) {
    if (!PyBool_Check(o)) wrong_type(name, "bool", o);
    // Only True and False are accepted; 1 and 0 are refused as non-bool.
    return o == Py_True;
}

double to_f64(PyObject* o, const char* name) {
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    // str and bytes are refused before conversion; other objects go through __float__ or
    // __index__, so ints are accepted.
    if (PyUnicode_Check(o) || PyBytes_Check(o)) wrong_type(name, "float", o);
    double v = PyFloat_AsDouble(o);
    // -1.0 is a valid result, so only a pending error marks failure.
    if (v == -1.0 && PyErr_Occurred()) rename_pending(name);
    return v;
}

// Narrowing to float turns values beyond float range into infinity: 1e40 becomes inf.
float to_f32(PyObject* o, const char* name) { return static_cast<float>(to_f64(o, name)); }

int64_t to_i64(PyObject* o, const char* name) {
    // Accepts int and objects with __index__; a float is refused. True converts to 1, since bool
    // is an int subclass.
    if (!PyLong_Check(o) && !PyIndex_Check(o)) wrong_type(name, "int", o);
    long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) rename_pending(name);
    return v;
}

int32_t to_i32(PyObject* o, const char* name) {
    int64_t v = to_i64(o, name);
    // Example: 2**31 passes to_i64 but raises OverflowError here.
    if (v < INT32_MIN || v > INT32_MAX)
        raise(PyExc_OverflowError, std::string("argument '") + name + "': Python int too large to convert to C int");
    return static_cast<int32_t>(v);
}

uint64_t to_u64(PyObject* o, const char* name) {
    if (!PyLong_Check(o) && !PyIndex_Check(o)) wrong_type(name, "int", o);
    // __index__ is applied first because the unsigned conversion below takes only int. A negative
    // value then raises OverflowError, renamed with the argument.
    Ref idx = check(PyNumber_Index(o));
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rename_pending(name);
    return v;
}

size_t to_usize(PyObject* o, const char* name) { return static_cast<size_t>(to_u64(o, name)); }

namespace {
// Iterates any sequence except str/bytes; calls item(i, obj) for each element.
template <typename F>
void for_each_item(PyObject* o, const char* name, F&& item) {
    if (PyUnicode_Check(o)) raise_str_as_sequence(name);
    // dict is refused even though it can look like a sequence, as is bytes.
    if (PyBytes_Check(o) || PyDict_Check(o) || !PySequence_Check(o)) wrong_type(name, "a sequence", o);
    Ref fast = check(PySequence_Fast(o, "expected a sequence"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    // The item array is borrowed from `fast`, which stays alive for the whole loop. n is passed so
    // callbacks can reserve on the first item.
    PyObject** items = PySequence_Fast_ITEMS(fast.get());
    for (Py_ssize_t i = 0; i < n; ++i) item(static_cast<size_t>(i), items[i], static_cast<size_t>(n));
}

// Fast path for one-dimensional numeric arrays: cast to T with NumPy.
template <typename T>
bool numpy_vector(PyObject* o, std::vector<T>& out) {
    if (!PyArray_Check(o)) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    // Only one-dimensional, non-complex numeric arrays take this path; anything else falls back to
    // converting item by item.
    if (PyArray_NDIM(a) != 1 || !is_numpy_numeric(a)) return false;
    if constexpr (std::is_integral_v<T>) {
        // Integer targets also need an integer or bool dtype, so a float array goes item by item,
        // where to_i32 and to_i64 refuse each float.
        if (!PyTypeNum_ISINTEGER(PyArray_TYPE(a)) && !PyTypeNum_ISBOOL(PyArray_TYPE(a))) return false;
    }
    Ref c = check(PyArray_FromAny(o, PyArray_DescrFromType(npy_type_of<T>()), 1, 1,
                                  NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST, nullptr));
    auto* ca = reinterpret_cast<PyArrayObject*>(c.get());
    const T* p = static_cast<const T*>(PyArray_DATA(ca));
    // The data is copied out before `c`, the cast array, is released.
    out.assign(p, p + PyArray_SIZE(ca));
    return true;
}
}  // namespace

std::vector<std::string> to_str_vec(PyObject* o, const char* name) {
    std::vector<std::string> out;
    for_each_item(o, name, [&](size_t i, PyObject* it, size_t n) {
        if (i == 0) out.reserve(n);
        out.push_back(to_str(it, name));
    });
    return out;
}

template <typename T, typename Conv>
static std::vector<T> number_vec(PyObject* o, const char* name, Conv conv) {
    std::vector<T> out;
    // The NumPy fast path comes first; otherwise each item goes through conv and is then cast to
    // T. For float, each element is read as double and then narrowed.
    if (numpy_vector<T>(o, out)) return out;
    for_each_item(o, name, [&](size_t i, PyObject* it, size_t n) {
        if (i == 0) out.reserve(n);
        out.push_back(static_cast<T>(conv(it, name)));
    });
    return out;
}

std::vector<float> to_f32_vec(PyObject* o, const char* name) { return number_vec<float>(o, name, to_f64); }
std::vector<double> to_f64_vec(PyObject* o, const char* name) { return number_vec<double>(o, name, to_f64); }
std::vector<int32_t> to_i32_vec(PyObject* o, const char* name) { return number_vec<int32_t>(o, name, to_i32); }
std::vector<int64_t> to_i64_vec(PyObject* o, const char* name) { return number_vec<int64_t>(o, name, to_i64); }
// No NumPy shortcut: arrays are read item by item, and NumPy integers pass through __index__.
std::vector<size_t> to_usize_vec(PyObject* o, const char* name) {
    std::vector<size_t> out;
    for_each_item(o, name, [&](size_t i, PyObject* it, size_t n) {
        if (i == 0) out.reserve(n);
        out.push_back(to_usize(it, name));
    });
    return out;
}

std::vector<std::array<size_t, 2>> to_usize_pairs(PyObject* o, const char* name) {
    std::vector<std::array<size_t, 2>> out;
    for_each_item(o, name, [&](size_t i, PyObject* it, size_t n) {
        if (i == 0) out.reserve(n);
        // Each entry may be any sequence of two ints: [(0, 1), (2,)] raises TypeError reporting an
        // entry of length 1.
        std::vector<size_t> pair = to_usize_vec(it, name);
        if (pair.size() != 2)
            raise_type_error(std::string("argument '") + name + "': expected pairs of indices, got an entry of length " +
                             std::to_string(pair.size()));
        out.push_back({pair[0], pair[1]});
    });
    return out;
}

namespace {
// A float32 array stored in the other byte order, or not aligned for float
// access, is copied into a native aligned array before its elements are read
// as floats; any other array is returned as is.
Ref native_order(PyObject* o) {
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    // Native-order, aligned arrays are returned as they are, even when not contiguous, so readers
    // must use strides.
    if (PyArray_ISNOTSWAPPED(a) && PyArray_ISALIGNED(a)) return Ref::borrow(o);
    return check(PyArray_FromAny(o, PyArray_DescrFromType(NPY_FLOAT32), 0, 0, NPY_ARRAY_CARRAY_RO, nullptr));
}
}  // namespace

std::vector<std::array<float, 3>> to_points_flexible(PyObject* o, const char* name) {
    std::vector<std::array<float, 3>> out;
    // Only a list is accepted at the top level; each row must be a sequence of exactly 3 numbers.
    if (PyList_Check(o)) {
        Py_ssize_t n = PyList_GET_SIZE(o);
        out.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(o, i);
            if (PyUnicode_Check(item)) raise_str_as_sequence(name);
            if (!PySequence_Check(item)) wrong_type(name, "a sequence of 3 numbers", item);
            Ref fast = check(PySequence_Fast(item, "expected a sequence"));
            if (PySequence_Fast_GET_SIZE(fast.get()) != 3) raise_value_error("Coordinates must be 3D points");
            PyObject** xyz = PySequence_Fast_ITEMS(fast.get());
            out.push_back({to_f32(xyz[0], name), to_f32(xyz[1], name), to_f32(xyz[2], name)});
        }
        return out;
    }
    if (PyArray_Check(o)) {
        auto* a = reinterpret_cast<PyArrayObject*>(o);
        // Only float32 arrays take this path; arrays of other dtypes end in the TypeError below.
        if (PyArray_TYPE(a) == NPY_FLOAT32) {
            Ref native = native_order(o);
            a = reinterpret_cast<PyArrayObject*>(native.get());
            if (PyArray_NDIM(a) != 2 || PyArray_DIM(a, 1) != 3) raise_value_error("Numpy array must be Nx3");
            npy_intp n = PyArray_DIM(a, 0);
            out.resize(static_cast<size_t>(n));
            const char* base = static_cast<const char*>(PyArray_DATA(a));
            npy_intp s0 = PyArray_STRIDE(a, 0), s1 = PyArray_STRIDE(a, 1);
            // Reading through the strides handles transposed or sliced views without copying them
            // first.
            for (npy_intp i = 0; i < n; ++i)
                for (npy_intp j = 0; j < 3; ++j)
                    out[static_cast<size_t>(i)][static_cast<size_t>(j)] =
                        *reinterpret_cast<const float*>(base + i * s0 + j * s1);
            return out;
        }
    }
    raise_type_error("Expected list of lists or numpy array for coordinates");
}

namespace {
std::string float_text(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return std::to_string(v);
}
}  // namespace

std::vector<float> to_points_strict(PyObject* o, const char* name, size_t* n_points) {
    if (!PyArray_Check(o) || PyArray_TYPE(reinterpret_cast<PyArrayObject*>(o)) != NPY_FLOAT32)
        wrong_type(name, "a numpy float32 array", o);
    Ref native = native_order(o);
    auto* a = reinterpret_cast<PyArrayObject*>(native.get());
    // The message shows the actual shape: a (5, 2) array reports "got shape [5, 2]".
    if (PyArray_NDIM(a) != 2 || PyArray_DIM(a, 1) != 3) {
        std::string shape = "[";
        for (int d = 0; d < PyArray_NDIM(a); ++d) {
            if (d) shape += ", ";
            shape += std::to_string(PyArray_DIM(a, d));
        }
        shape += "]";
        raise_value_error("expected an (N, 3) coordinate array, got shape " + shape);
    }
    npy_intp n = PyArray_DIM(a, 0);
    // The result is flat and row-major, 3N floats: point i occupies out[3i] to out[3i+2].
    std::vector<float> out(static_cast<size_t>(n) * 3);
    const char* base = static_cast<const char*>(PyArray_DATA(a));
    npy_intp s0 = PyArray_STRIDE(a, 0), s1 = PyArray_STRIDE(a, 1);
    for (npy_intp i = 0; i < n; ++i)
        for (npy_intp j = 0; j < 3; ++j) {
            float v = *reinterpret_cast<const float*>(base + i * s0 + j * s1);
            // The first non-finite value stops the copy, and its text goes into the error.
            if (!std::isfinite(v))
                raise_value_error("coordinate array contains a non-finite value (" + float_text(v) +
                                  "); NaN/Inf coordinates would silently corrupt the alignment instead of erroring");
            out[static_cast<size_t>(i * 3 + j)] = v;
        }
    if (n_points) *n_points = static_cast<size_t>(n);
    return out;
}

std::vector<float> to_points_real(PyObject* o, const char* name, size_t* n_points) {
    if (PyArray_Check(o) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(o)) == NPY_FLOAT32)
        return to_points_strict(o, name, n_points);
    // Lists and arrays of other dtypes are first turned into an array by NumPy: [[0, 0, 0]]
    // becomes an integer array of shape (1, 3).
    Ref any = Ref::steal(PyArray_FromAny(o, nullptr, 0, 0, 0, nullptr));
    if (!any) rename_pending(name);
    auto* a = reinterpret_cast<PyArrayObject*>(any.get());
    // bool and complex dtypes are refused. For arrays the message names the dtype; for other
    // inputs it names the Python type.
    if (!is_numpy_numeric(a) || PyArray_TYPE(a) == NPY_BOOL)
        raise_type_error(std::string("argument '") + name +
                         "': expected a real-valued numeric array (float32, or convertible to float32), got " +
                         (PyArray_Check(o) ? std::string("an array of dtype ") +
                                                 PyArray_DESCR(a)->typeobj->tp_name
                                           : type_name(o)));
    // The cast is forced, so float64 values beyond float32 range become inf and are then refused
    // by the finiteness check.
    Ref f32 = check(PyArray_FromAny(any.get(), PyArray_DescrFromType(NPY_FLOAT32), 0, 0,
                                    NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST, nullptr));
    return to_points_strict(f32.get(), name, n_points);
}

ArrayCopyF32 to_f32_array(PyObject* o, const char* name, int ndim) {
    if (!PyArray_Check(o) || PyArray_TYPE(reinterpret_cast<PyArrayObject*>(o)) != NPY_FLOAT32)
        wrong_type(name, "a numpy float32 array", o);
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    // A negative ndim accepts any number of dimensions.
    if (ndim >= 0 && PyArray_NDIM(a) != ndim)
        raise_type_error(std::string("argument '") + name + "': expected a " + std::to_string(ndim) +
                         "-dimensional array, got " + std::to_string(PyArray_NDIM(a)) + " dimensions");
    // A C-contiguous copy is made when needed, so the data can be read as one flat run.
    Ref c = check(PyArray_FromAny(o, PyArray_DescrFromType(NPY_FLOAT32), 0, 0, NPY_ARRAY_CARRAY_RO, nullptr));
    auto* ca = reinterpret_cast<PyArrayObject*>(c.get());
    ArrayCopyF32 out;
    const float* p = static_cast<const float*>(PyArray_DATA(ca));
    out.data.assign(p, p + PyArray_SIZE(ca));
    out.shape.assign(PyArray_DIMS(ca), PyArray_DIMS(ca) + PyArray_NDIM(ca));
    return out;
}

// ---------------------------------------------------------------- results
Ref new_str(std::string_view s) {
    // Each maker throws ErrorAlreadySet through check when Python fails to create the object.
    return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
Ref new_int(int64_t v) { return check(PyLong_FromLongLong(v)); }
Ref new_float(double v) { return check(PyFloat_FromDouble(v)); }
Ref new_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref none() { return Ref::borrow(Py_None); }
Ref new_dict() { return check(PyDict_New()); }
Ref new_list(Py_ssize_t n) { return check(PyList_New(n)); }

void dict_set(const Ref& dict, const char* key, const Ref& value) {
    // The dict takes its own reference, so the caller's Ref still releases its one as usual.
    if (PyDict_SetItemString(dict.get(), key, value.get()) < 0) throw ErrorAlreadySet{};
}

// PyList_SET_ITEM takes the reference without releasing the slot's old value, so this suits only
// filling the empty slots of a new list.
void list_set(const Ref& list, Py_ssize_t i, Ref value) { PyList_SET_ITEM(list.get(), i, value.release()); }

Ref str_list(const std::vector<std::string>& v) {
    Ref l = new_list(static_cast<Py_ssize_t>(v.size()));
    // Atom, residue and chain names repeat heavily: build each distinct short
    // string once and share the (immutable) str object.
    std::unordered_map<std::string_view, PyObject*> seen;
    for (size_t i = 0; i < v.size(); ++i) {
        const std::string& s = v[i];
        // Only strings of up to 8 bytes are pooled: ["CA", "CA", "N"] makes 2 str objects. Longer
        // strings are built each time.
        if (s.size() <= 8) {
            auto it = seen.find(s);
            if (it != seen.end()) {
                list_set(l, static_cast<Py_ssize_t>(i), Ref::borrow(it->second));
                continue;
            }
            Ref str = new_str(s);
            // The string_view key points into v, which outlives the map.
            seen.emplace(s, str.get());
            list_set(l, static_cast<Py_ssize_t>(i), std::move(str));
        } else {
            list_set(l, static_cast<Py_ssize_t>(i), new_str(s));
        }
    }
    return l;
}

Ref bool_list(const std::vector<bool>& v) {
    Ref l = new_list(static_cast<Py_ssize_t>(v.size()));
    for (size_t i = 0; i < v.size(); ++i) list_set(l, static_cast<Py_ssize_t>(i), new_bool(v[i]));
    return l;
}

namespace {
struct BufferOwner {
    void (*free_fn)(void*);
    void* owner;
};
void capsule_destructor(PyObject* capsule) {
    auto* b = static_cast<BufferOwner*>(PyCapsule_GetPointer(capsule, "kalvane.buffer"));
    if (b) {
        // The owner is freed by its own function when the capsule dies, which happens once no
        // array uses the buffer any more.
        b->free_fn(b->owner);
        delete b;
    }
}
}  // namespace

Ref array_from_buffer(void* data, int npy_type, const std::vector<npy_intp>& shape, void (*free_fn)(void*),
                      void* owner, const char* what) {
    npy_intp count = 1;
    for (npy_intp d : shape) count *= d;
    std::vector<npy_intp> dims(shape);
    // Empty shapes, such as {0, 3}, and null data free the owner at once and return a zero-filled
    // array of that shape.
    if (count == 0 || data == nullptr) {
        free_fn(owner);
        return check(PyArray_ZEROS(static_cast<int>(dims.size()), dims.data(), npy_type, 0));
    }
    auto* holder = new BufferOwner{free_fn, owner};
    PyObject* capsule = PyCapsule_New(holder, "kalvane.buffer", capsule_destructor);
    if (!capsule) {
        free_fn(owner);
        delete holder;
        throw ErrorAlreadySet{};
    }
    PyObject* arr = PyArray_SimpleNewFromData(static_cast<int>(dims.size()), dims.data(), npy_type, data);
    if (!arr) {
        // Dropping the capsule runs its destructor, which frees the owner, so no path leaks it.
        Py_DECREF(capsule);
        throw ErrorAlreadySet{};
    }
    // From here the array owns the capsule, and the buffer lives as long as the array and any
    // views of it.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), capsule) < 0) {  // steals capsule
        Py_DECREF(arr);
        throw ErrorAlreadySet{};
    }
    return Ref::steal(arr);
}

// ---------------------------------------------------------------- registration
namespace {
std::deque<std::pair<std::string, PyMethodDef>>& functions() {
    // Function-local statics exist before the registrars of other files call in during static
    // initialisation. A deque keeps each PyMethodDef at a fixed address as more are added, which
    // the function objects created from them rely on.
    static std::deque<std::pair<std::string, PyMethodDef>> f;
    return f;
}
std::map<std::string, TypeFactory, std::less<>>& classes() {
    static std::map<std::string, TypeFactory, std::less<>> c;
    return c;
}
}  // namespace

void register_function(const char* name, PyCFunctionWithKeywords fn, const char* doc) {
    PyMethodDef def{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                    METH_VARARGS | METH_KEYWORDS, doc};
    // A repeated name is appended again, but find_function returns the first entry.
    functions().emplace_back(name, def);
}

// A repeated class name replaces the earlier factory.
void register_class(const char* name, TypeFactory factory) { classes()[name] = factory; }

const PyMethodDef* find_function(std::string_view name) {
    for (auto& [n, def] : functions())
        if (n == name) return &def;
    return nullptr;
}

TypeFactory find_class(std::string_view name) {
    auto it = classes().find(name);
    return it == classes().end() ? nullptr : it->second;
}

std::vector<std::string> registered_names() {
    std::vector<std::string> names;
    // Functions come in registration order, then classes in name order.
    for (auto& [n, def] : functions()) names.push_back(n);
    for (auto& [n, factory] : classes()) names.push_back(n);
    return names;
}

}  // namespace kalvane::py
