// Single right-hand-side solve A x = b, A the operator that a provider's
// forward product applies (K + noise). Plain conjugate gradients without
// preconditioner, probes or random numbers, driven from the host: the vectors
// live in host staging buffers and only the product runs on the device (one
// n-value upload and one n-value download per iteration). Every sum runs in
// ascending index order with fused multiply-adds, so a deterministic product
// gives the same x bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "device/buffer.h"
#include "device/context.h"
#include "device/status.h"
#include "kernels/gradient_provider.h"
#include "kernels/interrupt_check.h"
#include "kernels/jit/lanczos_inv_root.h"

namespace norvane::kernels::jit {

namespace single_rhs_detail {

// Sequential single-precision sum of products, ascending index: the Lanczos
// iteration's own.
using lanczos_detail::dot;

// x += a p, r -= a ap; returns the sum of the updated r squared, formed in the
// same pass.
float cg_step(float a, const float* p, const float* ap, float* x, float* r, std::int64_t n);

// p = beta p + r.
void cg_direction(float beta, const float* r, float* p, std::int64_t n);

}  // namespace single_rhs_detail

// x with A x ~ b, b: n values in host memory (only read). Stops after
// max_iter products, when tol > |r| / |b| (|b| below 1e-20 counts as 1), or at
// a breakdown (p^T A p below 1e-10, or a NaN step): none of these is a
// failure, x is returned as it stands. A non-finite p^T A p (a product or
// right-hand side holding NaN or inf) ends the solve with x all NaN.
// max_iter <= 0 gives x = 0 without a product; tol <= 0 never stops on the
// residual. A NaN residual stops nothing by itself: the next direction
// restarts from the residual (beta = 0). Pending interrupts are looked for
// once per iteration.
//
// `ctx` must be the provider's context: the copies are enqueued on it and the
// product's synchronisation orders them. Returns x in a host staging buffer
// of n values owned by the caller; a failing allocation, copy,
// synchronisation or product ends the solve with its error.
template <gradient_provider::ForwardProvider P>
Result<device::HostStagingBuffer<float>> solve_single_rhs_host_jit(P& provider,
                                                                   device::GpuContext& ctx,
                                                                   const float* b, std::int64_t n,
                                                                   std::int64_t max_iter,
                                                                   float tol) {
    using namespace single_rhs_detail;
    const auto un = static_cast<std::size_t>(n > 0 ? n : 0);
    NORVANE_ASSIGN_OR_RETURN(auto x, ctx.alloc_host<float>(un));
    NORVANE_ASSIGN_OR_RETURN(auto r, ctx.alloc_host<float>(un));
    NORVANE_ASSIGN_OR_RETURN(auto p, ctx.alloc_host<float>(un));
    NORVANE_ASSIGN_OR_RETURN(auto ap, ctx.alloc_host<float>(un));
    NORVANE_ASSIGN_OR_RETURN(auto d_p, ctx.alloc<float>(un));
    NORVANE_ASSIGN_OR_RETURN(auto d_ap, ctx.alloc<float>(un));
    for (std::size_t i = 0; i < un; ++i) {
        x.data()[i] = 0.0f;
        r.data()[i] = b[i];
        p.data()[i] = b[i];
    }
    float rr = dot(b, b, n);
    if (max_iter <= 0) return x;

    float b_norm = std::sqrt(rr);
    if (b_norm < 1e-20f) b_norm = 1.0f;
    for (std::int64_t it = 0; it < max_iter; ++it) {
        NORVANE_TRY(interrupt_check::check_interrupt());
        NORVANE_TRY(ctx.copy_to_device(d_p.data(), p.data(), un));
        NORVANE_TRY(provider.forward_matvec(d_ap.data(), d_p.data(), 1));
        NORVANE_TRY(ctx.copy_to_host(ap.data(), d_ap.data(), un));
        NORVANE_TRY(ctx.synchronize());
        if (n <= 0) break;

        const float pap = dot(p.data(), ap.data(), n);
        if (!std::isfinite(pap)) {
            // A NaN or infinity from the product (or carried in from b): x is
            // NaN, never the partial solve so far.
            std::fill_n(x.data(), un, std::numeric_limits<float>::quiet_NaN());
            break;
        }
        if (pap < 1e-10f) break;
        const float a = rr / pap;
        if (std::isnan(a)) break;
        const float rr_new = cg_step(a, p.data(), ap.data(), x.data(), r.data(), n);
        // A NaN ratio compares false and does not stop the loop.
        if (tol > std::sqrt(rr_new) / b_norm) break;

        float beta = rr_new / (rr + 1e-20f);
        if (rr < 1e-20f || beta < 0.0f || std::isnan(beta)) beta = 0.0f;
        cg_direction(beta, r.data(), p.data(), n);
        rr = rr_new;
    }
    return x;
}

}  // namespace norvane::kernels::jit
