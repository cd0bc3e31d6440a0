#include "kernels/cg_solver.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include "device/grid.h"
#include "kernels/kernel_args.h"

namespace norvane::kernels::cg_solver {

using detail::arg;
using device::LaunchShape;

namespace {

// ---------------------------------------------------------------------------
// Host execution helpers

// Rows per task when an element loop over one column is split across threads.
constexpr std::int64_t kRowChunk = 1 << 14;

// Number of global x indices that a launch covers (the block product formed in
// unsigned 64 bits, as on the device).
std::int64_t covered_x(const LaunchShape& s) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(s.grid.x) *
                                     static_cast<std::uint64_t>(s.block.x));
}

// Calls body(begin, end) on disjoint ranges that together hold every 1-D index
// below `bound` that the launch covers. Every element is independent, so the
// split does not change any result.
template <class Body>
void for_each_range_1d(const LaunchShape& s, std::int64_t bound, Body&& body) {
    const std::int64_t end = std::min(covered_x(s), bound);
    if (end <= 0) return;
    if (end < device::kParallelThreshold) {
        body(std::int64_t{0}, end);
        return;
    }
    const std::int64_t chunks = device::ceil_div(end, kRowChunk);
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < chunks; ++i)
        body(i * kRowChunk, std::min(end, (i + 1) * kRowChunk));
}

// 2-D launches of the update kernels: row from x (64-bit), column from y
// (formed in 32 bits and widened). Calls body(column, row_begin, row_end).
template <class Body>
void for_each_column_range_2d(const LaunchShape& s, std::int64_t rows, std::int64_t cols,
                              Body&& body) {
    const std::int64_t cover_y =
        static_cast<std::int64_t>(static_cast<std::int32_t>(s.grid.y * s.block.y));
    const std::int64_t r_end = std::min(covered_x(s), rows);
    const std::int64_t c_end = std::min(cover_y, cols);
    if (r_end <= 0 || c_end <= 0) return;
    const std::int64_t chunks = device::ceil_div(r_end, kRowChunk);
    const std::int64_t tasks = chunks * c_end;
#pragma omp parallel for schedule(static) if (r_end * c_end >= device::kParallelThreshold)
    for (std::int64_t t = 0; t < tasks; ++t) {
        const std::int64_t c = t / chunks, k = t % chunks;
        body(c, k * kRowChunk, std::min(r_end, (k + 1) * kRowChunk));
    }
}

// ---------------------------------------------------------------------------
// Inner loops

NORVANE_FMA_CLONES
void cg_update_rows(float a, const float* p, const float* ap, float* x, float* r,
                    std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
        const float pv = p[i], apv = ap[i];
        if (std::isnan(pv) || std::isnan(apv)) continue;
        x[i] = std::fma(a, pv, x[i]);
        r[i] = std::fma(-a, apv, r[i]);
    }
}

NORVANE_FMA_CLONES
void direction_rows(float b, float* p, const float* r, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
        const float old = p[i];
        p[i] = std::isnan(old) ? r[i] : std::fma(b, old, r[i]);
    }
}

// Per-thread partials of a block reduction for the lanes [lane0, lane0 + lanes)
// (lanes <= 32) of a block of `stride` threads: lane t accumulates a[k] * b[k]
// for k = t, t + stride, ... below n with a fused multiply-add, in increasing k.
NORVANE_FMA_CLONES
void strided_fma_partials(const float* a, const float* b, std::int64_t n, std::int64_t stride,
                          std::int64_t lane0, std::int64_t lanes, float* out) {
    float acc[32] = {};
    for (std::int64_t base = lane0; base < n; base += stride) {
        const std::int64_t m = std::min(lanes, n - base);
        for (std::int64_t l = 0; l < m; ++l) acc[l] = std::fma(a[base + l], b[base + l], acc[l]);
    }
    for (std::int64_t l = 0; l < lanes; ++l) out[l] = acc[l];
}

