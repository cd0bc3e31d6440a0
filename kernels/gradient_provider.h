// Operation sets through which every generic solver reaches a covariance
// operator A = K + noise term (a symmetric positive-definite n x n matrix).
//
// Block layout: every multi-vector argument is a device pointer to an
// n x num_cols f32 block, column-major (row i, column c at c*n + i).
// Products take the OUTPUT block first and the INPUT block second.
//
// Generic routines take the provider as `P&` (operations may be non-const),
// copy `ctx()` to hold their own reference for the length of their work, and
// issue all their launches, copies and synchronisations on that context.
#pragma once

#include <concepts>
#include <cstdint>

#include "device/context.h"
#include "device/status.h"

namespace norvane::kernels::gradient_provider {

template <class P>
concept ForwardProvider = requires(P& p, const P& cp, float* out, const float* in,
                                   std::int64_t num_cols) {
    // Dimension of A.
    { cp.n() } -> std::convertible_to<std::int64_t>;
    // The call's context; has_ctx() is true when the provider holds a reference.
    { cp.ctx() } -> std::convertible_to<const device::GpuContext&>;
    { cp.has_ctx() } -> std::convertible_to<bool>;
    // out <- A * in, num_cols columns.
    { p.forward_matvec(out, in, num_cols) } -> std::same_as<Status>;
    // out[i] <- K(x_i, x_i), i < n: the kernel diagonal without the noise term.
    { p.extract_diagonal(out) } -> std::same_as<Status>;
    // Scalar noise variance.
    { p.get_noise() } -> std::convertible_to<float>;
    // Prior variance k(x, x) of the kernel.
    { p.get_diagonal_value() } -> std::convertible_to<float>;
};

template <class P>
concept GradientProvider =
    ForwardProvider<P> &&
    requires(P& p, const P& cp, float* out, float* out_1, float* out_2, const float* in,
             std::int64_t num_cols, std::int64_t param_index, bool sync) {
        // Number P of kernel hyperparameters with derivative products.
        { cp.num_gradient_params() } -> std::convertible_to<std::int64_t>;
        // A flag is true only when the matching fused product is valid.
        { cp.supports_fused_gradient() } -> std::convertible_to<bool>;
        { cp.supports_fused_ls_os() } -> std::convertible_to<bool>;
        { cp.supports_fused_3param() } -> std::convertible_to<bool>;
        // out <- (dK/d theta_param_index) * in; `sync` asks for a context
        // synchronisation before returning (generic callers pass false).
        { p.gradient_matvec(out, in, num_cols, param_index, sync) } -> std::same_as<Status>;
        // out: P blocks, parameter-major (parameter p, column c, row i at
        // p*n*num_cols + c*n + i).
        { p.fused_gradient_matvec(out, in, num_cols) } -> std::same_as<Status>;
        // out_p <- (dK/d theta_p) * in for p = 0, 1.
        { p.fused_ls_os_gradient_matvec(out, out_1, in, num_cols) } -> std::same_as<Status>;
        // out <- (dK/d theta_0) * in, out_1 <- (dK/d theta_2) * in,
        // out_2 <- (dK/d theta_1) * in: hyperparameter 2 before 1.
        {
            p.fused_3param_gradient_matvec(out, out_1, out_2, in, num_cols)
        } -> std::same_as<Status>;
    };

}  // namespace norvane::kernels::gradient_provider
