// A dense ARD-RBF covariance operator for the preconditioner and likelihood
// tests: K_ij = os * exp(-0.5 * sum_d (x_id - x_jd)^2 / ls_d^2), plus scalar
// or per-point noise on the diagonal. Hyperparameters in order: ls_0 ..
// ls_{d-1}, os (so d = 1 gives two, d = 2 three). Products are f32 gemms of
// dense matrices; double-precision copies serve as the reference.
//
// Every product synchronises the context first, as the provider over
// generated routines does, and records its name so tests can check routes.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "device/context.h"
#include "device/gemm.h"
#include "device/status.h"

namespace norvane::testing_support {

class DenseRbfProvider {
public:
    DenseRbfProvider(device::GpuContext ctx, std::int64_t n, int dim, std::vector<double> ls,
                     double os, float noise, std::uint32_t seed)
        : ctx_(std::move(ctx)), n_(n), dim_(dim), ls_(std::move(ls)), os_(os), noise_(noise) {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        x_.resize(static_cast<std::size_t>(n * dim));
        for (auto& v : x_) v = u(gen) * 4.0;
        build();
        noise_vec_ = ctx_.alloc<float>(static_cast<std::size_t>(n)).value();
        for (std::int64_t i = 0; i < n; ++i) noise_vec_.data()[i] = noise;
    }

    // ---- provider operations ------------------------------------------------
    std::int64_t n() const { return n_; }
    const device::GpuContext& ctx() const { return ctx_; }
    bool has_ctx() const { return ctx_.valid(); }
    float get_noise() const { return noise_; }
    float get_diagonal_value() const { return static_cast<float>(os_); }
    std::int64_t num_gradient_params() const { return dim_ + 1; }
    bool supports_fused_gradient() const { return fused_; }
    bool supports_fused_ls_os() const { return ls_os_; }
    bool supports_fused_3param() const { return three_; }
    std::int64_t get_noise_mode() const { return noise_mode_; }
    float* get_noise_vector_ptr() const { return noise_vec_.data(); }

    Status forward_matvec(float* out, const float* in, std::int64_t num_cols) {
        NORVANE_TRY(enter("forward_matvec"));
        NORVANE_TRY(product(kf_, out, in, num_cols));
        for (std::int64_t c = 0; c < num_cols; ++c)
            for (std::int64_t i = 0; i < n_; ++i)
                out[c * n_ + i] += static_cast<float>(noise_at(i)) * in[c * n_ + i];
        return {};
    }
    Status extract_diagonal(float* out) {
        NORVANE_TRY(enter("extract_diagonal"));
        for (std::int64_t i = 0; i < n_; ++i) out[i] = kf_[static_cast<std::size_t>(i * n_ + i)];
        return {};
    }
    Status gradient_matvec(float* out, const float* in, std::int64_t num_cols, std::int64_t p,
                           bool /*sync*/) {
        NORVANE_TRY(enter("gradient_matvec:" + std::to_string(p)));
        return product(df_[static_cast<std::size_t>(p)], out, in, num_cols);
    }
    Status fused_gradient_matvec(float* out, const float* in, std::int64_t num_cols) {
        NORVANE_TRY(enter("fused_gradient_matvec"));
        for (std::int64_t p = 0; p < num_gradient_params(); ++p)
            NORVANE_TRY(product(df_[static_cast<std::size_t>(p)], out + p * n_ * num_cols, in,
                                num_cols));
        return {};
    }
    Status fused_ls_os_gradient_matvec(float* out_0, float* out_1, const float* in,
                                       std::int64_t num_cols) {
        NORVANE_TRY(enter("fused_ls_os_gradient_matvec"));
        NORVANE_TRY(product(df_[0], out_0, in, num_cols));
        return product(df_[1], out_1, in, num_cols);
    }
    // Hyperparameter 0 into out_1, 2 into out_2, 1 into out_3.
    Status fused_3param_gradient_matvec(float* out_1, float* out_2, float* out_3,
                                        const float* in, std::int64_t num_cols) {
        NORVANE_TRY(enter("fused_3param_gradient_matvec"));
        NORVANE_TRY(product(df_[0], out_1, in, num_cols));
        NORVANE_TRY(product(df_[2], out_2, in, num_cols));
        return product(df_[1], out_3, in, num_cols);
    }

