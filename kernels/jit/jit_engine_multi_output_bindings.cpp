#include "kernels/jit/jit_engine_multi_output_bindings.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/context.h"
#include "kernels/jit/argument_checks.h"
#include "kernels/jit/binding_args.h"
#include "kernels/jit/binding_transfers.h"
#include "kernels/jit/erased_provider.h"
#include "kernels/jit/fused_kronecker_provider.h"
#include "kernels/jit/jit_engine_binding_helpers.h"
#include "kernels/jit/jit_multi_output.h"
#include "kernels/jit/jit_prediction.h"
#include "kernels/jit/multi_output_binding_helpers.h"
#include "kernels/jit/prediction_args.h"
#include "kernels/jit/provider_from_info.h"
#include "kernels/jit/provider_state_guard.h"
#include "kernels/jit/py_result.h"
#include "kernels/jit/py_status.h"
#include "kernels/jit/py_values.h"
#include "kernels/jit/training_console.h"

namespace norvane::kernels::jit::jit_engine_bindings {

namespace {

namespace h = jit_engine_binding_helpers;
namespace pr = py_result;
namespace mo = multi_output_binding_helpers;
using binding_args::ArrayArgs;
using binding_args::CallArgs;
using binding_args::MatrixShape;
using binding_args::require_finite_non_negative;
using binding_args::Reshape;
using binding_args::ValueBound;
using binding_transfers::as_count;
using binding_transfers::at_site;
using binding_transfers::stage;
using device::GpuBuffer;
using device::GpuContext;
using device::HostStagingBuffer;

// The positional arguments' names, in order: a failed conversion names the
// argument and its position.
constexpr std::string_view kTrainNames[] = {
    "provider_info", "train_targets", "initial_params", "trainable_mask",
    "initial_noise_per_task", "initial_outputscale", "initial_mean_per_task", "num_tasks",
    "max_iter", "lr", "task_rank", "verbose", "num_probes", "max_cg_iter", "cg_tol",
    "precond_rank", "precond_method", "precond_rebuild_threshold", "max_tridiag_iter",
    "early_stop_patience", "early_stop_tol", "use_cosine_lr", "observation_noise",
    "progress_callback", "progress_interval"};
constexpr std::string_view kPredictNames[] = {
    "provider_info", "latent_weights", "mixing_matrix", "latent_scales", "test_inputs",
    "kernel_params", "shared_noise", "variance_method", "max_cg_iter", "cg_tol",
    "exact_precond_rank", "lanczos_rank_override"};
constexpr std::string_view kSampleNames[] = {
    "provider_info", "pathwise_rhs", "task_matrix", "test_inputs", "kernel_params", "task_noise",
    "max_cg_iter", "cg_tol"};
constexpr std::string_view kTrain = "train_multi_output", kPredict = "predict_multi_output",
                           kSample = "sample_multi_output_pathwise";
constexpr binding_args::CallForm kTrainForm{
    kTrain, kTrainNames, 21, 25, "train_multi_output() expects 21 to 25 positional arguments"};
constexpr binding_args::CallForm kPredictForm{
    kPredict, kPredictNames, 8, 12, "predict_multi_output() expects 8-12 positional arguments"};
constexpr binding_args::CallForm kSampleForm{
    kSample, kSampleNames, 6, 8, "sample_multi_output_pathwise() expects 6-8 positional arguments"};

// ---------------------------------------------------------------------------
// Argument checks shared by the three bindings. Each message starts with the
// function's name.

// The description's n of training points, which must be at least 1.
Result<std::int64_t> training_points(const ProviderDescription& desc, std::string_view function) {
    NORVANE_TRY(argument_checks::require_at_least(desc.parts.n, 1, function,
                                                  "the provider description's n"));
    return desc.parts.n;
}

// The columns of the (n, T) array at `index`, whose n must be the
// description's n.
Result<std::int64_t> tasks_of_training_matrix(const ArrayArgs& arrays, Py_ssize_t index,
                                              std::int64_t n, std::string_view function,
                                              std::string_view what) {
    NORVANE_ASSIGN_OR_RETURN(MatrixShape shape, arrays.matrix(index, what));
    NORVANE_TRY(mo::require_described_rows(shape, n, function, what));
    return shape.cols;
}

// ---------------------------------------------------------------------------
// predict_multi_output

struct PredictMultiOutputArgs {
    float shared_noise = 0.0f;
    std::int64_t variance_method = 0;
    std::int64_t max_cg_iter = 100;
    float cg_tol = 0.01f;
    std::int64_t exact_precond_rank = 10;
    std::int64_t lanczos_rank_override = 0;
};

Status check_predict_settings(const PredictMultiOutputArgs& s) {
    NORVANE_TRY(require_finite_non_negative(s.shared_noise, "predict_multi_output: shared_noise"));
    const bool exact = s.variance_method != 0 && s.variance_method != 1;
    if (exact) {
        if (s.max_cg_iter < 1)
            return Status::error(
                "predict_multi_output: max_cg_iter must be at least 1 for exact variances, got " +
                std::to_string(s.max_cg_iter));
        NORVANE_TRY(require_finite_non_negative(s.cg_tol, "predict_multi_output: cg_tol"));
    }
    return Status();
}

}  // namespace

namespace {

Result<PyRef> predict_multi_output_call(PyObject* args_tuple, ProviderStateGuard& restore_state) {
    NORVANE_ASSIGN_OR_RETURN(const CallArgs a, binding_args::open_call(args_tuple, kPredictForm));
    const ArrayArgs& arrays = a.arrays();

    PyObject* info = a.at(0);
    PredictMultiOutputArgs s;
    NORVANE_TRY(a.read({{6, &s.shared_noise}, {7, &s.variance_method}, {8, &s.max_cg_iter},
                        {9, &s.cg_tol}, {10, &s.exact_precond_rank},
                        {11, &s.lanczos_rank_override}}));
    NORVANE_TRY(check_predict_settings(s));

    // The description, the shapes and every array are read and checked before
    // any device work.
    NORVANE_ASSIGN_OR_RETURN(ProviderDescription desc,
                             read_provider_description(info, ProviderReader::multi_output));
    desc.parts.kronecker_forward_matvec = nullptr;
    desc.parts.kronecker_gradient_matvec = nullptr;
    // Without the routine the mean would be read from a block nothing wrote.
    if (desc.parts.cross_matvec == nullptr)
        return Status::error(
            "predict_multi_output: the provider description has no 'cross_matvec'; the "
            "predictive mean needs the cross-covariance product");
    const bool want_variance = s.variance_method != 0;
    // A requested variance is computed or refused, never dropped.
    if (want_variance && desc.parts.extract_diagonal_test == nullptr)
        return Status::error(
            "predict_multi_output: variance_method " + std::to_string(s.variance_method) +
            " asks for variances, which need 'extract_diagonal_test' in the provider "
            "description (pass variance_method 0 for the mean alone)");
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t n, training_points(desc, kPredict));
    const std::int64_t num_params = desc.parts.num_gradient_params;
    NORVANE_ASSIGN_OR_RETURN(std::int64_t rank, h::_resolve_exact_predict_lanczos_rank(
                                                    info, s.lanczos_rank_override, false, false));
    rank = argument_checks::lanczos_rank_within(rank, n);
    if (s.variance_method == 1)
        NORVANE_TRY(prediction_args::check_love_root_fits(n, rank, kPredict));

