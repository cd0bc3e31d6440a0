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

// How the moments of adam_raw_step add the new gradient: each product rounded
// before the sum, or one fused multiply-add onto the rounded decayed moment.
enum class MultiplyAdd { rounded, fused };

// One Adam step of softplus-parameterised values, as the single-output loops
// take it: adam_update_state_inplace with beta1 0.9 and beta2 0.999, then
// raw = adam_update_params(state, raw, lr, 0.9, 0.999, 1e-8).
void adam_step_softplus(training_types::AdamStateGeneric& state,
                        const std::vector<float>& gradients, std::vector<float>& raw, float lr);

// One Adam step of a raw value from its raw gradient g, in f32 and without
// clamping (beta1 0.9, beta2 0.999, eps 1e-8 added after the square root):
//   rounded:  m = 0.9 m + (1 - 0.9) g;          v = 0.999 v + (1 - 0.999) (g g)
//   fused:    m = fma(g, 1 - 0.9, 0.9 m);       v = fma(g (1 - 0.999), g, 0.999 v)
// with 1 - 0.9 and 1 - 0.999 formed in f32. m and v are updated in place;
// returns the decrement lr * m_hat / (sqrt(v_hat) + eps) with the bias
// corrections of step t (t >= 1).
float adam_raw_step(float& m, float& v, float g, std::int64_t t, float lr,
                    MultiplyAdd form = MultiplyAdd::rounded);

// One Adam pass over consecutive slots, each with its pair of moments: the
// k-th call of step, decrement or skip is about slot k (m[k], v[k]). All
// slots share the learning rate, the step count t and the moment form.
class AdamPass {
public:
    AdamPass(std::vector<float>& m, std::vector<float>& v, float lr, std::int64_t t,
             MultiplyAdd form)
        : m_(m), v_(v), lr_(lr), t_(t), form_(form) {}

    void step(float& x, float g) { x -= decrement(g); }
    // The slot's moments move; its value is left to the caller.
    float decrement(float g) {
        const std::size_t k = slot_++;
        return adam_raw_step(m_[k], v_[k], g, t_, lr_, form_);
    }
    void skip() { ++slot_; }  // value and moments left as they are

private:
    std::vector<float>& m_;
    std::vector<float>& v_;
    float lr_;
    std::int64_t t_;
    MultiplyAdd form_;
    std::size_t slot_ = 0;
};

}  // namespace norvane::kernels::training_utils
