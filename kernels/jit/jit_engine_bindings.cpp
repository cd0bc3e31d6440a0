#include "kernels/jit/jit_engine_bindings.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "device/context.h"
#include "kernels/jit/argument_checks.h"
#include "kernels/jit/binding_args.h"
#include "kernels/jit/binding_transfers.h"
#include "kernels/jit/erased_provider.h"
#include "kernels/jit/jit_engine_binding_helpers.h"
#include "kernels/jit/jit_prediction.h"
#include "kernels/jit/jit_training_loop.h"
#include "kernels/jit/prediction_args.h"
#include "kernels/jit/prediction_dict.h"
#include "kernels/jit/prediction_stats.h"
#include "kernels/jit/provider_from_info.h"
#include "kernels/jit/provider_state_guard.h"
#include "kernels/jit/py_result.h"
#include "kernels/jit/py_status.h"
#include "kernels/jit/training_console.h"
#include "kernels/py_conversion.h"
#include "kernels/training_types.h"

namespace norvane::kernels::jit::jit_engine_bindings {

namespace {

namespace h = jit_engine_binding_helpers;
namespace pr = py_result;
using binding_args::PositionalArgs;
using binding_args::require_finite;
using binding_args::require_finite_non_negative;
using binding_args::require_finite_values;
using binding_args::Reshape;
using binding_transfers::as_count;
using binding_transfers::at_site;
using binding_transfers::checked_product;
using binding_transfers::download;
using binding_transfers::seconds;
using binding_transfers::stage;
using binding_transfers::stage_and_upload;
using prediction_dict::prediction_result_dict;
using device::GpuBuffer;
using device::GpuContext;
using device::HostStagingBuffer;
using training_types::TrainingResultGeneric;

// Positional argument names, so that a failed conversion names its argument.
constexpr std::string_view kTrainNames[] = {
    "provider_info", "train_targets", "initial_params", "initial_noise", "max_iter", "lr",
    "num_probes", "max_cg_iter", "cg_tol", "precond_rank", "verbose", "use_cosine_lr",
    "use_preconditioner", "max_tridiag_iter", "precond_rebuild_threshold", "precond_method",
    "constant_mean", "enable_early_stopping", "early_stop_patience", "early_stop_tol",
    "learn_noise", "noise_floor", "noise_regularization", "progress_callback",
    "progress_interval"};
constexpr std::string_view kPredictNames[] = {
    "provider_info", "train_targets", "test_inputs", "params", "noise", "mean_offset",
    "variance_method", "max_cg_iter", "cg_tol", "exact_precond_rank", "lanczos_rank_override",
    "skip_provider_state_update", "exact_block_cols_override", "cached_alpha",
    "cached_lanczos_root", "test_provider_info"};
constexpr binding_args::CallForm kTrain{"train", kTrainNames, 17, 25,
                                        "train() expects between 17 and 25 positional arguments"};
constexpr binding_args::CallForm kPredict{"predict", kPredictNames, 7, 16,
                                          "predict() expects 7 to 16 positional arguments"};

// ---------------------------------------------------------------------------
// train

struct TrainArgs {
    float initial_noise = 0.0f;
    std::int64_t max_iter = 0;
    float lr = 0.0f;
    std::int64_t num_probes = 0;
    std::int64_t max_cg_iter = 0;
    float cg_tol = 0.0f;
    std::int64_t precond_rank = 0;
    bool verbose = false;
    bool use_cosine_lr = false;
    bool use_preconditioner = false;
    std::int64_t max_tridiag_iter = 0;
    float precond_rebuild_threshold = 0.0f;
    std::int64_t precond_method = 0;
    float constant_mean = 0.0f;
    bool enable_early_stopping = false;
    std::int64_t early_stop_patience = 10;
    float early_stop_tol = 1e-4f;
    bool learn_noise = true;
    float noise_floor = 1e-6f;
    float noise_regularization = 0.01f;
    PyObject* progress_callback = Py_None;  // borrowed from the tuple
    std::int64_t progress_interval = 1;
    bool has_callback = false;
};

Status read_train_settings(const PositionalArgs& a, TrainArgs& t) {
    NORVANE_TRY(a.read({{4, &t.max_iter}, {5, &t.lr}, {6, &t.num_probes}, {7, &t.max_cg_iter},
                        {8, &t.cg_tol}, {9, &t.precond_rank}, {10, &t.verbose},
                        {11, &t.use_cosine_lr}, {12, &t.use_preconditioner},
                        {13, &t.max_tridiag_iter}, {14, &t.precond_rebuild_threshold},
                        {15, &t.precond_method}, {16, &t.constant_mean},
                        {17, &t.enable_early_stopping}, {18, &t.early_stop_patience},
                        {19, &t.early_stop_tol}, {20, &t.learn_noise}, {21, &t.noise_floor},
                        {22, &t.noise_regularization}}));
    return a.read_progress(23, t.progress_callback, t.progress_interval, t.has_callback);
}

// Settings that cannot mean anything are refused before any device work. A
// negative precond_rebuild_threshold (rebuild every iteration) and max_iter
// <= 0 (no iteration) keep their meaning.
Status check_train_settings(const TrainArgs& t, std::int64_t n) {
    // A learned noise starts from its inverse softplus: 0 would pin it at the
    // clamp for the whole run. A noise that is not learned is not used.
    if (t.learn_noise)
        NORVANE_TRY(binding_args::require_finite_positive(t.initial_noise,
                                                          "train: initial_noise (learned)"));
    else
        NORVANE_TRY(require_finite_non_negative(t.initial_noise, "train: initial_noise"));
    NORVANE_TRY(require_finite_non_negative(t.lr, "train: lr"));
    NORVANE_TRY(
        argument_checks::require_solver_settings(t.num_probes, t.max_cg_iter, t.cg_tol, "train"));
    // A preconditioner of rank 0 applies to one column only, and the solves
    // take num_probes + 1.
    if (t.use_preconditioner && t.precond_rank < 1)
        return Status::error("train: precond_rank must be at least 1 when use_preconditioner is "
                             "true, got " +
                             std::to_string(t.precond_rank));
    // No Lanczos step would drop the log-determinant from the likelihood.
    NORVANE_TRY(
        argument_checks::require_at_least(t.max_tridiag_iter, 1, "train", "max_tridiag_iter"));
    if (std::isnan(t.precond_rebuild_threshold))
        return Status::error("train: precond_rebuild_threshold must be a number, got nan");
    NORVANE_TRY(require_finite(t.constant_mean, "train: constant_mean"));
    NORVANE_TRY(require_finite_non_negative(t.early_stop_tol, "train: early_stop_tol"));
    NORVANE_TRY(require_finite_non_negative(t.noise_floor, "train: noise_floor"));
    NORVANE_TRY(require_finite_non_negative(t.noise_regularization,
                                            "train: noise_regularization"));
    // The solves take the targets and the probes as one n x (num_probes + 1)
    // block.
    if (t.num_probes == std::numeric_limits<std::int64_t>::max() ||
        !checked_product(n, t.num_probes + 1))
        return Status::error("train: num_probes=" + std::to_string(t.num_probes) +
                             " makes an n x (num_probes + 1) block that does not fit in a "
                             "64-bit count");
    return Status();
}

// A run that ran iterations but never had a finite likelihood reports no
// result: its "best" state would be the initial one with a likelihood of
// 1e30. Every finite evaluation is followed by an Adam step, so a finite
// likelihood is also an accepted update here.
Status check_training_outcome(const TrainArgs& t, const TrainingResultGeneric& r) {
    if (r.iterations < 1) return Status();
    bool any_finite = false;
    for (float nll : r.nll_history) any_finite = any_finite || std::isfinite(nll);
    const argument_checks::TrainingOutcome outcome =
        argument_checks::training_outcome(any_finite, any_finite);
    if (outcome == argument_checks::TrainingOutcome::trained) return Status();
    const auto solves = static_cast<std::int64_t>(r.cg_iterations_history.size());
    const bool always_capped = solves > 0 && r.cg_short_solves == solves;
    std::string hint = "every one of the " + std::to_string(r.iterations) +
                       " likelihood evaluations was NaN or infinite: check that the targets "
                       "differ from constant_mean and fit in single precision, and the initial "
                       "hyperparameters and initial_noise";
    if (always_capped)
        hint += "; CG also reached its cap of " + std::to_string(t.max_cg_iter) +
                " steps at every iteration: raise max_cg_iter or cg_tol";
    return argument_checks::untrained_run(outcome, "train", hint);
}

std::string_view noise_mode_name(std::int64_t mode) {
    switch (mode) {
        case 2: return "learned_vector";
        case 3: return "learned_grouped";
        case 4: return "learned_input_dependent";
        default: return {};
    }
}

Result<PyRef> training_result_dict(PyObject* numpy, PyObject* info, const TrainArgs& t,
                                   const TrainingResultGeneric& r, std::int64_t n,
                                   std::int64_t num_params, ErasedJITProvider& provider,
                                   GpuContext& ctx) {
    NORVANE_ASSIGN_OR_RETURN(PyRef dict, pr::new_dict());
    PyObject* d = dict.get();
    NORVANE_ASSIGN_OR_RETURN(std::int64_t route_mode, h::_info_materialization_mode(info));
    NORVANE_ASSIGN_OR_RETURN(std::int64_t materialization_mode,
                             h::_info_materialization_mode(info));
    NORVANE_ASSIGN_OR_RETURN(bool is_ard, h::_info_bool(info, "is_ard"));

    NORVANE_TRY(pr::set_item(d, "final_nll", pr::py_float(r.final_nll)));
    NORVANE_TRY(pr::set_item(d, "noise", pr::py_float(r.noise)));
    NORVANE_TRY(pr::set_item(d, "mean", pr::py_float(r.mean)));
    NORVANE_TRY(pr::set_item(d, "iterations", pr::py_int(r.iterations)));
    NORVANE_TRY(pr::set_item(d, "converged", pr::py_bool(r.converged)));
    NORVANE_TRY(pr::set_item(d, "training_route",
                             pr::py_str(route_mode == 1 ? "materialized" : "matrix_free")));
    NORVANE_TRY(pr::set_item(d, "materialization_mode", pr::py_int(materialization_mode)));
    NORVANE_TRY(pr::set_item(d, "is_ard", pr::py_bool(is_ard)));
    NORVANE_TRY(pr::set_item(d, "precond_method", pr::py_int(t.precond_method)));
    NORVANE_TRY(pr::set_item(d, "precond_rank", pr::py_int(t.precond_rank)));
    NORVANE_TRY(pr::set_item(d, "max_tridiag_iter", pr::py_int(t.max_tridiag_iter)));
    NORVANE_TRY(pr::set_item(d, "precond_rebuild_threshold",
                             pr::py_float(t.precond_rebuild_threshold)));
    NORVANE_TRY(pr::set_item(d, "use_preconditioner", pr::py_bool(t.use_preconditioner)));
    NORVANE_TRY(pr::set_item(d, "learn_noise", pr::py_bool(t.learn_noise)));
    NORVANE_TRY(pr::set_item(d, "noise_floor", pr::py_float(t.noise_floor)));
    NORVANE_TRY(pr::set_item(d, "noise_regularization", pr::py_float(t.noise_regularization)));
    NORVANE_TRY(pr::set_item(d, "enable_early_stopping", pr::py_bool(t.enable_early_stopping)));
    NORVANE_TRY(pr::set_item(d, "early_stop_patience", pr::py_int(t.early_stop_patience)));
    NORVANE_TRY(pr::set_item(d, "early_stop_tol", pr::py_float(t.early_stop_tol)));

    if (r.params.size() < as_count(num_params))
        return Status::error("train: the training loop returned " +
                             std::to_string(r.params.size()) + " hyperparameters, expected " +
                             std::to_string(num_params));
    NORVANE_TRY(pr::set_item(d, "params", pr::float_list(r.params, as_count(num_params))));
    NORVANE_TRY(pr::set_item(d, "iter_times_ms", pr::ms_list(r.iter_times_ns)));
    NORVANE_TRY(pr::set_item(d, "nll_history", pr::float_list(r.nll_history, r.nll_history.size())));
    NORVANE_TRY(pr::set_item(d, "cg_iterations_history", pr::int_list(r.cg_iterations_history)));
    NORVANE_TRY(pr::set_item(d, "precond_rank_history", pr::int_list(r.precond_rank_history)));
    NORVANE_TRY(pr::set_item(d, "precond_rebuild_steps", pr::int_list(r.precond_rebuild_steps)));
    NORVANE_TRY(pr::set_item(d, "precond_build_count", pr::py_int(r.precond_build_count)));
    NORVANE_TRY(pr::set_item(d, "precond_rebuild_count",
                             pr::py_int(r.precond_build_count > 1 ? r.precond_build_count - 1 : 0)));
    NORVANE_TRY(pr::set_item(d, "precond_build_total_ms",
                             pr::py_float(static_cast<double>(r.precond_build_total_ns) / 1e6)));
    NORVANE_TRY(pr::set_item(
        d, "actual_precond_rank",
        pr::py_int(r.precond_rank_history.empty() ? 0 : r.precond_rank_history.back())));

    if (r.has_cached_alpha) {
        NORVANE_ASSIGN_OR_RETURN(PyRef alpha,
                                 py_conversion::bulk_copy_from_host_buffer(r.cached_alpha, n));
        NORVANE_TRY(pr::set_item(d, "cached_alpha", std::move(alpha)));
    }
    if (!r.learned_noise_function_params.empty()) {
        NORVANE_ASSIGN_OR_RETURN(PyRef array,
                                 pr::float32_array(numpy, r.learned_noise_function_params));
        NORVANE_TRY(pr::set_item(d, "learned_noise_function_params", std::move(array)));
    }
    const std::int64_t mode = provider.get_noise_mode();
    std::string_view mode_name = noise_mode_name(mode);
    if (!mode_name.empty()) {
        // A provider that reports a learned mode but hands back no vector gets
        // neither key: there is nothing to read, and training is not failed
        // for it here.
        Result<float*> noise_vector = checked_noise_vector(provider.get_noise_vector_ptr(), mode);
        if (noise_vector.ok()) {
            NORVANE_ASSIGN_OR_RETURN(PyRef values, download(ctx, *noise_vector, n));
            NORVANE_TRY(pr::set_item(d, "learned_observation_noise", std::move(values)));
            NORVANE_TRY(pr::set_item(d, "noise_mode", pr::py_str(mode_name)));
        }
    }
    return dict;
}

}  // namespace

namespace {

Result<PyRef> train_call(PyObject* args_tuple, ProviderStateGuard& restore_state) {
    NORVANE_ASSIGN_OR_RETURN(const binding_args::CallArgs a,
                             binding_args::open_call(args_tuple, kTrain));

    PyObject* info = a.at(0);
    TrainArgs t;
    NORVANE_ASSIGN_OR_RETURN(t.initial_noise, a.float_at(3));
    NORVANE_ASSIGN_OR_RETURN(ProviderDescription desc,
                             read_provider_description(info, ProviderReader::training));
    NORVANE_TRY(read_train_settings(a, t));
    const std::int64_t n = desc.parts.n;
    const std::int64_t num_params = desc.parts.num_gradient_params;
    const std::int64_t dim = desc.dim;
    NORVANE_TRY(argument_checks::require_at_least(
        n, 1, "train", "the provider description's 'n' (training points)"));

    NORVANE_TRY(check_train_settings(t, n));
    NORVANE_TRY(argument_checks::training_size(n, 1, t.num_probes, "train").status());
    // What can be built, before anything is allocated; the result reports the
    // settings as given.
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t precond_rank,
                             argument_checks::buildable_rank(t.precond_rank, n, "train",
                                                             "precond_rank"));
    const std::int64_t max_tridiag_iter =
        argument_checks::buildable_tridiag_steps(t.max_tridiag_iter, t.max_cg_iter, n);

