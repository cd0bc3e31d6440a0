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
Status _compute_A_and_noise_gradients_mixed_jit(device::GpuContext& ctx,
                                                MixedKroneckerBaseProviderView* views,
                                                const UnifiedBBMMResult& result,
                                                std::int64_t num_latents, std::int64_t num_tasks,
                                                std::int64_t n, std::int64_t nT,
                                                std::int64_t num_probes, float* grad_A,
                                                float* grad_noise);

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
//   g_p = ((0.5 / M) sum_k u_k . D_p f_k - 0.5 alpha . D_p alpha) / nT * dc_p/draw_p,
// D_p = A_r (x) dK_r/dc_p, u_k the probe solutions and f_k the right factors
// (the pairs the engine estimates every trace with). constrained: the values
// last given to `state`; raw: their raw form; task_matrix: device A_r;
// alpha_host: the nT weights on the host; w: sized for nT rows, M probes.
Result<std::vector<float>> latent_categorical_gradient(
    MixedKroneckerBaseProviderView& view, CategoricalCorrelationState& state,
    const float* constrained, const std::vector<float>& raw, const float* task_matrix,
    const UnifiedBBMMResult& result, const float* alpha_host, std::int64_t n,
    std::int64_t num_tasks, std::int64_t M, jit_multi_output_mixed::MixedCategoricalWorkspace& w);

}  // namespace norvane::kernels::jit::jit_lmc_mixed
