#include "kernels/jit/prediction_kernels.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>

#include "device/grid.h"
#include "device/kernel.h"
#include "kernels/kernel_args.h"

namespace norvane::kernels::jit::prediction_kernels {

using device::LaunchShape;
using kernels::detail::arg;

namespace {

// ---------------------------------------------------------------------------
// Kernel bodies. Each covers the indices idx = blockIdx.x * 256 + threadIdx.x
// of its launch below its bound.

// (out, y, mean_offset, n)
void kernel_subtract_scalar(const LaunchShape& s, void* const* a) {
    auto* out = arg<float*>(a, 0);
    const auto* y = arg<const float*>(a, 1);
    const float m = arg<float>(a, 2);
    const auto n = arg<std::int64_t>(a, 3);
    device::for_each_index_1d(s, n, [&](std::int64_t i) { out[i] = y[i] - m; });
}

// (mean, cross, mean_offset, n_test)
void kernel_compute_mean_from_cross(const LaunchShape& s, void* const* a) {
    auto* mean = arg<float*>(a, 0);
    const auto* cross = arg<const float*>(a, 1);
    const float m = arg<float>(a, 2);
    const auto n = arg<std::int64_t>(a, 3);
    device::for_each_index_1d(s, n, [&](std::int64_t i) { mean[i] = m + cross[i]; });
}

NORVANE_FMA_CLONES
float strided_fma_dot(const float* x, std::int64_t x_stride, const float* y,
                      std::int64_t y_stride, std::int64_t count) {
    float acc = 0.0f;
    for (std::int64_t k = 0; k < count; ++k) acc = std::fma(x[k * x_stride], y[k * y_stride], acc);
    return acc;
}

NORVANE_FMA_CLONES
float strided_sum_squares(const float* x, std::int64_t stride, std::int64_t count) {
    float acc = 0.0f;
    for (std::int64_t k = 0; k < count; ++k) acc = std::fma(x[k * stride], x[k * stride], acc);
    return acc;
}

// Rows [i0, i0 + rows) of columns [c0, c0 + cols) of S = Q T (rows <= kRootRows,
// cols <= kRootCols): each entry is strided_fma_dot's sum of Q's row i against
// T's column c, the same fused multiply-adds in the same order, formed for a
// block of rows at a time so that one read of Q's k-th column block serves
// every column of the block.
constexpr std::int64_t kRootRows = 64, kRootCols = 8;

NORVANE_FMA_CLONES
void inv_root_block(float* s, const float* q, const float* t, std::int64_t n, std::int64_t r,
                    std::int64_t i0, std::int64_t rows, std::int64_t c0, std::int64_t cols) {
    float acc[kRootCols][kRootRows] = {};
    for (std::int64_t k = 0; k < r; ++k) {
        const float* qk = q + k * n + i0;
        for (std::int64_t c = 0; c < cols; ++c) {
            const float tk = t[c0 + c + k * r];
            float* sum = acc[c];
#pragma omp simd
            for (std::int64_t i = 0; i < rows; ++i) sum[i] = std::fma(qk[i], tk, sum[i]);
        }
    }
    for (std::int64_t c = 0; c < cols; ++c)
        for (std::int64_t i = 0; i < rows; ++i) s[(c0 + c) * n + i0 + i] = acc[c][i];
}

// (s, q, t_inv_sqrt, n, r, total)
void kernel_compute_lanczos_inv_root(const LaunchShape& sh, void* const* a) {
    auto* s = arg<float*>(a, 0);
    const auto* q = arg<const float*>(a, 1);
    const auto* t = arg<const float*>(a, 2);
    const auto n = arg<std::int64_t>(a, 3);
    const auto r = arg<std::int64_t>(a, 4);
    const auto total = arg<std::int64_t>(a, 5);
    if (n < 1) {
        const std::int64_t rows = n == 0 ? 1 : n;
        device::for_each_index_1d(sh, total, [&](std::int64_t idx) {
            const std::int64_t i = idx % rows, c = idx / rows;
            s[c * n + i] = r < 1 ? 0.0f : strided_fma_dot(q + i, n, t + c, r, r);
        });
        return;
    }
    // Index idx is row idx % n of column idx / n; the covered indices below
    // `total` are whole columns and then the first rows of one more.
    const auto covered = static_cast<std::int64_t>(static_cast<std::uint64_t>(sh.grid.x) *
                                                   static_cast<std::uint64_t>(sh.block.x));
    const std::int64_t end = std::min(covered, total);
    if (end <= 0) return;
    const std::int64_t whole = end / n, last_rows = end % n;
    const std::int64_t row_blocks = (n + kRootRows - 1) / kRootRows;
    const std::int64_t col_blocks = (whole + kRootCols - 1) / kRootCols;
    // Column blocks inside row blocks: a thread's consecutive tasks read the
    // same rows of Q.
#pragma omp parallel for schedule(static) if (end >= device::kParallelThreshold)
    for (std::int64_t task = 0; task < row_blocks * col_blocks; ++task) {
        const std::int64_t i0 = task / col_blocks * kRootRows;
        const std::int64_t c0 = task % col_blocks * kRootCols;
        inv_root_block(s, q, t, n, r, i0, std::min(kRootRows, n - i0), c0,
                       std::min(kRootCols, whole - c0));
    }
    for (std::int64_t i0 = 0; i0 < last_rows; i0 += kRootRows)
        inv_root_block(s, q, t, n, r, i0, std::min(kRootRows, last_rows - i0), whole, 1);
}

// (var, V, diag_test, n_test, rank)
void kernel_compute_love_variance(const LaunchShape& s, void* const* a) {
    auto* var = arg<float*>(a, 0);
    const auto* v = arg<const float*>(a, 1);
    const auto* diag = arg<const float*>(a, 2);
    const auto n_test = arg<std::int64_t>(a, 3);
    const auto rank = arg<std::int64_t>(a, 4);
    device::for_each_index_1d(s, n_test, [&](std::int64_t j) {
        const float sq = rank < 1 ? 0.0f : strided_sum_squares(v + j, n_test, rank);
        var[j] = floored_variance(diag[j] - sq);
    });
}

// (out, v, n, num_cols, train_start, tile_cols)
void kernel_gather_row_tile(const LaunchShape& s, void* const* a) {
    kernels::detail::gather_column_block(s, arg<float*>(a, 0), arg<const float*>(a, 1),
                                         arg<std::int64_t>(a, 2), arg<std::int64_t>(a, 4),
                                         arg<std::int64_t>(a, 5), arg<std::int64_t>(a, 3));
}

// (out, add, total)
void kernel_add_inplace(const LaunchShape& s, void* const* a) {
    auto* out = arg<float*>(a, 0);
    const auto* add = arg<const float*>(a, 1);
    const auto total = arg<std::int64_t>(a, 2);
    device::for_each_index_1d(s, total, [&](std::int64_t i) { out[i] = add[i] + out[i]; });
}

// (out, v, total, noise)
void kernel_add_noise_term(const LaunchShape& s, void* const* a) {
    auto* out = arg<float*>(a, 0);
    const auto* v = arg<const float*>(a, 1);
    const auto total = arg<std::int64_t>(a, 2);
    const float noise = arg<float>(a, 3);
    device::for_each_index_1d(s, total,
                              [&](std::int64_t i) { out[i] = std::fma(noise, v[i], out[i]); });
}

// (out, v, noise_vec, n, total)
void kernel_add_noise_vector_term(const LaunchShape& s, void* const* a) {
    auto* out = arg<float*>(a, 0);
    const auto* v = arg<const float*>(a, 1);
    const auto* noise = arg<const float*>(a, 2);
    const auto n = arg<std::int64_t>(a, 3);
    const auto total = arg<std::int64_t>(a, 4);
    device::for_each_index_1d(
        s, total, [&](std::int64_t i) { out[i] = std::fma(noise[i % n], v[i], out[i]); });
}

// (var, cross, solve, diag_test, n_train, n_test)
void kernel_compute_exact_variance(const LaunchShape& s, void* const* a) {
    auto* var = arg<float*>(a, 0);
    const auto* cross = arg<const float*>(a, 1);
    const auto* solve = arg<const float*>(a, 2);
    const auto* diag = arg<const float*>(a, 3);
    const auto n_train = arg<std::int64_t>(a, 4);
    const auto n_test = arg<std::int64_t>(a, 5);
    device::for_each_index_1d(s, n_test, [&](std::int64_t i) {
        const float acc =
            n_train < 1 ? 0.0f : strided_fma_dot(cross + i * n_train, 1, solve + i * n_train, 1,
                                                 n_train);
        var[i] = floored_variance(diag[i] - acc);
    });
}

// (out, in, n_train, n_test, train_offset, chunk_cols)
void kernel_scatter_cross_block(const LaunchShape& s, void* const* a) {
    auto* out = arg<float*>(a, 0);
    const auto* in = arg<const float*>(a, 1);
    const auto n_train = arg<std::int64_t>(a, 2);
    const auto n_test = arg<std::int64_t>(a, 3);
    const auto offset = arg<std::int64_t>(a, 4);
    const auto chunk = arg<std::int64_t>(a, 5);
    device::for_each_index_1d(s, chunk * n_test, [&](std::int64_t i) {
        const std::int64_t t = n_test == 0 ? 0 : i / n_test;
        const std::int64_t j = i - t * n_test;
        out[j * n_train + offset + t] = in[i];
    });
}

// (data, norms, n, num_cols)
void kernel_clear_zero_norm_columns(const LaunchShape& s, void* const* a) {
    auto* data = arg<float*>(a, 0);
    const auto* norms = arg<const float*>(a, 1);
    const auto n = arg<std::int64_t>(a, 2);
    const auto num_cols = arg<std::int64_t>(a, 3);
    device::for_each_index_1d(s, n * num_cols, [&](std::int64_t i) {
        if (norms[i / n] == 0.0f) data[i] = 0.0f;
    });
}

// ---------------------------------------------------------------------------
// Registry: one module per kernel, in the order of PredictionKernel.

#define NORVANE_PRED_KERNEL(name, params)                                       \
    KernelText {                                                                \
        "kernels::jit::jit_prediction::" #name, #name, ".entry " #name params " .blockdim 256" \
    }

constexpr KernelText kTexts[kNumPredictionKernels] = {
    NORVANE_PRED_KERNEL(kernel_subtract_scalar, "(f32* out, f32* y, f32 mean_offset, i64 n)"),
    NORVANE_PRED_KERNEL(kernel_compute_mean_from_cross,
                        "(f32* mean, f32* cross, f32 mean_offset, i64 n_test)"),
    NORVANE_PRED_KERNEL(kernel_compute_lanczos_inv_root,
                        "(f32* s, f32* q, f32* t_inv_sqrt, i64 n, i64 r, i64 total)"),
    NORVANE_PRED_KERNEL(kernel_compute_love_variance,
                        "(f32* var, f32* V, f32* diag_test, i64 n_test, i64 rank)"),
    NORVANE_PRED_KERNEL(kernel_gather_row_tile,
                        "(f32* out, f32* v, i64 n, i64 num_cols, i64 train_start, "
                        "i64 tile_cols)"),
    NORVANE_PRED_KERNEL(kernel_add_inplace, "(f32* out, f32* add, i64 total)"),
    NORVANE_PRED_KERNEL(kernel_add_noise_term, "(f32* out, f32* v, i64 total, f32 noise)"),
    NORVANE_PRED_KERNEL(kernel_add_noise_vector_term,
                        "(f32* out, f32* v, f32* noise_vec, i64 n, i64 total)"),
    NORVANE_PRED_KERNEL(kernel_compute_exact_variance,
                        "(f32* var, f32* cross, f32* solve, f32* diag_test, i64 n_train, "
                        "i64 n_test)"),
    NORVANE_PRED_KERNEL(kernel_scatter_cross_block,
                        "(f32* out, f32* in, i64 n_train, i64 n_test, i64 train_offset, "
                        "i64 chunk_cols)"),
    NORVANE_PRED_KERNEL(kernel_clear_zero_norm_columns,
                        "(f32* data, f32* norms, i64 n, i64 num_cols)"),
};

#undef NORVANE_PRED_KERNEL

constexpr device::KernelFn kFns[kNumPredictionKernels] = {
    kernel_subtract_scalar,         kernel_compute_mean_from_cross,
    kernel_compute_lanczos_inv_root, kernel_compute_love_variance,
    kernel_gather_row_tile,         kernel_add_inplace,
    kernel_add_noise_term,          kernel_add_noise_vector_term,
    kernel_compute_exact_variance,  kernel_scatter_cross_block,
    kernel_clear_zero_norm_columns,
};

// Every kernel covers idx = blockIdx.x * 256 + threadIdx.x below `count`.
template <class... Args>
Status launch(GpuContext& ctx, PredictionKernel k, std::int64_t count, Args... args) {
    NORVANE_TRY(register_prediction_kernels());
    return launch_text(ctx, kernel_text(k), linear_shape(count, kThreadsPerBlock), args...);
}

}  // namespace

const KernelText& kernel_text(PredictionKernel kernel) {
    return kTexts[static_cast<std::size_t>(kernel)];
}

Status register_prediction_kernels() {
    static const Status registered = register_single_entry_modules(kTexts, kFns);
    return registered;
}

Status launch_subtract_scalar(GpuContext& ctx, float* out, const float* y, float mean_offset,
                              std::int64_t n) {
    return launch(ctx, PredictionKernel::subtract_scalar, n, out, y, mean_offset, n);
}

Status launch_compute_mean_from_cross(GpuContext& ctx, float* mean, const float* cross,
                                      float mean_offset, std::int64_t n_test) {
    return launch(ctx, PredictionKernel::compute_mean_from_cross, n_test, mean, cross,
                  mean_offset, n_test);
}

Status launch_compute_lanczos_inv_root(GpuContext& ctx, float* s, const float* q,
                                       const float* t_inv_sqrt, std::int64_t n,
                                       std::int64_t r) {
    const std::int64_t total = n * r;
    return launch(ctx, PredictionKernel::compute_lanczos_inv_root, total, s, q, t_inv_sqrt, n, r,
                  total);
}

Status launch_compute_love_variance(GpuContext& ctx, float* var, const float* v,
                                    const float* diag_test, std::int64_t n_test,
                                    std::int64_t rank) {
    return launch(ctx, PredictionKernel::compute_love_variance, n_test, var, v, diag_test, n_test,
                  rank);
}

Status launch_gather_row_tile(GpuContext& ctx, float* out, const float* v, std::int64_t n,
                              std::int64_t num_cols, std::int64_t train_start,
                              std::int64_t tile_cols) {
    return launch(ctx, PredictionKernel::gather_row_tile, tile_cols * num_cols, out, v, n,
                  num_cols, train_start, tile_cols);
}

Status launch_add_inplace(GpuContext& ctx, float* out, const float* add, std::int64_t total) {
    return launch(ctx, PredictionKernel::add_inplace, total, out, add, total);
}

Status launch_add_noise_term(GpuContext& ctx, float* out, const float* v, std::int64_t total,
                             float noise) {
    return launch(ctx, PredictionKernel::add_noise_term, total, out, v, total, noise);
}

Status launch_add_noise_vector_term(GpuContext& ctx, float* out, const float* v,
                                    const float* noise_vec, std::int64_t n,
                                    std::int64_t num_cols) {
    const std::int64_t total = n * num_cols;
    return launch(ctx, PredictionKernel::add_noise_vector_term, total, out, v, noise_vec, n,
                  total);
}

Status launch_compute_exact_variance(GpuContext& ctx, float* var, const float* cross,
                                     const float* solve, const float* diag_test,
                                     std::int64_t n_train, std::int64_t n_test) {
    return launch(ctx, PredictionKernel::compute_exact_variance, n_test, var, cross, solve,
                  diag_test, n_train, n_test);
}

Status launch_scatter_cross_block(GpuContext& ctx, float* out, const float* in,
                                  std::int64_t n_train, std::int64_t n_test,
                                  std::int64_t train_offset, std::int64_t chunk_cols) {
    return launch(ctx, PredictionKernel::scatter_cross_block, chunk_cols * n_test, out, in,
                  n_train, n_test, train_offset, chunk_cols);
}

Status launch_clear_zero_norm_columns(GpuContext& ctx, float* data, const float* norms,
                                      std::int64_t n, std::int64_t num_cols) {
    return launch(ctx, PredictionKernel::clear_zero_norm_columns, n * num_cols, data, norms, n,
                  num_cols);
}

}  // namespace norvane::kernels::jit::prediction_kernels
