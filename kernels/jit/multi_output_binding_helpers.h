// Result arrays and per-direction work shared by the six bindings of the
// `norvane_jit_engine_multi_output` module.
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
#include "kernels/jit/py_ref.h"

namespace norvane::kernels::jit::multi_output_binding_helpers {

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
