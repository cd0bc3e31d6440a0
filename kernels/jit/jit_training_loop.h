// train_jit_with_settings (the body of train_jit_with_provider): fits the
// hyperparameters, the scalar noise, the constant mean and (when the provider
// asks for one) a learned per-point noise model of a single-output GP by Adam
// on the BBMM likelihood, with a cosine learning-rate schedule, preconditioner
// rebuilds, NaN recovery from the best snapshot, early stopping, console lines,
// progress events and histories.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/clock.h"
#include "device/context.h"
#include "device/status.h"
#include "kernels/bbmm_types.h"
#include "kernels/cg_solver.h"
#include "kernels/bbmm_engine.h"
#include "kernels/interrupt_check.h"
#include "kernels/jit/jit_progress.h"
#include "kernels/jit/jit_training.h"
#include "kernels/jit/noise_models.h"
#include "kernels/jit/training_console.h"
#include "kernels/jit/training_control.h"
#include "kernels/jit/training_steps.h"
#include "kernels/pivoted_cholesky.h"
#include "kernels/training_types.h"
#include "kernels/training_utils.h"
#include "kernels/utils.h"

namespace norvane::kernels::jit::jit_training {

using pivoted_cholesky::PivotedCholeskyPrecond;
using training_types::AdamStateGeneric;
using training_types::TrainingResultGeneric;

namespace detail {

using device::monotonic_ns;

// State of one call. Every buffer is a member, so every exit path releases
// them all.
template <JITGradientProvider P>
class SingleOutputTrainer {
public:
    SingleOutputTrainer(P& provider, device::GpuContext ctx, const TrainingSettings& s)
        : provider_(provider), ctx_(std::move(ctx)), s_(s), np_(s.num_gradient_params),
          adam_(s.num_gradient_params + 1),
          early_stopping_(s.enable_early_stopping, s.early_stop_patience, s.early_stop_tol),
          schedule_(s.lr, s.max_iter), base_lr_(s.lr), current_mean_(s.mean), best_mean_(s.mean),
          events_(s.progress_callback, s.has_callback, "single_output", "unknown", s.max_iter,
                  s.progress_interval) {}

    Result<TrainingResultGeneric> run() {
        NORVANE_TRY(setup());
        NORVANE_TRY(run_iterations(s_.max_iter, [this](std::int64_t i) {
            iterations_ = i + 1;
            return iterate(i);
        }));
        return finish();
    }

private:
    // ---- setup -------------------------------------------------------------

    Status setup() {
        // The gradient list of every evaluation has the provider's count + 1
        // entries; a different count here would read past it.
        if (np_ < 0 || np_ != provider_.num_gradient_params())
            return Status::error("train: num_gradient_params=" + std::to_string(np_) +
                                 " does not match the provider's " +
                                 std::to_string(provider_.num_gradient_params()));
        const std::int64_t n = s_.n, T = s_.num_probes;
        const auto nz = static_cast<std::size_t>(n > 0 ? n : 0);
        NORVANE_TRY(targets_.upload(ctx_, s_.train_targets, n));
        NORVANE_ASSIGN_OR_RETURN(auto pool, CGBufferPool::create(ctx_, n, T + 1, T, s_.max_tridiag_iter));
        pool_.emplace(std::move(pool));
        NORVANE_ASSIGN_OR_RETURN(params_host_,
                                 ctx_.alloc_host<float>(static_cast<std::size_t>(np_ > 0 ? np_ : 0)));

        // The provider answers the mode once per model it may ask for.
        const bool is_vector = provider_.get_noise_mode() == kNoiseModeLearnedVector;
        const bool is_grouped = provider_.get_noise_mode() == kNoiseModeLearnedGrouped;
        const bool is_input = provider_.get_noise_mode() == kNoiseModeLearnedInputDependent;
        NoiseModelSetup setup;
        setup.n = n;
        setup.dim = s_.dim;
        setup.num_groups = s_.num_noise_groups;
        setup.x = provider_.x_ptr();
        setup.group_ids = s_.noise_group_ptr;
        setup.penalty = {s_.noise_floor, s_.noise_regularization, s_.noise};
        NORVANE_ASSIGN_OR_RETURN(noise_model_, LearnedNoiseModel::create(ctx_, is_vector, is_grouped,
                                                                         is_input, setup));
        learned_mode_ = is_input     ? kNoiseModeLearnedInputDependent
                        : is_grouped ? kNoiseModeLearnedGrouped
                                     : kNoiseModeLearnedVector;

        raw_params_.resize(static_cast<std::size_t>(np_ + 1));
        for (std::int64_t j = 0; j < np_; ++j) {
            raw_params_[j] = utils::inv_softplus(s_.initial_params[j]);
            params_host_.data()[j] = s_.initial_params[j];
        }
        raw_params_[np_] = utils::inv_softplus(s_.noise);

        const float r0 = utils::inv_softplus(std::max(1e-8f, s_.noise - s_.noise_floor));
        NORVANE_ASSIGN_OR_RETURN(float* storage, noise_storage());
        NORVANE_TRY(noise_model_.initialise(r0, storage));

        rebuild_ref_params_.assign(s_.initial_params, s_.initial_params + np_);
        rebuild_ref_noise_ = s_.noise;
        best_raw_params_ = raw_params_;
        best_m_ = adam_.m;
        best_v_ = adam_.v;
        NORVANE_ASSIGN_OR_RETURN(cached_alpha_, ctx_.alloc_host<float>(nz));

        NORVANE_TRY(pool_->ensure_capacity(ctx_, n, T + 1, T, s_.max_tridiag_iter, s_.precond_rank,
                                           std::max<std::int64_t>(s_.dim, 1),
                                           provider_.num_gradient_params()));

        // The first build sees the values of the first iteration, never what
        // an earlier call left in the caller's object.
        for (std::int64_t j = 0; j < np_; ++j)
            params_host_.data()[j] = utils::softplus(raw_params_[j]);
        NORVANE_TRY(provider_.update_params(params_host_.data()));
        provider_.update_noise(s_.learn_noise ? utils::softplus(raw_params_[np_]) : 0.0f);

        const std::int64_t t0 = monotonic_ns();
        NORVANE_ASSIGN_OR_RETURN(auto first, build_precond());
        precond_.emplace(std::move(first));
        build_total_ns_ = monotonic_ns() - t0;
        build_count_ = 1;

        return events_.emit("start", 0, 0.0f, 0.0f, -1, -1, -1.0f, 0.0f, precond_->rank, 0, false);
    }

