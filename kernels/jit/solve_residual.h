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

#include <algorithm>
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
enum class ShortCause { step_cap, stall, breakdown, singular };

// The cause of a solve that ended above its tolerance, one mapping for the
// single right-hand-side solves and every column of a block, from how the run
// whose answer is kept ended: a solve one of whose runs came out further from
// b than zero (continuation::diverged) met a singular or indefinite operator;
// a breakdown (p.Ap below the solver's
// absolute guard) before any gain on x = 0 met a right-hand side or an
// operator of tiny scale, whatever the steps, and one after a gain met the
// guard's own limit, as a stall does; a run that used every step it was
// given met the step cap (whether float32 would have let more steps gain is
// not known there); one whose running estimate said "converged", with steps
// left, stalled at float32's limit.
ShortCause short_cause(bool worse, bool breakdown, bool gained, bool at_cap);

// What to do about a solve that ended above its tolerance, one text per
// cause, for SolveLog::warning. The stall's text holds kTolMark where the
// warning puts the cg_tol that runs without it.
struct Remedies {
    std::string_view step_cap, stall, breakdown, singular;
};
inline constexpr std::string_view kTolMark = "<cg_tol>";

// The solves of one call that ended above their tolerance, by solve name
// ("the mean solve", "the variance solves", ...), in the order first met.
class SolveLog {
public:
    // Records a solve named `solve` (one column of it: every column of a
    // block is noted on its own), given tolerance `tol`, whose relative
    // residual is `residual` and which, when above `tol`, stopped for `cause`.
    // column: the index of the solve's column within the call (a test point
    // for a variance solve), -1 when the solve has one column. A tolerance not
    // above 0 asks for every step (nothing to miss), and a residual
    // that is not a number belongs to a result that is refused as not finite:
    // neither is recorded.
    void note(std::string_view solve, double residual, float tol, ShortCause cause,
              std::int64_t column = -1);

    bool any_short() const;

    // "<function>: <solve> ended above its tolerance: relative residual 0.35
    // reached where cg_tol = 0.01 asks for less (3 of 40 solves above it; the
    // worst shown: column 17). The result is not the one asked for.
    // <remedy>"; one sentence per solve, then the remedy of each cause met
    // (in the order step cap, stall, breakdown, singular); empty when none was
    // above its tolerance. The stall's remedy names the cg_tol that runs
    // without the warning (stall_tolerance).
    std::string warning(std::string_view function, const Remedies& remedies) const;

    // The cg_tol a stalled call asks for to run without the warning: the
    // smallest of 1, 2 and 5 times a power of ten that is at least twice the
    // largest residual a stalled solve reached. A continuation aims at a
    // third of its tolerance, so the looser tolerance's solve ends near the
    // same float32 limit, well below it. 0 when no solve stalled.
    double stall_tolerance() const;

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
    bool met_[4] = {false, false, false, false};  // by ShortCause
    double worst_stall_ = 0.0;
};

