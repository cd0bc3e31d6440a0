#include "kernels/jit/training_control.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace norvane::kernels::jit::jit_training {

CosineSchedule::CosineSchedule(float lr, std::int64_t max_iter, Argument argument)
    : lr_min_(lr / 20.0f),
      amplitude_((lr - lr_min_) * 0.5f),
      t_cos_(static_cast<float>(std::max<std::int64_t>(max_iter, 1))),
      argument_(argument) {}

float CosineSchedule::at(std::int64_t i) const {
    constexpr float kPi = 3.1415927f;
    const float fi = static_cast<float>(i);
    const float a = argument_ == Argument::pi_i_over_t ? kPi * fi / t_cos_ : fi / t_cos_ * kPi;
    return std::fma(std::cos(a) + 1.0f, amplitude_, lr_min_);
}

namespace {
float fold_ratio(float change, float value, float ref) {
    const float r = std::fabs(value - ref) / std::max(std::fabs(ref), 1e-8f);
    if (std::isnan(r)) return change;
    return std::max(change, r);
}
}  // namespace

float relative_parameter_change(std::span<const float> params, std::span<const float> ref,
                                bool include_noise, float noise, float ref_noise) {
    assert(params.size() == ref.size());
    float change = 0.0f;
    for (std::size_t j = 0; j < params.size(); ++j) change = fold_ratio(change, params[j], ref[j]);
    if (include_noise) change = fold_ratio(change, noise, ref_noise);
    return change;
}

bool should_rebuild(float change, float threshold, bool learned_noise_active) {
    if (learned_noise_active) change = threshold + 1.0f;
    return change > threshold;
}

bool EarlyStopping::record(float nll) {
    if (!enabled_) return false;
    if (best_ - tol_ > nll) {
        best_ = nll;
        no_improve_count_ = 0;
        return false;
    }
    ++no_improve_count_;
    return no_improve_count_ >= patience_;
}

float constant_mean_step(float mean, float alpha_sum, std::int64_t n, float& m, float& v,
                         std::int64_t t, float step_lr, float initial_mean,
                         MeanSquareTerm square) {
    constexpr float kBeta1 = 0.9f, kBeta2 = 0.999f;
    constexpr float kOneMinusBeta1 = 1.0f - kBeta1;  // 0.100000024
    constexpr float kOneMinusBeta2 = 1.0f - kBeta2;  // 0.0009999871
    float g = -alpha_sum / static_cast<float>(n);
    if (std::isnan(g) || std::fabs(g) > 1e30f)
        g = 0.0f;
    else
        g = std::clamp(g, -100.0f, 100.0f);
    m = std::fma(kBeta1, m, kOneMinusBeta1 * g);
    const float term = square == MeanSquareTerm::scaled_square ? kOneMinusBeta2 * (g * g)
                                                               : kOneMinusBeta2 * g * g;
    v = std::fma(kBeta2, v, term);
    const float b1t = power_by_squaring(kBeta1, t);
    const float b2t = power_by_squaring(kBeta2, t);
    const float m_hat = m / (1.0f - b1t);
    const float v_hat = v / (1.0f - b2t);
    const float next = mean - step_lr * m_hat / (std::sqrt(v_hat) + 1e-8f);
    if (std::isnan(next) || std::fabs(next) > 1000.0f) return initial_mean;
    return next;
}

}  // namespace norvane::kernels::jit::jit_training
