#include "kernels/jit/jit_engine_lmc_bindings.h"

#include <cstdint>
#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/context.h"
#include "kernels/jit/argument_checks.h"
#include "kernels/jit/binding_args.h"
#include "kernels/jit/binding_transfers.h"
#include "kernels/jit/erased_provider.h"
#include "kernels/jit/jit_engine_binding_helpers.h"
#include "kernels/categorical_state.h"
#include "kernels/jit/categorical_args.h"
#include "kernels/jit/jit_lmc.h"
#include "kernels/jit/jit_lmc_mixed.h"
#include "kernels/jit/mixed_kronecker_view.h"
#include "kernels/jit/provider_from_info.h"
#include "kernels/jit/py_result.h"
#include "kernels/jit/py_status.h"
#include "kernels/jit/py_values.h"
#include "kernels/lmc_preconditioner.h"

namespace norvane::kernels::jit::jit_engine_lmc_bindings {
namespace {

namespace ac = argument_checks;
namespace h = jit_engine_binding_helpers;
namespace pr = py_result;
using binding_args::PositionalArgs;
using binding_args::Reshape;
using binding_args::ValueBound;
using binding_transfers::at_site;
using binding_transfers::stage;
using device::GpuContext;
using device::HostStagingBuffer;
using jit_lmc::LMCJITResult;
using jit_lmc::LMCTrainSettings;

constexpr std::string_view kLmc = "train_lmc", kMixed = "train_lmc_mixed";
constexpr std::string_view kCountMessage = "train_lmc() expects 19 to 21 positional arguments";

// The positional arguments by name, for conversion failures and refusals.
constexpr std::string_view kLmcNames[] = {
    "latent_provider_infos", "initial_params_per_latent", "trainable_masks_per_latent",
    "train_targets", "num_tasks", "max_iter", "lr", "verbose", "num_probes", "max_cg_iter",
    "cg_tol", "precond_rank", "precond_method", "precond_rebuild_threshold", "max_tridiag_iter",
    "initial_noise_per_task", "observation_noise", "use_fixed_noise", "initial_mean_per_task",
    "progress_callback", "progress_interval"};
constexpr std::string_view kMixedNames[] = {
    "provider_infos", "initial_params_per_latent", "train_targets", "num_tasks",
    "categorical_codes_per_latent", "categorical_spec_per_latent",
    "initial_cat_params_per_latent", "max_iter", "lr", "verbose", "num_probes", "max_cg_iter",
    "cg_tol", "precond_rank", "precond_method", "precond_rebuild_threshold", "max_tridiag_iter",
    "initial_noise_per_task", "observation_noise", "use_fixed_observation_noise",
    "initial_mean_per_task", "training_route_code", "progress_callback", "progress_interval"};

Status fail(const std::string& what) { return Status::error("train_lmc() " + what); }

// Element r of the per-latent argument `index` as a flattened float32 array;
// a failed conversion names the argument, its position and the latent.
Result<PyRef> element_array(PyObject* numpy, const PositionalArgs& a, Py_ssize_t index,
                            Py_ssize_t r, PyObject* element) {
    Result<PyRef> array = binding_args::as_float32_array(numpy, element, Reshape::flatten);
    if (array.ok() || array.status().cause() != nullptr) return array;
    return Status::error(a.label(index) + "[" + std::to_string(r) + "]: " + array.status().message());
}

// Argument `index` as a float32 array whose shape must be exactly (rows, cols).
Result<PyRef> matrix_arg(PyObject* numpy, const PositionalArgs& a, Py_ssize_t index,
                         std::int64_t rows, std::int64_t cols, std::string_view message) {
    NORVANE_ASSIGN_OR_RETURN(PyRef array, a.float_array_at(numpy, index, Reshape::none));
    NORVANE_ASSIGN_OR_RETURN(std::vector<std::int64_t> shape, binding_args::array_shape(array.get()));
    if (shape.size() != 2 || shape[0] != rows || shape[1] != cols) return Status::error(std::string(message));
    return array;
}

// Argument `index`, a flattened float32 per-task array of at least `count`
// values, every value finite and within `bound`.
Result<PyRef> task_vector(PyObject* numpy, const PositionalArgs& a, Py_ssize_t index,
                          std::int64_t count, ValueBound bound) {
    NORVANE_ASSIGN_OR_RETURN(PyRef array, a.float_array_at(numpy, index, Reshape::flatten));
    NORVANE_ASSIGN_OR_RETURN(std::int64_t size, binding_args::array_size(array.get()));
    if (size < count)
        return Status::error(a.label(index) + " has " + std::to_string(size) + " values, at least " +
                             std::to_string(count) + " expected (one per task)");
    NORVANE_TRY(binding_args::require_finite_values(array.get(), a.label(index), bound));
    return array;
}

// The settings both trainers share: counts below their minimum and
// tolerances, rates and thresholds that are not finite and non-negative.
Status check_loop_settings(std::string_view function, const jit_lmc::LMCLoopSettings& s) {
    NORVANE_TRY(ac::require_at_least(s.num_probes, 1, function, "num_probes"));
    NORVANE_TRY(ac::require_at_least(s.max_cg_iter, 1, function, "max_cg_iter"));
    // The log-determinant is a Lanczos estimate: without a step it is dropped
    // from the likelihood.
    NORVANE_TRY(ac::require_at_least(s.max_tridiag_iter, 1, function, "max_tridiag_iter"));
    const std::string f(function);
    NORVANE_TRY(binding_args::require_finite_non_negative(s.lr, f + ": lr"));
    NORVANE_TRY(binding_args::require_finite_non_negative(s.cg_tol, f + ": cg_tol"));
    return binding_args::require_finite_non_negative(s.precond_rebuild_threshold,
                                                     f + ": precond_rebuild_threshold");
}

// The sizes of a run over n points, T tasks and R latents: vectors of n*T
// values in blocks of num_probes + 1, R task matrices of T*T values, and the
// preconditioner's inner matrix at the largest rank a factor can reach.
Status check_sizes(std::string_view function, std::int64_t n, std::int64_t T, std::int64_t R,
                   const jit_lmc::LMCLoopSettings& s) {
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t N, ac::checked_product(n, T, function, "n * num_tasks"));
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t cols, ac::checked_sum(s.num_probes, 1, function, "num_probes + 1"));
    NORVANE_TRY(ac::checked_product(N, cols, function, "n * num_tasks * (num_probes + 1)").status());
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t TT, ac::checked_product(T, T, function, "num_tasks * num_tasks"));
    NORVANE_TRY(ac::checked_product(R, TT, function, "latents * num_tasks * num_tasks").status());
    return lmc_preconditioner::check_inner_matrix_fits(std::min(s.precond_rank, n), T, R, function);
}

