#include "kernels/jit/jit_multi_output_mixed_kernels.h"

#include <string_view>

#include "device/grid.h"
#include "device/kernel.h"
#include "kernels/kernel_args.h"
#include "kernels/launch_util.h"

namespace norvane::kernels::jit::jit_multi_output_mixed {
namespace {

using device::LaunchShape;
using kernels::detail::arg;

constexpr std::string_view kModuleId = "kernels::jit::jit_multi_output_mixed";
constexpr std::string_view kModuleCode = "norvane host kernels: jit_multi_output_mixed v1";

void kernel_copy_slice(const LaunchShape& s, void* const* a) {
    float* out = arg<float*>(a, 0);
    const float* in = arg<const float*>(a, 1);
    const auto offset = arg<std::int64_t>(a, 2);
    const auto n = arg<std::int64_t>(a, 3);
    device::for_each_index_1d(s, n, [&](std::int64_t i) { out[i] = in[offset + i]; });
}

// (out, in, num_cat_vars, full_n_test, block_start, block_cols)
void kernel_slice_categorical_block(const LaunchShape& s, void* const* a) {
    kernels::detail::gather_column_block(s, arg<std::int32_t*>(a, 0),
                                         arg<const std::int32_t*>(a, 1), arg<std::int64_t>(a, 3),
                                         arg<std::int64_t>(a, 4), arg<std::int64_t>(a, 5),
                                         arg<std::int64_t>(a, 2));
}

void kernel_fill_scalar(const LaunchShape& s, void* const* a) {
    float* out = arg<float*>(a, 0);
    const auto value = arg<float>(a, 1);
    const auto n = arg<std::int64_t>(a, 2);
    device::for_each_index_1d(s, n, [&](std::int64_t i) { out[i] = value; });
}

constexpr device::KernelEntry kEntries[] = {
    {"kernel_copy_slice", kernel_copy_slice},
    {"kernel_slice_categorical_block", kernel_slice_categorical_block},
    {"kernel_fill_scalar", kernel_fill_scalar},
};

template <class... Args>
Status launch(device::GpuContext& ctx, std::string_view entry, std::int64_t count,
              Args... args) {
    static const Status registered =
        device::register_kernel_module(device::KernelModule{kModuleId, kModuleCode, kEntries});
    NORVANE_TRY(registered);
    return ctx.launch_kernel(kModuleId, entry, kModuleCode, linear_shape(count), args...);
}

}  // namespace

Status launch_copy_slice(device::GpuContext& ctx, float* out, const float* in,
                         std::int64_t offset, std::int64_t count) {
    return launch(ctx, "kernel_copy_slice", count, out, in, offset, count);
}

Status launch_slice_categorical_block(device::GpuContext& ctx, std::int32_t* out,
                                      const std::int32_t* in, std::int64_t num_cat_vars,
                                      std::int64_t full_n_test, std::int64_t block_start,
                                      std::int64_t block_cols) {
    return launch(ctx, "kernel_slice_categorical_block", num_cat_vars * block_cols, out, in,
                  num_cat_vars, full_n_test, block_start, block_cols);
}

Status launch_fill_scalar(device::GpuContext& ctx, float* out, float value, std::int64_t count) {
    return launch(ctx, "kernel_fill_scalar", count, out, value, count);
}

}  // namespace norvane::kernels::jit::jit_multi_output_mixed
