// PyTrajectoryIterator (chunks of DCD frames) and PyDcdWriter.
#include <algorithm>
#include <cctype>
#include <memory>

#include "io/dcd.hpp"
#include "py/toolkit.hpp"

namespace kalvane::py {
namespace {

// ---------------------------------------------------------------- iterator
struct IteratorObject {
    // Each instance owns its reader through a raw pointer. The pointer is deleted when __init__
    // replaces it and again in dealloc. A zero chunk_size or a null reader makes __next__ yield
    // nothing.
    PyObject_HEAD
    size_t chunk_size;
    // This value is copied from the reader at __init__. It gives the middle axis of every chunk's
    // coordinate array.
    size_t n_atoms;
    // Passed to warn_if_short as the total frame count, so the shortfall is measured over the
    // whole file rather than the last chunk.
    size_t frames_read;  // whole frames handed out so far
    bool at_end;         // the end of the file was reached (and any shortfall reported)
    io::DcdReader* reader;
};

IteratorObject* as_iter(PyObject* o) { return reinterpret_cast<IteratorObject*>(o); }

// Only the part after the last '/' is searched for a dot, and the extension is lowercased. For
// example, "/data/Run.DCD" gives "dcd", while "run.d/traj" gives "" because the dot lies in a
// folder name. A backslash is not treated as a separator.
std::string lower_extension(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// Setting the fields to null and zero keeps dealloc and __next__ well defined when __init__ never
// runs or raises.
PyObject* iter_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    as_iter(self)->reader = nullptr;
    as_iter(self)->chunk_size = 0;
    as_iter(self)->n_atoms = 0;
    as_iter(self)->frames_read = 0;
    as_iter(self)->at_end = false;
    return self;
}

// The extension is checked and the new reader is fully constructed before the old one is deleted.
// If opening fails, a re-initialised iterator keeps its previous reader and position.
int iter_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded_init([&] {
        auto [path_obj, chunk_obj] =
            parse_args<2>(args, kwargs, "OO:PyTrajectoryIterator", {"path", "chunk_size"});
        std::string path = to_path(path_obj, "path");
        size_t chunk = to_usize(chunk_obj, "chunk_size");
        std::string ext = lower_extension(path);
        // Only "dcd" passes. A path without an extension reports an empty extension in the
        // message.
        if (ext != "dcd") raise_value_error("Unsupported or pending trajectory extension: " + ext);
        auto reader = std::make_unique<io::DcdReader>(path);
        IteratorObject* it = as_iter(self);
        delete it->reader;
        it->n_atoms = reader->n_atoms;
        it->chunk_size = chunk;
        it->frames_read = 0;
        it->at_end = false;
        it->reader = reader.release();
    });
}

// Instances of a PyType_FromSpec heap type hold a reference to their type, so the type is released
// after the memory is freed.
void iter_dealloc(PyObject* self) {
    delete as_iter(self)->reader;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* iter_self(PyObject* self) {
    Py_INCREF(self);
    return self;
}

// A chunk is returned as {"coordinates": array}. When nothing could be read, an empty Ref is
// returned to end iteration.
PyObject* iter_next(PyObject* self) {
    return guarded([&]() -> Ref {
        IteratorObject* it = as_iter(self);
        if (it->chunk_size == 0 || !it->reader) return Ref();
        std::vector<float> coords;
        size_t frames = 0;
        io::DcdFrame frame;
        // Frames are read until the file holds no further whole frame; a file that ends
        // inside a frame, or short of its header's count, is reported once.
        with_error_type(PyExc_RuntimeError, [&] {
            // For example, with chunk_size 10 and a 25-frame file, the calls yield 10, 10 and then
            // 5 frames. The third call hits the end, sets at_end and reports with 25 frames. A
            // fourth call skips the loop and ends iteration.
            while (frames < it->chunk_size && !it->at_end) {
                if (!it->reader->read_frame_into(frame)) {
                    it->at_end = true;
                    it->reader->warn_if_short(it->frames_read + frames, true);
                    break;
                }
                coords.insert(coords.end(), frame.coords.begin(), frame.coords.end());
                ++frames;
            }
        });
        // If reading raises, this line is skipped and frames_read is not advanced for that partial
        // chunk.
        it->frames_read += frames;
        if (frames == 0) return Ref();
        Ref d = new_dict();
        // The frames are appended one after another, so the flat buffer reshapes to (frames,
        // n_atoms, 3) as long as each frame holds n_atoms * 3 values.
        dict_set(d, "coordinates",
                 to_array(std::move(coords),
                          {static_cast<npy_intp>(frames), static_cast<npy_intp>(it->n_atoms), 3}, "coords"));
        return d;
    });
}

// The type defines only the iteration protocol and sets no Py_TPFLAGS_BASETYPE, so it cannot be
// subclassed from Python.
PyTypeObject* make_iterator_type() {
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(iter_new)},
        {Py_tp_init, reinterpret_cast<void*>(iter_init)},
        {Py_tp_dealloc, reinterpret_cast<void*>(iter_dealloc)},
        {Py_tp_iter, reinterpret_cast<void*>(iter_self)},
        {Py_tp_iternext, reinterpret_cast<void*>(iter_next)},
        {Py_tp_doc, const_cast<char*>("PyTrajectoryIterator(path, chunk_size)\n--\n\n")},
        {0, nullptr},
    };
    static PyType_Spec spec = {"kalvane._kalvaner.PyTrajectoryIterator", sizeof(IteratorObject), 0,
                               Py_TPFLAGS_DEFAULT, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

ClassRegistrar iterator_registrar("PyTrajectoryIterator", make_iterator_type);

// ---------------------------------------------------------------- writer
struct WriterObject {
    // The object owns the writer through a raw pointer. It stays null until __init__ succeeds.
    PyObject_HEAD
    io::DcdWriter* writer;
};

WriterObject* as_writer(PyObject* o) { return reinterpret_cast<WriterObject*>(o); }

// With a null writer, write_frame reports a closed writer, and finalize and __exit__ do nothing.
PyObject* writer_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self) as_writer(self)->writer = nullptr;
    return self;
}

