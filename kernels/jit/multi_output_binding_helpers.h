// Multi-output module bindings, their shared frame (see
// jit_engine_multi_output_bindings.h).
//
// What the six bindings of the `norvane_jit_engine_multi_output` module
// share: the trainers' settings and result keys, the predictions' latent
// directions, the samplers' arrays and correction.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "device/buffer.h"
#include "device/context.h"
#include "device/status.h"
#include "kernels/interrupt_check.h"
#include "kernels/jit/binding_args.h"
#include "kernels/jit/binding_transfers.h"
#include "kernels/jit/erased_provider.h"
#include "kernels/jit/py_ref.h"
#include "kernels/jit/py_result.h"
#include "kernels/jit/single_rhs_solve.h"
#include "kernels/jit/solve_residual.h"

namespace norvane::kernels::jit::multi_output_binding_helpers {

// ---------------------------------------------------------------------------
// The two trainers, train_multi_output and train_multi_output_mixed.

struct TrainSettings {
    float initial_outputscale = 1.0f;
    std::int64_t num_tasks = 0;
    std::int64_t max_iter = 0;
    float lr = 0.0f;
    std::int64_t task_rank = -1;
    bool verbose = false;
    std::int64_t num_probes = 0;
    std::int64_t max_cg_iter = 0;
    float cg_tol = 0.0f;
    std::int64_t precond_rank = 0;
    std::int64_t precond_method = 0;
    float precond_rebuild_threshold = 0.0f;
    std::int64_t route_code = 0;  // training_route_code; 0 for a trainer without one
    std::int64_t max_tridiag_iter = 0;
    std::int64_t early_stop_patience = 0;
    float early_stop_tol = 0.0f;
    bool use_cosine_lr = false;
    PyObject* progress_callback = Py_None;  // borrowed from the tuple
    std::int64_t progress_interval = 1;
    bool has_callback = false;
};

// Where a trainer holds its settings. `solver` is the first of ten
// consecutive ones (max_iter, lr, task_rank, verbose, num_probes,
// max_cg_iter, cg_tol, precond_rank, precond_method,
// precond_rebuild_threshold), `stopping` the first of four
// (max_tridiag_iter, early_stop_patience, early_stop_tol, the optional
// use_cosine_lr); progress_interval follows progress_callback. route < 0:
// the trainer takes no training_route_code.
struct TrainPositions {
    Py_ssize_t outputscale, num_tasks, solver, route, stopping, callback;
};

// Converts the settings in increasing position. An explicit None in the
// callback's place means no callback. A training_route_code of 2 is refused.
Result<TrainSettings> read_train_settings(const binding_args::PositionalArgs& a,
                                          const TrainPositions& at);

// Settings that cannot mean anything are refused before any device work:
// num_tasks below 1, a task_rank above num_tasks, an outputscale or lr that
// is not finite and above 0, num_probes, max_cg_iter or max_tridiag_iter
// below 1, a negative precond_rank (0 trains without a preconditioner), a
// cg_tol that is not finite and not below 0, a rebuild threshold or
// early-stopping tolerance that is not finite.
Status check_train_settings(const TrainSettings& s, std::string_view function);

// An (n, T) array of `shape` must have num_tasks columns: "<function>:
// <what> has shape (12, 2), expected (n, num_tasks) = (12, 3)".
Status require_task_columns(const binding_args::MatrixShape& shape, std::int64_t T,
                            std::string_view function, std::string_view what);

// An (n, T) array of `shape` must have the description's n rows:
// "<function>: <what> has shape (2, 12), expected (n, T) with n = 12 of the
// provider description".
Status require_described_rows(const binding_args::MatrixShape& shape, std::int64_t n,
                              std::string_view function, std::string_view what);

// n * T values of a converted (n, T) row-major array, task-major in a new host
// staging buffer: [i, t] at t * n + i. Device failures name `where`.
Result<device::HostStagingBuffer<float>> stage_task_major(
    device::GpuContext& ctx, PyObject* rows, std::int64_t n, std::int64_t T,
    std::source_location where = std::source_location::current());

// The keys both trainers' dictionaries start with, in their order: the run
// (final_nll to task_rank), the echoed settings (max_tridiag_iter to
// use_cosine_lr, with the rebuild count after the threshold) and the route.
template <class TrainResult>
Status set_training_summary(PyObject* d, const TrainSettings& s, const TrainResult& r,
                            std::int64_t materialization_mode) {
    namespace pr = py_result;
    NORVANE_TRY(pr::set_item(d, "final_nll", pr::py_float(r.final_nll)));
    NORVANE_TRY(pr::set_item(d, "outputscale", pr::py_float(r.outputscale)));
    NORVANE_TRY(pr::set_item(d, "iterations", pr::py_int(r.iterations)));
    NORVANE_TRY(pr::set_item(d, "converged", pr::py_bool(r.converged)));
    NORVANE_TRY(pr::set_item(d, "num_tasks", pr::py_int(r.num_tasks)));
    NORVANE_TRY(pr::set_item(d, "task_rank", pr::py_int(r.task_rank)));
    NORVANE_TRY(pr::set_item(d, "max_tridiag_iter", pr::py_int(s.max_tridiag_iter)));
    NORVANE_TRY(
        pr::set_item(d, "precond_rebuild_threshold", pr::py_float(s.precond_rebuild_threshold)));
    NORVANE_TRY(pr::set_item(d, "precond_rebuild_count", pr::py_int(r.precond_rebuild_count)));
    NORVANE_TRY(pr::set_item(d, "precond_rank", pr::py_int(s.precond_rank)));
    NORVANE_TRY(pr::set_item(d, "precond_method", pr::py_int(s.precond_method)));
    NORVANE_TRY(pr::set_item(d, "early_stop_patience", pr::py_int(s.early_stop_patience)));
    NORVANE_TRY(pr::set_item(d, "early_stop_tol", pr::py_float(s.early_stop_tol)));
    NORVANE_TRY(pr::set_item(d, "use_cosine_lr", pr::py_bool(s.use_cosine_lr)));
    NORVANE_TRY(
        pr::set_item(d, "training_route",
                     pr::py_str(materialization_mode == 1 ? "materialized" : "matrix_free")));
    return pr::set_item(d, "materialization_mode", pr::py_int(materialization_mode));
}

// The keys both trainers' dictionaries end with: noise_per_task and
// mean_per_task (T values), B_flat (T x T, row after row) and alpha (a
// float32 array of n T values, task-major).
template <class TrainResult>
Status set_task_model(PyObject* d, PyObject* numpy, const TrainResult& r, std::int64_t T) {
    namespace pr = py_result;
    const auto t = static_cast<std::size_t>(T);
    NORVANE_TRY(pr::set_item(d, "noise_per_task", pr::float_list(r.noise_per_task, t)));
    NORVANE_TRY(pr::set_item(d, "mean_per_task", pr::float_list(r.mean_per_task, t)));
    NORVANE_TRY(pr::set_item(d, "B_flat", pr::float_list(r.B_flat, t * t)));
    NORVANE_ASSIGN_OR_RETURN(PyRef alpha, pr::float32_array(numpy, r.alpha));
    return pr::set_item(d, "alpha", std::move(alpha));
}

// ---------------------------------------------------------------------------
// The predictions and the samplers: three arrays of their own, then
// kernel_params (P) and test_inputs (n_test, dim), all finite. n T, n_test T,
// T T and n_test dim are known to stay in the 64-bit range.
struct TaskArgs {
    std::int64_t n = 0, T = 0, n_test = 0, dim = 0, num_params = 0;
    PyRef params, test_inputs;
};

// Their parameters in a host staging buffer, test inputs on the device.
struct TaskHost {
    device::HostStagingBuffer<float> params;
    device::GpuBuffer<float> x_test;
};

// The predictions, predict_multi_output and predict_multi_output_mixed: T
// latent directions over a shared data kernel. Direction t has the weights
// w_t (column t of latent_weights, n values) and the scale s_t; the T x T
// mixing matrix M carries it into the outputs.

// Arguments 1 to 5, read and checked before any device work: latent_weights
// (n, T), mixing_matrix (T x T), latent_scales (T), test_inputs (n_test, dim)
// and kernel_params (P), all finite.
struct LatentArgs : TaskArgs {
    PyRef weights, mixing, scales;
};
Result<LatentArgs> read_latent_args(const binding_args::ArrayArgs& arrays, std::int64_t n,
                                    std::int64_t T, const binding_args::MatrixShape& test_shape,
                                    std::int64_t num_params, std::string_view function);

// Weights (n x T, row-major), mixing and scales in host staging buffers.
struct LatentHost : TaskHost {
    device::HostStagingBuffer<float> weights, mixing, scales;
};
Result<LatentHost> stage_latent(device::GpuContext& ctx, const LatentArgs& args);

// The outputs, n_test x T host values: task k of test point i at i * T + k.
struct DirectionSums {
    device::HostStagingBuffer<float> mean, variance;
};

// Sums the directions t = 0 .. T-1 in increasing order, checking for a
// pending signal before each: `cross(c, w)` writes the n_test values of
// K(X*, X) w_t to the device block c from w_t on the device, and the mean
// gets M[k, t] s_t of them. When `want_variance` and s_t > 1e-8 (zero, tiny,
// negative and NaN scales add no variance), `variance(noise, v)` writes the
// n_test variances of the kernel with noise shared_noise / s_t to the host
// block v, and the variance gets M[k, t]^2 s_t of them (add_direction).
template <class Cross, class Variance>
Result<DirectionSums> sum_directions(device::GpuContext& ctx, const LatentArgs& args,
                                     const LatentHost& host, bool want_variance,
                                     float shared_noise, Cross&& cross, Variance&& variance);

// {"mean": (n_test, T)}, then "lanczos_rank_used" when given, then with
// variances "variance": (n_test, T) and "std": its numpy sqrt. A mean or
// variance that is not finite is refused instead, naming `function`.
Result<PyRef> directions_dict(std::string_view function, PyObject* numpy,
                              const DirectionSums& sums, std::int64_t n_test,
                              std::int64_t T, bool want_variance,
                              std::optional<std::int64_t> lanczos_rank_used);

// ---------------------------------------------------------------------------
// The two samplers, sample_multi_output_pathwise and its mixed twin.

// Arguments 1 to 5, read and checked before any device work (a NaN in any of
// them would end the solve silently at x = 0 or spread through the
// correction): pathwise_rhs (n, T), task_matrix (T x T, symmetric and
// positive semi-definite), test_inputs (n_test, dim), kernel_params (P) and
// task_noise (T, not below 0), and no task of zero task_noise where B is
// singular (argument_checks::require_solvable_task_system, before the kernel's
// scale is known: require_solvable_sample judges the rest).
struct SampleArgs : TaskArgs {
    PyRef rhs, task_matrix, task_noise;
};
Result<SampleArgs> read_sample_args(const binding_args::ArrayArgs& arrays, std::int64_t n,
                                    std::int64_t T, const binding_args::MatrixShape& test_shape,
                                    std::int64_t num_params, std::string_view function);

// The right-hand sides task-major (r[t * n + i] = pathwise_rhs[i, t]), B and
// the task noise in host staging buffers.
struct SampleHost : TaskHost {
    device::HostStagingBuffer<float> rhs, task_matrix, task_noise;
};
Result<SampleHost> stage_sample(device::GpuContext& ctx, const SampleArgs& args);

// The system of B and the task noise judged on the operator's own scale once
// `provider` holds the call's hyperparameters: a task noise counts as 0 when
// it adds nothing in float32 to B[t, t] times the largest entry of the
// kernel's diagonal (its extract_diagonal over the n training points), and a
// singular block of such tasks is refused
// (argument_checks::require_solvable_task_system). Diagonal entries that are
// no number are skipped; with none finite, only a task noise of 0 counts.
Status require_solvable_sample(ErasedJITProvider& provider, device::GpuContext& ctx,
                               const SampleHost& host, std::int64_t n, std::int64_t T,
                               std::string_view function);

// The pathwise solve of both samplers, (B kron K + D kron I)^-1 r by the
// deterministic single right-hand-side CG over `op`, on the device: refused
// when the solve met a NaN or an infinity ("<function>: the solve met a value
// that is not finite at iteration <k>: ..." naming both causes, an overflow
// of float32 and a covariance routine's NaN). The solve is
// checked and continued where its recurrence drifted, its true residual
// noted in `log` as "the pathwise solve"
// (solve_residual::solve_single_rhs_checked).
template <class Op>
Result<device::GpuBuffer<float>> pathwise_solve(Op& op, device::GpuContext& ctx,
                                                const SampleHost& host, std::int64_t nt,
                                                std::int64_t max_cg_iter, float cg_tol,
                                                std::string_view function,
                                                solve_residual::SolveLog& log) {
    NORVANE_ASSIGN_OR_RETURN(SingleRhsSolution solution,
                             solve_residual::solve_single_rhs_checked(
                                 op, ctx, host.rhs.data(), nt, max_cg_iter, cg_tol, &log,
                                 "the pathwise solve"));
    if (solution.stop == SolveStop::non_finite)
        return Status::error(std::string(function) +
                             ": the solve met a value that is not finite at iteration " +
                             std::to_string(solution.iterations) +
                             ": pathwise_rhs or the covariance overflows float32 (scale them "
                             "down), or a covariance routine returned a NaN product");
    return binding_transfers::upload(ctx, solution.x, nt);
}

// ---------------------------------------------------------------------------
// Result arrays.

// The result of a pathwise sampler, {"correction": float32 (n_test, T)} with
// correction[j, t] = sum_s B[t, s] U[s * n_test + j], summed in increasing s
// by fused multiply-adds. B: T x T, row-major; U on the device: one column of
// n_test values per task. A correction that is not finite is refused, naming
// `function` (argument_checks::require_finite_result).
Result<PyRef> pathwise_correction(device::GpuContext& ctx, const float* task_matrix,
                                  const float* u_device, std::int64_t n_test,
                                  std::int64_t num_tasks, std::string_view function);

// Adds latent direction t to the n_test x T outputs (task k of test point i
// at i * T + k): out += coef_k * values[i] by fused multiply-adds, with coef_k
// = M[k, t] * scale, or M[k, t]^2 * scale when `squared` (variances). Called
// for t in increasing order, each output sums its directions in that order.
void add_direction(float* out, const float* values, const float* mixing, std::int64_t num_tasks,
                   std::int64_t t, float scale, bool squared, std::int64_t n_test);

template <class Cross, class Variance>
Result<DirectionSums> sum_directions(device::GpuContext& ctx, const LatentArgs& args,
                                     const LatentHost& host, bool want_variance,
                                     float shared_noise, Cross&& cross, Variance&& variance) {
    using binding_transfers::at_site;
    const std::int64_t T = args.T;
    const std::size_t n = binding_transfers::as_count(args.n);
    const std::size_t n_test = binding_transfers::as_count(args.n_test);
    const std::size_t outputs = n_test * binding_transfers::as_count(T);
    DirectionSums sums;
    NORVANE_ASSIGN_OR_RETURN(sums.mean, at_site(ctx.alloc_host<float>(outputs)));
    NORVANE_ASSIGN_OR_RETURN(sums.variance, at_site(ctx.alloc_host<float>(outputs)));
    NORVANE_ASSIGN_OR_RETURN(auto w_host, at_site(ctx.alloc_host<float>(n)));
    NORVANE_ASSIGN_OR_RETURN(auto w_dev, at_site(ctx.alloc<float>(n)));
    NORVANE_ASSIGN_OR_RETURN(auto c_dev, at_site(ctx.alloc<float>(n_test)));
    NORVANE_ASSIGN_OR_RETURN(auto c_host, at_site(ctx.alloc_host<float>(n_test)));
    NORVANE_ASSIGN_OR_RETURN(auto v_host, at_site(ctx.alloc_host<float>(n_test)));
    NORVANE_TRY(at_site(ctx.synchronize()));
    std::fill_n(sums.mean.data(), outputs, 0.0f);
    std::fill_n(sums.variance.data(), outputs, 0.0f);

    const float* M = host.mixing.data();
    for (std::int64_t t = 0; t < T; ++t) {
        NORVANE_TRY(interrupt_check::check_interrupt());
        for (std::int64_t i = 0; i < args.n; ++i) w_host.data()[i] = host.weights.data()[i * T + t];
        NORVANE_TRY(at_site(ctx.copy_to_device(w_dev.data(), w_host.data(), n)));
        NORVANE_TRY(at_site(ctx.synchronize()));
        NORVANE_TRY(cross(c_dev.data(), static_cast<const float*>(w_dev.data())));
        NORVANE_TRY(at_site(ctx.copy_to_host(c_host.data(), c_dev.data(), n_test)));
        NORVANE_TRY(at_site(ctx.synchronize()));
        const float s_t = host.scales.data()[t];
        add_direction(sums.mean.data(), c_host.data(), M, T, t, s_t, false, args.n_test);
        if (!want_variance || !(s_t > 1e-8f)) continue;
        NORVANE_TRY(variance(shared_noise / s_t, v_host.data()));
        add_direction(sums.variance.data(), v_host.data(), M, T, t, s_t, true, args.n_test);
    }
    return sums;
}

}  // namespace norvane::kernels::jit::multi_output_binding_helpers
