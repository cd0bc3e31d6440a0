// An ErasedJITProvider over an RBF object of the reference front end, for
// tests and benchmarks: the same routine table a front-end mapping would hand
// over, built from the library's entry points directly.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "device/context.h"
#include "device/status.h"
#include "frontend/reference_frontend.h"
#include "kernels/jit/erased_provider.h"

namespace norvane::testing_support {

// Every routine of reference object `handle` (n points, num_params
// hyperparameters). The fused-route flags stay off: each caller declares the
// routes its provider offers.
inline kernels::jit::ErasedJITProviderParts reference_parts(std::int64_t handle, std::int64_t n,
                                                            std::int64_t num_params) {
    kernels::jit::ErasedJITProviderParts parts;
    parts.provider_ptr = handle;
    parts.n = n;
    parts.x_ptr = const_cast<float*>(norvane_ref_x_ptr(handle));
    parts.num_gradient_params = num_params;
    parts.forward_matvec = norvane_ref_forward_matvec;
    parts.gradient_matvec = norvane_ref_gradient_matvec;
    parts.fused_gradient_matvec = norvane_ref_fused_gradient_matvec;
    parts.fused_ls_os_gradient_matvec = norvane_ref_fused_ls_os_gradient_matvec;
    parts.fused_3param_gradient_matvec = norvane_ref_fused_3param_gradient_matvec;
    parts.extract_diagonal = norvane_ref_extract_diagonal;
    parts.update_params = norvane_ref_update_params;
    parts.update_noise = norvane_ref_update_noise;
    parts.get_noise = norvane_ref_get_noise;
    parts.get_noise_mode = norvane_ref_get_noise_mode;
    parts.get_noise_vector_ptr = norvane_ref_get_noise_vector_ptr;
    parts.get_diagonal_value = norvane_ref_get_diagonal_value;
    parts.cross_matvec = norvane_ref_cross_matvec;
    parts.extract_diagonal_test = norvane_ref_extract_diagonal_test;
    parts.fill_cross_covariance = norvane_ref_fill_cross_covariance;
    return parts;
}

// What a reference object is made of, and the fused routes its provider declares.
struct ReferenceRbfSetup {
    std::int32_t kernel = NORVANE_REF_RBF_ISOTROPIC;
    std::int32_t route = NORVANE_REF_MATRIX_FREE;
    std::vector<float> params;            // lengthscale(s), then outputscale
    float noise = 0.0f;
    std::int64_t noise_mode = 0;          // non-zero: per-point noise from noise_vector
    const float* noise_vector = nullptr;  // n values, copied by the object
    bool fused_gradient = true;
    bool fused_ls_os = true;
    bool kronecker = false;               // announce the multi-output routine pair
};

// Owns one reference front-end object and the provider that drives it.
class ReferenceRbfProvider {
public:
    // x: n x dim row-major.
    static Result<ReferenceRbfProvider> create(device::GpuContext ctx, const std::vector<float>& x,
                                               std::int64_t n, std::int64_t dim,
                                               const ReferenceRbfSetup& setup) {
        NorvaneRoutineError err{};
        std::int64_t handle = 0;
        const std::uint8_t failed = norvane_ref_create(
            &handle, x.data(), n, dim, setup.kernel, setup.route, setup.noise_mode,
            setup.params.data(), static_cast<std::int64_t>(setup.params.size()), setup.noise,
            setup.noise_vector, &err);
        NORVANE_TRY(kernels::jit::status_from_routine_error(failed, err));
        ReferenceRbfProvider out(handle);

        auto parts = reference_parts(handle, n, static_cast<std::int64_t>(setup.params.size()));
        parts.supports_fused_gradient = setup.fused_gradient;
        parts.supports_fused_ls_os = setup.fused_ls_os;
        if (setup.kronecker) {
            parts.kronecker_forward_matvec = norvane_ref_kronecker_forward_matvec;
            parts.kronecker_gradient_matvec = norvane_ref_kronecker_gradient_matvec;
        }
        NORVANE_ASSIGN_OR_RETURN(auto provider,
                                 kernels::jit::ErasedJITProvider::create(std::move(ctx), parts));
        out.provider_.emplace_back(std::move(provider));
        return out;
    }

    // Isotropic: k(x, x') = outputscale exp(-|x - x'|^2 / (2 l^2)), plus the
    // scalar noise on the diagonal of forward products.
    static Result<ReferenceRbfProvider> create(device::GpuContext ctx, const std::vector<float>& x,
                                               std::int64_t n, std::int64_t dim,
                                               float lengthscale, float outputscale, float noise,
                                               int route = NORVANE_REF_MATRIX_FREE) {
        ReferenceRbfSetup setup;
        setup.route = route;
        setup.params = {lengthscale, outputscale};
        setup.noise = noise;
        return create(std::move(ctx), x, n, dim, setup);
    }

    ReferenceRbfProvider(ReferenceRbfProvider&& other) noexcept
        : handle_(std::exchange(other.handle_, 0)), provider_(std::move(other.provider_)) {}
    ReferenceRbfProvider& operator=(ReferenceRbfProvider&&) = delete;
    ReferenceRbfProvider(const ReferenceRbfProvider&) = delete;
    ReferenceRbfProvider& operator=(const ReferenceRbfProvider&) = delete;
    ~ReferenceRbfProvider() {
        provider_.clear();
        if (handle_) norvane_ref_destroy(handle_);
    }

    kernels::jit::ErasedJITProvider& provider() { return provider_.front(); }
    std::int64_t handle() const { return handle_; }

private:
    explicit ReferenceRbfProvider(std::int64_t handle) : handle_(handle) {}

    std::int64_t handle_ = 0;
    // ErasedJITProvider has no empty state; a one-element vector holds it.
    std::vector<kernels::jit::ErasedJITProvider> provider_;
};

}  // namespace norvane::testing_support
