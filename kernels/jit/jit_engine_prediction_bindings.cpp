// Engine bindings, prediction module (see jit_engine_bindings.cpp).
#include "kernels/jit/jit_engine_prediction_bindings.h"

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/context.h"
#include "kernels/bbmm_gpu_kernels.h"
#include "kernels/interrupt_check.h"
#include "kernels/jit/argument_checks.h"
#include "kernels/jit/binding_args.h"
#include "kernels/jit/binding_transfers.h"
#include "kernels/jit/erased_provider.h"
#include "kernels/jit/jit_prediction.h"
#include "kernels/jit/prediction_args.h"
#include "kernels/jit/prediction_cache.h"
#include "kernels/jit/prediction_dict.h"
#include "kernels/jit/prediction_stats.h"
#include "kernels/jit/provider_from_info.h"
#include "kernels/jit/provider_state_guard.h"
#include "kernels/jit/py_result.h"
#include "kernels/jit/py_status.h"
#include "kernels/py_conversion.h"

namespace norvane::kernels::jit::jit_engine_bindings {

namespace {

namespace pr = py_result;
using binding_args::PositionalArgs;
using binding_args::require_finite_values;
using binding_args::Reshape;
using binding_transfers::as_count;
using binding_transfers::checked_product;
using binding_transfers::at_site;
using binding_transfers::download;
using binding_transfers::seconds;
using binding_transfers::stage;
using binding_transfers::stage_and_upload;
using binding_transfers::upload;
using device::GpuBuffer;
using device::GpuContext;
using device::HostStagingBuffer;

// Positional argument names, so that a failed conversion names its argument.
constexpr std::string_view kBenchmarkNames[] = {"provider_info", "rhs",     "num_cols",
                                                "op_code",       "repeats", "warmup"};
constexpr std::string_view kPrepareNames[] = {
    "provider_info", "train_targets", "params", "noise", "mean_offset", "variance_method",
    "max_cg_iter", "cg_tol", "exact_precond_rank", "lanczos_rank_override",
    "skip_provider_state_update", "cached_alpha", "cached_lanczos_root"};
constexpr std::string_view kPredictWithCacheNames[] = {
    "provider_info", "cache_handle", "test_inputs", "params", "noise", "mean_offset",
    "variance_method", "max_cg_iter", "cg_tol", "exact_precond_rank", "lanczos_rank_override",
    "skip_provider_state_update", "exact_block_cols_override", "test_provider_info"};
constexpr std::string_view kDestroyNames[] = {"cache_handle"};
constexpr binding_args::CallForm kBenchmark{
    "benchmark_provider_ops", kBenchmarkNames, 6, 6,
    "benchmark_provider_ops() expects 6 positional arguments"};
constexpr binding_args::CallForm kPrepare{
    "prepare_prediction_cache", kPrepareNames, 11, 13,
    "prepare_prediction_cache() expects 11 to 13 positional arguments"};
constexpr binding_args::CallForm kPredictWithCache{
    "predict_with_cache", kPredictWithCacheNames, 7, 14,
    "predict_with_cache() expects 7 to 14 positional arguments"};

// ---------------------------------------------------------------------------
// benchmark_provider_ops

enum BenchmarkOp : std::int64_t { kForward = 0, kFusedGradient = 1, kGradientDots = 2, kDots = 3 };

}  // namespace

Result<PyRef> benchmark_provider_ops_python(PyObject* args_tuple) {
    NORVANE_ASSIGN_OR_RETURN(const binding_args::CallArgs a,
                             binding_args::open_call(args_tuple, kBenchmark));

    PyObject* info = a.at(0);
    std::int64_t num_cols = 0, op_code = 0, repeats = 0, warmup = 0;
    NORVANE_TRY(a.read({{2, &num_cols}, {3, &op_code}, {4, &repeats}, {5, &warmup}}));
    // In this order, each in the function's own words.
    if (num_cols < 1) return Status::error("num_cols must be positive");
    if (repeats < 1) return Status::error("repeats must be positive");
    if (warmup < 0) return Status::error("warmup must be non-negative");
    if (op_code < kForward || op_code > kDots)
        return Status::error("op_code must be one of 0, 1, 2, 3");

    // The description and the right-hand side are read and checked before
    // any device work.
    NORVANE_ASSIGN_OR_RETURN(ProviderDescription desc,
                             read_provider_description(info, ProviderReader::prediction));
    const std::int64_t n = desc.parts.n;
    const std::int64_t num_params = desc.parts.num_gradient_params;

    NORVANE_ASSIGN_OR_RETURN(const std::int64_t total,
                             argument_checks::checked_product(n, num_cols, kBenchmark.function,
                                                              "n * num_cols"));
    // Column-major: (n * num_cols,), or (num_cols, n), one row per column,
    // which holds the same values in the same order. An (n, num_cols) array
    // would be read across its columns.
    const binding_args::Form rhs_form{{total},
                                      "(n * num_cols,) = (" + std::to_string(total) +
                                          ",) column-major, or (num_cols, n) = (" +
                                          std::to_string(num_cols) + ", " + std::to_string(n) + ")",
                                      {num_cols, n}};
    NORVANE_ASSIGN_OR_RETURN(
        PyRef rhs, a.arrays().floats(1, "rhs", rhs_form, Reshape::flatten, total,
                                     "n * num_cols, column-major", binding_args::ValueBound::none,
                                     "rhs size does not match n * num_cols"));
    // The forward product needs no gradient blocks and no dot products.
    const bool gradients = op_code != kForward;
    const bool has_dots = op_code == kGradientDots || op_code == kDots;
    const std::int64_t out_count =
        gradients ? checked_product(num_params, total).value_or(-1) : total;
    const std::int64_t dots_count =
        has_dots ? checked_product(num_params, num_cols).value_or(-1) : 0;
    if (out_count < 0 || dots_count < 0)
        return Status::error("benchmark_provider_ops: num_params * n * num_cols does not fit "
                             "in a 64-bit count");

    const std::string purpose = argument_checks::sizes_purpose(
        kBenchmark.function, {{"num_cols", num_cols}, {"op_code", op_code}});
    device::AllocationPurpose sized(purpose);
    NORVANE_ASSIGN_OR_RETURN(GpuContext ctx, at_site(GpuContext::create(0)));
    std::optional<ErasedJITProvider> provider;
    NORVANE_ASSIGN_OR_RETURN(provider, ErasedJITProvider::create(ctx, desc.parts));
    NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> r, stage_and_upload(ctx, rhs.get(), total));
    NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> o, at_site(ctx.alloc<float>(as_count(out_count))));
    GpuBuffer<float> dots;
    if (has_dots) {
        NORVANE_ASSIGN_OR_RETURN(dots, at_site(ctx.alloc<float>(as_count(dots_count))));
    }
    NORVANE_TRY(at_site(ctx.synchronize()));

    ErasedJITProvider& p = *provider;
    // Dots of column c of R with column c of every gradient block of O.
    auto column_dots = [&]() -> Status {
        NORVANE_TRY(bbmm_gpu_kernels::launch_dot_param_columns(ctx, r.data(), o.data(),
                                                               dots.data(), n, num_cols,
                                                               num_params));
        return at_site(ctx.synchronize());
    };
    auto body = [&]() -> Status {
        switch (op_code) {
            case kForward: return p.forward_matvec(o.data(), r.data(), num_cols);
            case kFusedGradient: return p.fused_gradient_matvec(o.data(), r.data(), num_cols);
            case kGradientDots:
                NORVANE_TRY(p.fused_gradient_matvec(o.data(), r.data(), num_cols));
                return column_dots();
            default: return column_dots();
        }
    };

    if (op_code == kDots) {
        // The gradient blocks that every repetition reduces; neither warm-up
        // nor timed.
        NORVANE_TRY(p.fused_gradient_matvec(o.data(), r.data(), num_cols));
        NORVANE_TRY(at_site(ctx.synchronize()));
    }
    for (std::int64_t i = 0; i < warmup; ++i) {
        NORVANE_TRY(interrupt_check::check_interrupt());
        NORVANE_TRY(body());
    }

    PyRef times = PyRef::steal(PyList_New(0));
    if (!times) return status_from_python_error();
    for (std::int64_t i = 0; i < repeats; ++i) {
        NORVANE_TRY(interrupt_check::check_interrupt());
        // Each interval starts on an idle device and ends after all the work
        // the repetition issued.
        NORVANE_TRY(at_site(ctx.synchronize()));
        const std::int64_t t0 = monotonic_ns();
        NORVANE_TRY(body());
        NORVANE_TRY(at_site(ctx.synchronize()));
        const std::int64_t t1 = monotonic_ns();
        const double ms = static_cast<double>(static_cast<std::uint64_t>(t1 - t0)) / 1e6;
        PyRef item = PyRef::steal(PyFloat_FromDouble(ms));
        if (!item || PyList_Append(times.get(), item.get()) != 0)
            return status_from_python_error();
    }
    provider.reset();

    NORVANE_ASSIGN_OR_RETURN(PyRef dict, pr::new_dict());
    PyObject* d = dict.get();
    NORVANE_TRY(pr::set_item(d, "n", pr::py_int(n)));
    NORVANE_TRY(pr::set_item(d, "num_cols", pr::py_int(num_cols)));
    NORVANE_TRY(pr::set_item(d, "num_params", pr::py_int(num_params)));
    NORVANE_TRY(pr::set_item(d, "op_code", pr::py_int(op_code)));
    NORVANE_TRY(pr::set_item(d, "repeats", pr::py_int(repeats)));
    NORVANE_TRY(pr::set_item(d, "warmup", pr::py_int(warmup)));
    NORVANE_TRY(pr::set_item(d, "times_ms", std::move(times)));
    if (op_code == kForward) {
        NORVANE_ASSIGN_OR_RETURN(PyRef product, download(ctx, o.data(), total));
        NORVANE_TRY(pr::set_item(d, "output_column_major", std::move(product)));
    }
    return dict;
}