    NORVANE_ASSIGN_OR_RETURN(const std::int64_t T, tasks_of_training_matrix(
                                                       arrays, 1, n, kPredict, "latent_weights"));
    NORVANE_ASSIGN_OR_RETURN(const MatrixShape test_shape, arrays.test_inputs(info, 4));
    NORVANE_ASSIGN_OR_RETURN(const mo::LatentArgs latent,
                             mo::read_latent_args(arrays, n, T, test_shape, num_params, kPredict));
    const std::int64_t n_test = latent.n_test;

    // Device work.
    const std::string purpose = argument_checks::sizes_purpose(
        kPredict, {{"exact_precond_rank", s.exact_precond_rank}, {"lanczos_rank", rank}});
    device::AllocationPurpose sized(purpose);
    NORVANE_ASSIGN_OR_RETURN(GpuContext ctx, at_site(GpuContext::create(0)));
    NORVANE_ASSIGN_OR_RETURN(const mo::LatentHost host, mo::stage_latent(ctx, latent));
    const float* x_test = host.x_test.data();

    NORVANE_ASSIGN_OR_RETURN(ErasedJITProvider provider,
                             ErasedJITProvider::create(ctx, desc.parts));
    // The noise is the call's own: every exit hands the object its noise back,
    // and a failed call also puts the hyperparameters back.
    NORVANE_TRY(
        restore_state.load(provider, desc.parts, host.params.data(), s.shared_noise, true));