// A prediction's remedies and a sampler's.
inline constexpr Remedies kPredictionRemedy = {
    "A solve that used all its steps needs more (max_cg_iter); a noise near 0 or duplicated "
    "training points make the system nearly singular and slow: a small noise, or the "
    "duplicates removed, lets it converge.",
    "A solve that stalled at float32's limit (its running estimate of the residual met "
    "cg_tol where the true one did not, or its steps fell below the solver's guard, and "
    "further runs gained nothing) gets no closer with "
    "more steps: its answer is the closest float32 reaches, and a looser cg_tol can end "
    "further from it. Asking for cg_tol = <cg_tol> runs without this warning; a better "
    "conditioned system (a larger noise, duplicated training points removed) lets float32 "
    "come closer.",
    "A solve that broke down (p.Ap below the solver's guard of 1e-10) met targets or a "
    "covariance of tiny scale, which more steps do not change: standardise the targets "
    "(subtract their mean, divide by their standard deviation), or scale the targets and the "
    "outputscale up together.",
    "A solve that ended further from its right-hand side than where it started (an answer "
    "further than zero is returned as zero) met a singular or indefinite system, which more "
    "steps make worse: a positive noise, or duplicated training points removed, makes it "
    "positive definite.",
};
inline constexpr Remedies kSamplerRemedy = {
    "A solve that used all its steps needs more (max_cg_iter); a task_noise of 0 (or tiny) on "
    "tasks whose task_matrix block is nearly singular, or duplicated training points, make the "
    "system nearly singular and slow: a small task_noise on those tasks, or the duplicates "
    "removed, lets it converge.",
    "A solve that stalled at float32's limit (its running estimate of the residual met "
    "cg_tol where the true one did not, or its steps fell below the solver's guard, and "
    "further runs gained nothing) gets no closer with "
    "more steps: its answer is the closest float32 reaches, and a looser cg_tol can end "
    "further from it. Asking for cg_tol = <cg_tol> runs without this warning; a better "
    "conditioned system (a small task_noise on tasks whose task_matrix block is nearly "
    "singular, duplicated training points removed) lets float32 come closer.",
    "A solve that broke down (p.Ap below the solver's guard of 1e-10) met right-hand sides or "
    "a covariance of tiny scale, which more steps do not change: scale pathwise_rhs up to "
    "order 1 (and the correction back down), or the task_matrix up.",
    "A solve that ended further from its right-hand side than where it started (an answer "
    "further than zero is returned as zero) met a singular or indefinite system, which more "
    "steps make worse: a positive task_noise on every task (with a task_noise of 0 the system "
    "is singular wherever the covariance of the training points is), or duplicated training "
    "points removed, makes it positive definite.",
};

// ||b|| of n values, formed in double.
double vector_norm(const float* b, std::int64_t n);

// ||b||, 1 when it is 0: what a residual is relative to.
double rhs_norm(const float* b, std::int64_t n);

// r = b - ax in float32 (each difference formed in double); returns ||r||
// formed in double.
double true_residual(const float* b, const float* ax, float* r, std::int64_t n);

// r = b - A x for the n x cols block x (on the device, column-major) and b
// (host): one product of `op`, r in host memory, norms[c] = ||r_c|| formed in
// double. r may not alias b.
template <gradient_provider::ForwardProvider P>
Status true_residuals(P& op, device::GpuContext& ctx, const float* x_device, const float* b,
                      float* r, std::int64_t n, std::int64_t cols, std::vector<double>& norms) {
    const auto size = static_cast<std::size_t>(n) * static_cast<std::size_t>(cols);
    NORVANE_ASSIGN_OR_RETURN(auto ax, ctx.alloc<float>(size));
    NORVANE_TRY(ctx.synchronize());
    NORVANE_TRY(op.forward_matvec(ax.data(), x_device, cols));
    NORVANE_TRY(ctx.copy_to_host(r, ax.data(), size));
    NORVANE_TRY(ctx.synchronize());
    norms.assign(static_cast<std::size_t>(cols), 0.0);
    // true_residual reads ax[i] before it writes r[i]: r may hold ax.
    for (std::int64_t c = 0; c < cols; ++c)
        norms[static_cast<std::size_t>(c)] = true_residual(b + c * n, r + c * n, r + c * n, n);
    return {};
}

// The one policy of every continuation, a single right-hand side's and a
// block's columns'. A run goes on from a true residual of relative size
// `residual` at unit norm and aims at kAim times the tolerance: float32's
// recurrence drifts from the true residual, and a run that aimed at the
// tolerance itself would end just above it. A column goes on after a run
// that cut its true residual below kLittleGain times what it was and left it
// above the tolerance, for at most kMaxRuns runs after the first.
namespace continuation {
inline constexpr double kAim = 0.35;
inline constexpr double kLittleGain = 0.5;
inline constexpr int kMaxRuns = 3;

// The tolerance of a run on the unit-norm residual of a column at `residual`.
inline float run_tol(float tol, double residual) {
    return static_cast<float>(kAim * double(tol) / residual);
}

// Whether a column that a run took from `before` to `after` goes on.
inline bool goes_on(double before, double after, float tol) {
    return after > double(tol) && after < kLittleGain * before;
}

// Whether a run diverged: its answer is further from the right-hand side
// than zero (`relative` above 1, relative to ||b||). CG on a positive definite
// system may raise its residual for a while on its way, as far as a few times
// where it started, but a singular or indefinite one blows it up.
inline bool diverged(double relative) { return relative > 1.0; }
}  // namespace continuation