// ---------------------------------------------------------------------------
// prepare_prediction_cache

namespace {

Result<PyRef> prepare_prediction_cache_call(PyObject* args_tuple,
                                            ProviderStateGuard& restore_state) {
    NORVANE_ASSIGN_OR_RETURN(const binding_args::CallArgs a,
                             binding_args::open_call(args_tuple, kPrepare));
    const std::int64_t start_ns = monotonic_ns();

    PyObject* info = a.at(0);
    const binding_args::ArrayArgs& arrays = a.arrays();
    NORVANE_ASSIGN_OR_RETURN(
        const prediction_args::PredictionFrame frame,
        prediction_args::read_prediction_frame(a, info, "prepare_prediction_cache", 3, false));
    const auto& [st, sizes] = frame;
    const bool alpha_cache_used = a.has(11);
    const bool wants_root = st.variance_method == kVarianceLove;
    const std::int64_t n = sizes.n;
    const std::int64_t num_params = sizes.num_params;
    const std::int64_t rank = sizes.rank;

    // Everything below up to the context is read and checked before any
    // device work.
    NORVANE_ASSIGN_OR_RETURN(ProviderDescription desc,
                             read_provider_description(info, ProviderReader::prediction));
    NORVANE_TRY(argument_checks::require_at_least(
        n, 1, "prepare_prediction_cache", "the provider description's 'n' (training points)"));
    PyRef params;
    if (!st.skip_update) {
        NORVANE_ASSIGN_OR_RETURN(
            params,
            arrays.floats(2, "params", binding_args::vector_form(num_params, "num_gradient_params"),
                          Reshape::flatten, num_params,
                          "num_gradient_params of the provider description",
                          binding_args::ValueBound::positive));
    }
    NORVANE_ASSIGN_OR_RETURN(PyRef weights,
                             prediction_args::read_weights(arrays, alpha_cache_used, 11, 1, n));
    const std::optional<std::int64_t> root_len = checked_product(n, rank);
    if (wants_root && !root_len)
        return Status::error("prepare_prediction_cache: n * rank does not fit in a 64-bit count");
    prediction_args::SuppliedRoot supplied_root;
    if (wants_root) {
        NORVANE_TRY(prediction_args::check_love_root_fits(n, rank, "prepare_prediction_cache"));
        NORVANE_ASSIGN_OR_RETURN(
            supplied_root, prediction_args::read_supplied_root(
                               a, 12, *root_len, "prepare_prediction_cache: cached_lanczos_root"));
    }

    const std::string purpose = argument_checks::sizes_purpose(
        "prepare_prediction_cache", {{"lanczos_rank", rank}});
    device::AllocationPurpose sized(purpose);
    NORVANE_ASSIGN_OR_RETURN(GpuContext ctx, at_site(GpuContext::create(0)));
    std::optional<ErasedJITProvider> provider;
    NORVANE_ASSIGN_OR_RETURN(provider, ErasedJITProvider::create(ctx, desc.parts));

    std::shared_ptr<PredictionCache> record;
    try {
        record = std::make_shared<PredictionCache>();
    } catch (const std::bad_alloc&) {
        return Status::error("prepare_prediction_cache: allocating the cache record failed");
    }
    PredictionCacheOrigin& origin = record->origin;
    origin.provider_ptr = desc.parts.provider_ptr;
    origin.x_ptr = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(desc.parts.x_ptr));

