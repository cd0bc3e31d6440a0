// A block of solves whose columns are answers of their own (the exact
// variances' columns k(X, x*_j)), each judged on its own residual. A mean
// over the columns would let columns that converged at once (a test point far
// from the data gives a column of zeros) hide one that did not.
//
// The whole block runs first under the batched solver's mean rule: on
// ordinary test sets most columns end there below the tolerance, at the cost
// of the block's mean. Then the true residual of every column, b - A x, is
// recomputed in double on the host. A column further from its right-hand
// side than zero is set to zero (the operator is singular or indefinite).
// The columns still above the tolerance are solved on from their true
// residuals together, as one narrower block with the steps left, until each
// of its columns is done (BlockStop::every_column), keeping per column the
// best iterate seen, under the continuation policy of the single
// right-hand-side solves (solve_residual::continuation). Each column's last
// true residual is noted in the call's log with its index within the call
// and why it stopped (solve_residual::short_cause).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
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

// The batched solver returns one state per column, which the checks below
// read: a solver that returns another count is refused, not read past.
inline Status column_states_missing(std::size_t states, std::int64_t cols) {
    return Status::error("solve_block_checked: the batched solver returned " +
                         std::to_string(states) + " column states for a block of " +
                         std::to_string(cols) + " columns");
}

// Solves A X = B for the n x cols block `rhs` (on the device; columns of unit
// norm or zero) with `op` (at most max_cg_iter steps per column, `precond`
// when use_preconditioner), in `pool`. Without a log, or with a tolerance not
// above 0, that is the batched solve alone. Otherwise every column is checked
// with `check`'s product, solved on where it is above the tolerance, and noted as `solve`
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
                                                BlockStop::mean_then_states));
    if (log == nullptr || !(tol > 0.0f) || n < 1 || cols < 1) return result;

    const auto un = static_cast<std::size_t>(n);
    const auto size = un * static_cast<std::size_t>(cols);
    // Column-major host copies: B, and R = B - A X.
    NORVANE_ASSIGN_OR_RETURN(auto b, ctx.alloc_host<float>(size));
    NORVANE_ASSIGN_OR_RETURN(auto r, ctx.alloc_host<float>(size));
    NORVANE_TRY(ctx.copy_to_host(b.data(), rhs, size));
    NORVANE_TRY(ctx.synchronize());
    std::vector<double> r_norm;
    NORVANE_TRY(solve_residual::true_residuals(check, ctx, result.solution.data(), b.data(),
                                               r.data(), n, cols, r_norm));
    std::vector<double> b_norm(static_cast<std::size_t>(cols));
    std::vector<double> residual(static_cast<std::size_t>(cols));
    // The first pass stops on the block's mean; a column above the tolerance
    // there is solved on where steps are left, else noted for how it ended.
    if (result.column_states.size() != static_cast<std::size_t>(cols))
        return column_states_missing(result.column_states.size(), cols);
    std::vector<solve_residual::ShortCause> cause(static_cast<std::size_t>(cols));
    std::vector<std::int64_t> open;  // columns above tol, to be solved on
    std::int64_t used = result.iterations;
    // X on the host, its columns set to zero or updated run by run.
    NORVANE_ASSIGN_OR_RETURN(auto x, ctx.alloc_host<float>(size));
    NORVANE_TRY(ctx.copy_to_host(x.data(), result.solution.data(), size));
    NORVANE_TRY(ctx.synchronize());
    bool changed = false;
    for (std::int64_t c = 0; c < cols; ++c) {
        const auto uc = static_cast<std::size_t>(c);
        b_norm[uc] = solve_residual::rhs_norm(b.data() + c * n, n);
        residual[uc] = r_norm[uc] / b_norm[uc];
        if (solve_residual::continuation::diverged(residual[uc])) {
            // Further from b than zero: zero is the better answer, and the
            // same run again would diverge again.
            std::fill_n(x.data() + c * n, n, 0.0f);
            std::copy_n(b.data() + c * n, n, r.data() + c * n);
            r_norm[uc] = b_norm[uc];
            cause[uc] = solve_residual::ShortCause::singular;
            residual[uc] = 1.0;
            changed = true;
        } else if (residual[uc] > double(tol)) {  // a NaN is not
            open.push_back(c);
            cause[uc] = solve_residual::short_cause(
                false, result.column_states[uc] == ColumnState::breakdown, residual[uc] < 1.0,
                used >= max_cg_iter);
        }
    }

    if (!open.empty() && used < max_cg_iter) {
        changed = true;
        // The open columns only shrink: blocks of at most their first count.
        const std::size_t sub_size = un * open.size();
        NORVANE_ASSIGN_OR_RETURN(auto sub, ctx.alloc<float>(sub_size));
        NORVANE_ASSIGN_OR_RETURN(auto sub_b, ctx.alloc_host<float>(sub_size));
        NORVANE_ASSIGN_OR_RETURN(auto sub_x, ctx.alloc_host<float>(sub_size));
        NORVANE_ASSIGN_OR_RETURN(auto sub_r, ctx.alloc_host<float>(sub_size));
        NORVANE_TRY(ctx.synchronize());
        for (int run = 0;
             run < solve_residual::continuation::kMaxRuns && !open.empty() && used < max_cg_iter;
             ++run) {
            const auto m = static_cast<std::int64_t>(open.size());
            // Each open column's residual at unit norm; the block aims below
            // tol for the column furthest from it (continuation::run_tol).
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
                                   solve_residual::continuation::run_tol(tol, largest), precond,
                                   pool, false, use_preconditioner, BlockStop::every_column));
            if (more.column_states.size() != static_cast<std::size_t>(m))
                return column_states_missing(more.column_states.size(), m);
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
            NORVANE_TRY(solve_residual::true_residuals(check, ctx, sub.data(), sub_b.data(),
                                                       sub_r.data(), n, m, sub_norm));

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
                const double reached = sub_norm[static_cast<std::size_t>(j)] / b_norm[uc];
                // The cause follows the run whose iterate is kept.
                if (solve_residual::continuation::diverged(reached))
                    cause[uc] = solve_residual::ShortCause::singular;
                if (!(reached < residual[uc])) continue;  // the best iterate stays
                if (cause[uc] != solve_residual::ShortCause::singular)
                    cause[uc] = solve_residual::short_cause(
                        false, state == ColumnState::breakdown, true, used >= max_cg_iter);
                const bool goes_on =
                    solve_residual::continuation::goes_on(residual[uc], reached, tol);
                std::copy_n(sub_x.data() + j * n, n, xc);
                std::copy_n(sub_r.data() + j * n, n, r.data() + c * n);
                residual[uc] = reached;
                r_norm[uc] = sub_norm[static_cast<std::size_t>(j)];
                if (goes_on) next.push_back(c);
            }
            open = std::move(next);
        }
    }
    if (changed) {
        NORVANE_TRY(ctx.copy_to_device(result.solution.data(), x.data(), size));
        NORVANE_TRY(ctx.synchronize());
    }
    for (std::int64_t c = 0; c < cols; ++c)
        log->note(solve, residual[static_cast<std::size_t>(c)], tol,
                  cause[static_cast<std::size_t>(c)], first_column + c);
    return result;
}

}  // namespace norvane::kernels::jit::block_solve
