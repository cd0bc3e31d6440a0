#include "kernels/jit/jit_engine_lmc_bindings.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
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
#include "kernels/jit/jit_engine_binding_helpers.h"
#include "kernels/jit/jit_lmc.h"
#include "kernels/jit/jit_lmc_mixed.h"
#include "kernels/jit/mixed_kronecker_view.h"
#include "kernels/jit/provider_from_info.h"
#include "kernels/jit/provider_state_guard.h"
#include "kernels/jit/py_array_view.h"
#include "kernels/jit/py_result.h"
#include "kernels/jit/py_status.h"
#include "kernels/lmc_preconditioner.h"

namespace norvane::kernels::jit::jit_engine_lmc_bindings {
namespace {

namespace ac = argument_checks;
namespace pr = py_result;
using binding_args::ArrayArgs;
using binding_args::PositionalArgs;
using binding_args::Reshape;
using binding_args::ValueBound;
using binding_transfers::at_site;
using binding_transfers::stage;
using device::GpuContext;
using device::HostStagingBuffer;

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

// Where the two trainers' arguments differ. From `settings` on both take, in
// order: max_iter, lr, verbose, num_probes, max_cg_iter, cg_tol, precond_rank,
// precond_method, precond_rebuild_threshold, max_tridiag_iter, the initial
// noise, the fixed noise and its flag, the initial mean. route < 0: none.
struct Form {
    binding_args::CallForm call;
    Py_ssize_t targets, num_tasks, settings, route, callback;

