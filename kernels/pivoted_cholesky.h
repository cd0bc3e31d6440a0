// Pivoted-Cholesky preconditioner P = L L^T + D of a covariance operator
// K + D: L is an n x rank partial pivoted Cholesky factor of the noise-free
// kernel matrix K, D the observation noise (max(sigma^2, 1e-6) I, or the
// provider's per-point noise vector when the noise mode is not 0).
//
// The record is built only by build_pivoted_cholesky_precond_unified (below),
// applied through the Woodbury identity, sampled from with the counter-based
// normal generator, and carries log det P. Copies share the six buffers.
#pragma once

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "device/context.h"
#include "device/status.h"
#include "kernels/cg_solver.h"
#include "kernels/gradient_provider.h"
#include "kernels/interrupt_check.h"
#include "kernels/pivoted_cholesky_kernels.h"

namespace norvane::kernels::pivoted_cholesky {

using device::GpuBuffer;
using device::GpuContext;
using device::HostStagingBuffer;

// Smallest scalar noise of P. A smaller (or zero) sigma^2 would make P
// singular; the floor is applied once, at the build, so that the inner matrix,
// the application, the log-determinant and the sampler all describe the same
// P. A NaN sigma^2 gives the floor.
inline constexpr float kPrecondNoiseFloor = 1e-6f;
inline float precond_noise(float sigma2) { return std::fmax(sigma2, kPrecondNoiseFloor); }

struct PivotedCholeskyPrecond {
    // n x k column-major (entry (i, j) at j*n + i), k the requested rank;
    // columns rank..k-1 stay zero.
    GpuBuffer<float> L;
    // Scalar noise of P: the operator's sigma^2 at build time raised to
    // kPrecondNoiseFloor (precond_noise below).
    float noise = 0.0f;
    // Factor columns reached; 0 only for the placeholder record.
    std::int64_t rank = 0;
    std::int64_t n = 0;
    // rank x rank row-major inverse of the inner matrix, host and device copies.
    HostStagingBuffer<float> M_inv_host;
    GpuBuffer<float> M_inv;
    // Widest block the application accepts; sizes the three work blocks.
    std::int64_t max_num_cols = 1;
    GpuBuffer<float> work_proj;  // rank x max_num_cols
    GpuBuffer<float> work_coef;  // rank x max_num_cols
    GpuBuffer<float> work_full;  // n x max_num_cols
    // log det P, computed once by the build.
    float log_det_value = 0.0f;
    // 0: scalar `noise`; otherwise the n values at noise_vector_ptr (borrowed
    // from the provider, read at every use).
    std::int64_t noise_mode = 0;
    float* noise_vector_ptr = nullptr;

