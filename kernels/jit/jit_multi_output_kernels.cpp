#include "kernels/jit/jit_multi_output_kernels.h"

#include <string_view>

#include "device/grid.h"
#include "kernels/kernel_args.h"
#include "kernels/launch_util.h"

namespace norvane::kernels::jit::jit_multi_output {
namespace {

using kernels::detail::arg;

void kernel_subtract_task_means(const device::LaunchShape& s, void* const* a) {
    float* out = arg<float*>(a, 0);
    const float* y = arg<const float*>(a, 1);
    const float* mean = arg<const float*>(a, 2);
    const auto n = arg<std::int64_t>(a, 3);
    const auto num_tasks = arg<std::int64_t>(a, 4);
    device::for_each_index_1d(s, n * num_tasks, [&](std::int64_t i) { out[i] = y[i] - mean[i / n]; });
}

constexpr KernelText kText{"kernels::jit::jit_multi_output", "kernel_subtract_task_means",
                           "norvane host kernels: jit_multi_output v1"};
constexpr device::KernelFn kFns[] = {kernel_subtract_task_means};

}  // namespace

Status launch_subtract_task_means(device::GpuContext& ctx, float* out, const float* y,
                                  const float* mean, std::int64_t n, std::int64_t num_tasks) {
    static const Status registered = register_single_entry_modules({&kText, 1}, kFns);
    NORVANE_TRY(registered);
    return launch_text(ctx, kText, linear_shape(n * num_tasks), out, y, mean, n, num_tasks);
}

}  // namespace norvane::kernels::jit::jit_multi_output
