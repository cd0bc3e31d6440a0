#include "kernels/jit/jit_mixed.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "device/clock.h"
#include "kernels/cg_solver.h"
#include "kernels/jit/jit_categorical_params.h"
#include "kernels/jit/jit_progress.h"
#include "kernels/jit/py_status.h"
#include "kernels/jit/training_console.h"
#include "kernels/jit/training_control.h"
#include "kernels/jit/training_steps.h"
#include "kernels/pivoted_cholesky.h"
#include "kernels/training_utils.h"
#include "kernels/utils.h"

namespace norvane::kernels::jit::jit_mixed {

namespace cp = jit_categorical_params;
using device::GpuContext;
using device::monotonic_ns;
using pivoted_cholesky::PivotedCholeskyPrecond;
using training_types::AdamStateGeneric;

// ---------------------------------------------------------------------------
// Adapter

MixedJITGradientAdapter::MixedJITGradientAdapter(MixedTrainingProvider provider,
                                                 const CategoricalCorrelationState& state,
                                                 std::int64_t num_cont_params)
    : provider_(std::move(provider)),
      codes_(state.codes_device.data()),
      corr_(state.corr_device.data()),
      offsets_(state.offsets_device.data()),
      levels_(state.levels_device.data()),
      num_cat_vars_(state.num_cat_vars),
      num_cont_params_(num_cont_params) {}

Status MixedJITGradientAdapter::forward_matvec(float* out, const float* in,
                                               std::int64_t num_cols) {
    const float noise = provider_.get_noise();
    return provider_.mixed_forward_matvec(out, in, codes_, corr_, offsets_, levels_,
                                          num_cat_vars_, num_cols, noise);
}

Status MixedJITGradientAdapter::fused_gradient_matvec(float* out, const float* in,
                                                      std::int64_t num_cols) {
    return provider_.mixed_fused_gradient_matvec(out, in, codes_, corr_, offsets_, levels_,
                                                 num_cat_vars_, num_cols);
}

namespace {
Status no_single_products() {
    return Status::error("mixed training provider: only the fused gradient product exists");
}
}  // namespace

Status MixedJITGradientAdapter::gradient_matvec(float*, const float*, std::int64_t, std::int64_t,
                                                bool) {
    return no_single_products();
}
Status MixedJITGradientAdapter::fused_ls_os_gradient_matvec(float*, float*, const float*,
                                                            std::int64_t) {
    return no_single_products();
}
Status MixedJITGradientAdapter::fused_3param_gradient_matvec(float*, float*, float*,
                                                             const float*, std::int64_t) {
    return no_single_products();
}

static_assert(gradient_provider::GradientProvider<MixedJITGradientAdapter>);

// ---------------------------------------------------------------------------
// Categorical step

Result<CategoricalUpdateWorkspace> CategoricalUpdateWorkspace::create(
    GpuContext& ctx, std::int64_t n, std::int64_t num_probes, std::int64_t total_cat_params,
    std::int64_t total_matrix_size) {
    using categorical_gradient::CategoricalGradientWorkspace;
    CategoricalUpdateWorkspace w;
    NORVANE_ASSIGN_OR_RETURN(w.estimator, CategoricalGradientWorkspace::create(
                                              ctx, n, num_probes, total_cat_params,
                                              total_matrix_size));
    const auto rows = static_cast<std::size_t>(std::max<std::int64_t>(n, 1));
    NORVANE_ASSIGN_OR_RETURN(w.alpha_host, ctx.alloc_host<float>(rows));
    return w;
}

Result<std::vector<float>> categorical_nll_gradient(MixedJITGradientAdapter& adapter,
                                                   CategoricalCorrelationState& cat_state,
                                                   const float* constrained,
                                                   CategoricalUpdateWorkspace& work,
                                                   const UnifiedBBMMResult& result,
                                                   std::int64_t n, std::int64_t num_probes) {
    GpuContext ctx = adapter.ctx();  // held for the whole step
    NORVANE_TRY(ctx.copy_to_host(work.alpha_host.data(), result.alpha.data(),
                                 static_cast<std::size_t>(n)));
    NORVANE_TRY(located(ctx.synchronize()));
    // D_h v: the mixed product with derivative block h in place of the
    // correlation matrices and no noise term.
    auto apply = [&](float* out, const float* v, std::int64_t cols, const float* block) {
        return adapter.provider().mixed_forward_matvec(out, v, adapter.codes(), block,
                                                       adapter.offsets(), adapter.levels(),
                                                       adapter.num_cat_vars(), cols, 0.0f);
    };
    return categorical_gradient::categorical_nll_gradient(
        ctx, cat_state, constrained, {}, apply, result, work.alpha_host.data(), n, num_probes,
        work.estimator, false);
}

Status _update_mixed_categorical_params(MixedJITGradientAdapter& adapter,
                                        CategoricalCorrelationState& cat_state,
                                        AdamStateGeneric& adam, std::vector<float>& raw,
                                        const float* constrained,
                                        CategoricalUpdateWorkspace& work,
                                        const UnifiedBBMMResult& result, std::int64_t n,
                                        std::int64_t num_probes, float lr) {
    const std::int64_t T = cat_state.total_cat_params;
    NORVANE_ASSIGN_OR_RETURN(const std::vector<float> gradients,
                             categorical_nll_gradient(adapter, cat_state, constrained, work, result,
                                                      n, num_probes));
    std::vector<float> factors;
    factors.reserve(static_cast<std::size_t>(T));
    for (std::int64_t h = 0; h < T; ++h)
        factors.push_back(cp::cat_chain_derivative_for_param(cat_state, raw, h));
    adam = training_utils::adam_update_state_inplace_custom(std::move(adam), gradients, factors,
                                                            0.9f, 0.999f);
    raw = training_utils::adam_update_params(adam, raw, lr, 0.9f, 0.999f, 1e-8f);
    return {};
}

// ---------------------------------------------------------------------------
// Training loop

namespace {

using jit_training::CosineSchedule;
using jit_training::EarlyStopping;

class MixedTrainer {
public:
    MixedTrainer(MixedTrainingProvider provider, CategoricalCorrelationState& state, GpuContext ctx,
                 const MixedTrainingSettings& s)
        : adapter_(std::move(provider), state, s.num_cont_params), state_(state),
          ctx_(std::move(ctx)), s_(s), k_(s.num_cont_params), T_(s.total_cat_params),
          adam_(s.num_cont_params + 1), cat_adam_(s.total_cat_params),
          early_stopping_(s.enable_early_stopping, s.early_stop_patience, s.early_stop_tol),
          schedule_(s.lr, s.max_iter, jit_training::kMixedInputSchedule), base_lr_(s.lr),
          mean_(s.initial_mean), best_mean_(s.initial_mean),
          events_(s.progress_callback, s.has_callback, "single_output",
                  s.use_materialized ? "materialized" : "matrix_free", s.max_iter,
                  s.progress_interval) {}

