// Kronecker preconditioner of a multi-output (ICM) operator
// K = s (B (x) Kx) + D (x) I_n over task-major vectors (task t, point i at
// t*n + i), D = diag(d_0 .. d_{T-1}) the per-task noise:
//
//   P = s (B (x) L L^T) + D (x) I_n,
//
// L (n x k, column-major) a pivoted-Cholesky factor of Kx. With the whitened
// task matrix C = D^-1/2 B D^-1/2 + 1e-6 I = Q diag(lambda) Q^T and the Gram
// matrix G = L^T L = U diag(mu) U^T, P is inverted by the Woodbury form
//
//   P^-1 = D^-1/2 (I - (Q (x) L U) diag(S) (Q (x) L U)^T) D^-1/2,
//   S[t*k + j] = 1 / (1 / a_t + mu_j),  a_t = s * max(lambda_t, 1e-8),
//
// its log-determinant is n sum_t ln d_t + sum_{t,j} ln(1 + a_t mu_j), and
// probes are drawn as D^1/2 eps + (R (x) L) eta, R = D^1/2 Q diag(sqrt(a_t)).
// The record is immutable after construction; copies share its buffers.
#pragma once

#include <cstdint>

#include "device/context.h"
#include "device/status.h"

namespace norvane::kernels::kronecker_preconditioner {

// All eigenvalues (ascending) and eigenvectors (eigenvector j in column j of
// the row-major n x n output) of the symmetric row-major n x n matrix `a`,
// by the classical Jacobi method in double precision (largest off-diagonal
// pivot, at most 100 n^2 rotations, stop below 1e-12). Never fails; n = 0
// writes nothing.
Status _symmetric_eigen_cpu(const float* a, float* eigenvectors, float* eigenvalues,
                            std::int64_t n);

struct KroneckerPreconditioner {
    device::GpuBuffer<float> data_factor;     // L: n x rank, column-major (shared)
    device::GpuBuffer<float> gram_eigvecs;    // U: rank x rank, row-major
    device::HostStagingBuffer<float> gram_eigvals;  // mu, ascending
    device::GpuBuffer<float> task_eigvecs;    // Q: T x T, row-major
    device::HostStagingBuffer<float> task_eigvals;  // lambda, ascending (unfloored)
    device::GpuBuffer<float> scale;           // S: T x rank
    device::GpuBuffer<float> inv_sqrt_noise;  // T
    device::GpuBuffer<float> sqrt_noise;      // T
    float outputscale = 1.0f;
    std::int64_t n = 0;
    std::int64_t rank = 0;
    std::int64_t num_tasks = 0;
    float log_det_value = 0.0f;
    device::GpuBuffer<float> work_data;       // T*n*max_num_cols
    device::GpuBuffer<float> work_proj;       // T*rank*max_num_cols
    device::GpuBuffer<float> work_back;       // T*n*max_num_cols
    std::int64_t max_num_cols = 0;
    // Host copies of Q, U, S and the noise roots, read by the host steps of
    // apply_precond and sample_probes.
    device::HostStagingBuffer<float> task_eigvecs_host;
    device::HostStagingBuffer<float> gram_eigvecs_host;
    device::HostStagingBuffer<float> scale_host;
    device::HostStagingBuffer<float> sqrt_noise_host;

    // data_factor: n x rank (leading dimension n); task_matrix: T x T
    // row-major; task_noise: T positive variances; max_num_cols: the widest
    // block apply_precond will be given. rank < 1 gives the noise-only form
    // (P = D (x) I_n). Refuses num_tasks < 1, n < 0, max_num_cols < 1 and
    // buffers shorter than their counts.
    static Result<KroneckerPreconditioner> create(device::GpuContext& ctx,
                                                  device::GpuBuffer<float> data_factor,
                                                  std::int64_t n, std::int64_t rank,
                                                  std::int64_t num_tasks, float outputscale,
                                                  const device::HostStagingBuffer<float>& task_matrix,
                                                  const device::HostStagingBuffer<float>& task_noise,
                                                  std::int64_t max_num_cols);

    float log_det() const { return log_det_value; }
    // out <- P^-1 in for num_cols task-major vectors (out may equal in; neither
    // may overlap the workspaces). The point count argument is not read. A
    // block wider than max_num_cols is refused before any work.
    Status apply_precond(device::GpuContext& ctx, const float* in, float* out, std::int64_t n,
                         std::int64_t num_cols, bool synchronize) const;
    // num_probes draws from N(0, P) into out (num_probes task-major vectors):
    // eps from stream seed + 12345, eta from stream seed. Synchronises.
    Status sample_probes(device::GpuContext& ctx, float* out, std::int64_t num_probes,
                         std::uint64_t seed) const;
};

// out[i] = scale[(i mod nT) / n] * v[i], i < num_cols * nT (out may equal v).
Status launch_scale_per_task(device::GpuContext& ctx, float* out, const float* v,
                             const float* scale, std::int64_t n, std::int64_t num_tasks,
                             std::int64_t num_cols);
// out[i] = fma(-scale, sub[i], v[i]), i < total (out may equal v).
Status launch_subtract_scaled(device::GpuContext& ctx, float* out, const float* v,
                              const float* sub, float scale, std::int64_t total);

}  // namespace norvane::kernels::kronecker_preconditioner
