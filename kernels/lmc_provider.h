// Element-wise kernels of the LMC covariance operator, device module
// "kernels::lmc_provider", and their launchers.
//
// Layouts (T tasks, n points, nT = n * T): a block of num_cols task-major
// vectors holds element (column c, task t, point j) at c*nT + t*n + j; a task
// matrix A_s is T x T row-major (entry (t, s) at t*T + s). Every kernel runs
// one thread per element in blocks of 256 threads (ceil(count / 256) blocks);
// a count of 0 gives an empty grid, which the launch layer refuses.
#pragma once

#include <cstdint>
#include <string_view>

#include "device/context.h"
#include "device/status.h"

namespace norvane::kernels::lmc_provider {

inline constexpr std::string_view kModuleId = "kernels::lmc_provider";

// ptr[i] = 0 for i < n.
Status launch_zero_fill(device::GpuContext& ctx, float* ptr, std::int64_t n);

// out[c*nT + t*n + j] += sum_s A_s[t*T + s] * kx_v[c*nT + s*n + j]: one
// latent's task mix of its kernel product, the sum a fused multiply-add
// chain over increasing s added to out in one final addition.
Status launch_lmc_accumulate_latent(device::GpuContext& ctx, float* out, const float* kx_v,
                                    const float* A_s, std::int64_t n, std::int64_t num_tasks,
                                    std::int64_t num_cols);

// out[i] = fma(noise[(i mod nT) / n], v[i], out[i]).
Status launch_lmc_add_task_noise(device::GpuContext& ctx, float* out, const float* v,
                                 const float* noise, std::int64_t n, std::int64_t num_tasks,
                                 std::int64_t num_cols);

// out[i] = fma(fixed_noise[i mod nT], v[i], out[i]).
Status launch_lmc_add_fixed_noise(device::GpuContext& ctx, float* out, const float* v,
                                  const float* fixed_noise, std::int64_t n,
                                  std::int64_t num_tasks, std::int64_t num_cols);

// For p < num_params_s and k < nT (t = k / n, j = k mod n):
//   out[(param_offset + p)*num_cols*nT + col*nT + k] +=
//       sum_s A_s[t*T + s] * fused_buf[p*T*n + s*n + j],
// fused_buf holding one latent's derivative products with column `col`.
Status launch_lmc_accumulate_fused_gradient(device::GpuContext& ctx, float* out,
                                            const float* fused_buf, const float* A_s,
                                            std::int64_t n, std::int64_t num_tasks,
                                            std::int64_t col, std::int64_t num_cols,
                                            std::int64_t num_params_s, std::int64_t param_offset);

}  // namespace norvane::kernels::lmc_provider
