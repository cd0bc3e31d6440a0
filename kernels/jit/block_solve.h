// A block of solves whose columns are answers of their own (the exact
// variances' columns k(X, x*_j)), each judged on its own residual. A mean
// over the columns would let columns that converged at once (a test point far
// from the data gives a column of zeros) hide one that did not.
//
// The whole block runs first under the batched solver's mean rule: on
// ordinary test sets most columns end there below the tolerance, at the cost
// of the block's mean. Then the true residual of every column, b - A x, is
// recomputed in double on the host, and the columns still above the
// tolerance are solved on from their true residuals as one narrower block
// with the steps left, until each of its columns is done
// (BlockStop::every_column), keeping per column the best iterate seen; a
// column leaves once a run fails to halve its residual. Each column's last
// true residual is noted in the call's log with its index within the call
// and why it stopped.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "device/buffer.h"
#include "device/context.h"
#include "device/status.h"
#include "kernels/bbmm_types.h"
#include "kernels/combined_inv_quad_logdet.h"
#include "kernels/gradient_provider.h"
#include "kernels/jit/solve_residual.h"
#include "kernels/preconditioner_trait.h"

namespace norvane::kernels::jit::block_solve {

// At most this many runs go on from the true residuals after the first pass.
inline constexpr int kMaxRuns = 3;
// A run that leaves a column's residual above this fraction of what it was
// gains little: the column keeps its best iterate and stops there.
inline constexpr double kLittleGain = 0.5;

namespace detail {

// Why a column that ends above its tolerance stopped, from its state when its
// last solve ended and the steps the column has used of max_cg_iter.
inline solve_residual::ShortCause cause_of(combined_inv_quad_logdet::ColumnState state,
                                           std::int64_t used, std::int64_t max_cg_iter) {
    using combined_inv_quad_logdet::ColumnState;
    if (state == ColumnState::breakdown) return solve_residual::ShortCause::breakdown;
    if (used >= max_cg_iter) return solve_residual::ShortCause::step_cap;
    return solve_residual::ShortCause::stall;
}

// r = b - A x for the n x cols block x (on the device) and b (host), with one
// product of `check`: r in host memory, norms[c] = ||r_c|| formed in double.
template <gradient_provider::ForwardProvider C>
Status true_residuals(C& check, device::GpuContext& ctx, const float* x_device, const float* b,
                      float* r, std::int64_t n, std::int64_t cols, std::vector<double>& norms) {
    const auto size = static_cast<std::size_t>(n) * static_cast<std::size_t>(cols);
    NORVANE_ASSIGN_OR_RETURN(auto ax, ctx.alloc<float>(size));
    NORVANE_TRY(ctx.synchronize());
    NORVANE_TRY(check.forward_matvec(ax.data(), x_device, cols));
    NORVANE_TRY(ctx.copy_to_host(r, ax.data(), size));
    NORVANE_TRY(ctx.synchronize());
    norms.assign(static_cast<std::size_t>(cols), 0.0);
    // true_residual reads ax[i] before it writes r[i]: r may hold ax.
    for (std::int64_t c = 0; c < cols; ++c)
        norms[static_cast<std::size_t>(c)] =
            solve_residual::true_residual(b + c * n, r + c * n, r + c * n, n);
    return {};
}

}  // namespace detail

// Solves A X = B for the n x cols block `rhs` (on the device; columns of unit
// norm or zero) with `op` (at most max_cg_iter steps per column, `precond`
// when use_preconditioner), in `pool`. Without a log, or with a tolerance not
// above 0, that is the batched solve alone. Otherwise every column is checked
// with `check`'s product, solved on where it is short, and noted as `solve`
// with its column index first_column + c. A
// column in which a NaN arose comes back NaN and is noted as such (the log
// ignores it; the caller's result check reports it). The returned solution
// holds each column's best iterate; iterations counts every run's steps.
template <gradient_provider::ForwardProvider P, gradient_provider::ForwardProvider C,
          preconditioner_trait::Preconditioner Q>
Result<combined_inv_quad_logdet::BatchedCGResult> solve_block_checked(
    P& op, C& check, device::GpuContext& ctx, const float* rhs, std::int64_t n,
    std::int64_t cols, std::int64_t max_cg_iter, float tol, const Q& precond,
    bool use_preconditioner, CGBufferPool& pool, solve_residual::SolveLog* log,
    std::string_view solve, std::int64_t first_column) {
    using combined_inv_quad_logdet::batched_cg_unified;
    using combined_inv_quad_logdet::BatchedCGResult;
    using combined_inv_quad_logdet::BlockStop;
    using combined_inv_quad_logdet::ColumnState;
    NORVANE_ASSIGN_OR_RETURN(BatchedCGResult result,
                             batched_cg_unified(op, rhs, n, cols, max_cg_iter, 0, tol, precond,
                                                pool, false, use_preconditioner,
                                                BlockStop::mean_residual));
    if (log == nullptr || !(tol > 0.0f) || n < 1 || cols < 1) return result;

    const auto un = static_cast<std::size_t>(n);
    const auto size = un * static_cast<std::size_t>(cols);
    // Column-major host copies: B, and R = B - A X.
    NORVANE_ASSIGN_OR_RETURN(auto b, ctx.alloc_host<float>(size));
    NORVANE_ASSIGN_OR_RETURN(auto r, ctx.alloc_host<float>(size));
    NORVANE_TRY(ctx.copy_to_host(b.data(), rhs, size));
    NORVANE_TRY(ctx.synchronize());
    std::vector<double> r_norm;
    NORVANE_TRY(detail::true_residuals(check, ctx, result.solution.data(), b.data(), r.data(), n,
                                       cols, r_norm));
    std::vector<double> b_norm(static_cast<std::size_t>(cols));
    std::vector<double> residual(static_cast<std::size_t>(cols));
    std::vector<solve_residual::ShortCause> cause(static_cast<std::size_t>(cols));
    std::vector<std::int64_t> open;  // columns above tol, to be solved on
    for (std::int64_t c = 0; c < cols; ++c) {
        const auto uc = static_cast<std::size_t>(c);
        b_norm[uc] = solve_residual::rhs_norm(b.data() + c * n, n);
        residual[uc] = r_norm[uc] / b_norm[uc];
        cause[uc] = detail::cause_of(ColumnState::running, result.iterations, max_cg_iter);
        if (residual[uc] > double(tol)) open.push_back(c);  // a NaN is not
    }

    std::int64_t used = result.iterations;
    if (!open.empty() && used < max_cg_iter) {
        // X on the host, its open columns updated run by run.
        NORVANE_ASSIGN_OR_RETURN(auto x, ctx.alloc_host<float>(size));
        NORVANE_TRY(ctx.copy_to_host(x.data(), result.solution.data(), size));
        // The open columns only shrink: blocks of at most their first count.
        const std::size_t sub_size = un * open.size();
        NORVANE_ASSIGN_OR_RETURN(auto sub, ctx.alloc<float>(sub_size));
        NORVANE_ASSIGN_OR_RETURN(auto sub_b, ctx.alloc_host<float>(sub_size));
        NORVANE_ASSIGN_OR_RETURN(auto sub_x, ctx.alloc_host<float>(sub_size));
        NORVANE_ASSIGN_OR_RETURN(auto sub_r, ctx.alloc_host<float>(sub_size));
        NORVANE_TRY(ctx.synchronize());
        for (int run = 0; run < kMaxRuns && !open.empty() && used < max_cg_iter; ++run) {
            const auto m = static_cast<std::int64_t>(open.size());
            // Each open column's residual at unit norm; a column meets tol
            // when its correction's relative residual is below
            // tol / residual: the block asks for the strictest.
            double largest = 0.0;
            for (std::int64_t j = 0; j < m; ++j) {
                const std::int64_t c = open[static_cast<std::size_t>(j)];
                const double scale = 1.0 / r_norm[static_cast<std::size_t>(c)];
                for (std::int64_t i = 0; i < n; ++i)
                    sub_x.data()[j * n + i] = static_cast<float>(r.data()[c * n + i] * scale);
                largest = std::max(largest, residual[static_cast<std::size_t>(c)]);
            }
            NORVANE_TRY(ctx.copy_to_device(sub.data(), sub_x.data(), un * m));
            NORVANE_TRY(ctx.synchronize());
            NORVANE_ASSIGN_OR_RETURN(
                BatchedCGResult more,
                batched_cg_unified(op, sub.data(), n, m, max_cg_iter - used, 0,
                                   static_cast<float>(double(tol) / largest), precond, pool,
                                   false, use_preconditioner, BlockStop::every_column));
            used += more.iterations;
            result.iterations += more.iterations;

            // Candidates x_c + ||r_c|| d_c, and their true residuals.
            NORVANE_TRY(ctx.copy_to_host(sub_x.data(), more.solution.data(), un * m));
            NORVANE_TRY(ctx.synchronize());
            for (std::int64_t j = 0; j < m; ++j) {
                const std::int64_t c = open[static_cast<std::size_t>(j)];
                const double scale = r_norm[static_cast<std::size_t>(c)];
                for (std::int64_t i = 0; i < n; ++i) {
                    float& v = sub_x.data()[j * n + i];
                    v = static_cast<float>(double(x.data()[c * n + i]) + scale * double(v));
                    sub_b.data()[j * n + i] = b.data()[c * n + i];
                }
            }
            NORVANE_TRY(ctx.copy_to_device(sub.data(), sub_x.data(), un * m));
            std::vector<double> sub_norm;
            NORVANE_TRY(detail::true_residuals(check, ctx, sub.data(), sub_b.data(), sub_r.data(),
                                               n, m, sub_norm));

            std::vector<std::int64_t> next;
            for (std::int64_t j = 0; j < m; ++j) {
                const std::int64_t c = open[static_cast<std::size_t>(j)];
                const auto uc = static_cast<std::size_t>(c);
                const ColumnState state = more.column_states[static_cast<std::size_t>(j)];
                float* xc = x.data() + c * n;
                if (state == ColumnState::non_finite) {
                    std::fill_n(xc, n, std::numeric_limits<float>::quiet_NaN());
                    residual[uc] = std::numeric_limits<double>::quiet_NaN();
                    continue;
                }
                cause[uc] = detail::cause_of(state, used, max_cg_iter);
                const double reached = sub_norm[static_cast<std::size_t>(j)] / b_norm[uc];
                if (!(reached < residual[uc])) continue;  // the best iterate stays
                const bool gained = reached < kLittleGain * residual[uc];
                std::copy_n(sub_x.data() + j * n, n, xc);
                std::copy_n(sub_r.data() + j * n, n, r.data() + c * n);
                residual[uc] = reached;
                r_norm[uc] = sub_norm[static_cast<std::size_t>(j)];
                if (reached > double(tol) && gained) next.push_back(c);
            }
            open = std::move(next);
        }
        NORVANE_TRY(ctx.copy_to_device(result.solution.data(), x.data(), size));
        NORVANE_TRY(ctx.synchronize());
    }
    for (std::int64_t c = 0; c < cols; ++c)
        log->note(solve, residual[static_cast<std::size_t>(c)], tol,
                  cause[static_cast<std::size_t>(c)], first_column + c);
    return result;
}

}  // namespace norvane::kernels::jit::block_solve
