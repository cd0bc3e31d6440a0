// Exact predictive variance by blocked CG solves against cross-covariance
// columns, and the cross-covariance blocks it needs.
#include <algorithm>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "kernels/bbmm_gpu_kernels.h"
#include "kernels/bbmm_types.h"
#include "kernels/cg_solver.h"
#include "kernels/combined_inv_quad_logdet.h"
#include "kernels/identity_preconditioner.h"
#include "kernels/jit/block_solve.h"
#include "kernels/jit/blocked_blas_provider.h"
#include "kernels/jit/cross_block.h"
#include "kernels/jit/jit_prediction.h"
#include "kernels/jit/prediction_kernels.h"
#include "kernels/jit/prediction_settings.h"
#include "kernels/jit/solve_residual.h"
#include "kernels/pivoted_cholesky.h"

namespace norvane::kernels::jit {

namespace pk = prediction_kernels;
using prediction_detail::count_of;
using prediction_detail::store;
using combined_inv_quad_logdet::BatchedCGResult;
using pivoted_cholesky::PivotedCholeskyPrecond;

namespace {

// The ten statistics of one call, written to the caller's slots only on success.
struct ExactStats {
    std::int64_t block_cols = 1, cross_mode = 0, block_count = 0, total_iterations = 0,
                 max_iterations = 0, alloc_ns = 0, cross_ns = 0, diag_ns = 0, solve_ns = 0,
                 post_ns = 0;
};

// The solve's name in the warning of a solve that ended above its tolerance; each column is one test point.
constexpr std::string_view kVarianceSolves = "the variance block solves (a column per test point)";

}  // namespace

Result<std::int64_t> fill_exact_cross_block_jit(ErasedJITProvider& train_provider, GpuContext& ctx,
                                                float* out_ptr, const float* x_test,
                                                std::int64_t n_train, std::int64_t n_test) {
    if (train_provider.has_fill_cross_covariance()) {
        // The provider's forwarding operation synchronises its context first.
        NORVANE_TRY(train_provider.fill_cross_covariance(out_ptr, x_test, n_test));
        return std::int64_t{1};
    }

    NORVANE_TRY(assemble_cross_block_from_units(
        ctx, out_ptr, n_train, n_test, [&](float* product, const float* units, std::int64_t w) {
            return train_provider.cross_matvec(product, x_test, units, n_test, w);
        }));
    return std::int64_t{2};
}

std::int64_t exact_block_width(std::int64_t n_test, bool materialized,
                               std::int64_t exact_block_cols_override) {
    if (n_test <= 0) return 1;
    if (exact_block_cols_override > 0)
        return exact_block_cols_override < n_test ? exact_block_cols_override : n_test;
    if (materialized) return n_test;
    return n_test < 512 ? n_test : 512;
}

Result<GpuBuffer<float>> predict_variance_exact_jit(
    ErasedJITProvider& train_provider, ErasedJITProvider& test_provider, bool has_test_provider,
    GpuContext& ctx, const float* x_test, std::int64_t n_train, std::int64_t n_test,
    std::int64_t dim, std::int64_t max_cg_iter, float cg_tol, std::int64_t exact_precond_rank,
    bool use_exact_preconditioner, bool materialized, std::int64_t exact_block_cols_override,
    std::int64_t* exact_block_cols, std::int64_t* exact_cross_mode,
    std::int64_t* exact_cg_block_count, std::int64_t* exact_cg_total_iterations,
    std::int64_t* exact_cg_max_iterations, std::int64_t* exact_alloc_ns,
    std::int64_t* exact_cross_ns, std::int64_t* exact_diag_ns, std::int64_t* exact_solve_ns,
    std::int64_t* exact_post_ns, solve_residual::SolveLog* log) {
    if (has_test_provider && test_provider.n() != n_test)
        return Status::error("exact variance: the test-side provider has " +
                             std::to_string(test_provider.n()) + " points but " +
                             std::to_string(n_test) + " test points were given");

    ExactStats stats;
    NORVANE_ASSIGN_OR_RETURN(auto variance, located(ctx.alloc<float>(count_of(n_test))));
    const std::int64_t W = exact_block_width(n_test, materialized, exact_block_cols_override);
    stats.block_cols = W;
    NORVANE_ASSIGN_OR_RETURN(CGBufferPool pool,
                             located(CGBufferPool::create(ctx, n_train, W, 1, 1)));

    // Every solve runs on the training provider's context (the call's context).
    GpuContext solve_ctx = train_provider.ctx();
    const bool use_pivchol = use_exact_preconditioner && exact_precond_rank >= 1;
    PivotedCholeskyPrecond pivchol;
    if (use_pivchol) {
        const std::int64_t noise_mode = train_provider.get_noise_mode();
        float* noise_vec = nullptr;
        if (noise_mode != 0) {
            NORVANE_ASSIGN_OR_RETURN(
                noise_vec, checked_noise_vector(train_provider.get_noise_vector_ptr(), noise_mode));
        } else {
            noise_vec = train_provider.get_noise_vector_ptr();  // kept, never read
        }
        // A factor of n_train rows has at most n_train columns: a larger
        // rank builds that many, without allocating for the rank asked.
        const std::int64_t rank = std::min(exact_precond_rank, n_train);
        NORVANE_ASSIGN_OR_RETURN(pivchol, pivoted_cholesky::build_pivoted_cholesky_precond_unified(
                                              train_provider, rank, 0.001f, W, 2,
                                              0.01f, 42, noise_mode, noise_vec));
    }
    const IdentityPreconditioner identity;

    // With a test-side provider, its whole diagonal once; each block takes its slice.
    GpuBuffer<float> full_diag;

    for (std::int64_t s = 0; s < n_test;) {
        const std::int64_t w = n_test - s < W ? n_test - s : W;
        const float* block_x = x_test + s * dim;

        std::int64_t t0 = monotonic_ns();
        NORVANE_ASSIGN_OR_RETURN(auto cross,
                                 located(ctx.alloc<float>(count_of(n_train) * count_of(w))));
        NORVANE_ASSIGN_OR_RETURN(auto prior, located(ctx.alloc<float>(count_of(w))));
        stats.alloc_ns += monotonic_ns() - t0;

        t0 = monotonic_ns();
        NORVANE_ASSIGN_OR_RETURN(
            const std::int64_t code,
            fill_exact_cross_block_jit(train_provider, ctx, cross.data(), block_x, n_train, w));
        if (stats.cross_mode == 0) stats.cross_mode = code;
        stats.cross_ns += monotonic_ns() - t0;

        t0 = monotonic_ns();
        if (has_test_provider) {
            if (!full_diag) {
                NORVANE_ASSIGN_OR_RETURN(full_diag, located(ctx.alloc<float>(count_of(n_test))));
                NORVANE_TRY(populate_test_diagonal_jit(train_provider, test_provider, true, ctx,
                                                       full_diag.data(), n_test, nullptr, n_test));
            }
            NORVANE_TRY(
                located(ctx.copy_on_device(prior.data(), full_diag.data() + s, count_of(w))));
            NORVANE_TRY(located(ctx.synchronize()));
        } else {
            NORVANE_TRY(populate_test_diagonal_jit(train_provider, test_provider, false, ctx,
                                                   prior.data(), w, block_x, w));
        }
        stats.diag_ns += monotonic_ns() - t0;

        t0 = monotonic_ns();
        const std::int64_t block_size = n_train * w;
        NORVANE_TRY(located(
            cg_solver::launch_copy(solve_ctx, pool.rhs_block.data(), cross.data(), block_size)));
        NORVANE_TRY(located(pivoted_cholesky::normalize_columns_gpu(
            solve_ctx, pool.rhs_block.data(), pool.rhs_norms.data(), n_train, w, true)));
        // A column of zero covariances divides 0 by 0; solving a zero column
        // instead gives a zero solution and so the prior variance.
        NORVANE_TRY(located(pk::launch_clear_zero_norm_columns(solve_ctx, pool.rhs_block.data(),
                                                               pool.rhs_norms.data(), n_train, w)));

        // The blocked operator reads the training inputs through x_ptr; an
        // object described without them is solved through its own product.
        const bool blocked = w >= exact_blocked_blas_min_cols() && exact_blocked_blas_enabled() &&
                             train_provider.has_fill_cross_covariance() &&
                             train_provider.x_ptr() != nullptr;
        // The normalised block's solution is checked, before its columns are
        // scaled back, with the training provider's own product.
        auto solve_with = [&](auto& op) {
            return use_pivchol
                       ? block_solve::solve_block_checked(
                             op, train_provider, solve_ctx, pool.rhs_block.data(), n_train, w,
                             max_cg_iter, cg_tol, pivchol, true, pool, log, kVarianceSolves, s)
                       : block_solve::solve_block_checked(
                             op, train_provider, solve_ctx, pool.rhs_block.data(), n_train, w,
                             max_cg_iter, cg_tol, identity, false, pool, log, kVarianceSolves, s);
        };
        Result<BatchedCGResult> solved = [&]() -> Result<BatchedCGResult> {
            if (!blocked) return solve_with(train_provider);
            // Lives for this one solve.
            ExactPredictionBlockedBLASProvider op(train_provider.clone(), solve_ctx, n_train, dim,
                                                  exact_blocked_blas_tile_cols(n_train));
            return solve_with(op);
        }();
        if (!solved.ok()) return solved.status();
        BatchedCGResult result = std::move(solved).value();
        // Column j of the solution now holds A^-1 k(X, x*_j).
        NORVANE_TRY(located(bbmm_gpu_kernels::scale_columns_by_norms(
            solve_ctx, result.solution.data(), pool.rhs_norms.data(), n_train, w, true)));
        stats.solve_ns += monotonic_ns() - t0;

        t0 = monotonic_ns();
        NORVANE_TRY(located(pk::launch_compute_exact_variance(ctx, variance.data() + s,
                                                              cross.data(), result.solution.data(),
                                                              prior.data(), n_train, w)));
        NORVANE_TRY(located(ctx.synchronize()));
        stats.post_ns += monotonic_ns() - t0;

        stats.block_count += 1;
        stats.total_iterations += result.iterations;
        if (result.iterations > stats.max_iterations) stats.max_iterations = result.iterations;
        s += w;
    }

    store(exact_block_cols, stats.block_cols);
    store(exact_cross_mode, stats.cross_mode);
    store(exact_cg_block_count, stats.block_count);
    store(exact_cg_total_iterations, stats.total_iterations);
    store(exact_cg_max_iterations, stats.max_iterations);
    store(exact_alloc_ns, stats.alloc_ns);
    store(exact_cross_ns, stats.cross_ns);
    store(exact_diag_ns, stats.diag_ns);
    store(exact_solve_ns, stats.solve_ns);
    store(exact_post_ns, stats.post_ns);
    return variance;
}

}  // namespace norvane::kernels::jit
