// Column and dot kernels of the BBMM likelihood engine (module
// "kernels::bbmm_gpu_kernels") and their launchers.
//
// Blocks are f32, column-major (element (r, c) of an n x k block at c*n + r);
// sizes are signed 64-bit. Element kernels run one thread per element in
// blocks of 256 (grid ceil(total/256)); the dot kernels run one 256-thread
// block per output with the fixed reduction order of the solver's dot kernel
// (strided fused multiply-add partials, warp butterfly, eight-slot second
// stage), so equal products give bit-identical sums whichever kernel reduces
// them. An empty grid is refused by the launch layer.
#pragma once

#include <cstdint>
#include <string_view>

#include "device/context.h"

namespace norvane::kernels::bbmm_gpu_kernels {

inline constexpr std::string_view kModuleId = "kernels::bbmm_gpu_kernels";

// Registers the module (idempotent); the launchers call it first.
Status register_bbmm_gpu_kernels();

// data[i] = norms[i / n] * data[i] for i < n * num_cols.
Status launch_scale_columns_by_norms(device::GpuContext& ctx, float* data, const float* norms,
                                     std::int64_t n, std::int64_t num_cols);
// dst column c = src column c + src_col_offset, c < num_cols.
Status launch_copy_columns_from_offset(device::GpuContext& ctx, float* dst, const float* src,
                                       std::int64_t n, std::int64_t num_cols,
                                       std::int64_t src_col_offset);
// dst column dest_col = src (n values).
Status launch_copy_vector_to_column(device::GpuContext& ctx, float* dst, const float* src,
                                    std::int64_t n, std::int64_t dest_col);
// dst column c + dest_col_offset = src column c, c < num_cols.
Status launch_copy_columns_to_offset(device::GpuContext& ctx, float* dst, const float* src,
                                     std::int64_t n, std::int64_t num_cols,
                                     std::int64_t dest_col_offset);
// result[p] = sum_i a[i] * b[p*n + i], p < num_params (grid num_params).
Status launch_dot_vector_columns(device::GpuContext& ctx, const float* a, const float* b,
                                 float* result, std::int64_t n, std::int64_t num_params);
// result[p*num_cols + c] = sum_i a[c*n + i] * b[p*n*num_cols + c*n + i]
// (grid num_params * num_cols).
Status launch_dot_param_columns(device::GpuContext& ctx, const float* a, const float* b,
                                float* result, std::int64_t n, std::int64_t num_cols,
                                std::int64_t num_params);
// out[t1*T2 + t2] = sum_k a[t1*n + k] * b[t2*n + k]: the T1 x T2 row-major
// matrix of dot products between the columns of two n-row blocks (grid T1*T2).
// The multi-output gradients take it over the task slices of a vector.
Status launch_dot_column_pairs(device::GpuContext& ctx, const float* a, const float* b,
                               float* out, std::int64_t n, std::int64_t T1, std::int64_t T2);

// Multiplies every column of the n x num_cols block by its norm (one launch);
// with sync, waits for the context afterwards.
Status scale_columns_by_norms(device::GpuContext& ctx, float* data, const float* norms,
                              std::int64_t n, std::int64_t num_cols, bool sync);

}  // namespace norvane::kernels::bbmm_gpu_kernels
