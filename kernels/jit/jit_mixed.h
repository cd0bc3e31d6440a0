// Training of single-output GPs over mixed continuous and categorical inputs:
// the gradient adapter over a MixedTrainingProvider and the categorical
// state, the categorical parameter step and the training loop.
#pragma once

#include <cstdint>
#include <vector>

#include "device/buffer.h"
#include "device/context.h"
#include "device/status.h"
#include "kernels/bbmm_engine.h"
#include "kernels/categorical_state.h"
#include "kernels/jit/argument_checks.h"
#include "kernels/jit/categorical_gradient.h"
#include "kernels/jit/jit_mixed_training_provider.h"
#include "kernels/training_types.h"

// The interpreter's object type (declared as Python.h declares it).
typedef struct _object PyObject;

namespace norvane::kernels::jit::jit_mixed {

// The mixed covariance (plus noise) as the shared solvers see it: a
// gradient_provider::GradientProvider whose products pass the categorical
// state's device arrays to the generated routines. It stores the arrays'
// addresses, so an update of the state's matrices is seen by the next product.
class MixedJITGradientAdapter {
public:
    MixedJITGradientAdapter(MixedTrainingProvider provider, const CategoricalCorrelationState& state,
                            std::int64_t num_cont_params);

    std::int64_t n() const { return provider_.n; }
    const device::GpuContext& ctx() const { return provider_.ctx; }
    bool has_ctx() const { return provider_.owns_ctx(); }
    MixedTrainingProvider& provider() { return provider_; }

    // out <- (K_mixed + noise) in, the noise read anew from the provider.
    Status forward_matvec(float* out, const float* in, std::int64_t num_cols);
    Status extract_diagonal(float* out) { return provider_.extract_diagonal(out); }
    float get_noise() const { return provider_.get_noise(); }
    float get_diagonal_value() const { return provider_.get_diagonal_value(); }

    std::int64_t num_gradient_params() const { return num_cont_params_; }
    bool supports_fused_gradient() const { return true; }
    bool supports_fused_ls_os() const { return false; }
    bool supports_fused_3param() const { return false; }
    // All continuous parameters' products, parameter-major.
    Status fused_gradient_matvec(float* out, const float* in, std::int64_t num_cols);
    // Only the fused product exists for the mixed routines; the solvers never
    // ask for these.
    Status gradient_matvec(float*, const float*, std::int64_t, std::int64_t, bool);
    Status fused_ls_os_gradient_matvec(float*, float*, const float*, std::int64_t);
    Status fused_3param_gradient_matvec(float*, float*, float*, const float*, std::int64_t);

    const std::int32_t* codes() const { return codes_; }
    const std::int32_t* offsets() const { return offsets_; }
    const std::int32_t* levels() const { return levels_; }
    std::int64_t num_cat_vars() const { return num_cat_vars_; }

private:
    MixedTrainingProvider provider_;
    const std::int32_t* codes_;
    const float* corr_;
    const std::int32_t* offsets_;
    const std::int32_t* levels_;
    std::int64_t num_cat_vars_;
    std::int64_t num_cont_params_;
};

// Buffers of the categorical step, allocated once per training call: the
// shared estimator's for n rows, P probes and T categorical parameters of
// M = total_matrix_size values each, and the host copy of alpha.
struct CategoricalUpdateWorkspace {
    categorical_gradient::CategoricalGradientWorkspace estimator;
    device::HostStagingBuffer<float> alpha_host;  // max(n, 1)

    static Result<CategoricalUpdateWorkspace> create(device::GpuContext& ctx, std::int64_t n,
                                                     std::int64_t num_probes,
                                                     std::int64_t total_cat_params,
                                                     std::int64_t total_matrix_size);
};

// d nll / d constrained categorical parameter h for every h, by the shared
// estimator of categorical_gradient.h over the mixed products.
Result<std::vector<float>> categorical_nll_gradient(MixedJITGradientAdapter& adapter,
                                                   CategoricalCorrelationState& cat_state,
                                                   const float* constrained,
                                                   CategoricalUpdateWorkspace& work,
                                                   const UnifiedBBMMResult& result,
                                                   std::int64_t n, std::int64_t num_probes);

// One Adam step of the raw categorical parameters from the likelihood
// evaluation `result` (whose constrained categorical values are `constrained`,
// the vector last given to the state): the gradients above, taken to the raw
// values by the transform's derivative, then Adam (0.9, 0.999, 1e-8) with
// learning rate `lr`. On failure the Adam state and `raw` are unchanged.
Status _update_mixed_categorical_params(MixedJITGradientAdapter& adapter,
                                        CategoricalCorrelationState& cat_state,
                                        training_types::AdamStateGeneric& adam,
                                        std::vector<float>& raw, const float* constrained,
                                        CategoricalUpdateWorkspace& work,
                                        const UnifiedBBMMResult& result, std::int64_t n,
                                        std::int64_t num_probes, float lr);

struct MixedJITResult {
    std::vector<float> params;  // softplus of the best raw continuous values
    float noise = 0.0f;
    float mean = 0.0f;
    float nll = 1e30f;  // best finite per-point NLL; NaN when there was none
    // "trained" only when an updated iterate had a finite likelihood that
    // became the best; otherwise the values above are the initial ones.
    argument_checks::TrainingOutcome outcome = argument_checks::TrainingOutcome::no_finite_likelihood;
    std::int64_t iterations = 0;
    bool converged = false;
    std::int64_t num_cont_params = 0;
    std::vector<float> cat_params;  // best raw categorical values
    std::int64_t total_cat_params = 0;
    std::vector<std::int64_t> iter_times_ns;  // non-NaN iterations
    std::vector<float> nll_history;           // non-NaN iterations
    std::vector<std::int64_t> cg_iterations_history;  // every evaluation
    std::int64_t cg_short_solves = 0;                  // evaluations above cg_tol
};

struct MixedTrainingSettings {
    const float* y;  // host, n targets
    std::int64_t n;
    std::int64_t num_cont_params;
    const float* initial_params;  // host, num_cont_params positive values
    float initial_noise;
    const float* initial_cat_params;  // host, total_cat_params raw values
    std::int64_t total_cat_params;
    std::int64_t max_iter;
    float lr;
    std::int64_t num_probes;
    std::int64_t max_cg_iter;
    float cg_tol;
    std::int64_t precond_rank;
    std::int64_t precond_method;
    bool enable_early_stopping;
    std::int64_t early_stop_patience;
    float early_stop_tol;
    bool verbose;
    float initial_mean;
    std::int64_t max_tridiag_iter;
    float precond_rebuild_threshold;
    bool use_cosine_lr;
    bool use_preconditioner;
    bool use_materialized;
    PyObject* progress_callback;  // borrowed
    std::int64_t progress_interval;
    bool has_callback;
};

// Fits the continuous parameters, noise, constant mean and categorical
// parameters of a mixed model. Takes the provider over (released on every
// exit); updates the state's matrices. Needs the interpreter lock when events
// are sent. Returns the result, or the first error after releasing
// everything it allocated.
Result<MixedJITResult> train_mixed_jit(MixedTrainingProvider provider,
                                       CategoricalCorrelationState& cat_state,
                                       device::GpuContext ctx, const MixedTrainingSettings& s);

}  // namespace norvane::kernels::jit::jit_mixed
