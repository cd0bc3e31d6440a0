#include "kernels/jit/jit_prediction.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "kernels/jit/lanczos_inv_root.h"
#include "kernels/jit/prediction_kernels.h"
#include "kernels/jit/single_rhs_solve.h"
#include "kernels/kernel_args.h"

namespace norvane::kernels::jit {

namespace pk = prediction_kernels;
using prediction_detail::count_of;

Result<GpuBuffer<float>> center_targets_jit(GpuContext& ctx, const float* y, std::int64_t n,
                                            float mean_offset) {
    NORVANE_ASSIGN_OR_RETURN(auto out, ctx.alloc<float>(count_of(n)));
    NORVANE_TRY(pk::launch_subtract_scalar(ctx, out.data(), y, mean_offset, n));
    NORVANE_TRY(ctx.synchronize());
    return out;
}

Result<GpuBuffer<float>> compute_alpha_jit(ErasedJITProvider& provider, GpuContext& ctx,
                                           const float* centred, std::int64_t n, float cg_tol,
                                           std::int64_t max_cg_iter,
                                           solve_residual::SolveLog* log) {
    const std::size_t un = count_of(n);
    NORVANE_ASSIGN_OR_RETURN(auto alpha, ctx.alloc<float>(un));
    NORVANE_ASSIGN_OR_RETURN(auto y, ctx.alloc_host<float>(un));
    NORVANE_TRY(ctx.copy_to_host(y.data(), centred, un));
    NORVANE_TRY(ctx.synchronize());
    NORVANE_ASSIGN_OR_RETURN(
        SingleRhsSolution solution,
        solve_residual::solve_single_rhs_checked(provider, ctx, y.data(), n, max_cg_iter, cg_tol,
                                                 log, "the mean solve"));
    // A NaN or infinity from the product (or carried in from the targets):
    // NaN weights, never the partial solve so far.
    if (solution.stop == SolveStop::non_finite)
        std::fill_n(solution.x.data(), un, std::numeric_limits<float>::quiet_NaN());
    NORVANE_TRY(ctx.copy_to_device(alpha.data(), solution.x.data(), un));
    NORVANE_TRY(ctx.synchronize());
    return alpha;
}

Status populate_test_diagonal_jit(ErasedJITProvider& train_provider,
                                  ErasedJITProvider& test_provider, bool has_test_provider,
                                  GpuContext& ctx, float* out, std::int64_t out_capacity,
                                  const float* x_test, std::int64_t n_test) {
    if (has_test_provider) {
        // The routine writes the provider's whole diagonal, whatever n_test says.
        if (test_provider.n() > out_capacity)
            return Status::error("populate_test_diagonal_jit: the test-side provider has " +
                                 std::to_string(test_provider.n()) +
                                 " points but the output holds " + std::to_string(out_capacity) +
                                 " values");
        NORVANE_TRY(test_provider.extract_diagonal(out));
    } else {
        if (n_test > out_capacity)
            return Status::error("populate_test_diagonal_jit: " + std::to_string(n_test) +
                                 " test points but the output holds " +
                                 std::to_string(out_capacity) + " values");
        NORVANE_TRY(train_provider.extract_diagonal_test(out, x_test, n_test));
    }
    return ctx.synchronize();
}

Result<PredictionOutputs> predict_from_alpha_jit(
    ErasedJITProvider& train_provider, ErasedJITProvider& test_provider, GpuContext& ctx,
    const float* alpha, const float* x_test, std::int64_t n, std::int64_t n_test, std::int64_t dim,
    float noise, float mean_offset, std::int64_t variance_method, std::int64_t max_cg_iter,
    float cg_tol, std::int64_t exact_precond_rank, std::int64_t rank, bool use_exact_preconditioner,
    bool has_test_provider, bool materialized, std::int64_t exact_block_cols_override,
    const float* lanczos_root, std::int64_t lanczos_rank_used, bool root_cache_used,
    std::int64_t alpha_ns, std::int64_t total_start_ns, solve_residual::SolveLog* log) {
    if (total_start_ns < 1) total_start_ns = monotonic_ns();
    const std::int64_t entry_ns = monotonic_ns();

    if (variance_method != kVarianceNone && variance_method != kVarianceLove &&
        variance_method != kVarianceExact)
        return Status::error(
            "predict: variance_method must be 0 (none), 1 (LOVE) or 2 (exact), got " +
            std::to_string(variance_method));
    // Without the routine the mean's cross product would leave its output unwritten.
    if (!train_provider.has_cross_matvec())
        return Status::error(
            "predict: the training provider has no cross-covariance product (cross_matvec)");

    PredictionOutputs outputs;
    outputs.n_test = n_test;
    outputs.alpha_ns = alpha_ns;
    const std::size_t ut = count_of(n_test);

    NORVANE_ASSIGN_OR_RETURN(auto mean, ctx.alloc<float>(ut));
    {
        NORVANE_ASSIGN_OR_RETURN(auto cross, ctx.alloc<float>(ut));
        NORVANE_TRY(train_provider.cross_matvec(cross.data(), x_test, alpha, n_test, 1));
        NORVANE_TRY(pk::launch_compute_mean_from_cross(ctx, mean.data(), cross.data(), mean_offset,
                                                       n_test));
        NORVANE_TRY(ctx.synchronize());
    }
    outputs.mean_ns = monotonic_ns() - entry_ns;

    GpuBuffer<float> variance;
    PredictionStats& st = outputs.stats;
    if (variance_method == kVarianceLove) {
        const std::int64_t start = monotonic_ns();
        const float* root = lanczos_root;
        std::int64_t root_rank = lanczos_rank_used;
        GpuBuffer<float> built_root;
        if (lanczos_rank_used < 1) {
            NORVANE_ASSIGN_OR_RETURN(auto host_root,
                                     compute_lanczos_inv_root_jit(train_provider, rank));
            NORVANE_ASSIGN_OR_RETURN(built_root, ctx.alloc<float>(host_root.size()));
            NORVANE_TRY(ctx.copy_to_device(built_root.data(), host_root.data(), host_root.size()));
            NORVANE_TRY(ctx.synchronize());
            root = built_root.data();
            root_rank = rank;
        }
        NORVANE_ASSIGN_OR_RETURN(
            variance, predict_variance_love_from_inv_root_jit(
                          train_provider, test_provider, has_test_provider, ctx, x_test, n, n_test,
                          root, root_rank, &st.love_alloc_ns, &st.love_cross_ns, &st.love_diag_ns,
                          &st.love_post_ns, &st.love_cross_strategy, &st.love_cross_chunk_width));
        outputs.variance_ns = monotonic_ns() - start;
    } else if (variance_method == kVarianceExact) {
        const std::int64_t start = monotonic_ns();
        NORVANE_ASSIGN_OR_RETURN(
            variance,
            predict_variance_exact_jit(
                train_provider, test_provider, has_test_provider, ctx, x_test, n, n_test, dim,
                max_cg_iter, cg_tol, exact_precond_rank, use_exact_preconditioner, materialized,
                exact_block_cols_override, &st.exact_block_cols, &st.exact_cross_mode,
                &st.exact_cg_block_count, &st.exact_cg_total_iterations,
                &st.exact_cg_max_iterations, &st.exact_alloc_ns, &st.exact_cross_ns,
                &st.exact_diag_ns, &st.exact_solve_ns, &st.exact_post_ns, log));
        outputs.variance_ns = monotonic_ns() - start;
    }
    const bool has_variance = variance_method != kVarianceNone;

    NORVANE_ASSIGN_OR_RETURN(outputs.mean, ctx.alloc_host<float>(ut));
    NORVANE_ASSIGN_OR_RETURN(outputs.variance, ctx.alloc_host<float>(ut));
    NORVANE_TRY(ctx.copy_to_host(outputs.mean.data(), mean.data(), ut));
    if (has_variance) NORVANE_TRY(ctx.copy_to_host(outputs.variance.data(), variance.data(), ut));
    NORVANE_TRY(ctx.synchronize());
    if (has_variance)
        for (std::size_t i = 0; i < ut; ++i)
            outputs.variance.data()[i] = noise + outputs.variance.data()[i];

    mean.reset();
    variance.reset();
    outputs.has_variance = has_variance;
    outputs.love_root_cache_used =
        variance_method == kVarianceLove && root_cache_used && lanczos_rank_used >= 1;
    outputs.total_ns = monotonic_ns() - total_start_ns;
    return outputs;
}

}  // namespace norvane::kernels::jit
