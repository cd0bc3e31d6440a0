// Host Adam steps over softplus-parameterised raw values.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/training_types.h"

namespace norvane::kernels::training_utils {

// Advances the moments of `state` by one step and then state.t by 1 (also for
// n = 0). `gradients[i]` is the derivative of the objective with respect to
// softplus(raw[i]); a NaN gradient or one above 1e30 in magnitude counts as 0,
// others are clamped to [-100, 100], then multiplied by softplus'(raw[i]).
//   m[i] = fma(1 - beta1, g', beta1 * m[i]);  v[i] = fma((1 - beta2) * g', g', beta2 * v[i])
// Only the first min(state.n, sizes of the four lists) entries are touched.
void adam_update_state_inplace(training_types::AdamStateGeneric& state,
                               const std::vector<float>& gradients, const std::vector<float>& raw,
                               float beta1, float beta2);

// The same moment update with the chain factor given per value instead of
// softplus'(raw[i]): g' = sanitised g * factors[i]. Returns the advanced state.
training_types::AdamStateGeneric adam_update_state_inplace_custom(
    training_types::AdamStateGeneric state, const std::vector<float>& gradients,
    const std::vector<float>& factors, float beta1, float beta2);

// New raw values after the Adam step described by `state` (beta^t is 1 for
// state.t <= 0, as utils::power_by_squaring gives it):
//   p[i] = raw[i] - lr * m_hat / (eps + sqrt(v_hat)), clamped to [-20, 20]
// with a NaN result becoming 20. Neither `state` nor `raw` is changed. Returns
// an empty list for n <= 0; otherwise min(n, list sizes) entries.
std::vector<float> adam_update_params(const training_types::AdamStateGeneric& state,
                                      const std::vector<float>& raw, float lr, float beta1,
                                      float beta2, float eps);

// One Adam step of a raw value from its raw gradient g, in f32 and without
// clamping (beta1 0.9, beta2 0.999, eps 1e-8 added after the square root):
//   m = 0.9 m + (1 - 0.9) g;  v = 0.999 v + (1 - 0.999) g^2   (unfused)
// m and v are updated in place; returns the decrement lr * m_hat / (sqrt(v_hat) + eps)
// with the bias corrections of step t (t >= 1).
float adam_raw_step(float& m, float& v, float g, std::int64_t t, float lr);

}  // namespace norvane::kernels::training_utils
