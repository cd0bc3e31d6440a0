// Mixed LMC: the linear model of coregionalisation of jit_lmc over latents
// whose kernels take continuous and categorical inputs,
//
//   K = sum_r A_r (x) K_r + diag(noise) (x) I_n [+ diag(fixed_noise)],
//
// K_r the mixed kernel of latent r's MixedKroneckerBaseProviderView (its
// generated continuous kernel times one correlation matrix per categorical
// variable, from the latent's own CategoricalCorrelationState). Layouts are
// those of jit_lmc: task-major vectors (task t, point j at t*n + j), blocks
// column after column, task matrices T x T row-major latent after latent.
#pragma once

#include <cstdint>
#include <vector>

#include "device/context.h"
#include "device/status.h"
#include "kernels/bbmm_engine.h"
#include "kernels/categorical_state.h"
#include "kernels/jit/jit_lmc.h"
#include "kernels/jit/jit_multi_output_mixed.h"
#include "kernels/jit/mixed_kronecker_view.h"

namespace norvane::kernels::jit::jit_lmc_mixed {

// The LMC covariance operator over mixed latents. Latent products go through
// the views (the generated mixed routines, the view's current correlation
// matrices and the base provider's current noise); there is no all-parameter
// gradient product, so the likelihood engine asks for each kernel parameter
// by its own gradient_matvec. The categorical parameters have no index here.
using JITLMCMixedGradientAdapter = jit_lmc::LMCGradientAdapter<MixedKroneckerBaseProviderView>;

// Gradients of the per-observation likelihood with respect to every entry of
// every task matrix and every task noise, as jit_lmc's, with K_r the mixed
// kernel of view r:
//   grad_A[r][s][t] = 0.5 ((1/P) sum_k u_k,s . K_r w_k,t - alpha_s . K_r alpha_t) / nT,
//   grad_noise[t]   = 0.5 ((1/P) sum_k u_k,t . w_k,t - alpha_t . alpha_t) / nT.
inline Status _compute_A_and_noise_gradients_mixed_jit(
    device::GpuContext& ctx, MixedKroneckerBaseProviderView* views, const UnifiedBBMMResult& result,
    std::int64_t num_latents, std::int64_t num_tasks, std::int64_t n, std::int64_t nT,
    std::int64_t num_probes, float* grad_A, float* grad_noise) {
    return jit_lmc::_compute_A_and_noise_gradients_jit(ctx, views, result, num_latents, num_tasks,
                                                       n, nT, num_probes, grad_A, grad_noise);
}

// out <- (A_r (x) dK_r/dtheta) vectors for num_cols task-major columns of
// n*T values: the view's forward product with `derivative_correlations` (the
// packed derivative set of theta) in place of its correlation matrices and 0
// as noise, into `workspace`, then the task coupling with A_r (device, T x T
// row-major). Allocates nothing; `out` is complete on return.
Status _apply_cat_gradient_lmc(MixedKroneckerBaseProviderView& view, const float* task_matrix,
                               float* out, float* workspace, const float* vectors, std::int64_t n,
                               std::int64_t num_tasks, std::int64_t num_cols,
                               const float* derivative_correlations);

// d(NLL / nT) / d raw categorical value for every categorical parameter of
// latent r, from one likelihood evaluation of the mixed LMC operator:
//   g_p = ((0.5 / M) sum_k u_k . D_p f_k - 0.5 alpha . D_p alpha) / nT * dc_p/draw_p
// (without the last factor, the gradient with respect to the constrained
// value c_p, when `to_raw` is false),
// D_p = A_r (x) dK_r/dc_p, u_k the probe solutions and f_k the right factors
// (the pairs the engine estimates every trace with). constrained: the values
// last given to `state`; raw: their raw form; task_matrix: device A_r;
// alpha_host: the nT weights on the host; w: sized for nT rows, M probes.
Result<std::vector<float>> latent_categorical_gradient(
    MixedKroneckerBaseProviderView& view, CategoricalCorrelationState& state,
    const float* constrained, const std::vector<float>& raw, const float* task_matrix,
    const UnifiedBBMMResult& result, const float* alpha_host, std::int64_t n,
    std::int64_t num_tasks, std::int64_t M, jit_multi_output_mixed::MixedCategoricalWorkspace& w,
    bool to_raw = true);

// The lower Cholesky factor C of the T x T task matrix A of `latent`; when
// the first attempt fails, 1e-4 is added to A's diagonal (and stays there)
// and it is tried once more. A second failure is an error, not a partial
// factor handed on.
Status _factor_task_matrix(float* A, float* C, std::int64_t T, std::int64_t latent);

struct LMCMixedJITResult {
    std::vector<std::vector<float>> params_per_latent;      // softplus of the best raw values
    std::vector<std::vector<float>> cat_params_per_latent;  // best categorical values, constrained
    std::vector<float> A_matrices;      // R*T*T, rebuilt from the best factors
    std::vector<float> L_factors;       // R*T*T
    std::vector<float> var_diag;        // R*T
    std::vector<float> noise_per_task;  // T
    std::vector<float> mean_per_task;   // T
    std::vector<float> alpha;           // n*T, the best iteration's K^-1 (y - mean)
    std::vector<float> nll_history;     // ends with NaN when a NaN likelihood stopped the run
    std::vector<std::int64_t> iter_times_ns;
    // Lowest likelihood seen; NaN when no iteration gave a finite one (also
    // when no iteration ran): a run without a likelihood reports none.
    float final_nll = 0.0f;
    // How the run ended: trained only when the reported (best) state was
    // reached by at least one update applied from a finite likelihood.
    argument_checks::TrainingOutcome outcome = argument_checks::TrainingOutcome::no_finite_likelihood;
    std::int64_t iterations = 0;
    bool converged = false;  // early stopping ended the run
    std::int64_t num_tasks = 0;
    std::int64_t num_latents = 0;
    std::int64_t n = 0;
    std::int64_t precond_rebuild_count = 0;
};

// Training settings of train_lmc_mixed_jit.
struct LMCMixedTrainSettings : jit_lmc::LMCLoopSettings {
    bool materialized = false;  // dense kernels rebuilt whenever parameters change
};

// Fits the mixed LMC model by Adam on the per-observation BBMM likelihood:
// every latent's kernel hyperparameters and raw categorical parameters, the
// task factors L_r (below the diagonal directly, the diagonal through
// softplus), the task diagonals, the per-task noise and mean. Stops at
// max_iter, at once on a likelihood that is not finite, or when the best
// likelihood has not improved for early_stop_patience iterations from the
// 22nd on. Returns the best state seen.
//
// views[r] / states[r]: latent r's kernel and its categorical state (codes on
// the device), both borrowed; the trainer loads parameters and noise 0 into
// the views and recomputes the correlation matrices of every state with
// variables in place, also of one whose variables have no parameters.
// train_targets, observation_noise: n*T task-major values;
// initial_params_per_latent[r]: K_r positive values (K_r the view's count);
// initial_cat_params_per_latent[r]: C_r raw values (C_r the state's count).
// Refuses, before any device work: R, T, n, num_probes, max_cg_iter or
// max_tridiag_iter below 1, a view
// over another number of points or without a context, counts that differ
// from the views and states, missing arrays, and initial values that are not
// finite (noise and kernel parameters also positive, fixed noise not
// negative). A task matrix that stays indefinite after 1e-4 of jitter is an
// error.
Result<LMCMixedJITResult> train_lmc_mixed_jit(
    MixedKroneckerBaseProviderView* views, CategoricalCorrelationState* states,
    device::GpuContext ctx, const float* train_targets, std::int64_t n, std::int64_t num_tasks,
    std::int64_t num_latents, const float* const* initial_params_per_latent,
    const std::int64_t* num_params_per_latent, const float* const* initial_cat_params_per_latent,
    const std::int64_t* num_cat_params_per_latent, const float* initial_noise_per_task,
    const float* observation_noise, bool use_fixed_noise, const float* initial_mean_per_task,
    const LMCMixedTrainSettings& settings);

}  // namespace norvane::kernels::jit::jit_lmc_mixed
