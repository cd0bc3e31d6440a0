// Device kernels of the mixed multi-output routines (module
// "kernels::jit::jit_multi_output_mixed") and their launchers. Each is
// one-dimensional: 256 threads per block, ceil(count / 256) blocks, one element
// per thread; an empty range gives an empty grid, which the launch refuses.
#pragma once

#include <cstdint>

#include "device/context.h"
#include "device/status.h"

namespace norvane::kernels::jit::jit_multi_output_mixed {

// out[i] = in[offset + i] for i < count: one parameter's block out of the
// all-parameter derivative product.
Status launch_copy_slice(device::GpuContext& ctx, float* out, const float* in,
                         std::int64_t offset, std::int64_t count);

// Columns [block_start, block_start + block_cols) of a variable-major code
// matrix with full_n_test columns, written variable-major with block_cols
// columns: out[v * block_cols + j] = in[v * full_n_test + block_start + j].
Status launch_slice_categorical_block(device::GpuContext& ctx, std::int32_t* out,
                                      const std::int32_t* in, std::int64_t num_cat_vars,
                                      std::int64_t full_n_test, std::int64_t block_start,
                                      std::int64_t block_cols);

// out[i] = value for i < count.
Status launch_fill_scalar(device::GpuContext& ctx, float* out, float value, std::int64_t count);

}  // namespace norvane::kernels::jit::jit_multi_output_mixed
