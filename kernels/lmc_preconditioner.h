// Woodbury preconditioner of the LMC operator K = sum_r A_r (x) K_r + D,
// D = diag(noise_t) (x) I_n over task-major vectors (task t, point i at t*n + i):
//
//   P = D + U U^T,  U = [B_1 (x) F_1 ... B_R (x) F_R]   (nT x m, m = k*T*R),
//
// F_r (n x k) the pivoted-Cholesky factor of K_r, B_r the lower Cholesky
// factor of A_r. Inner coordinate (r, t, a) — latent, task column of B_r,
// factor column — has index (r*T + t)*k + a. P^-1 = D^-1 - D^-1 U M^-1 U^T D^-1
// with M = I_m + U^T D^-1 U formed and factorised in double precision on the
// host; log det P = n sum_t ln noise_t + 2 sum_i ln L_M[i][i].
//
// Stacked factors: R*n*k floats, F_r[i][a] at r*n*k + a*n + i. Task factors:
// R*T*T floats, B_r[j][t] at r*T*T + j*T + t. The record is immutable after
// construction; copies share every buffer and host array.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "device/context.h"
#include "device/status.h"

namespace norvane::kernels::lmc_preconditioner {

// The process-global host source of standard normals that probe sampling
// draws from: re-seeded per sampling call, one double per draw.
void seed_host_normal(std::uint64_t seed);
double next_host_normal();

// Row-oriented Cholesky factor of A + jitter*I (m x m row-major, lower
// triangle and diagonal read) into L (m*m, cleared first, upper triangle 0).
// False when a pivot (jitter + e) is <= 0; a NaN pivot is not a failure.
bool _cholesky_f64(const double* A, std::int64_t m, double* L, double jitter);
// x = (L L^T)^-1 b by forward and back substitution (no pivot test).
void _cholesky_solve_f64(const double* L, const double* b, double* x, std::int64_t m);

// Refuses a preconditioner whose inner matrix cannot be held: m = rank *
// num_tasks * num_latents, M and its factor take 2 m^2 float64 values. A size
// whose product overflows or exceeds the machine's physical memory is
// refused, naming `function` and suggesting a smaller precond_rank. A rank of
// 0 or below (no inner matrix) always fits.
Status check_inner_matrix_fits(std::int64_t rank, std::int64_t num_tasks,
                               std::int64_t num_latents, std::string_view function);

struct LMCPreconditioner {
    device::GpuBuffer<float> factors;                // R*n*k stacked factors (shared)
    device::HostStagingBuffer<float> task_factors_host;  // R*T*T, own copy
    device::HostStagingBuffer<float> inv_noise_host;     // T: 1/noise_t
    device::GpuBuffer<float> inv_noise;
    device::HostStagingBuffer<float> sqrt_noise_host;    // T: sqrt(noise_t)
    device::GpuBuffer<float> sqrt_noise;
    // L_M (m*m row-major); the identity when both factorisations failed; a
    // single 1.0 when k is 0.
    std::shared_ptr<const std::vector<double>> inner_chol;
    std::int64_t inner_dim = 0;                      // m
    // Gram blocks G_rs = F_r^T F_s (block (r, s) at (r*R + s)*k*k, row-major);
    // a single 0.0 when k is 0.
    std::shared_ptr<const std::vector<float>> gram_host;
    float log_det_value = 0.0f;
    std::int64_t n = 0;
    std::int64_t rank = 0;
    std::int64_t num_tasks = 0;
    std::int64_t num_latents = 0;
    std::int64_t max_cols = 0;
    device::GpuBuffer<float> work_a;     // n*T*max_cols
    device::GpuBuffer<float> rank_work;  // k (1 when k is 0)
    device::GpuBuffer<float> point_work; // n
    device::GpuBuffer<float> work_b;     // n*T*max_cols

    // factors: R*n*k values; task_factors: R*T*T; noise: T positive
    // variances; max_cols: the widest block apply_precond accepts. k <= 0
    // gives the zero-rank form P = D. When M cannot be factorised with
    // jitter 1e-10 nor 1e-6, prints "WARNING: LMC preconditioner inner matrix
    // Cholesky failed" and uses the identity. Refuses R, T, n or max_cols
    // below 1, buffers shorter than their counts and an inner matrix that
    // does not fit (check_inner_matrix_fits), before any device work; a host
    // allocation that fails is an error, never an exception.
    static Result<LMCPreconditioner> create(device::GpuContext& ctx,
                                            device::GpuBuffer<float> factors,
                                            const device::HostStagingBuffer<float>& task_factors,
                                            const device::HostStagingBuffer<float>& noise,
                                            std::int64_t n, std::int64_t rank,
                                            std::int64_t num_tasks, std::int64_t num_latents,
                                            std::int64_t max_cols);

    float log_det() const { return log_det_value; }
    // out <- P^-1 in for num_cols task-major vectors (out may equal in). The
    // n argument is not read. A block wider than max_cols is refused.
    Status apply_precond(device::GpuContext& ctx, const float* in, float* out, std::int64_t n,
                         std::int64_t num_cols, bool sync) const;
    // num_probes columns D^1/2 e_c + U z_c: the nT*num_probes draws e first,
    // then the m*num_probes draws z (z_c at c*m), all from the host source
    // re-seeded with `seed`. Synchronises before returning.
    Status sample_probes(device::GpuContext& ctx, float* out, std::int64_t num_probes,
                         std::uint64_t seed) const;
};

// ptr[i] = 0 for i < n (module "kernels::lmc_preconditioner").
Status launch_zero_fill(device::GpuContext& ctx, float* ptr, std::int64_t n);

}  // namespace norvane::kernels::lmc_preconditioner
