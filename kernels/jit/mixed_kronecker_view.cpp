#include "kernels/jit/mixed_kronecker_view.h"

#include <algorithm>
#include <source_location>
#include <string>
#include <utility>

#include "kernels/gradient_provider.h"
#include "kernels/jit/jit_multi_output_mixed_kernels.h"

namespace norvane::kernels::jit {

Result<MixedKroneckerBaseProviderView> MixedKroneckerBaseProviderView::create(
    ErasedJITProvider base, const CategoricalCorrelationState& state) {
    if (!base.has_mixed())
        return Status::error("mixed data kernel: the provider has no mixed routines");
    if (!base.has_ctx()) return Status::error("mixed data kernel: the provider has no context");
    if (state.n != base.n())
        return Status::error("mixed data kernel: the categorical codes cover " +
                             std::to_string(state.n) + " points, the provider " +
                             std::to_string(base.n()));
    MixedKroneckerBaseProviderView view(std::move(base));
    view.cat_codes_ = state.codes_device.data();
    view.corr_matrices_ = state.corr_device.data();
    view.corr_offsets_ = state.offsets_device.data();
    view.level_counts_ = state.levels_device.data();
    view.num_cat_vars_ = state.num_cat_vars;
    return view;
}

Status MixedKroneckerBaseProviderView::forward_matvec(float* out, const float* in,
                                                      std::int64_t num_cols) {
    return forward_matvec_with(out, in, num_cols, corr_matrices_, base_.get_noise());
}

Status MixedKroneckerBaseProviderView::forward_matvec_with(float* out, const float* in,
                                                           std::int64_t num_cols, const float* corr,
                                                           float noise) {
    return base_.mixed_forward_matvec(out, in, cat_codes_, corr, corr_offsets_, level_counts_,
                                      num_cat_vars_, num_cols, noise);
}

Status MixedKroneckerBaseProviderView::gradient_matvec(float* out, const float* in,
                                                       std::int64_t num_cols,
                                                       std::int64_t param_idx, bool) {
    const std::int64_t P = base_.num_gradient_params(), n = base_.n();
    // The all-parameter product has P blocks; any other index would read past it.
    if (param_idx < 0 || param_idx >= P)
        return Status::error("mixed data kernel: gradient parameter index " +
                             std::to_string(param_idx) + " outside [0, " + std::to_string(P) + ")");
    device::GpuContext ctx = base_.ctx();
    NORVANE_ASSIGN_OR_RETURN(auto scratch, located(ctx.alloc<float>(static_cast<std::size_t>(
                                               std::max<std::int64_t>(P * n * num_cols, 1)))));
    NORVANE_TRY(base_.mixed_fused_gradient_matvec(scratch.data(), in, cat_codes_, corr_matrices_,
                                                  corr_offsets_, level_counts_, num_cat_vars_,
                                                  num_cols));
    NORVANE_TRY(located(jit_multi_output_mixed::launch_copy_slice(
        ctx, out, scratch.data(), param_idx * n * num_cols, n * num_cols)));
    return located(ctx.synchronize());
}

Status MixedKroneckerBaseProviderView::materialize() {
    return base_.mixed_materialize(cat_codes_, corr_matrices_, corr_offsets_, level_counts_,
                                   num_cat_vars_);
}

static_assert(gradient_provider::ForwardProvider<MixedKroneckerBaseProviderView>);

}  // namespace norvane::kernels::jit
