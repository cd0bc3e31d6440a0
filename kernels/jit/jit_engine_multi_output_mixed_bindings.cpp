// Multi-output module bindings, mixed half (see jit_engine_multi_output_bindings.cpp).
#include "kernels/jit/jit_engine_multi_output_bindings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/context.h"
#include "kernels/categorical_state.h"
#include "kernels/jit/argument_checks.h"
#include "kernels/jit/binding_args.h"
#include "kernels/jit/binding_transfers.h"
#include "kernels/jit/categorical_args.h"
#include "kernels/jit/erased_provider.h"
#include "kernels/jit/jit_categorical_params.h"
#include "kernels/jit/jit_engine_binding_helpers.h"
#include "kernels/jit/jit_multi_output_mixed.h"
#include "kernels/jit/mixed_kronecker_view.h"
#include "kernels/jit/mixed_variance.h"
#include "kernels/jit/multi_output_binding_helpers.h"
#include "kernels/jit/provider_from_info.h"
#include "kernels/jit/provider_state_guard.h"
#include "kernels/jit/py_result.h"
#include "kernels/jit/py_status.h"
#include "kernels/jit/py_values.h"
#include "kernels/jit/training_console.h"
#include "kernels/kronecker_direct_provider.h"

namespace norvane::kernels::jit::jit_engine_bindings {

namespace {

namespace h = jit_engine_binding_helpers;
namespace pr = py_result;
namespace mo = multi_output_binding_helpers;
using binding_args::ArrayArgs;
using binding_args::CallArgs;
using binding_args::MatrixShape;
using binding_args::require_finite;
using binding_args::Reshape;
using binding_args::ValueBound;
using binding_transfers::as_count;
using binding_transfers::at_site;
using binding_transfers::stage;
using categorical_args::CategoricalInputs;
using device::GpuBuffer;
using device::GpuContext;
using device::HostStagingBuffer;
using MixedKronecker =
    kronecker_direct_provider::KroneckerDirectProvider<MixedKroneckerBaseProviderView>;

constexpr std::string_view kTrain = "train_multi_output_mixed";
constexpr std::string_view kPredict = "predict_multi_output_mixed";
constexpr std::string_view kSample = "sample_multi_output_mixed_pathwise";

// The positional arguments' names, in order: a failed conversion names the
// argument and its position.
constexpr std::string_view kTrainNames[] = {
    "provider_info", "train_targets", "initial_params", "initial_noise_per_task",
    "initial_outputscale", "initial_mean_per_task", "num_tasks", "categorical_codes",
    "categorical_spec", "initial_cat_params", "max_iter", "lr", "task_rank", "verbose",
    "num_probes", "max_cg_iter", "cg_tol", "precond_rank", "precond_method",
    "precond_rebuild_threshold", "training_route_code", "max_tridiag_iter",
    "early_stop_patience", "early_stop_tol", "use_cosine_lr", "progress_callback",
    "progress_interval"};
constexpr std::string_view kPredictNames[] = {
    "provider_info", "latent_weights", "mixing_matrix", "latent_scales", "test_inputs",
    "kernel_params", "shared_noise", "categorical_codes", "test_categorical_codes",
    "categorical_params", "categorical_spec", "variance_method", "max_cg_iter", "cg_tol",
    "reserved_integer", "lanczos_rank_override", "training_route_code"};
constexpr std::string_view kSampleNames[] = {
    "provider_info", "pathwise_rhs", "task_matrix", "test_inputs", "kernel_params", "task_noise",
    "categorical_codes", "test_categorical_codes", "categorical_params", "categorical_spec",
    "max_cg_iter", "cg_tol", "training_route_code"};
constexpr binding_args::CallForm kTrainForm{
    kTrain, kTrainNames, 24, 27,
    "train_multi_output_mixed() expects 24 to 27 positional arguments"};
constexpr binding_args::CallForm kPredictForm{
    kPredict, kPredictNames, 11, 17,
    "predict_multi_output_mixed() expects 11-17 positional arguments"};
constexpr binding_args::CallForm kSampleForm{
    kSample, kSampleNames, 10, 13,
    "sample_multi_output_mixed_pathwise() expects 10-13 positional arguments"};

Status refuse(std::string_view function, const std::string& what) {
    return Status::error(std::string(function) + ": " + what);
}

// The state over n training points with the codes uploaded; with `constrain`
// the raw parameters are constrained and the correlation matrices computed
// (training does that itself). Also returns the staged raw values.
Result<CategoricalCorrelationState> build_state(GpuContext& ctx, const CategoricalInputs& c,
                                                std::int64_t n, bool constrain,
                                                std::vector<float>& raw) {
    NORVANE_ASSIGN_OR_RETURN(auto state, at_site(CategoricalCorrelationState::create(
                                             ctx, c.spec.levels, c.spec.kernel_types, n)));
    NORVANE_ASSIGN_OR_RETURN(auto codes,
                             at_site(categorical_args::stage_codes(ctx, c.train_codes)));
    if (c.num_cat_vars > 0) NORVANE_TRY(at_site(state.upload_categorical_data(codes)));
    NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> staged,
                             stage(ctx, c.raw_params.get(), c.total_cat_params));
    raw.assign(staged.data(), staged.data() + c.total_cat_params);
    if (constrain && c.total_cat_params > 0) {
        for (std::int64_t p = 0; p < c.total_cat_params; ++p)
            staged.data()[p] = jit_categorical_params::constrained_cat_param(state, raw, p);
        NORVANE_TRY(at_site(state.update_correlation_matrices(staged.data())));
    }
    return state;
}

// The test points' codes, variable-major, on the host and the device.
struct TestCodes {
    HostStagingBuffer<std::int32_t> host;
    GpuBuffer<std::int32_t> device;
};

Result<TestCodes> upload_test_codes(GpuContext& ctx, const CategoricalInputs& cat) {
    TestCodes codes;
    NORVANE_ASSIGN_OR_RETURN(codes.host,
                             at_site(categorical_args::stage_codes(ctx, cat.test_codes)));
    NORVANE_ASSIGN_OR_RETURN(codes.device, at_site(ctx.alloc<std::int32_t>(codes.host.size())));
    NORVANE_TRY(
        at_site(ctx.copy_to_device(codes.device.data(), codes.host.data(), codes.host.size())));
    NORVANE_TRY(at_site(ctx.synchronize()));
    return codes;
}

// The provider description with the mixed key set, whose n must be that of
// the training array `what` (n rows), and then the categorical side
// (arguments `at`), whose codes must have as many rows.
struct MixedSide {
    CategoricalInputs cat;
    ProviderDescription desc;
};

Result<MixedSide> read_mixed_side(const CallArgs& a,
                                  const categorical_args::CategoricalPositions& at,
                                  const binding_args::MatrixShape& shape, std::int64_t n_test,
                                  std::string_view function, std::string_view what) {
    MixedSide side;
    const std::int64_t n = shape.rows;
    NORVANE_ASSIGN_OR_RETURN(side.desc, read_provider_description(a.at(0), ProviderReader::mixed));
    NORVANE_TRY(mo::require_described_rows(shape, side.desc.parts.n, function, what));
    NORVANE_ASSIGN_OR_RETURN(side.cat,
                             categorical_args::read_categorical(a, at, n, n_test, function));
    return side;
}

// A prediction's or sample's (n, T) training-side matrix `what` at argument 1
// (one row per training point, one column per task: at least one of each),
// its test inputs at `test_at`, then its mixed side.
struct MixedTaskSide : MixedSide {
    MatrixShape train, test;
};

Result<MixedTaskSide> read_mixed_task_side(const CallArgs& a, std::string_view what,
                                           Py_ssize_t test_at,
                                           const categorical_args::CategoricalPositions& at,
                                           std::string_view function) {
    MixedTaskSide s;
    NORVANE_ASSIGN_OR_RETURN(s.train, a.arrays().matrix(1, what));
    if (s.train.rows < 1 || s.train.cols < 1)
        return refuse(function, std::string(what) +
                                    " must have at least one row and one column (one per task)");
    NORVANE_ASSIGN_OR_RETURN(s.test, a.arrays().test_inputs(a.at(0), test_at));
    NORVANE_ASSIGN_OR_RETURN(static_cast<MixedSide&>(s),
                             read_mixed_side(a, at, s.train, s.test.rows, function, what));
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// train_multi_output_mixed

namespace {

Result<PyRef> train_multi_output_mixed_call(PyObject* args_tuple,
                                            ProviderStateGuard& restore_state) {
    NORVANE_ASSIGN_OR_RETURN(const CallArgs a, binding_args::open_call(args_tuple, kTrainForm));
    const ArrayArgs& arrays = a.arrays();
    NORVANE_ASSIGN_OR_RETURN(const mo::TrainSettings t,
                             mo::read_train_settings(a, mo::TrainPositions{.outputscale = 4,
                                                                           .num_tasks = 6,
                                                                           .solver = 10,
                                                                           .route = 20,
                                                                           .stopping = 21,
                                                                           .callback = 25}));
    NORVANE_TRY(mo::check_train_settings(t, kTrain));
    const std::int64_t T = t.num_tasks;

    NORVANE_ASSIGN_OR_RETURN(MatrixShape target_shape, arrays.matrix(1, "train_targets"));
    const std::int64_t n = target_shape.rows;
    if (n < 1) return refuse(kTrain, "train_targets must have at least one row");
    NORVANE_TRY(mo::require_task_columns(target_shape, T, kTrain, "train_targets"));
    NORVANE_ASSIGN_OR_RETURN(
        MixedSide side, read_mixed_side(a, {7, -1, 8, 9, "initial_cat_params"}, target_shape, 0,
                                        kTrain, "train_targets"));
    auto& [cat, desc] = side;
    const std::int64_t P = desc.parts.num_gradient_params;
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t nt,
                             argument_checks::training_size(n, T, t.num_probes, kTrain));
    NORVANE_ASSIGN_OR_RETURN(
        PyRef targets,
        arrays.floats(1, "train_targets", binding_args::matrix_form(n, T, "n", "num_tasks"),
                      Reshape::ravel, nt, "n * num_tasks"));
    NORVANE_ASSIGN_OR_RETURN(PyRef params, arrays.parameters(2, "initial_params", Reshape::flatten,
                                                             P, ValueBound::positive));
    // The learned noise starts from these values: 0 would start it at the
    // clamp, from which it does not recover.
    NORVANE_ASSIGN_OR_RETURN(
        PyRef noise,
        arrays.floats(3, "initial_noise_per_task", binding_args::vector_form(T, "num_tasks"),
                      Reshape::flatten, T, "num_tasks", ValueBound::positive));
    NORVANE_ASSIGN_OR_RETURN(PyRef mean, arrays.floats(5, "initial_mean_per_task",
                                                       binding_args::vector_form(T, "num_tasks"),
                                                       Reshape::flatten, T, "num_tasks"));

    // What can be built, before anything is allocated: the preconditioner
    // factors the whole nT x nT operator. The result reports the settings as
    // given.
    NORVANE_ASSIGN_OR_RETURN(
        const std::int64_t precond_rank,
        argument_checks::buildable_rank(t.precond_rank, nt, kTrain, "precond_rank"));
    const std::int64_t max_tridiag_iter =
        argument_checks::buildable_tridiag_steps(t.max_tridiag_iter, t.max_cg_iter, nt);

    // Device work.
    const std::string purpose = argument_checks::sizes_purpose(
        kTrain, {{"num_probes", t.num_probes}, {"precond_rank", t.precond_rank},
                 {"max_tridiag_iter", t.max_tridiag_iter}});
    device::AllocationPurpose sized(purpose);
    NORVANE_ASSIGN_OR_RETURN(GpuContext ctx, at_site(GpuContext::create(0)));
    NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> targets_host,
                             mo::stage_task_major(ctx, targets.get(), n, T));
    NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> params_host, stage(ctx, params.get(), P));
    NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> noise_host, stage(ctx, noise.get(), T));
    NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> mean_host, stage(ctx, mean.get(), T));
    NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> targets_dev,
                             binding_transfers::upload(ctx, targets_host, nt));

    std::vector<float> raw_cat;
    NORVANE_ASSIGN_OR_RETURN(CategoricalCorrelationState state,
                             build_state(ctx, cat, n, false, raw_cat));
    NORVANE_ASSIGN_OR_RETURN(ErasedJITProvider provider,
                             ErasedJITProvider::create(ctx, desc.parts));
    NORVANE_TRY(restore_state.record(desc.parts, params_host.data()));
    // The loop keeps the object's noise at 0; the object gets its own back on
    // every exit.
    restore_state.hold_noise(provider);

    NORVANE_ASSIGN_OR_RETURN(
        const jit_multi_output_mixed::MixedMultiOutputJITResult r,
        jit_multi_output_mixed::train_multi_output_mixed_jit(
            std::move(provider), std::move(state), ctx, targets_dev.data(), n, T, P,
            params_host.data(), noise_host.data(), t.initial_outputscale, mean_host.data(),
            raw_cat.data(), cat.total_cat_params, t.max_iter, t.lr, t.task_rank, t.num_probes,
            t.max_cg_iter, max_tridiag_iter, t.cg_tol, precond_rank, t.precond_method,
            t.precond_rebuild_threshold, t.use_cosine_lr, t.early_stop_patience, t.early_stop_tol,
            t.verbose, t.route_code == 1, t.progress_callback, t.progress_interval,
            t.has_callback));

    NORVANE_ASSIGN_OR_RETURN(PyRef dict, pr::new_dict());
    PyObject* d = dict.get();
    NORVANE_TRY(mo::set_training_summary(d, t, r, t.route_code));
    NORVANE_TRY(pr::set_item(d, "cg_iterations_history", pr::int_list(r.cg_iterations_history)));
    NORVANE_TRY(
        pr::set_item(d, "nll_history", pr::float_list(r.nll_history, r.nll_history.size())));
    NORVANE_TRY(pr::set_item(d, "params", pr::float_list(r.params, as_count(r.num_params))));
    NORVANE_ASSIGN_OR_RETURN(PyRef cat_params, pr::float32_array(a.numpy(), r.cat_params));
    NORVANE_TRY(pr::set_item(d, "cat_params", std::move(cat_params)));
    NORVANE_TRY(mo::set_task_model(d, a.numpy(), r, T));
    jit_training::note_capped_solves(t.verbose, r, t.max_cg_iter);
    return dict;
}

}  // namespace