// The call's host containers report a failed allocation by exception: it
// ends the call as an error like a failed device allocation, everything the
// call held released on the way out.
template <class Body>
Result<PyRef> without_exceptions(std::string_view function, Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return Status::error(std::string(function) + ": out of host memory");
    } catch (const std::length_error&) {
        return Status::error(std::string(function) + ": out of host memory (a size is out of range)");
    }
}

// (n, T) row-major values staged task-major (task t, point i at t*n + i).
Result<std::vector<float>> task_major(GpuContext& ctx, PyObject* array, std::int64_t n,
                                      std::int64_t T) {
    NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> rows, stage(ctx, array, n * T));
    std::vector<float> out(static_cast<std::size_t>(n * T));
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t i = 0; i < n; ++i) out[t * n + i] = rows.data()[i * T + t];
    return out;
}

Result<std::vector<float>> host_values(GpuContext& ctx, PyObject* array, std::int64_t count) {
    NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> staged, stage(ctx, array, count));
    return std::vector<float>(staged.data(), staged.data() + count);
}

Result<PyRef> float32_array(PyObject* numpy, const std::vector<float>& values) {
    NORVANE_ASSIGN_OR_RETURN(PyRef array, pr::float32_zeros(numpy, static_cast<std::int64_t>(values.size())));
    for (std::size_t k = 0; k < values.size(); ++k) {
        PyRef v = pr::py_float(values[k]);
        if (!v || PySequence_SetItem(array.get(), static_cast<Py_ssize_t>(k), v.get()) != 0)
            return status_from_python_error();
    }
    return array;
}

Result<PyRef> reshaped(PyRef array, std::int64_t a, std::int64_t b, std::int64_t c = -1) {
    PyRef out = PyRef::steal(c < 0 ? PyObject_CallMethod(array.get(), "reshape", "LL", (long long)a, (long long)b)
                                   : PyObject_CallMethod(array.get(), "reshape", "LLL", (long long)a,
                                                         (long long)b, (long long)c));
    if (!out) return status_from_python_error();
    return out;
}

struct Parsed {
    std::int64_t T = 0, n = 0, R = 0, precond_rank = 0, precond_method = 0, max_tridiag_iter = 0;
    float precond_rebuild_threshold = 0.0f;
    bool use_fixed_noise = false;
};

