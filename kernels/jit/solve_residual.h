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

namespace norvane::kernels::jit::solve_residual {

// The solves of one call that ended above their tolerance, by solve name
// ("the mean solve", "the variance solves", ...), in the order first met.
class SolveLog {
public:
    // Records `count` solves named `solve`, given tolerance `tol`, whose
    // largest (or, for a solver that stops on the mean of its columns, mean)
    // relative residual is `residual`. A tolerance not above 0 asks for every
    // step (nothing to fall short of), and a residual that is not a number
    // belongs to a result that is refused as not finite: neither is recorded.
    void note(std::string_view solve, double residual, float tol, std::int64_t count = 1);

    // The solves recorded so far, above and below their tolerance.
    std::int64_t solves(std::string_view solve) const;
    bool any_short() const;

    // "<function>: <solve> stopped short of its tolerance: relative residual
    // 0.35 reached where cg_tol = 0.01 asks for less (3 of 40 solves short;
    // the worst shown). The result is not the one asked for. <remedy>"; one
    // sentence per solve, empty when none was short. A tolerance below 1e-5
    // adds that float32 seldom gets below about 1e-6.
    std::string warning(std::string_view function, std::string_view remedy) const;

private:
    struct Entry {
        std::string solve;
        std::int64_t solves = 0, short_solves = 0;
        double worst = 0.0;
        float tol = 0.0f;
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

double max_of(const std::vector<double>& values);   // NaN when any is NaN; 0 when empty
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

// The same for a solution in host memory, copied to the device first.
template <gradient_provider::ForwardProvider P>
Result<std::vector<double>> relative_residuals_of_host(P& op, device::GpuContext& ctx,
                                                       const float* x_host, const float* b_host,
                                                       std::int64_t n, std::int64_t cols) {
    if (n < 1 || cols < 1) return std::vector<double>{};
    const auto size = static_cast<std::size_t>(n) * static_cast<std::size_t>(cols);
    NORVANE_ASSIGN_OR_RETURN(auto x, ctx.alloc<float>(size));
    NORVANE_TRY(ctx.copy_to_device(x.data(), x_host, size));
    return relative_residuals(op, ctx, x.data(), b_host, n, cols);
}

// Checks one single right-hand-side solve (x and b of n values in host
// memory) into `log` as `solve`. Without a log, or with a tolerance not above
// 0, nothing is computed.
template <gradient_provider::ForwardProvider P>
Status check_single_solve(SolveLog* log, std::string_view solve, P& op, device::GpuContext& ctx,
                          const float* x_host, const float* b_host, std::int64_t n, float tol) {
    if (log == nullptr || !(tol > 0.0f)) return Status();
    NORVANE_ASSIGN_OR_RETURN(const std::vector<double> r,
                             relative_residuals_of_host(op, ctx, x_host, b_host, n, 1));
    log->note(solve, max_of(r), tol);
    return Status();
}

}  // namespace norvane::kernels::jit::solve_residual