    // Arrays are converted and checked before any device work.
    const binding_args::ArrayArgs& arrays = a.arrays();
    NORVANE_ASSIGN_OR_RETURN(
        PyRef targets,
        arrays.floats(1, "train_targets", binding_args::vector_form(n, "n"), Reshape::none, n,
                      "one per training point, n of the provider description"));
    NORVANE_ASSIGN_OR_RETURN(
        PyRef params, arrays.floats(2, "initial_params",
                                    binding_args::vector_form(num_params, "num_gradient_params"),
                                    Reshape::flatten, num_params,
                                    "num_gradient_params of the provider description",
                                    binding_args::ValueBound::positive));
    PyRef x_host;
    NORVANE_ASSIGN_OR_RETURN(bool has_x_host, h::info_contains(info, "x_host"));
    if (has_x_host) {
        if (dim < 1)
            return Status::error(
                "train: the provider description holds 'x_host' but no positive 'dim'");
        NORVANE_ASSIGN_OR_RETURN(std::int64_t x_count,
                                 argument_checks::checked_product(n, dim, "train", "n * dim"));
        NORVANE_ASSIGN_OR_RETURN(PyRef x_obj, h::info_item(info, "x_host"));
        Result<PyRef> x_array =
            binding_args::as_float32_array(a.numpy(), x_obj.get(), Reshape::flatten);
        if (!x_array.ok() && x_array.status().cause() == nullptr)
            return Status::error("train: provider description 'x_host': " +
                                 x_array.status().message());
        NORVANE_ASSIGN_OR_RETURN(x_host, std::move(x_array));
        NORVANE_ASSIGN_OR_RETURN(std::int64_t x_size, binding_args::array_size(x_host.get()));
        NORVANE_TRY(binding_args::require_size(x_size, x_count, "train: x_host",
                                               "n * dim of the provider description"));
        // The inputs point by point, as `x` was given to the front end.
        NORVANE_ASSIGN_OR_RETURN(const std::vector<std::int64_t> x_shape,
                                 binding_args::array_shape(x_obj.get()));
        NORVANE_TRY(binding_args::require_form(x_shape,
                                               binding_args::matrix_form(n, dim, "n", "dim"),
                                               "train: the provider description's x_host"));
        NORVANE_TRY(require_finite_values(x_host.get(), "train: x_host"));
    }

