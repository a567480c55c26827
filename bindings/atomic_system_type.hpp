// The Python class AtomicSystem wrapping core::AtomicSystem one to one.
#pragma once
#include "core/atomic_system.hpp"
#include "py/toolkit.hpp"

namespace kalvane::py {

bool is_atomic_system(PyObject* o);
[[noreturn]] void wrong_type_atomic_system(const char* name, PyObject* got);
// New Python AtomicSystem owning `system`.
Ref wrap_atomic_system(core::AtomicSystem&& system);
// The native record of a Python AtomicSystem (the object must be one).
const core::AtomicSystem& unwrap_atomic_system(PyObject* o);

}  // namespace kalvane::py
