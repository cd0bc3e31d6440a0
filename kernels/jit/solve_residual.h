// The check after a prediction's or a sampler's solve: the true residual
// ||b - A x|| / ||b|| of the solution it returned, recomputed with one more
// product of the operator, against the tolerance the solve was given. The
// solvers stop on their own recurrence residual (or at their step cap) and
// say nothing about how far the answer is from the one asked for; a call
// keeps a SolveLog of its solves that ended above their tolerance, and its
// binding reports them once, after the call's work (see warn_short_solves).
//
// The residual is formed in double precision on the host from the operator's
// float32 product. A right-hand side whose norm is below 1e-20 counts as 1,
// as in the solvers.
#pragma once

#include <cstdint>
#include <string>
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

// The solves of one call that ended above their tolerance, by solve name
// ("the mean solve", "the variance solves", ...), in the order first met.
class SolveLog {
public:
    // Records a solve named `solve`, given tolerance `tol`, whose relative
    // residual (for a solver that stops on the mean of its columns, their
    // mean) is `residual`. A tolerance not above 0 asks for every
    // step (nothing to fall short of), and a residual that is not a number
    // belongs to a result that is refused as not finite: neither is recorded.
    void note(std::string_view solve, double residual, float tol);
    // The same, with why the solve stopped; column: the index of the solve's
    // column within the call (a test point for a variance solve), -1 when the
    // solve has one column. The warning names the worst solve's column.
    void note(std::string_view solve, double residual, float tol, ShortCause cause,
              std::int64_t column = -1);

    bool any_short() const;

    // "<function>: <solve> stopped short of its tolerance: relative residual
    // 0.35 reached where cg_tol = 0.01 asks for less (3 of 40 solves short;
    // the worst shown, column 7). The result is not the one asked for.
    // <remedy>"; one
    // sentence per solve, empty when none was short. A tolerance below 1e-5
    // adds that float32 seldom gets below about 1e-6.
    std::string warning(std::string_view function, std::string_view remedy) const;

private:
    struct Entry {
        std::string solve;
        std::int64_t solves = 0, short_solves = 0;
        double worst = 0.0;
        float tol = 0.0f;
        ShortCause worst_cause = ShortCause::stall;
        std::int64_t worst_column = -1;
    };
    Entry& entry(std::string_view solve);
    std::vector<Entry> entries_;
};

// The likely remedies, for SolveLog::warning: a prediction's and a sampler's.
inline constexpr std::string_view kPredictionRemedy =
    "Give the solve more steps (max_cg_iter); a noise near 0 or duplicated training points "
    "make the system nearly singular: a small noise, or the duplicates removed, lets it "
    "converge.";
inline constexpr std::string_view kSamplerRemedy =
    "Give the solve more steps (max_cg_iter); a task_noise of 0 (or tiny) on tasks whose "
    "task_matrix block is nearly singular, or duplicated training points, make the system "
    "nearly singular: a small task_noise on those tasks, or the duplicates removed, lets it "
    "converge.";

// ||b_c - (A x)_c|| / ||b_c|| for each of `cols` columns of n values
// (column-major): ax the operator's product, b the right-hand sides.
std::vector<double> column_residuals(const float* ax, const float* b, std::int64_t n,
                                     std::int64_t cols);

// ||b|| of n values, 1 when below 1e-20 (as in the solvers).
double rhs_norm(const float* b, std::int64_t n);

// r = b - ax in float32 (each difference formed in double); returns ||r||
// formed in double.
double true_residual(const float* b, const float* ax, float* r, std::int64_t n);

double mean_of(const std::vector<double>& values);  // 0 when empty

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

// A single right-hand-side solve A x = b (b: n values in host memory) whose
// answer is checked. The deterministic CG runs first; then the true residual
// r = b - A x is recomputed. Where the solver stopped on its recurrence
// residual (which drifts from the true one in float32) while the true one is
// still above tol, CG goes on from x on the true residual with the steps
// left, at most three times and while each run gains; x += the correction.
// The last true residual is noted in `log` as `solve`, with `column` (the
// solve's index within the call, -1 for a call's only solve). Without a log the
// solve is the plain one. A solve that met a NaN (SolveStop::non_finite, also
// in a later run) is returned unchecked for the caller to report; a tolerance
// not above 0 asks for every step and is not checked.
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
    const double b_norm = rhs_norm(b, n);
    double residual = 0.0, previous = 0.0;
    for (int run = 0;; ++run) {
        NORVANE_TRY(ctx.copy_to_device(x_dev.data(), out.x.data(), un));
        NORVANE_TRY(op.forward_matvec(ax_dev.data(), x_dev.data(), 1));
        NORVANE_TRY(ctx.copy_to_host(ax.data(), ax_dev.data(), un));
        NORVANE_TRY(ctx.synchronize());
        const double r_norm = true_residual(b, ax.data(), r.data(), n);
        residual = r_norm / b_norm;
        if (!(residual > double(tol)) || out.stop != SolveStop::converged || run == 3 ||
            out.iterations >= max_iter || (run > 0 && !(residual < previous)))
            break;
        previous = residual;
        NORVANE_ASSIGN_OR_RETURN(
            SingleRhsSolution more,
            solve_single_rhs_deterministic_host_jit(op, ctx, r.data(), n, max_iter - out.iterations,
                                                    static_cast<float>(double(tol) * b_norm /
                                                                       r_norm)));
        out.iterations += more.iterations;
        out.stop = more.stop;
        if (more.stop == SolveStop::non_finite) return out;
        for (std::size_t i = 0; i < un; ++i) out.x.data()[i] += more.x.data()[i];
    }
    const ShortCause cause = out.stop == SolveStop::breakdown ? ShortCause::breakdown
                             : out.iterations >= max_iter     ? ShortCause::step_cap
                                                              : ShortCause::stall;
    if (log != nullptr) log->note(solve, residual, tol, cause, column);
    return out;
}

}  // namespace norvane::kernels::jit::solve_residual