// As above with plain additions of in[k].
void strided_sum_partials(const float* in, std::int64_t n, std::int64_t stride, std::int64_t lane0,
                          std::int64_t lanes, float* out) {
    float acc[32] = {};
    for (std::int64_t base = lane0; base < n; base += stride) {
        const std::int64_t m = std::min(lanes, n - base);
        for (std::int64_t l = 0; l < m; ++l) acc[l] = acc[l] + in[base + l];
    }
    for (std::int64_t l = 0; l < lanes; ++l) out[l] = acc[l];
}

// Sum of one warp's lanes [32 w, 32 w + 32) of `partials` (lanes past the block are 0).
float warp_sum(const float* partials, std::int64_t block_threads, std::int64_t w) {
    std::array<float, 32> lanes{};
    for (std::int64_t l = 0; l < 32 && 32 * w + l < block_threads; ++l) lanes[l] = partials[32 * w + l];
    return device::warp_butterfly_sum(lanes);
}

// Column reduction shared by kernel_dot_batched and the residual norms: one
// block of block.x threads per column (blocks beyond num_cols do nothing),
// strided FMA partials, warp butterfly, eight-slot second stage.
void column_reduce(const LaunchShape& s, const float* a, const float* b, float* result,
                   std::int64_t n, std::int64_t num_cols) {
    const std::int64_t cols = std::min(s.grid.x, num_cols);
    const std::int64_t threads = s.block.x;
    if (cols <= 0 || threads <= 0) return;
    constexpr std::int64_t kSlots = 8;
    const std::int64_t warps = device::ceil_div(threads, 32);
    const std::int64_t used_warps = std::min(warps, kSlots);  // warps whose slot is read
    std::vector<float> partials(static_cast<std::size_t>(cols * warps * 32), 0.0f);
    const std::int64_t tasks = cols * used_warps;
    const bool parallel = std::max<std::int64_t>(n, 0) * cols >= device::kParallelThreshold;
#pragma omp parallel for schedule(static) if (parallel)
    for (std::int64_t t = 0; t < tasks; ++t) {
        const std::int64_t c = t / used_warps, w = t % used_warps;
        const std::int64_t lane0 = 32 * w, lanes = std::min<std::int64_t>(32, threads - lane0);
        strided_fma_partials(a + c * n, b + c * n, n, threads, lane0, lanes,
                             partials.data() + (c * warps + w) * 32);
    }
    for (std::int64_t c = 0; c < cols; ++c) {
        std::array<float, 32> slots{};
        for (std::int64_t w = 0; w < used_warps; ++w)
            slots[w] = warp_sum(partials.data() + c * warps * 32, threads, w);
        result[c] = device::warp_butterfly_sum(slots);
    }
}

// ---------------------------------------------------------------------------
// Kernels. Each computes what its whole launch grid computes.

void kernel_copy(const LaunchShape& s, void* const* args) {
    float* dst = arg<float*>(args, 0);
    const float* src = arg<const float*>(args, 1);
    const auto size = arg<std::int64_t>(args, 2);
    for_each_range_1d(s, size, [&](std::int64_t b, std::int64_t e) {
        std::memmove(dst + b, src + b, static_cast<std::size_t>(e - b) * sizeof(float));
    });
}

void kernel_init_cg_state(const LaunchShape& s, void* const* args) {
    float* x = arg<float*>(args, 0);
    float* r = arg<float*>(args, 1);
    const float* y = arg<const float*>(args, 2);
    const auto size = arg<std::int64_t>(args, 3);
    for_each_range_1d(s, size, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) {
            x[i] = 0.0f;
            r[i] = y[i];
        }
    });
}

void kernel_subtract_inplace(const LaunchShape& s, void* const* args) {
    float* a = arg<float*>(args, 0);
    const float* b = arg<const float*>(args, 1);
    const auto size = arg<std::int64_t>(args, 2);
    for_each_range_1d(s, size, [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t i = lo; i < hi; ++i) a[i] = a[i] - b[i];
    });
}

