// BBMM likelihood engine: one evaluation of the per-data-point negative log
// marginal likelihood of a zero-mean GP with covariance A = K + noise (the
// provider's operator) on targets y, and its gradient, from one batched
// preconditioned CG solve of A X = [y | z_1 .. z_T].
//
//   nll = (0.5 y^T A^-1 y + 0.5 log det A + (n/2) ln 2 pi) / n
//   grad_p = (0.5 (1/T) sum_k s_k^T (D_p r_k) - 0.5 alpha^T D_p alpha) / n
//   grad_noise = (0.5 (1/T) sum_k s_k^T r_k - 0.5 alpha^T alpha) / n
//
// alpha = A^-1 y, s_k = A^-1 z_k, r_k = P^-1 z_k with the preconditioner P
// (z_k itself without it), D_p = dK/d theta_p as the provider defines it.
// log det A is the Lanczos estimate from the probe columns of the solve plus
// log det P when preconditioning.
//
// All large device memory is the caller's CGBufferPool; the engine allocates
// only the solver's solution copy and the three result buffers.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "device/context.h"
#include "device/status.h"
#include "kernels/bbmm_gpu_kernels.h"
#include "kernels/bbmm_types.h"
#include "kernels/cg_solver.h"
#include "kernels/combined_inv_quad_logdet.h"
#include "kernels/gradient_provider.h"
#include "kernels/native_numerics.h"
#include "kernels/pivoted_cholesky.h"
#include "kernels/pivoted_cholesky_kernels.h"
#include "kernels/preconditioner_trait.h"

