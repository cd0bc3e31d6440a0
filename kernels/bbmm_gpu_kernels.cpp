#include "kernels/bbmm_gpu_kernels.h"

#include <algorithm>
#include <cmath>

#include "device/grid.h"
#include "kernels/kernel_args.h"
#include "kernels/launch_util.h"

namespace norvane::kernels::bbmm_gpu_kernels {
namespace {

using detail::arg;
using device::GpuContext;
using device::LaunchShape;

void kernel_scale_columns_by_norms(const LaunchShape& s, void* const* a) {
    float* data = arg<float*>(a, 0);
    const float* norms = arg<const float*>(a, 1);
    const auto n = arg<std::int64_t>(a, 2);
    const auto cols = arg<std::int64_t>(a, 3);
    device::for_each_index_1d(s, n * cols, [&](std::int64_t i) {
        const std::int64_t c = n > 0 ? i / n : 0;
        data[i] = norms[c] * data[i];
    });
}

// dst column c + dst_offset <- src column c + src_offset, c < cols; arguments
// (dst, src, n, cols, offset), the offset applying to the side `at_src` names.
template <bool at_src>
void kernel_copy_columns(const LaunchShape& s, void* const* a) {
    float* dst = arg<float*>(a, 0);
    const float* src = arg<const float*>(a, 1);
    const auto n = arg<std::int64_t>(a, 2);
    const auto cols = arg<std::int64_t>(a, 3);
    const auto offset = arg<std::int64_t>(a, 4);
    const std::int64_t src_offset = at_src ? offset : 0, dst_offset = at_src ? 0 : offset;
    device::for_each_index_1d(s, n * cols, [&](std::int64_t i) {
        const std::int64_t c = i / n, r = i - c * n;
        dst[(c + dst_offset) * n + r] = src[(c + src_offset) * n + r];
    });
}

void kernel_copy_vector_to_column(const LaunchShape& s, void* const* a) {
    float* dst = arg<float*>(a, 0);
    const float* src = arg<const float*>(a, 1);
    const auto n = arg<std::int64_t>(a, 2);
    const auto col = arg<std::int64_t>(a, 3);
    device::for_each_index_1d(s, n, [&](std::int64_t i) { dst[col * n + i] = src[i]; });
}

// Arguments (x, y, result, n, ...): one block per output b < outputs,
// result[b] = column x_col(b) of x . column y_col(b) of y over n rows
// (columns of n values, column-major).
template <class XCol, class YCol>
void dot_blocks(const LaunchShape& s, void* const* a, std::int64_t outputs, XCol&& x_col,
                YCol&& y_col) {
    const float* x = arg<const float*>(a, 0);
    const float* y = arg<const float*>(a, 1);
    float* result = arg<float*>(a, 2);
    const auto n = arg<std::int64_t>(a, 3);
    const std::int64_t blocks = std::min(s.grid.x, outputs);
    const std::int64_t threads = s.block.x;
#pragma omp parallel for schedule(static) if (blocks * n >= device::kParallelThreshold)
    for (std::int64_t b = 0; b < blocks; ++b) {
        const float* xb = x + x_col(b) * n;
        const float* yb = y + y_col(b) * n;
        result[b] = detail::block_strided_sum(
            threads, n, 8, [&](float acc, std::int64_t i) { return std::fma(xb[i], yb[i], acc); });
    }
}

// (x, y, result, n, params): x . column p of y.
void kernel_dot_vector_columns(const LaunchShape& s, void* const* a) {
    dot_blocks(
        s, a, arg<std::int64_t>(a, 4), [](std::int64_t) { return std::int64_t{0}; },
        [](std::int64_t p) { return p; });
}

// (x, y, result, n, cols, params): output b = p * cols + c is column c of x .
// column c of parameter block p of y (column b).
void kernel_dot_param_columns(const LaunchShape& s, void* const* a) {
    const auto cols = arg<std::int64_t>(a, 4);
    const auto params = arg<std::int64_t>(a, 5);
    const std::int64_t divisor = std::max<std::int64_t>(cols, 1);
    dot_blocks(
        s, a, params * cols, [&](std::int64_t b) { return b % divisor; },
        [](std::int64_t b) { return b; });
}

// (x, y, result, n, T1, T2): out[o] = x column t1 . y column t2, o = t1*T2 + t2.
void kernel_dot_column_pairs(const LaunchShape& s, void* const* a) {
    const auto T1 = arg<std::int64_t>(a, 4);
    const auto T2 = arg<std::int64_t>(a, 5);
    const std::int64_t divisor = std::max<std::int64_t>(T2, 1);
    dot_blocks(
        s, a, T1 * T2, [&](std::int64_t o) { return o / divisor; },
        [&](std::int64_t o) { return o % divisor; });
}

constexpr device::KernelEntry kEntries[] = {
    {"kernel_scale_columns_by_norms", kernel_scale_columns_by_norms},
    {"kernel_copy_columns_from_offset", kernel_copy_columns<true>},
    {"kernel_copy_vector_to_column", kernel_copy_vector_to_column},
    {"kernel_copy_columns_to_offset", kernel_copy_columns<false>},
    {"kernel_dot_vector_columns", kernel_dot_vector_columns},
    {"kernel_dot_param_columns", kernel_dot_param_columns},
    {"kernel_dot_column_pairs", kernel_dot_column_pairs},
};

constexpr std::string_view kModuleCode = "norvane host kernels: bbmm_gpu_kernels v1";

template <class... Args>
Status launch(GpuContext& ctx, std::string_view entry, const LaunchShape& shape, Args... args) {
    NORVANE_TRY(register_bbmm_gpu_kernels());
    return ctx.launch_kernel(kModuleId, entry, kModuleCode, shape, args...);
}

}  // namespace

Status register_bbmm_gpu_kernels() {
    static const Status registered = device::register_kernel_module(
        device::KernelModule{kModuleId, kModuleCode, kEntries});
    return registered;
}

Status launch_scale_columns_by_norms(GpuContext& ctx, float* data, const float* norms,
                                     std::int64_t n, std::int64_t num_cols) {
    return launch(ctx, "kernel_scale_columns_by_norms", linear_shape(n * num_cols), data, norms, n,
                  num_cols);
}
Status launch_copy_columns_from_offset(GpuContext& ctx, float* dst, const float* src,
                                       std::int64_t n, std::int64_t num_cols,
                                       std::int64_t src_col_offset) {
    return launch(ctx, "kernel_copy_columns_from_offset", linear_shape(n * num_cols), dst, src, n,
                  num_cols, src_col_offset);
}
Status launch_copy_vector_to_column(GpuContext& ctx, float* dst, const float* src,
                                    std::int64_t n, std::int64_t dest_col) {
    return launch(ctx, "kernel_copy_vector_to_column", linear_shape(n), dst, src, n, dest_col);
}
Status launch_copy_columns_to_offset(GpuContext& ctx, float* dst, const float* src,
                                     std::int64_t n, std::int64_t num_cols,
                                     std::int64_t dest_col_offset) {
    return launch(ctx, "kernel_copy_columns_to_offset", linear_shape(n * num_cols), dst, src, n,
                  num_cols, dest_col_offset);
}
Status launch_dot_vector_columns(GpuContext& ctx, const float* a, const float* b, float* result,
                                 std::int64_t n, std::int64_t num_params) {
    return launch(ctx, "kernel_dot_vector_columns", block_shape(num_params, 256), a, b, result, n,
                  num_params);
}
Status launch_dot_param_columns(GpuContext& ctx, const float* a, const float* b, float* result,
                                std::int64_t n, std::int64_t num_cols, std::int64_t num_params) {
    return launch(ctx, "kernel_dot_param_columns", block_shape(num_params * num_cols, 256), a, b,
                  result, n, num_cols, num_params);
}

Status launch_dot_column_pairs(GpuContext& ctx, const float* a, const float* b, float* out,
                               std::int64_t n, std::int64_t T1, std::int64_t T2) {
    return launch(ctx, "kernel_dot_column_pairs", block_shape(T1 * T2, 256), a, b, out, n, T1, T2);
}

Status scale_columns_by_norms(GpuContext& ctx, float* data, const float* norms, std::int64_t n,
                              std::int64_t num_cols, bool sync) {
    NORVANE_TRY(launch_scale_columns_by_norms(ctx, data, norms, n, num_cols));
    if (sync) NORVANE_TRY(ctx.synchronize());
    return {};
}

}  // namespace norvane::kernels::bbmm_gpu_kernels
