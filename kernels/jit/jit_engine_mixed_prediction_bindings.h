// Bindings of the mixed prediction modules `norvane_jit_engine_mixed_prediction_love`
// (predict_mixed_love: posterior mean and LOVE variance) and
// `norvane_jit_engine_mixed_prediction_exact` (predict_mixed_exact: posterior
// mean and exact variance). Both are one generic binding over METHOD (1 LOVE,
// 2 exact); the positional fields are those of mixed_prediction_args.h.
//
// Result, keys in this order: "mean" (float32, n_test), "lanczos_rank_used"
// (the resolved rank, reported by both modules), "variance" (float32, n_test,
// without the noise), "std" (numpy.sqrt of "variance", a separate array).
// Every device object of the call is released on every exit.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "device/status.h"
#include "kernels/jit/py_ref.h"

namespace norvane::kernels::jit {

namespace jit_engine_mixed_prediction_love_binding {
Result<PyRef> predict_mixed_love_python(PyObject* args);
}

namespace jit_engine_mixed_prediction_exact_binding {
Result<PyRef> predict_mixed_exact_python(PyObject* args);
}

}  // namespace norvane::kernels::jit