Result<PyRef> train_multi_output_mixed_python(PyObject* args_tuple) {
    return guarded<&train_multi_output_mixed_call>(args_tuple);
}

// ---------------------------------------------------------------------------
// predict_multi_output_mixed

namespace {

Result<PyRef> predict_multi_output_mixed_call(PyObject* args_tuple,
                                              ProviderStateGuard& restore_state) {
    NORVANE_ASSIGN_OR_RETURN(const CallArgs a, binding_args::open_call(args_tuple, kPredictForm));
    const ArrayArgs& arrays = a.arrays();
    PyObject* info = a.at(0);
    float shared_noise = 0.0f, cg_tol = 0.01f;
    // reserved: must convert, not used.
    std::int64_t method = 0, max_cg_iter = 100, reserved = 0, rank_override = 0, route_code = 0;
    NORVANE_TRY(a.read({{6, &shared_noise}, {11, &method}, {12, &max_cg_iter}, {13, &cg_tol},
                        {14, &reserved}, {15, &rank_override}, {16, &route_code}}));
    NORVANE_TRY(argument_checks::require_public_route(route_code, a.label(16)));
    NORVANE_TRY(binding_args::require_finite_non_negative(
        shared_noise, "predict_multi_output_mixed: shared_noise"));
    NORVANE_TRY(require_finite(cg_tol, "predict_multi_output_mixed: cg_tol"));
    // Every variance method may solve (LOVE falls back to exact solves): with
    // no CG step a variance would be the prior's.
    if (method != 0)
        NORVANE_TRY(argument_checks::require_at_least(max_cg_iter, 1, kPredict, "max_cg_iter"));
    NORVANE_ASSIGN_OR_RETURN(const bool is_ard, h::_info_bool(info, "is_ard"));
    const std::int64_t rank = rank_override >= 1 ? rank_override
                              : route_code == 1  ? (is_ard ? 300 : 100)
                                                 : 200;

    NORVANE_ASSIGN_OR_RETURN(const MixedTaskSide side,
                             read_mixed_task_side(a, "latent_weights", 4,
                                                  {7, 8, 10, 9, "categorical_params"}, kPredict));
    const auto& [cat, desc] = static_cast<const MixedSide&>(side);
    const std::int64_t n = side.train.rows, T = side.train.cols;
    const std::int64_t n_test = side.test.rows, dim = side.test.cols;
    NORVANE_ASSIGN_OR_RETURN(
        const mo::LatentArgs latent,
        mo::read_latent_args(arrays, n, T, side.test, desc.parts.num_gradient_params, kPredict));

    // Device work.
    const std::string purpose = argument_checks::sizes_purpose(
        kPredict, {{"lanczos_rank", argument_checks::lanczos_rank_within(rank, n)}});
    device::AllocationPurpose sized(purpose);
    NORVANE_ASSIGN_OR_RETURN(GpuContext ctx, at_site(GpuContext::create(0)));
    std::vector<float> raw_cat;
    NORVANE_ASSIGN_OR_RETURN(CategoricalCorrelationState state,
                             build_state(ctx, cat, n, true, raw_cat));
    NORVANE_ASSIGN_OR_RETURN(const mo::LatentHost host, mo::stage_latent(ctx, latent));
    const float* x_test = host.x_test.data();
    NORVANE_ASSIGN_OR_RETURN(const TestCodes test_codes, upload_test_codes(ctx, cat));

    NORVANE_ASSIGN_OR_RETURN(ErasedJITProvider provider,
                             ErasedJITProvider::create(ctx, desc.parts));
    // The noise is the call's own: every exit hands the object its noise back,
    // and a failed call also puts the hyperparameters back.
    NORVANE_TRY(
        restore_state.load(provider, desc.parts, host.params.data(), shared_noise, true));
    NORVANE_ASSIGN_OR_RETURN(MixedKroneckerBaseProviderView view,
                             MixedKroneckerBaseProviderView::create(std::move(provider), state));

    solve_residual::SolveLog solves;
    // Variances of all test points in one call, or point by point.
    auto variances_at_once = [&](std::int64_t m, float* out) -> Status {
        NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> v,
                                 jit_multi_output_mixed::predict_variance_mixed_jit(
                                     view, ctx, x_test, test_codes.device.data(), n, n_test, dim,
                                     m, max_cg_iter, cg_tol, rank, route_code == 1, &solves));
        NORVANE_TRY(at_site(ctx.copy_to_host(out, v.data(), as_count(n_test))));
        return at_site(ctx.synchronize());
    };
    auto variances_point_by_point = [&](float* out) -> Status {
        const std::int64_t V = cat.num_cat_vars;
        NORVANE_ASSIGN_OR_RETURN(
            auto point_codes,
            at_site(ctx.alloc<std::int32_t>(as_count(std::max<std::int64_t>(V, 1)))));
        NORVANE_ASSIGN_OR_RETURN(
            auto point_codes_host,
            at_site(ctx.alloc_host<std::int32_t>(as_count(std::max<std::int64_t>(V, 1)))));
        NORVANE_TRY(at_site(ctx.synchronize()));
        for (std::int64_t j = 0; j < n_test; ++j) {
            for (std::int64_t v = 0; v < V; ++v)
                point_codes_host.data()[v] = test_codes.host.data()[v * n_test + j];
            NORVANE_TRY(at_site(
                ctx.copy_to_device(point_codes.data(), point_codes_host.data(), as_count(V))));
            NORVANE_TRY(at_site(ctx.synchronize()));
            NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> v,
                                     jit_multi_output_mixed::predict_variance_mixed_jit(
                                         view, ctx, x_test + j * dim, point_codes.data(), n, 1,
                                         dim, 2, max_cg_iter, cg_tol, rank, route_code == 1,
                                         &solves, j));
            NORVANE_TRY(at_site(ctx.copy_to_host(out + j, v.data(), 1)));
            NORVANE_TRY(at_site(ctx.synchronize()));
        }
        return {};
    };

    auto cross = [&](float* c, const float* w) {
        return view.base().mixed_cross_matvec(c, x_test, w, test_codes.device.data(),
                                              view.cat_codes(), view.corr_matrices(),
                                              view.corr_offsets(), view.level_counts(),
                                              cat.num_cat_vars, n_test, 1);
    };
    auto variance = [&](float noise, float* v) -> Status {
        view.base().update_noise(noise);
        if (method == 2) return variances_point_by_point(v);
        NORVANE_TRY(variances_at_once(method, v));
        // LOVE falls back to exact solves, point by point, where it gave a
        // value that is no number.
        if (method == 1 && !std::all_of(v, v + n_test, [](float x) { return std::isfinite(x); }))
            return variances_point_by_point(v);
        return {};
    };
    const bool want_variance = method != 0;
    NORVANE_ASSIGN_OR_RETURN(
        const mo::DirectionSums sums,
        mo::sum_directions(ctx, latent, host, want_variance, shared_noise, cross, variance));
    NORVANE_ASSIGN_OR_RETURN(
        PyRef result,
        mo::directions_dict(kPredict, a.numpy(), sums, n_test, T, want_variance, std::nullopt));
    NORVANE_TRY(warn_short_solves(solves, kPredict, solve_residual::kPredictionRemedy));
    return result;
}

}  // namespace

