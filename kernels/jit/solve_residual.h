// The check after a prediction's or a sampler's solve: the true residual
// ||b - A x|| / ||b|| of the solution it returned, recomputed with one more
// product of the operator, against the tolerance the solve was given. The
// solvers stop on their own recurrence residual (or at their step cap) and
// say nothing about how far the answer is from the one asked for; a call
// keeps a SolveLog of its solves that ended above their tolerance and why
// each stopped (ShortCause), and its binding reports them once, after the
// call's work, with the remedy of each cause (see warn_short_solves).
//
// The residual is formed in double precision on the host from the operator's
// float32 product. A right-hand side of zero norm counts as 1 (its solution
// is 0); a tiny one is judged on its own norm, which the solvers' absolute
// guards do not do.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "device/buffer.h"
#include "device/context.h"
#include "device/status.h"
#include "kernels/gradient_provider.h"
#include "kernels/jit/single_rhs_solve.h"

namespace norvane::kernels::jit::solve_residual {

// Why a solve that ended above its tolerance stopped.
enum class ShortCause { step_cap, stall, breakdown };

// The cause of a short solve from how its solver stopped (its last run's
// SolveStop) and whether it used every step it was given (`at_cap`): a
// breakdown (p.Ap below the solver's guard) is one whatever the steps; a
// solve that ran out of steps (the iteration limit, no steps at all, or its
// steps used up) met the step cap; one whose own residual estimate said
// "converged", with steps left, stalled at float32's limit.
ShortCause short_cause(SolveStop stop, bool at_cap);

// What to do about a short solve, one text per cause, for SolveLog::warning.
struct Remedies {
    std::string_view step_cap, stall, breakdown;
};

// The solves of one call that ended above their tolerance, by solve name
// ("the mean solve", "the variance solves", ...), in the order first met.
class SolveLog {
public:
    // Records a solve named `solve` (one column of it: every column of a
    // block is noted on its own), given tolerance `tol`, whose relative
    // residual is `residual` and which, when above `tol`, stopped for `cause`.
    // column: the index of the solve's column within the call (a test point
    // for a variance solve), -1 when the solve has one column. A tolerance not
    // above 0 asks for every step (nothing to fall short of), and a residual
    // that is not a number belongs to a result that is refused as not finite:
    // neither is recorded.
    void note(std::string_view solve, double residual, float tol, ShortCause cause,
              std::int64_t column = -1);

    bool any_short() const;