    float log_det() const { return log_det_value; }
    // out <- P^-1 in for num_cols columns (in may equal out).
    Status apply_precond(GpuContext& ctx, const float* in, float* out, std::int64_t n,
                         std::int64_t num_cols, bool sync) const;
    // Fills out (n x num_probes) with draws from N(0, P).
    Status sample_probes(GpuContext& ctx, float* out, std::int64_t num_probes,
                         std::uint64_t seed) const;
};

// Inverse of the inner matrix M = L^T L + max(noise, 1e-6) I (scalar noise),
// rank x rank row-major, in a new host staging buffer. Requires rank >= 1.
// Fails with "Matrix is singular and cannot be inverted" when M is singular.
Result<HostStagingBuffer<float>> _compute_LTL_plus_noise_inv(GpuContext& ctx,
                                                             const GpuBuffer<float>& L,
                                                             std::int64_t n, std::int64_t rank,
                                                             float noise);
// The same for per-point noise: M = I + L^T D^-1 L, D = diag(noise_ptr[0..n-1]).
Result<HostStagingBuffer<float>> _compute_LTL_plus_noise_inv_vector(GpuContext& ctx,
                                                                    const GpuBuffer<float>& L,
                                                                    const float* noise_ptr,
                                                                    std::int64_t n,
                                                                    std::int64_t rank);

// out <- P^-1 in by the Woodbury identity; 1 <= num_cols <= max_num_cols and n
// the record's n. Allocates nothing; writes the record's work blocks.
Status apply_pivoted_cholesky_precond_gpu(GpuContext& ctx, const PivotedCholeskyPrecond& precond,
                                          const float* in, float* out, std::int64_t n,
                                          std::int64_t num_cols, bool synchronize);

// log det P by the matrix determinant lemma, for a built record (rank >= 1).
// A capacitance matrix that is singular in single precision gives NaN.
Result<float> compute_precond_log_det(GpuContext& ctx, const PivotedCholeskyPrecond& precond);

// Host part of the log-determinant: ln det of the rank x rank row-major
// capacitance matrix by Cholesky (2 sum ln G_ii), falling back to the dense
// LU log-determinant (NaN for a singular matrix) when a pivot is not positive.
float capacitance_log_det(const std::vector<float>& capacitance, std::int64_t rank);

// num_samples draws from N(0, P) into a new n x num_samples device buffer:
// sample s = L z_s + D^1/2 e_s, z from stream `seed`, e from stream
// seed + 1000000 (wrapping).
Result<GpuBuffer<float>> sample_from_preconditioner_gpu(GpuContext& ctx,
                                                        const PivotedCholeskyPrecond& precond,
                                                        std::int64_t num_samples,
                                                        std::uint64_t seed);

// Scales every column of the n x num_cols block to unit length in place and
// stores each column's previous norm in norms[c]. No guard against a zero norm.
Status normalize_columns_gpu(GpuContext& ctx, float* data, float* norms, std::int64_t n,
                             std::int64_t num_cols, bool synchronize);

namespace detail {

// One step of the randomized pivot sampler (64-bit xorshift, then the
// multiplier; the product is the new state).
inline std::uint64_t advance_pivot_sampler(std::uint64_t s) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1DULL;
}

// Pivot drawn in proportion to the positive residuals of the points not yet
// selected; -1 when their total is below 1e-10. u in [0, 1).
std::int64_t sample_pivot(const float* residual, const std::vector<bool>& selected,
                          std::int64_t n, float u);

// The record of a requested rank <= 0: noise-only preconditioner.
Result<PivotedCholeskyPrecond> placeholder_precond(GpuContext& ctx, std::int64_t n, float noise,
                                                   std::int64_t noise_mode,
                                                   float* noise_vector_ptr);

// Steps after the factor: inner inverse, its device copy, work blocks,
// log-determinant.
Result<PivotedCholeskyPrecond> finish_precond(GpuContext& ctx, GpuBuffer<float> L,
                                              std::int64_t n, std::int64_t rank, float noise,
                                              std::int64_t max_num_cols,
                                              std::int64_t noise_mode, float* noise_vector_ptr);

}  // namespace detail

