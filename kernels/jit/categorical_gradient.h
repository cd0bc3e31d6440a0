// The likelihood gradient of the categorical correlation parameters for every
// mixed family, each supplying only its derivative product. From one BBMM
// evaluation r of K (N rows, M probes), D_p = dK/dc_p (the state's derivative
// block p in place of the correlations), c_p the constrained value:
//   g_p = ((0.5 / M) sum_k u_k . D_p f_k - 0.5 alpha . D_p alpha) / N,
// u_k the probe solutions and f_k the right factors of r, by the engine's own
// estimator (a non-finite entry is 0), every dot product fused in ascending order.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "device/buffer.h"
#include "device/context.h"
#include "device/status.h"
#include "kernels/bbmm_engine.h"
#include "kernels/categorical_state.h"

namespace norvane::kernels::jit::categorical_gradient {

// Buffers of the estimator for N rows, M probes and C parameters of S packed
// matrix values each (each at least one value).
struct CategoricalGradientWorkspace {
    device::HostStagingBuffer<float> blocks_host;  // C * S: derivative blocks
    device::GpuBuffer<float> blocks;               // device copy
    device::GpuBuffer<float> alpha_product;        // N: D_p alpha
    device::GpuBuffer<float> probe_product;        // N * M: D_p f
    device::HostStagingBuffer<float> alpha_product_host, probe_product_host, probe_solutions_host;

    static Result<CategoricalGradientWorkspace> create(device::GpuContext& ctx, std::int64_t N,
                                                       std::int64_t M, std::int64_t C,
                                                       std::int64_t S);
};

// out <- D_p v for num_cols vectors of N values, D_p given by its packed
// derivative block (complete on return).
using CategoricalDerivativeProduct = std::function<Status(
    float* out, const float* v, std::int64_t num_cols, const float* corr_derivative)>;

// The gradients g_p for p = 0 .. C - 1 (C = the state's total; empty for
// C < 1). constrained: the values last given to the state; raw: their raw
// form; alpha_host: the N weights of r on the host. With `to_raw` each g_p is
// carried to the raw value by the factor dc_p / draw_p; without, it is the
// derivative with respect to the constrained value.
Result<std::vector<float>> categorical_nll_gradient(
    device::GpuContext ctx, CategoricalCorrelationState& state, const float* constrained,
    const std::vector<float>& raw, const CategoricalDerivativeProduct& apply,
    const UnifiedBBMMResult& r, const float* alpha_host, std::int64_t N, std::int64_t M,
    CategoricalGradientWorkspace& w, bool to_raw = true);

}  // namespace norvane::kernels::jit::categorical_gradient
