#include "kernels/training_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "kernels/utils.h"

namespace norvane::kernels::training_utils {
namespace {

// Derivative of softplus at r, with the same thresholds as softplus itself.
float softplus_derivative(float r) {
    if (r > 20.0f) return 1.0f;
    if (r < -20.0f) return std::exp(r);
    return 1.0f / (1.0f + std::exp(-r));
}

std::size_t usable_count(std::int64_t n, std::initializer_list<std::size_t> sizes) {
    if (n <= 0) return 0;
    std::size_t count = static_cast<std::size_t>(n);
    for (std::size_t s : sizes) count = std::min(count, s);
    return count;
}

// The moment update shared by both Adam state steps: factor(i) is the chain
// factor of value i.
template <class Factor>
void advance_moments(training_types::AdamStateGeneric& state, const std::vector<float>& gradients,
                     std::size_t count, float beta1, float beta2, Factor factor) {
    const float one_minus_b1 = 1.0f - beta1;
    const float one_minus_b2 = 1.0f - beta2;
    for (std::size_t i = 0; i < count; ++i) {
        float g = gradients[i];
        if (std::isnan(g) || std::abs(g) > 1e30f) {
            g = 0.0f;
        } else {
            g = std::clamp(g, -100.0f, 100.0f);
        }
        const float gc = g * factor(i);
        state.m[i] = std::fma(one_minus_b1, gc, beta1 * state.m[i]);
        state.v[i] = std::fma(one_minus_b2 * gc, gc, beta2 * state.v[i]);
    }
    state.t += 1;
}

}  // namespace

void adam_update_state_inplace(training_types::AdamStateGeneric& state,
                               const std::vector<float>& gradients, const std::vector<float>& raw,
                               float beta1, float beta2) {
    const std::size_t count = usable_count(
        state.n, {state.m.size(), state.v.size(), gradients.size(), raw.size()});
    advance_moments(state, gradients, count, beta1, beta2,
                    [&](std::size_t i) { return softplus_derivative(raw[i]); });
}

training_types::AdamStateGeneric adam_update_state_inplace_custom(
    training_types::AdamStateGeneric state, const std::vector<float>& gradients,
    const std::vector<float>& factors, float beta1, float beta2) {
    const std::size_t count = usable_count(
        state.n, {state.m.size(), state.v.size(), gradients.size(), factors.size()});
    advance_moments(state, gradients, count, beta1, beta2,
                    [&](std::size_t i) { return factors[i]; });
    return state;
}

std::vector<float> adam_update_params(const training_types::AdamStateGeneric& state,
                                      const std::vector<float>& raw, float lr, float beta1,
                                      float beta2, float eps) {
    const std::size_t count =
        usable_count(state.n, {state.m.size(), state.v.size(), raw.size()});
    std::vector<float> out;
    out.reserve(count);
    const float bias1 = 1.0f - utils::power_by_squaring(beta1, state.t);
    const float bias2 = 1.0f - utils::power_by_squaring(beta2, state.t);
    for (std::size_t i = 0; i < count; ++i) {
        const float m_hat = state.m[i] / bias1;
        const float v_hat = state.v[i] / bias2;
        const float step = (lr * m_hat) / (eps + std::sqrt(v_hat));
        float p = raw[i] - step;
        p = p < 20.0f ? p : 20.0f;  // NaN becomes 20
        p = p < -20.0f ? -20.0f : p;
        out.push_back(p);
    }
    return out;
}

void adam_step_softplus(training_types::AdamStateGeneric& state,
                        const std::vector<float>& gradients, std::vector<float>& raw, float lr) {
    adam_update_state_inplace(state, gradients, raw, 0.9f, 0.999f);
    raw = adam_update_params(state, raw, lr, 0.9f, 0.999f, 1e-8f);
}

float adam_raw_step(float& m, float& v, float g, std::int64_t t, float lr, MultiplyAdd form) {
    constexpr float kBeta1 = 0.9f, kBeta2 = 0.999f;
    if (form == MultiplyAdd::fused) {
        m = std::fma(g, 1.0f - kBeta1, kBeta1 * m);
        v = std::fma(g * (1.0f - kBeta2), g, kBeta2 * v);
    } else {
        m = kBeta1 * m + (1.0f - kBeta1) * g;
        v = kBeta2 * v + (1.0f - kBeta2) * (g * g);
    }
    const float m_hat = m / (1.0f - utils::power_by_squaring(kBeta1, t));
    const float v_hat = v / (1.0f - utils::power_by_squaring(kBeta2, t));
    return lr * m_hat / (std::sqrt(v_hat) + 1e-8f);
}

}  // namespace norvane::kernels::training_utils
