// LOVE inverse root: an n x r matrix S with S S^T ~ A^-1, A the operator that a
// provider's forward product applies. r steps of Lanczos with full
// reorthogonalisation run on the host (one forward product per step on the
// device), the r x r tridiagonal T is eigen-decomposed on the host, and
// S = Q T^-1/2 is formed on the device.
//
// All host arithmetic is single precision; sums of products accumulate in
// ascending index order with fused multiply-adds, and every update
// w[i] -= c * v[i] is one fused multiply-add.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/buffer.h"
#include "device/context.h"
#include "device/status.h"
#include "kernels/gradient_provider.h"
#include "kernels/interrupt_check.h"
#include "kernels/jit/fused_dot.h"

namespace norvane::kernels::jit {

namespace lanczos_detail {

// The deterministic +-1 / sqrt(n) start vector of length n for rank r.
void start_vector(std::int64_t n, std::int64_t r, float* q0);

// w[i] = fma(-c, v[i], w[i]).
void subtract_scaled(float c, const float* v, float* w, std::int64_t n);

// One pass of Gram-Schmidt against columns 0..num_columns-1 of Q (n x *,
// column-major), each coefficient removed as soon as it is formed.
void reorthogonalise_pass(const float* q, std::int64_t n, std::int64_t num_columns, float* w);

// Removes from w its components along columns 0..num_columns-1 of Q and
// returns the norm of what is left. A second pass runs when the first one
// cancelled most of w (its norm fell below 1/sqrt(2) of what it was): the
// rounding of the removed part is then large next to the remainder, and one
// pass would leave the new basis vector visibly tilted towards the old ones.
float orthogonalise(const float* q, std::int64_t n, std::int64_t num_columns, float* w);

// Relative size below which the orthogonalised remainder of a product K q_j
// is rounding noise: the Krylov space is exhausted (numerical breakdown).
inline constexpr float kBreakdownRatio = 1e-6f;

// T^-1/2 (r x r, row-major) of the tridiagonal with diagonal alpha (r values)
// and off-diagonal beta (r - 1 values), eigenvalues floored at
// 1e-6 * max(1e-10, largest eigenvalue). All NaN when an entry of T is not
// finite. Its r^3 product looks for a pending interrupt once per row: after a
// breakdown the Lanczos steps are few, and this is the long part of the build.
Result<std::vector<float>> tridiagonal_inv_sqrt(const std::vector<float>& alpha,
                                                const std::vector<float>& beta, std::int64_t r);

// Uploads Q (n x r host) and T^-1/2, forms S = Q T^-1/2 on the device and
// returns S in a new host staging buffer of n * r values. n * r = 0 fails with
// the launch layer's grid-dimension error.
Result<device::HostStagingBuffer<float>> form_root(device::GpuContext& ctx,
                                                   const device::HostStagingBuffer<float>& q,
                                                   const std::vector<float>& t_inv_sqrt,
                                                   std::int64_t n, std::int64_t r);

// The failure of a root whose n x rank basis or rank x rank host matrices do
// not fit in memory.
inline Status too_large(std::int64_t n, std::int64_t r) {
    return Status::error("compute_lanczos_inv_root_jit: out of memory for a Lanczos root of rank " +
                         std::to_string(r) + " over " + std::to_string(n) + " points");
}

}  // namespace lanczos_detail

// Returns S (n * rank values, column-major: row i, column c at c * n + i) in a
// host staging buffer owned by the caller. A Lanczos breakdown is no failure:
// the remaining basis columns are zero. Breakdown is measured against the
// operator's own scale: the remainder |w| after orthogonalisation is at most
// kBreakdownRatio * |K q_j|, so a kernel of any magnitude stops where its
// Krylov space is exhausted, not where an absolute threshold happens to lie.
// rank < 1 or n < 1 fails at the final launch with the grid-dimension error.
template <gradient_provider::ForwardProvider P>
Result<device::HostStagingBuffer<float>> compute_lanczos_inv_root_jit(P& provider,
                                                                      std::int64_t rank) {
    using namespace lanczos_detail;
    device::GpuContext ctx = provider.ctx();  // held for the whole run
    const std::int64_t n = static_cast<std::int64_t>(provider.n());
    const std::int64_t r = rank;
    const auto un = static_cast<std::size_t>(n > 0 ? n : 0);
    const auto ur = static_cast<std::size_t>(r > 0 ? r : 0);

    // The rank comes from the caller unchecked: sizes that do not fit are a
    // failed allocation, reported, never thrown out of the routine.
    std::size_t q_count = 0, t_count = 0;
    if (__builtin_mul_overflow(un, ur, &q_count) || __builtin_mul_overflow(ur, ur, &t_count))
        return too_large(n, r);
    std::vector<float> alpha, beta;
    try {
        alpha.assign(ur, 0.0f);
        beta.assign(r > 1 ? ur - 1 : 0, 0.0f);
    } catch (const std::bad_alloc&) {
        return too_large(n, r);
    } catch (const std::length_error&) {
        return too_large(n, r);
    }
    NORVANE_ASSIGN_OR_RETURN(auto q, ctx.alloc_host<float>(q_count));
    NORVANE_ASSIGN_OR_RETURN(auto q_cur, ctx.alloc_host<float>(un));
    NORVANE_ASSIGN_OR_RETURN(auto q_prev, ctx.alloc_host<float>(un));
    NORVANE_ASSIGN_OR_RETURN(auto w, ctx.alloc_host<float>(un));
    NORVANE_ASSIGN_OR_RETURN(auto d_in, ctx.alloc<float>(un));
    NORVANE_ASSIGN_OR_RETURN(auto d_out, ctx.alloc<float>(un));
    std::fill_n(q.data(), q_count, 0.0f);
    std::fill_n(q_prev.data(), un, 0.0f);

    start_vector(n, r, q_cur.data());
    if (r > 0) std::copy_n(q_cur.data(), un, q.data());
    NORVANE_TRY(ctx.copy_to_device(d_in.data(), q_cur.data(), un));
    NORVANE_TRY(ctx.synchronize());

    float beta_prev = 0.0f;
    for (std::int64_t j = 0; j < r; ++j) {
        NORVANE_TRY(interrupt_check::check_interrupt());
        NORVANE_TRY(provider.forward_matvec(d_out.data(), d_in.data(), 1));
        NORVANE_TRY(ctx.copy_to_host(w.data(), d_out.data(), un));
        NORVANE_TRY(ctx.synchronize());
        const float product_norm = std::sqrt(fused_dot(w.data(), w.data(), n));

        const float a_j = fused_dot(q_cur.data(), w.data(), n);
        alpha[static_cast<std::size_t>(j)] = a_j;
        subtract_scaled(a_j, q_cur.data(), w.data(), n);
        if (j > 0) subtract_scaled(beta_prev, q_prev.data(), w.data(), n);

        // Full reorthogonalisation against every stored column, q_j included.
        const float b_j = orthogonalise(q.data(), n, j + 1, w.data());
        if (j < r - 1) beta[static_cast<std::size_t>(j)] = b_j;
        // Columns j+1.. of Q stay zero. A NaN is no breakdown: it reaches S.
        if (b_j <= kBreakdownRatio * product_norm) break;

        std::copy_n(q_cur.data(), un, q_prev.data());
        for (std::size_t i = 0; i < un; ++i) q_cur.data()[i] = w.data()[i] / b_j;
        beta_prev = b_j;
        if (j + 1 < r) {
            std::copy_n(q_cur.data(), un, q.data() + static_cast<std::size_t>(j + 1) * un);
            NORVANE_TRY(ctx.copy_to_device(d_in.data(), q_cur.data(), un));
            NORVANE_TRY(ctx.synchronize());
        }
    }

    std::optional<Result<std::vector<float>>> t_inv_sqrt;
    try {
        t_inv_sqrt.emplace(tridiagonal_inv_sqrt(alpha, beta, r));
    } catch (const std::bad_alloc&) {
        return too_large(n, r);
    } catch (const std::length_error&) {
        return too_large(n, r);
    }
    if (!t_inv_sqrt->ok()) return t_inv_sqrt->status();
    return form_root(ctx, q, t_inv_sqrt->value(), n, r);
}

}  // namespace norvane::kernels::jit
