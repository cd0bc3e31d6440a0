// Device kernels of single-output prediction and their launchers.
//
// Each kernel is its own device-code text with one entry point, registered
// with the device layer under "kernels::jit::jit_prediction::<entry>". The
// kernels have 256 threads per block built into their index
// (idx = blockIdx.x * 256 + threadIdx.x) and the launchers use exactly that
// block with grid ceil(count / 256) and no shared memory. Launchers do not skip
// empty launches: a count of 0 gives an empty grid, which the launch layer
// refuses with its grid-dimension error.
//
// Layouts: a column block of num_cols vectors of n floats holds (row i,
// column c) at c * n + i. A cross-covariance block between n_train training
// points and w test points holds k(x_i, x*_j) at j * n_train + i.
#pragma once

#include <cstdint>
#include <string_view>

#include "device/context.h"
#include "device/status.h"
#include "kernels/launch_util.h"

namespace norvane::kernels::jit::prediction_kernels {

using device::GpuContext;

enum class PredictionKernel {
    subtract_scalar,
    compute_mean_from_cross,
    compute_lanczos_inv_root,
    compute_love_variance,
    gather_row_tile,
    add_inplace,
    add_noise_term,
    add_noise_vector_term,
    compute_exact_variance,
    scatter_cross_block,
    clear_zero_norm_columns,
};
inline constexpr int kNumPredictionKernels = 11;

inline constexpr std::int64_t kThreadsPerBlock = 256;

// A predictive variance below 1e-10 (negative ones included) becomes 1e-10;
// NaN compares false and stays.
inline float floored_variance(float v) { return v < 1e-10f ? 1e-10f : v; }

const KernelText& kernel_text(PredictionKernel kernel);

// Adds the kernel modules to the device registry. Idempotent and thread-safe;
// every launcher calls it first.
Status register_prediction_kernels();

// out[i] = y[i] - mean_offset, i < n.
Status launch_subtract_scalar(GpuContext& ctx, float* out, const float* y, float mean_offset,
                              std::int64_t n);

// mean[i] = mean_offset + cross[i], i < n_test.
Status launch_compute_mean_from_cross(GpuContext& ctx, float* mean, const float* cross,
                                      float mean_offset, std::int64_t n_test);

// S = Q * T^-1/2: S, Q are n x r column-major, T^-1/2 is r x r row-major
// (symmetric). S[c*n + i] = sum_{k<r} Q[k*n + i] * T[k*r + c], fused
// multiply-add with k ascending. One thread per entry of S (total = n * r).
Status launch_compute_lanczos_inv_root(GpuContext& ctx, float* s, const float* q,
                                       const float* t_inv_sqrt, std::int64_t n, std::int64_t r);

// var[j] = max(diag[j] - sum_{c<rank} V[c*n_test + j]^2, 1e-10) (NaN stays
// NaN); V is n_test x rank column-major.
Status launch_compute_love_variance(GpuContext& ctx, float* var, const float* v,
                                    const float* diag_test, std::int64_t n_test,
                                    std::int64_t rank);

// G[c*tile_cols + k] = v[c*n + train_start + k]: rows train_start ..
// train_start + tile_cols - 1 of the n x num_cols block v, packed as a
// tile_cols x num_cols block.
Status launch_gather_row_tile(GpuContext& ctx, float* out, const float* v, std::int64_t n,
                              std::int64_t num_cols, std::int64_t train_start,
                              std::int64_t tile_cols);

// out[i] = add[i] + out[i], i < total.
Status launch_add_inplace(GpuContext& ctx, float* out, const float* add, std::int64_t total);

// out[i] = fma(noise, v[i], out[i]), i < total.
Status launch_add_noise_term(GpuContext& ctx, float* out, const float* v, std::int64_t total,
                             float noise);

// Per-point noise: out[c*n + i] = fma(noise_vec[i], v[c*n + i], out[c*n + i])
// over an n x num_cols block.
Status launch_add_noise_vector_term(GpuContext& ctx, float* out, const float* v,
                                    const float* noise_vec, std::int64_t n,
                                    std::int64_t num_cols);

// var[i] = max(diag[i] - sum_{k<n_train} cross[i*n_train + k] * solve[i*n_train + k],
// 1e-10) (fused multiply-add, k ascending; NaN stays NaN), i < n_test.
Status launch_compute_exact_variance(GpuContext& ctx, float* var, const float* cross,
                                     const float* solve, const float* diag_test,
                                     std::int64_t n_train, std::int64_t n_test);

// in: n_test x chunk_cols column-major (column t = training point
// train_offset + t); writes its transpose into rows train_offset ..
// train_offset + chunk_cols - 1 of the n_train x n_test block out.
Status launch_scatter_cross_block(GpuContext& ctx, float* out, const float* in,
                                  std::int64_t n_train, std::int64_t n_test,
                                  std::int64_t train_offset, std::int64_t chunk_cols);

// Columns c of the n x num_cols block whose norms[c] is 0 are set to zero.
// Follows a column normalisation, which turns an all-zero column into 0/0.
Status launch_clear_zero_norm_columns(GpuContext& ctx, float* data, const float* norms,
                                      std::int64_t n, std::int64_t num_cols);

}  // namespace norvane::kernels::jit::prediction_kernels
