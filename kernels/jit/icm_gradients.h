// Gradient assembly of the ICM training loop: from one likelihood evaluation
// of K = s (B (x) Kx) + D (per-observation NLL, n*T task-major rows, m probes)
// the raw gradients of the kernel hyperparameters, the output scale and the
// per-task noise, the task-matrix gradient G and the per-task mean gradients.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "device/context.h"
#include "device/status.h"
#include "kernels/bbmm_engine.h"
#include "kernels/gradient_provider.h"

namespace norvane::kernels::jit::jit_multi_output {

// d softplus(x) / dx = 1 / (1 + e^-x), the exponent argument limited to
// [-88.37626, 88.37627] (no softplus cut-offs).
float softplus_slope(float x);

struct IcmGradients {
    std::vector<float> kernel;  // P, with respect to the raw hyperparameters
    float outputscale = 0.0f;   // with respect to the raw output scale
    // G = dNLL/dB, T x T row-major, each entry clamped to [-10, 10]:
    // 0.5 s (tr(K^-1 (E_ab (x) Kx)) - alpha_a . (Kx alpha)_b) / N.
    std::vector<float> task;
    std::vector<float> noise;   // T, with respect to the raw noise (zeros when not learned)
    std::vector<float> mean;    // T: -sum_j alpha[t*n + j] / N, guarded, clamped to [-100, 100]
};

// Device and host blocks of one assembly, for n*T rows, T tasks, m probes.
struct IcmGradientWorkspace {
    device::GpuBuffer<float> kx_product;            // n*T
    device::GpuBuffer<float> pair_dots;             // T*T
    device::HostStagingBuffer<float> pair_dots_host;
    device::GpuBuffer<float> noise_dots;            // T*(m+1)
    device::HostStagingBuffer<float> noise_dots_host;

    static Result<IcmGradientWorkspace> create(device::GpuContext& ctx, std::int64_t n,
                                               std::int64_t num_tasks, std::int64_t num_probes);
};

// out <- Kx in over num_cols data-space columns of n values: the bare data
// kernel (current hyperparameters, no noise).
using DataKernelProduct =
    std::function<Status(float* out, const float* in, std::int64_t num_cols)>;

// kx: the data-kernel product; r: the evaluation (its gradient list holds
// P + 1 entries or more); alpha_host: the n*T weights of r on the host;
// raw_params (P), raw_outputscale and raw_noise (T) the raw values the
// evaluation used; s its output scale.
Result<IcmGradients> icm_gradients_with(device::GpuContext& ctx, const DataKernelProduct& kx,
                                        const UnifiedBBMMResult& r, const float* alpha_host,
                                        std::int64_t n, std::int64_t num_tasks,
                                        std::int64_t num_probes, float s, const float* raw_params,
                                        std::int64_t num_params, float raw_outputscale,
                                        const float* raw_noise, bool learn_noise,
                                        IcmGradientWorkspace& ws);

// The same over any provider of the bare data kernel (its forward product).
template <gradient_provider::ForwardProvider Kx>
Result<IcmGradients> icm_gradients(device::GpuContext& ctx, Kx& kx, const UnifiedBBMMResult& r,
                                   const float* alpha_host, std::int64_t n,
                                   std::int64_t num_tasks, std::int64_t num_probes, float s,
                                   const float* raw_params, std::int64_t num_params,
                                   float raw_outputscale, const float* raw_noise,
                                   bool learn_noise, IcmGradientWorkspace& ws) {
    const DataKernelProduct product = [&kx](float* out, const float* in, std::int64_t cols) {
        return kx.forward_matvec(out, in, cols);
    };
    return icm_gradients_with(ctx, product, r, alpha_host, n, num_tasks, num_probes, s,
                              raw_params, num_params, raw_outputscale, raw_noise, learn_noise, ws);
}

}  // namespace norvane::kernels::jit::jit_multi_output
