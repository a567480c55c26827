// The Python OutputSpec class and the option enumerations.
#pragma once
#include "core/spec.hpp"
#include "py/toolkit.hpp"

namespace kalvane::py {

bool is_output_spec(PyObject* o);
// A copy of the native record of a Python OutputSpec (the object must be one).
core::OutputSpec unwrap_output_spec(PyObject* o);

// Folders where a force-field name that is no file is looked up: OpenMM's
// data folder when OpenMM is installed (found without importing it), else none.
std::vector<std::string> forcefield_search_dirs();

}  // namespace kalvane::py