// x_new = x + scale * d, each sum one fused multiply-add in float32.
void add_scaled(const float* x, float scale, const float* d, float* x_new, std::int64_t n);

// r = b - A x for x in host memory (one product through the device buffer
// x_dev, r in host memory); returns ||r|| / b_norm.
template <gradient_provider::ForwardProvider P>
Result<double> relative_residual_of(P& op, device::GpuContext& ctx, const float* x, const float* b,
                                    std::int64_t n, double b_norm, float* x_dev, float* r) {
    NORVANE_TRY(ctx.copy_to_device(x_dev, x, static_cast<std::size_t>(n)));
    std::vector<double> norm;
    NORVANE_TRY(true_residuals(op, ctx, x_dev, b, r, n, 1, norm));
    return norm[0] / b_norm;
}

// A single right-hand-side solve A x = b (b: n values in host memory) whose
// answer is checked. The deterministic CG runs first; then the true residual
// r = b - A x is recomputed (one more product). An answer further from b
// than x = 0 is replaced by 0 (the run diverged: a second one from 0 would
// diverge again). Where the true residual is above tol while
// the solver stopped on its own recurrence residual (which drifts from the
// true one in float32), or at its breakdown guard after it had gained on
// x = 0 (the guard is absolute, and a small residual trips it), CG goes on
// from x on the true residual, scaled to unit norm, with the steps left
// (continuation::run_tol, goes_on): x + the correction is kept only where its
// true residual (one more product) is lower, so the answer returned has the
// lowest true residual seen and is never worse than the first run's. The
// last true residual is noted in `log` as `solve` (column: see
// SolveLog::note), with its cause (short_cause: how the run whose answer is
// kept stopped and whether every step was used by then; whether any run
// diverged). Without
// a log the solve is the plain one. A solve that met a NaN
// (SolveStop::non_finite, also in a later run; x is then the best before it)
// is returned unchecked for the caller to report; a tolerance not above 0
// asks for every step and is not checked. b_norm: ||b||, when the caller has
// it (0: computed here).
template <gradient_provider::ForwardProvider P>
Result<SingleRhsSolution> solve_single_rhs_checked(P& op, device::GpuContext& ctx, const float* b,
                                                   std::int64_t n, std::int64_t max_iter,
                                                   float tol, SolveLog* log,
                                                   std::string_view solve,
                                                   std::int64_t column = -1,
                                                   double b_norm = 0.0) {
    NORVANE_ASSIGN_OR_RETURN(SingleRhsSolution out,
                             solve_single_rhs_deterministic_host_jit(op, ctx, b, n, max_iter, tol));
    if (log == nullptr || out.stop == SolveStop::non_finite || !(tol > 0.0f) || n < 1)
        return out;
    const auto un = static_cast<std::size_t>(n);
    NORVANE_ASSIGN_OR_RETURN(auto x_dev, ctx.alloc<float>(un));
    NORVANE_ASSIGN_OR_RETURN(auto r, ctx.alloc_host<float>(un));
    NORVANE_ASSIGN_OR_RETURN(auto r_next, ctx.alloc_host<float>(un));
    NORVANE_ASSIGN_OR_RETURN(auto x_next, ctx.alloc_host<float>(un));
    NORVANE_ASSIGN_OR_RETURN(auto unit_r, ctx.alloc_host<float>(un));
    if (!(b_norm > 0.0)) b_norm = rhs_norm(b, n);
    NORVANE_ASSIGN_OR_RETURN(double residual,
                             relative_residual_of(op, ctx, out.x.data(), b, n, b_norm,
                                                  x_dev.data(), r.data()));
    // How the run whose answer is kept ended: its cause if it stays short.
    struct Ending {
        bool breakdown, at_cap;
    };
    auto ending = [&](const SingleRhsSolution& run) {
        return Ending{run.stop == SolveStop::breakdown,
                      out.iterations >= max_iter || run.stop == SolveStop::iteration_limit ||
                          run.stop == SolveStop::not_started};
    };
    Ending kept = ending(out);
    // Further from b than x = 0: zero is the better answer.
    bool worse = continuation::diverged(residual);
    if (worse) {
        std::fill_n(out.x.data(), un, 0.0f);
        std::copy_n(b, un, r.data());
        residual = 1.0;
    }
    bool goes_on = residual < 1.0 && (out.stop == SolveStop::converged ||
                                       out.stop == SolveStop::breakdown);
    for (int run = 0; goes_on && run < continuation::kMaxRuns && residual > double(tol) &&
                      out.iterations < max_iter;
         ++run) {
        const double r_norm = residual * b_norm;
        for (std::size_t i = 0; i < un; ++i)
            unit_r.data()[i] = static_cast<float>(double(r.data()[i]) / r_norm);
        NORVANE_ASSIGN_OR_RETURN(
            SingleRhsSolution more,
            solve_single_rhs_deterministic_host_jit(op, ctx, unit_r.data(), n,
                                                    max_iter - out.iterations,
                                                    continuation::run_tol(tol, residual)));
        out.iterations += more.iterations;
        out.stop = more.stop;
        if (more.stop == SolveStop::non_finite) return out;
        add_scaled(out.x.data(), static_cast<float>(r_norm), more.x.data(), x_next.data(), n);
        NORVANE_ASSIGN_OR_RETURN(const double next,
                                 relative_residual_of(op, ctx, x_next.data(), b, n, b_norm,
                                                      x_dev.data(), r_next.data()));
        goes_on = continuation::goes_on(residual, next, tol);
        worse = worse || continuation::diverged(next);
        if (next < residual) {
            kept = ending(more);
            std::swap(out.x, x_next);
            std::swap(r, r_next);
            residual = next;
        }
    }
    log->note(solve, residual, tol,
              short_cause(worse, kept.breakdown, residual < 1.0, kept.at_cap),
              column);
    return out;
}

