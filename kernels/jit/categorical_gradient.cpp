#include "kernels/jit/categorical_gradient.h"

#include <algorithm>
#include <string>

#include "kernels/jit/fused_dot.h"
#include "kernels/jit/jit_categorical_params.h"
#include "kernels/jit/erased_provider.h"

namespace norvane::kernels::jit::categorical_gradient {

Result<CategoricalGradientWorkspace> CategoricalGradientWorkspace::create(
    device::GpuContext& ctx, std::int64_t N, std::int64_t M, std::int64_t C, std::int64_t S) {
    std::int64_t blocks = 0, probes = 0;
    if (N < 0 || M < 0 || C < 0 || S < 0 || __builtin_mul_overflow(C, S, &blocks) ||
        __builtin_mul_overflow(N, M, &probes))
        return Status::error("categorical gradient: workspace sizes N=" + std::to_string(N) +
                             ", M=" + std::to_string(M) + ", C=" + std::to_string(C) +
                             ", S=" + std::to_string(S) + " are out of range");
    auto at_least_1 = [](std::int64_t v) {
        return static_cast<std::size_t>(std::max<std::int64_t>(v, 1));
    };
    CategoricalGradientWorkspace w;
    NORVANE_ASSIGN_OR_RETURN(w.blocks_host, ctx.alloc_host<float>(at_least_1(blocks)));
    NORVANE_ASSIGN_OR_RETURN(w.blocks, ctx.alloc<float>(at_least_1(blocks)));
    NORVANE_ASSIGN_OR_RETURN(w.alpha_product, ctx.alloc<float>(at_least_1(N)));
    NORVANE_ASSIGN_OR_RETURN(w.probe_product, ctx.alloc<float>(at_least_1(probes)));
    NORVANE_ASSIGN_OR_RETURN(w.alpha_product_host, ctx.alloc_host<float>(at_least_1(N)));
    NORVANE_ASSIGN_OR_RETURN(w.probe_product_host, ctx.alloc_host<float>(at_least_1(probes)));
    NORVANE_ASSIGN_OR_RETURN(w.probe_solutions_host, ctx.alloc_host<float>(at_least_1(probes)));
    return w;
}

Result<std::vector<float>> categorical_nll_gradient(
    device::GpuContext ctx, CategoricalCorrelationState& state, const float* constrained,
    const std::vector<float>& raw, const CategoricalDerivativeProduct& apply,
    const UnifiedBBMMResult& r, const float* alpha_host, std::int64_t N, std::int64_t M,
    CategoricalGradientWorkspace& w, bool to_raw) {
    namespace cp = jit_categorical_params;
    const std::int64_t C = state.total_cat_params, S = state.total_matrix_size;
    std::vector<float> gradients;
    if (C < 1) return gradients;
    state.compute_all_gradient_correlations(w.blocks_host.data(), constrained);
    NORVANE_TRY(
        ctx.copy_to_device(w.blocks.data(), w.blocks_host.data(), static_cast<std::size_t>(C * S)));
    NORVANE_TRY(ctx.copy_to_host(w.probe_solutions_host.data(), r.probe_solutions.data(),
                                 static_cast<std::size_t>(N * M)));
    NORVANE_TRY(located(ctx.synchronize()));
    const float Nf = static_cast<float>(N), Mf = static_cast<float>(M);
    std::vector<float> traces(static_cast<std::size_t>(std::max<std::int64_t>(M, 0)));
    for (std::int64_t p = 0; p < C; ++p) {
        const float* block = w.blocks.data() + p * S;
        NORVANE_TRY(apply(w.alpha_product.data(), r.alpha.data(), 1, block));
        NORVANE_TRY(ctx.copy_to_host(w.alpha_product_host.data(), w.alpha_product.data(),
                                     static_cast<std::size_t>(N)));
        NORVANE_TRY(located(ctx.synchronize()));
        const float quad = fused_dot(alpha_host, w.alpha_product_host.data(), N);
        NORVANE_TRY(apply(w.probe_product.data(), r.right_factors.data(), M, block));
        NORVANE_TRY(ctx.copy_to_host(w.probe_product_host.data(), w.probe_product.data(),
                                     static_cast<std::size_t>(N * M)));
        NORVANE_TRY(located(ctx.synchronize()));
        for (std::int64_t k = 0; k < M; ++k)
            traces[k] = fused_dot(w.probe_solutions_host.data() + k * N,
                                  w.probe_product_host.data() + k * N, N);
        const float g =
            combined_inv_quad_logdet::detail::gradient_entry(quad, traces.data(), M, Nf, Mf);
        gradients.push_back(to_raw ? g * cp::cat_chain_derivative_for_param(state, raw, p) : g);
    }
    return gradients;
}

}  // namespace norvane::kernels::jit::categorical_gradient
