// Single-output prediction: target centring and representer weights, the
// predictive mean with its variance dispatch, the LOVE variance, the exact
// variance by blocked CG solves and the test prior variances.
//
// Layouts (all f32, device unless said otherwise):
//   x_test      n_test points of `dim` values, point after point
//   LOVE root S n_train x r, column-major (row i, column c at c * n_train + i)
//   cross block n_train x w, test point after test point: k(x_i, x*_j) at
//               j * n_train + i
//
// Every routine releases what it allocated on every path; a failure of a
// generated routine is passed on with its own text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/buffer.h"
#include "device/context.h"
#include "device/status.h"
#include "kernels/jit/erased_provider.h"
#include "kernels/jit/prediction_stats.h"
#include "kernels/jit/solve_residual.h"

namespace norvane::kernels::jit {

using device::GpuBuffer;
using device::GpuContext;
using device::HostStagingBuffer;

namespace prediction_detail {

// Element count of a buffer for a signed count (0 for a negative one).
inline std::size_t count_of(std::int64_t n) { return static_cast<std::size_t>(n > 0 ? n : 0); }

// Writes a statistic to a caller's slot that may be null.
inline void store(std::int64_t* slot, std::int64_t value) {
    if (slot) *slot = value;
}

}  // namespace prediction_detail

// ---------------------------------------------------------------------------
// Target centring and representer weights

// y - mean_offset in a new buffer of n values. n = 0 fails with the launch
// layer's grid-dimension error.
Result<GpuBuffer<float>> center_targets_jit(GpuContext& ctx, const float* y, std::int64_t n,
                                            float mean_offset);

// alpha = A^-1 centred (A = K + noise, as the provider's forward product
// applies it) by unpreconditioned CG with host-side vector arithmetic. Stops at
// max_cg_iter, at cg_tol > |r| / |b|, or at a breakdown (tiny or negative
// curvature); non-convergence is no failure. A curvature that is NaN or
// infinite (a product or target that is not finite) makes every weight NaN.
// max_cg_iter <= 0 gives 0. The solve is checked and, where its recurrence
// drifted, continued by solve_residual::solve_single_rhs_checked; with a log,
// the weights' true residual is noted in it as "the mean solve".
Result<GpuBuffer<float>> compute_alpha_jit(ErasedJITProvider& provider, GpuContext& ctx,
                                           const float* centred, std::int64_t n, float cg_tol,
                                           std::int64_t max_cg_iter,
                                           solve_residual::SolveLog* log = nullptr);

// ---------------------------------------------------------------------------
// Test prior variances

// Writes k(x*, x*) into `out`, which holds `out_capacity` values. Without a
// test-side provider: the training provider's extract_diagonal_test over the
// n_test points at x_test. With one: that provider's whole diagonal (its n()
// values, in its point order); x_test and n_test are not used, and a provider
// with more points than `out` holds is refused before anything is written.
// Synchronises the context afterwards.
Status populate_test_diagonal_jit(ErasedJITProvider& train_provider,
                                  ErasedJITProvider& test_provider, bool has_test_provider,
                                  GpuContext& ctx, float* out, std::int64_t out_capacity,
                                  const float* x_test, std::int64_t n_test);

// ---------------------------------------------------------------------------
// LOVE variance

// var_j = max(k(x*_j, x*_j) - |(K_*x S)_j|^2, 1e-10) for the n_test test points,
// without the observation noise. The cross product is formed by chunks of root
// columns through cross_matvec ("fused", strategy 0), or, when
// NORVANE_LOVE_CROSS_STRATEGY asks for it and the provider can fill a dense
// block, by one dense block and one GEMM (strategy 1). The six statistic
// destinations may be null; none is written on failure.
Result<GpuBuffer<float>> predict_variance_love_from_inv_root_jit(
    ErasedJITProvider& train_provider, ErasedJITProvider& test_provider, bool has_test_provider,
    GpuContext& ctx, const float* x_test, std::int64_t n_train, std::int64_t n_test, const float* s,
    std::int64_t r, std::int64_t* love_alloc_ns, std::int64_t* love_cross_ns,
    std::int64_t* love_diag_ns, std::int64_t* love_post_ns, std::int64_t* love_cross_strategy,
    std::int64_t* love_cross_chunk_width);

// LOVE variance with a root of its own: builds the Lanczos inverse root of
// `lanczos_rank` columns from the training provider's current forward product
// (its noise included), then proceeds as above and releases the root. A
// provider without cross_matvec is refused: the no-op default would leave the
// projection unwritten.
Result<GpuBuffer<float>> predict_variance_love_jit(ErasedJITProvider& train_provider,
                                                   ErasedJITProvider& test_provider,
                                                   bool use_test_provider_diagonal,
                                                   GpuContext& ctx, const float* x_test,
                                                   std::int64_t n_train, std::int64_t n_test,
                                                   std::int64_t lanczos_rank);

// ---------------------------------------------------------------------------
// Exact variance

// Fills one n_train x n_test cross-covariance block at out_ptr for the n_test
// points at x_test. Returns the fill code: 1 when the provider's fill routine
// wrote it, 2 when it was assembled from cross_matvec products with unit
// vectors, 16, 11, 6 or 1 training indices at a time.
Result<std::int64_t> fill_exact_cross_block_jit(ErasedJITProvider& train_provider, GpuContext& ctx,
                                                float* out_ptr, const float* x_test,
                                                std::int64_t n_train, std::int64_t n_test);

// Block width of the exact variance: the override when positive (at most
// n_test), all test points when materialized, else at most 512; 1 for no test
// points.
std::int64_t exact_block_width(std::int64_t n_test, bool materialized,
                               std::int64_t exact_block_cols_override);

// var(x*) = k(x*, x*) - k(X, x*)^T A^-1 k(X, x*) for every test point, without
// the observation noise, by blocks of test columns: each block's
// cross-covariance columns are normalised, solved by one batched CG call
// (pivoted-Cholesky preconditioner of rank exact_precond_rank when
// use_exact_preconditioner, else none; the blocked-BLAS operator for wide
// blocks when the switches allow it) and reduced. A test point whose
// cross-covariance column is all zero gets its prior variance. The statistic
// destinations may be null; none is written on failure. With a log, each
// block's true residuals are checked into it as "the variance block solves", by
// their mean over the block's columns (the quantity the block's solve stops
// on).
Result<GpuBuffer<float>> predict_variance_exact_jit(
    ErasedJITProvider& train_provider, ErasedJITProvider& test_provider, bool has_test_provider,
    GpuContext& ctx, const float* x_test, std::int64_t n_train, std::int64_t n_test,
    std::int64_t dim, std::int64_t max_cg_iter, float cg_tol, std::int64_t exact_precond_rank,
    bool use_exact_preconditioner, bool materialized, std::int64_t exact_block_cols_override,
    std::int64_t* exact_block_cols, std::int64_t* exact_cross_mode,
    std::int64_t* exact_cg_block_count, std::int64_t* exact_cg_total_iterations,
    std::int64_t* exact_cg_max_iterations, std::int64_t* exact_alloc_ns,
    std::int64_t* exact_cross_ns, std::int64_t* exact_diag_ns, std::int64_t* exact_solve_ns,
    std::int64_t* exact_post_ns, solve_residual::SolveLog* log = nullptr);

// ---------------------------------------------------------------------------
// Mean and variance dispatch

enum VarianceMethod : std::int64_t { kVarianceNone = 0, kVarianceLove = 1, kVarianceExact = 2 };

struct PredictionOutputs {
    HostStagingBuffer<float> mean;      // n_test predictive means
    HostStagingBuffer<float> variance;  // n_test variances with the noise added (has_variance)
    std::int64_t n_test = 0;
    bool has_variance = false;
    PredictionStats stats;
    std::int64_t alpha_ns = 0;
    bool love_root_cache_used = false;
    std::int64_t mean_ns = 0;
    std::int64_t variance_ns = 0;
    std::int64_t total_ns = 0;
};

// Predictive mean mean_offset + K(X*, X) alpha and, by variance_method (0 none,
// 1 LOVE, 2 exact; other values are refused), the variance plus `noise`. The
// LOVE variance uses the supplied root when lanczos_rank_used >= 1, else builds
// one of `rank` columns. test_provider is a separate provider over the test
// points when has_test_provider, else a copy of the training provider.
// total_start_ns < 1 measures total_ns from the entry. The exact variance's
// solves are checked into `log` when given.
Result<PredictionOutputs> predict_from_alpha_jit(
    ErasedJITProvider& train_provider, ErasedJITProvider& test_provider, GpuContext& ctx,
    const float* alpha, const float* x_test, std::int64_t n, std::int64_t n_test, std::int64_t dim,
    float noise, float mean_offset, std::int64_t variance_method, std::int64_t max_cg_iter,
    float cg_tol, std::int64_t exact_precond_rank, std::int64_t rank, bool use_exact_preconditioner,
    bool has_test_provider, bool materialized, std::int64_t exact_block_cols_override,
    const float* lanczos_root, std::int64_t lanczos_rank_used, bool root_cache_used,
    std::int64_t alpha_ns, std::int64_t total_start_ns, solve_residual::SolveLog* log = nullptr);

}  // namespace norvane::kernels::jit