// A right-hand side that is an answer of its own, such as a test point's
// covariances with the training points (an exact variance's column), whose
// scale follows the point's distance from the data: solved at unit norm, as
// the block solver's columns are, and its solution scaled back. The solver's
// breakdown guard is absolute, so a column of covariances of 1e-6 would stop
// at it with x = 0 and be reported above its tolerance. A zero (or
// non-finite) b is solved as given. Otherwise as solve_single_rhs_checked.
template <gradient_provider::ForwardProvider P>
Result<SingleRhsSolution> solve_column_checked(P& op, device::GpuContext& ctx, const float* b,
                                               std::int64_t n, std::int64_t max_iter, float tol,
                                               SolveLog* log, std::string_view solve,
                                               std::int64_t column) {
    const double norm = vector_norm(b, n);
    if (!(norm > 0.0) || !std::isfinite(norm))
        return solve_single_rhs_checked(op, ctx, b, n, max_iter, tol, log, solve, column);
    const auto un = static_cast<std::size_t>(n);
    NORVANE_ASSIGN_OR_RETURN(auto unit, ctx.alloc_host<float>(un));
    for (std::size_t i = 0; i < un; ++i) unit.data()[i] = static_cast<float>(double(b[i]) / norm);
    // The unit column's norm is 1 up to float32's rounding of its entries.
    NORVANE_ASSIGN_OR_RETURN(SingleRhsSolution out,
                             solve_single_rhs_checked(op, ctx, unit.data(), n, max_iter, tol, log,
                                                      solve, column, 1.0));
    for (std::size_t i = 0; i < un; ++i)
        out.x.data()[i] = static_cast<float>(double(out.x.data()[i]) * norm);
    return out;
}

}  // namespace norvane::kernels::jit::solve_residual