    solve_residual::SolveLog solves;
    auto cross = [&](float* c, const float* w) {
        return provider.cross_matvec(c, x_test, w, n_test, 1);
    };
    auto variance = [&](float noise, float* v) -> Status {
        provider.update_noise(noise);
        GpuBuffer<float> v_t;
        if (s.variance_method == 1) {
            NORVANE_ASSIGN_OR_RETURN(v_t, predict_variance_love_jit(provider, provider, false, ctx,
                                                                    x_test, n, n_test, rank));
        } else {
            std::int64_t block_cols = 0;
            std::int64_t cross_mode = 0;
            NORVANE_ASSIGN_OR_RETURN(
                v_t, predict_variance_exact_jit(
                         provider, provider, false, ctx, x_test, n, n_test, latent.dim,
                         s.max_cg_iter, s.cg_tol, s.exact_precond_rank, s.exact_precond_rank > 0,
                         false, 0, &block_cols, &cross_mode, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, &solves));
        }
        NORVANE_TRY(at_site(ctx.copy_to_host(v, v_t.data(), as_count(n_test))));
        return at_site(ctx.synchronize());
    };
    NORVANE_ASSIGN_OR_RETURN(
        const mo::DirectionSums sums,
        mo::sum_directions(ctx, latent, host, want_variance, s.shared_noise, cross, variance));
    NORVANE_ASSIGN_OR_RETURN(
        PyRef result,
        mo::directions_dict(kPredict, a.numpy(), sums, n_test, T, want_variance, rank));
    NORVANE_TRY(warn_short_solves(solves, kPredict, solve_residual::kPredictionRemedy));
    return result;
}

}  // namespace

Result<PyRef> predict_multi_output_python(PyObject* args_tuple) {
    return guarded<&predict_multi_output_call>(args_tuple);
}

// ---------------------------------------------------------------------------
// sample_multi_output_pathwise

namespace {

Result<PyRef> sample_multi_output_pathwise_call(PyObject* args_tuple,
                                                ProviderStateGuard& restore_state) {
    NORVANE_ASSIGN_OR_RETURN(const CallArgs a, binding_args::open_call(args_tuple, kSampleForm));
    const ArrayArgs& arrays = a.arrays();

    PyObject* info = a.at(0);
    std::int64_t max_cg_iter = 100;
    float cg_tol = 0.01f;
    NORVANE_TRY(a.read({{6, &max_cg_iter}, {7, &cg_tol}}));
    // tol <= 0 runs to the iteration limit, max_cg_iter <= 0 gives a zero
    // correction; only a tolerance that is no number is refused.
    NORVANE_TRY(binding_args::require_finite(cg_tol, "sample_multi_output_pathwise: cg_tol"));

    NORVANE_ASSIGN_OR_RETURN(ProviderDescription desc,
                             read_provider_description(info, ProviderReader::multi_output));
    if (desc.parts.cross_matvec == nullptr)
        return Status::error("sample_multi_output_pathwise() requires cross_matvec support");
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t n, training_points(desc, kSample));
    const std::int64_t num_params = desc.parts.num_gradient_params;
    NORVANE_ASSIGN_OR_RETURN(std::int64_t T,
                             tasks_of_training_matrix(arrays, 1, n, kSample, "pathwise_rhs"));
    if (T < 1)
        return Status::error(
            "sample_multi_output_pathwise: pathwise_rhs must have at least one "
            "column (one per task)");
    NORVANE_ASSIGN_OR_RETURN(const MatrixShape test_shape, arrays.test_inputs(info, 3));
    NORVANE_ASSIGN_OR_RETURN(const mo::SampleArgs sample,
                             mo::read_sample_args(arrays, n, T, test_shape, num_params, kSample));
    const std::int64_t n_test = sample.n_test;
    const std::int64_t nt = n * T;
    const std::int64_t out_count = n_test * T;

