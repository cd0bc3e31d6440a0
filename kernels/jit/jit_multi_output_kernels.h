// Device kernel of the multi-output training loop (module
// "kernels::jit::jit_multi_output"): per-task centring of task-major targets.
#pragma once

#include <cstdint>

#include "device/context.h"
#include "device/status.h"

namespace norvane::kernels::jit::jit_multi_output {

// out[i] = y[i] - mean[i / n] for i < n * num_tasks (256 threads per block,
// ceil(n*num_tasks / 256) blocks); out may equal y.
Status launch_subtract_task_means(device::GpuContext& ctx, float* out, const float* y,
                                  const float* mean, std::int64_t n, std::int64_t num_tasks);

}  // namespace norvane::kernels::jit::jit_multi_output
