// Mixed prediction bindings, their shared argument handling (see
// jit_engine_mixed_prediction_bindings.h).
//
// Argument handling shared by the three mixed prediction functions
// (`predict_mixed_love`, `predict_mixed_exact`, `predict_mixed_mean_only`):
// the 20 positional fields, the provider description, the checks made before
// any device work, and the uploads that turn a checked call into device
// arrays and a provider record.
//
// Positional fields: 0 provider_info, 1 train_targets, 2 test_inputs,
// 3 train_categorical_codes (num_cat_vars x n_train, variable-major),
// 4 test_categorical_codes (num_cat_vars x n_test), 5 kernel_params,
// 6 scalar_noise, 7 mean_offset, 8 categorical_correlations (packed
// matrices), 9 categorical_matrix_offsets, 10 categorical_levels, 11 n_train,
// 12 n_test, 13 input_dim, 14 num_cat_vars, 15 max_cg_iter, 16 cg_tol,
// 17 unused (an integer where the rank is read), 18 lanczos_rank_override
// (where the rank is read), 19 training_route_code (1 materialized, 2
// refused, else matrix-free). Positions past 19 are not read.
//
// Every failure text starts with the function's name, except the texts of
// the interpreter, numpy and the generated routines, which pass unchanged.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "device/buffer.h"
#include "device/context.h"
#include "device/status.h"
#include "kernels/jit/jit_mixed_prediction.h"
#include "kernels/jit/provider_state_guard.h"
#include "kernels/jit/py_ref.h"

namespace norvane::kernels::jit::mixed_prediction_args {

// The function being called: its name, whether it reads positions 17 and 18
// and resolves a Lanczos rank (LOVE and exact) or not (mean only), and whether
// it builds a LOVE root of that rank.
struct MixedFunction {
    std::string_view name;
    bool reads_rank;
    bool builds_root;
};

// A call whose fields are read, converted and checked; nothing has touched
// the device. Arrays are C-contiguous and flattened: float32, or int64 for the
// integer arrays (checked as 64-bit values, copied as 32-bit ones).
struct MixedPredictionCall {
    PyRef numpy;
    PyRef train_targets, test_inputs, train_codes, test_codes, kernel_params, correlations, offsets,
        levels;
    float scalar_noise = 0.0f;
    float mean_offset = 0.0f;
    float cg_tol = 0.0f;
    std::int64_t n_train = 0, n_test = 0, input_dim = 0, num_cat_vars = 0;
    std::int64_t max_cg_iter = 0;
    std::int64_t route = 0;
    std::int64_t lanczos_rank = 0;         // resolved, at most n_train; 0 where not read
    std::int64_t num_correlations = 0;     // values of categorical_correlations
    std::int64_t num_gradient_params = 0;  // of the provider description
    MixedPredictionProviderParts parts;    // from the provider description
    ErasedJITProviderParts state_parts;    // the same, for putting its state back
};

// Reads and checks the call. Refused before any device work: fewer than 20
// positional arguments, route 2, counts that are not integers, n_train or
// n_test below 1, a negative num_cat_vars, max_cg_iter below 1, a LOVE root
// that cannot fit in memory, a description whose "n" is not n_train, whose
// routine addresses are not positive or that has no "dim", an input_dim or a
// two-dimensional test_inputs width other than that "dim", arrays whose
// lengths (or two-dimensional shapes) disagree with the counts, NaN or
// infinite values in any float array (targets, test inputs, kernel
// parameters, correlations) or integer array given as floats, non-finite
// noise, mean or tolerance, a negative noise, level counts below 1, offsets
// whose matrices do not lie inside the packed correlations, matrices that are
// not correlation matrices (symmetric, positive semi-definite, unit
// diagonal: the means' solves need the first two, the variances' prior
// variance the third), and codes outside
// [0, levels). A Lanczos rank above n_train is taken as n_train. A failed
// conversion names the argument and its position.
Result<MixedPredictionCall> read_mixed_prediction_call(PyObject* args, const MixedFunction& fn);

// The purpose of the call's allocations (device::AllocationPurpose), by
// argument_checks::sizes_purpose: the Lanczos rank of a LOVE root, then
// n_train and n_test, which size the solves, the cross blocks and the results.
std::string allocation_purpose(const MixedFunction& fn, const MixedPredictionCall& call);

// The device side of a call: its context, the device copies of the arrays
// (with the staging buffers they came through) and the kernel parameters in
// host memory.
struct MixedPredictionDevice {
    device::GpuContext ctx;
    device::HostStagingBuffer<std::int32_t> train_codes_host, offsets_host, levels_host,
        test_codes_host;
    device::HostStagingBuffer<float> correlations_host, params_host, targets_host, test_host;
    device::GpuBuffer<std::int32_t> train_codes, offsets, levels, test_codes;
    device::GpuBuffer<float> correlations, targets, test_inputs;

    MixedCategoricalArrays categorical(const MixedPredictionCall& call) const;
    MixedPredictionInputs inputs(const MixedPredictionCall& call) const;
};

struct PreparedMixedPrediction {
    MixedPredictionDevice device;
    MixedPredictionProvider provider;
};

// Creates the call's context, uploads the arrays, builds the provider record
// (holding its own reference to the context) and hands it the kernel
// parameters (update_params, whose failure ends the call) and the noise,
// once `guard` has recorded the object as the call found it.
Result<PreparedMixedPrediction> prepare_mixed_prediction(const MixedPredictionCall& call,
                                                         ProviderStateGuard& guard);

}  // namespace norvane::kernels::jit::mixed_prediction_args