    // Device work.
    const std::string purpose =
        argument_checks::sizes_purpose(kSample, {{"n", n}, {"tasks", T}, {"n_test", n_test}});
    device::AllocationPurpose sized(purpose);
    NORVANE_ASSIGN_OR_RETURN(GpuContext ctx, at_site(GpuContext::create(0)));
    NORVANE_ASSIGN_OR_RETURN(mo::SampleHost host, mo::stage_sample(ctx, sample));

    NORVANE_ASSIGN_OR_RETURN(ErasedJITProvider provider,
                             ErasedJITProvider::create(ctx, desc.parts));
    // The noise is the call's own: every exit hands the object its noise back,
    // and a failed call also puts the hyperparameters back.
    // The operator adds the task noise; the data kernel carries none.
    NORVANE_TRY(
        restore_state.load(provider, desc.parts, host.params.data(), 0.0f, true));
    NORVANE_TRY(mo::require_solvable_sample(provider, ctx, host, n, T, kSample));

    // No per-sample noise.
    NORVANE_ASSIGN_OR_RETURN(auto zeros, at_site(ctx.alloc_host<float>(as_count(nt))));
    NORVANE_TRY(at_site(ctx.synchronize()));
    for (std::size_t i = 0; i < as_count(nt); ++i) zeros.data()[i] = 0.0f;

    solve_residual::SolveLog solves;
    GpuBuffer<float> u_dev;
    {
        NORVANE_ASSIGN_OR_RETURN(
            FusedKroneckerProvider op,
            FusedKroneckerProvider::create(provider.clone(), ctx, T, 1.0f, host.task_matrix,
                                           host.task_noise, 0, zeros));
        NORVANE_ASSIGN_OR_RETURN(
            GpuBuffer<float> alpha,
            mo::pathwise_solve(op, ctx, host, nt, max_cg_iter, cg_tol, kSample, solves));
        NORVANE_ASSIGN_OR_RETURN(u_dev, at_site(ctx.alloc<float>(as_count(out_count))));
        NORVANE_TRY(at_site(ctx.synchronize()));
        // U: one column of n_test values per task, U[s * n_test + j].
        NORVANE_TRY(
            provider.cross_matvec(u_dev.data(), host.x_test.data(), alpha.data(), n_test, T));
    }
    NORVANE_ASSIGN_OR_RETURN(
        PyRef result,
        mo::pathwise_correction(ctx, host.task_matrix.data(), u_dev.data(), n_test, T, kSample));
    NORVANE_TRY(warn_short_solves(solves, kSample, solve_residual::kSamplerRemedy));
    return result;
}

}  // namespace

Result<PyRef> sample_multi_output_pathwise_python(PyObject* args_tuple) {
    return guarded<&sample_multi_output_pathwise_call>(args_tuple);
}