void kernel_fill_value(const LaunchShape& s, void* const* args) {
    float* dst = arg<float*>(args, 0);
    const auto size = arg<std::int64_t>(args, 1);
    const auto value = arg<float>(args, 2);
    for_each_range_1d(s, size, [&](std::int64_t b, std::int64_t e) {
        std::fill(dst + b, dst + e, value);
    });
}

void kernel_subtract_scalar(const LaunchShape& s, void* const* args) {
    float* out = arg<float*>(args, 0);
    const float* in = arg<const float*>(args, 1);
    const auto scalar = arg<float>(args, 2);
    const auto n = arg<std::int64_t>(args, 3);
    for_each_range_1d(s, n, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) out[i] = in[i] - scalar;
    });
}

void kernel_dot_batched(const LaunchShape& s, void* const* args) {
    const float* a = arg<const float*>(args, 0);
    const float* b = arg<const float*>(args, 1);
    float* result = arg<float*>(args, 2);
    const auto n = arg<std::int64_t>(args, 3);
    const auto num_cols = arg<std::int64_t>(args, 4);
    column_reduce(s, a, b, result, n, num_cols);
}

void kernel_compute_residual_norms_sq(const LaunchShape& s, void* const* args) {
    float* norms_sq = arg<float*>(args, 0);
    const float* r = arg<const float*>(args, 1);
    const auto n = arg<std::int64_t>(args, 2);
    const auto num_cols = arg<std::int64_t>(args, 3);
    column_reduce(s, r, r, norms_sq, n, num_cols);
}

void kernel_compute_alpha(const LaunchShape& s, void* const* args) {
    const float* rs_old = arg<const float*>(args, 0);
    const float* pap = arg<const float*>(args, 1);
    float* alpha = arg<float*>(args, 2);
    const auto num_cols = arg<std::int64_t>(args, 3);
    for_each_range_1d(s, num_cols, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t c = b; c < e; ++c) {
            const float d = pap[c], num = rs_old[c];
            alpha[c] = (d >= 1e-10f && !std::isnan(num)) ? num / d : 0.0f;
        }
    });
}

void kernel_cg_update(const LaunchShape& s, void* const* args) {
    const float* alpha = arg<const float*>(args, 0);
    const float* p = arg<const float*>(args, 1);
    const float* ap = arg<const float*>(args, 2);
    float* x = arg<float*>(args, 3);
    float* r = arg<float*>(args, 4);
    const auto n = arg<std::int64_t>(args, 5);
    const auto num_cols = arg<std::int64_t>(args, 6);
    for_each_column_range_2d(s, n, num_cols, [&](std::int64_t c, std::int64_t b, std::int64_t e) {
        const float a = alpha[c];
        if (a == 0.0f || std::isnan(a)) return;
        const std::int64_t o = c * n + b;
        cg_update_rows(a, p + o, ap + o, x + o, r + o, e - b);
    });
}

void kernel_beta_update(const LaunchShape& s, void* const* args) {
    float* rz_old = arg<float*>(args, 0);
    const float* rz_new = arg<const float*>(args, 1);
    float* beta = arg<float*>(args, 2);
    const auto num_cols = arg<std::int64_t>(args, 3);
    for_each_range_1d(s, num_cols, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t c = b; c < e; ++c) {
            const float old = rz_old[c], nw = rz_new[c];
            const float q = nw / (old + 1e-20f);
            beta[c] = (!std::isnan(nw) && old >= 1e-20f && q >= 0.0f) ? q : 0.0f;
            rz_old[c] = std::isnan(nw) ? 0.0f : nw;
        }
    });
}

