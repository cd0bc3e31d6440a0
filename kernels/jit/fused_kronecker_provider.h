// FusedKroneckerProvider: the covariance operator of a multi-output (ICM)
// model with T tasks over n points,
//
//   K = outputscale * (B (x) Kx) + D,
//
// Kx the data kernel of a generated covariance (an ErasedJITProvider whose own
// noise is kept at 0 by its owner), B the T x T task matrix, D diagonal: one
// value per task (noise mode 0) or one per observation (noise mode 1; any
// other mode is treated as per task on the permute-and-combine route).
//
// Vectors are task-major (task t, point j at t*n + j), blocks of them vector
// after vector (kernels/kronecker_gpu_kernels.h). A product goes to the
// generated Kronecker routines when the base announces them (has_kronecker;
// the forward product only in noise mode 0), otherwise it is permuted into
// T*num_cols data-space columns, multiplied by Kx through the base and folded
// back with B, the output scale and the noise.
//
// Gradient parameters: 0 .. P-1 the base's hyperparameters, every index >= P
// the output scale; num_gradient_params() = P + 1. A new B, noise or output
// scale means a new provider.
#pragma once

#include <cstdint>

#include "device/context.h"
#include "device/status.h"
#include "kernels/jit/erased_provider.h"

namespace norvane::kernels::jit {

class FusedKroneckerProvider {
public:
    // task_matrix: T*T values, task_noise: T, sample_noise: T*n task-major
    // (read whatever the noise mode). The three buffers are kept by counted
    // reference and copied to the device. Refuses num_tasks < 1, a base
    // without a context, and host buffers shorter than their counts.
    static Result<FusedKroneckerProvider> create(ErasedJITProvider base, device::GpuContext ctx,
                                                 std::int64_t num_tasks, float outputscale,
                                                 const device::HostStagingBuffer<float>& task_matrix,
                                                 const device::HostStagingBuffer<float>& task_noise,
                                                 std::int64_t noise_mode,
                                                 const device::HostStagingBuffer<float>& sample_noise);

    FusedKroneckerProvider(FusedKroneckerProvider&&) noexcept = default;
    FusedKroneckerProvider& operator=(FusedKroneckerProvider&&) noexcept = default;

    // Row count of the operator, n * T.
    std::int64_t n() const { return n_ * num_tasks_; }
    std::int64_t num_points() const { return n_; }
    std::int64_t num_tasks() const { return num_tasks_; }
    float outputscale() const { return outputscale_; }
    std::int64_t noise_mode() const { return noise_mode_; }
    const device::GpuContext& ctx() const { return ctx_; }
    bool has_ctx() const { return ctx_.valid(); }
    const ErasedJITProvider& base() const { return base_; }
    const device::GpuBuffer<float>& task_matrix_device() const { return B_dev_; }

    std::int64_t num_gradient_params() const { return base_.num_gradient_params() + 1; }
    // The engine takes the all-parameter route when the base offers one.
    bool supports_fused_gradient() const { return base_.supports_fused_gradient(); }
    bool supports_fused_ls_os() const { return false; }
    bool supports_fused_3param() const { return false; }

    // out <- K in, num_cols task-major vectors.
    Status forward_matvec(float* out, const float* in, std::int64_t num_cols);
    // out <- dK/dtheta_param_idx in: outputscale (B (x) dKx/dtheta_p) in for
    // p < P, (B (x) Kx) in for p >= P; the noise never enters.
    Status gradient_matvec(float* out, const float* in, std::int64_t num_cols,
                           std::int64_t param_idx, bool synchronise);
    // P + 1 blocks of n*T*num_cols values, block p at p*n*T*num_cols.
    Status fused_gradient_matvec(float* out, const float* in, std::int64_t num_cols);
    // Not offered (the flags above are false); they fail when called.
    Status fused_ls_os_gradient_matvec(float*, float*, const float*, std::int64_t);
    Status fused_3param_gradient_matvec(float*, float*, float*, const float*, std::int64_t);

    // The operator has no diagonal of its own here; the call fails.
    Status extract_diagonal(float* out);
    // Smallest per-task noise (noise mode 0) or per-observation noise (mode 1).
    float get_noise() const;
    // Largest outputscale * B[t, t] times the base's diagonal value; 0 when
    // none is positive.
    float get_diagonal_value() const;

private:
    FusedKroneckerProvider(ErasedJITProvider base) : base_(std::move(base)) {}

    ErasedJITProvider base_;
    std::int64_t num_tasks_ = 0;
    std::int64_t n_ = 0;
    float outputscale_ = 1.0f;
    device::GpuBuffer<float> B_dev_;
    device::GpuBuffer<float> noise_dev_;
    device::GpuBuffer<float> sample_noise_dev_;
    device::HostStagingBuffer<float> B_host_;
    device::HostStagingBuffer<float> noise_host_;
    device::HostStagingBuffer<float> sample_noise_host_;
    std::int64_t noise_mode_ = 0;
    device::GpuContext ctx_;
};

}  // namespace norvane::kernels::jit
