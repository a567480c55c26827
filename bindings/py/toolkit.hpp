// The CPython/NumPy boundary toolkit: owning references, argument parsing and
// conversion, result builders, interpreter-lock release and error mapping.
// This is the only code that manipulates reference counts directly.
#pragma once
#include "py/numpy_api.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace kalvane::py {

// ---------------------------------------------------------------- references
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* o) { return Ref(o); }           // takes ownership
    static Ref borrow(PyObject* o) { Py_XINCREF(o); return Ref(o); }
    Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    PyObject* release() { PyObject* o = p_; p_ = nullptr; return o; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* o) : p_(o) {}
    PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------- errors
// A Python exception is already set (by the C API); unwind to the entry point.
struct ErrorAlreadySet {};

// Raise `type` with `message` at the entry point.
struct Raise {
    PyObject* type;
    std::string message;
};

[[noreturn]] inline void raise(PyObject* type, std::string message) { throw Raise{type, std::move(message)}; }
[[noreturn]] inline void raise_type_error(std::string message) { raise(PyExc_TypeError, std::move(message)); }
[[noreturn]] inline void raise_value_error(std::string message) { raise(PyExc_ValueError, std::move(message)); }

// Throws ErrorAlreadySet when `o` is null; returns an owning reference otherwise.
inline Ref check(PyObject* o) {
    if (!o) throw ErrorAlreadySet{};
    return Ref::steal(o);
}

// The exception type for internal invariant violations (a BaseException subclass).
PyObject* internal_error_type();

// The exception types of operating-system failures (IoError with an errno): each is
// the OSError subclass Python gives that errno (FileNotFoundError, IsADirectoryError,
// NotADirectoryError, PermissionError, FileExistsError, else OSError) and ValueError
// too, so callers catching either keep working. str() is the full message; errno,
// strerror and filename are set. Created once and placed in `module`.
bool add_os_error_types(PyObject* module);

// Sets the pending Python exception for whatever is in flight. Used by `guarded`.
// This is the one place where native errors become Python exceptions: an IoError
// with an errno becomes the type above, InternalError the internal type, any other
// kalvane::Error ValueError.
void set_python_error(std::exception_ptr error);

// Runs body (which returns a Ref) and converts any failure into a set Python
// exception and a null return. Every entry point goes through this.
template <typename F>
PyObject* guarded(F&& body) noexcept {
    try {
        Ref r = body();
        return r.release();
    } catch (...) {
        set_python_error(std::current_exception());
        return nullptr;
    }
}

template <typename F>
int guarded_init(F&& body) noexcept {
    try {
        body();
        return 0;
    } catch (...) {
        set_python_error(std::current_exception());
        return -1;
    }
}

// Runs body; a native kalvane::Error gets "<stage>: " in front of its text (an
// operating-system failure keeps its cause) and is raised by set_python_error.
template <typename F>
auto with_stage(const char* stage, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const InternalError&) {
        throw;
    } catch (const IoError& e) {
        if (e.error_number() != 0) throw e.with_prefix(stage);
        raise_value_error(std::string(stage) + ": " + e.what());
    } catch (const Error& e) {
        raise_value_error(std::string(stage) + ": " + e.what());
    }
}

// Runs body; a native kalvane::Error is raised as `type` with its text, for the few
// entry points whose contract names another type than ValueError. When `type` is
// OSError, an operating-system failure is raised as its OSError subclass.
template <typename F>
auto with_error_type(PyObject* type, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const InternalError&) {
        throw;
    } catch (const IoError& e) {
        if (e.error_number() != 0 && type == PyExc_OSError) throw;
        raise(type, e.what());
    } catch (const Error& e) {
        raise(type, e.what());
    }
}

// ---------------------------------------------------------------- lock release
class ReleaseGil {
public:
    ReleaseGil() : state_(PyEval_SaveThread()) {}
    ~ReleaseGil() { PyEval_RestoreThread(state_); }
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

private:
    PyThreadState* state_;
};

// Runs body with the interpreter lock released; body must not touch Python objects.
template <typename F>
auto without_gil(F&& body) -> decltype(body()) {
    ReleaseGil release;
    return body();
}

// Runs body with the interpreter lock held, from code running inside without_gil.
template <typename F>
auto with_gil(F&& body) -> decltype(body()) {
    struct Hold {
        PyGILState_STATE state = PyGILState_Ensure();
        ~Hold() { PyGILState_Release(state); }
    } hold;
    return body();
}