Result<PyRef> predict_multi_output_mixed_python(PyObject* args_tuple) {
    return guarded<&predict_multi_output_mixed_call>(args_tuple);
}

// ---------------------------------------------------------------------------
// sample_multi_output_mixed_pathwise

namespace {

Result<PyRef> sample_multi_output_mixed_pathwise_call(PyObject* args_tuple,
                                                      ProviderStateGuard& restore_state) {
    NORVANE_ASSIGN_OR_RETURN(const CallArgs a, binding_args::open_call(args_tuple, kSampleForm));
    const ArrayArgs& arrays = a.arrays();
    std::int64_t max_cg_iter = 100, route_code = 0;
    float cg_tol = 0.01f;
    NORVANE_TRY(a.read({{10, &max_cg_iter}, {11, &cg_tol}, {12, &route_code}}));
    NORVANE_TRY(argument_checks::require_public_route(route_code, a.label(12)));
    // tol <= 0 runs to the iteration limit, max_cg_iter <= 0 gives a zero
    // correction; only a tolerance that is no number is refused.
    NORVANE_TRY(require_finite(cg_tol, "sample_multi_output_mixed_pathwise: cg_tol"));

    NORVANE_ASSIGN_OR_RETURN(
        const MixedTaskSide side,
        read_mixed_task_side(a, "pathwise_rhs", 3, {6, 7, 9, 8, "categorical_params"}, kSample));
    const auto& [cat, desc] = static_cast<const MixedSide&>(side);
    const std::int64_t n = side.train.rows, T = side.train.cols, n_test = side.test.rows;
    NORVANE_ASSIGN_OR_RETURN(
        const mo::SampleArgs sample,
        mo::read_sample_args(arrays, n, T, side.test, desc.parts.num_gradient_params, kSample));
    const std::int64_t nt = n * T;
    const std::int64_t out_count = n_test * T;

    // Device work.
    const std::string purpose =
        argument_checks::sizes_purpose(kSample, {{"n", n}, {"tasks", T}, {"n_test", n_test}});
    device::AllocationPurpose sized(purpose);
    NORVANE_ASSIGN_OR_RETURN(GpuContext ctx, at_site(GpuContext::create(0)));
    std::vector<float> raw_cat;
    NORVANE_ASSIGN_OR_RETURN(CategoricalCorrelationState state,
                             build_state(ctx, cat, n, true, raw_cat));
    NORVANE_ASSIGN_OR_RETURN(mo::SampleHost host, mo::stage_sample(ctx, sample));
    NORVANE_ASSIGN_OR_RETURN(const TestCodes test_codes, upload_test_codes(ctx, cat));

    NORVANE_ASSIGN_OR_RETURN(ErasedJITProvider provider,
                             ErasedJITProvider::create(ctx, desc.parts));
    // The noise is the call's own: every exit hands the object its noise back,
    // and a failed call also puts the hyperparameters back.
    // The operator adds the task noise; the data kernel carries none.
    NORVANE_TRY(
        restore_state.load(provider, desc.parts, host.params.data(), 0.0f, true));
    // The correlations have a unit diagonal: the mixed kernel's diagonal is
    // the continuous kernel's.
    NORVANE_TRY(mo::require_solvable_sample(provider, ctx, host, n, T, kSample));
    NORVANE_ASSIGN_OR_RETURN(MixedKroneckerBaseProviderView view,
                             MixedKroneckerBaseProviderView::create(provider.clone(), state));
    if (route_code == 1) NORVANE_TRY(view.materialize());

    solve_residual::SolveLog solves;
    GpuBuffer<float> c_dev;
    {
        NORVANE_ASSIGN_OR_RETURN(MixedKronecker op,
                                 MixedKronecker::create(std::move(view), ctx, T, 1.0f,
                                                        host.task_matrix, host.task_noise));
        NORVANE_ASSIGN_OR_RETURN(
            GpuBuffer<float> alpha,
            mo::pathwise_solve(op, ctx, host, nt, max_cg_iter, cg_tol, kSample, solves));
        if (route_code == 1) NORVANE_TRY(op.base().materialize());
        NORVANE_ASSIGN_OR_RETURN(c_dev, at_site(ctx.alloc<float>(as_count(out_count))));
        NORVANE_TRY(at_site(ctx.synchronize()));
        // C: one column of n_test values per task, C[s * n_test + j].
        NORVANE_TRY(op.base().base().mixed_cross_matvec(
            c_dev.data(), host.x_test.data(), alpha.data(), test_codes.device.data(),
            state.codes_device.data(), state.corr_device.data(), state.offsets_device.data(),
            state.levels_device.data(), cat.num_cat_vars, n_test, T));
    }
    NORVANE_ASSIGN_OR_RETURN(
        PyRef result,
        mo::pathwise_correction(ctx, host.task_matrix.data(), c_dev.data(), n_test, T, kSample));
    NORVANE_TRY(warn_short_solves(solves, kSample, solve_residual::kSamplerRemedy));
    return result;
}

}  // namespace

Result<PyRef> sample_multi_output_mixed_pathwise_python(PyObject* args_tuple) {
    return guarded<&sample_multi_output_mixed_pathwise_call>(args_tuple);
}

}  // namespace norvane::kernels::jit::jit_engine_bindings
