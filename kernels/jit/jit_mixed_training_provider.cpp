#include "kernels/jit/jit_mixed_training_provider.h"

#include <source_location>

namespace norvane::kernels::jit {

using std::source_location;

Status MixedTrainingProvider::extract_diagonal(float* out) {
    return call_routine_after_sync(ctx, source_location::current(), extract_diagonal_fn,
                                   provider_ptr, out);
}

Status MixedTrainingProvider::mixed_forward_matvec(float* out, const float* in,
                                                   const std::int32_t* codes, const float* corr,
                                                   const std::int32_t* offsets,
                                                   const std::int32_t* levels,
                                                   std::int64_t num_cat_vars,
                                                   std::int64_t num_cols, float noise) {
    return call_routine_after_sync(ctx, source_location::current(), mixed_forward_matvec_fn,
                                   provider_ptr, out, in, codes, corr, offsets, levels,
                                   num_cat_vars, num_cols, noise);
}

Status MixedTrainingProvider::mixed_fused_gradient_matvec(
    float* out, const float* in, const std::int32_t* codes, const float* corr,
    const std::int32_t* offsets, const std::int32_t* levels, std::int64_t num_cat_vars,
    std::int64_t num_cols) {
    return call_routine_after_sync(ctx, source_location::current(),
                                   mixed_fused_gradient_matvec_fn, provider_ptr, out, in, codes,
                                   corr, offsets, levels, num_cat_vars, num_cols);
}

Status MixedTrainingProvider::mixed_materialize(const std::int32_t* codes, const float* corr,
                                                const std::int32_t* offsets,
                                                const std::int32_t* levels,
                                                std::int64_t num_cat_vars) {
    return call_routine_after_sync(ctx, source_location::current(), mixed_materialize_fn,
                                   provider_ptr, codes, corr, offsets, levels, num_cat_vars);
}

Status MixedTrainingProvider::update_params(const float* params) {
    return call_routine(update_params_fn, provider_ptr, params);
}

void MixedTrainingProvider::update_noise(float noise) { update_noise_fn(provider_ptr, noise); }

float MixedTrainingProvider::get_noise() const { return get_noise_fn(provider_ptr); }

float MixedTrainingProvider::get_diagonal_value() const {
    return get_diagonal_value_fn(provider_ptr);
}

}  // namespace norvane::kernels::jit
