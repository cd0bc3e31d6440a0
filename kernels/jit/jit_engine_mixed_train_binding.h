// `train_mixed` of the module norvane_jit_engine_mixed: fits a single-output
// GP over mixed continuous and categorical inputs.
//
//   train_mixed(fields) -> dict, fields a sequence of 19 to 21 values:
//     0 provider_info       mapping of the generated mixed routines
//     1 train_targets       n values (n = first dimension)
//     2 initial_params      exactly num_gradient_params positive values
//     3 initial_noise (> 0) 4 categorical_codes (n rows, num_cat_vars columns)
//     5 categorical_spec    one {"levels", "kernel_type"} mapping per code column
//     6 initial_cat_params  exactly total_cat_params raw values
//     7 max_iter  8 lr  9 num_probes (>= 1)  10 max_cg_iter (>= 1)  11 cg_tol
//     12 precond_rank (>= 1)  13 verbose  14 training_route_code (1 materialized,
//     2 refused, else matrix-free)  15 precond_method  16 enable_early_stopping
//     17 early_stop_patience  18 early_stop_tol  [19 progress_callback (None:
//     none)  [20 progress_interval]]
//
// Every field is read and checked before any device work; a failed conversion
// names the field ("train_mixed: fields[10] (max_cg_iter): ..."). The result's
// "status" tells how the run ended: "trained" (an updated iterate with a
// finite likelihood became the best), "no_accepted_update" (the start stayed
// the best: the initial values come back) or "no_finite_likelihood" (no
// likelihood was finite, max_iter <= 0 included: "nll" is NaN and the initial
// values come back).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "device/status.h"
#include "kernels/jit/py_ref.h"

namespace norvane::kernels::jit::jit_engine_mixed_train_binding {

// `args`: the call's positional tuple, which must hold exactly one item, the
// sequence of fields; any other count is refused naming the function and the
// form it takes.
Result<PyRef> train_mixed_python(PyObject* args);

}  // namespace norvane::kernels::jit::jit_engine_mixed_train_binding