    Py_ssize_t noise() const { return settings + 10; }
    Py_ssize_t fixed_noise() const { return settings + 11; }
    Py_ssize_t use_fixed() const { return settings + 12; }
    Py_ssize_t mean() const { return settings + 13; }
    // A refusal names the function first: "train_lmc() <what>".
    Status fail(const std::string& what) const {
        return Status::error(std::string(call.function) + "() " + what);
    }
};

constexpr Form kLmc{{"train_lmc", kLmcNames, 19, 21,
                     "train_lmc() expects 19 to 21 positional arguments",
                     binding_args::Naming::by_position},
                    3, 4, 5, -1, 19};
constexpr Form kMixed{{"train_lmc_mixed", kMixedNames, 22, 24,
                       "train_lmc_mixed() expects 22 to 24 positional arguments",
                       binding_args::Naming::by_position},
                      2, 3, 7, 21, 22};

// What both trainers read alike, all of it before any device work.
struct Common {
    std::int64_t T = 0, n = 0, R = 0;
    std::int64_t route_code = 0;
    bool use_fixed_noise = false;
    PyRef targets, noise, mean, fixed;  // fixed: only with use_fixed_noise
};

// The settings, in increasing position. An explicit None in the callback's
// place is no callback; a training_route_code of 2 is refused.
Status read_settings(const PositionalArgs& a, const Form& f, jit_lmc::LMCLoopSettings& s,
                     Common& c) {
    const Py_ssize_t v = f.settings;
    NORVANE_TRY(a.read({{f.num_tasks, &c.T}, {v, &s.max_iter}, {v + 1, &s.lr}, {v + 2, &s.verbose},
                        {v + 3, &s.num_probes}, {v + 4, &s.max_cg_iter}, {v + 5, &s.cg_tol},
                        {v + 6, &s.precond_rank}, {v + 7, &s.precond_method},
                        {v + 8, &s.precond_rebuild_threshold}, {v + 9, &s.max_tridiag_iter},
                        {f.use_fixed(), &c.use_fixed_noise}}));
    if (f.route >= 0) {
        NORVANE_TRY(a.read({{f.route, &c.route_code}}));
        NORVANE_TRY(ac::require_public_route(c.route_code, a.label(f.route)));
    }
    NORVANE_TRY(
        a.read_progress(f.callback, s.progress_callback, s.progress_interval, s.has_callback));
    s.early_stop_patience = 15;
    return Status();
}

// The number of entries of the per-latent argument at `index`, a sequence
// (list, tuple, array) with one entry per latent; another object is refused
// naming the argument.
Result<Py_ssize_t> latent_entries(const PositionalArgs& a, Py_ssize_t index) {
    PyObject* o = a.at(index);
    if (!binding_args::is_list_like(o))
        return Status::error(a.label(index) + " must be a list with one entry per latent, got " +
                             Py_TYPE(o)->tp_name);
    const Py_ssize_t size = PySequence_Size(o);
    if (size < 0) return a.named(index, status_from_python_error());
    return size;
}

// Every per-latent argument at `indices` holds exactly one entry per latent
// description (R), so that no latent reads past a list's end and no entry is
// left over unread.
Status require_latent_entries(const PositionalArgs& a, std::initializer_list<Py_ssize_t> indices,
                              std::int64_t R) {
    for (const Py_ssize_t index : indices) {
        NORVANE_ASSIGN_OR_RETURN(const Py_ssize_t size, latent_entries(a, index));
        if (size != R)
            return Status::error(a.label(index) + " has " + std::to_string(size) +
                                 " entries, expected " + std::to_string(R) +
                                 " (one per latent provider description)");
    }
    return {};
}

// Each latent needs a covariance object of its own: the trainers set every
// latent's parameters on its object before each product, so two latents on
// one object would both see the last latent's values. Descriptions of one
// object (the same provider_ptr) are refused.
Status require_distinct_objects(const Form& f, std::span<const std::int64_t> handles) {
    for (std::size_t r = 1; r < handles.size(); ++r)
        for (std::size_t q = 0; q < r; ++q)
            if (handles[r] == handles[q])
                return f.fail("latents " + std::to_string(q) + " and " + std::to_string(r) +
                              " are given the same covariance object (provider_ptr " +
                              std::to_string(handles[r]) +
                              "); each latent needs an object of its own");
    return {};
}

// Refused: num_tasks below 1, the solver settings of every trainer, no
// Lanczos step (no log-determinant), a learning rate or rebuild threshold
// that is not finite and non-negative.
Status check_settings(const Form& f, const jit_lmc::LMCLoopSettings& s, const Common& c) {
    const std::string_view fn = f.call.function;
    NORVANE_TRY(ac::require_at_least(c.T, 1, fn, "num_tasks"));
    NORVANE_TRY(ac::require_solver_settings(s.num_probes, s.max_cg_iter, s.cg_tol, fn));
    NORVANE_TRY(ac::require_at_least(s.max_tridiag_iter, 1, fn, "max_tridiag_iter"));
    const std::string prefix = std::string(fn) + ": ";
    NORVANE_TRY(binding_args::require_finite_non_negative(s.lr, prefix + "lr"));
    return binding_args::require_finite_non_negative(s.precond_rebuild_threshold,
                                                     prefix + "precond_rebuild_threshold");
}

// The targets (n, T), n >= 1, finite; R >= 1 latents; the run's sizes: n*T
// vectors in blocks of num_probes + 1, R task matrices of T*T values, and the
// preconditioner's inner matrix at the largest rank a factor can reach.
Status read_targets_and_sizes(const binding_args::CallArgs& a, const Form& f,
                              const jit_lmc::LMCLoopSettings& s, Common& c) {
    const ArrayArgs& arrays = a.arrays();
    NORVANE_ASSIGN_OR_RETURN(c.targets, arrays.array(f.targets, Reshape::none));
    NORVANE_ASSIGN_OR_RETURN(std::vector<std::int64_t> shape,
                             binding_args::array_shape(c.targets.get()));
    NORVANE_TRY(binding_args::require_form(
        shape, binding_args::Form{{-1, c.T}, "(n, T) with T = num_tasks = " + std::to_string(c.T)},
        arrays.what(f.targets, "train_targets")));
    c.n = shape[0];
    if (c.n < 1)
        return Status::error(a.label(f.targets) + ": must hold at least one point, got shape (0, " +
                             std::to_string(c.T) + ")");
    NORVANE_TRY(arrays.require_finite(f.targets, "train_targets", c.targets.get()));
    NORVANE_ASSIGN_OR_RETURN(const Py_ssize_t R, latent_entries(a, 0));
    if (R == 0)
        return Status::error(a.label(0) +
                             ": expected at least one latent provider description, got none");
    c.R = R;
    const std::string_view fn = f.call.function;
    NORVANE_TRY(ac::training_size(c.n, c.T, s.num_probes, fn).status());
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t TT,
                             ac::checked_product(c.T, c.T, fn, "num_tasks * num_tasks"));
    NORVANE_TRY(ac::checked_product(c.R, TT, fn, "latents * num_tasks * num_tasks").status());
    return lmc_preconditioner::check_inner_matrix_fits(std::min(s.precond_rank, c.n), c.T, c.R, fn);
}

// The per-task initial noise (above 0) and mean, (T,) each, and
// with the fixed-noise flag the (n, T) fixed noise, not below 0.
Status read_task_arrays(const ArrayArgs& arrays, const Form& f, Common& c) {
    NORVANE_ASSIGN_OR_RETURN(
        c.noise,
        arrays.floats(f.noise(), "initial_noise_per_task", binding_args::vector_form(c.T, "T"),
                      Reshape::flatten, c.T, "one per task", ValueBound::positive));
    NORVANE_ASSIGN_OR_RETURN(c.mean, arrays.floats(f.mean(), "initial_mean_per_task",
                                                   binding_args::vector_form(c.T, "T"),
                                                   Reshape::flatten, c.T, "one per task"));
    if (!c.use_fixed_noise) return {};
    NORVANE_ASSIGN_OR_RETURN(c.fixed, arrays.array(f.fixed_noise(), Reshape::none));
    NORVANE_ASSIGN_OR_RETURN(std::vector<std::int64_t> shape,
                             binding_args::array_shape(c.fixed.get()));
    if (shape != std::vector<std::int64_t>{c.n, c.T})
        return f.fail("fixed observation noise must have shape [n, T]");
    return arrays.require_finite(f.fixed_noise(), "observation_noise", c.fixed.get(),
                                 ValueBound::non_negative);
}

// While it lives, an allocation that fails names the trainer and the settings
// that size its work (device::AllocationPurpose).
class SizedBySettings {
public:
    SizedBySettings(const Form& f, const jit_lmc::LMCLoopSettings& s)
        : purpose_(ac::sizes_purpose(f.call.function,
                                     {{"num_probes", s.num_probes},
                                      {"precond_rank", s.precond_rank},
                                      {"max_tridiag_iter", s.max_tridiag_iter}})),
          sized_(purpose_) {}

private:
    std::string purpose_;  // viewed by sized_, so declared before it
    device::AllocationPurpose sized_;
};

// Latent r's description, a failure to read it named by its entry:
// "train_lmc: argument 1 (latent_provider_infos)[1]: provider description: ...".
Result<ProviderDescription> latent_description(const PositionalArgs& a, Py_ssize_t r,
                                               PyObject* info, ProviderReader reader) {
    Result<ProviderDescription> read = read_provider_description(info, reader);
    if (read.ok() || read.status().cause() != nullptr) return read;
    return read.status().with_message(a.entry_label(0, r) + ": " + read.status().message());
}

// A latent's description must describe the targets' n points.
Status require_latent_points(const PositionalArgs& a, Py_ssize_t r, std::int64_t described,
                             std::int64_t n) {
    if (described == n) return {};
    return Status::error(a.entry_label(0, r) + ": the provider description's n=" +
                         std::to_string(described) + " differs from the targets' n=" +
                         std::to_string(n));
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

// The values of a checked float32 array.
Result<std::vector<float>> values_of(PyObject* array) {
    NORVANE_ASSIGN_OR_RETURN(auto view, ArrayValues<float>::of(array));
    return std::vector<float>(view.values().begin(), view.values().end());
}

// The common arrays on the host: targets and fixed noise task-major (zeros
// without fixed noise), T initial noises and means.
struct CommonHost {
    std::vector<float> y, obs, noise, mean;
};

Result<CommonHost> stage_common(GpuContext& ctx, const Common& c) {
    CommonHost h;
    NORVANE_ASSIGN_OR_RETURN(h.y, task_major(ctx, c.targets.get(), c.n, c.T));
    if (c.use_fixed_noise) {
        NORVANE_ASSIGN_OR_RETURN(h.obs, task_major(ctx, c.fixed.get(), c.n, c.T));
    } else {
        h.obs.assign(static_cast<std::size_t>(c.n * c.T), 0.0f);
    }
    NORVANE_ASSIGN_OR_RETURN(h.noise, host_values(ctx, c.noise.get(), c.T));
    NORVANE_ASSIGN_OR_RETURN(h.mean, host_values(ctx, c.mean.get(), c.T));
    return h;
}

// ---------------------------------------------------------------------------
// Result dictionaries.

// dict[key] = a float32 array of `values`, R x T x T (`square`) or R x T.
Status set_per_latent(PyObject* dict, PyObject* numpy, const char* key,
                      const std::vector<float>& values, const Common& c, bool square) {
    NORVANE_ASSIGN_OR_RETURN(PyRef flat, pr::float32_array(numpy, values));
    const long long R = c.R, T = c.T;
    PyObject* shaped = square ? PyObject_CallMethod(flat.get(), "reshape", "LLL", R, T, T)
                              : PyObject_CallMethod(flat.get(), "reshape", "LL", R, T);
    return pr::set_item(dict, key, PyRef::steal(shaped));
}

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
Status set_run_summary(PyObject* dict, const char* model_type, const Common& c,
                       const jit_lmc::LMCLoopSettings& s, const TrainResult& r) {
    NORVANE_TRY(pr::set_item(dict, "status", pr::py_str(ac::outcome_status(r.outcome))));
    NORVANE_TRY(pr::set_item(dict, "model_type", pr::py_str(model_type)));
    NORVANE_TRY(pr::set_item(dict, "num_latents", pr::py_int(c.R)));
    NORVANE_TRY(pr::set_item(dict, "num_tasks", pr::py_int(c.T)));
    NORVANE_TRY(pr::set_item(dict, "n", pr::py_int(c.n)));
    NORVANE_TRY(pr::set_item(dict, "final_nll", pr::py_float(r.final_nll)));
    NORVANE_TRY(pr::set_item(dict, "iterations", pr::py_int(r.iterations)));
    NORVANE_TRY(pr::set_item(dict, "converged", pr::py_bool(r.converged)));
    NORVANE_TRY(pr::set_item(dict, "max_tridiag_iter", pr::py_int(s.max_tridiag_iter)));
    NORVANE_TRY(
        pr::set_item(dict, "precond_rebuild_threshold", pr::py_float(s.precond_rebuild_threshold)));
    NORVANE_TRY(pr::set_item(dict, "precond_rebuild_count", pr::py_int(r.precond_rebuild_count)));
    NORVANE_TRY(pr::set_item(dict, "precond_rank", pr::py_int(s.precond_rank)));
    NORVANE_TRY(pr::set_item(dict, "precond_method", pr::py_int(s.precond_method)));
    return {};
}

// The keys both trainers share after their parameters: the task model as
// arrays (A_matrices, L_factors, var_diag), alpha and the histories.
template <class TrainResult>
Status set_task_model(PyObject* dict, PyObject* numpy, const Common& c, const TrainResult& r) {
    NORVANE_TRY(set_per_latent(dict, numpy, "A_matrices", r.A_matrices, c, true));
    NORVANE_TRY(set_per_latent(dict, numpy, "L_factors", r.L_factors, c, true));
    NORVANE_TRY(set_per_latent(dict, numpy, "var_diag", r.var_diag, c, false));
    NORVANE_ASSIGN_OR_RETURN(PyRef alpha, pr::float32_array(numpy, r.alpha));
    NORVANE_TRY(pr::set_item(dict, "alpha", std::move(alpha)));
    NORVANE_TRY(pr::set_item(dict, "nll_history", pr::float_list(r.nll_history, r.nll_history.size())));
    return pr::set_item(dict, "iter_times_ms", pr::ms_list(r.iter_times_ns));
}

Result<PyRef> result_dict(PyObject* numpy, PyObject* infos, const Common& c,
                          const jit_lmc::LMCLoopSettings& s, const jit_lmc::LMCJITResult& r) {
    NORVANE_ASSIGN_OR_RETURN(PyRef d, pr::new_dict());
    PyObject* dict = d.get();
    NORVANE_TRY(set_run_summary(dict, "lmc", c, s, r));
    NORVANE_TRY(pr::set_item(dict, "uses_fixed_observation_noise", pr::py_bool(c.use_fixed_noise)));
    PyRef first = PyRef::steal(PySequence_GetItem(infos, 0));
    if (!first) return status_from_python_error();
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t mode,
                             jit_engine_binding_helpers::_info_materialization_mode(first.get()));
    NORVANE_TRY(pr::set_item(dict, "training_route", pr::py_str(mode == 1 ? "materialized" : "matrix_free")));
    NORVANE_TRY(pr::set_item(dict, "materialization_mode", pr::py_int(mode)));
    NORVANE_ASSIGN_OR_RETURN(PyRef outer, nested_float_list(r.params_per_latent));
    NORVANE_TRY(pr::set_item(dict, "params_per_latent", std::move(outer)));
    NORVANE_TRY(pr::set_item(dict, "noise_per_task", pr::float_list(r.noise_per_task, r.noise_per_task.size())));
    NORVANE_TRY(pr::set_item(dict, "mean_per_task", pr::float_list(r.mean_per_task, r.mean_per_task.size())));
    NORVANE_TRY(set_task_model(dict, numpy, c, r));
    return d;
}

Result<PyRef> mixed_result_dict(PyObject* numpy, const Common& c, const jit_lmc::LMCLoopSettings& s,
                                const jit_lmc_mixed::LMCMixedJITResult& r) {
    NORVANE_ASSIGN_OR_RETURN(PyRef d, pr::new_dict());
    PyObject* dict = d.get();
    NORVANE_TRY(set_run_summary(dict, "lmc_mixed", c, s, r));
    NORVANE_TRY(pr::set_item(dict, "training_route",
                             pr::py_str(c.route_code == 1 ? "materialized" : "matrix_free")));
    NORVANE_TRY(pr::set_item(dict, "materialization_mode", pr::py_int(c.route_code)));
    NORVANE_ASSIGN_OR_RETURN(PyRef params, nested_float_list(r.params_per_latent));
    NORVANE_TRY(pr::set_item(dict, "params_per_latent", std::move(params)));
    NORVANE_ASSIGN_OR_RETURN(PyRef cat, nested_float_list(r.cat_params_per_latent));
    NORVANE_TRY(pr::set_item(dict, "cat_params_per_latent", std::move(cat)));
    NORVANE_TRY(pr::set_item(dict, "noise_per_task", pr::float_list(r.noise_per_task, c.T)));
    NORVANE_TRY(pr::set_item(dict, "mean_per_task", pr::float_list(r.mean_per_task, c.T)));
    NORVANE_TRY(set_task_model(dict, numpy, c, r));
    return d;
}

// The settings a run takes: a preconditioner rank above n (each latent's
// factor has n rows) and more Lanczos steps than CG steps or than the n T
// rows of the solves are clamped to what can be built, before anything is
// allocated. The result reports the settings as given.
template <class Settings>
Result<Settings> buildable_settings(const Settings& s, const Form& f, const Common& c) {
    Settings run = s;
    NORVANE_ASSIGN_OR_RETURN(run.precond_rank, ac::buildable_rank(s.precond_rank, c.n,
                                                                  f.call.function, "precond_rank"));
    run.max_tridiag_iter = ac::buildable_tridiag_steps(s.max_tridiag_iter, s.max_cg_iter, c.n * c.T);
    return run;
}

// The entry steps both trainers share: the count, numpy, the settings, the
// targets and sizes. The latents come next, then read_task_arrays.
Result<binding_args::CallArgs> open_trainer(PyObject* args_tuple, const Form& f,
                                            jit_lmc::LMCLoopSettings& s, Common& c) {
    NORVANE_ASSIGN_OR_RETURN(binding_args::CallArgs a, binding_args::open_call(args_tuple, f.call));
    NORVANE_TRY(read_settings(a, f, s, c));
    NORVANE_TRY(check_settings(f, s, c));
    NORVANE_TRY(read_targets_and_sizes(a, f, s, c));
    return a;
}

// ---------------------------------------------------------------------------
// train_lmc

Result<PyRef> train_lmc_checked(PyObject* args_tuple, ProviderStateGuard& restore_state) {
    const Form& f = kLmc;
    jit_lmc::LMCTrainSettings s;
    s.early_stop_tol = 1e-4f;
    Common c;
    NORVANE_ASSIGN_OR_RETURN(const binding_args::CallArgs a, open_trainer(args_tuple, f, s, c));

    NORVANE_TRY(require_latent_entries(a, {1, 2}, c.R));
    // Every description, then every parameter array and mask.
    PyObject* infos = a.at(0);
    std::vector<ErasedJITProviderParts> parts;
    std::vector<std::int64_t> handles;
    for (Py_ssize_t r = 0; r < c.R; ++r) {
        PyRef info = PyRef::steal(PySequence_GetItem(infos, r));
        if (!info) return status_from_python_error();
        NORVANE_ASSIGN_OR_RETURN(ProviderDescription d,
                                 latent_description(a, r, info.get(), ProviderReader::lmc));
        NORVANE_TRY(require_latent_points(a, r, d.parts.n, c.n));
        if (d.parts.num_gradient_params < 1)
            return Status::error(a.entry_label(0, r) +
                                 ": expected num_gradient_params of at least 1 (a latent needs a "
                                 "kernel parameter), got " +
                                 std::to_string(d.parts.num_gradient_params));
        parts.push_back(d.parts);
        handles.push_back(d.parts.provider_ptr);
    }
    NORVANE_TRY(require_distinct_objects(f, handles));
    std::vector<PyRef> param_arrays, mask_arrays;
    for (Py_ssize_t r = 0; r < c.R; ++r) {
        const std::int64_t g = parts[r].num_gradient_params;
        NORVANE_ASSIGN_OR_RETURN(
            PyRef params,
            a.arrays().parameters({1, r}, "initial_params_per_latent", Reshape::flatten, g,
                                  ValueBound::positive,
                                  "train_lmc() initial params length does not match provider "
                                  "gradient params"));
        // A NaN flag would read as true.
        NORVANE_ASSIGN_OR_RETURN(
            PyRef mask,
            a.arrays().parameters({2, r}, "trainable_masks_per_latent", Reshape::flatten, g,
                                  ValueBound::none,
                                  "train_lmc() trainable mask length does not match provider "
                                  "gradient params"));
        param_arrays.push_back(std::move(params));
        mask_arrays.push_back(std::move(mask));
    }
    NORVANE_TRY(read_task_arrays(a.arrays(), f, c));

    const SizedBySettings sized(f, s);
    NORVANE_ASSIGN_OR_RETURN(GpuContext ctx, at_site(GpuContext::create(0)));
    std::vector<ErasedJITProvider> providers;
    for (const auto& part : parts) {
        NORVANE_ASSIGN_OR_RETURN(ErasedJITProvider provider, ErasedJITProvider::create(ctx, part));
        providers.push_back(std::move(provider));
    }
    NORVANE_ASSIGN_OR_RETURN(const CommonHost host, stage_common(ctx, c));
    std::vector<std::vector<float>> params(static_cast<std::size_t>(c.R));
    std::vector<std::unique_ptr<bool[]>> masks;
    std::vector<const float*> param_ptrs;
    std::vector<const bool*> mask_ptrs;
    std::vector<std::int64_t> counts;
    for (Py_ssize_t r = 0; r < c.R; ++r) {
        const std::int64_t g = parts[r].num_gradient_params;
        NORVANE_ASSIGN_OR_RETURN(params[r], host_values(ctx, param_arrays[r].get(), g));
        NORVANE_ASSIGN_OR_RETURN(std::vector<float> m, host_values(ctx, mask_arrays[r].get(), g));
        masks.emplace_back(new bool[static_cast<std::size_t>(g)]);
        for (std::int64_t j = 0; j < g; ++j) masks.back()[j] = m[j] != 0.0f;
        param_ptrs.push_back(params[r].data());
        mask_ptrs.push_back(masks.back().get());
        counts.push_back(g);
    }

    NORVANE_ASSIGN_OR_RETURN(const jit_lmc::LMCTrainSettings run, buildable_settings(s, f, c));
    for (Py_ssize_t r = 0; r < c.R; ++r) NORVANE_TRY(restore_state.record(parts[r], param_ptrs[r]));
    NORVANE_ASSIGN_OR_RETURN(
        jit_lmc::LMCJITResult result,
        jit_lmc::train_lmc_jit(providers.data(), ctx, host.y.data(), c.n, c.T, c.R,
                               param_ptrs.data(), counts.data(), mask_ptrs.data(),
                               host.noise.data(), host.obs.data(), c.use_fixed_noise,
                               host.mean.data(), run));
    NORVANE_ASSIGN_OR_RETURN(PyRef dict, result_dict(a.numpy(), infos, c, s, result));
    return dict;
}

// ---------------------------------------------------------------------------
// train_lmc_mixed

// One latent of train_lmc_mixed, read and checked before any device work.
struct MixedLatentArgs {
    ErasedJITProviderParts parts;
    categorical_args::CategoricalSpec spec;
    std::vector<std::int32_t> codes;  // variable-major
    std::vector<float> params, cat_params;
};

// Latent r: the description (of the n points), its variables (as many as
// its categorical_spec lists), their codes of the n points (read only with
// variables), exactly the raw parameters the variables take and exactly the
// description's parameters.
Result<MixedLatentArgs> read_mixed_latent(const binding_args::CallArgs& a, Py_ssize_t r,
                                          std::int64_t n) {
    const ArrayArgs& arrays = a.arrays();
    constexpr std::string_view kFunction = "train_lmc_mixed()";
    auto entry = [&](Py_ssize_t position) -> Result<PyRef> {
        PyRef e = PyRef::steal(PySequence_GetItem(a.at(position), r));
        if (!e) return status_from_python_error();
        return e;
    };
    MixedLatentArgs out;
    NORVANE_ASSIGN_OR_RETURN(PyRef info, entry(0));
    NORVANE_ASSIGN_OR_RETURN(ProviderDescription d,
                             latent_description(a, r, info.get(), ProviderReader::mixed));
    NORVANE_TRY(require_latent_points(a, r, d.parts.n, n));
    out.parts = d.parts;
    NORVANE_ASSIGN_OR_RETURN(PyRef spec, entry(5));
    const std::string spec_name = "categorical_spec_per_latent[" + std::to_string(r) + "]";
    NORVANE_ASSIGN_OR_RETURN(const Py_ssize_t num_cat_vars,
                             categorical_args::spec_entries(spec.get(), kFunction, spec_name));
    NORVANE_ASSIGN_OR_RETURN(out.spec, categorical_args::read_categorical_spec(
                                           spec.get(), num_cat_vars, kFunction, spec_name));
    if (num_cat_vars > 0) {
        NORVANE_ASSIGN_OR_RETURN(PyRef codes, entry(4));
        NORVANE_ASSIGN_OR_RETURN(out.codes,
                                 categorical_args::checked_codes(
                                     a.numpy(), codes.get(), n, "n", out.spec.levels, kFunction,
                                     "categorical_codes_per_latent[" + std::to_string(r) + "]"));
    }
    NORVANE_ASSIGN_OR_RETURN(
        PyRef cat_params, arrays.counted({6, r}, "initial_cat_params_per_latent", Reshape::flatten,
                                         categorical_args::total_cat_params(out.spec),
                                         "its categorical variables take "));
    NORVANE_ASSIGN_OR_RETURN(out.cat_params, values_of(cat_params.get()));
    NORVANE_ASSIGN_OR_RETURN(
        PyRef params, arrays.parameters({1, r}, "initial_params_per_latent", Reshape::flatten,
                                        d.parts.num_gradient_params, ValueBound::positive));
    NORVANE_ASSIGN_OR_RETURN(out.params, values_of(params.get()));
    return out;
}

Result<PyRef> train_lmc_mixed_checked(PyObject* args_tuple,
                                      ProviderStateGuard& restore_state) {
    const Form& f = kMixed;
    jit_lmc_mixed::LMCMixedTrainSettings s;
    Common c;
    NORVANE_ASSIGN_OR_RETURN(const binding_args::CallArgs a, open_trainer(args_tuple, f, s, c));
    s.materialized = c.route_code == 1;

    NORVANE_TRY(require_latent_entries(a, {1, 4, 5, 6}, c.R));
    std::vector<MixedLatentArgs> latents;
    std::vector<std::int64_t> handles;
    for (Py_ssize_t r = 0; r < c.R; ++r) {
        NORVANE_ASSIGN_OR_RETURN(MixedLatentArgs l, read_mixed_latent(a, r, c.n));
        handles.push_back(l.parts.provider_ptr);
        latents.push_back(std::move(l));
    }
    NORVANE_TRY(require_distinct_objects(f, handles));
    NORVANE_TRY(read_task_arrays(a.arrays(), f, c));

    const SizedBySettings sized(f, s);
    NORVANE_ASSIGN_OR_RETURN(GpuContext ctx, at_site(GpuContext::create(0)));
    // The views borrow the states' device arrays: the states are all made
    // (and never move again) before the first view.
    std::vector<CategoricalCorrelationState> states;
    states.reserve(static_cast<std::size_t>(c.R));
    for (const MixedLatentArgs& l : latents) {
        NORVANE_ASSIGN_OR_RETURN(auto state, at_site(CategoricalCorrelationState::create(
                                                 ctx, l.spec.levels, l.spec.kernel_types, c.n)));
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
    for (Py_ssize_t r = 0; r < c.R; ++r) {
        NORVANE_ASSIGN_OR_RETURN(ErasedJITProvider provider, ErasedJITProvider::create(ctx, latents[r].parts));
        NORVANE_ASSIGN_OR_RETURN(auto view, MixedKroneckerBaseProviderView::create(std::move(provider), states[r]));
        views.push_back(std::move(view));
    }
    NORVANE_ASSIGN_OR_RETURN(const CommonHost host, stage_common(ctx, c));
    std::vector<const float*> param_ptrs, cat_ptrs;
    std::vector<std::int64_t> counts, cat_counts;
    for (const MixedLatentArgs& l : latents) {
        param_ptrs.push_back(l.params.data());
        counts.push_back(static_cast<std::int64_t>(l.params.size()));
        cat_ptrs.push_back(l.cat_params.data());
        cat_counts.push_back(static_cast<std::int64_t>(l.cat_params.size()));
    }
    NORVANE_ASSIGN_OR_RETURN(const jit_lmc_mixed::LMCMixedTrainSettings run,
                             buildable_settings(s, f, c));
    for (Py_ssize_t r = 0; r < c.R; ++r)
        NORVANE_TRY(restore_state.record(latents[r].parts, latents[r].params.data()));
    NORVANE_ASSIGN_OR_RETURN(
        jit_lmc_mixed::LMCMixedJITResult result,
        jit_lmc_mixed::train_lmc_mixed_jit(
            views.data(), states.data(), ctx, host.y.data(), c.n, c.T, c.R, param_ptrs.data(),
            counts.data(), cat_ptrs.data(), cat_counts.data(), host.noise.data(), host.obs.data(),
            c.use_fixed_noise, host.mean.data(), run));
    NORVANE_ASSIGN_OR_RETURN(PyRef dict, mixed_result_dict(a.numpy(), c, s, result));
    return dict;
}

}  // namespace

Result<PyRef> train_lmc_python(PyObject* args_tuple) {
    return with_state_guard([&](ProviderStateGuard& state) {
        return without_exceptions(kLmc.call.function,
                                  [&] { return train_lmc_checked(args_tuple, state); });
    });
}

Result<PyRef> train_lmc_mixed_python(PyObject* args_tuple) {
    return with_state_guard([&](ProviderStateGuard& state) {
        return without_exceptions(kMixed.call.function,
                                  [&] { return train_lmc_mixed_checked(args_tuple, state); });
    });
}

}  // namespace norvane::kernels::jit::jit_engine_lmc_bindings