namespace {

Result<PyRef> train_multi_output_call(PyObject* args_tuple, ProviderStateGuard& restore_state) {
    NORVANE_ASSIGN_OR_RETURN(const CallArgs a, binding_args::open_call(args_tuple, kTrainForm));
    const ArrayArgs& arrays = a.arrays();

    PyObject* info = a.at(0);
    PyObject* mask_obj = a.at(3);
    PyObject* noise_obj = a.at(4);
    NORVANE_ASSIGN_OR_RETURN(const mo::TrainSettings t,
                             mo::read_train_settings(a, mo::TrainPositions{.outputscale = 5,
                                                                           .num_tasks = 7,
                                                                           .solver = 8,
                                                                           .route = -1,
                                                                           .stopping = 18,
                                                                           .callback = 23}));
    NORVANE_TRY(mo::check_train_settings(t, kTrain));
    PyObject* obs_noise_obj = a.has(22) && a.at(22) != Py_None ? a.at(22) : nullptr;

    NORVANE_ASSIGN_OR_RETURN(ProviderDescription desc,
                             read_provider_description(info, ProviderReader::multi_output));
    desc.parts.cross_matvec = nullptr;
    desc.parts.extract_diagonal_test = nullptr;
    // With the forward routine alone, the gradients would come from the no-op
    // default of its partner: all zero, and training would silently not move.
    if ((desc.parts.kronecker_forward_matvec == nullptr) !=
        (desc.parts.kronecker_gradient_matvec == nullptr))
        return Status::error(
            "train_multi_output: the provider description has only one of "
            "'kronecker_forward_matvec' and 'kronecker_gradient_matvec'; training needs both or "
            "neither");
    // Read now: a bad value fails the call before training, not after it.
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t materialization_mode,
                             h::_info_materialization_mode(info));
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t n, training_points(desc, kTrain));
    const std::int64_t num_params = desc.parts.num_gradient_params;
    const std::int64_t T = t.num_tasks;

    NORVANE_ASSIGN_OR_RETURN(std::int64_t target_tasks,
                             tasks_of_training_matrix(arrays, 1, n, kTrain, "train_targets"));
    NORVANE_TRY(mo::require_task_columns({n, target_tasks}, T, kTrain, "train_targets"));
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t nt,
                             argument_checks::training_size(n, T, t.num_probes, kTrain));
    NORVANE_ASSIGN_OR_RETURN(
        PyRef targets,
        arrays.floats(1, "train_targets", binding_args::matrix_form(n, T, "n", "num_tasks"),
                      Reshape::ravel, nt, "n * num_tasks"));
    NORVANE_ASSIGN_OR_RETURN(PyRef params, arrays.parameters(2, "initial_params", Reshape::flatten,
                                                             num_params, ValueBound::positive));
    Result<PyRef> mask_array = contiguous_array(a.numpy(), mask_obj, "bool_");
    if (!mask_array.ok()) return a.named(3, mask_array.status());
    PyRef mask = PyRef::steal(PyObject_CallMethod(mask_array->get(), "flatten", nullptr));
    if (!mask) return status_from_python_error();
    NORVANE_ASSIGN_OR_RETURN(std::int64_t mask_size, binding_args::array_size(mask.get()));
    if (mask_size != num_params)
        return Status::error(
            "train_multi_output() trainable mask length does not match provider gradient params");
    NORVANE_TRY(arrays.require_form(3, "trainable_mask",
                                    binding_args::vector_form(num_params, "num_gradient_params")));
    // One byte per parameter (at least one), each the truth value of its entry.
    std::vector<std::uint8_t> mask_bytes(as_count(num_params > 0 ? num_params : 1), 0);
    for (std::int64_t p = 0; p < num_params; ++p) {
        PyRef item = PyRef::steal(PySequence_GetItem(mask.get(), static_cast<Py_ssize_t>(p)));
        if (!item) return status_from_python_error();
        NORVANE_ASSIGN_OR_RETURN(bool trainable, py_truth(item.get()));
        mask_bytes[static_cast<std::size_t>(p)] = trainable ? 1 : 0;
    }
    // The learned noise starts from these values: 0 would start it at the
    // clamp, from which it does not recover.
    PyRef noise;
    if (noise_obj != Py_None) {
        NORVANE_ASSIGN_OR_RETURN(
            noise,
            arrays.floats(4, "initial_noise_per_task", binding_args::vector_form(T, "num_tasks"),
                          Reshape::flatten, T, "num_tasks", ValueBound::positive));
    }
    NORVANE_ASSIGN_OR_RETURN(PyRef mean, arrays.floats(6, "initial_mean_per_task",
                                                       binding_args::vector_form(T, "num_tasks"),
                                                       Reshape::flatten, T, "num_tasks"));
    PyRef obs_noise;
    if (obs_noise_obj != nullptr) {
        NORVANE_ASSIGN_OR_RETURN(
            std::int64_t obs_tasks,
            tasks_of_training_matrix(arrays, 22, n, kTrain, "observation_noise"));
        NORVANE_TRY(mo::require_task_columns({n, obs_tasks}, T, kTrain, "observation_noise"));
        NORVANE_ASSIGN_OR_RETURN(
            obs_noise,
            arrays.floats(22, "observation_noise",
                          binding_args::matrix_form(n, T, "n", "num_tasks"), Reshape::ravel, nt,
                          "n * num_tasks", ValueBound::non_negative));
    }

    // What can be built, before anything is allocated: the preconditioner
    // factors the n x n kernel matrix. The result reports the settings as
    // given.
    NORVANE_ASSIGN_OR_RETURN(
        const std::int64_t precond_rank,
        argument_checks::buildable_rank(t.precond_rank, n, kTrain, "precond_rank"));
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
    NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> targets_dev,
                             binding_transfers::upload(ctx, targets_host, nt));

    NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> params_host,
                             stage(ctx, params.get(), num_params));
    HostStagingBuffer<float> noise_host;
    if (noise) {
        NORVANE_ASSIGN_OR_RETURN(noise_host, stage(ctx, noise.get(), T));
    } else {
        NORVANE_ASSIGN_OR_RETURN(noise_host, at_site(ctx.alloc_host<float>(as_count(T))));
        NORVANE_TRY(at_site(ctx.synchronize()));
        for (std::int64_t k = 0; k < T; ++k) noise_host.data()[k] = 0.1f;
    }
    NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> mean_host, stage(ctx, mean.get(), T));
    HostStagingBuffer<float> obs_host;
    if (obs_noise) {
        NORVANE_ASSIGN_OR_RETURN(obs_host, mo::stage_task_major(ctx, obs_noise.get(), n, T));
    } else {
        NORVANE_ASSIGN_OR_RETURN(obs_host, at_site(ctx.alloc_host<float>(as_count(nt))));
        NORVANE_TRY(at_site(ctx.synchronize()));
        for (std::size_t i = 0; i < as_count(nt); ++i) obs_host.data()[i] = 0.0f;
    }

    NORVANE_ASSIGN_OR_RETURN(ErasedJITProvider provider,
                             ErasedJITProvider::create(ctx, desc.parts));
    NORVANE_TRY(restore_state.record(desc.parts, params_host.data()));
    // The loop keeps the object's noise at 0; the object gets its own back on
    // every exit.
    restore_state.hold_noise(provider);
    NORVANE_ASSIGN_OR_RETURN(
        const jit_multi_output::MultiOutputJITResult result,
        jit_multi_output::train_multi_output_jit(
            std::move(provider), ctx, targets_dev.data(), n, T, num_params, params_host.data(),
            mask_bytes.data(), noise_host.data(), t.initial_outputscale, mean_host.data(),
            obs_host.data(), obs_noise ? 1 : 0, t.max_iter, t.lr, t.task_rank, t.num_probes,
            t.max_cg_iter, max_tridiag_iter, t.cg_tol, precond_rank, t.precond_method,
            t.precond_rebuild_threshold, t.use_cosine_lr, t.early_stop_patience, t.early_stop_tol,
            t.verbose, t.progress_callback, t.progress_interval, t.has_callback));

    NORVANE_ASSIGN_OR_RETURN(PyRef dict, pr::new_dict());
    PyObject* d = dict.get();
    NORVANE_TRY(mo::set_training_summary(d, t, result, materialization_mode));
    NORVANE_TRY(pr::set_item(
        d, "noise_mode", pr::py_str(obs_noise ? "fixed_per_sample_task" : "per_task")));
    NORVANE_TRY(pr::set_item(d, "has_observation_noise_vector", pr::py_bool(static_cast<bool>(obs_noise))));
    NORVANE_TRY(
        pr::set_item(d, "cg_iterations_history", pr::int_list(result.cg_iterations_history)));
    NORVANE_TRY(pr::set_item(d, "iter_times_ms", pr::ms_list(result.iter_times_ns)));
    NORVANE_TRY(pr::set_item(d, "nll_history",
                             pr::float_list(result.nll_history, result.nll_history.size())));
    NORVANE_TRY(
        pr::set_item(d, "params", pr::float_list(result.params, as_count(result.num_params))));
    NORVANE_TRY(mo::set_task_model(d, a.numpy(), result, T));
    jit_training::note_capped_solves(t.verbose, result, t.max_cg_iter);
    return dict;
}

}  // namespace

Result<PyRef> train_multi_output_python(PyObject* args_tuple) {
    return guarded<&train_multi_output_call>(args_tuple);
}

}  // namespace norvane::kernels::jit::jit_engine_bindings