// A list of R float lists.
Result<PyRef> nested_float_list(const std::vector<std::vector<float>>& values) {
    PyRef outer = PyRef::steal(PyList_New(0));
    if (!outer) return status_from_python_error();
    for (const auto& inner_values : values) {
        PyRef inner = pr::float_list(inner_values, inner_values.size());
        if (!inner || PyList_Append(outer.get(), inner.get()) != 0) return status_from_python_error();
    }
    return outer;
}

// The keys both trainers start with: status ("trained" only when an update
// was accepted from a finite likelihood, else "no_finite_likelihood" or
// "no_accepted_update"), model and sizes, the run's outcome and the
// preconditioner settings.
template <class TrainResult>
Status set_run_summary(PyObject* dict, const char* model_type, const Parsed& p,
                       const TrainResult& r) {
    NORVANE_TRY(pr::set_item(dict, "status", pr::py_str(ac::outcome_status(r.outcome))));
    NORVANE_TRY(pr::set_item(dict, "model_type", pr::py_str(model_type)));
    NORVANE_TRY(pr::set_item(dict, "num_latents", pr::py_int(p.R)));
    NORVANE_TRY(pr::set_item(dict, "num_tasks", pr::py_int(p.T)));
    NORVANE_TRY(pr::set_item(dict, "n", pr::py_int(p.n)));
    NORVANE_TRY(pr::set_item(dict, "final_nll", pr::py_float(r.final_nll)));
    NORVANE_TRY(pr::set_item(dict, "iterations", pr::py_int(r.iterations)));
    NORVANE_TRY(pr::set_item(dict, "converged", pr::py_bool(r.converged)));
    NORVANE_TRY(pr::set_item(dict, "max_tridiag_iter", pr::py_int(p.max_tridiag_iter)));
    NORVANE_TRY(pr::set_item(dict, "precond_rebuild_threshold", pr::py_float(p.precond_rebuild_threshold)));
    NORVANE_TRY(pr::set_item(dict, "precond_rebuild_count", pr::py_int(r.precond_rebuild_count)));
    NORVANE_TRY(pr::set_item(dict, "precond_rank", pr::py_int(p.precond_rank)));
    NORVANE_TRY(pr::set_item(dict, "precond_method", pr::py_int(p.precond_method)));
    return {};
}

// The keys both trainers share after their parameters: the task model as
// arrays (A_matrices, L_factors, var_diag), alpha and the histories.
template <class TrainResult>
Status set_task_model(PyObject* dict, PyObject* numpy, const Parsed& p, const TrainResult& r) {
    NORVANE_ASSIGN_OR_RETURN(PyRef A, float32_array(numpy, r.A_matrices));
    NORVANE_ASSIGN_OR_RETURN(PyRef A3, reshaped(std::move(A), p.R, p.T, p.T));
    NORVANE_TRY(pr::set_item(dict, "A_matrices", std::move(A3)));
    NORVANE_ASSIGN_OR_RETURN(PyRef L, float32_array(numpy, r.L_factors));
    NORVANE_ASSIGN_OR_RETURN(PyRef L3, reshaped(std::move(L), p.R, p.T, p.T));
    NORVANE_TRY(pr::set_item(dict, "L_factors", std::move(L3)));
    NORVANE_ASSIGN_OR_RETURN(PyRef V, float32_array(numpy, r.var_diag));
    NORVANE_ASSIGN_OR_RETURN(PyRef V2, reshaped(std::move(V), p.R, p.T));
    NORVANE_TRY(pr::set_item(dict, "var_diag", std::move(V2)));
    NORVANE_ASSIGN_OR_RETURN(PyRef alpha, float32_array(numpy, r.alpha));
    NORVANE_TRY(pr::set_item(dict, "alpha", std::move(alpha)));
    NORVANE_TRY(pr::set_item(dict, "nll_history", pr::float_list(r.nll_history, r.nll_history.size())));
    return pr::set_item(dict, "iter_times_ms", pr::ms_list(r.iter_times_ns));
}

Result<PyRef> result_dict(PyObject* numpy, PyObject* infos, const Parsed& p, const LMCJITResult& r) {
    NORVANE_ASSIGN_OR_RETURN(PyRef d, pr::new_dict());
    PyObject* dict = d.get();
    NORVANE_TRY(set_run_summary(dict, "lmc", p, r));
    NORVANE_TRY(pr::set_item(dict, "uses_fixed_observation_noise", pr::py_bool(p.use_fixed_noise)));
    PyRef first = PyRef::steal(PySequence_GetItem(infos, 0));
    if (!first) return status_from_python_error();
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t mode, h::_info_materialization_mode(first.get()));
    NORVANE_TRY(pr::set_item(dict, "training_route", pr::py_str(mode == 1 ? "materialized" : "matrix_free")));
    NORVANE_TRY(pr::set_item(dict, "materialization_mode", pr::py_int(mode)));
    NORVANE_ASSIGN_OR_RETURN(PyRef outer, nested_float_list(r.params_per_latent));
    NORVANE_TRY(pr::set_item(dict, "params_per_latent", std::move(outer)));
    NORVANE_TRY(pr::set_item(dict, "noise_per_task", pr::float_list(r.noise_per_task, r.noise_per_task.size())));
    NORVANE_TRY(pr::set_item(dict, "mean_per_task", pr::float_list(r.mean_per_task, r.mean_per_task.size())));
    NORVANE_TRY(set_task_model(dict, numpy, p, r));
    return d;
}