    Result<MixedJITResult> run() {
        NORVANE_TRY(setup());
        NORVANE_TRY(jit_training::run_iterations(s_.max_iter,
                                                 [this](std::int64_t i) { return iterate(i); }));
        return finish();
    }

private:
    MixedTrainingProvider& provider() { return adapter_.provider(); }

    Status setup() {
        if (T_ != state_.total_cat_params)
            return Status::error("mixed training: " + std::to_string(T_) +
                                 " categorical parameters given, the state has " +
                                 std::to_string(state_.total_cat_params));
        const std::int64_t n = s_.n, P = s_.num_probes;
        NORVANE_TRY(targets_.upload(ctx_, s_.y, n));
        NORVANE_TRY(ctx_.synchronize());

        raw_.resize(static_cast<std::size_t>(k_ + 1));
        for (std::int64_t j = 0; j < k_; ++j) raw_[j] = utils::inv_softplus(s_.initial_params[j]);
        raw_[k_] = utils::inv_softplus(s_.initial_noise);
        raw_cat_.assign(s_.initial_cat_params, s_.initial_cat_params + T_);

        NORVANE_ASSIGN_OR_RETURN(auto pool, CGBufferPool::create(ctx_, n, P + 1, P,
                                                                 s_.max_tridiag_iter));
        pool_.emplace(std::move(pool));
        NORVANE_ASSIGN_OR_RETURN(params_host_, ctx_.alloc_host<float>(static_cast<std::size_t>(k_)));
        std::copy(s_.initial_params, s_.initial_params + k_, params_host_.data());
        NORVANE_ASSIGN_OR_RETURN(cat_host_, ctx_.alloc_host<float>(static_cast<std::size_t>(
                                                std::max<std::int64_t>(T_, 1))));
        NORVANE_TRY(refresh_correlations());

        ref_params_.assign(s_.initial_params, s_.initial_params + k_);
        ref_noise_ = s_.initial_noise;
        noise_scale_ = std::max(std::fabs(s_.initial_noise), 1e-8f);
        best_raw_ = raw_;
        best_raw_cat_ = raw_cat_;

        NORVANE_TRY(pool_->ensure_capacity(ctx_, n, P + 1, P, s_.max_tridiag_iter,
                                           s_.precond_rank, 1, k_));
        NORVANE_ASSIGN_OR_RETURN(auto precond, build_precond());
        precond_.emplace(std::move(precond));
        NORVANE_ASSIGN_OR_RETURN(work_, CategoricalUpdateWorkspace::create(
                                            ctx_, n, P, T_, state_.total_matrix_size));
        return emit("start", 0, 0.0f, 0.0f, -1, -1, -1.0f, 0.0f, false);
    }

