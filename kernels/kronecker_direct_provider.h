// KroneckerDirectProvider: the covariance operator of a multi-output model
// with T tasks over n points whose data kernel Kx is a base operator,
//
//   K = outputscale * (B (x) Kx) + D,   D = diag(noise[t]) (x) I_n,
//
// on task-major vectors (task t, point j at t*n + j) and blocks of them,
// vector after vector (kernels/kronecker_gpu_kernels.h). Every product is one
// base product over the T*num_cols permuted data-space columns, folded back
// with B, the output scale and the noise. The provider keeps its own host and
// device copies of B and the noise and changes them in place (update_B,
// update_noise, set_outputscale), so one provider serves a whole training run.
//
// Gradient parameters: 0 .. P-1 the base's hyperparameters, every index >= P
// the output scale; num_gradient_params() = P + 1. There is no all-parameter
// product (the engine calls gradient_matvec per index).
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <utility>

#include "device/buffer.h"
#include "device/context.h"
#include "device/status.h"
#include "kernels/kronecker_gpu_kernels.h"

namespace norvane::kernels::kronecker_direct_provider {

// diag[i] = (base_diag * outputscale) * B[t*T + t], t = i / n, for i < nT
// (module "kernels::kronecker_direct_provider", 256 threads per block).
Status launch_extract_diagonal(device::GpuContext& ctx, float* diag, float base_diag,
                               const float* B, float outputscale, std::int64_t n,
                               std::int64_t num_tasks, std::int64_t nT);

// What the provider needs of its data kernel: blocks of n-value columns.
template <class B>
concept KroneckerBase = requires(B& b, const B& cb, float* out, const float* in,
                                 std::int64_t num_cols, std::int64_t p, bool sync) {
    { cb.n() } -> std::convertible_to<std::int64_t>;
    { cb.num_gradient_params() } -> std::convertible_to<std::int64_t>;
    { b.forward_matvec(out, in, num_cols) } -> std::same_as<Status>;
    { b.gradient_matvec(out, in, num_cols, p, sync) } -> std::same_as<Status>;
};

template <KroneckerBase Base>
class KroneckerDirectProvider {
public:
    // task_matrix: T*T values row-major, task_noise: T values; both are read
    // once. Refuses num_tasks < 1, a missing context, host buffers shorter
    // than their counts, and sizes that overflow.
    static Result<KroneckerDirectProvider> create(
        Base base, device::GpuContext ctx, std::int64_t num_tasks, float outputscale,
        const device::HostStagingBuffer<float>& task_matrix,
        const device::HostStagingBuffer<float>& task_noise) {
        if (num_tasks < 1)
            return Status::error("Kronecker operator: num_tasks must be at least 1, got " +
                                 std::to_string(num_tasks));
        if (!ctx.valid()) return Status::error("Kronecker operator: no device context");
        const auto Tz = static_cast<std::size_t>(num_tasks);
        if (task_matrix.size() < Tz * Tz || task_noise.size() < Tz)
            return Status::error("Kronecker operator: the task matrix or noise holds fewer "
                                 "values than num_tasks asks for");
        std::int64_t nT = 0;
        if (__builtin_mul_overflow(base.n(), num_tasks, &nT))
            return Status::error("Kronecker operator: n * num_tasks overflows");
        KroneckerDirectProvider p(std::move(base));
        p.n_ = p.base_.n();
        p.num_tasks_ = num_tasks;
        p.outputscale_ = outputscale;
        p.ctx_ = std::move(ctx);
        NORVANE_ASSIGN_OR_RETURN(p.B_host_, p.ctx_.template alloc_host<float>(Tz * Tz));
        NORVANE_ASSIGN_OR_RETURN(p.B_dev_, p.ctx_.template alloc<float>(Tz * Tz));
        NORVANE_ASSIGN_OR_RETURN(p.noise_host_, p.ctx_.template alloc_host<float>(Tz));
        NORVANE_ASSIGN_OR_RETURN(p.noise_dev_, p.ctx_.template alloc<float>(Tz));
        NORVANE_ASSIGN_OR_RETURN(p.zero_noise_, p.ctx_.template alloc_zeroed<float>(Tz));
        NORVANE_TRY(p.ctx_.synchronize());
        NORVANE_TRY(p.update_B(task_matrix));
        NORVANE_TRY(p.update_noise(task_noise));
        return p;
    }

    KroneckerDirectProvider(KroneckerDirectProvider&&) noexcept = default;
    KroneckerDirectProvider& operator=(KroneckerDirectProvider&&) noexcept = default;

    // Row count of the operator, n * T.
    std::int64_t n() const { return n_ * num_tasks_; }
    std::int64_t num_points() const { return n_; }
    std::int64_t num_tasks() const { return num_tasks_; }
    const device::GpuContext& ctx() const { return ctx_; }
    bool has_ctx() const { return ctx_.valid(); }
    Base& base() { return base_; }
    const float* task_matrix_device() const { return B_dev_.data(); }
    const float* task_matrix_host() const { return B_host_.data(); }
    float outputscale() const { return outputscale_; }
    // The owner changes the output scale between products.
    void set_outputscale(float s) { outputscale_ = s; }

