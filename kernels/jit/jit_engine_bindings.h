// Bindings of the `norvane_jit_engine` module: `train` and `predict`, entered
// through the adapter of py_module_init.h. Arguments, the provider description
// and array sizes are read and checked before the call creates its device
// context; every buffer, the context and every Python object obtained are
// released on every exit.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "device/status.h"
#include "kernels/jit/py_ref.h"

namespace norvane::kernels::jit::jit_engine_bindings {

// train(provider_info, train_targets, initial_params, initial_noise, max_iter,
//       lr, num_probes, max_cg_iter, cg_tol, precond_rank, verbose,
//       use_cosine_lr, use_preconditioner, max_tridiag_iter,
//       precond_rebuild_threshold, precond_method, constant_mean
//       [, enable_early_stopping=False, early_stop_patience=10,
//        early_stop_tol=1e-4, learn_noise=True, noise_floor=1e-6,
//        noise_regularization=0.01, progress_callback=None,
//        progress_interval=1])
// train_targets must hold n >= 1 values and initial_params
// num_gradient_params; an "x_host" entry of the description n * dim values
// with dim >= 1; every array finite. A learned noise starts above 0;
// num_probes, max_cg_iter and max_tridiag_iter are at least 1, and so is
// precond_rank when use_preconditioner is true. A run of one or more
// iterations in which no likelihood was finite raises instead of returning
// its initial state.
Result<PyRef> train_python(PyObject* args);

// predict(provider_info, train_targets, test_inputs, params, noise,
//         mean_offset, variance_method
//         [, max_cg_iter=100, cg_tol=0.01, exact_precond_rank=10,
//          lanczos_rank_override=0, skip_provider_state_update=False,
//          exact_block_cols_override=0, cached_alpha, cached_lanczos_root,
//          test_provider_info])
// variance_method: 0 none, 1 LOVE, 2 exact. test_inputs is (n_test, dim) with
// n_test >= 1 and dim equal to the description's "dim" (required); n >= 1;
// train_targets and cached_alpha hold n values, params num_gradient_params;
// every array used is finite (a cached root only when its length is used).
Result<PyRef> predict_python(PyObject* args);

}  // namespace norvane::kernels::jit::jit_engine_bindings
