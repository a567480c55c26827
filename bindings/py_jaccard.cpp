// jaccard_distance_matrix: Parquet sketches -> Jaccard distance / containment matrix.
//
// Parquet decoding goes through pyarrow (python/kalvane/_sketch_io.py). The
// native loader runs with the interpreter lock released and takes the lock back
// only around each pyarrow call; decoded columns reach it as Arrow buffers read
// in place through the buffer protocol, never element by element.
#include <optional>
#include <string>
#include <vector>

#include "jaccard/accessions.hpp"
#include "jaccard/error.hpp"
#include "jaccard/matrix.hpp"
#include "jaccard/sketch.hpp"
#include "py/toolkit.hpp"

namespace kalvane::py {
namespace {

using jaccard::ColumnType;
using jaccard::HashListColumnView;
using jaccard::ListKind;
using jaccard::RowGroupStats;
using jaccard::Utf8ColumnView;

// Checked tuple access for results from the glue. A value that is not a tuple, or is too short,
// raises InternalError rather than reading out of bounds. The element is returned through
// Ref::borrow.
Ref item(const Ref& tuple, Py_ssize_t i) {
    if (!PyTuple_Check(tuple.get()) || i >= PyTuple_GET_SIZE(tuple.get()))
        throw InternalError("sketch reader returned an unexpected value");
    return Ref::borrow(PyTuple_GET_ITEM(tuple.get(), i));
}

size_t as_size(const Ref& o) { return to_usize(o.get(), "value"); }

// Turns a LoadFailure raised by the glue into the loader's error kinds; any
// other Python exception (KeyboardInterrupt, MemoryError, ...) stays pending.
[[noreturn]] void rethrow_glue_failure(PyObject* failure_type) {
    if (!PyErr_ExceptionMatches(failure_type)) throw ErrorAlreadySet{};
    PyObject *type, *value, *tb;
    // PyErr_Fetch clears the error indicator. Normalising makes value an exception instance, so
    // reading .args works. The stolen Refs release all three objects when the C++ exception
    // unwinds.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    Ref args = check(PyObject_GetAttrString(v.get(), "args"));
    std::string kind = to_str(item(args, 0).get(), "kind");
    std::string detail = to_str(item(args, 1).get(), "detail");
    if (kind == "arrow") throw jaccard::arrow_failure(detail);
    throw jaccard::parquet_failure(detail);
}

// A byte buffer (or nothing, for None) with its size checked against what the
// Arrow layout needs.
const uint8_t* pinned(std::vector<BufferView>& pins, const Ref& o, size_t needed, const char* what) {
    if (o.get() == Py_None) {
        if (needed) throw jaccard::parquet_failure(std::string("missing ") + what + " buffer");
        return nullptr;
    }
    pins.emplace_back(o.get());
    if (pins.back().size() < needed)
        throw jaccard::parquet_failure(std::string(what) + " buffer is shorter than its array");
    return static_cast<const uint8_t*>(pins.back().data());
}

// Rounds up to whole bytes, one bit per entry. For example, 10 entries need 2 bytes.
size_t bitmap_bytes(size_t bits) { return (bits + 7) / 8; }

// An optional validity bitmap covering `bits` entries (None: all valid).
const uint8_t* pinned_validity(std::vector<BufferView>& pins, const Ref& o, size_t bits) {
    if (o.get() == Py_None) return nullptr;
    return pinned(pins, o, bitmap_bytes(bits), "validity");
}

// Adapts the glue module's SketchFile object to ParquetSource. The constructor runs with the lock
// held because it reads the LoadFailure attribute. open must run before any other method, since
// each method calls into file_. The overrides take the lock themselves because the loader calls
// them without it.
class PyArrowSource final : public jaccard::ParquetSource {
public:
    explicit PyArrowSource(const Ref& glue) : glue_(glue) {
        failure_type_ = check(PyObject_GetAttrString(glue.get(), "LoadFailure"));
    }

    // Called without the lock; takes it for pyarrow.
    void open(const std::string& path) {
        with_gil([&] { file_ = call(glue_, "SketchFile", new_str(path)); });
    }

    std::vector<std::string> leaf_names() override {
        return with_gil([&] { return to_str_vec(method("leaf_names").get(), "leaf names"); });
    }

    ColumnType column_type(const std::string& column) override {
        return with_gil([&] {
            Ref t = method("column_type", new_str(column));
            ColumnType out;
            // The glue's tuple is (present, type name, utf8 flag, list kind, int64 flag). List
            // kind 1 maps to List, 2 maps to LargeList, and any other value maps to NotList.
            out.present = PyObject_IsTrue(item(t, 0).get()) == 1;
            out.name = to_str(item(t, 1).get(), "type name");
            out.utf8 = PyObject_IsTrue(item(t, 2).get()) == 1;
            size_t kind = as_size(item(t, 3));
            out.list = kind == 1 ? ListKind::List : kind == 2 ? ListKind::LargeList : ListKind::NotList;
            out.int64_values = PyObject_IsTrue(item(t, 4).get()) == 1;
            return out;
        });
    }