// All four arguments are converted before the file is created. A constructor failure surfaces as
// OSError, and the old writer is deleted only after the new one exists.
int writer_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded_init([&] {
        auto [path_obj, n_obj, delta_obj, cell_obj] = parse_args<4>(
            args, kwargs, "OOOO:PyDcdWriter", {"path", "n_atoms", "delta", "has_unit_cell"});
        std::string path = to_path(path_obj, "path");
        size_t n = to_usize(n_obj, "n_atoms");
        float delta = to_f32(delta_obj, "delta");
        bool cell = to_bool(cell_obj, "has_unit_cell");
        auto* w = with_error_type(PyExc_OSError, [&] { return new io::DcdWriter(path, n, delta, cell); });
        delete as_writer(self)->writer;
        as_writer(self)->writer = w;
    });
}

void writer_dealloc(PyObject* self) {
    delete as_writer(self)->writer;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Both a writer that was never created and one that reports it is no longer open raise the same
// ValueError.
io::DcdWriter& open_writer(PyObject* self) {
    io::DcdWriter* w = as_writer(self)->writer;
    if (!w || !w->is_open()) raise_value_error("I/O operation on a closed DCD writer");
    return *w;
}

// The arguments are converted first, then the open state, coordinate shape and unit-cell
// compatibility are checked, and only then is the frame written. Without unit_cell, a null cell
// pointer is passed even when the file has unit cells.
PyObject* writer_write_frame(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        auto [coords_obj, cell_obj] =
            parse_args<2>(args, kwargs, "O|O:write_frame", {"coords", "unit_cell"});
        ArrayCopyF32 coords = to_f32_array(coords_obj, "coords", 2);
        std::optional<std::array<double, 6>> cell;
        if (!is_absent(cell_obj)) {
            std::vector<double> v = to_f64_vec(cell_obj, "unit_cell");
            // For example, unit_cell=(10, 10, 10) fails with "expected a sequence of length 6 (got
            // 3)".
            if (v.size() != 6)
                raise_value_error("expected a sequence of length 6 (got " + std::to_string(v.size()) + ")");
            cell.emplace();
            std::copy(v.begin(), v.end(), cell->begin());
        }
        io::DcdWriter& w = open_writer(self);
        // For example, with n_atoms 100, an array of shape (100, 4) or (99, 3) is rejected before
        // anything is written.
        if (coords.shape[0] != static_cast<npy_intp>(w.n_atoms()) || coords.shape[1] != 3)
            raise_value_error("coords must have shape (" + std::to_string(w.n_atoms()) + ", 3), got (" +
                              std::to_string(coords.shape[0]) + ", " + std::to_string(coords.shape[1]) + ")");
        if (cell && !w.has_unit_cell())
            raise_value_error("unit_cell given, but the writer was created with has_unit_cell=False");
        with_error_type(PyExc_OSError, [&] { w.write_frame(coords.data.data(), cell ? &*cell : nullptr); });
        return none();
    });
}