    // The provider's noise storage, asked for anew before every use. An active
    // learned model writes through it, so a provider that hands back no vector
    // is refused. The routine reports no error of its own: an object closed or
    // collected during the call (by a progress callback) hands back no vector
    // either, so the object is asked through update_params, with the values
    // it holds or is about to be given, and its own error leads.
    Result<float*> noise_storage() {
        float* v = provider_.get_noise_vector_ptr();
        if (!noise_model_.active()) return v;
        Result<float*> checked = checked_noise_vector(v, learned_mode_);
        if (!checked.ok()) NORVANE_TRY(provider_.update_params(params_host_.data()));
        return checked;
    }

    Result<PivotedCholeskyPrecond> build_precond() {
        const std::int64_t mode = provider_.get_noise_mode();
        float* noise_vector = provider_.get_noise_vector_ptr();
        return build_training_precond(provider_, s_.precond_rank, s_.precond_method,
                                      s_.num_probes, mode, noise_vector);
    }

    // Replaces the preconditioner by a new build and records it at step i.
    // `release_first` drops the old record before building (NaN recovery).
    Status rebuild(std::int64_t i, bool release_first) {
        const std::int64_t t0 = monotonic_ns();
        if (release_first) precond_.reset();
        NORVANE_ASSIGN_OR_RETURN(auto next, build_precond());
        precond_.emplace(std::move(next));
        build_total_ns_ += monotonic_ns() - t0;
        ++build_count_;
        rebuild_steps_.push_back(i);
        return {};
    }

    // ---- one iteration ------------------------------------------------------

