// Conversions of Python argument values shared by every binding. Each returns
// the value or a Status carrying the interpreter's text; the interpreter is
// left with no exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string_view>

#include "device/status.h"
#include "kernels/jit/py_ref.h"

namespace norvane::kernels::jit {

// Signed 64-bit integer. An exact `int` is read directly; a real number
// (float, numpy floating) only when it is integral (3.0 -> 3; 3.7, nan and inf
// are refused with "expected an integer, got 3.7", never truncated); anything
// else goes through Python's `int()` conversion ("12" -> 12, True -> 1, numpy
// integer scalars) and is refused the same way when its value has a fraction
// (a 0-d numpy array of 3.7). Values outside the 64-bit range are refused with
// "expected an integer in the signed 64-bit range, got <value>".
Result<std::int64_t> py_to_int64(PyObject* object);

// An address, handle or count: a Python integer read through the integer
// protocol (`__index__`: int and numpy integers). A bool, float, str or any
// other object is refused with "<what> must be an integer, got <type> <value>", never
// truncated into an address. Values outside the 64-bit range are refused with
// "<what> must be an integer in the signed 64-bit range, got <value>".
Result<std::int64_t> py_index_to_int64(PyObject* object, std::string_view what);

// Python's float conversion, narrowed to 32 bits.
Result<float> py_to_float32(PyObject* object);

// Python's truth test.
Result<bool> py_truth(PyObject* object);

// A str made from UTF-8 text, decoded strictly.
Result<PyRef> py_string(std::string_view utf8);

// getattr(object, name).
Result<PyRef> py_attribute(PyObject* object, const char* name);

// numpy.ascontiguousarray(object, dtype=numpy.<dtype_name>), `numpy` being the
// imported module.
Result<PyRef> contiguous_array(PyObject* numpy, PyObject* object, const char* dtype_name);

}  // namespace norvane::kernels::jit