Result<PyRef> mixed_result_dict(PyObject* numpy, const Parsed& p, std::int64_t route_code,
                                const jit_lmc_mixed::LMCMixedJITResult& r) {
    NORVANE_ASSIGN_OR_RETURN(PyRef d, pr::new_dict());
    PyObject* dict = d.get();
    NORVANE_TRY(set_run_summary(dict, "lmc_mixed", p, r));
    NORVANE_TRY(pr::set_item(dict, "training_route",
                             pr::py_str(route_code == 1 ? "materialized" : "matrix_free")));
    NORVANE_TRY(pr::set_item(dict, "materialization_mode", pr::py_int(route_code)));
    NORVANE_ASSIGN_OR_RETURN(PyRef params, nested_float_list(r.params_per_latent));
    NORVANE_TRY(pr::set_item(dict, "params_per_latent", std::move(params)));
    NORVANE_ASSIGN_OR_RETURN(PyRef cat, nested_float_list(r.cat_params_per_latent));
    NORVANE_TRY(pr::set_item(dict, "cat_params_per_latent", std::move(cat)));
    NORVANE_TRY(pr::set_item(dict, "noise_per_task", pr::float_list(r.noise_per_task, p.T)));
    NORVANE_TRY(pr::set_item(dict, "mean_per_task", pr::float_list(r.mean_per_task, p.T)));
    NORVANE_TRY(set_task_model(dict, numpy, p, r));
    return d;
}

Status fail_mixed(const std::string& what) { return Status::error("train_lmc_mixed() " + what); }

// One latent of train_lmc_mixed, read and checked before any device work.
struct MixedLatentArgs {
    ErasedJITProviderParts parts;
    categorical_args::CategoricalSpec spec;
    std::vector<std::int32_t> codes;  // variable-major
    std::vector<float> params, cat_params;
};

Result<MixedLatentArgs> read_mixed_latent(PyObject* numpy, const PositionalArgs& a, Py_ssize_t r,
                                          std::int64_t n) {
    constexpr std::string_view kFunction = "train_lmc_mixed()";
    const std::string item = "[" + std::to_string(r) + "]";
    auto element = [&](Py_ssize_t position) -> Result<PyRef> {
        PyRef e = PyRef::steal(PySequence_GetItem(a.at(position), r));
        if (!e) return status_from_python_error();
        return e;
    };
    MixedLatentArgs out;
    NORVANE_ASSIGN_OR_RETURN(PyRef spec, element(5));
    const Py_ssize_t num_cat_vars = PySequence_Size(spec.get());
    if (num_cat_vars < 0) return status_from_python_error();
    NORVANE_ASSIGN_OR_RETURN(out.spec, categorical_args::read_categorical_spec(spec.get(), num_cat_vars,
                                                                               kFunction));
    if (num_cat_vars > 0) {
        NORVANE_ASSIGN_OR_RETURN(PyRef codes, element(4));
        NORVANE_ASSIGN_OR_RETURN(out.codes, categorical_args::checked_codes(
                                                numpy, codes.get(), n, out.spec.levels, kFunction,
                                                "categorical_codes_per_latent" + item));
    }
    // Exactly `count` finite values (within `bound`) of element r of argument
    // `position`.
    auto values = [&](Py_ssize_t position, std::int64_t count, std::string_view counted_by,
                      ValueBound bound) -> Result<std::vector<float>> {
        const std::string what = a.label(position) + item;
        NORVANE_ASSIGN_OR_RETURN(PyRef e, element(position));
        NORVANE_ASSIGN_OR_RETURN(PyRef arr, element_array(numpy, a, position, r, e.get()));
        NORVANE_ASSIGN_OR_RETURN(std::int64_t size, binding_args::array_size(arr.get()));
        if (size != count)
            return Status::error(what + " has " + std::to_string(size) + " values, " +
                                 std::string(counted_by) + std::to_string(count));
        NORVANE_TRY(binding_args::require_finite_values(arr.get(), what, bound));
        std::vector<float> v(static_cast<std::size_t>(count));
        for (std::int64_t k = 0; k < count; ++k) {
            PyRef x = PyRef::steal(PySequence_GetItem(arr.get(), static_cast<Py_ssize_t>(k)));
            if (!x) return status_from_python_error();
            const double d = PyFloat_AsDouble(x.get());
            if (d == -1.0 && PyErr_Occurred()) return status_from_python_error();
            v[k] = static_cast<float>(d);
        }
        return v;
    };
    NORVANE_ASSIGN_OR_RETURN(out.cat_params,
                             values(6, categorical_args::total_cat_params(out.spec),
                                    "its categorical variables take ", ValueBound::none));
    NORVANE_ASSIGN_OR_RETURN(PyRef info, element(0));
    NORVANE_ASSIGN_OR_RETURN(ProviderDescription d, read_provider_description(info.get(), ProviderReader::mixed));
    if (d.parts.n != n)
        return fail_mixed("latent " + std::to_string(r) + ": the provider description's n=" +
                          std::to_string(d.parts.n) + " differs from the targets' n=" + std::to_string(n));
    out.parts = d.parts;
    NORVANE_ASSIGN_OR_RETURN(out.params, values(1, d.parts.num_gradient_params,
                                                "the provider description has num_gradient_params=",
                                                ValueBound::positive));
    return out;
}

}  // namespace

