#include "kernels/kronecker_gpu_kernels.h"

#include <cmath>

#include "device/grid.h"
#include "kernels/kernel_args.h"
#include "kernels/launch_util.h"

namespace norvane::kernels::kronecker_gpu_kernels {
namespace {

using detail::arg;
using device::GpuContext;
using device::LaunchShape;

void kernel_permute_task_columns(const LaunchShape& s, void* const* a) {
    float* out = arg<float*>(a, 0);
    const float* v = arg<const float*>(a, 1);
    const auto n = arg<std::int64_t>(a, 2);
    const auto T = arg<std::int64_t>(a, 3);
    const auto cols = arg<std::int64_t>(a, 4);
    device::for_each_index_1d(s, T * n * cols, [&](std::int64_t i) {
        const std::int64_t j = i % n, q = i / n;
        const std::int64_t t = q / cols, c = q % cols;
        out[i] = v[c * T * n + t * n + j];
    });
}

// Thread (task t, point j) of a combine: for each column c, the row t of B
// against the task-s' slices of column c of kx_v, in increasing s'.
NORVANE_FMA_CLONES
void combine_point(float* out, const float* kx_v, const float* v, const float* B_row,
                   float noise, std::int64_t n, std::int64_t T, std::int64_t cols,
                   std::int64_t t, std::int64_t j, float outputscale) {
    for (std::int64_t c = 0; c < cols; ++c) {
        float sum = 0.0f;
        for (std::int64_t sp = 0; sp < T; ++sp)
            sum = std::fma(B_row[sp], kx_v[sp * cols * n + c * n + j], sum);
        const std::int64_t at = c * T * n + t * n + j;
        const float p = noise * v[at];
        out[at] = std::fma(outputscale, sum, p);
    }
}

// Both combines: the noise factor of thread i is noise[i / n] (per task) or
// noise[i] (per sample).
void combine(const LaunchShape& s, void* const* a, bool per_sample) {
    float* out = arg<float*>(a, 0);
    const float* kx_v = arg<const float*>(a, 1);
    const float* v = arg<const float*>(a, 2);
    const float* B = arg<const float*>(a, 3);
    const float* noise = arg<const float*>(a, 4);
    const auto n = arg<std::int64_t>(a, 5);
    const auto T = arg<std::int64_t>(a, 6);
    const auto cols = arg<std::int64_t>(a, 7);
    const auto outputscale = arg<float>(a, 8);
    if (cols < 1) return;
    device::for_each_index_1d(s, T * n, [&](std::int64_t i) {
        const std::int64_t t = i / n, j = i % n;
        const float d = per_sample ? noise[i] : noise[t];
        combine_point(out, kx_v, v, B + t * T, d, n, T, cols, t, j, outputscale);
    });
}

void kernel_kronecker_combine(const LaunchShape& s, void* const* a) { combine(s, a, false); }

void kernel_kronecker_combine_noise_vector(const LaunchShape& s, void* const* a) {
    combine(s, a, true);
}

constexpr device::KernelEntry kEntries[] = {
    {"kernel_permute_task_columns", kernel_permute_task_columns},
    {"kernel_kronecker_combine", kernel_kronecker_combine},
    {"kernel_kronecker_combine_noise_vector", kernel_kronecker_combine_noise_vector},
};

constexpr std::string_view kModuleCode = "norvane host kernels: kronecker_gpu_kernels v1";

template <class... Args>
Status launch(GpuContext& ctx, std::string_view entry, const LaunchShape& shape, Args... args) {
    NORVANE_TRY(register_kronecker_gpu_kernels());
    return ctx.launch_kernel(kModuleId, entry, kModuleCode, shape, args...);
}

}  // namespace

Status register_kronecker_gpu_kernels() {
    static const Status registered = device::register_kernel_module(
        device::KernelModule{kModuleId, kModuleCode, kEntries});
    return registered;
}

Status launch_permute_task_columns(GpuContext& ctx, float* out, const float* v, std::int64_t n,
                                   std::int64_t num_tasks, std::int64_t num_cols) {
    return launch(ctx, "kernel_permute_task_columns", linear_shape(num_tasks * num_cols * n), out,
                  v, n, num_tasks, num_cols);
}

Status launch_kronecker_combine(GpuContext& ctx, float* out, const float* kx_v, const float* v,
                                const float* task_matrix, const float* task_noise,
                                std::int64_t n, std::int64_t num_tasks, std::int64_t num_cols,
                                float outputscale) {
    return launch(ctx, "kernel_kronecker_combine", linear_shape(num_tasks * n), out, kx_v, v,
                  task_matrix, task_noise, n, num_tasks, num_cols, outputscale);
}

Status launch_kronecker_combine_noise_vector(GpuContext& ctx, float* out, const float* kx_v,
                                             const float* v, const float* task_matrix,
                                             const float* noise_vec, std::int64_t n,
                                             std::int64_t num_tasks, std::int64_t num_cols,
                                             float outputscale) {
    return launch(ctx, "kernel_kronecker_combine_noise_vector", linear_shape(num_tasks * n), out,
                  kx_v, v, task_matrix, noise_vec, n, num_tasks, num_cols, outputscale);
}

}  // namespace norvane::kernels::kronecker_gpu_kernels
