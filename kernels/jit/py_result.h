// Building result dictionaries: new Python values from engine values and
// insertion into a dict in a fixed order. Every failure carries the
// interpreter's text and leaves no exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "device/status.h"
#include "kernels/jit/py_ref.h"

namespace norvane::kernels::jit::py_result {

// A new, empty dict.
Result<PyRef> new_dict();

// dict[key] = value, where `value` is the (possibly null) result of a C-API
// constructor: a null value reports the interpreter's pending error.
Status set_item(PyObject* dict, std::string_view key, PyRef value);

PyRef py_float(double value);  // f32 values are widened unchanged
PyRef py_int(std::int64_t value);
PyRef py_bool(bool value);
PyRef py_str(std::string_view utf8);

// New lists, filled in index order: f32 values widened; nanosecond counts
// divided by 1e6 (milliseconds); integers.
PyRef float_list(const std::vector<float>& values, std::size_t count);
PyRef ms_list(const std::vector<std::int64_t>& nanoseconds);
PyRef int_list(const std::vector<std::int64_t>& values);

// numpy.zeros(count, dtype=numpy.float32).
Result<PyRef> float32_zeros(PyObject* numpy, std::int64_t count);

// A numpy float32 array of `values`: float32_zeros filled item by item.
Result<PyRef> float32_array(PyObject* numpy, const std::vector<float>& values);

}  // namespace norvane::kernels::jit::py_result