    if (!st.skip_update) {
        NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> params_host,
                                 stage(ctx, params.get(), num_params));
        NORVANE_TRY(
            restore_state.load(*provider, desc.parts, params_host.data(), st.noise, false));
        origin.params.emplace(params_host.data(), params_host.data() + as_count(num_params));
    }

    solve_residual::SolveLog solves;
    GpuBuffer<float> alpha;
    std::int64_t alpha_ns = 0;
    if (alpha_cache_used) {
        NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> host,
                                 at_site(ctx.alloc_host<float>(as_count(n))));
        NORVANE_TRY(at_site(ctx.synchronize()));
        const std::int64_t t0 = monotonic_ns();
        NORVANE_TRY(py_conversion::bulk_copy_to_host_buffer(weights.get(), host, n));
        NORVANE_ASSIGN_OR_RETURN(alpha, upload(ctx, host, n));
        alpha_ns = monotonic_ns() - t0;
    } else {
        GpuBuffer<float> centred;
        {
            NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> y, stage_and_upload(ctx, weights.get(), n));
            NORVANE_ASSIGN_OR_RETURN(centred, center_targets_jit(ctx, y.data(), n, st.mean_offset));
        }
        const std::int64_t t0 = monotonic_ns();
        NORVANE_ASSIGN_OR_RETURN(
            alpha, compute_alpha_jit(*provider, ctx, centred.data(), n, st.cg_tol, st.max_cg_iter,
                                     &solves));
        alpha_ns = monotonic_ns() - t0;
        origin.mean_offset = st.mean_offset;
    }

    GpuBuffer<float> root;
    std::int64_t root_ns = 0;
    bool root_cache_used = false;
    if (wants_root) {
        NORVANE_ASSIGN_OR_RETURN(
            prediction_args::LoveRoot love,
            prediction_args::supplied_or_built_love_root(ctx, supplied_root, *provider, rank,
                                                         *root_len));
        root = std::move(love.root);
        root_cache_used = love.supplied;
        root_ns = love.ns;
    } else {
        // A record without a root still holds a buffer in its place.
        NORVANE_ASSIGN_OR_RETURN(root, at_site(ctx.alloc_zeroed<float>(1)));
    }
    origin.noise = provider->get_noise();
    NORVANE_ASSIGN_OR_RETURN(origin.point_noise, point_noise_of(desc.parts));
    NORVANE_ASSIGN_OR_RETURN(std::optional<std::vector<float>> held, held_params(desc.parts));
    if (held) {
        origin.params = std::move(held);
    } else {
        NORVANE_ASSIGN_OR_RETURN(origin.covariance, covariance_probe(*provider, ctx, n));
    }
    provider.reset();

    record->context = std::move(ctx);
    record->context_owned = true;
    record->alpha = std::move(alpha);
    record->love_root = std::move(root);
    record->n_train = n;
    record->rank = wants_root ? rank : 0;
    record->has_love_root = wants_root;

    // The record becomes live only once the dictionary stands; a failure
    // before that releases it with everything it holds.
    PredictionCacheRegistry& registry = PredictionCacheRegistry::instance();
    const std::int64_t handle = registry.reserve_handle();
    NORVANE_ASSIGN_OR_RETURN(PyRef dict, pr::new_dict());
    PyObject* d = dict.get();
    NORVANE_TRY(pr::set_item(d, "cache_handle", pr::py_int(handle)));
    NORVANE_TRY(pr::set_item(d, "n_train", pr::py_int(n)));
    NORVANE_TRY(pr::set_item(d, "rank", pr::py_int(record->rank)));
    NORVANE_TRY(pr::set_item(d, "has_love_root", pr::py_bool(wants_root)));
    NORVANE_TRY(pr::set_item(d, "alpha_time_s", pr::py_float(seconds(alpha_ns))));
    NORVANE_TRY(pr::set_item(d, "love_root_time_s", pr::py_float(seconds(root_ns))));
    NORVANE_TRY(
        pr::set_item(d, "prepare_time_s", pr::py_float(seconds(monotonic_ns() - start_ns))));
    NORVANE_TRY(pr::set_item(d, "alpha_cache_used", pr::py_bool(alpha_cache_used)));
    NORVANE_TRY(pr::set_item(d, "love_root_cache_used", pr::py_bool(root_cache_used)));
    NORVANE_TRY(warn_short_solves(solves, "prepare_prediction_cache",
                                  solve_residual::kPredictionRemedy));
    try {
        registry.insert(handle, std::move(record));
    } catch (const std::bad_alloc&) {
        return Status::error("prepare_prediction_cache: registering the cache record failed");
    }
    return dict;
}

}  // namespace