void kernel_scale_update_direction(const LaunchShape& s, void* const* args) {
    const float* beta = arg<const float*>(args, 0);
    float* p = arg<float*>(args, 1);
    const float* r = arg<const float*>(args, 2);
    const auto n = arg<std::int64_t>(args, 3);
    const auto num_cols = arg<std::int64_t>(args, 4);
    for_each_column_range_2d(s, n, num_cols, [&](std::int64_t c, std::int64_t b, std::int64_t e) {
        const float bc = beta[c];
        const std::int64_t o = c * n + b;
        if (bc == 0.0f || std::isnan(bc))
            std::memmove(p + o, r + o, static_cast<std::size_t>(e - b) * sizeof(float));
        else
            direction_rows(bc, p + o, r + o, e - b);
    });
}

// The device square root is the approximate one with subnormals flushed to
// zero; here a subnormal input is flushed and the root correctly rounded.
float sqrt_ftz(float v) {
    if (std::fpclassify(v) == FP_SUBNORMAL) v = std::copysign(0.0f, v);
    return std::sqrt(v);
}

void kernel_compute_mean_residual(const LaunchShape&, void* const* args) {
    float* mean = arg<float*>(args, 0);
    const float* norms_sq = arg<const float*>(args, 1);
    const auto num_cols = arg<std::int64_t>(args, 2);
    if (num_cols < 1) {
        mean[0] = 0.0f;
        return;
    }
    float sum = 0.0f;
    for (std::int64_t c = 0; c < num_cols; ++c) sum = sum + sqrt_ftz(norms_sq[c]);
    mean[0] = sum / static_cast<float>(num_cols);
}

void kernel_sum_reduce(const LaunchShape& s, void* const* args) {
    float* out = arg<float*>(args, 0);
    const float* in = arg<const float*>(args, 1);
    const auto n = arg<std::int64_t>(args, 2);
    const std::int64_t threads = s.block.x;
    const std::int64_t warps = device::ceil_div(threads, 32);
    // The second stage reads ceil(threads / 32) slots (at most one per lane).
    const std::int64_t used_warps = std::min<std::int64_t>(warps, 32);
    std::vector<float> partials(static_cast<std::size_t>(used_warps * 32), 0.0f);
    for (std::int64_t w = 0; w < used_warps; ++w)
        strided_sum_partials(in, n, threads, 32 * w, std::min<std::int64_t>(32, threads - 32 * w),
                             partials.data() + 32 * w);
    std::array<float, 32> slots{};
    for (std::int64_t w = 0; w < used_warps; ++w) slots[w] = warp_sum(partials.data(), threads, w);
    out[0] = device::warp_butterfly_sum(slots);
}

void kernel_flag_nonfinite(const LaunchShape& s, void* const* args) {
    float* flags = arg<float*>(args, 0);
    const float* a = arg<const float*>(args, 1);
    const float* b = arg<const float*>(args, 2);
    const auto num_cols = arg<std::int64_t>(args, 3);
    for_each_range_1d(s, num_cols, [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t c = lo; c < hi; ++c)
            if (!std::isfinite(a[c]) || !std::isfinite(b[c])) flags[c] = 1.0f;
    });
}

// ---------------------------------------------------------------------------
// Module table: one device-code text and one entry per kernel.

#define NORVANE_CG_CODE(signature) \
    "// norvane kernels::cg_solver v1\nextern \"C\" __global__ void " signature ";\n"

