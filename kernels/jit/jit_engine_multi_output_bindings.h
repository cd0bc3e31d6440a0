// Bindings of the `norvane_jit_engine_multi_output` module (Kronecker/ICM
// multi-output models): `train_multi_output`, `predict_multi_output` and
// `sample_multi_output_pathwise` over continuous inputs, and their `_mixed`
// forms over mixed continuous and categorical inputs, entered through the
// adapter of py_module_init.h. Arguments, the provider description and every
// array shape are read and checked before the call creates its device
// context; every buffer, the context and every Python object obtained are
// released on every exit.
// Multi-output vectors are task-major: task t, point i at t * n + i.
//
// The categorical side of each mixed call: a (points, num_cat_vars) int32 code
// matrix for the training (and test) points, a `categorical_spec` (one mapping per
// variable with "levels" and "kernel_type": "gd", "cr", "ehh", "hh", "fe", any
// other string counting as "gd") and the flat categorical parameters in their
// raw form: the form training returns in "cat_params", which prediction and
// sampling take unchanged and constrain themselves. Route argument: 2 is
// refused, 1 is the materialized route, any other value the matrix-free one.
// Codes and routine addresses are checked with the other arguments, and the
// caller's covariance object gets its own noise back.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "device/status.h"
#include "kernels/jit/py_ref.h"

namespace norvane::kernels::jit::jit_engine_bindings {

// train_multi_output(provider_info, train_targets (n, T), initial_params,
//     trainable_mask, initial_noise_per_task (T or None),
//     initial_outputscale, initial_mean_per_task (T), num_tasks, max_iter,
//     lr, task_rank, verbose, num_probes, max_cg_iter, cg_tol, precond_rank,
//     precond_method, precond_rebuild_threshold, max_tridiag_iter,
//     early_stop_patience, early_stop_tol
//     [, use_cosine_lr=False, observation_noise (n, T) or None,
//      progress_callback=None, progress_interval=1])
// -> dict of 26 keys (final_nll ... alpha). A None callback means none.
Result<PyRef> train_multi_output_python(PyObject* args);

// predict_multi_output(provider_info, latent_weights (n, T),
//     mixing_matrix (T, T), latent_scales (T), test_inputs (n_test, dim),
//     kernel_params, shared_noise, variance_method
//     [, max_cg_iter=100, cg_tol=0.01, exact_precond_rank=10,
//      lanczos_rank_override=0])
// -> {"mean", "lanczos_rank_used"[, "variance", "std"]}, arrays (n_test, T).
// variance_method: 0 none, 1 LOVE, any other value exact. The description
// needs "cross_matvec", and "extract_diagonal_test" when a variance is asked
// for. The caller's covariance object keeps kernel_params afterwards and gets
// its own noise back.
Result<PyRef> predict_multi_output_python(PyObject* args);

// sample_multi_output_pathwise(provider_info, pathwise_rhs (n, T),
//     task_matrix (T, T), test_inputs (n_test, dim), kernel_params,
//     task_noise (T) [, max_cg_iter=100, cg_tol=0.01])
// -> {"correction": (n_test, T)}, (B kron K(X*, X)) (B kron K + D kron I)^-1 r.
// The caller's covariance object keeps kernel_params afterwards and gets its
// own noise back.
Result<PyRef> sample_multi_output_pathwise_python(PyObject* args);

// train_multi_output_mixed(provider_info, train_targets (n, T),
//     initial_params, initial_noise_per_task (T), initial_outputscale,
//     initial_mean_per_task (T), num_tasks, categorical_codes (n, V),
//     categorical_spec, initial_cat_params, max_iter, lr, task_rank, verbose,
//     num_probes, max_cg_iter, cg_tol, precond_rank, precond_method,
//     precond_rebuild_threshold, training_route_code, max_tridiag_iter,
//     early_stop_patience, early_stop_tol
//     [, use_cosine_lr=False, progress_callback=None, progress_interval=1])
// -> dict of 24 keys (final_nll ... alpha). A None callback means none.
Result<PyRef> train_multi_output_mixed_python(PyObject* args);

// predict_multi_output_mixed(provider_info, latent_weights (n, T),
//     mixing_matrix (T, T), latent_scales (T), test_inputs (n_test, dim),
//     kernel_params, shared_noise, categorical_codes (n, V),
//     test_categorical_codes (n_test, V), categorical_params,
//     categorical_spec [, variance_method=0, max_cg_iter=100, cg_tol=0.01,
//     reserved_integer, lanczos_rank_override=0, training_route_code=0])
// -> {"mean"[, "variance", "std"]}, arrays (n_test, T). variance_method: 0
// none, 1 LOVE (a direction with a non-finite value is redone exactly, point
// by point), 2 exact one point per call, any other value exact in blocks.
Result<PyRef> predict_multi_output_mixed_python(PyObject* args);

// sample_multi_output_mixed_pathwise(provider_info, pathwise_rhs (n, T),
//     task_matrix (T, T), test_inputs (n_test, dim), kernel_params,
//     task_noise (T), categorical_codes (n, V), test_categorical_codes
//     (n_test, V), categorical_params, categorical_spec
//     [, max_cg_iter=100, cg_tol=0.01, training_route_code=0])
// -> {"correction": (n_test, T)}, (B kron K(X*, X)) (B kron K + D kron I)^-1 r.
Result<PyRef> sample_multi_output_mixed_pathwise_python(PyObject* args);

}  // namespace norvane::kernels::jit::jit_engine_bindings
