// Reading the categorical side of a mixed binding: the categorical
// description `categorical_spec` (one mapping per variable with "levels" and "kernel_type")
// and the (points, num_cat_vars) code matrices, staged variable-major (the
// code of point i for variable v at v * points + i). Every message starts
// with the calling function's name.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "device/buffer.h"
#include "device/context.h"
#include "device/status.h"
#include "kernels/jit/py_ref.h"

namespace norvane::kernels::jit::categorical_args {

struct CategoricalSpec {
    std::vector<std::int64_t> levels;
    std::vector<std::int64_t> kernel_types;  // "gd" 0, "cr" 1, "ehh" 2, "hh" 3, "fe" 4
};

// Entries 0 .. num_cat_vars - 1 of `spec`. Refuses a shorter sequence, a
// level count below 1 or beyond 32-bit level codes (2^31 - 1), a
// "kernel_type" whose str() is none of the five type names (naming the
// variable: an unknown type would shift every later variable's parameters),
// and a parameter total that leaves the 64-bit range.
Result<CategoricalSpec> read_categorical_spec(PyObject* spec, std::int64_t num_cat_vars,
                                              std::string_view function);

// numpy.ascontiguousarray(object, dtype=int64), after refusing a
// floating-point array with a NaN or infinite entry (whose integer
// conversion would be an arbitrary level): "<function>: <what>[3, 0] is nan,
// expected an integer level". `what` names the argument.
Result<PyRef> integer_array(PyObject* numpy, PyObject* object, std::string_view function,
                            std::string_view what);

// The first n rows of the (rows, num_cat_vars) codes, variable-major (code of
// point i for variable v at v * n + i), each in [0, levels[v]) of its
// variable; read through integer_array as 64-bit integers, so that no code
// wraps into range.
// Refuses an array that is not two-dimensional or has fewer than n rows or
// fewer columns than variables. `what` names the argument in messages.
Result<std::vector<std::int32_t>> checked_codes(PyObject* numpy, PyObject* codes, std::int64_t n,
                                                const std::vector<std::int64_t>& levels,
                                                std::string_view function, std::string_view what);

// The codes in a new host staging buffer of max(1, size) values.
Result<device::HostStagingBuffer<std::int32_t>> stage_codes(device::GpuContext& ctx,
                                                            const std::vector<std::int32_t>& codes);

// Number of flat categorical parameters of a `categorical_spec`; for a spec
// from read_categorical_spec the sum is known to fit in 64 bits.
std::int64_t total_cat_params(const CategoricalSpec& spec);

// The (rows, columns) shape's column count of a code matrix, refusing
// arrays that are not two-dimensional.
Result<std::int64_t> code_columns(PyObject* codes, std::string_view function,
                                  std::string_view what);

}  // namespace norvane::kernels::jit::categorical_args
