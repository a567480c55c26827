// fetch_rcsb, fetch_md_cath, fetch_afdb and fetch_foldcomp_database: downloads
// into a cache folder, returning the local path. Failures raise RuntimeError.
// Downloads run with the interpreter lock released so other Python threads
// keep running during transfers and retry pauses; Ctrl-C stops them.
#include <functional>

#include "io/fetch.hpp"
#include "py/toolkit.hpp"

namespace kalvane::py {
namespace {

// Runs a fetch with the interpreter lock released. Pending signals are
// checked now and then (the lock taken briefly for it), so Ctrl-C stops a
// download promptly with the KeyboardInterrupt its handler raised.
template <typename F>
Ref fetch_call(F&& body) {
    std::string path;
    // This holds the type, value and traceback of an exception raised by a signal handler, so it
    // can be restored once the lock is held again.
    PyObject* pending[3] = {nullptr, nullptr, nullptr};
    // The polling callback takes the lock briefly and runs PyErr_CheckSignals. A nonzero result
    // means a handler raised. That error is then moved out of the thread state into pending, and
    // the callback returns true to abort the transfer.
    const std::function<bool()> interrupted = [&] {
        return with_gil([&] {
            if (PyErr_CheckSignals() == 0) return false;
            PyErr_Fetch(&pending[0], &pending[1], &pending[2]);
            return true;
        });
    };
    try {
        path = without_gil([&] {
            // The scope makes the callback visible to the io code for the duration of the body.
            io::InterruptScope scope(interrupted);
            return body();
        });
    } catch (const io::FetchInterrupted&) {
        // An interruption that did not come from a Python signal handler is rethrown as it is.
        if (!pending[0]) throw;
        // Putting the handler's exception back and throwing ErrorAlreadySet lets it reach Python
        // unchanged, for example as KeyboardInterrupt.
        PyErr_Restore(pending[0], pending[1], pending[2]);
        throw ErrorAlreadySet{};
    } catch (const io::FetchError& e) {
        // The message may quote an id holding a NUL: pass its full length.
        const std::string& text = e.text;
        // Building the str from the std::string uses its full length, so bytes after an embedded
        // NUL are kept.
        Ref msg = new_str(text);
        PyErr_SetObject(PyExc_RuntimeError, msg.get());
        throw ErrorAlreadySet{};
    }
    return new_str(path);
}

// A null object means the optional argument was omitted, and ".cache" is then used relative to the
// working directory.
std::string dir_arg(PyObject* o) { return o ? to_path(o, "output_dir") : std::string(".cache"); }

#define KALVANE_FETCH_NOTE \
    "The servers' scheme and host can be replaced for testing against a local mirror\n" \
    "by setting the environment variable KALVANE_FETCH_BASE_URL (e.g. http://127.0.0.1:8000).\n" \
    "Time-outs in seconds: KALVANE_FETCH_CONNECT_TIMEOUT (default 20) and\n" \
    "KALVANE_FETCH_STALL_TIMEOUT (no byte received for that long; default 30)."

KALVANE_FUNCTION(fetch_rcsb, "(id, output_dir='.cache', format_type='cif')",
                 "Download a PDB entry from the RCSB file server into output_dir.\n\n"
                 "The file is stored as ID.cif or ID.pdb (ID upper-cased); format_type 'pdb' tries the PDB\n"
                 "format first, anything else mmCIF first. Returns the local path.\n\n" KALVANE_FETCH_NOTE) {
    auto [id_obj, dir_obj, fmt_obj] =
        parse_args<3>(args, kwargs, "O|OO:fetch_rcsb", {"id", "output_dir", "format_type"});
    std::string id = to_str(id_obj, "id");
    std::string dir = dir_arg(dir_obj);
    // When format_type is omitted it defaults to "cif". Whether the format string is valid is
    // decided in io::fetch_rcsb.
    std::string fmt = fmt_obj ? to_str(fmt_obj, "format_type") : std::string("cif");
    return fetch_call([&] { return io::fetch_rcsb(id, dir, fmt); });
}

KALVANE_FUNCTION(fetch_md_cath, "(id, output_dir='.cache')",
                 "Download an mdCATH simulation file (id.h5) into output_dir; returns the local path.\n\n"
                 KALVANE_FETCH_NOTE) {
    auto [id_obj, dir_obj] = parse_args<2>(args, kwargs, "O|O:fetch_md_cath", {"id", "output_dir"});
    std::string id = to_str(id_obj, "id");
    std::string dir = dir_arg(dir_obj);
    return fetch_call([&] { return io::fetch_md_cath(id, dir); });
}

KALVANE_FUNCTION(fetch_afdb, "(id, output_dir='.cache', version=4)",
                 "Download an AlphaFold DB model (AF-{id}-F1-model_v{version}.pdb) into output_dir;\n"
                 "returns the local path.\n\n" KALVANE_FETCH_NOTE) {
    auto [id_obj, dir_obj, ver_obj] =
        parse_args<3>(args, kwargs, "O|OO:fetch_afdb", {"id", "output_dir", "version"});
    std::string id = to_str(id_obj, "id");
    std::string dir = dir_arg(dir_obj);
    // The version defaults to 4. For example, version=2**32 raises OverflowError before any
    // transfer starts.
    uint32_t version = 4;
    if (ver_obj) {
        const uint64_t v = to_u64(ver_obj, "version");
        if (v > UINT32_MAX) raise(PyExc_OverflowError, "argument 'version': value too large for an unsigned 32-bit integer");
        version = static_cast<uint32_t>(v);
    }
    return fetch_call([&] { return io::fetch_afdb(id, dir, version); });
}

KALVANE_FUNCTION(fetch_foldcomp_database, "(db_name, output_dir='.cache', download_chunks=1)",
                 "Download a FoldComp database (data file, .index, .lookup, .dbtype, .source) into\n"
                 "output_dir, skipping files already present; returns output_dir.\n\n"
                 "download_chunks is accepted for compatibility; every file is fetched in one transfer.\n\n"
                 KALVANE_FETCH_NOTE) {
    auto [name_obj, dir_obj, chunks_obj] =
        parse_args<3>(args, kwargs, "O|OO:fetch_foldcomp_database", {"db_name", "output_dir", "download_chunks"});
    std::string name = to_str(name_obj, "db_name");
    std::string dir = dir_arg(dir_obj);
    // The value is converted only to validate its type and range, and is then discarded.
    if (chunks_obj) (void)to_usize(chunks_obj, "download_chunks");
    return fetch_call([&] { return io::fetch_foldcomp_database(name, dir); });
}

}  // namespace
}  // namespace kalvane::py
