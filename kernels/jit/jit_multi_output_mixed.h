// train_multi_output_mixed_jit: fits a multi-output GP of intrinsic-
// coregionalisation form over a data kernel of mixed continuous and
// categorical inputs,
//
//   K = s (B (x) Kx) + D,   B = W W^T + diag(softplus v)  (TaskCovariance),
//
// Kx the mixed kernel of a MixedKroneckerBaseProviderView (generated
// continuous kernel times one correlation matrix per categorical variable), n
// points and T tasks, task-major observations (task t, point j at t*n + j), D
// the learned per-task noise, one learned constant mean per task. Adam over
// the kernel hyperparameters, s, the noise, W, v, the means and the raw
// categorical parameters on the per-observation BBMM likelihood, through one
// KroneckerDirectProvider updated in place and a pivoted-Cholesky
// preconditioner of the whole nT x nT operator, with a cosine schedule,
// preconditioner rebuilds, early stopping, console lines and progress events.
// Returns the best state seen.
#pragma once

#include <cstdint>
#include <vector>

#include "device/context.h"
#include "device/status.h"
#include "device/buffer.h"
#include "kernels/bbmm_engine.h"
#include "kernels/categorical_state.h"
#include "kernels/jit/categorical_gradient.h"
#include "kernels/jit/erased_provider.h"
#include "kernels/jit/jit_multi_output.h"
#include "kernels/jit/mixed_kronecker_view.h"

// The interpreter's object type (declared as Python.h declares it).
typedef struct _object PyObject;

namespace norvane::kernels::jit::jit_multi_output_mixed {

// The ICM result (its iteration times are not recorded) and the categorical
// parameters: the best raw values (C), untransformed. final_nll is 1e30 when
// no iteration gave a lower value.
struct MixedMultiOutputJITResult : jit_multi_output::MultiOutputJITResult {
    std::vector<float> cat_params;
};

// out <- outputscale (B (x) Kx[corr_derivative]) v + noise[t] v for num_cols
// task-major vectors, Kx[corr_derivative] the view's mixed kernel with the
// packed block `corr_derivative` in place of its correlation matrices (a
// derivative block gives the derivative's product). kx_v and the work block
// `permuted` (num_cols * n * T values each) are overwritten. B: device T x T.
Status _apply_cat_gradient_kronecker(MixedKroneckerBaseProviderView& view, float* out,
                                     float* kx_v, float* permuted, const float* v,
                                     const float* B, const float* noise, std::int64_t n,
                                     std::int64_t T, std::int64_t num_cols, float outputscale,
                                     const float* corr_derivative);

// The estimator of the categorical gradients is shared by every mixed family.
using categorical_gradient::categorical_nll_gradient;

// Buffers of the categorical gradients, for nT rows, M probes, C parameters
// of S packed matrix values each: the estimator's, and the work blocks of the
// Kronecker derivative product.
struct MixedCategoricalWorkspace : categorical_gradient::CategoricalGradientWorkspace {
    device::GpuBuffer<float> kx_scratch, permuted; // max(nT * M, nT) each
    device::GpuBuffer<float> zero_noise;           // T zeros

    static Result<MixedCategoricalWorkspace> create(device::GpuContext& ctx, std::int64_t nT,
                                                    std::int64_t T, std::int64_t M,
                                                    std::int64_t C, std::int64_t S);
};

// d(NLL / nT) / d raw categorical value (categorical_gradient.h) of
// K = s (B (x) Kx) + D, nT = n*T rows, M probes: D_p = s (B (x) dKx/dc_p).
// B: device T x T; alpha_host: the nT weights of r on the host.
Result<std::vector<float>> categorical_nll_gradient(
    MixedKroneckerBaseProviderView& view, CategoricalCorrelationState& state,
    const float* constrained, const std::vector<float>& raw, const float* B, float s,
    const UnifiedBBMMResult& r, const float* alpha_host, std::int64_t n, std::int64_t T,
    std::int64_t M, MixedCategoricalWorkspace& w);

// Parameters as train_multi_output_jit's, without trainable_mask,
// observation_noise and noise_mode_code (all hyperparameters and the per-task
// noise are trained), plus: provider with the mixed routines, cat_state (taken
// over, training codes on the device), initial_cat_params (host, C raw
// values), num_cat_params (C, the state's total) and materialized_route.
// Refuses inconsistent sizes, missing arrays and initial values whose raw form
// would not be finite, before any device work; a run of max_iter >= 1 in which
// no likelihood was finite fails ("train_multi_output_mixed: no likelihood in
// the run was finite; ...").
Result<MixedMultiOutputJITResult> train_multi_output_mixed_jit(
    ErasedJITProvider provider, CategoricalCorrelationState cat_state, device::GpuContext ctx,
    const float* y, std::int64_t n, std::int64_t num_tasks, std::int64_t num_params,
    const float* initial_params, const float* initial_noise_per_task, float initial_outputscale,
    const float* initial_mean_per_task, const float* initial_cat_params,
    std::int64_t num_cat_params, std::int64_t max_iter, float lr, std::int64_t task_rank,
    std::int64_t num_probes, std::int64_t max_cg_iter, std::int64_t max_tridiag_iter, float cg_tol,
    std::int64_t precond_rank, std::int64_t precond_method, float precond_rebuild_threshold,
    bool use_cosine_lr, std::int64_t early_stop_patience, float early_stop_tol, bool verbose,
    bool materialized_route, PyObject* progress_callback, std::int64_t progress_interval,
    bool has_callback);

}  // namespace norvane::kernels::jit::jit_multi_output_mixed
