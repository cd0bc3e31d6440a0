// Provider records built from the front end's provider-description mapping
// (`ProviderInfo`, see jit_engine_binding_helpers.h for the reading rules).
//
// Reading is split from building: every key is read and checked before the
// call touches the device, so a bad description fails before any context or
// buffer exists. Checks made beyond the conversions: `n` and
// `num_gradient_params` must not be negative, a required routine address must
// not be 0, and an optional cross-covariance routine that is present must not
// be 0 either (an address of 0 is never called). For get_noise_mode and
// get_noise_vector_ptr the value 0 means absent, and so for the optional
// get_params of every reader (read after get_noise).
//
// Last, every reader asks the object what it is through the optional
// "describe" routine (0 means absent), before any other routine runs: a
// description whose "n", "num_gradient_params", "x_ptr" or "dim" (when it has
// one) differs from the object's answer is refused, naming the key. Without
// the routine the description is trusted.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>

#include "device/context.h"
#include "device/status.h"
#include "kernels/jit/erased_provider.h"

namespace norvane::kernels::jit {

// Which entry point reads the mapping; the key sets differ.
enum class ProviderReader {
    // Prediction-side record (`predict`, the prediction-cache module): reads
    // the cross-covariance routines; "cross_matvec" and "extract_diagonal_test"
    // are kept only as a pair.
    prediction,
    // `train`: reads "dim" after "n", and "noise_group_ptr" and
    // "num_noise_groups" at the end; no cross-covariance routines.
    training,
    // The Kronecker/ICM module: scalar noise only, so "get_noise_mode" and
    // "get_noise_vector_ptr" are never read, nor "fill_cross_covariance";
    // "cross_matvec", "extract_diagonal_test", "kronecker_forward_matvec" and
    // "kronecker_gradient_matvec" are each optional on their own. A binding
    // clears the ones it does not use.
    multi_output,
    // The mixed bindings of the multi-output module: the scalar keys, the ten
    // routines up to "get_diagonal_value" (without the noise-mode pair) and
    // the five mixed routines, every one required.
    mixed,
    // `train_lmc`: the training keys without "dim", the noise-mode routines
    // and the noise groups; the record gets the no-op routines for those.
    lmc,
    // `train_mixed`: the twelve keys of the single-output mixed functions,
    // all required: "provider_ptr", "n", "num_gradient_params", "x_ptr",
    // "extract_diagonal", "update_params", "update_noise", "get_noise",
    // "get_diagonal_value", "mixed_forward_matvec",
    // "mixed_fused_gradient_matvec", "mixed_materialize".
    mixed_single_output_training,
    // The three mixed prediction functions: the same twelve keys with
    // "mixed_cross_matvec" in the place of "mixed_fused_gradient_matvec".
    mixed_single_output_prediction,
};

struct ProviderDescription {
    ErasedJITProviderParts parts;
    std::int64_t dim = 0;                 // training: "dim", 0 when absent
    std::int64_t noise_group_ptr = 0;     // training: address of n int32 group ids, or 0
    std::int64_t num_noise_groups = 0;    // training
    // The input dimension the call's inputs must have: the description's
    // "dim" when it has one, else the object's answer to "describe"; empty
    // when neither tells.
    std::optional<std::int64_t> input_dim;
};

// Reads the keys in the reader's order, then checks the description against
// its object; the first failing lookup, conversion, check or describe call
// ends the reading with its text.
Result<ProviderDescription> read_provider_description(PyObject* info, ProviderReader reader);

}  // namespace norvane::kernels::jit