    const std::string purpose = argument_checks::sizes_purpose(
        "train", {{"num_probes", t.num_probes}, {"precond_rank", t.precond_rank},
                  {"max_tridiag_iter", t.max_tridiag_iter},
                  {"num_noise_groups", desc.num_noise_groups}});
    device::AllocationPurpose sized(purpose);
    NORVANE_ASSIGN_OR_RETURN(GpuContext ctx, at_site(GpuContext::create(0)));
    NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> targets_host, stage(ctx, targets.get(), n));
    NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> params_host,
                             stage(ctx, params.get(), num_params));
    GpuBuffer<float> x_device;
    if (x_host) {
        NORVANE_ASSIGN_OR_RETURN(x_device, stage_and_upload(ctx, x_host.get(), n * dim));
        desc.parts.x_ptr = x_device.data();
    }
    NORVANE_ASSIGN_OR_RETURN(ErasedJITProvider provider, ErasedJITProvider::create(ctx, desc.parts));

    NORVANE_TRY(restore_state.record(desc.parts, params_host.data()));
    NORVANE_ASSIGN_OR_RETURN(
        TrainingResultGeneric result,
        jit_training::train_jit_with_provider(
            provider, ctx, targets_host.data(), n, num_params, params_host.data(),
            t.initial_noise, t.max_iter, t.lr, t.num_probes, t.max_cg_iter, t.cg_tol,
            precond_rank, t.enable_early_stopping, t.early_stop_patience, t.early_stop_tol,
            t.verbose, t.constant_mean, max_tridiag_iter, t.precond_rebuild_threshold,
            t.use_cosine_lr, t.use_preconditioner, t.precond_method, t.learn_noise,
            t.noise_floor, t.noise_regularization,
            reinterpret_cast<const std::int32_t*>(static_cast<std::uintptr_t>(desc.noise_group_ptr)),
            desc.num_noise_groups, dim, t.progress_callback, t.progress_interval,
            t.has_callback));
    NORVANE_TRY(check_training_outcome(t, result));

    NORVANE_ASSIGN_OR_RETURN(PyRef dict, training_result_dict(a.numpy(), info, t, result, n,
                                                              num_params, provider, ctx));
    jit_training::note_capped_solves(t.verbose, result, t.max_cg_iter);
    return dict;
}

}  // namespace