    Result<PivotedCholeskyPrecond> build_precond() {
        return jit_training::build_training_precond(adapter_, s_.precond_rank, s_.precond_method,
                                                    s_.num_probes);
    }

    // Constrained categorical values of raw_cat_ into the state's matrices
    // and, on the materialized route, the provider's dense matrix.
    Status refresh_correlations() {
        if (T_ > 0) {
            for (std::int64_t h = 0; h < T_; ++h)
                cat_host_.data()[h] = cp::constrained_cat_param(state_, raw_cat_, h);
            NORVANE_TRY(state_.update_correlation_matrices(cat_host_.data()));
        }
        if (s_.use_materialized)
            NORVANE_TRY(provider().mixed_materialize(
                state_.codes_device.data(), state_.corr_device.data(),
                state_.offsets_device.data(), state_.levels_device.data(), state_.num_cat_vars));
        return {};
    }

    Result<bool> iterate(std::int64_t i) {
        const std::int64_t t_start = monotonic_ns();
        for (std::int64_t j = 0; j < k_; ++j) params_host_.data()[j] = utils::softplus(raw_[j]);
        const float noise = utils::softplus(raw_[k_]);
        NORVANE_TRY(provider().update_params(params_host_.data()));
        provider().update_noise(noise);
        NORVANE_TRY(refresh_correlations());

        if (i > 0) {
            const std::span<const float> params(params_host_.data(), static_cast<std::size_t>(k_));
            float change = jit_training::relative_parameter_change(params, ref_params_, false, 0.0f, 0.0f);
            const float c = std::fabs(noise - ref_noise_) / noise_scale_;
            if (c > change) change = c;  // a NaN term never raises it
            if (jit_training::should_rebuild(change, s_.precond_rebuild_threshold, false)) {
                precond_.reset();
                NORVANE_ASSIGN_OR_RETURN(auto next, build_precond());
                precond_.emplace(std::move(next));
                ref_params_.assign(params.begin(), params.end());
                ref_noise_ = noise;
            }
        }

        NORVANE_ASSIGN_OR_RETURN(auto result, jit_training::evaluate_centred(
                                                  ctx_, adapter_, *precond_, targets_, *pool_, s_,
                                                  mean_, i));
        const float nll = result.nll;
        cg_history_.push_back(result.cg_iterations);
        if (!result.cg_converged) ++cg_short_solves_;
        iterations_ = i + 1;

        if (std::isnan(nll)) {
            if (s_.verbose) jit_training::write_console(jit_training::mixed_nan_line(i));
            NORVANE_TRY(emit("nan", i + 1, nll, best_nll_, result.cg_iterations,
                             monotonic_ns() - t_start, noise, mean_, false));
            base_lr_ *= 0.5f;
            return false;
        }

        // Only a finite value can become the best, and the first finite one
        // always does, however large (the start value of best_nll_ is no
        // likelihood).
        const bool finite = std::isfinite(nll);
        const bool improved = finite && (!any_finite_ || nll < best_nll_);
        any_finite_ = any_finite_ || finite;
        // An update is accepted once an iterate it produced is the best.
        any_accepted_ = any_accepted_ || (improved && stepped_);
        if (improved) {
            best_raw_ = raw_;
            best_raw_cat_ = raw_cat_;
        }
        const float lr_t = s_.use_cosine_lr ? schedule_.at(i) : base_lr_;

        std::vector<float> grads(result.gradient.begin(), result.gradient.begin() + k_ + 1);
        training_utils::adam_step_softplus(adam_, grads, raw_, lr_t);
        stepped_ = stepped_ || finite;

        NORVANE_ASSIGN_OR_RETURN(const float alpha_sum,
                                 jit_training::device_sum(ctx_, result.alpha.data(), s_.n));

        if (T_ > 0)
            NORVANE_TRY(_update_mixed_categorical_params(adapter_, state_, cat_adam_, raw_cat_,
                                                         cat_host_.data(), work_, result, s_.n,
                                                         s_.num_probes, lr_t));

        if (s_.verbose && jit_training::iteration_line_due(i, s_.max_iter))
            jit_training::write_console(jit_training::mixed_iteration_line(i, nll, noise));
        const std::int64_t elapsed = monotonic_ns() - t_start;
        iter_times_.push_back(elapsed);
        nll_history_.push_back(nll);
        const float new_best = improved ? nll : best_nll_;

        const float mean_new = jit_training::constant_mean_step(
            mean_, alpha_sum, s_.n, adam_.mean_m, adam_.mean_v, adam_.t, lr_t, s_.initial_mean,
            jit_training::MeanSquareTerm::scaled_g_by_g);

        const std::int64_t current = i + 1;
        if (events_.iteration_due(current))
            NORVANE_TRY(emit("iteration", current, nll, new_best, result.cg_iterations, elapsed,
                             noise, mean_new, false));
        if (improved) best_mean_ = mean_;
        best_nll_ = new_best;
        mean_ = mean_new;

        if (early_stopping_.record(nll)) {
            if (s_.verbose) jit_training::write_console(jit_training::mixed_early_stop_line(current));
            NORVANE_TRY(emit("early_stop", current, nll, new_best, result.cg_iterations, elapsed,
                             noise, mean_new, true));
            converged_ = true;
            return true;
        }
        return false;
    }

