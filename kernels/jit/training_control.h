// Host-side control of the training loops: the iteration loop, the cosine
// learning rate, the single-output preconditioner-rebuild test, early
// stopping and the Adam step of the constant mean. All arithmetic is f32.
#pragma once

#include <cstdint>
#include <span>

#include "device/status.h"
#include "kernels/interrupt_check.h"
#include "kernels/utils.h"

namespace norvane::kernels::jit::jit_training {

using utils::power_by_squaring;

// step_lr(i) = (cos(a) + 1) * amplitude + lr_min, the product-plus-sum fused;
// lr_min = lr / 20, amplitude = (lr - lr_min) / 2, T = max(max_iter, 1) and
// pi = 3.1415927. The loops round the cosine's argument a in one of two orders.
class CosineSchedule {
public:
    enum class Argument {
        pi_i_over_t,  // a = (pi * i) / T: the single-output and ICM loops
        i_over_t_pi,  // a = (i / T) * pi: the loops over mixed inputs
    };
    CosineSchedule(float lr, std::int64_t max_iter, Argument argument = Argument::pi_i_over_t);
    float at(std::int64_t i) const;

private:
    float lr_min_;
    float amplitude_;
    float t_cos_;
    Argument argument_;
};

// The schedule of the loops over mixed inputs (single- and multi-output).
inline constexpr CosineSchedule::Argument kMixedInputSchedule =
    CosineSchedule::Argument::i_over_t_pi;

// How the constant mean's second moment rounds its new term (1 - 0.999) g^2.
enum class MeanSquareTerm {
    scaled_square,  // (1 - 0.999) * (g * g): the single-output loop
    scaled_g_by_g,  // ((1 - 0.999) * g) * g: the single-output loop over mixed inputs
};

// The iteration loop of every trainer: iterate(i) for i = 0 .. max_iter - 1,
// with a pending interrupt (Ctrl-C) checked before each iteration. iterate
// returns Result<bool>, true when the run stops early; its error, or the
// interrupt's, ends the loop.
template <class Iterate>
Status run_iterations(std::int64_t max_iter, Iterate&& iterate) {
    for (std::int64_t i = 0; i < max_iter; ++i) {
        NORVANE_TRY(interrupt_check::check_interrupt());
        NORVANE_ASSIGN_OR_RETURN(const bool stop, iterate(i));
        if (stop) break;
    }
    return {};
}

// Largest relative change |p - ref| / max(|ref|, 1e-8) over the kernel
// parameters and, when `include_noise`, the scalar noise; NaN ratios are
// ignored. Sizes of params and ref must match.
float relative_parameter_change(std::span<const float> params, std::span<const float> ref,
                                bool include_noise, float noise, float ref_noise);

// Rebuild when change > threshold (strict). While a learned noise model is
// active the change is taken as threshold + 1, so every test rebuilds unless
// the threshold is NaN, +inf or too large for adding 1 to change it.
bool should_rebuild(float change, float threshold, bool learned_noise_active);

// Early stopping on the NLL: an iteration improves when best - tol > nll.
class EarlyStopping {
public:
    EarlyStopping(bool enabled, std::int64_t patience, float tol)
        : enabled_(enabled), patience_(patience), tol_(tol) {}
    // Records one non-NaN iteration; true when training must stop.
    bool record(float nll);

private:
    bool enabled_;
    std::int64_t patience_;
    float tol_;
    float best_ = 1e30f;
    std::int64_t no_improve_count_ = 0;
};

// Scalar Adam step of the constant mean (beta1 0.9, beta2 0.999, eps 1e-8 added
// after the square root), g = -alpha_sum / n guarded like every gradient:
//   m = fma(0.9, m, (1 - 0.9) g);  v = fma(0.999, v, term), term as `square`.
// `t` is the step count already advanced by this iteration's parameter update;
// m and v are the mean's moments, updated in place. Returns the new mean, or
// `initial_mean` when the step gives NaN or a magnitude above 1000.
float constant_mean_step(float mean, float alpha_sum, std::int64_t n, float& m, float& v,
                         std::int64_t t, float step_lr, float initial_mean,
                         MeanSquareTerm square = MeanSquareTerm::scaled_square);

}  // namespace norvane::kernels::jit::jit_training