constexpr KernelText kTexts[kNumCgKernels] = {
    {"kernels::cg_solver::kernel_copy", "kernel_copy",
     NORVANE_CG_CODE("kernel_copy(float* dst_ptr, const float* src_ptr, long long size)")},
    {"kernels::cg_solver::kernel_init_cg_state", "kernel_init_cg_state",
     NORVANE_CG_CODE("kernel_init_cg_state(float* x_ptr, float* r_ptr, const float* y_ptr, "
                     "long long size)")},
    {"kernels::cg_solver::kernel_subtract_inplace", "kernel_subtract_inplace",
     NORVANE_CG_CODE("kernel_subtract_inplace(float* a_ptr, const float* b_ptr, long long size)")},
    {"kernels::cg_solver::kernel_fill_value", "kernel_fill_value",
     NORVANE_CG_CODE("kernel_fill_value(float* dst_ptr, long long size, float value)")},
    {"kernels::cg_solver::kernel_subtract_scalar", "kernel_subtract_scalar",
     NORVANE_CG_CODE("kernel_subtract_scalar(float* out_ptr, const float* in_ptr, float scalar, "
                     "long long n)")},
    {"kernels::cg_solver::kernel_dot_batched", "kernel_dot_batched",
     NORVANE_CG_CODE("kernel_dot_batched(const float* a_ptr, const float* b_ptr, "
                     "float* result_ptr, long long n, long long num_cols)")},
    {"kernels::cg_solver::kernel_compute_residual_norms_sq", "kernel_compute_residual_norms_sq",
     NORVANE_CG_CODE("kernel_compute_residual_norms_sq(float* residual_norms_sq, const float* r, "
                     "long long n, long long num_cols)")},
    {"kernels::cg_solver::kernel_compute_alpha", "kernel_compute_alpha",
     NORVANE_CG_CODE("kernel_compute_alpha(const float* rs_old_ptr, const float* pap_ptr, "
                     "float* alpha_ptr, long long num_cols)")},
    {"kernels::cg_solver::kernel_cg_update", "kernel_cg_update",
     NORVANE_CG_CODE("kernel_cg_update(const float* alpha_ptr, const float* p_ptr, "
                     "const float* ap_ptr, float* x_ptr, float* r_ptr, long long n, "
                     "long long num_cols)")},
    {"kernels::cg_solver::kernel_beta_update", "kernel_beta_update",
     NORVANE_CG_CODE("kernel_beta_update(float* rz_old_ptr, const float* rz_new_ptr, "
                     "float* beta_ptr, long long num_cols)")},
    {"kernels::cg_solver::kernel_scale_update_direction", "kernel_scale_update_direction",
     NORVANE_CG_CODE("kernel_scale_update_direction(const float* beta_ptr, float* p_ptr, "
                     "const float* r_ptr, long long n, long long num_cols)")},
    {"kernels::cg_solver::kernel_compute_mean_residual", "kernel_compute_mean_residual",
     NORVANE_CG_CODE("kernel_compute_mean_residual(float* mean_residual, "
                     "const float* residual_norms_sq, long long num_cols)")},
    {"kernels::cg_solver::kernel_sum_reduce", "kernel_sum_reduce",
     NORVANE_CG_CODE("kernel_sum_reduce(float* out_ptr, const float* in_ptr, long long n)")},
    {"kernels::cg_solver::kernel_flag_nonfinite", "kernel_flag_nonfinite",
     NORVANE_CG_CODE("kernel_flag_nonfinite(float* flags_ptr, const float* a_ptr, "
                     "const float* b_ptr, long long num_cols)")},
};

#undef NORVANE_CG_CODE

constexpr device::KernelFn kFns[kNumCgKernels] = {
    kernel_copy,
    kernel_init_cg_state,
    kernel_subtract_inplace,
    kernel_fill_value,
    kernel_subtract_scalar,
    kernel_dot_batched,
    kernel_compute_residual_norms_sq,
    kernel_compute_alpha,
    kernel_cg_update,
    kernel_beta_update,
    kernel_scale_update_direction,
    kernel_compute_mean_residual,
    kernel_sum_reduce,
    kernel_flag_nonfinite,
};

}  // namespace

const KernelText& kernel_text(CgKernel kernel) { return kTexts[static_cast<int>(kernel)]; }

Status register_cg_kernels() {
    static const Status registered = register_single_entry_modules(kTexts, kFns);
    return registered;
}

