// train_multi_output_jit: fits a multi-output GP of intrinsic-coregionalisation
// form over a generated data kernel,
//
//   K = s (B (x) Kx) + D,   B = W W^T + diag(softplus v)  (TaskCovariance),
//
// n points and T tasks, task-major observations (task t, point j at t*n + j),
// D the learned per-task noise (noise mode 0) or a fixed per-observation noise
// (noise mode 1), plus one learned constant mean per task. Adam over the kernel
// hyperparameters, s, the noise, W, v and the means on the per-observation
// BBMM likelihood (FusedKroneckerProvider operator, KroneckerPreconditioner),
// with a cosine schedule, preconditioner rebuilds, a CG retry, early stopping,
// console lines and progress events. Returns the best state seen.
#pragma once

#include <cstdint>
#include <vector>

#include "device/context.h"
#include "device/status.h"
#include "kernels/jit/erased_provider.h"

// The interpreter's object type (declared as Python.h declares it).
typedef struct _object PyObject;

namespace norvane::kernels::jit::jit_multi_output {

struct MultiOutputJITResult {
    std::vector<float> params;          // softplus of the best raw kernel hyperparameters (P)
    std::int64_t num_params = 0;        // P
    float outputscale = 0.0f;           // softplus of the best raw output scale
    std::vector<float> noise_per_task;  // T (mode 1: the initial values)
    std::vector<float> B_flat;          // best task matrix, T x T row-major
    std::vector<float> mean_per_task;   // T
    std::vector<float> alpha;           // best K^-1 (y - mu), n*T task-major
    std::vector<float> nll_history;
    std::vector<std::int64_t> cg_iterations_history;
    std::vector<std::int64_t> iter_times_ns;
    float final_nll = 1e30f;
    std::int64_t iterations = 0;
    bool converged = false;             // true only when early stopping ended the run
    std::int64_t num_tasks = 0;
    std::int64_t task_rank = 0;
    std::int64_t n = 0;
    std::int64_t precond_rebuild_count = 0;
    std::int64_t cg_short_solves = 0;  // evaluations that ended above cg_tol
};

// Parameters, in order:
//   provider (moved in; clones drive the same covariance object, whose scalar
//   noise the run leaves at 0: the caller holds it with its
//   ProviderStateGuard), ctx, y (device, n*T targets, task-major), n,
//   num_tasks, num_params (P, must equal the provider's), initial_params (host,
//   P positive), trainable_mask (host, P bytes; 1 = trained), initial_noise_per_task
//   (host, T), initial_outputscale, initial_mean_per_task (host, T),
//   observation_noise (host, n*T task-major), noise_mode_code (1 fixed
//   per-observation noise, else learned per-task), max_iter, lr, task_rank
//   (< 0 means T), num_probes, max_cg_iter, max_tridiag_iter, cg_tol,
//   precond_rank, precond_method, precond_rebuild_threshold, use_cosine_lr,
//   early_stop_patience, early_stop_tol (> 0 enables early stopping), verbose,
//   progress_callback (borrowed), progress_interval, has_callback.
// Events are sent only when has_callback is set and the callback is neither
// null nor None; the caller holds the interpreter lock (the task covariance
// runs numpy). Refuses num_tasks < 1, task_rank > num_tasks, n or num_params
// other than the provider's, missing host arrays, initial hyperparameters,
// noise or output scale that are not positive and finite, means that are not
// finite and (noise mode 1) a negative or non-finite observation noise, all
// before any device work. A run of max_iter >= 1 that took no Adam step from
// a finite likelihood (every likelihood NaN, or CG at its cap before the first
// step) fails, saying which and what to change, instead of returning the
// initial values: "train_multi_output: no update was accepted; CG reached its
// cap of 20 steps in iteration 1, which ends the run: raise max_cg_iter or
// cg_tol".
Result<MultiOutputJITResult> train_multi_output_jit(
    ErasedJITProvider provider, device::GpuContext ctx, const float* y, std::int64_t n,
    std::int64_t num_tasks, std::int64_t num_params, const float* initial_params,
    const std::uint8_t* trainable_mask, const float* initial_noise_per_task,
    float initial_outputscale, const float* initial_mean_per_task, const float* observation_noise,
    std::int64_t noise_mode_code, std::int64_t max_iter, float lr, std::int64_t task_rank,
    std::int64_t num_probes, std::int64_t max_cg_iter, std::int64_t max_tridiag_iter, float cg_tol,
    std::int64_t precond_rank, std::int64_t precond_method, float precond_rebuild_threshold,
    bool use_cosine_lr, std::int64_t early_stop_patience, float early_stop_tol, bool verbose,
    PyObject* progress_callback, std::int64_t progress_interval, bool has_callback);

}  // namespace norvane::kernels::jit::jit_multi_output
