// MixedKroneckerBaseProviderView: the n x n data kernel Kx of a model over
// mixed continuous and categorical inputs, as an ordinary forward provider.
// The continuous inputs live in the generated code of `base` (an
// ErasedJITProvider with the mixed routines); the categorical side is borrowed
// from a CategoricalCorrelationState, whose device arrays the view passes to
// every product. The state must outlive the view; a new set of correlation
// matrices (update_correlation_matrices) or parameters (base.update_params)
// is seen by the next product without any call on the view.
//
// Blocks: num_cols data-space columns of n values, column-major (row r,
// column c at c*n + r), f32 on the device.
#pragma once

#include <cstdint>

#include "device/context.h"
#include "device/status.h"
#include "kernels/categorical_state.h"
#include "kernels/jit/erased_provider.h"

namespace norvane::kernels::jit {

class MixedKroneckerBaseProviderView {
public:
    // Takes `base` over and borrows the state's codes, packed correlation
    // matrices, offsets and level counts. Refuses a base without the mixed
    // routines or without a context, and a state over another number of points.
    static Result<MixedKroneckerBaseProviderView> create(ErasedJITProvider base,
                                                          const CategoricalCorrelationState& state);

    MixedKroneckerBaseProviderView(MixedKroneckerBaseProviderView&&) noexcept = default;
    MixedKroneckerBaseProviderView& operator=(MixedKroneckerBaseProviderView&&) noexcept = default;
    MixedKroneckerBaseProviderView(const MixedKroneckerBaseProviderView&) = delete;
    MixedKroneckerBaseProviderView& operator=(const MixedKroneckerBaseProviderView&) = delete;

    std::int64_t n() const { return base_.n(); }
    const device::GpuContext& ctx() const { return base_.ctx(); }
    bool has_ctx() const { return base_.has_ctx(); }
    // P, the continuous hyperparameters; the categorical ones are not counted.
    std::int64_t num_gradient_params() const { return base_.num_gradient_params(); }

    ErasedJITProvider& base() { return base_; }
    const std::int32_t* cat_codes() const { return cat_codes_; }
    const float* corr_matrices() const { return corr_matrices_; }
    const std::int32_t* corr_offsets() const { return corr_offsets_; }
    const std::int32_t* level_counts() const { return level_counts_; }
    std::int64_t num_cat_vars() const { return num_cat_vars_; }

    // out <- Kx in + s in, s the generated code's current noise.
    Status forward_matvec(float* out, const float* in, std::int64_t num_cols);
    // out <- Kx[corr] in + noise in, with `corr` (a packed block of the state's
    // layout, e.g. a derivative block) in place of the correlation matrices.
    Status forward_matvec_with(float* out, const float* in, std::int64_t num_cols,
                               const float* corr, float noise);
    // The n diagonal entries of Kx (the generated extract_diagonal).
    Status extract_diagonal(float* out) { return base_.extract_diagonal(out); }
    float get_noise() const { return base_.get_noise(); }
    float get_diagonal_value() const { return base_.get_diagonal_value(); }
    // out <- (dKx / d theta_param_idx) in for 0 <= param_idx < P, through the
    // all-parameter routine; complete on return whatever `synchronise` says.
    // An index outside [0, P) is refused.
    Status gradient_matvec(float* out, const float* in, std::int64_t num_cols,
                           std::int64_t param_idx, bool synchronise);
    // Makes the generated code rebuild its dense kernel for the current
    // parameters and correlation matrices.
    Status materialize();

private:
    explicit MixedKroneckerBaseProviderView(ErasedJITProvider base) : base_(std::move(base)) {}

    ErasedJITProvider base_;
    const std::int32_t* cat_codes_ = nullptr;
    const float* corr_matrices_ = nullptr;
    const std::int32_t* corr_offsets_ = nullptr;
    const std::int32_t* level_counts_ = nullptr;
    std::int64_t num_cat_vars_ = 0;
};

}  // namespace norvane::kernels::jit
