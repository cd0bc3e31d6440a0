// Engine bindings, prediction module: with jit_engine_bindings.h, the bindings
// of the two single-output modules.
//
// Bindings of the `norvane_jit_engine_prediction` module: a device-resident
// prediction cache (prepare, predict, destroy) and a provider benchmark,
// entered through the adapter of py_module_init.h. Arguments, the provider
// description and array sizes are read and checked before any device work;
// every buffer, context reference and Python object a call obtains is
// released on every exit, except the cache record that a successful
// prepare_prediction_cache leaves behind (prediction_cache.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "device/status.h"
#include "kernels/jit/py_ref.h"

namespace norvane::kernels::jit::jit_engine_bindings {

// benchmark_provider_ops(provider_info, rhs, num_cols, op_code, repeats, warmup)
// Times one provider operation on the column-major n x num_cols block `rhs`
// (n * num_cols finite values in C order): op_code 0 forward product, 1 fused
// gradient product, 2 fused gradient product and per-parameter column dots,
// 3 the column dots alone. Returns {"n", "num_cols", "num_params", "op_code",
// "repeats", "warmup", "times_ms"} and, for op_code 0, "output_column_major".
Result<PyRef> benchmark_provider_ops_python(PyObject* args);

// prepare_prediction_cache(provider_info, train_targets, params, noise,
//     mean_offset, variance_method, max_cg_iter, cg_tol, exact_precond_rank,
//     lanczos_rank_override, skip_provider_state_update
//     [, cached_alpha [, cached_lanczos_root]])
// Solves (or uploads) the representer weights and, for variance_method 1,
// builds (or uploads) the LOVE root, keeps them on the device and returns
// {"cache_handle", "n_train", "rank", "has_love_root", "alpha_time_s",
//  "love_root_time_s", "prepare_time_s", "alpha_cache_used",
//  "love_root_cache_used"}. train_targets and cached_alpha hold n >= 1
// values, params num_gradient_params; every array used is finite.
Result<PyRef> prepare_prediction_cache_python(PyObject* args);

// predict_with_cache(provider_info, cache_handle, test_inputs, params, noise,
//     mean_offset, variance_method [, max_cg_iter=100, cg_tol=0.01,
//     exact_precond_rank=10, lanczos_rank_override=0,
//     skip_provider_state_update=False, exact_block_cols_override=0,
//     test_provider_info])
// The prediction dictionary of `predict` from the cached weights (and root),
// with "prediction_cache_used"; test_inputs as for `predict`. The handle must
// be live, and the call must describe what the cache was prepared for: the
// same n, provider object and training inputs, and, where both calls know
// them, the same hyperparameters, noise and mean_offset.
Result<PyRef> predict_with_cache_python(PyObject* args);

// destroy_prediction_cache(cache_handle) -> True
// Releases the record (its buffers, then its context). Handle 0 does nothing;
// a handle that is not live is refused.
Result<PyRef> destroy_prediction_cache_python(PyObject* args);

}  // namespace norvane::kernels::jit::jit_engine_bindings
