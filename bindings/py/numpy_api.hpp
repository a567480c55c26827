// Includes Python and the NumPy C API with one shared API table for all binding files.
// Only module.cpp defines KALVANE_NUMPY_IMPORT (it calls import_array()).
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL kalvane_ARRAY_API
#ifndef KALVANE_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
