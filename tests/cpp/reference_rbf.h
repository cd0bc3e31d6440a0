// An ErasedJITProvider over the reference front end's RBF routines, with the
// object's lifetime tied to the holder, and the same covariance in double for
// dense references.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/context.h"
#include "frontend/reference_frontend.h"
#include "kernels/jit/erased_provider.h"

namespace norvane::testing_support {

class ReferenceRbf {
public:
    // ARD RBF over n points uniform in [0, 4]^dim; params = lengthscales, outputscale.
    // A non-empty `noise_vector` (n values) selects per-point noise with
    // noise mode `noise_mode`.
    ReferenceRbf(device::GpuContext ctx, std::int64_t n, std::int64_t dim, std::vector<float> params,
                 float noise, std::uint32_t seed, bool fused,
                 std::vector<float> noise_vector = {}, std::int64_t noise_mode = 2)
        : n_(n), dim_(dim), params_(std::move(params)), noise_(noise),
          noise_vector_(std::move(noise_vector)) {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<float> u(0.0f, 4.0f);
        x_.resize(static_cast<std::size_t>(n * dim));
        for (auto& v : x_) v = u(gen);
        NorvaneRoutineError err{};
        if (norvane_ref_create(&handle_, x_.data(), n, dim, NORVANE_REF_RBF_ARD,
                               NORVANE_REF_MATERIALIZED, noise_vector_.empty() ? 0 : noise_mode,
                               params_.data(), static_cast<std::int64_t>(params_.size()), noise,
                               noise_vector_.empty() ? nullptr : noise_vector_.data(), &err)) {
            const std::string text(err.message ? err.message : "", err.length);
            norvane_ref_free(err.message);
            norvane_ref_free(err.trace);
            throw std::runtime_error("reference front end: create failed: " + text);
        }
        kernels::jit::ErasedJITProviderParts parts;
        parts.provider_ptr = handle_;
        parts.n = n;
        parts.x_ptr = const_cast<float*>(norvane_ref_x_ptr(handle_));
        parts.num_gradient_params = static_cast<std::int64_t>(params_.size());
        parts.supports_fused_gradient = fused;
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
        auto made = kernels::jit::ErasedJITProvider::create(std::move(ctx), parts);
        if (!made.ok()) throw std::runtime_error(made.status().message());
        provider_.emplace_back(std::move(made).value());
    }
    ~ReferenceRbf() {
        provider_.clear();
        norvane_ref_destroy(handle_);
    }
    ReferenceRbf(const ReferenceRbf&) = delete;
    ReferenceRbf& operator=(const ReferenceRbf&) = delete;

    kernels::jit::ErasedJITProvider& provider() { return provider_.front(); }
    std::int64_t handle() const { return handle_; }

    // K (noise-free) in double, row-major, for hyperparameters `theta`.
    std::vector<double> kernel(const std::vector<double>& theta) const {
        std::vector<double> k(static_cast<std::size_t>(n_ * n_));
        const double os = theta[static_cast<std::size_t>(dim_)];
        for (std::int64_t i = 0; i < n_; ++i)
            for (std::int64_t j = 0; j < n_; ++j) {
                double r2 = 0;
                for (std::int64_t d = 0; d < dim_; ++d) {
                    const double diff = double(x_[static_cast<std::size_t>(i * dim_ + d)]) -
                                        x_[static_cast<std::size_t>(j * dim_ + d)];
                    const double l = theta[static_cast<std::size_t>(d)];
                    r2 += diff * diff / (l * l);
                }
                k[static_cast<std::size_t>(i * n_ + j)] = os * std::exp(-0.5 * r2);
            }
        return k;
    }
    // dK/d theta_p in double: K * (x_id - x_jd)^2 / l_d^3 for a lengthscale,
    // K / os for the outputscale.
    std::vector<double> kernel_derivative(const std::vector<double>& theta, std::int64_t p) const {
        std::vector<double> k = kernel(theta);
        if (p == dim_) {
            for (auto& v : k) v /= theta[static_cast<std::size_t>(dim_)];
            return k;
        }
        const double l = theta[static_cast<std::size_t>(p)];
        for (std::int64_t i = 0; i < n_; ++i)
            for (std::int64_t j = 0; j < n_; ++j) {
                const double diff = double(x_[static_cast<std::size_t>(i * dim_ + p)]) -
                                    x_[static_cast<std::size_t>(j * dim_ + p)];
                k[static_cast<std::size_t>(i * n_ + j)] *= diff * diff / (l * l * l);
            }
        return k;
    }
    std::vector<double> theta() const { return {params_.begin(), params_.end()}; }
    float noise() const { return noise_; }
    // Observation noise of point i as the operator adds it.
    double noise_at(std::int64_t i) const {
        return noise_vector_.empty() ? double(noise_) : double(noise_vector_[static_cast<std::size_t>(i)]);
    }

private:
    std::int64_t n_, dim_;
    std::vector<float> params_;
    float noise_;
    std::vector<float> noise_vector_;
    std::vector<float> x_;
    std::int64_t handle_ = 0;
    std::vector<kernels::jit::ErasedJITProvider> provider_;  // at most one; no default constructor
};

}  // namespace norvane::testing_support
