#include "kernels/jit/training_steps.h"

#include <algorithm>

#include "kernels/cg_solver.h"

namespace norvane::kernels::jit::jit_training {

Status CentredTargets::upload(device::GpuContext& ctx, const float* y, std::int64_t n) {
    n_ = n;
    const auto count = static_cast<std::size_t>(std::max<std::int64_t>(n, 0));
    NORVANE_ASSIGN_OR_RETURN(host_, ctx.alloc_host<float>(count));
    NORVANE_ASSIGN_OR_RETURN(targets_, ctx.alloc<float>(count));
    NORVANE_ASSIGN_OR_RETURN(centred_, ctx.alloc<float>(count));
    std::copy_n(y, count, host_.data());
    return ctx.copy_to_device(targets_.data(), host_.data(), count);
}

Status CentredTargets::centre(device::GpuContext& ctx, float mean) {
    return cg_solver::launch_subtract_scalar(ctx, centred_.data(), targets_.data(), mean, n_);
}

Result<float> device_sum(device::GpuContext& ctx, const float* x, std::int64_t n) {
    NORVANE_ASSIGN_OR_RETURN(auto sum_dev, ctx.alloc<float>(1));
    NORVANE_ASSIGN_OR_RETURN(auto sum_host, ctx.alloc_host<float>(1));
    NORVANE_TRY(cg_solver::launch_sum_reduce(ctx, sum_dev.data(), x, n));
    NORVANE_TRY(ctx.copy_to_host(sum_host.data(), sum_dev.data(), 1));
    NORVANE_TRY(ctx.synchronize());
    return sum_host.data()[0];
}

}  // namespace norvane::kernels::jit::jit_training