    size_t num_row_groups() override {
        // The per-group row counts are fetched from Python once and cached in rows_. Later calls
        // only read the cache.
        if (!rows_) {
            with_gil([&] {
                Ref counts = method("row_counts");
                rows_ = to_usize_vec(counts.get(), "row counts");
            });
        }
        return rows_->size();
    }

    size_t num_rows(size_t row_group) override {
        // Called to fill the cache. row_group must be below num_row_groups(), because the index
        // into rows_ is not checked.
        num_row_groups();
        return (*rows_)[row_group];
    }

    RowGroupStats statistics(size_t row_group, size_t leaf) override {
        // Statistics are cached for one leaf only; asking for a different leaf refetches every row
        // group. A None entry leaves that group's min and max empty.
        if (stats_leaf_ != leaf) {
            // All row groups at once: one trip through Python instead of one per group.
            with_gil([&] {
                Ref list = method("statistics", new_int(static_cast<int64_t>(leaf)));
                Py_ssize_t n = PyList_Size(list.get());
                if (n < 0) throw ErrorAlreadySet{};
                stats_.assign(static_cast<size_t>(n), {});
                for (Py_ssize_t g = 0; g < n; ++g) {
                    PyObject* entry = PyList_GET_ITEM(list.get(), g);
                    if (entry == Py_None) continue;
                    Ref t = Ref::borrow(entry);
                    stats_[static_cast<size_t>(g)].min = bytes_of(item(t, 0));
                    stats_[static_cast<size_t>(g)].max = bytes_of(item(t, 1));
                }
            });
            stats_leaf_ = leaf;
        }
        // A row group outside the fetched list gets empty statistics rather than an error.
        return row_group < stats_.size() ? stats_[row_group] : RowGroupStats{};
    }

    // Calling pin_group first means the previous group's buffers are released only on a move to a
    // new group. The tuple holds (length, offset, validity, offsets, data). For example, offset 2
    // and length 3 give end 5, which requires 6 int32 offsets, or 24 bytes.
    Utf8ColumnView read_accessions(size_t row_group) override {
        return with_gil([&] {
            pin_group(row_group);
            Ref t = method("accessions", new_int(static_cast<int64_t>(row_group)));
            Utf8ColumnView v;
            v.length = as_size(item(t, 0));
            v.offset = as_size(item(t, 1));
            size_t end = v.offset + v.length;
            v.validity = pinned_validity(pins_, item(t, 2), end);
            v.offsets = reinterpret_cast<const int32_t*>(pinned(pins_, item(t, 3), (end + 1) * 4, "offsets"));
            // The offsets are read only after pinned has confirmed the buffer covers index end.
            // The string data must then hold at least offsets[end] bytes.
            int32_t first = v.offsets[v.offset], last = v.offsets[end];
            if (first < 0 || last < first) throw jaccard::parquet_failure("invalid string offsets");
            v.data = reinterpret_cast<const char*>(pinned(pins_, item(t, 4), static_cast<size_t>(last), "string data"));
            return v;
        });
    }

    // The tuple holds (length, offset, validity, offsets, large flag, values offset, values
    // validity, values). When the large flag is true, the offsets are 8 bytes wide; otherwise they
    // are 4 bytes wide.
    HashListColumnView read_hashes(size_t row_group) override {
        return with_gil([&] {
            pin_group(row_group);
            Ref t = method("hashes", new_int(static_cast<int64_t>(row_group)));
            HashListColumnView v;
            v.length = as_size(item(t, 0));
            v.offset = as_size(item(t, 1));
            size_t end = v.offset + v.length;
            v.validity = pinned_validity(pins_, item(t, 2), end);
            bool large = PyObject_IsTrue(item(t, 4).get()) == 1;
            int64_t first, last;
            if (large) {
                v.offsets64 = reinterpret_cast<const int64_t*>(pinned(pins_, item(t, 3), (end + 1) * 8, "offsets"));
                first = v.offsets64[v.offset];
                last = v.offsets64[end];
            } else {
                v.offsets32 = reinterpret_cast<const int32_t*>(pinned(pins_, item(t, 3), (end + 1) * 4, "offsets"));
                first = v.offsets32[v.offset];
                last = v.offsets32[end];
            }
            if (first < 0 || last < first) throw jaccard::parquet_failure("invalid list offsets");
            v.values_offset = as_size(item(t, 5));
            // The child values must reach values_offset + last entries of 8 bytes. For example,
            // values_offset 0 and last 120 need 960 bytes of hash values.
            size_t child_end = v.values_offset + static_cast<size_t>(last);
            v.values_validity = pinned_validity(pins_, item(t, 6), child_end);
            v.values = reinterpret_cast<const int64_t*>(pinned(pins_, item(t, 7), child_end * 8, "hash values"));
            return v;
        });
    }

private:
    // Views of one row group stay pinned until another row group is read.
    void pin_group(size_t row_group) {
        if (pinned_group_ != row_group) {
            pins_.clear();
            pinned_group_ = row_group;
        }
    }

