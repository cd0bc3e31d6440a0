// Argument checks and result arrays shared by the six bindings of the
// `norvane_jit_engine_multi_output` module. Every message starts with the
// calling function's name; a failed conversion of an argument also names the
// argument and its position.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "device/buffer.h"
#include "device/context.h"
#include "device/status.h"
#include "kernels/jit/binding_args.h"
#include "kernels/jit/py_ref.h"

namespace norvane::kernels::jit::multi_output_binding_helpers {

// "(3, 4)", "(7,)": a shape as numpy prints it.
std::string shape_text(const std::vector<std::int64_t>& shape);

// The (rows, columns) of a two-dimensional array argument.
struct MatrixShape {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
};

// The array arguments of one call, read and checked before any device work.
// `name` is the argument's name as the messages give it ("latent_weights").
class ArrayArgs {
public:
    ArrayArgs(const binding_args::PositionalArgs& args, PyObject* numpy,
              std::string_view function)
        : args_(args), numpy_(numpy), function_(function) {}

    // The (rows, columns) of argument `index`, which must be two-dimensional.
    Result<MatrixShape> matrix(Py_ssize_t index, std::string_view name) const;

    // The (n_test, dim) of the test inputs at `index`: two-dimensional,
    // n_test >= 1 and dim equal to the description's "dim" (which must be
    // there). Narrower inputs would be read past their end, wider ones at the
    // wrong points. Every prediction and sampling binding reads its test
    // inputs' shape here.
    Result<MatrixShape> test_inputs(PyObject* info, Py_ssize_t index) const;

    // Argument `index` as float32 (reshaped), holding exactly `expected`
    // values, all finite (and bounded by `bound`):
    // "<function>: <name> has 7 values, expected 8 (<reason>)".
    Result<PyRef> floats(Py_ssize_t index, std::string_view name, binding_args::Reshape reshape,
                         std::int64_t expected, std::string_view reason,
                         binding_args::ValueBound bound = binding_args::ValueBound::none) const;

    // Argument `index` as float32 (reshaped) of any size, all values finite.
    Result<PyRef> any_floats(Py_ssize_t index, std::string_view name,
                             binding_args::Reshape reshape) const;

    // Kernel hyperparameters: exactly the description's num_gradient_params
    // values, all finite (and bounded by `bound`).
    Result<PyRef> parameters(Py_ssize_t index, std::string_view name,
                             binding_args::Reshape reshape, std::int64_t described,
                             binding_args::ValueBound bound = binding_args::ValueBound::none) const;

    // A T x T task matrix: T * T finite values, symmetric and positive
    // semi-definite (argument_checks::require_task_matrix).
    Result<PyRef> task_matrix(Py_ssize_t index, std::string_view name, std::int64_t T) const;

private:
    std::string what(std::string_view name) const;
    Result<PyRef> converted(Py_ssize_t index, binding_args::Reshape reshape) const;

    const binding_args::PositionalArgs& args_;
    PyObject* numpy_;
    std::string_view function_;
};

// A numpy float32 array of shape (rows, cols) holding the first rows * cols
// values of `values`.
Result<PyRef> float32_matrix(const device::HostStagingBuffer<float>& values, std::int64_t rows,
                             std::int64_t cols);

// The result of a pathwise sampler, {"correction": float32 (n_test, T)} with
// correction[j, t] = sum_s B[t, s] U[s * n_test + j], summed in increasing s
// by fused multiply-adds. B: T x T, row-major; U: one column of n_test values
// per task.
Result<PyRef> pathwise_correction(device::GpuContext& ctx, const float* task_matrix,
                                  const float* u, std::int64_t n_test, std::int64_t num_tasks);

// Adds latent direction t to the n_test x T outputs (task k of test point i
// at i * T + k): out += coef_k * values[i] by fused multiply-adds, with coef_k
// = M[k, t] * scale, or M[k, t]^2 * scale when `squared` (variances). Called
// for t in increasing order, each output sums its directions in that order.
void add_direction(float* out, const float* values, const float* mixing, std::int64_t num_tasks,
                   std::int64_t t, float scale, bool squared, std::int64_t n_test);

}  // namespace norvane::kernels::jit::multi_output_binding_helpers
