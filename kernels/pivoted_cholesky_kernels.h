// Device kernels of the pivoted-Cholesky preconditioner (module
// "kernels::pivoted_cholesky"): the factorisation steps, the capacitance
// matrix, the Woodbury application, the sampler and column normalisation.
//
// Each launcher enqueues one kernel with its fixed launch shape on the
// context's stream. All blocks are f32, column-major (element (r, c) of an
// n x k block at c*n + r); sizes are signed 64-bit. A launch whose grid would
// be empty is refused by the device layer with its own error.
#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>

#include "device/context.h"

namespace norvane::kernels::pivoted_cholesky {

inline constexpr std::string_view kModuleId = "kernels::pivoted_cholesky";

// Registers the module (idempotent); every launcher below calls it first.
Status register_pivoted_cholesky_kernels();

// ---- device-style single-precision functions (flush-to-zero) --------------

inline float flush_subnormal(float x) {
    return std::fpclassify(x) == FP_SUBNORMAL ? std::copysign(0.0f, x) : x;
}
// The device's fast square root: a subnormal argument counts as zero.
inline float fast_sqrtf(float x) { return flush_subnormal(std::sqrt(flush_subnormal(x))); }
inline float fast_log2f(float x) { return flush_subnormal(std::log2(flush_subnormal(x))); }
inline float fast_cosf(float x) { return flush_subnormal(std::cos(flush_subnormal(x))); }

// Draw number `i` of the counter-based standard normal stream `seed`: two
// hashed counters give u1 in [2^-23, 1] and u2 in [0, 1), and the cosine branch
// of Box-Muller turns them into one normal value. All integer arithmetic wraps
// modulo 2^64. Every draw lies within about +-5.647.
inline float standard_normal_draw(std::uint64_t seed, std::uint64_t i) {
    std::uint64_t a = seed + (i + 1) * 0x5851F42D4C957F2DULL;
    a ^= a >> 33;
    a *= 0xFF51AFD7ED558CCDULL;
    a ^= a >> 33;
    std::uint64_t b = seed + (i + 1) * 0x14057B7EF767814FULL + 0xBEEFULL;
    b ^= b >> 33;
    b *= 0xC4CEB9FE1A85EC53ULL;
    b ^= b >> 33;
    const float u1 = static_cast<float>((a & 0x7FFFFFULL) + 1) * 0x1p-23f;
    const float u2 = static_cast<float>(b & 0xFFFFFFULL) * 0x1p-24f;
    const float ln_u1 = fast_log2f(u1) * 0.6931472f;
    return fast_sqrtf(-2.0f * ln_u1) * fast_cosf(6.2831855f * u2);
}

// ---- launchers -------------------------------------------------------------
using device::GpuContext;

// Factorisation (1-D kernels: 256 threads, grid ceil(count/256); single-thread
// kernels: grid 1, block 1).
Status launch_fill_diag(GpuContext& ctx, float* diag, std::int64_t n, float value);
// result[0] = best index (as f32, -1 when none), result[1] = best value
// (-1e30 when none), result[2] = sum of |diag| over points with mask > 0.5.
// One block of exactly 256 threads.
Status launch_select_pivot(GpuContext& ctx, const float* diag, const float* mask, float* result,
                           std::int64_t n);
Status launch_set_scalar_at(GpuContext& ctx, float* ptr, std::int64_t idx, float value);
Status launch_set_unit_vector(GpuContext& ctx, float* e, std::int64_t n, std::int64_t pivot);
Status launch_subtract_element_at(GpuContext& ctx, float* ptr, std::int64_t idx,
                                  const float* values);
Status launch_subtract_scalar_at(GpuContext& ctx, float* ptr, std::int64_t idx, float value);
Status launch_store_scaled_column(GpuContext& ctx, float* L, const float* Kv, float scale,
                                  std::int64_t n, std::int64_t col);
Status launch_gather_pivot_row(GpuContext& ctx, float* out, const float* L, std::int64_t pivot,
                               std::int64_t n, std::int64_t num_coeffs);
Status launch_subtract_previous_columns(GpuContext& ctx, float* L, const float* coeffs,
                                        std::int64_t n, std::int64_t m);
Status launch_scale_column_inplace(GpuContext& ctx, float* L, std::int64_t n, std::int64_t col,
                                   float scale);
Status launch_update_residual_diag(GpuContext& ctx, float* diag, const float* L,
                                   const float* mask, std::int64_t n, std::int64_t col);

// Capacitance matrices (rank*rank blocks of 256 threads, 32 bytes shared).
// M (rank x rank, row-major): entry (a, c) = inv_noise * (L_a . L_c) + [a = c].
Status launch_build_capacitance(GpuContext& ctx, float* M, const float* L, std::int64_t n,
                                std::int64_t rank, float inv_noise);
// M (a, c) = [a = c] + sum_k L[a*n+k] * L[c*n+k] / noise[k].
Status launch_build_capacitance_vector(GpuContext& ctx, float* M, const float* L,
                                       const float* noise, std::int64_t n, std::int64_t rank);

// Woodbury application (16 x 16 blocks over an n x num_cols block, or over
// rank x num_cols for the small product).
Status launch_divide_by_noise_vector(GpuContext& ctx, float* out, const float* in,
                                     const float* noise, std::int64_t n, std::int64_t num_cols);
Status launch_scale_block(GpuContext& ctx, float* out, const float* in, float scale,
                          std::int64_t n, std::int64_t num_cols);
// out (rank x num_cols) = A (rank x rank, row-major) * w (rank x num_cols).
Status launch_small_matmul(GpuContext& ctx, float* out, const float* A, const float* w,
                           std::int64_t rank, std::int64_t num_cols);
// out = noise_inv * (v - z).
Status launch_woodbury_combine(GpuContext& ctx, float* out, const float* v, const float* z,
                               float noise_inv, std::int64_t n, std::int64_t num_cols);
// out[c*n + r] = (v - z)[c*n + r] / noise[r].
Status launch_woodbury_combine_vector(GpuContext& ctx, float* out, const float* v,
                                      const float* z, const float* noise, std::int64_t n,
                                      std::int64_t num_cols);

// Sampler.
Status launch_fill_standard_normal(GpuContext& ctx, float* out, std::int64_t n,
                                   std::uint64_t seed);
// out[c*n + r] = sqrt(noise[r]) * sample[c*n + r]  (256 x 1 blocks, grid ceil(n/256) x num_cols).
Status launch_sqrt_noise_sample(GpuContext& ctx, float* out, const float* sample,
                                const float* noise, std::int64_t n, std::int64_t num_cols);
// out[c*n + r] = fma(sqrt(noise[r]), sample[c*n + r], out[c*n + r]).
Status launch_add_sqrt_noise_sample(GpuContext& ctx, float* out, const float* sample,
                                    const float* noise, std::int64_t n, std::int64_t num_cols);
// y[i] = fma(alpha, x[i], y[i]).
Status launch_axpy(GpuContext& ctx, float* y, const float* x, float alpha, std::int64_t size);

// Column normalisation: one 256-thread block per column (grid num_cols).
Status launch_normalize_columns(GpuContext& ctx, float* data, float* norms, std::int64_t n,
                                std::int64_t num_cols);

}  // namespace norvane::kernels::pivoted_cholesky