namespace {

Result<PyRef> train_lmc_checked(PyObject* args_tuple) {
    PositionalArgs a(args_tuple, "train_lmc", kLmcNames);
    NORVANE_TRY(a.count(19, 21, kCountMessage).status());
    NORVANE_ASSIGN_OR_RETURN(PyRef numpy, binding_args::import_numpy());
    PyObject* infos = a.at(0);
    Parsed p;
    LMCTrainSettings s;
    NORVANE_ASSIGN_OR_RETURN(p.T, a.int_at(4));
    NORVANE_ASSIGN_OR_RETURN(s.max_iter, a.int_at(5));
    NORVANE_ASSIGN_OR_RETURN(s.lr, a.float_at(6));
    NORVANE_ASSIGN_OR_RETURN(s.verbose, a.truth_at(7));
    NORVANE_ASSIGN_OR_RETURN(s.num_probes, a.int_at(8));
    NORVANE_ASSIGN_OR_RETURN(s.max_cg_iter, a.int_at(9));
    NORVANE_ASSIGN_OR_RETURN(s.cg_tol, a.float_at(10));
    NORVANE_ASSIGN_OR_RETURN(p.precond_rank, a.int_at(11));
    NORVANE_ASSIGN_OR_RETURN(p.precond_method, a.int_at(12));
    NORVANE_ASSIGN_OR_RETURN(p.precond_rebuild_threshold, a.float_at(13));
    NORVANE_ASSIGN_OR_RETURN(p.max_tridiag_iter, a.int_at(14));
    s.progress_callback = a.has(19) ? a.at(19) : Py_None;
    NORVANE_ASSIGN_OR_RETURN(s.progress_interval, a.int_or(20, 1));
    // An explicit None is no callback.
    s.has_callback = a.has(19);
    s.precond_rank = p.precond_rank;
    s.precond_method = p.precond_method;
    s.precond_rebuild_threshold = p.precond_rebuild_threshold;
    s.max_tridiag_iter = p.max_tridiag_iter;
    s.early_stop_tol = 1e-4f;
    s.early_stop_patience = 15;

    NORVANE_TRY(ac::require_at_least(p.T, 1, kLmc, "num_tasks"));
    NORVANE_TRY(check_loop_settings(kLmc, s));

    NORVANE_ASSIGN_OR_RETURN(PyRef targets, a.float_array_at(numpy.get(), 3, Reshape::none));
    NORVANE_ASSIGN_OR_RETURN(std::vector<std::int64_t> tshape, binding_args::array_shape(targets.get()));
    if (tshape.size() != 2 || tshape[1] != p.T)
        return fail("train_targets must have shape [n, T] with T = num_tasks");
    p.n = tshape[0];
    if (p.n < 1) return fail("train_targets must hold at least one point");
    NORVANE_TRY(binding_args::require_finite_values(targets.get(), a.label(3)));
    const Py_ssize_t R = PySequence_Size(infos);
    if (R < 0) return status_from_python_error();
    if (R == 0) return fail("needs at least one latent provider description");
    p.R = R;
    NORVANE_TRY(check_sizes(kLmc, p.n, p.T, p.R, s));

    // Every description, parameter and mask is read and checked before the
    // device is touched.
    std::vector<ErasedJITProviderParts> parts;
    std::vector<PyRef> param_arrays, mask_arrays;
    for (Py_ssize_t r = 0; r < R; ++r) {
        PyRef info = PyRef::steal(PySequence_GetItem(infos, r));
        if (!info) return status_from_python_error();
        NORVANE_ASSIGN_OR_RETURN(ProviderDescription d, read_provider_description(info.get(), ProviderReader::lmc));
        const std::string latent = "latent " + std::to_string(r);
        if (d.parts.n != p.n)
            return fail(latent + ": the provider description's n=" + std::to_string(d.parts.n) +
                        " differs from the targets' n=" + std::to_string(p.n));
        if (d.parts.num_gradient_params < 1) return fail(latent + " has no kernel parameters");
        parts.push_back(d.parts);
    }
    for (Py_ssize_t r = 0; r < R; ++r) {
        const std::int64_t g = parts[r].num_gradient_params;
        PyRef pe = PyRef::steal(PySequence_GetItem(a.at(1), r));
        if (!pe) return status_from_python_error();
        PyRef me = PyRef::steal(PySequence_GetItem(a.at(2), r));
        if (!me) return status_from_python_error();
        NORVANE_ASSIGN_OR_RETURN(PyRef params, element_array(numpy.get(), a, 1, r, pe.get()));
        NORVANE_ASSIGN_OR_RETURN(PyRef mask, element_array(numpy.get(), a, 2, r, me.get()));
        NORVANE_ASSIGN_OR_RETURN(std::int64_t psize, binding_args::array_size(params.get()));
        if (psize != g) return fail("initial params length does not match provider gradient params");
        NORVANE_ASSIGN_OR_RETURN(std::int64_t msize, binding_args::array_size(mask.get()));
        if (msize != g) return fail("trainable mask length does not match provider gradient params");
        const std::string item = "[" + std::to_string(r) + "]";
        NORVANE_TRY(binding_args::require_finite_values(params.get(), a.label(1) + item, ValueBound::positive));
        // A NaN flag would read as true.
        NORVANE_TRY(binding_args::require_finite_values(mask.get(), a.label(2) + item));
        param_arrays.push_back(std::move(params));
        mask_arrays.push_back(std::move(mask));
    }
    NORVANE_ASSIGN_OR_RETURN(PyRef noise, task_vector(numpy.get(), a, 15, p.T, ValueBound::positive));
    NORVANE_ASSIGN_OR_RETURN(PyRef mean, task_vector(numpy.get(), a, 18, p.T, ValueBound::none));
    NORVANE_ASSIGN_OR_RETURN(p.use_fixed_noise, a.truth_at(17));
    PyRef fixed;
    if (p.use_fixed_noise) {
        NORVANE_ASSIGN_OR_RETURN(fixed, matrix_arg(numpy.get(), a, 16, p.n, p.T,
                                                   "train_lmc() fixed observation noise must have shape [n, T]"));
        NORVANE_TRY(binding_args::require_finite_values(fixed.get(), a.label(16), ValueBound::non_negative));
    }

    NORVANE_ASSIGN_OR_RETURN(GpuContext ctx, at_site(GpuContext::create(0)));
    std::vector<ErasedJITProvider> providers;
    for (const auto& part : parts) {
        NORVANE_ASSIGN_OR_RETURN(ErasedJITProvider pr_, ErasedJITProvider::create(ctx, part));
        providers.push_back(std::move(pr_));
    }
    NORVANE_ASSIGN_OR_RETURN(std::vector<float> y, task_major(ctx, targets.get(), p.n, p.T));
    std::vector<float> obs(static_cast<std::size_t>(p.n * p.T), 0.0f);
    if (p.use_fixed_noise) {
        NORVANE_ASSIGN_OR_RETURN(obs, task_major(ctx, fixed.get(), p.n, p.T));
    }
    std::vector<std::vector<float>> params(static_cast<std::size_t>(R));
    std::vector<std::unique_ptr<bool[]>> masks;
    std::vector<const float*> param_ptrs;
    std::vector<const bool*> mask_ptrs;
    std::vector<std::int64_t> counts;
    for (Py_ssize_t r = 0; r < R; ++r) {
        const std::int64_t g = parts[r].num_gradient_params;
        NORVANE_ASSIGN_OR_RETURN(params[r], host_values(ctx, param_arrays[r].get(), g));
        NORVANE_ASSIGN_OR_RETURN(std::vector<float> m, host_values(ctx, mask_arrays[r].get(), g));
        masks.emplace_back(new bool[static_cast<std::size_t>(g)]);
        for (std::int64_t j = 0; j < g; ++j) masks.back()[j] = m[j] != 0.0f;
        param_ptrs.push_back(params[r].data());
        mask_ptrs.push_back(masks.back().get());
        counts.push_back(g);
    }
    NORVANE_ASSIGN_OR_RETURN(std::vector<float> noise_host, host_values(ctx, noise.get(), p.T));
    NORVANE_ASSIGN_OR_RETURN(std::vector<float> mean_host, host_values(ctx, mean.get(), p.T));

    NORVANE_ASSIGN_OR_RETURN(
        LMCJITResult result,
        jit_lmc::train_lmc_jit(providers.data(), ctx, y.data(), p.n, p.T, p.R, param_ptrs.data(),
                               counts.data(), mask_ptrs.data(), noise_host.data(), obs.data(),
                               p.use_fixed_noise, mean_host.data(), s));
    return result_dict(numpy.get(), infos, p, result);
}

}  // namespace

