#include "kernels/lmc_preconditioner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "device/gemm.h"
#include "device/grid.h"
#include "device/machine_memory.h"
#include "kernels/cg_solver.h"
#include "kernels/jit/training_console.h"
#include "kernels/kernel_args.h"
#include "kernels/kronecker_preconditioner.h"
#include "kernels/launch_util.h"
#include "kernels/pivoted_cholesky_kernels.h"

namespace norvane::kernels::lmc_preconditioner {

using device::GpuBuffer;
using device::GpuContext;
using device::HostStagingBuffer;
using device::Transpose;
namespace kp = kronecker_preconditioner;

namespace {

std::mt19937_64& host_engine() {
    static std::mt19937_64 engine(0);
    return engine;
}

void _kernel_zero_fill(const device::LaunchShape& s, void* const* a) {
    float* ptr = kernels::detail::arg<float*>(a, 0);
    const auto n = kernels::detail::arg<std::int64_t>(a, 1);
    device::for_each_index_1d(s, n, [&](std::int64_t i) { ptr[i] = 0.0f; });
}

constexpr std::string_view kModuleId = "kernels::lmc_preconditioner";
constexpr std::string_view kModuleCode = "norvane host kernels: lmc_preconditioner v1";
constexpr device::KernelEntry kEntries[] = {{"_kernel_zero_fill", _kernel_zero_fill}};

Status refuse(const std::string& what) { return Status::error("LMCPreconditioner: " + what); }

// F_r^T x (k values) into `out` from the n-vector x, F_r the k x n row-major
// view of latent r's column-major factor.
Status project(GpuContext& ctx, const float* F_r, const float* x, float* out, std::int64_t n,
               std::int64_t k) {
    return device::gemm(ctx, Transpose::transpose, Transpose::none, k, 1, n, 1.0f, F_r, n, x, n,
                        0.0f, out, k);
}

// F_r w (n values) into `out` from the k-vector w.
Status expand(GpuContext& ctx, const float* F_r, const float* w, float* out, std::int64_t n,
              std::int64_t k) {
    return device::gemm(ctx, Transpose::none, Transpose::none, n, 1, k, 1.0f, F_r, n, w, k, 0.0f,
                        out, n);
}

// The Gram blocks, M = I + U^T D^-1 U and its factor L_M (with the identity
// when both factorisations fail), and their share of the log-determinant.
// Host containers may throw std::bad_alloc; create() turns that into an error.
Status build_inner(GpuContext& ctx, LMCPreconditioner& p, float& log_det) {
    const std::int64_t T = p.num_tasks, R = p.num_latents, k = p.rank, n = p.n;
    const std::int64_t m = k * T * R, kk = k * k;
    // Gram blocks, all R^2 ordered pairs.
    auto gram = std::make_shared<std::vector<float>>(static_cast<std::size_t>(R * R * kk));
    {
        NORVANE_ASSIGN_OR_RETURN(auto g_dev, ctx.alloc<float>(static_cast<std::size_t>(kk)));
        NORVANE_ASSIGN_OR_RETURN(auto g_host, ctx.alloc_host<float>(static_cast<std::size_t>(kk)));
        for (std::int64_t r = 0; r < R; ++r)
            for (std::int64_t s = 0; s < R; ++s) {
                // Column-major F_s^T F_r is G_rs row-major.
                NORVANE_TRY(device::gemm(ctx, Transpose::transpose, Transpose::none, k, k, n,
                                         1.0f, p.factors.data() + s * n * k, n,
                                         p.factors.data() + r * n * k, n, 0.0f, g_dev.data(), k));
                NORVANE_TRY(ctx.copy_to_host(g_host.data(), g_dev.data(), static_cast<std::size_t>(kk)));
                NORVANE_TRY(ctx.synchronize());
                std::copy_n(g_host.data(), kk, gram->data() + (r * R + s) * kk);
            }
    }
    // Task coefficients C_rs = B_r^T N^-1 B_s.
    const float* B = p.task_factors_host.data();
    std::vector<double> C(static_cast<std::size_t>(R * R * T * T));
    for (std::int64_t r = 0; r < R; ++r)
        for (std::int64_t s = 0; s < R; ++s)
            for (std::int64_t t = 0; t < T; ++t)
                for (std::int64_t u = 0; u < T; ++u) {
                    double acc = 0.0;
                    for (std::int64_t j = 0; j < T; ++j) {
                        const double prod = double(B[r * T * T + j * T + t]) *
                                            double(B[s * T * T + j * T + u]);
                        acc = std::fma(prod, double(p.inv_noise_host.data()[j]), acc);
                    }
                    C[((r * R + s) * T + t) * T + u] = acc;
                }
    // M = I + U^T D^-1 U, both triangles.
    std::vector<double> M(static_cast<std::size_t>(m * m), 0.0);
    for (std::int64_t i = 0; i < m; ++i) M[i * m + i] = 1.0;
    for (std::int64_t r = 0; r < R; ++r)
        for (std::int64_t s = 0; s < R; ++s)
            for (std::int64_t t = 0; t < T; ++t)
                for (std::int64_t u = 0; u < T; ++u) {
                    const double c = C[((r * R + s) * T + t) * T + u];
                    const float* G = gram->data() + (r * R + s) * kk;
                    for (std::int64_t a = 0; a < k; ++a)
                        for (std::int64_t b = 0; b < k; ++b) {
                            double& e = M[((r * T + t) * k + a) * m + (s * T + u) * k + b];
                            e = std::fma(c, double(G[a * k + b]), e);
                        }
                }
    auto chol = std::make_shared<std::vector<double>>(static_cast<std::size_t>(m * m));
    if (!_cholesky_f64(M.data(), m, chol->data(), 1e-10) &&
        !_cholesky_f64(M.data(), m, chol->data(), 1e-6)) {
        jit::jit_training::write_console("WARNING: LMC preconditioner inner matrix Cholesky failed\n");
        std::fill(chol->begin(), chol->end(), 0.0);
        for (std::int64_t i = 0; i < m; ++i) (*chol)[i * m + i] = 1.0;
    }
    for (std::int64_t i = 0; i < m; ++i) {
        const double d = (*chol)[i * m + i];
        if (d > 0.0) log_det = log_det + static_cast<float>(2.0 * std::log(d));
    }
    p.gram_host = std::move(gram);
    p.inner_chol = std::move(chol);
    p.inner_dim = m;
    return {};
}

}  // namespace

Status check_inner_matrix_fits(std::int64_t rank, std::int64_t num_tasks,
                               std::int64_t num_latents, std::string_view function) {
    if (rank <= 0) return {};
    std::int64_t m = 0, squares = 0, bytes = 0;
    const bool counted = num_tasks >= 0 && num_latents >= 0 &&
                         !__builtin_mul_overflow(rank, num_tasks, &m) &&
                         !__builtin_mul_overflow(m, num_latents, &m);
    // The matrix and its factor, 8 bytes a value.
    const bool sized = counted && !__builtin_mul_overflow(m, m, &squares) &&
                       !__builtin_mul_overflow(squares, std::int64_t{16}, &bytes);
    if (device::fits_in_machine_memory(sized ? bytes : -1)) return {};
    const std::int64_t memory = device::machine_memory_bytes();
    return Status::error(std::string(function) + ": the preconditioner's inner matrix (rank " +
                         std::to_string(rank) + " x " + std::to_string(num_tasks) + " tasks x " +
                         std::to_string(num_latents) + " latents" +
                         (counted ? " = " + std::to_string(m) + " rows" : std::string()) +
                         ", held twice in float64) does not fit in this machine's memory (" +
                         std::to_string(memory >> 20) + " MiB); choose a smaller precond_rank");
}

void seed_host_normal(std::uint64_t seed) { host_engine().seed(seed); }

double next_host_normal() {
    // A fresh distribution per draw: no value cached between draws, so the
    // stream after a re-seed depends on the seed alone.
    std::normal_distribution<double> d(0.0, 1.0);
    return d(host_engine());
}

Status launch_zero_fill(GpuContext& ctx, float* ptr, std::int64_t n) {
    static const Status registered =
        device::register_kernel_module(device::KernelModule{kModuleId, kModuleCode, kEntries});
    NORVANE_TRY(registered);
    return ctx.launch_kernel(kModuleId, "_kernel_zero_fill", kModuleCode, linear_shape(n), ptr, n);
}

bool _cholesky_f64(const double* A, std::int64_t m, double* L, double jitter) {
    if (m <= 0) return true;
    std::fill_n(L, m * m, 0.0);
    for (std::int64_t b = 0; b < m; ++b)
        for (std::int64_t c = 0; c <= b; ++c) {
            double e = A[b * m + c];
            for (std::int64_t i = 0; i < c; ++i) e = std::fma(-L[b * m + i], L[c * m + i], e);
            if (c == b) {
                if (jitter + e <= 0.0) return false;
                L[b * m + b] = std::sqrt(jitter + e);
            } else {
                L[b * m + c] = e / L[c * m + c];
            }
        }
    return true;
}

void _cholesky_solve_f64(const double* L, const double* b, double* x, std::int64_t m) {
    std::vector<double> y(static_cast<std::size_t>(std::max<std::int64_t>(m, 0)));
    for (std::int64_t i = 0; i < m; ++i) {
        double s = 0.0;
        for (std::int64_t j = 0; j < i; ++j) s = std::fma(L[i * m + j], y[j], s);
        y[i] = (b[i] - s) / L[i * m + i];
    }
    for (std::int64_t i = m - 1; i >= 0; --i) {
        double s = 0.0;
        for (std::int64_t j = i + 1; j < m; ++j) s = std::fma(L[j * m + i], x[j], s);
        x[i] = (y[i] - s) / L[i * m + i];
    }
}

Result<LMCPreconditioner> LMCPreconditioner::create(GpuContext& ctx, GpuBuffer<float> factors,
                                                    const HostStagingBuffer<float>& task_factors,
                                                    const HostStagingBuffer<float>& noise,
                                                    std::int64_t n, std::int64_t rank,
                                                    std::int64_t num_tasks,
                                                    std::int64_t num_latents,
                                                    std::int64_t max_cols) {
    const std::int64_t T = num_tasks, R = num_latents, k = std::max<std::int64_t>(rank, 0);
    if (R < 1 || T < 1 || n < 1 || max_cols < 1)
        return refuse("latents, tasks, points and max_cols must each be at least 1");
    if (static_cast<std::int64_t>(task_factors.size()) < R * T * T ||
        static_cast<std::int64_t>(noise.size()) < T)
        return refuse("task factors or noise shorter than their counts");
    NORVANE_TRY(check_inner_matrix_fits(k, T, R, "LMCPreconditioner"));
    if (k > 0 && static_cast<std::int64_t>(factors.size()) < R * n * k)
        return refuse("stacked factors hold " + std::to_string(factors.size()) + " values, " +
                      std::to_string(R * n * k) + " needed");

    LMCPreconditioner p;
    p.factors = std::move(factors);
    p.n = n;
    p.rank = k;
    p.num_tasks = T;
    p.num_latents = R;
    p.max_cols = max_cols;
    const auto Tz = static_cast<std::size_t>(T);
    NORVANE_ASSIGN_OR_RETURN(p.task_factors_host, ctx.alloc_host<float>(static_cast<std::size_t>(R * T * T)));
    std::copy_n(task_factors.data(), R * T * T, p.task_factors_host.data());
    NORVANE_ASSIGN_OR_RETURN(p.inv_noise_host, ctx.alloc_host<float>(Tz));
    NORVANE_ASSIGN_OR_RETURN(p.sqrt_noise_host, ctx.alloc_host<float>(Tz));
    for (std::int64_t t = 0; t < T; ++t) {
        p.inv_noise_host.data()[t] = 1.0f / noise.data()[t];
        p.sqrt_noise_host.data()[t] = std::sqrt(noise.data()[t]);
    }
    NORVANE_ASSIGN_OR_RETURN(p.inv_noise, ctx.alloc<float>(Tz));
    NORVANE_ASSIGN_OR_RETURN(p.sqrt_noise, ctx.alloc<float>(Tz));
    NORVANE_TRY(ctx.copy_to_device(p.inv_noise.data(), p.inv_noise_host.data(), Tz));
    NORVANE_TRY(ctx.copy_to_device(p.sqrt_noise.data(), p.sqrt_noise_host.data(), Tz));

    float log_det = 0.0f;
    for (std::int64_t t = 0; t < T; ++t)
        log_det = std::fma(std::log(noise.data()[t]), static_cast<float>(n), log_det);

    if (k == 0) {
        p.gram_host = std::make_shared<const std::vector<float>>(1, 0.0f);
        p.inner_chol = std::make_shared<const std::vector<double>>(1, 1.0);
        p.inner_dim = 0;
    } else {
        // Host containers of the inner matrix: a failed allocation is an
        // error like any device allocation, with everything released.
        Status built;
        try {
            built = build_inner(ctx, p, log_det);
        } catch (const std::bad_alloc&) {
            built = refuse("out of host memory for the inner matrix of " +
                           std::to_string(k * T * R) + " rows");
        } catch (const std::length_error&) {
            built = refuse("out of host memory for the inner matrix of " +
                           std::to_string(k * T * R) + " rows");
        }
        NORVANE_TRY(built);
    }
    p.log_det_value = log_det;

    const auto block = static_cast<std::size_t>(n * T * max_cols);
    NORVANE_ASSIGN_OR_RETURN(p.work_a, ctx.alloc<float>(block));
    NORVANE_ASSIGN_OR_RETURN(p.rank_work, ctx.alloc<float>(static_cast<std::size_t>(std::max<std::int64_t>(k, 1))));
    NORVANE_ASSIGN_OR_RETURN(p.point_work, ctx.alloc<float>(static_cast<std::size_t>(n)));
    NORVANE_ASSIGN_OR_RETURN(p.work_b, ctx.alloc<float>(block));
    NORVANE_TRY(ctx.synchronize());
    return p;
}

Status LMCPreconditioner::apply_precond(GpuContext& ctx, const float* in, float* out,
                                        std::int64_t /*n: the record's own is used*/,
                                        std::int64_t num_cols, bool sync) const {
    const std::int64_t T = num_tasks, R = num_latents, k = rank, np = n, nT = np * T;
    if (num_cols > max_cols)
        return refuse("block of " + std::to_string(num_cols) + " columns exceeds the workspace of " +
                      std::to_string(max_cols));
    if (inner_dim < 1 || k < 1) {
        NORVANE_TRY(kp::launch_scale_per_task(ctx, out, in, inv_noise.data(), np, T, num_cols));
    } else if (num_cols >= 1) {
        const std::int64_t m = inner_dim;
        const float* B = task_factors_host.data();
        NORVANE_ASSIGN_OR_RETURN(auto staging, ctx.alloc_host<float>(static_cast<std::size_t>(k)));
        std::vector<float> p(static_cast<std::size_t>(m));
        std::vector<double> q(static_cast<std::size_t>(m)), x(static_cast<std::size_t>(m));
        for (std::int64_t c = 0; c < num_cols; ++c) {
            const float* v_c = in + c * nT;
            float* w_c = work_a.data() + c * nT;
            float* z_c = work_b.data() + c * nT;
            NORVANE_TRY(kp::launch_scale_per_task(ctx, w_c, v_c, inv_noise.data(), np, T, 1));
            for (std::int64_t r = 0; r < R; ++r)
                for (std::int64_t s = 0; s < T; ++s) {
                    NORVANE_TRY(cg_solver::launch_copy(ctx, point_work.data(), w_c + s * np, np));
                    NORVANE_TRY(project(ctx, factors.data() + r * np * k, point_work.data(),
                                        rank_work.data(), np, k));
                    NORVANE_TRY(ctx.copy_to_host(staging.data(), rank_work.data(), static_cast<std::size_t>(k)));
                    NORVANE_TRY(ctx.synchronize());
                    std::copy_n(staging.data(), k, p.data() + (r * T + s) * k);
                }
            for (std::int64_t r = 0; r < R; ++r)
                for (std::int64_t t = 0; t < T; ++t)
                    for (std::int64_t a = 0; a < k; ++a) {
                        double acc = 0.0;
                        for (std::int64_t s = 0; s < T; ++s)
                            acc = std::fma(double(B[r * T * T + s * T + t]),
                                           double(p[(r * T + s) * k + a]), acc);
                        q[(r * T + t) * k + a] = acc;
                    }
            _cholesky_solve_f64(inner_chol->data(), q.data(), x.data(), m);
            NORVANE_TRY(launch_zero_fill(ctx, z_c, nT));
            for (std::int64_t r = 0; r < R; ++r)
                for (std::int64_t t = 0; t < T; ++t) {
                    for (std::int64_t a = 0; a < k; ++a)
                        staging.data()[a] = static_cast<float>(x[(r * T + t) * k + a]);
                    NORVANE_TRY(ctx.copy_to_device(rank_work.data(), staging.data(), static_cast<std::size_t>(k)));
                    NORVANE_TRY(expand(ctx, factors.data() + r * np * k, rank_work.data(),
                                       point_work.data(), np, k));
                    for (std::int64_t tp = 0; tp < T; ++tp) {
                        const float alpha = B[r * T * T + tp * T + t];
                        if (alpha == 0.0f) continue;
                        NORVANE_TRY(pivoted_cholesky::launch_axpy(ctx, z_c + tp * np,
                                                                  point_work.data(), alpha, np));
                    }
                    // The staging buffer is refilled next: let the copy finish.
                    NORVANE_TRY(ctx.synchronize());
                }
            NORVANE_TRY(kp::launch_scale_per_task(ctx, z_c, z_c, inv_noise.data(), np, T, 1));
            NORVANE_TRY(kp::launch_subtract_scaled(ctx, out + c * nT, w_c, z_c, 1.0f, nT));
        }
    }
    if (sync) NORVANE_TRY(ctx.synchronize());
    return {};
}

Status LMCPreconditioner::sample_probes(GpuContext& ctx, float* out, std::int64_t num_probes,
                                        std::uint64_t seed) const {
    const std::int64_t T = num_tasks, R = num_latents, k = rank, np = n, nT = np * T;
    const std::int64_t total = nT * num_probes;
    seed_host_normal(seed);
    NORVANE_ASSIGN_OR_RETURN(auto e_host, ctx.alloc_host<float>(static_cast<std::size_t>(std::max<std::int64_t>(total, 1))));
    for (std::int64_t i = 0; i < total; ++i) e_host.data()[i] = static_cast<float>(next_host_normal());
    NORVANE_ASSIGN_OR_RETURN(auto e_dev, ctx.alloc<float>(e_host.size()));
    NORVANE_TRY(ctx.copy_to_device(e_dev.data(), e_host.data(), e_host.size()));
    NORVANE_TRY(ctx.synchronize());
    NORVANE_TRY(kp::launch_scale_per_task(ctx, out, e_dev.data(), sqrt_noise.data(), np, T, num_probes));
    if (inner_dim > 0 && k > 0) {
        const std::int64_t m = inner_dim;
        std::vector<float> z(static_cast<std::size_t>(m * num_probes));
        for (auto& v : z) v = static_cast<float>(next_host_normal());
        NORVANE_ASSIGN_OR_RETURN(auto w, ctx.alloc<float>(static_cast<std::size_t>(k)));
        NORVANE_ASSIGN_OR_RETURN(auto v, ctx.alloc<float>(static_cast<std::size_t>(np)));
        NORVANE_ASSIGN_OR_RETURN(auto staging, ctx.alloc_host<float>(static_cast<std::size_t>(k)));
        const float* B = task_factors_host.data();
        for (std::int64_t c = 0; c < num_probes; ++c)
            for (std::int64_t r = 0; r < R; ++r)
                for (std::int64_t u = 0; u < T; ++u) {
                    std::copy_n(z.data() + c * m + (r * T + u) * k, k, staging.data());
                    NORVANE_TRY(ctx.copy_to_device(w.data(), staging.data(), static_cast<std::size_t>(k)));
                    NORVANE_TRY(expand(ctx, factors.data() + r * np * k, w.data(), v.data(), np, k));
                    for (std::int64_t t = 0; t < T; ++t) {
                        const float coef = B[r * T * T + t * T + u];
                        if (coef == 0.0f) continue;
                        NORVANE_TRY(pivoted_cholesky::launch_axpy(ctx, out + c * nT + t * np,
                                                                  v.data(), coef, np));
                    }
                    NORVANE_TRY(ctx.synchronize());
                }
    }
    return ctx.synchronize();
}

}  // namespace norvane::kernels::lmc_preconditioner
