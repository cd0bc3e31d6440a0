#include "kernels/jit/mixed_prediction_kernels.h"

#include "device/grid.h"
#include "kernels/kernel_args.h"
#include "kernels/launch_util.h"

namespace norvane::kernels::jit::mixed_prediction_kernels {

using device::LaunchShape;
using kernels::detail::arg;

namespace {

constexpr std::int64_t kThreadsPerBlock = 256;

// (out, val, n)
void _mixed_prediction_fill_scalar(const LaunchShape& s, void* const* a) {
    auto* out = arg<float*>(a, 0);
    const float value = arg<float>(a, 1);
    const auto n = arg<std::int64_t>(a, 2);
    device::for_each_index_1d(s, n, [&](std::int64_t i) { out[i] = value; });
}

// (out, in, num_cat_vars, full_n_test, block_start, block_cols)
void _mixed_prediction_slice_categorical_block(const LaunchShape& s, void* const* a) {
    auto* out = arg<std::int32_t*>(a, 0);
    const auto* in = arg<const std::int32_t*>(a, 1);
    const auto num_cat_vars = arg<std::int64_t>(a, 2);
    const auto full_n_test = arg<std::int64_t>(a, 3);
    const auto block_start = arg<std::int64_t>(a, 4);
    const auto block_cols = arg<std::int64_t>(a, 5);
    device::for_each_index_1d(s, num_cat_vars * block_cols, [&](std::int64_t i) {
        const std::int64_t v = i / block_cols;
        const std::int64_t c = i - v * block_cols;
        out[i] = in[v * full_n_test + block_start + c];
    });
}

#define NORVANE_MIXED_PRED_KERNEL(name, params)              \
    KernelText {                                             \
        "kernels::jit::jit_mixed_prediction::" #name, #name, \
            ".entry " #name params " .blockdim 256"          \
    }

constexpr KernelText kTexts[] = {
    NORVANE_MIXED_PRED_KERNEL(_mixed_prediction_fill_scalar, "(f32* out, f32 val, i64 n)"),
    NORVANE_MIXED_PRED_KERNEL(_mixed_prediction_slice_categorical_block,
                              "(i32* out, i32* in, i64 num_cat_vars, i64 full_n_test, "
                              "i64 block_start, i64 block_cols)"),
};

#undef NORVANE_MIXED_PRED_KERNEL

constexpr device::KernelFn kFns[] = {
    _mixed_prediction_fill_scalar,
    _mixed_prediction_slice_categorical_block,
};

Status register_kernels() {
    static const Status registered = register_single_entry_modules(kTexts, kFns);
    return registered;
}

}  // namespace

Status launch_fill_scalar(device::GpuContext& ctx, float* out, float value, std::int64_t n) {
    NORVANE_TRY(register_kernels());
    return launch_text(ctx, kTexts[0], linear_shape(n, kThreadsPerBlock), out, value, n);
}

Status launch_slice_categorical_block(device::GpuContext& ctx, std::int32_t* out,
                                      const std::int32_t* in, std::int64_t num_cat_vars,
                                      std::int64_t full_n_test, std::int64_t block_start,
                                      std::int64_t block_cols) {
    NORVANE_TRY(register_kernels());
    return launch_text(ctx, kTexts[1], linear_shape(num_cat_vars * block_cols, kThreadsPerBlock),
                       out, in, num_cat_vars, full_n_test, block_start, block_cols);
}

}  // namespace norvane::kernels::jit::mixed_prediction_kernels