Result<PyRef> train_lmc_python(PyObject* args_tuple) {
    return without_exceptions(kLmc, [&] { return train_lmc_checked(args_tuple); });
}

namespace {

Result<PyRef> train_lmc_mixed_checked(PyObject* args_tuple) {
    PositionalArgs a(args_tuple, "train_lmc_mixed", kMixedNames);
    NORVANE_TRY(a.count(22, 24, "train_lmc_mixed() expects 22 to 24 positional arguments").status());
    NORVANE_ASSIGN_OR_RETURN(PyRef numpy, binding_args::import_numpy());
    Parsed p;
    jit_lmc_mixed::LMCMixedTrainSettings s;
    NORVANE_ASSIGN_OR_RETURN(p.T, a.int_at(3));
    NORVANE_ASSIGN_OR_RETURN(s.max_iter, a.int_at(7));
    NORVANE_ASSIGN_OR_RETURN(s.lr, a.float_at(8));
    NORVANE_ASSIGN_OR_RETURN(s.verbose, a.truth_at(9));
    NORVANE_ASSIGN_OR_RETURN(s.num_probes, a.int_at(10));
    NORVANE_ASSIGN_OR_RETURN(s.max_cg_iter, a.int_at(11));
    NORVANE_ASSIGN_OR_RETURN(s.cg_tol, a.float_at(12));
    NORVANE_ASSIGN_OR_RETURN(p.precond_rank, a.int_at(13));
    NORVANE_ASSIGN_OR_RETURN(p.precond_method, a.int_at(14));
    NORVANE_ASSIGN_OR_RETURN(p.precond_rebuild_threshold, a.float_at(15));
    NORVANE_ASSIGN_OR_RETURN(p.max_tridiag_iter, a.int_at(16));
    NORVANE_ASSIGN_OR_RETURN(p.use_fixed_noise, a.truth_at(19));
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t route_code, a.int_at(21));
    s.progress_callback = a.has(22) ? a.at(22) : Py_None;
    NORVANE_ASSIGN_OR_RETURN(s.progress_interval, a.int_or(23, 1));
    // An explicit None is no callback.
    s.has_callback = a.has(22) && a.at(22) != Py_None;
    if (route_code == 2) return Status::error("method int 2 is not a public Norvane training route");
    s.materialized = route_code == 1;
    s.precond_rank = p.precond_rank;
    s.precond_method = p.precond_method;
    s.precond_rebuild_threshold = p.precond_rebuild_threshold;
    s.max_tridiag_iter = p.max_tridiag_iter;
    s.early_stop_patience = 15;

