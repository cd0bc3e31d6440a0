// CGBufferPool: the reusable device workspace of the batched CG solver, the
// BBMM likelihood evaluation and the exact predictive variance, so that no
// device memory is allocated inside an iteration loop.
//
// Letters for the capacities: N rows, C columns of a solve, K probes,
// M recorded CG iterations, P kernel parameters. Blocks are column-major with
// the user's actual row count n: element (i, j) of an n x cols block at
// j*n + i; a user working with fewer rows or columns uses the leading part.
// The pool checks nothing for its users: keeping n, columns, probes and
// recorded iterations within the capacities is the caller's duty.
#pragma once

#include <cstdint>

#include "device/buffer.h"
#include "device/context.h"
#include "device/status.h"

namespace norvane::kernels {

class CGBufferPool {
public:
    template <class T>
    using Dev = device::GpuBuffer<T>;
    template <class T>
    using Host = device::HostStagingBuffer<T>;

    // Capacities rank 10, dim 1 and parameters 1 besides the four given.
    static Result<CGBufferPool> create(device::GpuContext& ctx, std::int64_t n,
                                       std::int64_t num_cols, std::int64_t num_probes,
                                       std::int64_t max_tridiag_iter);

    // Grows the pool when any request exceeds its capacity (signed comparison:
    // a request equal to its capacity, or negative, fits). The new capacities come from the requests alone:
    // max(r, floor(12 r / 10)) for the first six, num_kernel_params unchanged.
    // Every buffer is then reallocated and its contents are undefined. On a
    // failed allocation the buffers before it are already replaced, the rest
    // are kept and no capacity changes; the pool remains releasable but must
    // not be used for solves (a later call always regrows).
    Status ensure_capacity(device::GpuContext& ctx, std::int64_t n, std::int64_t num_cols,
                           std::int64_t num_probes, std::int64_t max_tridiag_iter,
                           std::int64_t rank, std::int64_t dim, std::int64_t num_kernel_params);

    CGBufferPool(CGBufferPool&&) noexcept = default;
    CGBufferPool& operator=(CGBufferPool&&) noexcept = default;
    // Passed by reference, never copied: copies would alias every buffer.
    CGBufferPool(const CGBufferPool&) = delete;
    CGBufferPool& operator=(const CGBufferPool&) = delete;

    // Batched CG state.
    Dev<float> x;                     // N*C solution block; final iterate, warm start
    Dev<float> r;                     // N*C residuals
    Dev<float> z;                     // N*C preconditioned residuals
    Dev<float> p;                     // N*C search directions
    Dev<float> ap;                    // N*C operator applied to p
    Dev<float> rz_old;                // C
    Dev<float> rz_new;                // C
    Dev<float> pap;                   // C, p.Ap per column
    Dev<float> alpha;                 // C, step lengths
    Dev<float> beta;                  // C, direction-update coefficients
    Dev<float> residual_norms_sq;     // C
    Dev<float> mean_residual;         // 1
    Host<float> mean_residual_host;   // 1
    Dev<float> alpha_history;         // M*C, iteration t, column j at t*num_cols + j
    Dev<float> beta_history;          // M*C, same layout
    Host<float> alpha_history_host;   // M*C
    Host<float> beta_history_host;    // M*C

    // Right-hand sides and probes.
    Dev<float> targets;               // N
    Dev<float> probes;                // N*K, unnormalised scale
    Dev<float> probes_normalized;     // N*K, normalised column by column
    Dev<float> probe_norms;           // K
    Dev<float> rhs_block;             // N*C, [targets | normalised probes]
    Dev<float> rhs_norms;             // C
    Dev<float> quad_term;             // 1
    Host<float> quad_term_host;       // 1
    Dev<float> representer_weights;   // N, solution of the targets column
    Dev<float> probe_solutions;       // N*K, solution columns 1..num_probes
    Dev<float> weights_dot;           // 1
    Dev<float> probe_dots;            // K
    Dev<float> probe_draws;           // N*K, probes as drawn

    // Per-parameter gradient products for parameter slots 0, 1, 2.
    Dev<float> grad_weights_0;        // N
    Dev<float> grad_probes_0;         // N*K
    Dev<float> grad_weights_1;        // N
    Dev<float> grad_probes_1;         // N*K
    Dev<float> grad_weights_2;        // N
    Dev<float> grad_probes_2;         // N*K
    Dev<float> grad_quad;             // 1
    Dev<float> grad_trace;            // K
    Host<float> grad_trace_host;      // K
    Host<float> grad_quad_host;       // 1

    // All-parameter fused gradient products: P vectors of n (products with the
    // weights), then from element P*n the P*num_probes probe products.
    Dev<float> fused_grad;            // N*(K+1)*P
    Dev<float> fused_dots;            // (K+1)*P
    Host<float> fused_dots_host;      // (K+1)*P

    std::int64_t capacity_num_params_fused = 1;
    std::int64_t capacity_n = 0;
    std::int64_t capacity_num_cols = 0;
    std::int64_t capacity_num_probes = 0;
    std::int64_t capacity_max_tridiag_iter = 0;
    std::int64_t capacity_rank = 10;
    std::int64_t capacity_dim = 1;
    std::int64_t capacity_num_kernel_params = 1;

private:
    CGBufferPool() = default;

    bool regrow_required_ = false;  // set by a growth that failed part-way
};

}  // namespace norvane::kernels