    std::int64_t num_gradient_params() const { return base_.num_gradient_params() + 1; }
    bool supports_fused_gradient() const { return false; }
    bool supports_fused_ls_os() const { return false; }
    bool supports_fused_3param() const { return false; }

    // out <- K in, num_cols task-major vectors; out may equal in.
    Status forward_matvec(float* out, const float* in, std::int64_t num_cols) {
        return product(out, in, num_cols, outputscale_, noise_dev_.data(), true,
                       [&](float* kx, const float* v, std::int64_t cols) {
                           return base_.forward_matvec(kx, v, cols);
                       });
    }

    // out <- dK/dtheta_param_idx in: outputscale (B (x) dKx/dtheta_p) in for
    // p < P, (B (x) Kx) in for p >= P; the noise never enters.
    Status gradient_matvec(float* out, const float* in, std::int64_t num_cols,
                           std::int64_t param_idx, bool synchronise) {
        const std::int64_t P = base_.num_gradient_params();
        if (param_idx < 0)
            return Status::error("Kronecker operator: negative gradient parameter index");
        if (param_idx >= P)
            return product(out, in, num_cols, 1.0f, zero_noise_.data(), synchronise,
                           [&](float* kx, const float* v, std::int64_t cols) {
                               return base_.forward_matvec(kx, v, cols);
                           });
        return product(out, in, num_cols, outputscale_, zero_noise_.data(), synchronise,
                       [&](float* kx, const float* v, std::int64_t cols) {
                           return base_.gradient_matvec(kx, v, cols, param_idx, true);
                       });
    }

    // Not offered (the flags above are false); they fail when called.
    Status fused_gradient_matvec(float*, const float*, std::int64_t) { return not_offered(); }
    Status fused_ls_os_gradient_matvec(float*, float*, const float*, std::int64_t) {
        return not_offered();
    }
    Status fused_3param_gradient_matvec(float*, float*, float*, const float*, std::int64_t) {
        return not_offered();
    }

    // out[t*n + j] = outputscale * B[t, t]: the diagonal of outputscale (B (x)
    // Kx) for a data kernel of unit diagonal; no noise. Not synchronised.
    Status extract_diagonal(float* out) {
        return launch_extract_diagonal(ctx_, out, 1.0f, B_dev_.data(), outputscale_, n_,
                                       num_tasks_, n());
    }

    // Smallest per-task noise.
    float get_noise() const {
        float m = noise_host_.data()[0];
        for (std::int64_t t = 1; t < num_tasks_; ++t)
            if (noise_host_.data()[t] < m) m = noise_host_.data()[t];
        return m;
    }
    // Largest outputscale * B[t, t]; 0 when none is positive.
    float get_diagonal_value() const {
        float m = 0.0f;
        for (std::int64_t t = 0; t < num_tasks_; ++t) {
            const float d = outputscale_ * B_host_.data()[t * num_tasks_ + t];
            if (d > m) m = d;
        }
        return m;
    }

    // New B (T*T values, row-major) / new per-task noise (T values); both
    // copies are current when the call returns.
    Status update_B(const device::HostStagingBuffer<float>& task_matrix) {
        return replace(B_host_, B_dev_, task_matrix.data(), num_tasks_ * num_tasks_);
    }
    Status update_B(const float* task_matrix) {
        return replace(B_host_, B_dev_, task_matrix, num_tasks_ * num_tasks_);
    }
    Status update_noise(const device::HostStagingBuffer<float>& task_noise) {
        return replace(noise_host_, noise_dev_, task_noise.data(), num_tasks_);
    }
    Status update_noise(const float* task_noise) {
        return replace(noise_host_, noise_dev_, task_noise, num_tasks_);
    }

private:
    explicit KroneckerDirectProvider(Base base) : base_(std::move(base)) {}

    static Status not_offered() {
        return Status::error("Kronecker operator: no all-parameter derivative product");
    }

    Status replace(device::HostStagingBuffer<float>& host, device::GpuBuffer<float>& dev,
                   const float* values, std::int64_t count) {
        const auto c = static_cast<std::size_t>(count);
        std::copy_n(values, c, host.data());
        NORVANE_TRY(ctx_.copy_to_device(dev.data(), host.data(), c));
        return ctx_.synchronize();
    }

    template <class DataProduct>
    Status product(float* out, const float* in, std::int64_t num_cols, float scale,
                   const float* noise, bool synchronise, DataProduct&& data_product) {
        NORVANE_TRY(kronecker_gpu_kernels::permuted_kronecker_product(
            ctx_, out, in, B_dev_.data(), noise, false, n_, num_tasks_, num_cols, scale,
            std::forward<DataProduct>(data_product)));
        if (synchronise) NORVANE_TRY(ctx_.synchronize());
        return {};
    }

    Base base_;
    std::int64_t n_ = 0;
    std::int64_t num_tasks_ = 0;
    float outputscale_ = 1.0f;
    device::HostStagingBuffer<float> B_host_;
    device::GpuBuffer<float> B_dev_;
    device::HostStagingBuffer<float> noise_host_;
    device::GpuBuffer<float> noise_dev_;
    device::GpuBuffer<float> zero_noise_;  // T zeros: the noise of derivative products
    device::GpuContext ctx_;
};

}  // namespace norvane::kernels::kronecker_direct_provider