    // Returns true when early stopping ends training.
    Result<bool> iterate(std::int64_t i) {
        const std::int64_t t_start = monotonic_ns();
        for (std::int64_t j = 0; j < np_; ++j)
            params_host_.data()[j] = utils::softplus(raw_params_[j]);
        const float scalar_noise = s_.learn_noise ? utils::softplus(raw_params_[np_]) : 0.0f;
        {
            NORVANE_ASSIGN_OR_RETURN(float* storage, noise_storage());
            NORVANE_TRY(noise_model_.transform(storage));
        }
        NORVANE_TRY(provider_.update_params(params_host_.data()));
        provider_.update_noise(scalar_noise);

        if (i > 0) {
            const std::span<const float> params(params_host_.data(), static_cast<std::size_t>(np_));
            const float change = relative_parameter_change(params, rebuild_ref_params_, s_.learn_noise,
                                                           scalar_noise, rebuild_ref_noise_);
            if (should_rebuild(change, s_.precond_rebuild_threshold, noise_model_.active())) {
                NORVANE_TRY(rebuild(i, false));
                rebuild_ref_noise_ = scalar_noise;
                rebuild_ref_params_.assign(params.begin(), params.end());
            }
        }
        rank_history_.push_back(precond_->rank);

        NORVANE_ASSIGN_OR_RETURN(auto result, evaluate_centred(ctx_, provider_, *precond_, targets_,
                                                               *pool_, s_, current_mean_, i));
        const float nll = result.nll;
        cg_history_.push_back(result.cg_iterations);
        if (!result.cg_converged) ++cg_short_solves_;

        if (std::isnan(nll)) {
            NORVANE_TRY(recover_from_nan(i, t_start, result.cg_iterations));
            return false;
        }

        // Only a finite value can become the best state: -inf (and NaN, above)
        // never does.
        if (std::isfinite(nll) && nll < best_nll_) NORVANE_TRY(take_snapshot(result.alpha.data()));

        const float step_lr = s_.use_cosine_lr ? schedule_.at(i) : base_lr_;
        std::vector<float> grads(static_cast<std::size_t>(np_ + 1), 0.0f);
        for (std::int64_t j = 0; j < np_; ++j) grads[j] = result.gradient[j];
        grads[np_] = s_.learn_noise ? result.gradient[np_] : 0.0f;
        training_utils::adam_step_softplus(adam_, grads, raw_params_, step_lr);

        const NoiseGradientInputs noise_inputs{result.alpha.data(), result.probe_solutions.data(),
                                               result.right_factors.data(), s_.n, s_.num_probes};
        NORVANE_TRY(noise_model_.gradient_step(noise_inputs, step_lr, adam_.t));

        NORVANE_TRY(update_mean(result.alpha.data(), step_lr));

        if (s_.verbose && iteration_line_due(i, s_.max_iter))
            write_console(iteration_line(i, nll, scalar_noise, current_mean_));
        const std::int64_t elapsed = monotonic_ns() - t_start;
        iter_times_.push_back(elapsed);
        if (std::isfinite(nll) && nll < best_nll_) best_nll_ = nll;
        nll_history_.push_back(nll);

        const std::int64_t current = i + 1;
        if (events_.iteration_due(current))
            NORVANE_TRY(events_.emit("iteration", current, nll, best_nll_, result.cg_iterations,
                                     elapsed, scalar_noise, current_mean_, precond_->rank,
                                     build_count_ - 1, false));

        if (early_stopping_.record(nll)) {
            converged_ = true;
            if (s_.verbose) write_console(early_stop_line(current));
            NORVANE_TRY(events_.emit("early_stop", current, nll, best_nll_, result.cg_iterations,
                                     elapsed, scalar_noise, current_mean_, precond_->rank,
                                     build_count_ - 1, true));
            return true;
        }
        return false;
    }

    Status take_snapshot(const float* alpha) {
        best_raw_params_ = raw_params_;
        best_m_ = adam_.m;
        best_v_ = adam_.v;
        best_t_ = adam_.t;
        best_mean_ = current_mean_;
        best_mean_m_ = adam_.mean_m;
        best_mean_v_ = adam_.mean_v;
        NORVANE_TRY(noise_model_.snapshot());
        NORVANE_TRY(ctx_.copy_to_host(cached_alpha_.data(), alpha, cached_alpha_.size()));
        has_cached_alpha_ = true;
        return ctx_.synchronize();
    }

    Status update_mean(const float* alpha, float step_lr) {
        NORVANE_ASSIGN_OR_RETURN(const float alpha_sum, device_sum(ctx_, alpha, s_.n));
        current_mean_ = constant_mean_step(current_mean_, alpha_sum, s_.n, adam_.mean_m,
                                           adam_.mean_v, adam_.t, step_lr, s_.mean);
        return {};
    }