    // "<function>: <solve> stopped short of its tolerance: relative residual
    // 0.35 reached where cg_tol = 0.01 asks for less (3 of 40 solves short;
    // the worst shown: column 17). The result is not the one asked for.
    // <remedy>"; one sentence per solve, then the remedy of each cause met
    // (in the order step cap, stall, breakdown); empty when none was short.
    std::string warning(std::string_view function, const Remedies& remedies) const;

private:
    struct Entry {
        std::string solve;
        std::int64_t solves = 0, short_solves = 0;
        double worst = 0.0;
        std::int64_t worst_column = -1;
        float tol = 0.0f;
    };
    Entry& entry(std::string_view solve);
    std::vector<Entry> entries_;
    bool met_[3] = {false, false, false};  // by ShortCause
};

// A prediction's remedies and a sampler's.
inline constexpr Remedies kPredictionRemedy = {
    "A solve that used all its steps needs more (max_cg_iter); a noise near 0 or duplicated "
    "training points make the system nearly singular and slow: a small noise, or the "
    "duplicates removed, lets it converge.",
    "A solve that stalled at float32's limit (its running estimate of the residual met "
    "cg_tol where the true one did not, and going on gained nothing) gets no closer with more steps: ask for a cg_tol "
    "at or above the residual reached, or make the system better conditioned (a larger noise, "
    "duplicated training points removed).",
    "A solve that broke down (p.Ap below the solver's guard of 1e-10) met targets or a "
    "covariance of tiny scale, which more steps do not change: standardise the targets "
    "(subtract their mean, divide by their standard deviation), or scale the targets and the "
    "outputscale up together.",
};
inline constexpr Remedies kSamplerRemedy = {
    "A solve that used all its steps needs more (max_cg_iter); a task_noise of 0 (or tiny) on "
    "tasks whose task_matrix block is nearly singular, or duplicated training points, make the "
    "system nearly singular and slow: a small task_noise on those tasks, or the duplicates "
    "removed, lets it converge.",
    "A solve that stalled at float32's limit (its running estimate of the residual met "
    "cg_tol where the true one did not, and going on gained nothing) gets no closer with more steps: ask for a cg_tol "
    "at or above the residual reached, or make the system better conditioned (a small "
    "task_noise on tasks whose task_matrix block is nearly singular, duplicated training "
    "points removed).",
    "A solve that broke down (p.Ap below the solver's guard of 1e-10) met right-hand sides or "
    "a covariance of tiny scale, which more steps do not change: scale pathwise_rhs up to "
    "order 1 (and the correction back down), or the task_matrix up.",
};

// ||b_c - (A x)_c|| / ||b_c|| for each of `cols` columns of n values
// (column-major): ax the operator's product, b the right-hand sides.
std::vector<double> column_residuals(const float* ax, const float* b, std::int64_t n,
                                     std::int64_t cols);

// ||b|| of n values, 1 when it is 0.
double rhs_norm(const float* b, std::int64_t n);

// r = b - ax in float32 (each difference formed in double); returns ||r||
// formed in double.
double true_residual(const float* b, const float* ax, float* r, std::int64_t n);

// The relative residuals of the n x cols solution x (on the device) for the
// right-hand sides b (in host memory): one product A x by `op`.
template <gradient_provider::ForwardProvider P>
Result<std::vector<double>> relative_residuals(P& op, device::GpuContext& ctx,
                                               const float* x_device, const float* b_host,
                                               std::int64_t n, std::int64_t cols) {
    if (n < 1 || cols < 1) return std::vector<double>{};
    const auto size = static_cast<std::size_t>(n) * static_cast<std::size_t>(cols);
    NORVANE_ASSIGN_OR_RETURN(auto ax, ctx.alloc<float>(size));
    NORVANE_ASSIGN_OR_RETURN(auto ax_host, ctx.alloc_host<float>(size));
    NORVANE_TRY(ctx.synchronize());
    NORVANE_TRY(op.forward_matvec(ax.data(), x_device, cols));
    NORVANE_TRY(ctx.copy_to_host(ax_host.data(), ax.data(), size));
    NORVANE_TRY(ctx.synchronize());
    return column_residuals(ax_host.data(), b_host, n, cols);
}

// A continuation run that does not cut the true residual by this factor ends
// the continuation: the solve has met float32's limit, and more runs would
// spend products for nothing.
inline constexpr double kContinuationGain = 2.0;

// x_new = x + scale * d, each sum one fused multiply-add in float32.
void add_scaled(const float* x, float scale, const float* d, float* x_new, std::int64_t n);

// r = b - A x for x in host memory (one product through the device buffers
// x_dev and ax_dev, staged in ax); returns ||r|| / b_norm.
template <gradient_provider::ForwardProvider P>
Result<double> relative_residual_of(P& op, device::GpuContext& ctx, const float* x, const float* b,
                                    std::int64_t n, double b_norm, float* x_dev, float* ax_dev,
                                    float* ax, float* r) {
    const auto un = static_cast<std::size_t>(n);
    NORVANE_TRY(ctx.copy_to_device(x_dev, x, un));
    NORVANE_TRY(op.forward_matvec(ax_dev, x_dev, 1));
    NORVANE_TRY(ctx.copy_to_host(ax, ax_dev, un));
    NORVANE_TRY(ctx.synchronize());
    return true_residual(b, ax, r, n) / b_norm;
}

// A single right-hand-side solve A x = b (b: n values in host memory) whose
// answer is checked. The deterministic CG runs first; then the true residual
// r = b - A x is recomputed (one more product). Where it is above tol while
// the solver stopped on its own recurrence residual (which drifts from the
// true one in float32), or at its breakdown guard after it had gained on
// x = 0 (the guard is absolute, and a small residual trips it), CG goes on
// from x on the true residual, scaled to unit norm, with the steps left: x +
// the correction is kept only where its true residual (one more product) is
// lower, so the answer returned has the lowest true residual seen and is
// never worse than the first run's. A run that does not cut the true
// residual by kContinuationGain ends the continuation, as does one whose
// recurrence met tol while its true residual did not (the run drifted as far
// as float32 allows, and a further one meets the same limit), the step cap,
// and a run that stopped otherwise. The last true residual is noted in `log` as
// `solve` (column: see SolveLog::note), with the cause from the last run's
// stop (the returned `stop`) and whether every step was used. Without a log
// the solve is the plain one. A solve that met a NaN (SolveStop::non_finite,
// also in a later run; x is then the best before it) is returned unchecked
// for the caller to report; a tolerance not above 0 asks for every step and
// is not checked.
template <gradient_provider::ForwardProvider P>
Result<SingleRhsSolution> solve_single_rhs_checked(P& op, device::GpuContext& ctx, const float* b,
                                                   std::int64_t n, std::int64_t max_iter,
                                                   float tol, SolveLog* log,
                                                   std::string_view solve,
                                                   std::int64_t column = -1) {
    NORVANE_ASSIGN_OR_RETURN(SingleRhsSolution out,
                             solve_single_rhs_deterministic_host_jit(op, ctx, b, n, max_iter, tol));
    if (log == nullptr || out.stop == SolveStop::non_finite || !(tol > 0.0f) || n < 1)
        return out;
    const auto un = static_cast<std::size_t>(n);
    NORVANE_ASSIGN_OR_RETURN(auto x_dev, ctx.alloc<float>(un));
    NORVANE_ASSIGN_OR_RETURN(auto ax_dev, ctx.alloc<float>(un));
    NORVANE_ASSIGN_OR_RETURN(auto ax, ctx.alloc_host<float>(un));
    NORVANE_ASSIGN_OR_RETURN(auto r, ctx.alloc_host<float>(un));
    NORVANE_ASSIGN_OR_RETURN(auto r_next, ctx.alloc_host<float>(un));
    NORVANE_ASSIGN_OR_RETURN(auto x_next, ctx.alloc_host<float>(un));
    NORVANE_ASSIGN_OR_RETURN(auto unit_r, ctx.alloc_host<float>(un));
    const double b_norm = rhs_norm(b, n);
    NORVANE_ASSIGN_OR_RETURN(double residual,
                             relative_residual_of(op, ctx, out.x.data(), b, n, b_norm,
                                                  x_dev.data(), ax_dev.data(), ax.data(),
                                                  r.data()));
    const bool first_gained = residual < 1.0;
    while (residual > double(tol) && out.iterations < max_iter &&
           (out.stop == SolveStop::converged ||
            (out.stop == SolveStop::breakdown && first_gained))) {
        const double r_norm = residual * b_norm;
        for (std::size_t i = 0; i < un; ++i)
            unit_r.data()[i] = static_cast<float>(double(r.data()[i]) / r_norm);
        NORVANE_ASSIGN_OR_RETURN(
            SingleRhsSolution more,
            solve_single_rhs_deterministic_host_jit(op, ctx, unit_r.data(), n,
                                                    max_iter - out.iterations,
                                                    static_cast<float>(double(tol) / residual)));
        out.iterations += more.iterations;
        out.stop = more.stop;
        if (more.stop == SolveStop::non_finite) return out;
        add_scaled(out.x.data(), static_cast<float>(r_norm), more.x.data(), x_next.data(), n);
        NORVANE_ASSIGN_OR_RETURN(const double next,
                                 relative_residual_of(op, ctx, x_next.data(), b, n, b_norm,
                                                      x_dev.data(), ax_dev.data(), ax.data(),
                                                      r_next.data()));
        const bool gained = next * kContinuationGain <= residual &&
                            !(more.stop == SolveStop::converged && next > double(tol));
        if (next < residual) {
            std::swap(out.x, x_next);
            std::swap(r, r_next);
            residual = next;
        }
        if (!gained) break;
    }
    log->note(solve, residual, tol, short_cause(out.stop, out.iterations >= max_iter), column);
    return out;
}

// A right-hand side that is an answer of its own, such as a test point's
// covariances with the training points (an exact variance's column), whose
// scale follows the point's distance from the data: solved at unit norm, as
// the block solver's columns are, and its solution scaled back. The solver's
// breakdown guard is absolute, so a column of covariances of 1e-6 would stop
// at it with x = 0 and be reported short. A zero (or non-finite) b is solved
// as given. Otherwise as solve_single_rhs_checked.
template <gradient_provider::ForwardProvider P>
Result<SingleRhsSolution> solve_column_checked(P& op, device::GpuContext& ctx, const float* b,
                                               std::int64_t n, std::int64_t max_iter, float tol,
                                               SolveLog* log, std::string_view solve,
                                               std::int64_t column) {
    double bb = 0.0;
    for (std::int64_t i = 0; i < n; ++i) bb += double(b[i]) * double(b[i]);
    const double norm = std::sqrt(bb);
    if (!(norm > 0.0) || !std::isfinite(norm))
        return solve_single_rhs_checked(op, ctx, b, n, max_iter, tol, log, solve, column);
    const auto un = static_cast<std::size_t>(n);
    NORVANE_ASSIGN_OR_RETURN(auto unit, ctx.alloc_host<float>(un));
    for (std::size_t i = 0; i < un; ++i) unit.data()[i] = static_cast<float>(double(b[i]) / norm);
    NORVANE_ASSIGN_OR_RETURN(SingleRhsSolution out, solve_single_rhs_checked(op, ctx, unit.data(), n,
                                                                             max_iter, tol, log,
                                                                             solve, column));
    for (std::size_t i = 0; i < un; ++i)
        out.x.data()[i] = static_cast<float>(double(out.x.data()[i]) * norm);
    return out;
}

}  // namespace norvane::kernels::jit::solve_residual
