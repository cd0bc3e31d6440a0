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
#include "kernels/jit/binding_args.h"
#include "kernels/jit/py_ref.h"

namespace norvane::kernels::jit::categorical_args {

struct CategoricalSpec {
    std::vector<std::int64_t> levels;
    std::vector<std::int64_t> kernel_types;  // "gd" 0, "cr" 1, "ehh" 2, "hh" 3, "fe" 4
};

// The number of entries of the categorical description `spec`, which must
// be a sequence (a list of mappings); a mapping, a string or another object
// is refused naming the argument `what` and the expected form.
Result<Py_ssize_t> spec_entries(PyObject* spec, std::string_view function, std::string_view what);

// The num_cat_vars entries of `spec` (named `what` in messages), each a
// mapping {"levels": L, "kernel_type": K}. Refuses a categorical_spec of another length,
// an entry that is no mapping (a (kind, levels) tuple) or lacks a key, a
// level count that is no integer, below 1 or beyond 32-bit level codes
// (2^31 - 1), a "kernel_type" whose str() is none of the five type names
// (naming the variable: an unknown type would shift every later variable's
// parameters), and a parameter total that leaves the 64-bit range.
Result<CategoricalSpec> read_categorical_spec(PyObject* spec, std::int64_t num_cat_vars,
                                              std::string_view function, std::string_view what);

// numpy.ascontiguousarray(object, dtype=int64), after refusing a
// floating-point array with an entry that is not an integer: a NaN or
// infinity (whose conversion would be an arbitrary level) or a fraction
// (which the conversion would truncate, 2.9999 to 2, -0.5 to 0):
// "<function>: <what>[3, 0] is nan, expected an integer level". `what`
// names the argument.
Result<PyRef> integer_array(PyObject* numpy, PyObject* object, std::string_view function,
                            std::string_view what);

// The (n, num_cat_vars) codes, variable-major (code of point i for variable
// v at v * n + i), each in [0, levels[v]) of its variable; read through
// integer_array as 64-bit integers, so that no code wraps into range.
// Refuses an array that is not two-dimensional or whose rows are not the n
// points or whose columns are not the variables (nothing is cut off
// unread). `what` names the argument in messages, `points_name` its rows
// ("n", "n_test").
Result<std::vector<std::int32_t>> checked_codes(PyObject* numpy, PyObject* codes, std::int64_t n,
                                                std::string_view points_name,
                                                const std::vector<std::int64_t>& levels,
                                                std::string_view function, std::string_view what);

// The codes in a new host staging buffer of max(1, size) values.
Result<device::HostStagingBuffer<std::int32_t>> stage_codes(device::GpuContext& ctx,
                                                            const std::vector<std::int32_t>& codes);

// Number of flat categorical parameters of a `categorical_spec`; for a spec
// from read_categorical_spec the sum is known to fit in 64 bits.
std::int64_t total_cat_params(const CategoricalSpec& spec);

// The categorical side of a call, read and checked before any device work:
// the `categorical_spec`, the training (and test) codes, the raw parameters.
struct CategoricalInputs {
    CategoricalSpec spec;
    std::int64_t num_cat_vars = 0;
    std::int64_t total_cat_params = 0;
    std::vector<std::int32_t> train_codes;  // variable-major, n * num_cat_vars
    std::vector<std::int32_t> test_codes;   // variable-major, n_test * num_cat_vars
    PyRef raw_params;                       // float32, at least total_cat_params values
};

// Where a call holds its categorical arguments; test_codes < 0: none.
struct CategoricalPositions {
    Py_ssize_t codes, test_codes, spec, params;
    std::string_view params_name;  // "initial_cat_params", "categorical_params"
};

// The arguments at `at`: num_cat_vars from the training codes' columns (a
// numpy array), the categorical_spec of that many variables, the codes of n training
// (and n_test test) points with as many columns, and at least total_cat_params raw parameters,
// every one finite (a NaN would act as a value of its own, silently).
Result<CategoricalInputs> read_categorical(const binding_args::CallArgs& a,
                                           const CategoricalPositions& at, std::int64_t n,
                                           std::int64_t n_test, std::string_view function);

}  // namespace norvane::kernels::jit::categorical_args