// A writer that was never created makes finalize a no-op that returns None. Otherwise the writer's
// own finalize runs, and its failures become OSError.
PyObject* writer_finalize(PyObject* self, PyObject*) {
    return guarded([&] {
        if (io::DcdWriter* w = as_writer(self)->writer) with_error_type(PyExc_OSError, [&] { w->finalize(); });
        return none();
    });
}

PyObject* writer_enter(PyObject* self, PyObject*) {
    Py_INCREF(self);
    return self;
}

// The three exception arguments are accepted and ignored, so the file is finalized whether or not
// the block raised. Returning None does not suppress the exception.
PyObject* writer_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        parse_args<3>(args, kwargs, "|OOO:__exit__", {"_exc_type", "_exc_value", "_traceback"});
        if (io::DcdWriter* w = as_writer(self)->writer) with_error_type(PyExc_OSError, [&] { w->finalize(); });
        return none();
    });
}

// write_frame and __exit__ take keyword arguments, so they are cast to PyCFunction through a
// generic function pointer as METH_KEYWORDS requires.
PyMethodDef writer_methods[] = {
    {"write_frame", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(writer_write_frame)),
     METH_VARARGS | METH_KEYWORDS,
     "write_frame($self, /, coords, unit_cell=None)\n--\n\n"
     "Append one frame: coords float32 (n_atoms, 3) in Angstrom; unit_cell\n"
     "(a, b, c, alpha, beta, gamma) in Angstrom and degrees when the file has unit cells."},
    {"finalize", writer_finalize, METH_NOARGS, "finalize($self, /)\n--\n\nFlush and close the file."},
    {"__enter__", writer_enter, METH_NOARGS, "__enter__($self, /)\n--\n\n"},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(writer_exit)),
     METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, /, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\nClose the file."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* make_writer_type() {
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(writer_new)},
        {Py_tp_init, reinterpret_cast<void*>(writer_init)},
        {Py_tp_dealloc, reinterpret_cast<void*>(writer_dealloc)},
        {Py_tp_methods, writer_methods},
        {Py_tp_doc, const_cast<char*>("PyDcdWriter(path, n_atoms, delta, has_unit_cell)\n--\n\n")},
        {0, nullptr},
    };
    static PyType_Spec spec = {"kalvane._kalvaner.PyDcdWriter", sizeof(WriterObject), 0, Py_TPFLAGS_DEFAULT,
                               slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

ClassRegistrar writer_registrar("PyDcdWriter", make_writer_type);

}  // namespace
}  // namespace kalvane::py