Status launch_copy(device::GpuContext& ctx, float* dst, const float* src, std::int64_t size) {
    return launch_with_shape(ctx, CgKernel::copy, linear_shape(size), dst, src, size);
}

Status launch_init_cg_state(device::GpuContext& ctx, float* x, float* r, const float* y,
                            std::int64_t size) {
    return launch_with_shape(ctx, CgKernel::init_cg_state, linear_shape(size), x, r, y, size);
}

Status launch_subtract_inplace(device::GpuContext& ctx, float* a, const float* b,
                               std::int64_t size) {
    return launch_with_shape(ctx, CgKernel::subtract_inplace, linear_shape(size), a, b, size);
}

Status launch_fill_value(device::GpuContext& ctx, float* dst, std::int64_t size, float value) {
    return launch_with_shape(ctx, CgKernel::fill_value, linear_shape(size), dst, size, value);
}

Status launch_subtract_scalar(device::GpuContext& ctx, float* out, const float* in, float scalar,
                              std::int64_t n) {
    return launch_with_shape(ctx, CgKernel::subtract_scalar, linear_shape(n), out, in, scalar, n);
}

Status launch_dot_batched(device::GpuContext& ctx, const float* a, const float* b, float* result,
                          std::int64_t n, std::int64_t num_cols) {
    return launch_with_shape(ctx, CgKernel::dot_batched, block_shape(num_cols, 256), a, b, result,
                             n, num_cols);
}

Status launch_compute_residual_norms_sq(device::GpuContext& ctx, float* norms_sq, const float* r,
                                        std::int64_t n, std::int64_t num_cols) {
    return launch_with_shape(ctx, CgKernel::compute_residual_norms_sq, block_shape(num_cols, 256),
                             norms_sq, r, n, num_cols);
}

Status launch_compute_alpha(device::GpuContext& ctx, const float* rs_old, const float* pap,
                            float* alpha, std::int64_t num_cols) {
    return launch_with_shape(ctx, CgKernel::compute_alpha, linear_shape(num_cols), rs_old, pap,
                             alpha, num_cols);
}

Status launch_cg_update(device::GpuContext& ctx, const float* alpha, const float* p,
                        const float* ap, float* x, float* r, std::int64_t n,
                        std::int64_t num_cols) {
    return launch_with_shape(ctx, CgKernel::cg_update, tile_shape(n, num_cols), alpha, p, ap, x, r,
                             n, num_cols);
}

Status launch_beta_update(device::GpuContext& ctx, float* rz_old, const float* rz_new,
                          float* beta, std::int64_t num_cols) {
    return launch_with_shape(ctx, CgKernel::beta_update, linear_shape(num_cols, 32), rz_old,
                             rz_new, beta, num_cols);
}

Status launch_scale_update_direction(device::GpuContext& ctx, const float* beta, float* p,
                                     const float* r, std::int64_t n, std::int64_t num_cols) {
    return launch_with_shape(ctx, CgKernel::scale_update_direction, tile_shape(n, num_cols), beta,
                             p, r, n, num_cols);
}

Status launch_compute_mean_residual(device::GpuContext& ctx, float* mean, const float* norms_sq,
                                    std::int64_t num_cols) {
    return launch_with_shape(ctx, CgKernel::compute_mean_residual, block_shape(1, 1), mean,
                             norms_sq, num_cols);
}

Status launch_sum_reduce(device::GpuContext& ctx, float* out, const float* in, std::int64_t n) {
    return launch_with_shape(ctx, CgKernel::sum_reduce, block_shape(1, 256, 32), out, in, n);
}

Status launch_flag_nonfinite(device::GpuContext& ctx, float* flags, const float* a,
                             const float* b, std::int64_t num_cols) {
    return launch_with_shape(ctx, CgKernel::flag_nonfinite, linear_shape(num_cols), flags, a, b,
                             num_cols);
}

}  // namespace norvane::kernels::cg_solver
