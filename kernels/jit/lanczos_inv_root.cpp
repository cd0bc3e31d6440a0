#include "kernels/jit/lanczos_inv_root.h"

#include "kernels/jit/prediction_kernels.h"
#include "kernels/kernel_args.h"
#include "kernels/native_numerics.h"

namespace norvane::kernels::jit::lanczos_detail {

void start_vector(std::int64_t n, std::int64_t r, float* q0) {
    // Unsigned 64-bit arithmetic with wrap-around throughout.
    const std::uint64_t seed =
        (static_cast<std::uint64_t>(r) * 0xBF58476D1CE4E5B9ULL) ^ 0xC0FFEE1234567890ULL;
    for (std::int64_t i = 0; i < n; ++i) {
        std::uint64_t x = (static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ULL) ^ seed;
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        const std::uint64_t z = x * 0x2545F4914F6CDD1DULL;
        q0[i] = ((z >> 17) & 1ULL) ? 1.0f : -1.0f;
    }
    const float norm = std::sqrt(fused_dot(q0, q0, n));
    for (std::int64_t i = 0; i < n; ++i) q0[i] = q0[i] / norm;
}

NORVANE_FMA_CLONES
void subtract_scaled(float c, const float* v, float* w, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) w[i] = std::fma(-c, v[i], w[i]);
}

void reorthogonalise_pass(const float* q, std::int64_t n, std::int64_t num_columns, float* w) {
    for (std::int64_t k = 0; k < num_columns; ++k) {
        const float* qk = q + k * n;
        subtract_scaled(fused_dot(qk, w, n), qk, w, n);
    }
}

float orthogonalise(const float* q, std::int64_t n, std::int64_t num_columns, float* w) {
    const float before = std::sqrt(fused_dot(w, w, n));
    reorthogonalise_pass(q, n, num_columns, w);
    const float after = std::sqrt(fused_dot(w, w, n));
    if (!(after < 0.70710678f * before)) return after;
    reorthogonalise_pass(q, n, num_columns, w);
    return std::sqrt(fused_dot(w, w, n));
}

Result<std::vector<float>> tridiagonal_inv_sqrt(const std::vector<float>& alpha,
                                                const std::vector<float>& beta, std::int64_t r) {
    const auto ur = static_cast<std::size_t>(r > 0 ? r : 0);
    std::vector<float> lambda(ur), z(ur * ur), w(ur * ur), t(ur * ur, 0.0f);
    if (ur == 0) return t;
    // A NaN or infinity from the products has no eigen-decomposition: it
    // reaches the root as NaN rather than as a floored stand-in.
    const auto finite = [](float v) { return std::isfinite(v); };
    if (!std::all_of(alpha.begin(), alpha.end(), finite) ||
        !std::all_of(beta.begin(), beta.end(), finite)) {
        std::fill(t.begin(), t.end(), std::numeric_limits<float>::quiet_NaN());
        return t;
    }
    native_numerics::tridiagonal_eigh_native(alpha.data(), beta.data(), r, lambda.data(), z.data());

    float largest = 1e-10f;
    for (float l : lambda)
        if (l > largest) largest = l;  // NaN never raises it
    const float floor = 1e-6f * largest;

    for (std::size_t k = 0; k < ur; ++k) {
        // A NaN eigenvalue is floored as well, so the floor itself never yields inf or NaN.
        const float lam = lambda[k] > floor ? lambda[k] : floor;
        const float inv_sqrt = 1.0f / std::sqrt(lam);
        for (std::size_t a = 0; a < ur; ++a) w[a * ur + k] = z[a * ur + k] * inv_sqrt;
    }
    for (std::size_t a = 0; a < ur; ++a) {
        NORVANE_TRY(interrupt_check::check_interrupt());
        for (std::size_t b = 0; b < ur; ++b) t[a * ur + b] = fused_dot(&w[a * ur], &z[b * ur], r);
    }
    return t;
}

Result<device::HostStagingBuffer<float>> form_root(device::GpuContext& ctx,
                                                   const device::HostStagingBuffer<float>& q,
                                                   const std::vector<float>& t_inv_sqrt,
                                                   std::int64_t n, std::int64_t r) {
    const auto total = static_cast<std::size_t>(n > 0 && r > 0 ? n * r : 0);
    const auto rr = t_inv_sqrt.size();
    NORVANE_ASSIGN_OR_RETURN(auto d_q, ctx.alloc<float>(total));
    NORVANE_ASSIGN_OR_RETURN(auto t_host, ctx.alloc_host<float>(rr));
    NORVANE_ASSIGN_OR_RETURN(auto d_t, ctx.alloc<float>(rr));
    NORVANE_ASSIGN_OR_RETURN(auto d_s, ctx.alloc<float>(total));
    std::copy(t_inv_sqrt.begin(), t_inv_sqrt.end(), t_host.data());
    NORVANE_TRY(ctx.copy_to_device(d_q.data(), q.data(), total));
    NORVANE_TRY(ctx.copy_to_device(d_t.data(), t_host.data(), rr));
    NORVANE_TRY(ctx.synchronize());
    NORVANE_TRY(prediction_kernels::launch_compute_lanczos_inv_root(ctx, d_s.data(), d_q.data(),
                                                                    d_t.data(), n, r));
    NORVANE_ASSIGN_OR_RETURN(auto s, ctx.alloc_host<float>(total));
    NORVANE_TRY(ctx.copy_to_host(s.data(), d_s.data(), total));
    NORVANE_TRY(ctx.synchronize());
    return s;
}

}  // namespace norvane::kernels::jit::lanczos_detail
