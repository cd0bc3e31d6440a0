// Training of providers over generated covariance routines.
#pragma once

#include <concepts>
#include <cstdint>

#include "device/status.h"
#include "kernels/gradient_provider.h"

namespace norvane::kernels::jit::jit_training {

// A gradient provider whose hyperparameters and noise are trained.
//
// Noise-mode codes of get_noise_mode(): 0 scalar noise, 2 learned per-point
// vector, 3 learned grouped, 4 learned input-dependent. Callers treat any
// other code as scalar noise, except that a preconditioner uses the per-point
// vector for every non-zero code.
template <class P>
concept JITGradientProvider =
    gradient_provider::GradientProvider<P> &&
    requires(P& p, const P& cp, const float* params, float noise) {
        // params: host address of num_gradient_params() constrained (positive)
        // values.
        { p.update_params(params) } -> std::same_as<Status>;
        p.update_noise(noise);
        { p.get_noise_mode() } -> std::convertible_to<std::int64_t>;
        // Device address of the n-value per-point noise vector; not used (and
        // possibly null) in mode 0.
        { p.get_noise_vector_ptr() } -> std::convertible_to<float*>;
        // Device address of the training inputs.
        { cp.x_ptr() } -> std::convertible_to<const float*>;
    };

}  // namespace norvane::kernels::jit::jit_training
