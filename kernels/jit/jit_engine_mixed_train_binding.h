// `train_mixed` of the module norvane_jit_engine_mixed: fits a single-output
// GP over mixed continuous and categorical inputs.
//
//   train_mixed(fields) -> dict, fields a sequence of 19 to 21 values:
//     0 provider_info       mapping of the generated mixed routines
//     1 train_targets       n values (n = first dimension)
//     2 initial_params      at least num_gradient_params positive values
//     3 initial_noise       4 categorical_codes (at least n rows, num_cat_vars columns)
//     5 categorical_spec    one {"levels", "kernel_type"} mapping per code column
//     6 initial_cat_params  at least total_cat_params raw values
//     7 max_iter  8 lr  9 num_probes  10 max_cg_iter  11 cg_tol  12 precond_rank
//     13 verbose  14 training_route_code (1 materialized, 2 refused, else matrix-free)
//     15 precond_method  16 enable_early_stopping  17 early_stop_patience
//     18 early_stop_tol  [19 progress_callback (None: none)  [20 progress_interval]]
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "device/status.h"
#include "kernels/jit/py_ref.h"

namespace norvane::kernels::jit::jit_engine_mixed_train_binding {

Result<PyRef> train_mixed_python(PyObject* fields);

}  // namespace norvane::kernels::jit::jit_engine_mixed_train_binding