    Result<MixedJITResult> finish() {
        MixedJITResult r;
        for (std::int64_t j = 0; j < k_; ++j) r.params.push_back(utils::softplus(best_raw_[j]));
        r.noise = utils::softplus(best_raw_[k_]);
        r.mean = best_mean_;
        // A run without a finite likelihood reports none.
        r.nll = any_finite_ ? best_nll_ : std::numeric_limits<float>::quiet_NaN();
        r.outcome = argument_checks::training_outcome(any_finite_, any_accepted_);
        r.iterations = iterations_;
        r.converged = converged_;
        r.num_cont_params = k_;
        r.cat_params = best_raw_cat_;
        r.total_cat_params = T_;
        if (s_.verbose)
            jit_training::write_console(jit_training::mixed_final_line(r.nll, r.noise));
        NORVANE_TRY(emit("complete", iterations_, r.nll, r.nll, -1, -1, r.noise, best_mean_,
                         converged_));
        r.iter_times_ns = std::move(iter_times_);
        r.nll_history = std::move(nll_history_);
        r.cg_iterations_history = std::move(cg_history_);
        r.cg_short_solves = cg_short_solves_;
        return r;
    }

    // Events carry the current preconditioner's rank; the rebuild count only
    // in the start event.
    Status emit(std::string_view phase, std::int64_t current, float nll, float best_nll,
                std::int64_t cg_iter, std::int64_t iter_ns, float noise, float mean,
                bool converged) {
        const std::int64_t rank = precond_ ? precond_->rank : 0;
        return events_.emit(phase, current, nll, best_nll, cg_iter, iter_ns, noise, mean, rank,
                            phase == "start" ? 0 : -1, converged);
    }

    MixedJITGradientAdapter adapter_;
    CategoricalCorrelationState& state_;
    GpuContext ctx_;
    const MixedTrainingSettings& s_;
    const std::int64_t k_;
    const std::int64_t T_;

    jit_training::CentredTargets targets_;
    device::HostStagingBuffer<float> params_host_;
    device::HostStagingBuffer<float> cat_host_;
    std::optional<CGBufferPool> pool_;
    std::optional<PivotedCholeskyPrecond> precond_;
    CategoricalUpdateWorkspace work_;

    std::vector<float> raw_;      // k continuous values, then the noise
    std::vector<float> raw_cat_;  // categorical values, unconstrained
    AdamStateGeneric adam_;       // also carries the mean's moments
    AdamStateGeneric cat_adam_;
    EarlyStopping early_stopping_;
    CosineSchedule schedule_;
    float base_lr_;
    float mean_;

    std::vector<float> ref_params_;
    float ref_noise_ = 0.0f;
    float noise_scale_ = 1e-8f;

    float best_nll_ = 1e30f;
    bool any_finite_ = false;    // some evaluation had a finite likelihood
    bool stepped_ = false;       // a step was taken from a finite likelihood
    bool any_accepted_ = false;  // an iterate after such a step became the best
    std::vector<float> best_raw_, best_raw_cat_;
    float best_mean_;

    jit_progress::TrainingEvents events_;
    std::int64_t iterations_ = 0;
    bool converged_ = false;
    std::vector<std::int64_t> iter_times_, cg_history_;
    std::int64_t cg_short_solves_ = 0;
    std::vector<float> nll_history_;
};

}  // namespace

Result<MixedJITResult> train_mixed_jit(MixedTrainingProvider provider,
                                       CategoricalCorrelationState& cat_state, GpuContext ctx,
                                       const MixedTrainingSettings& s) {
    MixedTrainer trainer(std::move(provider), cat_state, std::move(ctx), s);
    return trainer.run();
}

}  // namespace norvane::kernels::jit::jit_mixed