// Read-only access to an object's memory through the buffer protocol. The memory
// stays pinned while the view lives, so native code may read it with the lock
// released; the view itself must be destroyed with the lock held.
class BufferView {
public:
    BufferView() = default;
    explicit BufferView(PyObject* o);  // ErrorAlreadySet if o exports no buffer
    ~BufferView();
    BufferView(BufferView&& o) noexcept;
    BufferView& operator=(BufferView&& o) noexcept;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    const void* data() const { return held_ ? view_.buf : nullptr; }
    size_t size() const { return held_ ? static_cast<size_t>(view_.len) : 0; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// ---------------------------------------------------------------- arguments
// Parses positional/keyword arguments with CPython's own messages.
// `format` is a PyArg format made of "O" units, "|" and ":name"; every given
// slot is a borrowed reference, missing optional ones stay null.
template <size_t N>
std::array<PyObject*, N> parse_args(PyObject* args, PyObject* kwargs, const char* format,
                                    const std::array<const char*, N>& names) {
    std::array<PyObject*, N> out{};
    std::array<char*, N + 1> kwlist{};
    for (size_t i = 0; i < N; ++i) kwlist[i] = const_cast<char*>(names[i]);
    kwlist[N] = nullptr;
    int ok = [&]<size_t... I>(std::index_sequence<I...>) {
        return PyArg_ParseTupleAndKeywords(args, kwargs, format, kwlist.data(), &out[I]...);
    }(std::make_index_sequence<N>{});
    if (!ok) throw ErrorAlreadySet{};
    return out;
}

// True when the argument was not given or given as None.
inline bool is_absent(PyObject* o) { return o == nullptr || o == Py_None; }

std::string type_name(PyObject* o);

// Scalar converters; failures raise TypeError "argument 'NAME': ..." (integers
// out of range raise the OverflowError of the integer conversion).
std::string to_str(PyObject* o, const char* name);
// A file-system path: a str or an os.PathLike (pathlib.Path, ...). Every
// path-taking argument goes through this one converter.
std::string to_path(PyObject* o, const char* name);
bool to_bool(PyObject* o, const char* name);
double to_f64(PyObject* o, const char* name);
float to_f32(PyObject* o, const char* name);
int64_t to_i64(PyObject* o, const char* name);
int32_t to_i32(PyObject* o, const char* name);
uint64_t to_u64(PyObject* o, const char* name);
size_t to_usize(PyObject* o, const char* name);

// The refusal for a str passed where a sequence is expected.
[[noreturn]] void raise_str_as_sequence(const char* name);

// Sequence converters: any sequence (list, tuple, 1-D array, ...), never a str.
std::vector<std::string> to_str_vec(PyObject* o, const char* name);
std::vector<float> to_f32_vec(PyObject* o, const char* name);
std::vector<double> to_f64_vec(PyObject* o, const char* name);
std::vector<int32_t> to_i32_vec(PyObject* o, const char* name);
std::vector<int64_t> to_i64_vec(PyObject* o, const char* name);
std::vector<size_t> to_usize_vec(PyObject* o, const char* name);
// A sequence of two-element index sequences (e.g. bond lists).
std::vector<std::array<size_t, 2>> to_usize_pairs(PyObject* o, const char* name);

// Flexible coordinate intake: a list of 3-sequences or a float32 (N, 3) array.
std::vector<std::array<float, 3>> to_points_flexible(PyObject* o, const char* name);
// Strict coordinate intake: float32 (N, 3) array with finite values; flat copy.
std::vector<float> to_points_strict(PyObject* o, const char* name, size_t* n_points);
// Real-valued coordinate intake: any array-like of real numbers (integer and
// floating dtypes, nested sequences) converted to float32, then checked as by
// to_points_strict. Non-numeric, boolean and complex input is a TypeError.
std::vector<float> to_points_real(PyObject* o, const char* name, size_t* n_points);

// Reads a NumPy array of the given dtype with the given number of dimensions
// (-1 = any) into a flat C-order copy. TypeError naming the argument otherwise.
struct ArrayCopyF32 {
    std::vector<float> data;
    std::vector<npy_intp> shape;
};
ArrayCopyF32 to_f32_array(PyObject* o, const char* name, int ndim);

// ---------------------------------------------------------------- results
Ref new_str(std::string_view s);
Ref new_int(int64_t v);
Ref new_float(double v);
Ref new_bool(bool v);
Ref none();
Ref new_dict();
Ref new_list(Py_ssize_t n);
void dict_set(const Ref& dict, const char* key, const Ref& value);
void list_set(const Ref& list, Py_ssize_t i, Ref value);  // steals value

Ref str_list(const std::vector<std::string>& v);  // equal strings share one str object
template <typename T>
Ref int_list(const std::vector<T>& v) {
    Ref l = new_list(static_cast<Py_ssize_t>(v.size()));
    for (size_t i = 0; i < v.size(); ++i) list_set(l, static_cast<Py_ssize_t>(i), new_int(static_cast<int64_t>(v[i])));
    return l;
}
template <typename T>
Ref float_list(const std::vector<T>& v) {
    Ref l = new_list(static_cast<Py_ssize_t>(v.size()));
    for (size_t i = 0; i < v.size(); ++i) list_set(l, static_cast<Py_ssize_t>(i), new_float(static_cast<double>(v[i])));
    return l;
}
Ref bool_list(const std::vector<bool>& v);

template <typename T> constexpr int npy_type_of();
template <> constexpr int npy_type_of<float>() { return NPY_FLOAT32; }
template <> constexpr int npy_type_of<double>() { return NPY_FLOAT64; }
template <> constexpr int npy_type_of<int8_t>() { return NPY_INT8; }
template <> constexpr int npy_type_of<uint8_t>() { return NPY_UINT8; }
template <> constexpr int npy_type_of<int32_t>() { return NPY_INT32; }
template <> constexpr int npy_type_of<uint32_t>() { return NPY_UINT32; }
template <> constexpr int npy_type_of<int64_t>() { return NPY_INT64; }
template <> constexpr int npy_type_of<uint64_t>() { return NPY_UINT64; }

// Moves a vector into a new C-contiguous, writable array of the given shape
// (the array owns the buffer through a capsule; no copy). The element count
// must match the shape; otherwise ValueError "Failed to reshape <what>: ...".
Ref array_from_buffer(void* data, int npy_type, const std::vector<npy_intp>& shape,
                      void (*free_fn)(void*), void* owner, const char* what);

template <typename T, typename Alloc>
Ref to_array(std::vector<T, Alloc>&& v, std::vector<npy_intp> shape, const char* what = "array") {
    npy_intp count = 1;
    for (npy_intp d : shape) count *= d;
    if (count != static_cast<npy_intp>(v.size())) {
        raise_value_error(std::string("Failed to reshape ") + what + ": cannot reshape array of size " +
                          std::to_string(v.size()) + " into the requested shape");
    }
    using Owner = std::vector<T, Alloc>;
    auto* owner = new Owner(std::move(v));
    return array_from_buffer(owner->data(), npy_type_of<T>(), shape,
                             [](void* p) { delete static_cast<Owner*>(p); }, owner, what);
}

template <typename T>
Ref to_array_copy(const std::vector<T>& v, std::vector<npy_intp> shape, const char* what = "array") {
    return to_array(std::vector<T>(v), std::move(shape), what);
}

// ---------------------------------------------------------------- registration
// Entry points register themselves by name; the module initialiser adds them in
// the fixed order of its lists (module.cpp), and refuses to import when a
// registered name is in none of them.
using TypeFactory = PyTypeObject* (*)();  // returns a ready type (new reference)

struct FunctionEntry {
    PyMethodDef def;
};

void register_function(const char* name, PyCFunctionWithKeywords fn, const char* doc);
void register_class(const char* name, TypeFactory factory);
const PyMethodDef* find_function(std::string_view name);
TypeFactory find_class(std::string_view name);
std::vector<std::string> registered_names();  // functions and classes, any order

struct FunctionRegistrar {
    FunctionRegistrar(const char* name, PyCFunctionWithKeywords fn, const char* doc) {
        register_function(name, fn, doc);
    }
};
struct ClassRegistrar {
    ClassRegistrar(const char* name, TypeFactory factory) { register_class(name, factory); }
};

}  // namespace kalvane::py

// Docstring whose first line is the text signature.
#define KALVANE_DOC(name, sig, body) name sig "\n--\n\n" body

// Defines and registers a module function:
//   KALVANE_FUNCTION(parse_pdb, "(path)", "Doc...") { ... return Ref; }
// The body sees `args` and `kwargs` and returns a kalvane::py::Ref.
#define KALVANE_FUNCTION(name, sig, doc)                                                    \
    static ::kalvane::py::Ref name##_impl(PyObject* args, PyObject* kwargs);                 \
    static PyObject* name##_entry(PyObject*, PyObject* args, PyObject* kwargs) {             \
        return ::kalvane::py::guarded([&] { return name##_impl(args, kwargs); });            \
    }                                                                                        \
    static ::kalvane::py::FunctionRegistrar name##_registrar(                                \
        #name, name##_entry, KALVANE_DOC(#name, sig, doc));                                  \
    static ::kalvane::py::Ref name##_impl(PyObject* args, PyObject* kwargs)
