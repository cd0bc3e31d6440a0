// Training of providers over generated covariance routines.
#pragma once

#include <concepts>
#include <cstdint>
#include <utility>

#include "device/context.h"
#include "device/status.h"
#include "kernels/gradient_provider.h"
#include "kernels/jit/erased_provider.h"
#include "kernels/training_types.h"

// The interpreter's object type (declared as Python.h declares it).
typedef struct _object PyObject;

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

// Settings of one single-output training call, in the order of
// train_jit_with_provider's parameters (the provider and the context excepted).
struct TrainingSettings {
    const float* train_targets;  // host, n values
    std::int64_t n, num_gradient_params;
    const float* initial_params;  // host, num_gradient_params constrained values
    float noise;
    std::int64_t max_iter;
    float lr;
    std::int64_t num_probes, max_cg_iter;
    float cg_tol;
    std::int64_t precond_rank;
    bool enable_early_stopping;
    std::int64_t early_stop_patience;
    float early_stop_tol;
    bool verbose;
    float mean;
    std::int64_t max_tridiag_iter;
    float precond_rebuild_threshold;
    bool use_cosine_lr, use_preconditioner;
    std::int64_t precond_method;
    bool learn_noise;
    float noise_floor, noise_regularization;
    const std::int32_t* noise_group_ptr;  // device, n group ids (grouped noise only)
    std::int64_t num_noise_groups, dim;
    PyObject* progress_callback;  // borrowed
    std::int64_t progress_interval;
    bool has_callback;
};

// Fits a single-output GP: Adam over the kernel hyperparameters, the scalar
// noise and the constant mean (and a learned per-point noise model when the
// provider's noise mode is 2, 3 or 4), on the BBMM likelihood. Events are sent
// only when has_callback is set and the callback is neither null nor None,
// with the interpreter lock held by the caller. Returns the result record, or
// the first error after releasing everything the call created.
template <JITGradientProvider P>
Result<training_types::TrainingResultGeneric> train_jit_with_settings(
    P& provider, device::GpuContext ctx, const TrainingSettings& settings);

// Compiled once in jit_training.cpp (jit_training_loop.h holds the body).
extern template Result<training_types::TrainingResultGeneric>
train_jit_with_settings<ErasedJITProvider>(ErasedJITProvider&, device::GpuContext,
                                           const TrainingSettings&);

// The same with the settings as the train entry point passes them.
template <JITGradientProvider P>
Result<training_types::TrainingResultGeneric> train_jit_with_provider(
    P& provider, device::GpuContext ctx, const float* train_targets, std::int64_t n,
    std::int64_t num_gradient_params, const float* initial_params, float noise,
    std::int64_t max_iter, float lr, std::int64_t num_probes, std::int64_t max_cg_iter,
    float cg_tol, std::int64_t precond_rank, bool enable_early_stopping,
    std::int64_t early_stop_patience, float early_stop_tol, bool verbose, float mean,
    std::int64_t max_tridiag_iter, float precond_rebuild_threshold, bool use_cosine_lr,
    bool use_preconditioner, std::int64_t precond_method, bool learn_noise, float noise_floor,
    float noise_regularization, const std::int32_t* noise_group_ptr, std::int64_t num_noise_groups,
    std::int64_t dim, PyObject* progress_callback, std::int64_t progress_interval,
    bool has_callback) {
    const TrainingSettings settings{
        train_targets, n, num_gradient_params, initial_params, noise, max_iter, lr, num_probes,
        max_cg_iter, cg_tol, precond_rank, enable_early_stopping, early_stop_patience,
        early_stop_tol, verbose, mean, max_tridiag_iter, precond_rebuild_threshold, use_cosine_lr,
        use_preconditioner, precond_method, learn_noise, noise_floor, noise_regularization,
        noise_group_ptr, num_noise_groups, dim, progress_callback, progress_interval,
        has_callback};
    return train_jit_with_settings(provider, std::move(ctx), settings);
}

}  // namespace norvane::kernels::jit::jit_training
