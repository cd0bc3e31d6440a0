#include "kernels/jit/icm_gradients.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "kernels/bbmm_gpu_kernels.h"
#include "kernels/cg_solver.h"

namespace norvane::kernels::jit::jit_multi_output {

float softplus_slope(float x) {
    const float e = std::clamp(-x, -88.37626f, 88.37627f);
    return 1.0f / (1.0f + std::exp(e));
}

Result<IcmGradientWorkspace> IcmGradientWorkspace::create(device::GpuContext& ctx, std::int64_t n,
                                                          std::int64_t num_tasks,
                                                          std::int64_t num_probes) {
    std::int64_t nt = 0, tt = 0, dot_count = 0;
    if (n < 0 || num_tasks < 0 || num_probes < 0 || num_probes == INT64_MAX ||
        __builtin_mul_overflow(n, num_tasks, &nt) ||
        __builtin_mul_overflow(num_tasks, num_tasks, &tt) ||
        __builtin_mul_overflow(num_tasks, num_probes + 1, &dot_count))
        return Status::error("ICM gradients: sizes n=" + std::to_string(n) + ", num_tasks=" +
                             std::to_string(num_tasks) + ", num_probes=" +
                             std::to_string(num_probes) + " are out of range");
    const auto Nz = static_cast<std::size_t>(std::max<std::int64_t>(nt, 1));
    const auto TT = static_cast<std::size_t>(tt);
    const auto dots = static_cast<std::size_t>(dot_count);
    IcmGradientWorkspace ws;
    NORVANE_ASSIGN_OR_RETURN(ws.kx_product, ctx.alloc<float>(Nz));
    NORVANE_ASSIGN_OR_RETURN(ws.pair_dots, ctx.alloc<float>(TT));
    NORVANE_ASSIGN_OR_RETURN(ws.pair_dots_host, ctx.alloc_host<float>(TT));
    NORVANE_ASSIGN_OR_RETURN(ws.noise_dots, ctx.alloc<float>(dots));
    NORVANE_ASSIGN_OR_RETURN(ws.noise_dots_host, ctx.alloc_host<float>(dots));
    return ws;
}

Result<IcmGradients> icm_gradients_with(device::GpuContext& ctx, const DataKernelProduct& kx,
                                        const UnifiedBBMMResult& r, const float* alpha_host,
                                        std::int64_t n, std::int64_t num_tasks,
                                        std::int64_t num_probes, float s, const float* raw_params,
                                        std::int64_t num_params, float raw_outputscale,
                                        const float* raw_noise, bool learn_noise,
                                        IcmGradientWorkspace& ws) {
    const std::int64_t m = num_probes, T = num_tasks, N = n * T, P = num_params;
    const float Nf = static_cast<float>(N);
    if (static_cast<std::int64_t>(r.gradient.size()) < P + 1)
        return Status::error("ICM gradients: the evaluation holds " +
                             std::to_string(r.gradient.size()) + " gradient entries, " +
                             std::to_string(P + 1) + " needed");
    IcmGradients g;
    g.kernel.resize(static_cast<std::size_t>(P));
    for (std::int64_t p = 0; p < P; ++p) g.kernel[p] = r.gradient[p] * softplus_slope(raw_params[p]);
    g.outputscale = r.gradient[P] * softplus_slope(raw_outputscale);

    // Task matrix: the data term alpha_a . (Kx alpha)_b, then the probes' trace
    // terms, each added divided by m in probe order.
    const auto TT = static_cast<std::size_t>(T * T);
    const float* dots = ws.pair_dots_host.data();
    auto pair_dots = [&](const float* a, const float* b) -> Status {
        NORVANE_TRY(kx(ws.kx_product.data(), b, T));
        NORVANE_TRY(bbmm_gpu_kernels::launch_dot_column_pairs(ctx, a, ws.kx_product.data(),
                                                              ws.pair_dots.data(), n, T, T));
        NORVANE_TRY(ctx.copy_to_host(ws.pair_dots_host.data(), ws.pair_dots.data(), TT));
        return ctx.synchronize();
    };
    g.task.assign(TT, 0.0f);
    NORVANE_TRY(pair_dots(r.alpha.data(), r.alpha.data()));
    for (std::size_t e = 0; e < TT; ++e) g.task[e] = -dots[e];
    const float mf = static_cast<float>(m);
    for (std::int64_t q = 0; q < m; ++q) {
        NORVANE_TRY(pair_dots(r.probe_solutions.data() + q * N, r.right_factors.data() + q * N));
        for (std::size_t e = 0; e < TT; ++e) g.task[e] += dots[e] / mf;
    }
    for (float& e : g.task) e = std::clamp((0.5f * s * e) / Nf, -10.0f, 10.0f);

    // Per-task noise: 0.5 (tr_t / m - alpha_t . alpha_t) / N, then to the raw value.
    g.noise.assign(static_cast<std::size_t>(T), 0.0f);
    if (learn_noise) {
        float* nd = ws.noise_dots.data();
        for (std::int64_t t = 0; t < T; ++t) {
            NORVANE_TRY(cg_solver::launch_dot_batched(ctx, r.alpha.data() + t * n,
                                                      r.alpha.data() + t * n, nd + t * (m + 1), n, 1));
            for (std::int64_t q = 0; q < m; ++q) {
                const std::int64_t at = q * N + t * n;
                NORVANE_TRY(cg_solver::launch_dot_batched(ctx, r.probe_solutions.data() + at,
                                                          r.right_factors.data() + at,
                                                          nd + t * (m + 1) + 1 + q, n, 1));
            }
        }
        const auto count = static_cast<std::size_t>(T * (m + 1));
        NORVANE_TRY(ctx.copy_to_host(ws.noise_dots_host.data(), nd, count));
        NORVANE_TRY(ctx.synchronize());
        for (std::int64_t t = 0; t < T; ++t) {
            const float* d = ws.noise_dots_host.data() + t * (m + 1);
            float tr = 0.0f;
            for (std::int64_t q = 0; q < m; ++q) tr += d[1 + q];
            const float gn = 0.5f * (tr / mf - d[0]) / Nf;
            g.noise[t] = gn * softplus_slope(raw_noise[t]);
        }
    }

    // Per-task mean, from the host copy of alpha.
    g.mean.resize(static_cast<std::size_t>(T));
    for (std::int64_t t = 0; t < T; ++t) {
        float sum = 0.0f;
        for (std::int64_t j = 0; j < n; ++j) sum += alpha_host[t * n + j];
        float gm = -sum / Nf;
        if (std::isnan(gm) || std::fabs(gm) > 1e30f) gm = 0.0f;
        g.mean[t] = std::clamp(gm, -100.0f, 100.0f);
    }
    return g;
}

}  // namespace norvane::kernels::jit::jit_multi_output