    NORVANE_TRY(ac::require_at_least(p.T, 1, kMixed, "num_tasks"));
    NORVANE_TRY(check_loop_settings(kMixed, s));
    NORVANE_ASSIGN_OR_RETURN(PyRef targets, a.float_array_at(numpy.get(), 2, Reshape::none));
    NORVANE_ASSIGN_OR_RETURN(std::vector<std::int64_t> tshape, binding_args::array_shape(targets.get()));
    if (tshape.size() != 2 || tshape[1] != p.T)
        return fail_mixed("train_targets must have shape [n, T] with T = num_tasks");
    p.n = tshape[0];
    if (p.n < 1) return fail_mixed("train_targets must hold at least one point");
    NORVANE_TRY(binding_args::require_finite_values(targets.get(), a.label(2)));
    const Py_ssize_t R = PySequence_Size(a.at(0));
    if (R < 0) return status_from_python_error();
    if (R == 0) return fail_mixed("needs at least one latent provider description");
    p.R = R;
    NORVANE_TRY(check_sizes(kMixed, p.n, p.T, p.R, s));

    // Every latent is read and checked before the device is touched.
    std::vector<MixedLatentArgs> latents;
    for (Py_ssize_t r = 0; r < R; ++r) {
        NORVANE_ASSIGN_OR_RETURN(MixedLatentArgs l, read_mixed_latent(numpy.get(), a, r, p.n));
        latents.push_back(std::move(l));
    }
    NORVANE_ASSIGN_OR_RETURN(PyRef noise, task_vector(numpy.get(), a, 17, p.T, ValueBound::positive));
    NORVANE_ASSIGN_OR_RETURN(PyRef mean, task_vector(numpy.get(), a, 20, p.T, ValueBound::none));
    PyRef fixed;
    if (p.use_fixed_noise) {
        NORVANE_ASSIGN_OR_RETURN(fixed, matrix_arg(numpy.get(), a, 18, p.n, p.T,
                                                   "train_lmc_mixed() fixed observation noise must have shape [n, T]"));
        NORVANE_TRY(binding_args::require_finite_values(fixed.get(), a.label(18), ValueBound::non_negative));
    }