    // Anything other than bytes, such as a None bound, becomes nullopt.
    static std::optional<std::string> bytes_of(const Ref& o) {
        if (!PyBytes_Check(o.get())) return std::nullopt;
        return std::string(PyBytes_AS_STRING(o.get()), static_cast<size_t>(PyBytes_GET_SIZE(o.get())));
    }

    // Used both for the glue module's SketchFile factory and, through method, for calls on the
    // file. A null result is routed through rethrow_glue_failure, so a LoadFailure becomes a
    // loader error.
    Ref call(const Ref& obj, const char* name, const Ref& arg) {
        PyObject* r = PyObject_CallMethodObjArgs(obj.get(), new_str(name).get(), arg.get(), nullptr);
        if (!r) rethrow_glue_failure(failure_type_.get());
        return Ref::steal(r);
    }
    Ref method(const char* name, const Ref& arg) { return call(file_, name, arg); }
    Ref method(const char* name) {
        PyObject* r = PyObject_CallMethodObjArgs(file_.get(), new_str(name).get(), nullptr);
        if (!r) rethrow_glue_failure(failure_type_.get());
        return Ref::steal(r);
    }

    // glue_ is the imported module, failure_type_ is its LoadFailure class, and file_ is the
    // SketchFile opened by open.
    Ref glue_, failure_type_, file_;
    std::optional<std::vector<size_t>> rows_;
    std::vector<RowGroupStats> stats_;
    // size_t(-1) means no leaf's statistics are cached yet.
    size_t stats_leaf_ = static_cast<size_t>(-1);
    std::vector<BufferView> pins_;
    // size_t(-1) means no row group is pinned, so the first read always sets pinned_group_.
    size_t pinned_group_ = static_cast<size_t>(-1);
};

// Carries the native results out of the lock-free block, because the Python objects can only be
// built after the lock is back.
struct MatrixResult {
    std::vector<std::string> accessions;
    std::vector<float> matrix;
};

KALVANE_FUNCTION(jaccard_distance_matrix, "(parquet_path, accessions_path=None, metric=\"jaccard\")",
                 "Pairwise Jaccard distances (metric=\"jaccard\") or containment fractions\n"
                 "(metric=\"containment\") of the MinHash sketches in a Parquet file with columns\n"
                 "'accession' (string) and 'hashes_list' (list of int64). With accessions_path, only\n"
                 "the accessions listed in that text file (one per line) are loaded.\n"
                 "Returns {'matrix': float32 (n, n), 'accessions': [str], 'metric': str}.") {
    auto [path_obj, acc_obj, metric_obj] = parse_args<3>(args, kwargs, "O|OO:jaccard_distance_matrix",
                                                         {"parquet_path", "accessions_path", "metric"});
    std::string path = to_path(path_obj, "parquet_path");
    std::optional<std::string> accessions_path;
    // accessions_path stays unset when is_absent reports the argument as absent, so the whole file
    // is loaded.
    if (!is_absent(acc_obj)) accessions_path = to_path(acc_obj, "accessions_path");
    std::string metric = metric_obj ? to_str(metric_obj, "metric") : std::string("jaccard");

    // The module is imported, and the source is built, while the lock is still held. Everything
    // inside without_gil relies on the source taking the lock back for each pyarrow call.
    Ref glue = check(PyImport_ImportModule("kalvane._sketch_io"));
    PyArrowSource source(glue);
    MatrixResult result = with_stage("jaccard_distance_matrix failed", [&] {
        return without_gil([&] {
            std::optional<std::vector<std::string>> requested;
            // The accession list is read before the Parquet file is checked or opened.
            if (accessions_path) requested = jaccard::read_accession_list(*accessions_path);
            jaccard::check_readable(path);
            source.open(path);
            jaccard::SketchStore store = jaccard::SketchStore::load_parquet(source, requested);
            MatrixResult r;
            // Only "containment" and "jaccard" are accepted. Any other name raises JaccardError
            // listing both.
            if (metric == "containment") {
                r.matrix = jaccard::pairwise_containment(store);
            } else if (metric == "jaccard") {
                r.matrix = jaccard::pairwise_jaccard_distance(store);
            } else {
                throw JaccardError("unknown metric: " + metric + " (expected 'jaccard' or 'containment')");
            }
            // The matrix rows and columns follow the order of these accessions.
            r.accessions = std::move(store.accessions);
            return r;
        });
    });
    // The matrix is shaped n by n from the accession count. For example, 3 accessions need 9
    // floats.
    const npy_intp n = static_cast<npy_intp>(result.accessions.size());
    Ref out = new_dict();
    dict_set(out, "matrix", to_array(std::move(result.matrix), {n, n}, "jaccard matrix"));
    dict_set(out, "accessions", str_list(result.accessions));
    // The caller's own metric object is echoed back when one was given; otherwise the result
    // reports "jaccard".
    dict_set(out, "metric", metric_obj ? Ref::borrow(metric_obj) : new_str("jaccard"));
    return out;
}

}  // namespace
}  // namespace kalvane::py