Result<PyRef> train_python(PyObject* args_tuple) {
    return guarded<&train_call>(args_tuple);
}

// ---------------------------------------------------------------------------
// predict

namespace {

Result<PyRef> predict_call(PyObject* args_tuple, ProviderStateGuard& restore_state) {
    NORVANE_ASSIGN_OR_RETURN(const binding_args::CallArgs a,
                             binding_args::open_call(args_tuple, kPredict));
    const binding_args::ArrayArgs& arrays = a.arrays();

    PyObject* info = a.at(0);
    PyObject* test_obj = a.at(2);
    NORVANE_ASSIGN_OR_RETURN(const prediction_args::PredictionFrame frame,
                             prediction_args::read_prediction_frame(a, info, "predict"));
    const auto& [st, sizes] = frame;
    const bool alpha_cache_used = a.has(13);
    const bool has_test_provider = a.has(15);
    const bool do_update = !st.skip_update || has_test_provider;
    const std::int64_t n = sizes.n;
    const std::int64_t rank = sizes.rank;
    const std::int64_t lanczos_rank_used = st.variance_method == kVarianceLove ? rank : 0;
    // A rank whose root length leaves the 64-bit range matches no supplied
    // root; building it fails as an allocation.
    const std::int64_t root_len = checked_product(n, rank).value_or(-1);
    // Also with a supplied root, which is rebuilt when its length differs:
    // nothing is refused once the provider's state has changed.
    if (st.variance_method == kVarianceLove)
        NORVANE_TRY(prediction_args::check_love_root_fits(n, rank, "predict"));

    // Everything below up to the context is read and checked before any
    // device work. The test inputs' values are converted only after the
    // parameters.
    NORVANE_ASSIGN_OR_RETURN(const binding_args::TestShape test_shape,
                             binding_args::read_test_shape(test_obj, "predict"));
    const std::int64_t n_test = test_shape.n_test;
    const std::int64_t dim = test_shape.dim;

    NORVANE_ASSIGN_OR_RETURN(ProviderDescription train_desc,
                             read_provider_description(info, ProviderReader::prediction));
    NORVANE_TRY(prediction_args::check_prediction_description(info, train_desc, dim, "predict"));

    std::optional<ProviderDescription> test_desc;
    if (has_test_provider) {
        NORVANE_ASSIGN_OR_RETURN(
            test_desc, prediction_args::read_test_description(a, 15, n_test, dim,
                                                           sizes.num_params, "predict"));
    }
    NORVANE_ASSIGN_OR_RETURN(const prediction_args::PredictionArrays in,
                             prediction_args::read_prediction_arrays(
                                 arrays, 3, do_update, sizes.num_params, 2, test_shape));
    NORVANE_ASSIGN_OR_RETURN(PyRef weights,
                             prediction_args::read_weights(arrays, alpha_cache_used, 13, 1, n));
    prediction_args::SuppliedRoot supplied_root;
    if (st.variance_method == kVarianceLove) {
        NORVANE_ASSIGN_OR_RETURN(
            supplied_root,
            prediction_args::read_supplied_root(a, 14, root_len, "predict: cached_lanczos_root"));
    }

    // Device work.
    const std::string purpose = argument_checks::sizes_purpose(
        "predict", {{"exact_precond_rank", st.exact_precond_rank}, {"lanczos_rank", rank},
                    {"exact_block_cols_override", st.block_cols_override}});
    device::AllocationPurpose sized(purpose);
    NORVANE_ASSIGN_OR_RETURN(GpuContext ctx, at_site(GpuContext::create(0)));
    NORVANE_ASSIGN_OR_RETURN(ErasedJITProvider train_provider,
                             ErasedJITProvider::create(ctx, train_desc.parts));
    NORVANE_ASSIGN_OR_RETURN(
        ErasedJITProvider test_provider,
        prediction_args::test_side_provider(ctx, train_provider, test_desc));

    if (do_update) {
        NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> params_host,
                                 stage(ctx, in.params.get(), sizes.num_params));
        NORVANE_TRY(prediction_args::apply_prediction_state(
            restore_state, train_provider, train_desc.parts, test_provider,
            test_desc ? &test_desc->parts : nullptr, params_host.data(), st));
    }
    NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> x_test,
                             stage_and_upload(ctx, in.test_inputs.get(), test_shape.count));
    const std::int64_t total_start_ns = monotonic_ns();

    solve_residual::SolveLog solves;
    GpuBuffer<float> alpha;
    std::int64_t alpha_ns = 0;
    if (!alpha_cache_used) {
        NORVANE_TRY(at_site(ctx.synchronize()));
        GpuBuffer<float> centred;
        {
            NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> y, stage_and_upload(ctx, weights.get(), n));
            NORVANE_ASSIGN_OR_RETURN(centred,
                                     center_targets_jit(ctx, y.data(), n, st.mean_offset));
        }
        const std::int64_t start = monotonic_ns();
        NORVANE_ASSIGN_OR_RETURN(alpha, compute_alpha_jit(train_provider, ctx, centred.data(), n,
                                                          st.cg_tol, st.max_cg_iter, &solves));
        alpha_ns = monotonic_ns() - start;
    } else {
        NORVANE_TRY(at_site(ctx.synchronize()));
        const std::int64_t start = monotonic_ns();
        NORVANE_ASSIGN_OR_RETURN(alpha, stage_and_upload(ctx, weights.get(), n));
        alpha_ns = monotonic_ns() - start;
    }

    GpuBuffer<float> root;
    std::int64_t love_root_ns = 0;
    bool root_built = false;
    bool root_cache_usable = false;
    if (st.variance_method == kVarianceLove) {
        NORVANE_ASSIGN_OR_RETURN(
            prediction_args::LoveRoot love,
            prediction_args::supplied_or_built_love_root(ctx, supplied_root, train_provider,
                                                         rank, root_len));
        root = std::move(love.root);
        root_cache_usable = love.supplied;
        root_built = !love.supplied;
        love_root_ns = love.ns;
    }

    NORVANE_ASSIGN_OR_RETURN(
        PredictionOutputs outputs,
        predict_from_alpha_jit(train_provider, test_provider, ctx, alpha.data(), x_test.data(), n,
                               n_test, dim, st.noise, st.mean_offset, st.variance_method,
                               st.max_cg_iter, st.cg_tol, st.exact_precond_rank, rank, true,
                               has_test_provider, sizes.materialized, st.block_cols_override,
                               root ? root.data() : nullptr, lanczos_rank_used, root_cache_usable,
                               alpha_ns, total_start_ns, &solves));

    NORVANE_TRY(prediction_dict::require_finite_outputs(outputs, "predict"));
    const std::int64_t output_start_ns = monotonic_ns();
    NORVANE_ASSIGN_OR_RETURN(
        PyRef dict,
        prediction_result_dict(a.numpy(), outputs, seconds(love_root_ns), st.skip_update,
                               alpha_cache_used, false, output_start_ns));
    if (!alpha_cache_used) {
        NORVANE_ASSIGN_OR_RETURN(PyRef values, download(ctx, alpha.data(), n));
        NORVANE_TRY(pr::set_item(dict.get(), "cached_alpha", std::move(values)));
    }
    if (root_built) {
        NORVANE_ASSIGN_OR_RETURN(PyRef values, download(ctx, root.data(), root_len));
        NORVANE_TRY(pr::set_item(dict.get(), "cached_lanczos_root", std::move(values)));
    }
    NORVANE_TRY(warn_short_solves(solves, "predict", solve_residual::kPredictionRemedy));
    return dict;
}

}  // namespace

Result<PyRef> predict_python(PyObject* args_tuple) {
    return guarded<&predict_call>(args_tuple);
}

}  // namespace norvane::kernels::jit::jit_engine_bindings