    NORVANE_ASSIGN_OR_RETURN(GpuContext ctx, at_site(GpuContext::create(0)));
    // The views borrow the states' device arrays: the states are all made
    // (and never move again) before the first view.
    std::vector<CategoricalCorrelationState> states;
    states.reserve(static_cast<std::size_t>(R));
    for (const MixedLatentArgs& l : latents) {
        NORVANE_ASSIGN_OR_RETURN(auto state, at_site(CategoricalCorrelationState::create(
                                                 ctx, l.spec.levels, l.spec.kernel_types, p.n)));
        if (state.num_cat_vars > 0) {
            NORVANE_ASSIGN_OR_RETURN(auto staged, at_site(categorical_args::stage_codes(ctx, l.codes)));
            NORVANE_TRY(at_site(state.upload_categorical_data(staged)));
            // Every matrix from the initial values as given: a variable
            // without parameters (one level of "ehh" or "hh") keeps this one.
            std::vector<float> initial(l.cat_params);
            initial.resize(std::max<std::size_t>(initial.size(), 1), 0.0f);
            NORVANE_TRY(at_site(state.update_correlation_matrices(initial.data())));
        }
        states.push_back(std::move(state));
    }
    std::vector<MixedKroneckerBaseProviderView> views;
    for (Py_ssize_t r = 0; r < R; ++r) {
        NORVANE_ASSIGN_OR_RETURN(ErasedJITProvider provider, ErasedJITProvider::create(ctx, latents[r].parts));
        NORVANE_ASSIGN_OR_RETURN(auto view, MixedKroneckerBaseProviderView::create(std::move(provider), states[r]));
        views.push_back(std::move(view));
    }
    NORVANE_ASSIGN_OR_RETURN(std::vector<float> y, task_major(ctx, targets.get(), p.n, p.T));
    std::vector<float> obs(static_cast<std::size_t>(p.n * p.T), 0.0f);
    if (p.use_fixed_noise) {
        NORVANE_ASSIGN_OR_RETURN(obs, task_major(ctx, fixed.get(), p.n, p.T));
    }
    NORVANE_ASSIGN_OR_RETURN(std::vector<float> noise_host, host_values(ctx, noise.get(), p.T));
    NORVANE_ASSIGN_OR_RETURN(std::vector<float> mean_host, host_values(ctx, mean.get(), p.T));
    std::vector<const float*> param_ptrs, cat_ptrs;
    std::vector<std::int64_t> counts, cat_counts;
    for (const MixedLatentArgs& l : latents) {
        param_ptrs.push_back(l.params.data());
        counts.push_back(static_cast<std::int64_t>(l.params.size()));
        cat_ptrs.push_back(l.cat_params.data());
        cat_counts.push_back(static_cast<std::int64_t>(l.cat_params.size()));
    }
    NORVANE_ASSIGN_OR_RETURN(
        jit_lmc_mixed::LMCMixedJITResult result,
        jit_lmc_mixed::train_lmc_mixed_jit(views.data(), states.data(), ctx, y.data(), p.n, p.T,
                                           p.R, param_ptrs.data(), counts.data(), cat_ptrs.data(),
                                           cat_counts.data(), noise_host.data(), obs.data(),
                                           p.use_fixed_noise, mean_host.data(), s));
    return mixed_result_dict(numpy.get(), p, route_code, result);
}

}  // namespace

Result<PyRef> train_lmc_mixed_python(PyObject* args_tuple) {
    return without_exceptions(kMixed, [&] { return train_lmc_mixed_checked(args_tuple); });
}

}  // namespace norvane::kernels::jit::jit_engine_lmc_bindings
