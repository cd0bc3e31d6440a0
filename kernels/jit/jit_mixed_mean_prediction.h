// Mean-only prediction with a fitted mixed continuous and categorical model:
// mean* = m + K(X*, X) (K + noise I)^-1 (y - m), with no variance work and no
// Lanczos root. The provider record, the adapter and the solve are those of
// the LOVE and exact modules.
#pragma once

#include <cstdint>

#include "device/buffer.h"
#include "device/context.h"
#include "device/status.h"
#include "kernels/jit/jit_mixed_prediction.h"

namespace norvane::kernels::jit {

using MixedMeanPredictionProvider = MixedPredictionProvider;
using MixedMeanPredictionAdapter = MixedJITPredictionAdapter;

inline Result<device::HostStagingBuffer<float>> solve_mixed_mean_single_rhs_host_jit(
    MixedMeanPredictionAdapter& adapter, device::GpuContext& ctx, const float* b, std::int64_t n,
    std::int64_t max_iter, float tol) {
    return solve_mixed_single_rhs_deterministic_host_jit(adapter, ctx, b, n, max_iter, tol);
}

// The n_test posterior means in a host staging buffer owned by the caller
// (in.dim and in.lanczos_rank are not read). The provider is taken over and
// released on every path.
Result<device::HostStagingBuffer<float>> predict_mixed_mean_jit(
    MixedMeanPredictionProvider provider, const MixedCategoricalArrays& cat,
    device::GpuContext& ctx, const MixedPredictionInputs& in);

}  // namespace norvane::kernels::jit
