// An ARD RBF object of the reference front end over random points, its
// provider, and the same covariance in double for dense references.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/context.h"
#include "frontend/reference_frontend.h"
#include "reference_rbf_provider.h"

namespace norvane::testing_support {

class ReferenceRbf {
public:
    // ARD RBF over n points uniform in [0, 4]^dim; params = lengthscales, outputscale.
    // A non-empty `noise_vector` (n values) selects per-point noise with
    // noise mode `noise_mode`.
    ReferenceRbf(device::GpuContext ctx, std::int64_t n, std::int64_t dim, std::vector<float> params,
                 float noise, std::uint32_t seed, bool fused,
                 std::vector<float> noise_vector = {}, std::int64_t noise_mode = 2,
                 bool kronecker = false)
        : n_(n), dim_(dim), params_(std::move(params)), noise_(noise),
          noise_vector_(std::move(noise_vector)) {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<float> u(0.0f, 4.0f);
        x_.resize(static_cast<std::size_t>(n * dim));
        for (auto& v : x_) v = u(gen);
        ReferenceRbfSetup setup;
        setup.kernel = NORVANE_REF_RBF_ARD;
        setup.route = NORVANE_REF_MATERIALIZED;
        setup.params = params_;
        setup.noise = noise;
        setup.noise_mode = noise_vector_.empty() ? 0 : noise_mode;
        setup.noise_vector = noise_vector_.empty() ? nullptr : noise_vector_.data();
        setup.fused_gradient = fused;
        setup.fused_ls_os = false;
        setup.kronecker = kronecker;
        auto made = ReferenceRbfProvider::create(std::move(ctx), x_, n, dim, setup);
        if (!made.ok()) throw std::runtime_error(made.status().message());
        object_.emplace(std::move(made).value());
    }
    ReferenceRbf(const ReferenceRbf&) = delete;
    ReferenceRbf& operator=(const ReferenceRbf&) = delete;

    kernels::jit::ErasedJITProvider& provider() { return object_->provider(); }
    std::int64_t handle() const { return object_->handle(); }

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
    std::optional<ReferenceRbfProvider> object_;  // set by the constructor
};

}  // namespace norvane::testing_support
