// pack_string_lists: rows of names (atom names, chain ids, elements) as the three
// buffers of an Arrow list<string> column, without a Python object per name on
// the Arrow side. Featurising a corpus stores such a column per structure.
#include <cstring>
#include <limits>

#include "py/toolkit.hpp"

namespace kalvane::py {
namespace {

constexpr int64_t kMaxOffset = std::numeric_limits<int32_t>::max();

KALVANE_FUNCTION(pack_string_lists, "(rows)",
                 "Buffers of an Arrow list<string> column holding ``rows``.\n\n"
                 "``rows`` is a list whose items are lists of str, or None (a null row).\n"
                 "Returns (row_offsets, string_offsets, data, nulls): int32 arrays of\n"
                 "len(rows) + 1 and of the total name count + 1, the UTF-8 bytes of every\n"
                 "name in order, and a bool array marking the None rows (None when no row\n"
                 "is None). Returns None when an item is neither a list nor None, a name is\n"
                 "not a str or cannot be encoded, or an offset would not fit in 32 bits:\n"
                 "the caller then converts the values itself.") {
    auto [rows] = parse_args<1>(args, kwargs, "O:pack_string_lists", {"rows"});
    if (!PyList_Check(rows)) raise_type_error("rows must be a list, not " + type_name(rows));
    const Py_ssize_t n = PyList_GET_SIZE(rows);

    std::vector<int32_t> row_offsets(static_cast<size_t>(n) + 1, 0);
    std::vector<uint8_t> nulls;
    int64_t names = 0;
    int64_t bytes = 0;
    // First pass: check every item and size the buffers (UTF-8 of a compact
    // ASCII str is its own storage; others are encoded once and cached by str).
    for (Py_ssize_t r = 0; r < n; ++r) {
        PyObject* row = PyList_GET_ITEM(rows, r);
        if (row == Py_None) {
            if (nulls.empty()) nulls.assign(static_cast<size_t>(n), 0);
            nulls[static_cast<size_t>(r)] = 1;
        } else if (!PyList_Check(row)) {
            return none();
        } else {
            const Py_ssize_t m = PyList_GET_SIZE(row);
            for (Py_ssize_t k = 0; k < m; ++k) {
                PyObject* s = PyList_GET_ITEM(row, k);
                if (!PyUnicode_Check(s)) return none();
                Py_ssize_t size = 0;
                if (!PyUnicode_AsUTF8AndSize(s, &size)) {
                    PyErr_Clear();  // lone surrogates: the caller reports them its own way
                    return none();
                }
                bytes += size;
            }
            names += m;
        }
        if (names > kMaxOffset || bytes > kMaxOffset) return none();
        row_offsets[static_cast<size_t>(r) + 1] = static_cast<int32_t>(names);
    }

    std::vector<int32_t> string_offsets(static_cast<size_t>(names) + 1, 0);
    Ref data = check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes)));
    char* out = PyBytes_AS_STRING(data.get());
    size_t at = 0;
    int32_t pos = 0;
    for (Py_ssize_t r = 0; r < n; ++r) {
        PyObject* row = PyList_GET_ITEM(rows, r);
        if (row == Py_None) continue;
        const Py_ssize_t m = PyList_GET_SIZE(row);
        for (Py_ssize_t k = 0; k < m; ++k) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(PyList_GET_ITEM(row, k), &size);  // cached above
            std::memcpy(out + pos, utf8, static_cast<size_t>(size));
            pos += static_cast<int32_t>(size);
            string_offsets[++at] = pos;
        }
    }

    Ref row_array = to_array(std::move(row_offsets), {n + 1}, "row offsets");
    Ref string_array = to_array(std::move(string_offsets), {static_cast<npy_intp>(names) + 1}, "string offsets");
    Ref null_array = none();
    if (!nulls.empty()) {
        Ref a = check(PyArray_SimpleNew(1, std::vector<npy_intp>{n}.data(), NPY_BOOL));
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())), nulls.data(), nulls.size());
        null_array = a;
    }
    return check(PyTuple_Pack(4, row_array.get(), string_array.get(), data.get(), null_array.get()));
}

}  // namespace
}  // namespace kalvane::py