    Status recover_from_nan(std::int64_t i, std::int64_t t_start, std::int64_t cg_iterations) {
        base_lr_ *= 0.5f;
        if (s_.verbose) write_console(nan_line(i, base_lr_));

        raw_params_ = best_raw_params_;
        adam_.m = best_m_;
        adam_.v = best_v_;
        adam_.t = best_t_;
        current_mean_ = best_mean_;
        adam_.mean_m = best_mean_m_;
        adam_.mean_v = best_mean_v_;

        for (std::int64_t j = 0; j < np_; ++j) {
            params_host_.data()[j] = utils::softplus(raw_params_[j]);
            rebuild_ref_params_[j] = params_host_.data()[j];
        }
        rebuild_ref_noise_ = s_.learn_noise ? utils::softplus(raw_params_[np_]) : 0.0f;
        NORVANE_TRY(provider_.update_params(params_host_.data()));
        provider_.update_noise(rebuild_ref_noise_);
        NORVANE_ASSIGN_OR_RETURN(float* storage, noise_storage());
        NORVANE_TRY(noise_model_.restore_best(storage));

        NORVANE_TRY(rebuild(i, true));
        return events_.emit("nan", i + 1, std::numeric_limits<float>::quiet_NaN(), best_nll_,
                            cg_iterations, monotonic_ns() - t_start, rebuild_ref_noise_,
                            current_mean_, precond_->rank, build_count_ - 1, false);
    }

    // ---- hand-over ----------------------------------------------------------

    Result<TrainingResultGeneric> finish() {
        raw_params_ = best_raw_params_;
        current_mean_ = best_mean_;
        std::vector<float> params(static_cast<std::size_t>(np_ > 0 ? np_ : 0));
        for (std::int64_t j = 0; j < np_; ++j) params[j] = utils::softplus(raw_params_[j]);
        const float final_noise = s_.learn_noise ? utils::softplus(raw_params_[np_]) : 0.0f;
        NORVANE_ASSIGN_OR_RETURN(float* storage, noise_storage());
        NORVANE_ASSIGN_OR_RETURN(auto coefficients, noise_model_.finish(storage));

        if (s_.verbose) write_console(final_lines(best_nll_, final_noise, best_mean_, params));
        NORVANE_TRY(events_.emit("complete", iterations_, best_nll_, best_nll_, -1, -1, final_noise,
                                 best_mean_, precond_->rank, build_count_ - 1, converged_));
        // The learned noise the object holds is part of the result: an object
        // a callback closed or dropped at "complete" is refused, not left out.
        if (noise_model_.active()) NORVANE_TRY(noise_storage().status());

        NORVANE_ASSIGN_OR_RETURN(auto reserved, ctx_.alloc_host<float>(1));
        TrainingResultGeneric out(
            std::move(params), final_noise, best_mean_, best_nll_, iterations_, converged_,
            std::move(reserved), 0, s_.n, np_, std::move(cached_alpha_), has_cached_alpha_,
            std::move(iter_times_), std::move(nll_history_), std::move(cg_history_), build_count_,
            build_total_ns_, std::move(rank_history_), std::move(rebuild_steps_),
            std::move(coefficients));
        out.cg_short_solves = cg_short_solves_;
        return out;
    }

    P& provider_;
    device::GpuContext ctx_;
    const TrainingSettings& s_;
    const std::int64_t np_;

    CentredTargets targets_;
    device::HostStagingBuffer<float> params_host_;
    device::HostStagingBuffer<float> cached_alpha_;
    std::optional<CGBufferPool> pool_;
    std::optional<PivotedCholeskyPrecond> precond_;
    LearnedNoiseModel noise_model_;

    // Optimiser state; raw_params_ holds the P kernel values then the noise.
    std::vector<float> raw_params_;
    AdamStateGeneric adam_;
    EarlyStopping early_stopping_;
    CosineSchedule schedule_;
    float base_lr_;
    float current_mean_;

    // Best snapshot.
    float best_nll_ = 1e30f;
    std::vector<float> best_raw_params_, best_m_, best_v_;
    std::int64_t best_t_ = 0;
    float best_mean_;
    float best_mean_m_ = 0.0f, best_mean_v_ = 0.0f;
    bool has_cached_alpha_ = false;

    jit_progress::TrainingEvents events_;

    // Rebuild reference: constrained values at the last build.
    std::vector<float> rebuild_ref_params_;
    float rebuild_ref_noise_ = 0.0f;

    std::int64_t learned_mode_ = 0;  // noise mode of an active learned model

    std::int64_t iterations_ = 0;
    bool converged_ = false;
    std::int64_t build_count_ = 0;
    std::int64_t build_total_ns_ = 0;
    std::vector<std::int64_t> iter_times_, cg_history_, rank_history_, rebuild_steps_;
    std::int64_t cg_short_solves_ = 0;
    std::vector<float> nll_history_;
};

}  // namespace detail

template <JITGradientProvider P>
Result<TrainingResultGeneric> train_jit_with_settings(P& provider, device::GpuContext ctx,
                                                      const TrainingSettings& settings) {
    detail::SingleOutputTrainer<P> trainer(provider, std::move(ctx), settings);
    return trainer.run();
}

}  // namespace norvane::kernels::jit::jit_training
