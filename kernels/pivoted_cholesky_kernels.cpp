#include "kernels/pivoted_cholesky_kernels.h"

#include <array>
#include <cmath>

#include "device/grid.h"
#include "kernels/kernel_args.h"
#include "kernels/launch_util.h"

namespace norvane::kernels::pivoted_cholesky {
namespace {

using device::ceil_div;
using device::Dim3;
using device::LaunchShape;
using detail::arg;

// ---- factorisation ---------------------------------------------------------

void kernel_fill_diag(const LaunchShape& s, void* const* a) {
    float* diag = arg<float*>(a, 0);
    const auto n = arg<std::int64_t>(a, 1);
    const float value = arg<float>(a, 2);
    device::for_each_index_1d(s, n, [&](std::int64_t i) { diag[i] = value; });
}

struct BestPair {
    float value;
    float index;  // -1.0 when no point was taken
};

// Whether `other` replaces `own`: larger value, or equal value with a valid
// lower index (so ties go to the lowest index).
bool prefer_other(const BestPair& own, const BestPair& other) {
    if (other.value > own.value) return true;
    return other.value == own.value && other.index >= 0.0f &&
           (own.index < 0.0f || own.index > other.index);
}

void kernel_select_pivot(const LaunchShape& s, void* const* a) {
    const float* diag = arg<const float*>(a, 0);
    const float* mask = arg<const float*>(a, 1);
    float* result = arg<float*>(a, 2);
    const auto n = arg<std::int64_t>(a, 3);
    const std::int64_t threads = std::min<std::int64_t>(s.block.x, 256);
    const int warps = detail::warps_of(threads);

    std::array<BestPair, 256> pairs;
    std::array<float, 256> sums{};
    pairs.fill({-1e30f, -1.0f});
    for (std::int64_t t = 0; t < threads; ++t) {
        float best_value = -1e30f;
        std::int64_t best_index = -1;
        float sum = 0.0f;
        for (std::int64_t i = t; i < n; i += threads) {
            if (!(mask[i] > 0.5f)) continue;
            const float d = diag[i];
            if (d > best_value || (d == best_value && (best_index < 0 || best_index > i))) {
                best_value = d;
                best_index = i;
            }
            sum += std::fabs(d);
        }
        pairs[t] = {best_value, static_cast<float>(best_index)};
        sums[t] = sum;
    }

    BestPair block_best{-1e30f, -1.0f};
    float block_sum = 0.0f;
    for (int w = 0; w < warps; ++w) {
        std::array<float, 32> lanes;
        for (int l = 0; l < 32; ++l) lanes[l] = sums[w * 32 + l];
        const float warp_sum = device::warp_butterfly_sum(lanes);
        BestPair* p = &pairs[w * 32];
        for (int d = 16; d >= 1; d >>= 1)
            for (int l = 0; l < d; ++l)
                if (prefer_other(p[l], p[l + d])) p[l] = p[l + d];
        if (w == 0) {
            block_best = p[0];
            block_sum = warp_sum;
        } else {
            if (prefer_other(block_best, p[0])) block_best = p[0];
            block_sum += warp_sum;
        }
    }
    result[0] = block_best.index;
    result[1] = block_best.value;
    result[2] = block_sum;
}

void kernel_set_scalar_at(const LaunchShape&, void* const* a) {
    float* ptr = arg<float*>(a, 0);
    ptr[arg<std::int64_t>(a, 1)] = arg<float>(a, 2);
}

void kernel_set_unit_vector(const LaunchShape& s, void* const* a) {
    float* e = arg<float*>(a, 0);
    const auto n = arg<std::int64_t>(a, 1);
    const auto pivot = arg<std::int64_t>(a, 2);
    device::for_each_index_1d(s, n, [&](std::int64_t i) { e[i] = i == pivot ? 1.0f : 0.0f; });
}

void kernel_subtract_element_at(const LaunchShape&, void* const* a) {
    float* ptr = arg<float*>(a, 0);
    const auto idx = arg<std::int64_t>(a, 1);
    const float* values = arg<const float*>(a, 2);
    ptr[idx] -= values[idx];
}

void kernel_subtract_scalar_at(const LaunchShape&, void* const* a) {
    float* ptr = arg<float*>(a, 0);
    ptr[arg<std::int64_t>(a, 1)] -= arg<float>(a, 2);
}

void kernel_store_scaled_column(const LaunchShape& s, void* const* a) {
    float* L = arg<float*>(a, 0);
    const float* Kv = arg<const float*>(a, 1);
    const float scale = arg<float>(a, 2);
    const auto n = arg<std::int64_t>(a, 3);
    const auto col = arg<std::int64_t>(a, 4);
    device::for_each_index_1d(s, n, [&](std::int64_t i) { L[col * n + i] = scale * Kv[i]; });
}

void kernel_gather_pivot_row(const LaunchShape& s, void* const* a) {
    float* out = arg<float*>(a, 0);
    const float* L = arg<const float*>(a, 1);
    const auto pivot = arg<std::int64_t>(a, 2);
    const auto n = arg<std::int64_t>(a, 3);
    const auto num_coeffs = arg<std::int64_t>(a, 4);
    device::for_each_index_1d(s, num_coeffs, [&](std::int64_t j) { out[j] = L[j * n + pivot]; });
}

void kernel_subtract_previous_columns(const LaunchShape& s, void* const* a) {
    float* L = arg<float*>(a, 0);
    const float* coeffs = arg<const float*>(a, 1);
    const auto n = arg<std::int64_t>(a, 2);
    const auto m = arg<std::int64_t>(a, 3);
    const auto num_prev = arg<std::int64_t>(a, 4);
    device::for_each_index_1d(s, n, [&](std::int64_t i) {
        float acc = 0.0f;
        for (std::int64_t j = 0; j < num_prev; ++j) acc = std::fma(coeffs[j], L[j * n + i], acc);
        L[m * n + i] -= acc;
    });
}

void kernel_scale_column_inplace(const LaunchShape& s, void* const* a) {
    float* L = arg<float*>(a, 0);
    const auto n = arg<std::int64_t>(a, 1);
    const auto col = arg<std::int64_t>(a, 2);
    const float scale = arg<float>(a, 3);
    device::for_each_index_1d(s, n, [&](std::int64_t i) { L[col * n + i] *= scale; });
}

void kernel_update_residual_diag(const LaunchShape& s, void* const* a) {
    float* diag = arg<float*>(a, 0);
    const float* L = arg<const float*>(a, 1);
    const float* mask = arg<const float*>(a, 2);
    const auto n = arg<std::int64_t>(a, 3);
    const auto col = arg<std::int64_t>(a, 4);
    device::for_each_index_1d(s, n, [&](std::int64_t i) {
        if (mask[i] > 0.5f) {
            const float l = L[col * n + i];
            diag[i] = std::fma(-l, l, diag[i]);
        }
    });
}

// ---- capacitance -----------------------------------------------------------

// One block per entry b of the rank x rank matrix, a = b / rank, c = b % rank.
template <class Term, class Finish>
void capacitance_blocks(const LaunchShape& s, float* M, std::int64_t n, std::int64_t rank,
                        Term&& term, Finish&& finish) {
    const std::int64_t blocks = std::min(s.grid.x, rank * rank);
    const std::int64_t threads = s.block.x;
    const int slots = detail::warps_of(std::min<std::int64_t>(threads, 256));
#pragma omp parallel for schedule(dynamic, 4) if (blocks * n >= device::kParallelThreshold)
    for (std::int64_t b = 0; b < blocks; ++b) {
        const std::int64_t r = b / rank;
        const std::int64_t c = b % rank;
        const float sum = detail::block_strided_sum(
            threads, n, slots, [&](float acc, std::int64_t k) { return term(acc, r, c, k); });
        M[b] = finish(sum, r == c);
    }
}

void kernel_build_capacitance(const LaunchShape& s, void* const* a) {
    float* M = arg<float*>(a, 0);
    const float* L = arg<const float*>(a, 1);
    const auto n = arg<std::int64_t>(a, 2);
    const auto rank = arg<std::int64_t>(a, 3);
    const float inv_noise = arg<float>(a, 4);
    capacitance_blocks(
        s, M, n, rank,
        [&](float acc, std::int64_t r, std::int64_t c, std::int64_t k) {
            return std::fma(L[r * n + k], L[c * n + k], acc);
        },
        [&](float sum, bool on_diag) {
            return on_diag ? std::fma(inv_noise, sum, 1.0f) : inv_noise * sum;
        });
}

void kernel_build_capacitance_vector(const LaunchShape& s, void* const* a) {
    float* M = arg<float*>(a, 0);
    const float* L = arg<const float*>(a, 1);
    const float* noise = arg<const float*>(a, 2);
    const auto n = arg<std::int64_t>(a, 3);
    const auto rank = arg<std::int64_t>(a, 4);
    capacitance_blocks(
        s, M, n, rank,
        [&](float acc, std::int64_t r, std::int64_t c, std::int64_t k) {
            const float prod = L[r * n + k] * L[c * n + k];
            return acc + prod / noise[k];
        },
        [](float sum, bool on_diag) { return on_diag ? sum + 1.0f : sum; });
}

// ---- Woodbury application -------------------------------------------------

// The noise inverse applied to x at row r: a scalar argument is the factor
// itself (the noise inverse, or any scale: a product), a vector argument holds
// the per-row noise (a quotient).
float apply_inv_noise(float inv_noise, float x, std::int64_t) { return inv_noise * x; }
float apply_inv_noise(const float* noise, float x, std::int64_t r) { return x / noise[r]; }

// out = N^-1 in over an n x cols block, or N^-1 (v - z) with minus_z:
// arguments (out, in | v, [z,] noise, n, cols), Noise float or const float*.
template <class Noise, bool minus_z>
void kernel_inv_noise_block(const LaunchShape& s, void* const* a) {
    constexpr int k = minus_z ? 1 : 0;
    float* out = arg<float*>(a, 0);
    const float* v = arg<const float*>(a, 1);
    const float* z = minus_z ? arg<const float*>(a, 2) : nullptr;
    const auto noise = arg<Noise>(a, 2 + k);
    const auto n = arg<std::int64_t>(a, 3 + k);
    const auto cols = arg<std::int64_t>(a, 4 + k);
    device::for_each_index_2d(s, n, cols, [&](std::int64_t r, std::int64_t c) {
        const std::int64_t i = c * n + r;
        out[i] = apply_inv_noise(noise, minus_z ? v[i] - z[i] : v[i], r);
    });
}

void kernel_small_matmul(const LaunchShape& s, void* const* a) {
    float* out = arg<float*>(a, 0);
    const float* A = arg<const float*>(a, 1);
    const float* w = arg<const float*>(a, 2);
    const auto rank = arg<std::int64_t>(a, 3);
    const auto cols = arg<std::int64_t>(a, 4);
    device::for_each_index_2d(s, rank, cols, [&](std::int64_t r, std::int64_t c) {
        float acc = 0.0f;
        for (std::int64_t k = 0; k < rank; ++k) acc = std::fma(A[r * rank + k], w[c * rank + k], acc);
        out[c * rank + r] = acc;
    });
}

// ---- sampler ---------------------------------------------------------------

void kernel_fill_standard_normal(const LaunchShape& s, void* const* a) {
    float* out = arg<float*>(a, 0);
    const auto n = arg<std::int64_t>(a, 1);
    const auto seed = arg<std::uint64_t>(a, 2);
    device::for_each_index_1d(s, n, [&](std::int64_t i) {
        out[i] = standard_normal_draw(seed, static_cast<std::uint64_t>(i));
    });
}

// out = sqrt(noise[r]) * sample over an n x cols block, or added to out with
// accumulate; arguments (out, sample, noise, n, cols).
template <bool accumulate>
void kernel_sqrt_noise_sample(const LaunchShape& s, void* const* a) {
    float* out = arg<float*>(a, 0);
    const float* sample = arg<const float*>(a, 1);
    const float* noise = arg<const float*>(a, 2);
    const auto n = arg<std::int64_t>(a, 3);
    const auto cols = arg<std::int64_t>(a, 4);
    device::for_each_index_2d(s, n, cols, [&](std::int64_t r, std::int64_t c) {
        const std::int64_t i = c * n + r;
        out[i] = accumulate ? std::fma(fast_sqrtf(noise[r]), sample[i], out[i])
                            : fast_sqrtf(noise[r]) * sample[i];
    });
}

void kernel_axpy(const LaunchShape& s, void* const* a) {
    float* y = arg<float*>(a, 0);
    const float* x = arg<const float*>(a, 1);
    const float alpha = arg<float>(a, 2);
    const auto size = arg<std::int64_t>(a, 3);
    device::for_each_index_1d(s, size, [&](std::int64_t i) { y[i] = std::fma(alpha, x[i], y[i]); });
}

// ---- column normalisation ------------------------------------------------

void kernel_normalize_columns(const LaunchShape& s, void* const* a) {
    float* data = arg<float*>(a, 0);
    float* norms = arg<float*>(a, 1);
    const auto n = arg<std::int64_t>(a, 2);
    const auto cols = arg<std::int64_t>(a, 3);
    const std::int64_t blocks = std::min(s.grid.x, cols);
    const std::int64_t threads = s.block.x;
    const int slots = detail::warps_of(std::min<std::int64_t>(threads, 256));
#pragma omp parallel for schedule(static) if (blocks * n >= device::kParallelThreshold)
    for (std::int64_t c = 0; c < blocks; ++c) {
        float* col = data + c * n;
        const float total = detail::block_strided_sum(
            threads, n, slots, [&](float acc, std::int64_t k) { return std::fma(col[k], col[k], acc); });
        const float norm = fast_sqrtf(total);
        norms[c] = norm;
        for (std::int64_t k = 0; k < n; ++k) col[k] = col[k] / norm;
    }
}

constexpr device::KernelEntry kEntries[] = {
    {"kernel_fill_diag", kernel_fill_diag},
    {"kernel_select_pivot", kernel_select_pivot},
    {"kernel_set_scalar_at", kernel_set_scalar_at},
    {"kernel_set_unit_vector", kernel_set_unit_vector},
    {"kernel_subtract_element_at", kernel_subtract_element_at},
    {"kernel_subtract_scalar_at", kernel_subtract_scalar_at},
    {"kernel_store_scaled_column", kernel_store_scaled_column},
    {"kernel_gather_pivot_row", kernel_gather_pivot_row},
    {"kernel_subtract_previous_columns", kernel_subtract_previous_columns},
    {"kernel_scale_column_inplace", kernel_scale_column_inplace},
    {"kernel_update_residual_diag", kernel_update_residual_diag},
    {"kernel_build_capacitance", kernel_build_capacitance},
    {"kernel_build_capacitance_vector", kernel_build_capacitance_vector},
    {"kernel_divide_by_noise_vector", kernel_inv_noise_block<const float*, false>},
    {"kernel_scale_block", kernel_inv_noise_block<float, false>},
    {"kernel_small_matmul", kernel_small_matmul},
    {"kernel_woodbury_combine", kernel_inv_noise_block<float, true>},
    {"kernel_woodbury_combine_vector", kernel_inv_noise_block<const float*, true>},
    {"kernel_fill_standard_normal", kernel_fill_standard_normal},
    {"kernel_sqrt_noise_sample", kernel_sqrt_noise_sample<false>},
    {"kernel_add_sqrt_noise_sample", kernel_sqrt_noise_sample<true>},
    {"kernel_axpy", kernel_axpy},
    {"kernel_normalize_columns", kernel_normalize_columns},
};

// The module's code text: part of the lookup key, so a changed kernel set gets
// a new text.
constexpr std::string_view kModuleCode = "norvane host kernels: pivoted_cholesky v1";

template <class... Args>
Status launch(GpuContext& ctx, std::string_view entry, const LaunchShape& shape, Args... args) {
    NORVANE_TRY(register_pivoted_cholesky_kernels());
    return ctx.launch_kernel(kModuleId, entry, kModuleCode, shape, args...);
}

}  // namespace

Status register_pivoted_cholesky_kernels() {
    static const Status registered = device::register_kernel_module(
        device::KernelModule{kModuleId, kModuleCode, kEntries});
    return registered;
}

Status launch_fill_diag(GpuContext& ctx, float* diag, std::int64_t n, float value) {
    return launch(ctx, "kernel_fill_diag", linear_shape(n), diag, n, value);
}
Status launch_select_pivot(GpuContext& ctx, const float* diag, const float* mask, float* result,
                           std::int64_t n) {
    return launch(ctx, "kernel_select_pivot", block_shape(1, 256), diag, mask, result, n);
}
Status launch_set_scalar_at(GpuContext& ctx, float* ptr, std::int64_t idx, float value) {
    return launch(ctx, "kernel_set_scalar_at", block_shape(1, 1), ptr, idx, value);
}
Status launch_set_unit_vector(GpuContext& ctx, float* e, std::int64_t n, std::int64_t pivot) {
    return launch(ctx, "kernel_set_unit_vector", linear_shape(n), e, n, pivot);
}
Status launch_subtract_element_at(GpuContext& ctx, float* ptr, std::int64_t idx,
                                  const float* values) {
    return launch(ctx, "kernel_subtract_element_at", block_shape(1, 1), ptr, idx, values);
}
Status launch_subtract_scalar_at(GpuContext& ctx, float* ptr, std::int64_t idx, float value) {
    return launch(ctx, "kernel_subtract_scalar_at", block_shape(1, 1), ptr, idx, value);
}
Status launch_store_scaled_column(GpuContext& ctx, float* L, const float* Kv, float scale,
                                  std::int64_t n, std::int64_t col) {
    return launch(ctx, "kernel_store_scaled_column", linear_shape(n), L, Kv, scale, n, col);
}
Status launch_gather_pivot_row(GpuContext& ctx, float* out, const float* L, std::int64_t pivot,
                               std::int64_t n, std::int64_t num_coeffs) {
    return launch(ctx, "kernel_gather_pivot_row", linear_shape(num_coeffs), out, L, pivot, n,
                  num_coeffs);
}
Status launch_subtract_previous_columns(GpuContext& ctx, float* L, const float* coeffs,
                                        std::int64_t n, std::int64_t m) {
    return launch(ctx, "kernel_subtract_previous_columns", linear_shape(n), L, coeffs, n, m, m);
}
Status launch_scale_column_inplace(GpuContext& ctx, float* L, std::int64_t n, std::int64_t col,
                                   float scale) {
    return launch(ctx, "kernel_scale_column_inplace", linear_shape(n), L, n, col, scale);
}
Status launch_update_residual_diag(GpuContext& ctx, float* diag, const float* L,
                                   const float* mask, std::int64_t n, std::int64_t col) {
    return launch(ctx, "kernel_update_residual_diag", linear_shape(n), diag, L, mask, n, col);
}

Status launch_build_capacitance(GpuContext& ctx, float* M, const float* L, std::int64_t n,
                                std::int64_t rank, float inv_noise) {
    return launch(ctx, "kernel_build_capacitance", block_shape(rank * rank, 256, 32), M, L, n, rank,
                  inv_noise);
}
Status launch_build_capacitance_vector(GpuContext& ctx, float* M, const float* L,
                                       const float* noise, std::int64_t n, std::int64_t rank) {
    return launch(ctx, "kernel_build_capacitance_vector", block_shape(rank * rank, 256, 32), M,
                  L, noise, n, rank);
}

Status launch_divide_by_noise_vector(GpuContext& ctx, float* out, const float* in,
                                     const float* noise, std::int64_t n, std::int64_t num_cols) {
    return launch(ctx, "kernel_divide_by_noise_vector", tile_shape(n, num_cols), out, in, noise, n,
                  num_cols);
}
Status launch_scale_block(GpuContext& ctx, float* out, const float* in, float scale,
                          std::int64_t n, std::int64_t num_cols) {
    return launch(ctx, "kernel_scale_block", tile_shape(n, num_cols), out, in, scale, n, num_cols);
}
Status launch_small_matmul(GpuContext& ctx, float* out, const float* A, const float* w,
                           std::int64_t rank, std::int64_t num_cols) {
    return launch(ctx, "kernel_small_matmul", tile_shape(rank, num_cols), out, A, w, rank,
                  num_cols);
}
Status launch_woodbury_combine(GpuContext& ctx, float* out, const float* v, const float* z,
                               float noise_inv, std::int64_t n, std::int64_t num_cols) {
    return launch(ctx, "kernel_woodbury_combine", tile_shape(n, num_cols), out, v, z, noise_inv, n,
                  num_cols);
}
Status launch_woodbury_combine_vector(GpuContext& ctx, float* out, const float* v,
                                      const float* z, const float* noise, std::int64_t n,
                                      std::int64_t num_cols) {
    return launch(ctx, "kernel_woodbury_combine_vector", tile_shape(n, num_cols), out, v, z, noise,
                  n, num_cols);
}

Status launch_fill_standard_normal(GpuContext& ctx, float* out, std::int64_t n,
                                   std::uint64_t seed) {
    return launch(ctx, "kernel_fill_standard_normal", linear_shape(n), out, n, seed);
}
Status launch_sqrt_noise_sample(GpuContext& ctx, float* out, const float* sample,
                                const float* noise, std::int64_t n, std::int64_t num_cols) {
    const LaunchShape shape{Dim3{ceil_div(n, 256), num_cols}, Dim3{256, 1}, 0};
    return launch(ctx, "kernel_sqrt_noise_sample", shape, out, sample, noise, n, num_cols);
}
Status launch_add_sqrt_noise_sample(GpuContext& ctx, float* out, const float* sample,
                                    const float* noise, std::int64_t n, std::int64_t num_cols) {
    const LaunchShape shape{Dim3{ceil_div(n, 256), num_cols}, Dim3{256, 1}, 0};
    return launch(ctx, "kernel_add_sqrt_noise_sample", shape, out, sample, noise, n, num_cols);
}
Status launch_axpy(GpuContext& ctx, float* y, const float* x, float alpha, std::int64_t size) {
    return launch(ctx, "kernel_axpy", linear_shape(size), y, x, alpha, size);
}

Status launch_normalize_columns(GpuContext& ctx, float* data, float* norms, std::int64_t n,
                                std::int64_t num_cols) {
    return launch(ctx, "kernel_normalize_columns", block_shape(num_cols, 256, 32), data, norms, n,
                  num_cols);
}

}  // namespace norvane::kernels::pivoted_cholesky
