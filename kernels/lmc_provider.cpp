#include "kernels/lmc_provider.h"

#include <cmath>

#include "device/grid.h"
#include "kernels/kernel_args.h"
#include "kernels/launch_util.h"

namespace norvane::kernels::lmc_provider {
namespace {

using device::GpuContext;
using device::LaunchShape;
using kernels::detail::arg;

// Task mix of element (t, j): sum_s A[t*T + s] * src[s*n + j], fused in s order.
inline float task_mix(const float* A, const float* src, std::int64_t t, std::int64_t j,
                      std::int64_t n, std::int64_t T) {
    float sum = 0.0f;
    for (std::int64_t s = 0; s < T; ++s) sum = std::fma(A[t * T + s], src[s * n + j], sum);
    return sum;
}

void kernel_zero_fill(const LaunchShape& s, void* const* a) {
    float* ptr = arg<float*>(a, 0);
    const auto n = arg<std::int64_t>(a, 1);
    device::for_each_index_1d(s, n, [&](std::int64_t i) { ptr[i] = 0.0f; });
}

void kernel_lmc_accumulate_latent(const LaunchShape& s, void* const* a) {
    float* out = arg<float*>(a, 0);
    const float* kx_v = arg<const float*>(a, 1);
    const float* A = arg<const float*>(a, 2);
    const auto n = arg<std::int64_t>(a, 3);
    const auto T = arg<std::int64_t>(a, 4);
    const auto nT = arg<std::int64_t>(a, 5);
    const auto cols = arg<std::int64_t>(a, 6);
    device::for_each_index_1d(s, cols * nT, [&](std::int64_t i) {
        const std::int64_t c = i / nT, k = i % nT;
        out[i] = task_mix(A, kx_v + c * nT, k / n, k % n, n, T) + out[i];
    });
}

void kernel_lmc_add_task_noise(const LaunchShape& s, void* const* a) {
    float* out = arg<float*>(a, 0);
    const float* v = arg<const float*>(a, 1);
    const float* noise = arg<const float*>(a, 2);
    const auto n = arg<std::int64_t>(a, 3);
    const auto nT = arg<std::int64_t>(a, 5);
    const auto cols = arg<std::int64_t>(a, 6);
    device::for_each_index_1d(s, cols * nT, [&](std::int64_t i) {
        out[i] = std::fma(noise[(i % nT) / n], v[i], out[i]);
    });
}

void kernel_lmc_add_fixed_noise(const LaunchShape& s, void* const* a) {
    float* out = arg<float*>(a, 0);
    const float* v = arg<const float*>(a, 1);
    const float* fixed = arg<const float*>(a, 2);
    const auto nT = arg<std::int64_t>(a, 5);
    const auto cols = arg<std::int64_t>(a, 6);
    device::for_each_index_1d(s, cols * nT, [&](std::int64_t i) {
        out[i] = std::fma(fixed[i % nT], v[i], out[i]);
    });
}

void kernel_lmc_accumulate_fused_gradient(const LaunchShape& s, void* const* a) {
    float* out = arg<float*>(a, 0);
    const float* buf = arg<const float*>(a, 1);
    const float* A = arg<const float*>(a, 2);
    const auto n = arg<std::int64_t>(a, 3);
    const auto T = arg<std::int64_t>(a, 4);
    const auto nT = arg<std::int64_t>(a, 5);
    const auto col = arg<std::int64_t>(a, 6);
    const auto cols = arg<std::int64_t>(a, 7);
    const auto params = arg<std::int64_t>(a, 8);
    const auto offset = arg<std::int64_t>(a, 9);
    device::for_each_index_1d(s, params * nT, [&](std::int64_t i) {
        const std::int64_t p = i / nT, k = i % nT;
        const float sum = task_mix(A, buf + p * T * n, k / n, k % n, n, T);
        float& o = out[(offset + p) * cols * nT + col * nT + k];
        o = o + sum;
    });
}

constexpr std::string_view kModuleCode = "norvane host kernels: lmc_provider v1";
constexpr device::KernelEntry kEntries[] = {
    {"kernel_zero_fill", kernel_zero_fill},
    {"kernel_lmc_accumulate_latent", kernel_lmc_accumulate_latent},
    {"kernel_lmc_add_task_noise", kernel_lmc_add_task_noise},
    {"kernel_lmc_add_fixed_noise", kernel_lmc_add_fixed_noise},
    {"kernel_lmc_accumulate_fused_gradient", kernel_lmc_accumulate_fused_gradient},
};

template <class... Args>
Status launch(GpuContext& ctx, std::string_view entry, std::int64_t count, Args... args) {
    static const Status registered =
        device::register_kernel_module(device::KernelModule{kModuleId, kModuleCode, kEntries});
    NORVANE_TRY(registered);
    return ctx.launch_kernel(kModuleId, entry, kModuleCode, linear_shape(count), args...);
}

}  // namespace

Status launch_zero_fill(GpuContext& ctx, float* ptr, std::int64_t n) {
    return launch(ctx, "kernel_zero_fill", n, ptr, n);
}

Status launch_lmc_accumulate_latent(GpuContext& ctx, float* out, const float* kx_v,
                                    const float* A_s, std::int64_t n, std::int64_t num_tasks,
                                    std::int64_t num_cols) {
    const std::int64_t nT = n * num_tasks;
    return launch(ctx, "kernel_lmc_accumulate_latent", num_cols * nT, out, kx_v, A_s, n,
                  num_tasks, nT, num_cols);
}

Status launch_lmc_add_task_noise(GpuContext& ctx, float* out, const float* v, const float* noise,
                                 std::int64_t n, std::int64_t num_tasks, std::int64_t num_cols) {
    const std::int64_t nT = n * num_tasks;
    return launch(ctx, "kernel_lmc_add_task_noise", num_cols * nT, out, v, noise, n, num_tasks, nT,
                  num_cols);
}

Status launch_lmc_add_fixed_noise(GpuContext& ctx, float* out, const float* v,
                                  const float* fixed_noise, std::int64_t n,
                                  std::int64_t num_tasks, std::int64_t num_cols) {
    const std::int64_t nT = n * num_tasks;
    return launch(ctx, "kernel_lmc_add_fixed_noise", num_cols * nT, out, v, fixed_noise, n,
                  num_tasks, nT, num_cols);
}

Status launch_lmc_accumulate_fused_gradient(GpuContext& ctx, float* out, const float* fused_buf,
                                            const float* A_s, std::int64_t n,
                                            std::int64_t num_tasks, std::int64_t col,
                                            std::int64_t num_cols, std::int64_t num_params_s,
                                            std::int64_t param_offset) {
    const std::int64_t nT = n * num_tasks;
    return launch(ctx, "kernel_lmc_accumulate_fused_gradient", num_params_s * nT, out, fused_buf,
                  A_s, n, num_tasks, nT, col, num_cols, num_params_s, param_offset);
}

}  // namespace norvane::kernels::lmc_provider
