#include "kernels/jit/jit_lmc_mixed.h"

#include "kernels/lmc_provider.h"

namespace norvane::kernels::jit::jit_lmc_mixed {

Status _apply_cat_gradient_lmc(MixedKroneckerBaseProviderView& view, const float* task_matrix,
                               float* out, float* workspace, const float* vectors, std::int64_t n,
                               std::int64_t num_tasks, std::int64_t num_cols,
                               const float* derivative_correlations) {
    namespace lk = lmc_provider;
    device::GpuContext ctx = view.ctx();
    NORVANE_TRY(lk::launch_zero_fill(ctx, out, n * num_tasks * num_cols));
    NORVANE_TRY(view.forward_matvec_with(workspace, vectors, num_tasks * num_cols,
                                         derivative_correlations, 0.0f));
    NORVANE_TRY(lk::launch_lmc_accumulate_latent(ctx, out, workspace, task_matrix, n, num_tasks,
                                                 num_cols));
    return ctx.synchronize();
}

Result<std::vector<float>> latent_categorical_gradient(
    MixedKroneckerBaseProviderView& view, CategoricalCorrelationState& state,
    const float* constrained, const std::vector<float>& raw, const float* task_matrix,
    const UnifiedBBMMResult& result, const float* alpha_host, std::int64_t n,
    std::int64_t num_tasks, std::int64_t M, jit_multi_output_mixed::MixedCategoricalWorkspace& w,
    bool to_raw) {
    auto apply = [&](float* out, const float* v, std::int64_t cols, const float* block) {
        return _apply_cat_gradient_lmc(view, task_matrix, out, w.kx_scratch.data(), v, n,
                                       num_tasks, cols, block);
    };
    return jit_multi_output_mixed::categorical_nll_gradient(view.ctx(), state, constrained, raw,
                                                            apply, result, alpha_host,
                                                            n * num_tasks, M, w, to_raw);
}

}  // namespace norvane::kernels::jit::jit_lmc_mixed
