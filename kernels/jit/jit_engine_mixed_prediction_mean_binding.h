// Binding of the module `norvane_jit_engine_mixed_prediction_mean`:
// predict_mixed_mean_only, the posterior mean of a mixed continuous and
// categorical model with no variance work. The positional fields are those of
// mixed_prediction_args.h; positions 17 and 18 are not read.
//
// Result, keys in this order: "mean" (float32, n_test), "variance" and "std"
// (two separate float32 zero arrays of n_test values), "lanczos_rank_used" (0).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "device/status.h"
#include "kernels/jit/py_ref.h"

namespace norvane::kernels::jit::jit_engine_mixed_prediction_mean_binding {

Result<PyRef> predict_mixed_mean_only_python(PyObject* args);

}  // namespace norvane::kernels::jit::jit_engine_mixed_prediction_mean_binding
