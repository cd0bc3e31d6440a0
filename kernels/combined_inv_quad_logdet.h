// Batched preconditioned conjugate gradients with per-column Lanczos
// tridiagonals.
//
// batched_cg_unified solves A X = B for an n x num_cols block of right-hand
// sides at once: every column runs its own CG recurrence, all columns advance
// in lockstep (one forward product, at most one preconditioner application and
// one launch of each vector kernel per iteration). The step lengths alpha and
// direction coefficients beta of the leading max_tridiag_iter iterations are
// recorded on the device and turned, after the loop, into one Lanczos
// tridiagonal per column.
//
// Working storage is the caller's CGBufferPool (buffers x, r, z, p, ap, the
// per-column scalars, the mean residual and the four history buffers), used
// in place with leading dimension n. The pool keeps the final iterate in `x`,
// which is the starting point of a later solve with warm_start.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "device/buffer.h"
#include "device/context.h"
#include "device/status.h"
#include "kernels/bbmm_types.h"
#include "kernels/cg_solver.h"
#include "kernels/gradient_provider.h"
#include "kernels/interrupt_check.h"
#include "kernels/preconditioner_trait.h"

namespace norvane::kernels::combined_inv_quad_logdet {

// When a block solve is done. mean_residual: the mean over the columns of
// their residual norms is below the tolerance (training's rule: the columns
// are probes of one estimate). every_column: each column is an answer of its
// own, and each one is done: its residual norm below the tolerance (a column
// of zeros has none), a breakdown (p.Ap below 1e-10) or a NaN met in it.
// mean_then_states: the mean rule, and every column's state read once at the
// end (for a caller that judges the columns on its own afterwards).
enum class BlockStop { mean_residual, every_column, mean_then_states };

// Where a column of an every_column solve stood when the loop ended.
enum class ColumnState : std::uint8_t { running, converged, breakdown, non_finite };

struct BatchedCGResult {
    // Copy of the pool's x after the solve: n x num_cols, column-major. Owned
    // by the caller.
    device::GpuBuffer<float> solution;
    // CG iterations performed (0 when the loop did not run).
    std::int64_t iterations = 0;
    // True when the tolerance test ended the loop.
    bool converged = false;
    // Per column c (in column order): the diagonal d[0..m-1] and the
    // off-diagonal o[0..m-2] of its Lanczos tridiagonal, o[i] coupling rows i
    // and i + 1. Both outer lists are empty when nothing was to be recorded.
    std::vector<std::vector<float>> diags;
    std::vector<std::vector<float>> off_diags;
    // m, shared by every column.
    std::int64_t tridiag_size = 0;
    // Per column, for an every_column or mean_then_states solve: its state
    // when the loop ended (running for every column when no step ran). Empty
    // otherwise.
    std::vector<ColumnState> column_states;
};

// Builds the per-column tridiagonals from recorded CG coefficients:
// alpha_history / beta_history hold row j (iteration j), column c at
// j * num_cols + c, for j < recorded_rows. Appends row by row to the inner
// lists of `diags` / `off_diags` (which must hold num_cols lists each) and
// returns the number of rows built. Rows stop early once the largest
// off-diagonal of a row (j >= 1) falls below 1e-6; that row is kept.
std::int64_t build_lanczos_tridiagonals(const float* alpha_history, const float* beta_history,
                                        std::int64_t recorded_rows, std::int64_t num_cols,
                                        std::vector<std::vector<float>>& diags,
                                        std::vector<std::vector<float>>& off_diags);

namespace detail {

// Refuses a pool whose buffers cannot hold the blocks of this solve. Device
// memory is host memory here, so an undersized pool would be overwritten
// past its end. An empty block passes, to be refused by its first launch.
Status check_pool_fits(const CGBufferPool& pool, std::int64_t n, std::int64_t num_cols,
                       std::int64_t recorded_rows);

}  // namespace detail

// Arguments: the provider (its context serves every launch, copy and
// synchronisation), the n x num_cols right-hand-side block `rhs` (read only),
// the iteration limit, the number of leading iterations whose coefficients
// are recorded (also the minimum number of iterations before the tolerance
// test may end the loop), the tolerance on the mean over the columns of the
// residual 2-norms, the preconditioner (used only when use_preconditioner),
// the pool, whether to start from the x that the pool holds, and the stop
// rule (BlockStop; with every_column the tolerance is each column's).
//
// The residual is checked only after iterations k >= 10 with (k + 1) % 10 == 0
// or k == max_cg_iter - 1; the loop ends there when k >= max_tridiag_iter - 1
// and cg_tol > mean residual. every_column checks after every iteration and
// ends the loop when every column is done. Numerical breakdowns are not
// errors: guarded columns stop moving. A column in which a NaN or infinity arose (its starting
// r.z, a curvature p.Ap or an r.z of the loop: a product, a preconditioner
// application or a right-hand side that is not finite) comes back as NaN, in
// its solution and in its tridiagonal, so the fault reaches the caller's
// result instead of a partial solve standing in for one; the pool's x keeps
// its finite iterate. Any failure of a launch, copy, synchronisation, the
// forward product or the preconditioner is returned unchanged.
template <gradient_provider::ForwardProvider P, preconditioner_trait::Preconditioner Q>
Result<BatchedCGResult> batched_cg_unified(P& provider, const float* rhs, std::int64_t n,
                                           std::int64_t num_cols, std::int64_t max_cg_iter,
                                           std::int64_t max_tridiag_iter, float cg_tol, Q precond,
                                           CGBufferPool& pool, bool warm_start,
                                           bool use_preconditioner,
                                           BlockStop stop = BlockStop::mean_residual) {
    using namespace cg_solver;
    const std::int64_t max_rows =
        std::max<std::int64_t>(0, std::min(max_cg_iter, max_tridiag_iter));
    NORVANE_TRY(detail::check_pool_fits(pool, n, num_cols, max_rows));

    // Own references on the context and on the buffers for the whole solve.
    device::GpuContext ctx = provider.ctx();
    const auto x = pool.x, r = pool.r, z = pool.z, p = pool.p, ap = pool.ap;
    const auto rz_old = pool.rz_old, rz_new = pool.rz_new, pap = pool.pap;
    const auto alpha = pool.alpha, beta = pool.beta;
    const auto norms_sq = pool.residual_norms_sq, mean = pool.mean_residual;
    const auto mean_host = pool.mean_residual_host;
    const auto alpha_hist = pool.alpha_history, beta_hist = pool.beta_history;
    const auto alpha_hist_host = pool.alpha_history_host, beta_hist_host = pool.beta_history_host;

    const std::int64_t size = n * num_cols;
    // The solver's "z": the preconditioned residual, or r itself without one.
    float* zr = use_preconditioner ? z.data() : r.data();
    // Per column, 1 once a non-finite value has been seen in it.
    NORVANE_ASSIGN_OR_RETURN(auto nonfinite, ctx.alloc<float>(static_cast<std::size_t>(num_cols)));
    NORVANE_ASSIGN_OR_RETURN(auto nonfinite_host,
                             ctx.alloc_host<float>(static_cast<std::size_t>(num_cols)));

    // Start.
    if (warm_start) {
        NORVANE_TRY(launch_copy(ctx, r.data(), rhs, size));
        NORVANE_TRY(provider.forward_matvec(ap.data(), x.data(), num_cols));
        NORVANE_TRY(launch_subtract_inplace(ctx, r.data(), ap.data(), size));
    } else {
        NORVANE_TRY(launch_init_cg_state(ctx, x.data(), r.data(), rhs, size));
    }
    NORVANE_TRY(ctx.synchronize());
    if (use_preconditioner) {
        NORVANE_TRY(precond.apply_precond(ctx, r.data(), z.data(), n, num_cols, false));
        NORVANE_TRY(ctx.synchronize());
    }
    NORVANE_TRY(launch_copy(ctx, p.data(), zr, size));
    NORVANE_TRY(launch_dot_batched(ctx, r.data(), zr, rz_old.data(), n, num_cols));
    NORVANE_TRY(launch_fill_value(ctx, nonfinite.data(), num_cols, 0.0f));
    NORVANE_TRY(launch_flag_nonfinite(ctx, nonfinite.data(), rz_old.data(), rz_old.data(), num_cols));
    NORVANE_TRY(ctx.synchronize());

    const bool every_column = stop == BlockStop::every_column;
    const auto cols = static_cast<std::size_t>(std::max<std::int64_t>(num_cols, 0));
    const bool states_at_end = stop == BlockStop::mean_then_states;
    // The per-column figures each every_column check (or the read at the
    // end) takes.
    device::HostStagingBuffer<float> norms_sq_host, pap_host;
    if (every_column || states_at_end) {
        NORVANE_ASSIGN_OR_RETURN(norms_sq_host, ctx.alloc_host<float>(cols));
        NORVANE_ASSIGN_OR_RETURN(pap_host, ctx.alloc_host<float>(cols));
    }

    BatchedCGResult result;
    if (every_column || states_at_end) result.column_states.assign(cols, ColumnState::running);
    // Each column's state from its residual norm and last p.Ap.
    auto read_states = [&]() -> Result<bool> {
        NORVANE_TRY(launch_compute_residual_norms_sq(ctx, norms_sq.data(), r.data(), n, num_cols));
        NORVANE_TRY(ctx.copy_to_host(norms_sq_host.data(), norms_sq.data(), cols));
        NORVANE_TRY(ctx.copy_to_host(pap_host.data(), pap.data(), cols));
        NORVANE_TRY(ctx.copy_to_host(nonfinite_host.data(), nonfinite.data(), cols));
        NORVANE_TRY(ctx.synchronize());
        bool all_done = true;
        for (std::size_t c = 0; c < cols; ++c) {
            ColumnState& state = result.column_states[c];
            // A NaN norm is never below the tolerance.
            if (nonfinite_host.data()[c] != 0.0f)
                state = ColumnState::non_finite;
            else if (cg_tol > std::sqrt(norms_sq_host.data()[c]))
                state = ColumnState::converged;
            else if (pap_host.data()[c] < 1e-10f)
                state = ColumnState::breakdown;
            else
                state = ColumnState::running;
            all_done = all_done && state != ColumnState::running;
        }
        return all_done;
    };
    if (max_tridiag_iter >= 1 && num_cols >= 1) {
        result.diags.resize(static_cast<std::size_t>(num_cols));
        result.off_diags.resize(static_cast<std::size_t>(num_cols));
    }
    std::int64_t recorded = 0;

    for (std::int64_t k = 0; k < max_cg_iter; ++k) {
        NORVANE_TRY(interrupt_check::check_interrupt());
        NORVANE_TRY(provider.forward_matvec(ap.data(), p.data(), num_cols));
        NORVANE_TRY(launch_dot_batched(ctx, p.data(), ap.data(), pap.data(), n, num_cols));
        NORVANE_TRY(launch_compute_alpha(ctx, rz_old.data(), pap.data(), alpha.data(), num_cols));
        NORVANE_TRY(launch_cg_update(ctx, alpha.data(), p.data(), ap.data(), x.data(), r.data(), n,
                                     num_cols));
        if (use_preconditioner)
            NORVANE_TRY(precond.apply_precond(ctx, r.data(), z.data(), n, num_cols, false));
        NORVANE_TRY(launch_dot_batched(ctx, r.data(), zr, rz_new.data(), n, num_cols));
        // Before the guards below turn a NaN into a stalled column.
        NORVANE_TRY(launch_flag_nonfinite(ctx, nonfinite.data(), pap.data(), rz_new.data(), num_cols));
        NORVANE_TRY(launch_beta_update(ctx, rz_old.data(), rz_new.data(), beta.data(), num_cols));
        NORVANE_TRY(launch_scale_update_direction(ctx, beta.data(), p.data(), zr, n, num_cols));
        result.iterations = k + 1;

        if (k < max_tridiag_iter) {
            recorded = k + 1;
            NORVANE_TRY(launch_copy(ctx, alpha_hist.data() + k * num_cols, alpha.data(), num_cols));
            NORVANE_TRY(launch_copy(ctx, beta_hist.data() + k * num_cols, beta.data(), num_cols));
        }

        // every_column checks after each iteration: each column's answer is
        // its own, and a step past the last one's end costs the whole block.
        if (every_column) {
            NORVANE_ASSIGN_OR_RETURN(const bool all_done, read_states());
            // A tolerance not above 0 asks for every step.
            if (k >= max_tridiag_iter - 1 && cg_tol > 0.0f && all_done) {
                result.converged = std::none_of(
                    result.column_states.begin(), result.column_states.end(),
                    [](ColumnState st) {
                        return st == ColumnState::running || st == ColumnState::breakdown;
                    });
                break;
            }
        } else if (k >= 10 && ((k + 1) % 10 == 0 || k == max_cg_iter - 1)) {
            NORVANE_TRY(launch_compute_residual_norms_sq(ctx, norms_sq.data(), r.data(), n,
                                                         num_cols));
            NORVANE_TRY(launch_compute_mean_residual(ctx, mean.data(), norms_sq.data(), num_cols));
            NORVANE_TRY(ctx.copy_to_host(mean_host.data(), mean.data(), 1));
            NORVANE_TRY(ctx.synchronize());
            // A NaN mean never passes.
            if (k >= max_tridiag_iter - 1 && cg_tol > mean_host.data()[0]) {
                result.converged = true;
                break;
            }
        }
    }
    if (states_at_end && result.iterations >= 1) NORVANE_TRY(read_states().status());
    NORVANE_TRY(ctx.copy_to_host(nonfinite_host.data(), nonfinite.data(),
                                 static_cast<std::size_t>(num_cols)));
    NORVANE_TRY(ctx.synchronize());

    if (recorded >= 1) {
        NORVANE_TRY(ctx.copy_to_host(alpha_hist_host.data(), alpha_hist.data(),
                                     std::min(alpha_hist.size(), alpha_hist_host.size())));
        NORVANE_TRY(ctx.copy_to_host(beta_hist_host.data(), beta_hist.data(),
                                     std::min(beta_hist.size(), beta_hist_host.size())));
        NORVANE_TRY(ctx.synchronize());
        result.tridiag_size =
            build_lanczos_tridiagonals(alpha_hist_host.data(), beta_hist_host.data(), recorded,
                                       num_cols, result.diags, result.off_diags);
    }

    NORVANE_ASSIGN_OR_RETURN(result.solution,
                             ctx.alloc<float>(static_cast<std::size_t>(size)));
    NORVANE_TRY(ctx.copy_on_device(result.solution.data(), x.data(), static_cast<std::size_t>(size)));
    for (std::int64_t c = 0; c < num_cols; ++c) {
        if (nonfinite_host.data()[c] == 0.0f) continue;
        NORVANE_TRY(launch_fill_value(ctx, result.solution.data() + c * n, n,
                                      std::numeric_limits<float>::quiet_NaN()));
        if (!result.diags.empty())
            std::fill(result.diags[static_cast<std::size_t>(c)].begin(),
                      result.diags[static_cast<std::size_t>(c)].end(),
                      std::numeric_limits<float>::quiet_NaN());
    }
    NORVANE_TRY(ctx.synchronize());
    return result;
}

}  // namespace norvane::kernels::combined_inv_quad_logdet
