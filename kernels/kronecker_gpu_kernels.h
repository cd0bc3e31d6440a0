// Element-wise kernels of the Kronecker (multi-output) operators, device
// module "kernels::kronecker_gpu_kernels", and their launchers.
//
// Layouts (T tasks, n points, nT = T * n):
//   block of num_cols task-major vectors: element (vector c, task t, point j)
//     at c*nT + t*n + j;
//   task-expanded block: T*num_cols data-space columns of length n, column
//     t*num_cols + c holding the task-t slice of vector c, so element (t, c, j)
//     at (t*num_cols + c)*n + j;
//   task matrix B: T x T row-major, entry (t, s) at t*T + s.
// A Kronecker product (B (x) Kx) v is then one data-kernel product over the
// T*num_cols columns of the permuted block, folded back by a combine kernel.
//
// Launch shapes: blocks of 256 threads, ceil(T*num_cols*n / 256) blocks for
// the permutation and ceil(T*n / 256) for the combines (one thread per task
// and point, looping over the columns). An empty block gives an empty grid,
// which the launch layer refuses.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "device/context.h"
#include "device/status.h"

namespace norvane::kernels::kronecker_gpu_kernels {

inline constexpr std::string_view kModuleId = "kernels::kronecker_gpu_kernels";

// Registers the module (idempotent); the launchers call it first.
Status register_kronecker_gpu_kernels();

// out (task-expanded) <- v (block of num_cols task-major vectors); a pure copy.
// out must not overlap v.
Status launch_permute_task_columns(device::GpuContext& ctx, float* out, const float* v,
                                   std::int64_t n, std::int64_t num_tasks,
                                   std::int64_t num_cols);

// out[c*nT + t*n + j] = fma(outputscale, sum_s B[t*T + s] * kx_v[(s*num_cols + c)*n + j],
//                           noise[t] * v[c*nT + t*n + j])
// with the inner sum accumulated by fused multiply-adds in increasing s.
// kx_v is the data-kernel product of the permuted block. out may equal v.
Status launch_kronecker_combine(device::GpuContext& ctx, float* out, const float* kx_v,
                                const float* v, const float* task_matrix,
                                const float* task_noise, std::int64_t n,
                                std::int64_t num_tasks, std::int64_t num_cols,
                                float outputscale);

// The same with a per-sample noise noise_vec[t*n + j] (nT values, task-major).
Status launch_kronecker_combine_noise_vector(device::GpuContext& ctx, float* out,
                                             const float* kx_v, const float* v,
                                             const float* task_matrix, const float* noise_vec,
                                             std::int64_t n, std::int64_t num_tasks,
                                             std::int64_t num_cols, float outputscale);

// out <- scale * (B (x) Kx) v + noise o v for num_cols task-major vectors:
// permute v, let `data_product(kx, permuted, T*num_cols)` apply Kx to the
// task-expanded block, combine. noise holds T values, or nT (task-major) with
// noise_per_point. Does not synchronise after the combine.
template <class DataProduct>
Status permuted_kronecker_product(device::GpuContext& ctx, float* out, const float* v,
                                  const float* task_matrix, const float* noise,
                                  bool noise_per_point, std::int64_t n, std::int64_t num_tasks,
                                  std::int64_t num_cols, float scale, DataProduct&& data_product) {
    const auto block = static_cast<std::size_t>(std::max<std::int64_t>(num_tasks * num_cols * n, 1));
    NORVANE_ASSIGN_OR_RETURN(auto permuted, ctx.alloc<float>(block));
    NORVANE_ASSIGN_OR_RETURN(auto kx, ctx.alloc<float>(block));
    NORVANE_TRY(launch_permute_task_columns(ctx, permuted.data(), v, n, num_tasks, num_cols));
    NORVANE_TRY(ctx.synchronize());
    NORVANE_TRY(data_product(kx.data(), permuted.data(), num_tasks * num_cols));
    if (noise_per_point)
        return launch_kronecker_combine_noise_vector(ctx, out, kx.data(), v, task_matrix, noise, n,
                                                     num_tasks, num_cols, scale);
    return launch_kronecker_combine(ctx, out, kx.data(), v, task_matrix, noise, n, num_tasks,
                                    num_cols, scale);
}

}  // namespace norvane::kernels::kronecker_gpu_kernels