    // ---- test controls ------------------------------------------------------
    void set_routes(bool fused, bool ls_os, bool three) {
        fused_ = fused;
        ls_os_ = ls_os;
        three_ = three;
    }
    // Per-point noise: mode != 0 makes the products use the noise vector.
    void set_noise_vector(std::int64_t mode, const std::vector<float>& values) {
        noise_mode_ = mode;
        for (std::int64_t i = 0; i < n_; ++i) noise_vec_.data()[i] = values[static_cast<std::size_t>(i)];
    }
    void fail_on_call(std::int64_t k) { fail_at_ = k; }
    std::vector<std::string>& calls() { return calls_; }

    // ---- reference ------------------------------------------------------------
    // Noise-free kernel matrix and derivative matrices in double, row-major.
    const std::vector<double>& kernel() const { return kd_; }
    const std::vector<double>& derivative(std::int64_t p) const { return dd_[static_cast<std::size_t>(p)]; }
    double noise_at(std::int64_t i) const {
        return noise_mode_ != 0 ? static_cast<double>(noise_vec_.data()[i]) : noise_;
    }
    // K + D in double.
    std::vector<double> covariance() const {
        std::vector<double> a = kd_;
        for (std::int64_t i = 0; i < n_; ++i) a[static_cast<std::size_t>(i * n_ + i)] += noise_at(i);
        return a;
    }

private:
    void build() {
        const auto nn = static_cast<std::size_t>(n_ * n_);
        kd_.assign(nn, 0.0);
        dd_.assign(static_cast<std::size_t>(dim_ + 1), std::vector<double>(nn, 0.0));
        for (std::int64_t i = 0; i < n_; ++i)
            for (std::int64_t j = 0; j < n_; ++j) {
                double r2 = 0.0;
                std::vector<double> sq(static_cast<std::size_t>(dim_));
                for (int d = 0; d < dim_; ++d) {
                    const double diff = x_[static_cast<std::size_t>(i * dim_ + d)] -
                                        x_[static_cast<std::size_t>(j * dim_ + d)];
                    sq[static_cast<std::size_t>(d)] = diff * diff;
                    r2 += diff * diff / (ls_[static_cast<std::size_t>(d)] * ls_[static_cast<std::size_t>(d)]);
                }
                const double k = os_ * std::exp(-0.5 * r2);
                const auto idx = static_cast<std::size_t>(i * n_ + j);
                kd_[idx] = k;
                for (int d = 0; d < dim_; ++d) {
                    const double l = ls_[static_cast<std::size_t>(d)];
                    dd_[static_cast<std::size_t>(d)][idx] = k * sq[static_cast<std::size_t>(d)] / (l * l * l);
                }
                dd_[static_cast<std::size_t>(dim_)][idx] = k / os_;
            }
        kf_.assign(kd_.begin(), kd_.end());
        df_.clear();
        for (const auto& d : dd_) df_.emplace_back(d.begin(), d.end());
    }

    Status enter(const std::string& name) {
        NORVANE_TRY(ctx_.synchronize());
        calls_.push_back(name);
        if (fail_at_ > 0 && static_cast<std::int64_t>(calls_.size()) == fail_at_)
            return Status::error("dense provider: injected failure in " + name);
        return {};
    }
    // out = A in for a symmetric n x n matrix A (row- and column-major alike).
    Status product(const std::vector<float>& a, float* out, const float* in, std::int64_t num_cols) {
        return device::gemm(ctx_, device::Transpose::none, device::Transpose::none, n_, num_cols, n_,
                            1.0f, a.data(), n_, in, n_, 0.0f, out, n_);
    }

    device::GpuContext ctx_;
    std::int64_t n_;
    int dim_;
    std::vector<double> ls_;
    double os_;
    float noise_;
    std::vector<double> x_;
    std::vector<double> kd_;
    std::vector<std::vector<double>> dd_;
    std::vector<float> kf_;
    std::vector<std::vector<float>> df_;
    device::GpuBuffer<float> noise_vec_;
    std::int64_t noise_mode_ = 0;
    bool fused_ = false, ls_os_ = false, three_ = false;
    std::int64_t fail_at_ = 0;
    std::vector<std::string> calls_;
};

}  // namespace norvane::testing_support
