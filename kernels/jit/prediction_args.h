// Argument handling shared by the prediction bindings (`predict`,
// `predict_with_cache`, `prepare_prediction_cache`). Each failure text of a
// check starts with the calling function's name (`function`, e.g. "predict").
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <source_location>
#include <string_view>

#include "device/buffer.h"
#include "device/context.h"
#include "device/status.h"
#include "kernels/jit/binding_args.h"
#include "kernels/jit/erased_provider.h"
#include "kernels/jit/provider_from_info.h"
#include "kernels/jit/provider_state_guard.h"

namespace norvane::kernels::jit::prediction_args {

// The settings of the three prediction functions, with their defaults.
struct PredictSettings {
    float noise = 0.0f;
    float mean_offset = 0.0f;
    std::int64_t variance_method = 0;
    std::int64_t max_cg_iter = 100;
    float cg_tol = 0.01f;
    std::int64_t exact_precond_rank = 10;
    std::int64_t rank_override = 0;        // lanczos_rank_override
    bool skip_update = false;              // skip_provider_state_update
    std::int64_t block_cols_override = 0;  // exact_block_cols_override
};

// What a prediction reads from the description before anything else, in
// this order: n, num_gradient_params, the route ("materialization_mode" not
// 0) and the Lanczos rank of `rank_override` (else by "is_ard"), at most n.
struct DescribedSizes {
    std::int64_t n = 0;
    std::int64_t num_params = 0;
    bool materialized = false;
    std::int64_t rank = 0;
};

// The start of each prediction: its settings, converted in order from
// position `first` (noise, mean_offset, variance_method required; `predict`
// and `predict_with_cache` hold them at 4, `prepare_prediction_cache` at 3;
// exact_block_cols_override last, at first + 8, when `block_cols`), then
// checked, then the sizes its description gives for them. Refused settings:
// variance_method not 0 (none), 1 (LOVE) or 2 (exact), noise not finite or
// below 0, mean_offset not finite, cg_tol not finite or below 0, max_cg_iter
// below 1 (no solve at all would give the prior as the posterior).
struct PredictionFrame {
    PredictSettings settings;
    DescribedSizes sizes;
};
Result<PredictionFrame> read_prediction_frame(const binding_args::PositionalArgs& a, PyObject* info,
                                              std::string_view function, Py_ssize_t first = 4,
                                              bool block_cols = true);

// A Lanczos root of `rank` over n points is built on the host and the device
// (n x rank blocks, rank x rank matrices). A rank whose root cannot fit in
// this machine's memory is refused before anything is allocated.
Status check_love_root_fits(std::int64_t n, std::int64_t rank, std::string_view function);

// The training description must describe at least one training point and
// hold the cross-covariance routines, and its "dim" (required) must equal the
// test inputs' dim: narrower inputs would be read past their end, wider ones
// at the wrong points.
Status check_prediction_description(PyObject* info, const ProviderDescription& train_desc,
                                    std::int64_t dim, std::string_view function);

// The test-side description, argument `index` of `a`, checked against the
// arrays the call hands its object: n_test points of `dim` inputs (its "dim",
// else its object's answer to describe, when either tells) and `num_params`
// hyperparameters, the values of the call's params. A failure to read it
// names the argument: "predict: argument 16 (test_provider_info): ...".
Result<ProviderDescription> read_test_description(const binding_args::PositionalArgs& a,
                                                  Py_ssize_t index, std::int64_t n_test,
                                                  std::int64_t dim, std::int64_t num_params,
                                                  std::string_view function);

// The kernel parameters (argument `params_at`, read only when `with_params`:
// num_params values) and then the test inputs (argument `test_at`, n_test *
// dim values of their shape), each all finite.
struct PredictionArrays {
    PyRef params;  // null without parameters
    PyRef test_inputs;
};
Result<PredictionArrays> read_prediction_arrays(const binding_args::ArrayArgs& arrays,
                                                Py_ssize_t params_at, bool with_params,
                                                std::int64_t num_params, Py_ssize_t test_at,
                                                const binding_args::TestShape& test_shape);

// The training weights of a call: cached_alpha at `alpha_at` when
// `alpha_given` (flattened), else train_targets at `targets_at` (as given);
// n values, all finite.
Result<PyRef> read_weights(const binding_args::ArrayArgs& arrays, bool alpha_given,
                           Py_ssize_t alpha_at, Py_ssize_t targets_at, std::int64_t n);

// The call's parameters and noise go to the training provider, unless the
// call skips its state update, and to a test-side provider of its own
// (`test_parts` not null); `guard` records each object first (guard.load).
Status apply_prediction_state(ProviderStateGuard& guard, ErasedJITProvider& train,
                              const ErasedJITProviderParts& train_parts, ErasedJITProvider& test,
                              const ErasedJITProviderParts* test_parts, const float* params,
                              const PredictSettings& s);

// The test-side provider: one built from `test_desc` on `ctx` when there is a
// description, else a copy of the training provider (sharing its handle).
Result<ErasedJITProvider> test_side_provider(const device::GpuContext& ctx,
                                             const ErasedJITProvider& train_provider,
                                             const std::optional<ProviderDescription>& test_desc);

// A caller's LOVE root (positional argument `index`), converted before any
// device work. It is used only when it holds exactly root_len values; then
// its values must be finite (`what` names it in the refusal). A root of
// another length is no error: the call builds one.
struct SuppliedRoot {
    PyRef array;                   // flattened float32 array; null when not given
    bool usable = false;           // holds exactly root_len values
    std::int64_t conversion_ns = 0;
};
Result<SuppliedRoot> read_supplied_root(const binding_args::CallArgs& a, Py_ssize_t index,
                                        std::int64_t root_len, std::string_view what);

// The LOVE root S (n x rank, column-major, root_len = n * rank values) on the
// device, synchronised.
struct LoveRoot {
    device::GpuBuffer<float> root;
    bool supplied = false;  // the caller's array, not a built root
    std::int64_t ns = 0;    // with a supplied root, its conversion included
};

// The usable root of `supplied`, else a root built from `provider`. The
// caller has made check_love_root_fits before any device work. Device
// failures name `where`.
Result<LoveRoot> supplied_or_built_love_root(
    device::GpuContext& ctx, const SuppliedRoot& supplied, ErasedJITProvider& provider,
    std::int64_t rank, std::int64_t root_len,
    std::source_location where = std::source_location::current());

}  // namespace norvane::kernels::jit::prediction_args
