// Device kernels of mixed-input prediction and their launchers. Each kernel is
// its own device-code text with one entry point, registered under
// "kernels::jit::jit_mixed_prediction::<entry>", with 256 threads per block
// built into its index (i = blockIdx.x * 256 + threadIdx.x) and launched on
// ceil(count / 256) blocks. An empty count gives an empty grid, which the
// launch layer refuses with its grid-dimension error.
#pragma once

#include <cstdint>

#include "device/context.h"
#include "device/status.h"

namespace norvane::kernels::jit::mixed_prediction_kernels {

// out[i] = value, i < n.
Status launch_fill_scalar(device::GpuContext& ctx, float* out, float value, std::int64_t n);

// The categorical codes of test points block_start .. block_start +
// block_cols - 1, variable-major: for i < num_cat_vars * block_cols with
// v = i / block_cols and c = i - v * block_cols,
// out[i] = in[v * full_n_test + block_start + c].
Status launch_slice_categorical_block(device::GpuContext& ctx, std::int32_t* out,
                                      const std::int32_t* in, std::int64_t num_cat_vars,
                                      std::int64_t full_n_test, std::int64_t block_start,
                                      std::int64_t block_cols);

}  // namespace norvane::kernels::jit::mixed_prediction_kernels
