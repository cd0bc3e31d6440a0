#include "kernels/jit/jit_categorical_params.h"

#include <cmath>

#include "kernels/categorical_kernel.h"

namespace norvane::kernels::jit::jit_categorical_params {

namespace ck = categorical_kernel;

namespace {

constexpr float kPi = 3.1415927f;

float sigmoid(float x) {
    if (x > 20.0f) return 1.0f;
    if (x < -20.0f) return ck::clamped_exp(x);
    return 1.0f / (1.0f + ck::clamped_exp(-x));
}

}  // namespace

CatParamLocalInfo _cat_param_local_info(const CategoricalCorrelationState& state,
                                        std::int64_t index) {
    for (std::int64_t v = 0; v < state.num_cat_vars; ++v) {
        const std::int64_t count = ck::param_count(state.levels[v], state.kernel_types[v]);
        if (index < count) return {state.kernel_types[v], state.levels[v], index};
        index -= count;
    }
    return {ck::kEhh, 0, 0};
}

bool is_angle(const CatParamLocalInfo& info) {
    return info.kernel_type == ck::kEhh || info.kernel_type == ck::kHh ||
           (info.kernel_type == ck::kFe && info.local_index < ck::angle_count(info.levels));
}

float constrained_cat_param(const CategoricalCorrelationState& state,
                            const std::vector<float>& raw, std::int64_t index) {
    const float x = raw[static_cast<std::size_t>(index)];
    if (is_angle(_cat_param_local_info(state, index))) {
        if (x > 20.0f) return kPi;
        if (x < -20.0f) return ck::clamped_exp(x) * kPi;
        return (1.0f / (1.0f + ck::clamped_exp(-x))) * kPi;
    }
    if (x > 20.0f) return x;
    if (x < -20.0f) return ck::clamped_exp(x);
    return std::log(1.0f + ck::clamped_exp(x));
}

float cat_chain_derivative_for_param(const CategoricalCorrelationState& state,
                                     const std::vector<float>& raw, std::int64_t index) {
    const float s = sigmoid(raw[static_cast<std::size_t>(index)]);
    if (is_angle(_cat_param_local_info(state, index))) return (s * (1.0f - s)) * kPi;
    return s;
}

}  // namespace norvane::kernels::jit::jit_categorical_params
