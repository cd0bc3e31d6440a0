// What the six bindings of the `norvane_jit_engine_multi_output` module
// share: the trainers' settings and result keys, the predictions' latent
// directions, the samplers' arrays and correction.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "device/buffer.h"
#include "device/context.h"
#include "device/status.h"
#include "kernels/jit/binding_args.h"
#include "kernels/jit/py_ref.h"
#include "kernels/jit/py_result.h"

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

// An (n, T) array must have num_tasks columns: "<function>: <what> has 2
// columns, expected num_tasks = 3".
Status require_task_columns(std::int64_t columns, std::int64_t T, std::string_view function,
                            std::string_view what);

// n * T, the length of the targets; the probe block of every solve (n T rows,
// num_probes + 1 columns) must also stay in the signed 64-bit range.
Result<std::int64_t> training_size(std::int64_t n, std::int64_t T, std::int64_t num_probes,
                                   std::string_view function);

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
// Result arrays.

// A numpy float32 array of shape (rows, cols) holding the first rows * cols
// values of `values`.
Result<PyRef> float32_matrix(const device::HostStagingBuffer<float>& values, std::int64_t rows,
                             std::int64_t cols);

// The result of a pathwise sampler, {"correction": float32 (n_test, T)} with
// correction[j, t] = sum_s B[t, s] U[s * n_test + j], summed in increasing s
// by fused multiply-adds. B: T x T, row-major; U: one column of n_test values
// per task.
Result<PyRef> pathwise_correction(device::GpuContext& ctx, const float* task_matrix,
                                  const float* u, std::int64_t n_test, std::int64_t num_tasks);

// Adds latent direction t to the n_test x T outputs (task k of test point i
// at i * T + k): out += coef_k * values[i] by fused multiply-adds, with coef_k
// = M[k, t] * scale, or M[k, t]^2 * scale when `squared` (variances). Called
// for t in increasing order, each output sums its directions in that order.
void add_direction(float* out, const float* values, const float* mixing, std::int64_t num_tasks,
                   std::int64_t t, float scale, bool squared, std::int64_t n_test);

}  // namespace norvane::kernels::jit::multi_output_binding_helpers