namespace norvane::kernels {

// Result of one likelihood evaluation. The three buffers are new allocations
// owned by the record (copies of the pool's blocks, so the pool can be reused
// at once).
struct UnifiedBBMMResult {
    float inv_quad = 0.0f;   // y^T A^-1 y
    float logdet = 0.0f;     // log-determinant estimate used in nll
    float nll = 0.0f;        // negative log marginal likelihood per data point
    device::GpuBuffer<float> alpha;            // n: A^-1 y
    device::GpuBuffer<float> probe_solutions;  // n x T: A^-1 z_k
    device::GpuBuffer<float> right_factors;    // n x T: P^-1 z_k, or z_k
    // num_gradient_params + 1 entries: d nll / d theta_p in the provider's
    // order, then d nll / d noise variance.
    std::vector<float> gradient;
    std::int64_t cg_iterations = 0;
    bool cg_converged = false;
    float reserved = 0.0f;
    std::int64_t num_gradient_params = 0;
};

// The result also answers to its name beside the pool's types.
namespace bbmm_types {
using ::norvane::kernels::UnifiedBBMMResult;
}  // namespace bbmm_types

namespace combined_inv_quad_logdet {

namespace detail {

// Gradient entry from one quadratic value and T trace values, in f32:
// ((0.5 * sum t, added left to right) / T - 0.5 * Q) / n; a non-finite entry
// becomes 0.
inline float gradient_entry(float quad, const float* traces, std::int64_t num_probes, float nf,
                            float tf) {
    const float q = 0.5f * quad;
    float tau = 0.0f;
    for (std::int64_t k = 0; k < num_probes; ++k) tau += traces[k];
    if (num_probes > 0) tau = tau * 0.5f;
    const float g = (tau / tf - q) / nf;
    return std::isfinite(g) ? g : 0.0f;
}

// Route of the gradient products, chosen once per evaluation.
enum class GradientRoute { fused, two_param, three_fused, three_mixed, three_single, per_param };

template <class P>
GradientRoute select_route(const P& provider, std::int64_t m) {
    if (provider.supports_fused_gradient()) return GradientRoute::fused;
    if (m == 2 && provider.supports_fused_ls_os()) return GradientRoute::two_param;
    if (m == 3 && provider.supports_fused_3param()) return GradientRoute::three_fused;
    if (m == 3 && provider.supports_fused_ls_os()) return GradientRoute::three_mixed;
    if (m == 3) return GradientRoute::three_single;
    return GradientRoute::per_param;
}

// Refuses a pool whose probe blocks cannot hold this evaluation: device
// memory is host memory here, so an undersized pool would be written past its
// end. Empty sizes pass, to be refused by their first launch.
Status check_engine_pool_fits(const CGBufferPool& pool, std::int64_t n, std::int64_t num_probes);

// Everything the gradient stage reads, gathered once.
struct GradientInputs {
    device::GpuContext ctx;
    std::int64_t n = 0, num_probes = 0, m = 0;
    float nf = 0.0f, tf = 0.0f;
    float* alpha = nullptr;            // alpha block (n)
    float* probe_solutions = nullptr;  // n x T
    float* right_factors = nullptr;    // n x T
};

// Reduces one parameter's products (alpha product u, probe product W) to its
// gradient entry through the per-parameter staging buffers.
Result<float> reduce_one_parameter(const GradientInputs& in, CGBufferPool& pool, const float* u,
                                   const float* W);

// The fused route's reduction: appends m entries.
Status reduce_fused(const GradientInputs& in, CGBufferPool& pool, std::vector<float>& gradient);

// The noise-variance entry (appended) and the three result buffers.
Status gradient_tail(const GradientInputs& in, CGBufferPool& pool, UnifiedBBMMResult& out);

// Lanczos log-determinant estimate of the probe columns 1..T of a solve
// (column 0, the targets, is left out), scaled by n. NaN when no probe's
// tridiagonal is usable, so that the likelihood cannot silently lose its
// log-determinant term. Requires solve.tridiag_size >= 1.
float probe_logdet(const BatchedCGResult& solve, std::int64_t num_probes, std::int64_t n);

// The nll, or NaN when it cannot be a likelihood: y^T A^-1 y > 0 for an SPD
// operator and targets that are not all zero, so a non-positive inverse
// quadratic form (CG on a singular or indefinite operator) or a non-finite term
// is a failed evaluation, which training answers by its NaN recovery rather
// than keeping an impossible value as its best.
inline float possible_nll(float inv_quad, float logdet, float nll) {
    const bool possible = inv_quad > 0.0f && std::isfinite(inv_quad) && std::isfinite(logdet) &&
                          std::isfinite(nll);
    return possible ? nll : std::numeric_limits<float>::quiet_NaN();
}

// Waits for the context after a step of the gradient routes; a failed wait
// carries the place in the engine where it happened.
Status route_sync(device::GpuContext& ctx,
                  std::source_location where = std::source_location::current());

inline Status fused_capacity_error(std::int64_t capacity, std::int64_t m) {
    return Status::error("FUSED GRADIENT BUFFER TOO SMALL: capacity_num_params_fused=" +
                         std::to_string(capacity) + " but need " + std::to_string(m) +
                         ". Caller must pass num_kernel_params to pool.ensure_capacity().");
}

// Derivative products through `route` and their reductions, one entry per
// kernel hyperparameter, in order 0 .. m-1.
template <class P>
Status gradient_products(P& provider, GradientRoute route, const GradientInputs& in,
                         CGBufferPool& pool, std::vector<float>& gradient) {
    device::GpuContext ctx = in.ctx;
    const std::int64_t n = in.n, T = in.num_probes, m = in.m;
    const float* alpha = in.alpha;
    const float* R = in.right_factors;
    float* gw[3] = {pool.grad_weights_0.data(), pool.grad_weights_1.data(),
                    pool.grad_weights_2.data()};
    float* gp[3] = {pool.grad_probes_0.data(), pool.grad_probes_1.data(),
                    pool.grad_probes_2.data()};
    auto reduce_slots = [&](int count) -> Status {
        gradient.resize(static_cast<std::size_t>(count));
        for (int s = 0; s < count; ++s) {
            NORVANE_ASSIGN_OR_RETURN(gradient[static_cast<std::size_t>(s)],
                                     reduce_one_parameter(in, pool, gw[s], gp[s]));
        }
        return {};
    };

    switch (route) {
        case GradientRoute::fused: {
            if (pool.capacity_num_params_fused < m)
                return fused_capacity_error(pool.capacity_num_params_fused, m);
            float* block = pool.fused_grad.data();
            NORVANE_TRY(provider.fused_gradient_matvec(block, alpha, 1));
            NORVANE_TRY(route_sync(ctx));
            NORVANE_TRY(provider.fused_gradient_matvec(block + m * n, R, T));
            NORVANE_TRY(route_sync(ctx));
            return reduce_fused(in, pool, gradient);
        }
        case GradientRoute::two_param:
            NORVANE_TRY(provider.fused_ls_os_gradient_matvec(gw[0], gw[1], alpha, 1));
            NORVANE_TRY(route_sync(ctx));
            NORVANE_TRY(provider.fused_ls_os_gradient_matvec(gp[0], gp[1], R, T));
            NORVANE_TRY(route_sync(ctx));
            return reduce_slots(2);
        case GradientRoute::three_fused:
            // The operation delivers hyperparameter 2 in its second output.
            NORVANE_TRY(provider.fused_3param_gradient_matvec(gw[0], gw[2], gw[1], alpha, 1));
            NORVANE_TRY(provider.fused_3param_gradient_matvec(gp[0], gp[2], gp[1], R, T));
            NORVANE_TRY(route_sync(ctx));
            return reduce_slots(3);
        case GradientRoute::three_mixed:
            NORVANE_TRY(provider.fused_ls_os_gradient_matvec(gw[0], gw[1], alpha, 1));
            NORVANE_TRY(provider.gradient_matvec(gw[2], alpha, 1, 2, false));
            NORVANE_TRY(route_sync(ctx));
            NORVANE_TRY(provider.fused_ls_os_gradient_matvec(gp[0], gp[1], R, T));
            NORVANE_TRY(provider.gradient_matvec(gp[2], R, T, 2, false));
            NORVANE_TRY(route_sync(ctx));
            return reduce_slots(3);
        case GradientRoute::three_single:
            for (int p : {0, 2, 1}) NORVANE_TRY(provider.gradient_matvec(gw[p], alpha, 1, p, false));
            NORVANE_TRY(route_sync(ctx));
            for (int p : {0, 2, 1}) NORVANE_TRY(provider.gradient_matvec(gp[p], R, T, p, false));
            NORVANE_TRY(route_sync(ctx));
            return reduce_slots(3);
        case GradientRoute::per_param:
            // Slot 0 serves every parameter, so each is reduced before the next.
            gradient.clear();
            for (std::int64_t p = 0; p < m; ++p) {
                NORVANE_TRY(provider.gradient_matvec(gw[0], alpha, 1, p, false));
                NORVANE_TRY(route_sync(ctx));
                NORVANE_TRY(provider.gradient_matvec(gp[0], R, T, p, false));
                NORVANE_TRY(route_sync(ctx));
                NORVANE_ASSIGN_OR_RETURN(const float g, reduce_one_parameter(in, pool, gw[0], gp[0]));
                gradient.push_back(g);
            }
            return {};
    }
    return {};
}

}  // namespace detail

// One likelihood evaluation for the hyperparameters the provider holds.
//
// y: n targets on the device (already centred by the caller). The pool must
// hold n rows, num_probes + 1 solve columns, num_probes probes and, for the
// fused gradient route, num_gradient_params parameters. Probes are drawn with
// seed 42 + 104729 * iteration (from the preconditioner's Gaussian when
// use_preconditioner, else standard normal); the y column warm-starts from the
// pool's previous solution when warm_start and iteration > 0, while the probe
// columns always start from zero so that their Lanczos tridiagonals belong to
// the probes themselves.
//
// Failures: every failure of the sampler, a launch, copy or wait, the solver,
// the preconditioner or a provider product is returned unchanged; the fused
// route with capacity_num_params_fused < num_gradient_params fails with the
// "FUSED GRADIENT BUFFER TOO SMALL" message before any provider call; a failed
// wait after a step of the gradient routes also names its place in the engine.
// A non-converged solve is no failure. The nll is NaN when every probe
// tridiagonal is unusable (the log-determinant is NaN), when the inverse
// quadratic form is not positive, or when any term is not finite.
template <gradient_provider::GradientProvider P, preconditioner_trait::Preconditioner Q>
Result<UnifiedBBMMResult> bbmm_with_precond(P& provider, Q precond, const float* y,
                                            std::int64_t n, CGBufferPool& pool,
                                            std::int64_t num_probes, std::int64_t max_cg_iter,
                                            std::int64_t max_tridiag_iter, float cg_tol,
                                            std::int64_t iteration, bool warm_start,
                                            bool use_preconditioner) {
    using namespace cg_solver;
    namespace pc = pivoted_cholesky;
    namespace bk = bbmm_gpu_kernels;
    const std::int64_t T = num_probes;
    const std::int64_t C = T + 1;
    const std::int64_t m = provider.num_gradient_params();
    const detail::GradientRoute route = detail::select_route(provider, m);
    // Checked up front: no solve is spent on an evaluation that cannot finish.
    if (route == detail::GradientRoute::fused && pool.capacity_num_params_fused < m)
        return detail::fused_capacity_error(pool.capacity_num_params_fused, m);
    NORVANE_TRY(detail::check_engine_pool_fits(pool, n, T));

    // 1. References on the context and the pool buffers for the whole call.
    device::GpuContext ctx = provider.ctx();
    const auto targets = pool.targets, draws = pool.probe_draws;
    const auto probes_unit = pool.probes_normalized, probe_norms = pool.probe_norms;
    const auto rhs = pool.rhs_block, rhs_norms = pool.rhs_norms, x = pool.x;
    const auto quad = pool.quad_term;
    const auto quad_host = pool.quad_term_host;
    const auto alpha = pool.representer_weights, solutions = pool.probe_solutions;
    const auto factors = pool.probes;

    // 2. Probes, right-hand sides and the warm start.
    const std::uint64_t seed = 42ULL + 104729ULL * static_cast<std::uint64_t>(iteration);
    if (use_preconditioner)
        NORVANE_TRY(precond.sample_probes(ctx, draws.data(), T, seed));
    else
        NORVANE_TRY(pc::launch_fill_standard_normal(ctx, draws.data(), n * T, seed));
    NORVANE_TRY(launch_copy(ctx, probes_unit.data(), draws.data(), n * T));
    NORVANE_TRY(pc::normalize_columns_gpu(ctx, probes_unit.data(), probe_norms.data(), n, T, false));
    NORVANE_TRY(ctx.synchronize());
    NORVANE_TRY(launch_copy(ctx, targets.data(), y, n));
    NORVANE_TRY(bk::launch_copy_vector_to_column(ctx, rhs.data(), targets.data(), n, 0));
    NORVANE_TRY(bk::launch_copy_columns_to_offset(ctx, rhs.data(), probes_unit.data(), n, T, 1));
    NORVANE_TRY(pc::normalize_columns_gpu(ctx, rhs.data(), rhs_norms.data(), n, C, true));
    const bool warm = warm_start && iteration > 0;
    if (warm) {
        // Only the y column keeps the previous solution: a probe column started
        // elsewhere would give a tridiagonal of a different start vector.
        if (T >= 1) NORVANE_TRY(launch_fill_value(ctx, x.data() + n, n * T, 0.0f));
        NORVANE_TRY(ctx.synchronize());
    }
    NORVANE_TRY(ctx.synchronize());

    // 3. One batched solve of [y | probes].
    NORVANE_ASSIGN_OR_RETURN(
        combined_inv_quad_logdet::BatchedCGResult solve,
        batched_cg_unified(provider, rhs.data(), n, C, max_cg_iter, max_tridiag_iter, cg_tol,
                           precond, pool, warm, use_preconditioner));

    // 4. Undo the column normalisation.
    NORVANE_TRY(bk::scale_columns_by_norms(ctx, solve.solution.data(), rhs_norms.data(), n, C,
                                           false));
    NORVANE_TRY(ctx.synchronize());

    // 5. Inverse quadratic form y^T alpha.
    NORVANE_TRY(launch_dot_batched(ctx, targets.data(), solve.solution.data(), quad.data(), n, 1));
    NORVANE_TRY(ctx.copy_to_host(quad_host.data(), quad.data(), 1));
    NORVANE_TRY(ctx.synchronize());
    const float inv_quad = quad_host.data()[0];

    // 6. Log-determinant from the probe columns' tridiagonals.
    float logdet = 0.0f;
    const std::int64_t steps = solve.tridiag_size;
    if (steps > 0) {
        const float estimate = detail::probe_logdet(solve, T, n);
        NORVANE_TRY(ctx.synchronize());
        const float precond_logdet = use_preconditioner ? precond.log_det() : 0.0f;
        NORVANE_TRY(ctx.synchronize());
        logdet = precond_logdet + estimate;
    }

    // 7. Alpha, probe solutions and right factors at the probes' own scale.
    NORVANE_TRY(bk::launch_copy_columns_from_offset(ctx, alpha.data(), solve.solution.data(), n, 1,
                                                    0));
    NORVANE_TRY(bk::launch_copy_columns_from_offset(ctx, solutions.data(), solve.solution.data(),
                                                    n, T, 1));
    NORVANE_TRY(bk::launch_scale_columns_by_norms(ctx, solutions.data(), probe_norms.data(), n, T));
    NORVANE_TRY(launch_copy(ctx, factors.data(), probes_unit.data(), n * T));
    NORVANE_TRY(bk::launch_scale_columns_by_norms(ctx, factors.data(), probe_norms.data(), n, T));

    // 8. Right factors P^-1 z_k, in place.
    if (use_preconditioner)
        NORVANE_TRY(precond.apply_precond(ctx, factors.data(), factors.data(), n, T, false));
    NORVANE_TRY(ctx.synchronize());

    // 9, 10. Gradient.
    UnifiedBBMMResult out;
    out.gradient.reserve(static_cast<std::size_t>(std::max<std::int64_t>(m, 0) + 1));
    detail::GradientInputs in;
    in.ctx = ctx;
    in.n = n;
    in.num_probes = T;
    in.m = m;
    in.nf = static_cast<float>(n);
    in.tf = static_cast<float>(T);
    in.alpha = alpha.data();
    in.probe_solutions = solutions.data();
    in.right_factors = factors.data();
    NORVANE_TRY(detail::gradient_products(provider, route, in, pool, out.gradient));
    NORVANE_TRY(detail::gradient_tail(in, pool, out));

    // 11, 12. The solve copy goes with `solve`; the per-point nll.
    float t = 0.5f * logdet;
    t = std::fma(0.5f, inv_quad, t);
    t = std::fma(0.5f * in.nf, 1.837877f, t);
    out.inv_quad = inv_quad;
    out.logdet = logdet;
    out.nll = detail::possible_nll(inv_quad, logdet, t / in.nf);
    out.cg_iterations = solve.iterations;
    out.cg_converged = solve.converged;
    out.reserved = 0.0f;
    out.num_gradient_params = m;
    return out;
}

}  // namespace combined_inv_quad_logdet
}  // namespace norvane::kernels
