// The result dictionary of a prediction, shared by `predict` and
// `predict_with_cache`. Keys, in insertion order: "mean", "variance", "std"
// (float32 arrays of n_test values; zeros without a variance), the times in
// seconds and the exact/LOVE statistics of `out`,
// "provider_state_update_skipped", "alpha_cache_used", "love_root_cache_used",
// "prediction_cache_used" (only when asked for) and "output_copy_time_s".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string_view>

#include "device/status.h"
#include "kernels/jit/jit_prediction.h"
#include "kernels/jit/py_ref.h"

namespace norvane::kernels::jit::prediction_dict {

// The means and (when computed) the variances of `out` must all be finite:
// argument_checks::require_finite_result, naming `function`.
Status require_finite_outputs(const PredictionOutputs& out, std::string_view function);

// love_root_s is the "love_root_time_s" entry; "output_copy_time_s" runs from
// output_start_ns to the end of the dictionary.
Result<PyRef> prediction_result_dict(PyObject* numpy, PredictionOutputs& out, double love_root_s,
                                     bool skip_update, bool alpha_cache_used,
                                     bool prediction_cache_used, std::int64_t output_start_ns);

}  // namespace norvane::kernels::jit::prediction_dict
