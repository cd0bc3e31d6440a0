// Vector kernels of the batched conjugate-gradient solver (device module
// kernels::cg_solver) and their launchers.
//
// Each kernel is its own device-code text with one entry point, registered
// with the device layer under the module identifier "kernels::cg_solver::<entry>".
// The launchers register the thirteen modules on first use and launch with the
// fixed shapes below; they do not skip empty launches, so a grid computed as 0
// (an empty block) is refused by the launch layer with its launch-dimension
// error.
//
// Layouts: a column block is num_cols vectors of n floats, element (row i,
// column c) at c * n + i; a per-column array holds num_cols floats.
//
// Launch shapes (threads per block / grid):
//   copy, init_cg_state, subtract_inplace, fill_value   256 / ceil(size / 256)
//   subtract_scalar                                     256 / ceil(n / 256)
//   dot_batched, compute_residual_norms_sq              256 / num_cols
//   compute_alpha                                       256 / ceil(num_cols / 256)
//   beta_update                                          32 / ceil(num_cols / 32)
//   cg_update, scale_update_direction           16 x 16 / ceil(n / 16) x ceil(num_cols / 16)
//   compute_mean_residual                                 1 / 1
//   sum_reduce                                          256 / 1, 32 bytes dynamic shared
//   flag_nonfinite                                      256 / ceil(num_cols / 256)
#pragma once

#include <cstdint>
#include <string_view>

#include "device/context.h"
#include "device/kernel.h"
#include "device/status.h"
#include "kernels/launch_util.h"

namespace norvane::kernels::cg_solver {

enum class CgKernel {
    copy,
    init_cg_state,
    subtract_inplace,
    fill_value,
    subtract_scalar,
    dot_batched,
    compute_residual_norms_sq,
    compute_alpha,
    cg_update,
    beta_update,
    scale_update_direction,
    compute_mean_residual,
    sum_reduce,
    flag_nonfinite,
};
inline constexpr int kNumCgKernels = 14;

const KernelText& kernel_text(CgKernel kernel);

// Adds the fourteen kernel modules to the device registry. Idempotent and
// thread-safe; the launchers call it before their first launch.
Status register_cg_kernels();

// Launches `kernel` with an explicit shape (the launchers below use the fixed
// shapes). `args` must have exactly the types of the kernel's parameters:
// float* for written blocks, const float* for read-only ones, std::int64_t
// counts, float scalars.
template <class... Args>
Status launch_with_shape(device::GpuContext& ctx, CgKernel kernel, const device::LaunchShape& shape,
                         Args... args) {
    NORVANE_TRY(register_cg_kernels());
    return launch_text(ctx, kernel_text(kernel), shape, args...);
}

// dst[i] = src[i], i < size (bit patterns unchanged).
Status launch_copy(device::GpuContext& ctx, float* dst, const float* src, std::int64_t size);
// x[i] = 0, then r[i] = y[i], i < size.
Status launch_init_cg_state(device::GpuContext& ctx, float* x, float* r, const float* y,
                            std::int64_t size);
// a[i] -= b[i], i < size.
Status launch_subtract_inplace(device::GpuContext& ctx, float* a, const float* b,
                               std::int64_t size);
// dst[i] = value, i < size.
Status launch_fill_value(device::GpuContext& ctx, float* dst, std::int64_t size, float value);
// out[i] = in[i] - scalar, i < n.
Status launch_subtract_scalar(device::GpuContext& ctx, float* out, const float* in, float scalar,
                              std::int64_t n);
// result[c] = sum_k a[c*n+k] * b[c*n+k], c < num_cols, in the fixed block-reduction order.
Status launch_dot_batched(device::GpuContext& ctx, const float* a, const float* b, float* result,
                          std::int64_t n, std::int64_t num_cols);
// norms_sq[c] = sum_k r[c*n+k]^2, c < num_cols.
Status launch_compute_residual_norms_sq(device::GpuContext& ctx, float* norms_sq, const float* r,
                                        std::int64_t n, std::int64_t num_cols);
// alpha[c] = rs_old[c] / pap[c]; 0 where pap < 1e-10 or either operand is NaN.
Status launch_compute_alpha(device::GpuContext& ctx, const float* rs_old, const float* pap,
                            float* alpha, std::int64_t num_cols);
// x += alpha[c] * p, r -= alpha[c] * ap, element by element, guarded.
Status launch_cg_update(device::GpuContext& ctx, const float* alpha, const float* p,
                        const float* ap, float* x, float* r, std::int64_t n,
                        std::int64_t num_cols);
// beta[c] = rz_new[c] / (rz_old[c] + 1e-20), guarded to 0; then rz_old[c] = rz_new[c].
Status launch_beta_update(device::GpuContext& ctx, float* rz_old, const float* rz_new,
                          float* beta, std::int64_t num_cols);
// p = r + beta[c] * p, element by element; p = r where beta is 0/NaN or p is NaN.
Status launch_scale_update_direction(device::GpuContext& ctx, const float* beta, float* p,
                                     const float* r, std::int64_t n, std::int64_t num_cols);
// mean[0] = (sum_c sqrt(norms_sq[c])) / num_cols; 0 when num_cols < 1.
Status launch_compute_mean_residual(device::GpuContext& ctx, float* mean, const float* norms_sq,
                                    std::int64_t num_cols);
// out[0] = sum_{i<n} in[i] by one 256-thread block.
Status launch_sum_reduce(device::GpuContext& ctx, float* out, const float* in, std::int64_t n);
// flags[c] = 1 where a[c] or b[c] is NaN or infinite, c < num_cols; other
// entries keep their value, so the flags are sticky across launches.
Status launch_flag_nonfinite(device::GpuContext& ctx, float* flags, const float* a,
                             const float* b, std::int64_t num_cols);

}  // namespace norvane::kernels::cg_solver
