// Python binding of the LMC module `norvane_jit_engine_lmc`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "device/status.h"
#include "kernels/jit/py_ref.h"

namespace norvane::kernels::jit::jit_engine_lmc_bindings {

// train_lmc(latent_provider_infos, initial_params_per_latent,
//           trainable_masks_per_latent, train_targets, num_tasks, max_iter, lr,
//           verbose, num_probes, max_cg_iter, cg_tol, precond_rank,
//           precond_method, precond_rebuild_threshold, max_tridiag_iter,
//           initial_noise_per_task, observation_noise, use_fixed_noise,
//           initial_mean_per_task[, progress_callback=None, progress_interval=1])
// train_targets is (n, num_tasks); every description's n must be n; the
// per-task arrays hold at least num_tasks values; observation_noise is read
// (shape (n, num_tasks)) only when use_fixed_noise. Before any device work it
// refuses, naming the argument: num_tasks, num_probes, max_cg_iter or
// max_tridiag_iter below 1; lr, cg_tol or the rebuild threshold not finite
// and non-negative; parameter and mask counts other than the description's;
// any float array with a value that is not finite (parameters and initial
// noise also not positive, fixed noise negative); sizes that overflow or a
// preconditioner inner matrix that cannot fit in memory. Returns the 25-key
// result dictionary; its "status" is "trained", "no_finite_likelihood" or
// "no_accepted_update". A failed host allocation is an error, not an abort.
Result<PyRef> train_lmc_python(PyObject* args);

// train_lmc_mixed(provider_infos, initial_params_per_latent, train_targets,
//                 num_tasks, categorical_codes_per_latent,
//                 categorical_spec_per_latent, initial_cat_params_per_latent,
//                 max_iter, lr, verbose, num_probes, max_cg_iter, cg_tol,
//                 precond_rank, precond_method, precond_rebuild_threshold,
//                 max_tridiag_iter, initial_noise_per_task, observation_noise,
//                 use_fixed_observation_noise, initial_mean_per_task,
//                 training_route_code[, progress_callback=None,
//                 progress_interval=1])
// One mixed provider description, code matrix (n, num_cat_vars), variable
// list and raw categorical parameter array per latent; every latent's input
// is read and checked (codes within their levels, exact parameter counts,
// finite values) before the device is touched, with the refusals of
// train_lmc. Every latent's correlation matrices are computed from its
// initial values at set-up. Route code 1 is the materialized route, 2 is
// refused. Returns the 25-key result dictionary of the mixed LMC model, with
// the status of train_lmc.
Result<PyRef> train_lmc_mixed_python(PyObject* args);

}  // namespace norvane::kernels::jit::jit_engine_lmc_bindings
