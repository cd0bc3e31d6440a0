// MixedTrainingProvider: the generated routines of one mixed
// continuous-categorical covariance, as the mixed training call uses them.
// The covariance is k(x, x') * prod_v C_v[c_v, c'_v]; the routines receive the
// categorical arrays (codes, packed correlation matrices, offsets, level
// counts) with every call, so a caller may pass other matrices (derivative
// blocks) in the packed matrices' place.
#pragma once

#include <cstdint>

#include "device/context.h"
#include "device/status.h"
#include "kernels/jit/erased_provider.h"

namespace norvane::kernels::jit {

struct MixedTrainingProvider {
    std::int64_t provider_ptr = 0;
    // The training call's context; the record holds a counted reference to it
    // (owns_ctx), and every copy of the record one more.
    device::GpuContext ctx;
    std::int64_t n = 0;
    float* x_ptr = nullptr;  // carried along, read by no operation here
    ExtractDiagonalFn extract_diagonal_fn = nullptr;
    UpdateParamsFn update_params_fn = nullptr;
    UpdateNoiseFn update_noise_fn = nullptr;
    GetNoiseFn get_noise_fn = nullptr;
    GetDiagonalValueFn get_diagonal_value_fn = nullptr;
    MixedForwardMatvecFn mixed_forward_matvec_fn = nullptr;
    MixedFusedGradientMatvecFn mixed_fused_gradient_matvec_fn = nullptr;
    MixedMaterializeFn mixed_materialize_fn = nullptr;

    bool owns_ctx() const { return ctx.valid(); }

    // Block operations: synchronise ctx, then call the routine with exactly
    // these arguments (output before input).
    Status extract_diagonal(float* out);
    Status mixed_forward_matvec(float* out, const float* in, const std::int32_t* codes,
                                const float* corr, const std::int32_t* offsets,
                                const std::int32_t* levels, std::int64_t num_cat_vars,
                                std::int64_t num_cols, float noise);
    // out: one block per continuous parameter p, (p * num_cols + c) * n + i.
    Status mixed_fused_gradient_matvec(float* out, const float* in, const std::int32_t* codes,
                                       const float* corr, const std::int32_t* offsets,
                                       const std::int32_t* levels, std::int64_t num_cat_vars,
                                       std::int64_t num_cols);
    Status mixed_materialize(const std::int32_t* codes, const float* corr,
                             const std::int32_t* offsets, const std::int32_t* levels,
                             std::int64_t num_cat_vars);

    // State routines, called without a synchronisation. params: host address
    // of the constrained continuous parameters.
    Status update_params(const float* params);
    void update_noise(float noise);
    float get_noise() const;
    float get_diagonal_value() const;
};

}  // namespace norvane::kernels::jit