// Builds the preconditioner of `provider` with up to `rank` factor columns.
// method 0: greedy pivoting with the trace stop rule (stop when
// trace_tol > residual sum / d0); method 2: randomized pivoting with the noise
// stop rule (stop when n * noise_tol * precond_noise(sigma^2) > residual sum,
// never before the first column); any other method: randomized pivoting, trace stop rule.
// `seed` starts the pivot sampler; noise_mode and noise_vector_ptr are the
// provider's and go into the record. rank <= 0 gives the placeholder record.
template <gradient_provider::ForwardProvider P>
Result<PivotedCholeskyPrecond> build_pivoted_cholesky_precond_unified(
    P& provider, std::int64_t rank, float trace_tol, std::int64_t max_num_cols, int method,
    float noise_tol, std::uint64_t seed, std::int64_t noise_mode, float* noise_vector_ptr) {
    const float sigma2 = provider.get_noise();  // removed from the operator's columns
    const float noise = precond_noise(sigma2);  // the noise of P
    const float d0 = provider.get_diagonal_value();
    const std::int64_t n = provider.n();
    GpuContext ctx = provider.ctx();
    // A per-point noise model needs the provider's noise storage: every
    // application and sampling of the record reads it.
    if (noise_mode != 0 && noise_vector_ptr == nullptr)
        return Status::error("pivoted Cholesky preconditioner: noise_mode=" +
                             std::to_string(noise_mode) +
                             " needs a per-point noise vector, but the provider returned none");
    if (rank <= 0) return detail::placeholder_precond(ctx, n, noise, noise_mode, noise_vector_ptr);
    // The pivot search hands its index back as a float, exact up to 2^24.
    if (n > (std::int64_t{1} << 24))
        return Status::error("pivoted Cholesky preconditioner: n=" + std::to_string(n) +
                             " is above the 16777216 points whose pivot index the build can carry");
    std::int64_t factor_count = 0;
    if (__builtin_mul_overflow(n, rank, &factor_count))
        return Status::error("pivoted Cholesky preconditioner: an n x rank factor (n=" +
                             std::to_string(n) + ", rank=" + std::to_string(rank) +
                             ") does not fit in a 64-bit count");

    const std::int64_t k = rank;
    NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> L, ctx.alloc<float>(static_cast<std::size_t>(n * k)));
    NORVANE_TRY(cg_solver::launch_fill_value(ctx, L.data(), n * k, 0.0f));
    NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> diag, ctx.alloc<float>(static_cast<std::size_t>(n)));
    NORVANE_TRY(provider.extract_diagonal(diag.data()));
    NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> mask, ctx.alloc<float>(static_cast<std::size_t>(n)));
    NORVANE_TRY(launch_fill_diag(ctx, mask.data(), n, 1.0f));
    NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> result, ctx.alloc<float>(3));
    NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> result_host, ctx.alloc_host<float>(3));
    NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> e, ctx.alloc<float>(static_cast<std::size_t>(n)));
    NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> Kv, ctx.alloc<float>(static_cast<std::size_t>(n)));
    NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> residual_host,
                             ctx.alloc_host<float>(static_cast<std::size_t>(n)));
    // Row p of the finished columns, k floats (column m uses the first m).
    NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> coeffs, ctx.alloc<float>(static_cast<std::size_t>(k)));
    std::vector<bool> selected(static_cast<std::size_t>(n), false);
    NORVANE_TRY(ctx.synchronize());

    const float noise_threshold = (static_cast<float>(n) * noise_tol) * noise;
    std::uint64_t sampler = seed;
    std::int64_t reached = k;
    for (std::int64_t m = 0; m < k; ++m) {
        NORVANE_TRY(interrupt_check::check_interrupt());
        NORVANE_TRY(launch_select_pivot(ctx, diag.data(), mask.data(), result.data(), n));
        NORVANE_TRY(ctx.copy_to_host(result_host.data(), result.data(), 3));
        NORVANE_TRY(ctx.synchronize());
        const auto idx = static_cast<std::int64_t>(result_host.data()[0]);
        const float val = result_host.data()[1];
        const float sum = result_host.data()[2];

        bool stop = 1e-10f > val || idx < 0;
        if (!stop) {
            if (method == 2)
                stop = m > 0 && noise_threshold > sum;
            else
                stop = trace_tol > sum / d0;
        }
        if (stop) {
            reached = std::max<std::int64_t>(m, 1);
            break;
        }

        std::int64_t p = idx;
        float pv = val;
        if (method != 0) {
            NORVANE_TRY(ctx.copy_to_host(residual_host.data(), diag.data(), static_cast<std::size_t>(n)));
            NORVANE_TRY(ctx.synchronize());
            sampler = detail::advance_pivot_sampler(sampler);
            const float u = static_cast<float>(sampler & 0x7FFFFFFFULL) * 0x1p-31f;
            p = detail::sample_pivot(residual_host.data(), selected, n, u);
            if (p < 0) {
                reached = std::max<std::int64_t>(m, 1);
                break;
            }
            pv = residual_host.data()[p];
        }

        selected[static_cast<std::size_t>(p)] = true;
        NORVANE_TRY(launch_set_scalar_at(ctx, mask.data(), p, 0.0f));
        NORVANE_TRY(launch_set_unit_vector(ctx, e.data(), n, p));
        NORVANE_TRY(provider.forward_matvec(Kv.data(), e.data(), 1));
        // Kv is column p of K + D; remove the noise at the pivot entry.
        if (noise_mode != 0)
            NORVANE_TRY(launch_subtract_element_at(ctx, Kv.data(), p, noise_vector_ptr));
        else
            NORVANE_TRY(launch_subtract_scalar_at(ctx, Kv.data(), p, sigma2));
        NORVANE_TRY(launch_store_scaled_column(ctx, L.data(), Kv.data(), 1.0f, n, m));
        if (m > 0) {
            NORVANE_TRY(launch_gather_pivot_row(ctx, coeffs.data(), L.data(), p, n, m));
            NORVANE_TRY(launch_subtract_previous_columns(ctx, L.data(), coeffs.data(), n, m));
        }
        const float scale = 1.0f / std::sqrt(std::max(1e-10f, pv));
        NORVANE_TRY(launch_scale_column_inplace(ctx, L.data(), n, m, scale));
        NORVANE_TRY(launch_update_residual_diag(ctx, diag.data(), L.data(), mask.data(), n, m));
    }
    NORVANE_TRY(ctx.synchronize());
    return detail::finish_precond(ctx, std::move(L), n, reached, noise, max_num_cols, noise_mode,
                                  noise_vector_ptr);
}

}  // namespace norvane::kernels::pivoted_cholesky