Result<PyRef> prepare_prediction_cache_python(PyObject* args_tuple) {
    return guarded<&prepare_prediction_cache_call>(args_tuple);
}

// ---------------------------------------------------------------------------
// predict_with_cache

namespace {

// A handle argument that names no live record.
Status not_live(std::string_view function, std::int64_t handle) {
    return Status::error(std::string(function) + " received cache handle " +
                         std::to_string(handle) +
                         ", which is not a live prediction cache of this module (never prepared, "
                         "or destroyed already)");
}

// The live record of a handle argument; 0 and handles that are not live are
// refused with messages naming the function.
Result<std::shared_ptr<PredictionCache>> live_record(std::int64_t handle,
                                                     std::string_view function) {
    if (handle == 0) return Status::error(std::string(function) + " received null cache handle");
    std::shared_ptr<PredictionCache> record = PredictionCacheRegistry::instance().find(handle);
    if (!record) return not_live(function, handle);
    return record;
}

}  // namespace

namespace {

Result<PyRef> predict_with_cache_call(PyObject* args_tuple, ProviderStateGuard& restore_state) {
    NORVANE_ASSIGN_OR_RETURN(const binding_args::CallArgs a,
                             binding_args::open_call(args_tuple, kPredictWithCache));
    const binding_args::ArrayArgs& arrays = a.arrays();
    const std::int64_t t0 = monotonic_ns();

    PyObject* info = a.at(0);
    NORVANE_ASSIGN_OR_RETURN(std::int64_t handle,
                             a.index_at(1, "predict_with_cache(): cache_handle"));
    // The call holds the record for its whole length, also when Python code
    // run by a conversion below destroys the handle meanwhile.
    NORVANE_ASSIGN_OR_RETURN(std::shared_ptr<PredictionCache> record,
                             live_record(handle, "predict_with_cache()"));
    PyObject* test_obj = a.at(2);
    NORVANE_ASSIGN_OR_RETURN(const prediction_args::PredictionFrame frame,
                             prediction_args::read_prediction_frame(a, info, "predict_with_cache"));
    const auto& [st, sizes] = frame;
    const bool has_test_provider = a.has(13);
    const bool do_update = !st.skip_update || has_test_provider;
    const std::int64_t n = sizes.n;
    const std::int64_t num_params = sizes.num_params;
    const std::int64_t rank = sizes.rank;
    const std::string purpose = argument_checks::sizes_purpose(
        "predict_with_cache", {{"exact_precond_rank", st.exact_precond_rank}, {"lanczos_rank", rank},
                               {"exact_block_cols_override", st.block_cols_override}});
    device::AllocationPurpose sized(purpose);
    if (n != record->n_train)
        return Status::error("prediction cache n_train does not match provider");
    // A LOVE variance of a cache without a root builds one.
    if (st.variance_method == kVarianceLove && !record->has_love_root)
        NORVANE_TRY(prediction_args::check_love_root_fits(n, rank, "predict_with_cache"));

    // The test inputs' values are converted only after the parameters.
    NORVANE_ASSIGN_OR_RETURN(binding_args::TestShape test_shape,
                             binding_args::read_test_shape(test_obj, "predict_with_cache"));
    const std::int64_t n_test = test_shape.n_test;
    const std::int64_t dim = test_shape.dim;

    NORVANE_ASSIGN_OR_RETURN(ProviderDescription train_desc,
                             read_provider_description(info, ProviderReader::prediction));
    NORVANE_TRY(check_cache_training_set(
        *record, n, train_desc.parts.provider_ptr,
        static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(train_desc.parts.x_ptr))));
    NORVANE_TRY(check_cache_mean_offset(*record, st.mean_offset));
    NORVANE_TRY(prediction_args::check_prediction_description(info, train_desc, dim,
                                                              "predict_with_cache"));

