// Each record goes to logging.getLogger(target with "::" -> ".") if that logger is
// enabled for the record's level, as a LogRecord built by makeRecord and passed to
// handle(). Logger objects are cached per name; enabled levels are asked each time
// so that level changes made at run time take effect. Errors raised by logging are
// printed and swallowed: logging never fails the operation that logged.
#include "log_bridge.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

#include "py/toolkit.hpp"
#include "util/log.hpp"

namespace kalvane::py {
namespace {

int python_level(log::Level level) {
    switch (level) {
        case log::Level::Error: return 40;
        case log::Level::Warn: return 30;
        case log::Level::Info: return 20;
        case log::Level::Debug: return 10;
        case log::Level::Trace: return 5;
    }
    return 0;
}

// Python logger of a target: "::" becomes ".". Targets are "kalvane::<folder>::<file>"
// (the source file that logs), so "kalvane::pipeline::parse_structure" logs to
// "kalvane.pipeline.parse_structure" and one logging.getLogger("kalvane") setting
// reaches every record; a target outside that rule is placed under "kalvane." too.
std::string logger_name(const std::string& target) {
    std::string dotted;
    dotted.reserve(target.size() + 8);
    for (size_t i = 0; i < target.size(); ++i) {
        if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
            dotted.push_back('.');
            ++i;
        } else {
            dotted.push_back(target[i]);
        }
    }
    if (std::string_view(dotted).substr(0, dotted.find('.')) == "kalvane") return dotted;
    return "kalvane." + dotted;
}

// Guarded by the interpreter lock.
std::unordered_map<std::string, PyObject*>* g_loggers = nullptr;

PyObject* get_logger(const std::string& name) {
    if (!g_loggers) g_loggers = new std::unordered_map<std::string, PyObject*>();
    auto it = g_loggers->find(name);
    if (it != g_loggers->end()) return it->second;
    PyObject* logging = PyImport_ImportModule("logging");
    if (!logging) return nullptr;
    PyObject* logger = PyObject_CallMethod(logging, "getLogger", "s", name.c_str());
    Py_DECREF(logging);
    if (!logger) return nullptr;
    g_loggers->emplace(name, logger);  // kept for the life of the process
    return logger;
}

void forward(const log::Record& record) {
    if (record.level == log::Level::Trace) return;  // the bridge's ceiling is debug
    if (!Py_IsInitialized()) return;
    PyGILState_STATE gil = PyGILState_Ensure();
    // Preserve an exception that may be pending in the caller.
    PyObject *ptype, *pvalue, *ptb;
    PyErr_Fetch(&ptype, &pvalue, &ptb);
    int level = python_level(record.level);
    PyObject* logger = get_logger(logger_name(record.target));
    bool failed = logger == nullptr;
    if (logger) {
        PyObject* enabled = PyObject_CallMethod(logger, "isEnabledFor", "i", level);
        if (!enabled) {
            failed = true;
        } else {
            int on = PyObject_IsTrue(enabled);
            Py_DECREF(enabled);
            if (on < 0) {
                failed = true;
            } else if (on) {
                PyObject* name = PyObject_GetAttrString(logger, "name");
                PyObject* rec = name ? PyObject_CallMethod(logger, "makeRecord", "OisIsOO", name, level,
                                                           record.file.c_str(), record.line,
                                                           record.message.c_str(), Py_None, Py_None)
                                     : nullptr;
                Py_XDECREF(name);
                if (!rec) {
                    failed = true;
                } else {
                    PyObject* r = PyObject_CallMethod(logger, "handle", "O", rec);
                    Py_DECREF(rec);
                    if (!r) failed = true;
                    Py_XDECREF(r);
                }
            }
        }
    }
    if (failed && PyErr_Occurred()) {
        // Ctrl-C may land while a record is being forwarded: the signal handler's
        // KeyboardInterrupt must not die here, so the interrupt is raised again
        // for the next signal check of the running call.
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
            PyErr_Clear();
            PyErr_SetInterrupt();
        } else {
            PyErr_Print();
        }
    }
    PyErr_Restore(ptype, pvalue, ptb);
    PyGILState_Release(gil);
}

}  // namespace

bool install_log_bridge() { return log::install_sink(&forward); }

}  // namespace kalvane::py
