// Deterministic solve A x = b for one right-hand side by plain conjugate
// gradients whose vector arithmetic runs on the host; the only device work is
// the operator's own forward product (one column per iteration). Written once
// over the operator type and instantiated per model family: the single-output
// representer weights, the Kronecker operator of the pathwise samples, ...
//
// All arithmetic is single precision: every sum starts at 0 and accumulates in
// ascending index order with fused multiply-adds, and every update of x, r and
// p is one fused multiply-add, so a deterministic operator gives the same x
// bit for bit. No preconditioner, no random numbers.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "device/buffer.h"
#include "device/context.h"
#include "device/status.h"
#include "kernels/gradient_provider.h"
#include "kernels/interrupt_check.h"
#include "kernels/jit/fused_dot.h"

namespace norvane::kernels::jit {

// Why the iteration ended.
enum class SolveStop {
    not_started,      // max_iter <= 0: x = 0, the operator was not called
    converged,        // tol > |r| / |b| (|b| below 1e-20 counts as 1)
    iteration_limit,  // max_iter iterations made
    breakdown,        // p.Ap below 1e-10: no further progress possible
    non_finite,       // p.Ap not finite or the step length NaN: a NaN or infinity
                      // from the operator or in b
    empty,            // n < 1
};

struct SingleRhsSolution {
    device::HostStagingBuffer<float> x;  // n values, owned by the caller
    std::int64_t iterations = 0;         // operator products made
    SolveStop stop = SolveStop::not_started;
};

namespace single_rhs_detail {

// x += a p, r -= a ap; returns the sum of the updated r squared, formed in the
// same pass.
float cg_step(float a, const float* p, const float* ap, float* x, float* r, std::int64_t n);

// p = r + beta p.
void cg_direction(float beta, const float* r, float* p, std::int64_t n);

}  // namespace single_rhs_detail

// Solves A x = b, A the operator's forward product, b n values in host memory
// (read once, never written). Stops at max_iter iterations, at convergence
// (tol > |r| / |b|, strict; a NaN quotient does not stop), at a breakdown
// (p.Ap < 1e-10) or a p.Ap that is not finite or a NaN step length; in each
// case the current x is
// returned together with the reason, which callers may treat as a failure.
// A beta that is negative or NaN, or a previous r.r below 1e-20, restarts the
// direction at the residual. A failing buffer, copy, synchronisation or
// product, or an interrupt (checked before every product), ends the solve
// with that error, every buffer released.
template <gradient_provider::ForwardProvider P>
Result<SingleRhsSolution> solve_single_rhs_deterministic_host_jit(P& provider,
                                                                  device::GpuContext& ctx,
                                                                  const float* b, std::int64_t n,
                                                                  std::int64_t max_iter,
                                                                  float tol) {
    using namespace single_rhs_detail;
    const auto un = static_cast<std::size_t>(n > 0 ? n : 0);
    SingleRhsSolution out;
    NORVANE_ASSIGN_OR_RETURN(out.x, ctx.alloc_host<float>(un));
    NORVANE_ASSIGN_OR_RETURN(auto r, ctx.alloc_host<float>(un));
    NORVANE_ASSIGN_OR_RETURN(auto p, ctx.alloc_host<float>(un));
    NORVANE_ASSIGN_OR_RETURN(auto ap, ctx.alloc_host<float>(un));
    NORVANE_ASSIGN_OR_RETURN(auto d_in, ctx.alloc<float>(un));
    NORVANE_ASSIGN_OR_RETURN(auto d_out, ctx.alloc<float>(un));

    float* x = out.x.data();
    for (std::size_t i = 0; i < un; ++i) {
        x[i] = 0.0f;
        r.data()[i] = b[i];
        p.data()[i] = b[i];
    }
    float rz = fused_dot(b, b, n);
    if (max_iter <= 0) return out;

    float b_norm = std::sqrt(rz);
    if (b_norm < 1e-20f) b_norm = 1.0f;
    out.stop = SolveStop::iteration_limit;
    for (std::int64_t it = 0; it < max_iter; ++it) {
        NORVANE_TRY(interrupt_check::check_interrupt());
        const float denom = rz + 1e-20f;
        NORVANE_TRY(ctx.copy_to_device(d_in.data(), p.data(), un));
        NORVANE_TRY(provider.forward_matvec(d_out.data(), d_in.data(), 1));
        NORVANE_TRY(ctx.copy_to_host(ap.data(), d_out.data(), un));
        NORVANE_TRY(ctx.synchronize());
        out.iterations = it + 1;
        if (n < 1) {
            out.stop = SolveStop::empty;
            break;
        }

        const float pap = fused_dot(p.data(), ap.data(), n);
        if (!std::isfinite(pap)) {
            out.stop = SolveStop::non_finite;
            break;
        }
        if (pap < 1e-10f) {
            out.stop = SolveStop::breakdown;
            break;
        }
        const float a = rz / pap;
        if (std::isnan(a)) {
            out.stop = SolveStop::non_finite;
            break;
        }
        const float rz_new = cg_step(a, p.data(), ap.data(), x, r.data(), n);
        if (tol > std::sqrt(rz_new) / b_norm) {
            out.stop = SolveStop::converged;
            break;
        }

        float beta = rz_new / denom;
        if (rz < 1e-20f || beta < 0.0f || std::isnan(beta)) beta = 0.0f;
        cg_direction(beta, r.data(), p.data(), n);
        rz = rz_new;
    }
    return out;
}

}  // namespace norvane::kernels::jit
