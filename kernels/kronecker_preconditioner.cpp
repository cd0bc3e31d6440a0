#include "kernels/kronecker_preconditioner.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "device/gemm.h"
#include "device/grid.h"
#include "kernels/cg_solver.h"
#include "kernels/kernel_args.h"
#include "kernels/launch_util.h"
#include "kernels/pivoted_cholesky_kernels.h"

namespace norvane::kernels::kronecker_preconditioner {

using device::GpuBuffer;
using device::GpuContext;
using device::HostStagingBuffer;
using device::Transpose;

namespace {

using kernels::detail::arg;

void kernel_scale_per_task(const device::LaunchShape& s, void* const* a) {
    float* out = arg<float*>(a, 0);
    const float* v = arg<const float*>(a, 1);
    const float* scale = arg<const float*>(a, 2);
    const auto n = arg<std::int64_t>(a, 3);
    const auto nT = arg<std::int64_t>(a, 5);
    const auto cols = arg<std::int64_t>(a, 6);
    device::for_each_index_1d(s, cols * nT, [&](std::int64_t i) {
        out[i] = scale[(i % nT) / n] * v[i];
    });
}

void kernel_subtract_scaled(const device::LaunchShape& s, void* const* a) {
    float* out = arg<float*>(a, 0);
    const float* v = arg<const float*>(a, 1);
    const float* sub = arg<const float*>(a, 2);
    const auto scale = arg<float>(a, 3);
    const auto total = arg<std::int64_t>(a, 4);
    device::for_each_index_1d(s, total, [&](std::int64_t i) { out[i] = std::fma(-scale, sub[i], v[i]); });
}

constexpr std::string_view kModuleId = "kernels::kronecker_preconditioner";
constexpr std::string_view kModuleCode = "norvane host kernels: kronecker_preconditioner v1";
constexpr device::KernelEntry kEntries[] = {
    {"kernel_scale_per_task", kernel_scale_per_task},
    {"kernel_subtract_scaled", kernel_subtract_scaled},
};

template <class... Args>
Status launch(GpuContext& ctx, std::string_view entry, std::int64_t bound, Args... args) {
    static const Status registered =
        device::register_kernel_module(device::KernelModule{kModuleId, kModuleCode, kEntries});
    NORVANE_TRY(registered);
    return ctx.launch_kernel(kModuleId, entry, kModuleCode, linear_shape(bound), args...);
}

template <class T>
Result<HostStagingBuffer<float>> host_copy(GpuContext& ctx, const std::vector<T>& v) {
    NORVANE_ASSIGN_OR_RETURN(auto h, ctx.alloc_host<float>(std::max<std::size_t>(v.size(), 1)));
    for (std::size_t i = 0; i < v.size(); ++i) h.data()[i] = static_cast<float>(v[i]);
    return h;
}

Result<GpuBuffer<float>> device_copy(GpuContext& ctx, const HostStagingBuffer<float>& h) {
    NORVANE_ASSIGN_OR_RETURN(auto d, ctx.alloc<float>(h.size()));
    NORVANE_TRY(ctx.copy_to_device(d.data(), h.data(), h.size()));
    return d;
}

}  // namespace

Status launch_scale_per_task(GpuContext& ctx, float* out, const float* v, const float* scale,
                             std::int64_t n, std::int64_t num_tasks, std::int64_t num_cols) {
    const std::int64_t nT = n * num_tasks;
    return launch(ctx, "kernel_scale_per_task", num_cols * nT, out, v, scale, n, num_tasks, nT,
                  num_cols);
}

Status launch_subtract_scaled(GpuContext& ctx, float* out, const float* v, const float* sub,
                              float scale, std::int64_t total) {
    return launch(ctx, "kernel_subtract_scaled", total, out, v, sub, scale, total);
}

Status _symmetric_eigen_cpu(const float* a_in, float* eigenvectors, float* eigenvalues,
                            std::int64_t n) {
    if (n <= 0) return {};
    const auto N = static_cast<std::size_t>(n);
    std::vector<double> a(N * N), V(N * N, 0.0), e(N);
    for (std::size_t i = 0; i < N * N; ++i) a[i] = a_in[i];
    for (std::size_t i = 0; i < N; ++i) V[i * N + i] = 1.0;
    auto A = [&](std::int64_t r, std::int64_t c) -> double& { return a[r * n + c]; };
    auto Vm = [&](std::int64_t r, std::int64_t c) -> double& { return V[r * n + c]; };

    for (std::int64_t budget = 100 * n * n; budget > 0;) {
        --budget;
        double max = 0.0;
        std::int64_t p = 0, q = 1;
        for (std::int64_t r = 0; r + 1 < n; ++r)
            for (std::int64_t c = r + 1; c < n; ++c)
                if (std::fabs(A(r, c)) > max) {
                    max = std::fabs(A(r, c));
                    p = r;
                    q = c;
                }
        if (max < 1e-12) break;
        const double app = A(p, p), aqq = A(q, q), apq = A(p, q);
        const double theta = (aqq - app) / (2.0 * apq);
        const double w = std::sqrt(theta * theta + 1.0);
        const double t = theta >= 0.0 ? 1.0 / (theta + w) : -1.0 / (w - theta);
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (std::int64_t r = 0; r < n; ++r) {
            const double x = A(r, p), y = A(r, q);
            A(r, p) = c * x - s * y;
            A(r, q) = s * x + c * y;
        }
        for (std::int64_t i = 0; i < n; ++i) {
            const double x = A(p, i), y = A(q, i);
            A(p, i) = c * x - s * y;
            A(q, i) = s * x + c * y;
        }
        A(p, p) = app - t * apq;
        A(q, q) = aqq + t * apq;
        A(p, q) = A(q, p) = 0.0;
        for (std::int64_t r = 0; r < n; ++r) {
            const double x = Vm(r, p), y = Vm(r, q);
            Vm(r, p) = c * x - s * y;
            Vm(r, q) = s * x + c * y;
        }
    }
    for (std::int64_t i = 0; i < n; ++i) e[i] = A(i, i);
    for (std::int64_t h = 0; h < n; ++h) {
        std::int64_t m = h;
        for (std::int64_t l = h + 1; l < n; ++l)
            if (e[m] > e[l]) m = l;
        if (m != h) {
            std::swap(e[h], e[m]);
            for (std::int64_t r = 0; r < n; ++r) std::swap(Vm(r, h), Vm(r, m));
        }
    }
    for (std::size_t i = 0; i < N; ++i) eigenvalues[i] = static_cast<float>(e[i]);
    for (std::size_t i = 0; i < N * N; ++i) eigenvectors[i] = static_cast<float>(V[i]);
    return {};
}

Result<KroneckerPreconditioner> KroneckerPreconditioner::create(
    GpuContext& ctx, GpuBuffer<float> data_factor, std::int64_t n, std::int64_t rank,
    std::int64_t num_tasks, float outputscale, const HostStagingBuffer<float>& task_matrix,
    const HostStagingBuffer<float>& task_noise, std::int64_t max_num_cols) {
    const std::int64_t T = num_tasks, k = std::max<std::int64_t>(rank, 0), mc = max_num_cols;
    auto refuse = [](const std::string& what) {
        return Status::error("KroneckerPreconditioner: " + what);
    };
    if (T < 1) return refuse("num_tasks must be at least 1 (got " + std::to_string(T) + ")");
    if (n < 0) return refuse("n must not be negative (got " + std::to_string(n) + ")");
    if (mc < 1) return refuse("max_num_cols must be at least 1 (got " + std::to_string(mc) + ")");
    if (static_cast<std::int64_t>(task_matrix.size()) < T * T ||
        static_cast<std::int64_t>(task_noise.size()) < T)
        return refuse("the task matrix needs " + std::to_string(T * T) + " and the task noise " +
                      std::to_string(T) + " values");
    if (static_cast<std::int64_t>(data_factor.size()) < n * k)
        return refuse("the factor holds " + std::to_string(data_factor.size()) + " values, " +
                      std::to_string(n * k) + " needed for rank " + std::to_string(k));

    KroneckerPreconditioner pc;
    pc.data_factor = std::move(data_factor);
    pc.outputscale = outputscale;
    pc.n = n;
    pc.rank = rank;
    pc.num_tasks = T;
    pc.max_num_cols = mc;
    const auto Tz = static_cast<std::size_t>(T);

    // 1. Noise roots.
    NORVANE_ASSIGN_OR_RETURN(pc.sqrt_noise_host, ctx.alloc_host<float>(Tz));
    NORVANE_ASSIGN_OR_RETURN(auto inv_root_host, ctx.alloc_host<float>(Tz));
    for (std::int64_t t = 0; t < T; ++t) {
        const float r = std::sqrt(task_noise.data()[t]);
        pc.sqrt_noise_host.data()[t] = r;
        inv_root_host.data()[t] = 1.0f / r;
    }
    NORVANE_ASSIGN_OR_RETURN(pc.inv_sqrt_noise, device_copy(ctx, inv_root_host));
    NORVANE_ASSIGN_OR_RETURN(pc.sqrt_noise, device_copy(ctx, pc.sqrt_noise_host));

    // Log-determinant, noise part.
    float log_det = 0.0f;
    for (std::int64_t t = 0; t < T; ++t)
        log_det = std::fma(std::log(task_noise.data()[t]), static_cast<float>(n), log_det);
    const auto nT_mc = static_cast<std::size_t>(std::max<std::int64_t>(T * n * mc, 1));

    if (rank < 1) {
        NORVANE_ASSIGN_OR_RETURN(pc.gram_eigvals, host_copy(ctx, std::vector<float>{0.0f}));
        pc.gram_eigvecs_host = pc.gram_eigvals;
        NORVANE_ASSIGN_OR_RETURN(pc.gram_eigvecs, device_copy(ctx, pc.gram_eigvals));
        NORVANE_ASSIGN_OR_RETURN(pc.task_eigvals, host_copy(ctx, std::vector<float>(Tz, 0.0f)));
        std::vector<float> identity(Tz * Tz, 0.0f);
        for (std::size_t t = 0; t < Tz; ++t) identity[t * Tz + t] = 1.0f;
        NORVANE_ASSIGN_OR_RETURN(pc.task_eigvecs_host, host_copy(ctx, identity));
        NORVANE_ASSIGN_OR_RETURN(pc.task_eigvecs, device_copy(ctx, pc.task_eigvecs_host));
        pc.scale_host = pc.gram_eigvals;
        NORVANE_ASSIGN_OR_RETURN(pc.scale, device_copy(ctx, pc.scale_host));
        pc.log_det_value = log_det;
        NORVANE_ASSIGN_OR_RETURN(pc.work_data, ctx.alloc<float>(nT_mc));
        NORVANE_ASSIGN_OR_RETURN(pc.work_back, ctx.alloc<float>(nT_mc));
        NORVANE_ASSIGN_OR_RETURN(pc.work_proj, ctx.alloc<float>(1));
        NORVANE_TRY(ctx.synchronize());
        return pc;
    }

    // 2.1-2.4 Gram matrix G = L^T L and its eigen-decomposition.
    const auto kz = static_cast<std::size_t>(k);
    NORVANE_ASSIGN_OR_RETURN(auto G, ctx.alloc<float>(kz * kz));
    NORVANE_TRY(device::gemm(ctx, Transpose::transpose, Transpose::none, k, k, n, 1.0f,
                             pc.data_factor.data(), std::max<std::int64_t>(n, 1),
                             pc.data_factor.data(), std::max<std::int64_t>(n, 1), 0.0f, G.data(), k));
    NORVANE_ASSIGN_OR_RETURN(auto G_host, ctx.alloc_host<float>(kz * kz));
    NORVANE_TRY(ctx.copy_to_host(G_host.data(), G.data(), kz * kz));
    NORVANE_TRY(ctx.synchronize());
    NORVANE_ASSIGN_OR_RETURN(pc.gram_eigvals, ctx.alloc_host<float>(kz));
    NORVANE_ASSIGN_OR_RETURN(pc.gram_eigvecs_host, ctx.alloc_host<float>(kz * kz));
    NORVANE_TRY(_symmetric_eigen_cpu(G_host.data(), pc.gram_eigvecs_host.data(),
                                     pc.gram_eigvals.data(), k));
    NORVANE_ASSIGN_OR_RETURN(pc.gram_eigvecs, device_copy(ctx, pc.gram_eigvecs_host));

    // 2.5-2.7 Whitened task matrix and its eigen-decomposition.
    NORVANE_ASSIGN_OR_RETURN(auto C, ctx.alloc_host<float>(Tz * Tz));
    for (std::int64_t i = 0; i < T; ++i)
        for (std::int64_t j = 0; j < T; ++j) {
            float c = (inv_root_host.data()[i] * task_matrix.data()[i * T + j]) *
                      inv_root_host.data()[j];
            if (i == j) c += 1e-6f;
            C.data()[i * T + j] = c;
        }
    NORVANE_ASSIGN_OR_RETURN(pc.task_eigvals, ctx.alloc_host<float>(Tz));
    NORVANE_ASSIGN_OR_RETURN(pc.task_eigvecs_host, ctx.alloc_host<float>(Tz * Tz));
    NORVANE_TRY(_symmetric_eigen_cpu(C.data(), pc.task_eigvecs_host.data(), pc.task_eigvals.data(), T));
    NORVANE_ASSIGN_OR_RETURN(pc.task_eigvecs, device_copy(ctx, pc.task_eigvecs_host));

    // 2.8-2.10 Scale and the low-rank part of the log-determinant.
    NORVANE_ASSIGN_OR_RETURN(pc.scale_host, ctx.alloc_host<float>(Tz * kz));
    for (std::int64_t t = 0; t < T; ++t) {
        const float a_t = std::max(pc.task_eigvals.data()[t], 1e-8f) * outputscale;
        for (std::int64_t j = 0; j < k; ++j) {
            const float mu = std::max(pc.gram_eigvals.data()[j], 1e-8f);
            pc.scale_host.data()[t * k + j] = 1.0f / (1.0f / a_t + mu);
            float x = std::fma(mu, a_t, 1.0f);
            if (x <= 0.0f) x = 1e-10f;
            log_det += std::log(x);
        }
    }
    NORVANE_ASSIGN_OR_RETURN(pc.scale, device_copy(ctx, pc.scale_host));
    pc.log_det_value = log_det;

    // 2.11 Workspaces.
    NORVANE_ASSIGN_OR_RETURN(pc.work_data, ctx.alloc<float>(nT_mc));
    NORVANE_ASSIGN_OR_RETURN(pc.work_proj, ctx.alloc<float>(Tz * kz * static_cast<std::size_t>(mc)));
    NORVANE_ASSIGN_OR_RETURN(pc.work_back, ctx.alloc<float>(nT_mc));
    NORVANE_TRY(ctx.synchronize());
    return pc;
}

Status KroneckerPreconditioner::apply_precond(GpuContext& ctx, const float* in, float* out,
                                              std::int64_t /*n*/, std::int64_t num_cols,
                                              bool synchronize) const {
    if (num_cols > max_num_cols)
        return Status::error("KroneckerPreconditioner::apply_precond: " +
                             std::to_string(num_cols) + " columns exceed the workspace of " +
                             std::to_string(max_num_cols));
    const std::int64_t T = num_tasks, k = rank, nT = n * T;
    NORVANE_TRY(launch_scale_per_task(ctx, work_data.data(), in, inv_sqrt_noise.data(), n, T, num_cols));
    if (k >= 1) {
        const float* L = data_factor.data();
        const std::int64_t ldl = std::max<std::int64_t>(n, 1);
        // y[t, c, :] = L^T (task-t slice of column c), one product per task.
        for (std::int64_t t = 0; t < T; ++t)
            NORVANE_TRY(device::gemm(ctx, Transpose::transpose, Transpose::none, k, num_cols, n,
                                     1.0f, L, ldl, work_data.data() + t * n,
                                     std::max<std::int64_t>(nT, 1), 0.0f,
                                     work_proj.data() + t * num_cols * k, k));
        const auto count = static_cast<std::size_t>(T * k * std::max<std::int64_t>(num_cols, 0));
        NORVANE_ASSIGN_OR_RETURN(auto y, ctx.alloc_host<float>(std::max<std::size_t>(count, 1)));
        NORVANE_ASSIGN_OR_RETURN(auto z, ctx.alloc_host<float>(std::max<std::size_t>(count, 1)));
        NORVANE_TRY(ctx.copy_to_host(y.data(), work_proj.data(), count));
        NORVANE_TRY(ctx.synchronize());
        const float* Q = task_eigvecs_host.data();
        const float* U = gram_eigvecs_host.data();
        const float* S = scale_host.data();
        float* yv = y.data();
        float* zv = z.data();
        // Eigenbasis step, column by column: z = S o (Q (x) U)^T y, y' = (Q (x) U) z.
        // Columns are independent; each output keeps its own summation order.
#pragma omp parallel for schedule(static) if (num_cols * T * T * k * k >= device::kParallelThreshold)
        for (std::int64_t c = 0; c < num_cols; ++c) {
            for (std::int64_t tp = 0; tp < T; ++tp)
                for (std::int64_t j = 0; j < k; ++j) {
                    float sum = 0.0f;
                    for (std::int64_t s = 0; s < T; ++s)
                        for (std::int64_t i = 0; i < k; ++i)
                            sum = std::fma(Q[s * T + tp] * U[i * k + j], yv[(s * num_cols + c) * k + i], sum);
                    zv[(tp * num_cols + c) * k + j] = S[tp * k + j] * sum;
                }
            for (std::int64_t t = 0; t < T; ++t)
                for (std::int64_t j = 0; j < k; ++j) {
                    float sum = 0.0f;
                    for (std::int64_t s = 0; s < T; ++s)
                        for (std::int64_t i = 0; i < k; ++i)
                            sum = std::fma(Q[t * T + s] * U[j * k + i], zv[(s * num_cols + c) * k + i], sum);
                    yv[(t * num_cols + c) * k + j] = sum;
                }
        }
        NORVANE_TRY(ctx.copy_to_device(work_proj.data(), yv, count));
        NORVANE_TRY(ctx.synchronize());
        // Back-projection: task-t slice of column c = L y'[t, c, :].
        for (std::int64_t t = 0; t < T; ++t)
            NORVANE_TRY(device::gemm(ctx, Transpose::none, Transpose::none, n, num_cols, k, 1.0f, L,
                                     ldl, work_proj.data() + t * num_cols * k, k, 0.0f,
                                     work_back.data() + t * n, std::max<std::int64_t>(nT, 1)));
        NORVANE_TRY(launch_subtract_scaled(ctx, work_data.data(), work_data.data(), work_back.data(),
                                           1.0f, nT * num_cols));
    }
    NORVANE_TRY(launch_scale_per_task(ctx, out, work_data.data(), inv_sqrt_noise.data(), n, T, num_cols));
    if (synchronize) return ctx.synchronize();
    return {};
}

Status KroneckerPreconditioner::sample_probes(GpuContext& ctx, float* out, std::int64_t num_probes,
                                              std::uint64_t seed) const {
    namespace pc = pivoted_cholesky;
    const std::int64_t T = num_tasks, k = rank, nT = n * T;
    const auto draws = static_cast<std::size_t>(std::max<std::int64_t>(num_probes * nT, 0));
    NORVANE_ASSIGN_OR_RETURN(auto eps, ctx.alloc<float>(draws));
    NORVANE_TRY(pc::launch_fill_standard_normal(ctx, eps.data(), num_probes * nT, seed + 12345ULL));
    if (k < 1) {
        NORVANE_TRY(launch_scale_per_task(ctx, out, eps.data(), sqrt_noise.data(), n, T, num_probes));
        return ctx.synchronize();
    }
    const auto low = static_cast<std::size_t>(std::max<std::int64_t>(k * T * num_probes, 0));
    NORVANE_ASSIGN_OR_RETURN(auto eta, ctx.alloc<float>(low));
    NORVANE_TRY(pc::launch_fill_standard_normal(ctx, eta.data(), k * T * num_probes, seed));
    NORVANE_TRY(ctx.synchronize());

    // R = D^1/2 Q diag(sqrt(s * max(lambda, 1e-8))), T x T row-major.
    std::vector<float> R(static_cast<std::size_t>(T * T));
    const float root_s = std::sqrt(outputscale);
    for (std::int64_t i = 0; i < T; ++i)
        for (std::int64_t j = 0; j < T; ++j)
            R[i * T + j] = std::sqrt(std::max(task_eigvals.data()[j], 1e-8f)) *
                           ((root_s * sqrt_noise_host.data()[i]) * task_eigvecs_host.data()[i * T + j]);

    NORVANE_TRY(launch_scale_per_task(ctx, out, eps.data(), sqrt_noise.data(), n, T, num_probes));
    // x (n x num_probes) = L eta_s for task index s; added to task t of every
    // probe with weight R[t][s], in increasing s.
    NORVANE_ASSIGN_OR_RETURN(auto x, ctx.alloc<float>(static_cast<std::size_t>(
                                         std::max<std::int64_t>(n * num_probes, 1))));
    for (std::int64_t s = 0; s < T; ++s) {
        NORVANE_TRY(device::gemm(ctx, Transpose::none, Transpose::none, n, num_probes, k, 1.0f,
                                 data_factor.data(), std::max<std::int64_t>(n, 1),
                                 eta.data() + s * num_probes * k, k, 0.0f, x.data(),
                                 std::max<std::int64_t>(n, 1)));
        for (std::int64_t p = 0; p < num_probes; ++p)
            for (std::int64_t t = 0; t < T; ++t) {
                const float r = R[t * T + s];
                if (r == 0.0f) continue;  // a NaN coefficient is applied
                NORVANE_TRY(pc::launch_axpy(ctx, out + p * nT + t * n, x.data() + p * n, r, n));
            }
    }
    return ctx.synchronize();
}

}  // namespace norvane::kernels::kronecker_preconditioner