    std::optional<ProviderDescription> test_desc;
    if (has_test_provider) {
        NORVANE_ASSIGN_OR_RETURN(test_desc, prediction_args::read_test_description(
                                                a, 13, n_test, dim, num_params,
                                                "predict_with_cache"));
    }
    NORVANE_ASSIGN_OR_RETURN(
        const prediction_args::PredictionArrays in,
        prediction_args::read_prediction_arrays(arrays, 3, do_update, num_params, 2, test_shape));

    // Device work, on the record's context under a reference of the call.
    GpuContext ctx = record->context;
    std::optional<ErasedJITProvider> train_provider;
    NORVANE_ASSIGN_OR_RETURN(train_provider, ErasedJITProvider::create(ctx, train_desc.parts));
    std::optional<ErasedJITProvider> test_provider;
    NORVANE_ASSIGN_OR_RETURN(test_provider,
                             prediction_args::test_side_provider(ctx, *train_provider, test_desc));

    // Every check against the record comes before any provider state changes,
    // so that a refused call leaves the caller's covariance objects as they
    // were. With the update the provider's noise becomes `noise`; without it,
    // it stays what the object holds.
    HostStagingBuffer<float> params_host;
    if (do_update) {
        NORVANE_ASSIGN_OR_RETURN(params_host, stage(ctx, in.params.get(), num_params));
        if (!st.skip_update)
            NORVANE_TRY(check_cache_params(*record, params_host.data(), num_params));
    }
    NORVANE_TRY(check_cache_noise(*record,
                                  st.skip_update ? train_provider->get_noise() : st.noise));
    {
        NORVANE_ASSIGN_OR_RETURN(const PointNoise point_noise, point_noise_of(train_desc.parts));
        NORVANE_TRY(check_cache_point_noise(*record, point_noise));
    }
    // Left alone, the provider predicts with the hyperparameters it holds,
    // which may have changed since the weights were computed: compared
    // exactly when the object reports them, else through a few values of
    // its covariance.
    if (st.skip_update) {
        NORVANE_ASSIGN_OR_RETURN(std::optional<std::vector<float>> held,
                                 held_params(train_desc.parts));
        if (held && record->origin.params) {
            NORVANE_TRY(check_cache_held_params(*record, *held));
        } else {
            std::optional<std::vector<float>> probe;
            if (record->origin.covariance) {
                NORVANE_ASSIGN_OR_RETURN(probe, covariance_probe(*train_provider, ctx, n));
            }
            NORVANE_TRY(check_cache_covariance(*record, probe));
        }
    }
    if (do_update) {
        NORVANE_TRY(prediction_args::apply_prediction_state(
            restore_state, *train_provider, train_desc.parts, *test_provider,
            test_desc ? &test_desc->parts : nullptr, params_host.data(), st));
    }
    NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> x_test,
                             stage_and_upload(ctx, in.test_inputs.get(), test_shape.count));

    const bool use_cached_root = st.variance_method == kVarianceLove && record->has_love_root;
    solve_residual::SolveLog solves;
    NORVANE_ASSIGN_OR_RETURN(
        PredictionOutputs outputs,
        predict_from_alpha_jit(
            *train_provider, *test_provider, ctx, record->alpha.data(), x_test.data(), n, n_test,
            dim, st.noise, st.mean_offset, st.variance_method, st.max_cg_iter, st.cg_tol,
            st.exact_precond_rank, rank, true, has_test_provider, sizes.materialized,
            st.block_cols_override, use_cached_root ? record->love_root.data() : nullptr,
            use_cached_root ? record->rank : 0, use_cached_root, 0, t0, &solves));
    train_provider.reset();
    test_provider.reset();
    ctx.reset();
    NORVANE_TRY(prediction_dict::require_finite_outputs(outputs, "predict_with_cache"));

    const std::int64_t output_start_ns = monotonic_ns();
    // The dictionary of `predict` without the cacheable entries, with
    // "prediction_cache_used".
    NORVANE_ASSIGN_OR_RETURN(PyRef dict,
                             prediction_dict::prediction_result_dict(
                                 a.numpy(), outputs, 0.0, st.skip_update, true, true,
                                 output_start_ns));
    NORVANE_TRY(
        warn_short_solves(solves, "predict_with_cache", solve_residual::kPredictionRemedy));
    return dict;
}

}  // namespace

Result<PyRef> predict_with_cache_python(PyObject* args_tuple) {
    return guarded<&predict_with_cache_call>(args_tuple);
}

// ---------------------------------------------------------------------------
// destroy_prediction_cache

Result<PyRef> destroy_prediction_cache_python(PyObject* args_tuple) {
    PositionalArgs a(args_tuple, "destroy_prediction_cache", kDestroyNames);
    NORVANE_TRY(a.count(1, 1, "destroy_prediction_cache() expects 1 positional argument").status());
    NORVANE_ASSIGN_OR_RETURN(std::int64_t handle,
                             a.index_at(0, "destroy_prediction_cache(): cache_handle"));
    if (handle != 0) {
        std::shared_ptr<PredictionCache> record = PredictionCacheRegistry::instance().remove(handle);
        if (!record) return not_live("destroy_prediction_cache()", handle);
        // Dropping the last reference releases the buffers, then the context.
    }
    return PyRef::borrow(Py_True);
}

}  // namespace norvane::kernels::jit::jit_engine_bindings
