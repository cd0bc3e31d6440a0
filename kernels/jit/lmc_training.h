// The training loop of the two LMC trainers (jit_lmc_training.cpp over
// generated latents, jit_lmc_mixed_training.cpp over mixed latents): set-up,
// the iteration (latent state, task matrices, operator, rebuild test,
// evaluation, Adam pass of every group, NaN rule, early stopping, console
// lines and events) and the result. A family supplies its latents, their
// categorical values when it has them, and its rules (LmcRules).
//
// Adam positions of the shared groups, in this order: the G kernel
// parameters (latent after latent), T noise values, R*T*T task-factor slots
// (row-major per latent; the diagonal slot steps L_diag, the upper triangle
// is never stepped), R*T task diagonals, T means.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/buffer.h"
#include "device/clock.h"
#include "device/context.h"
#include "device/status.h"
#include "kernels/bbmm_engine.h"
#include "kernels/cg_solver.h"
#include "kernels/jit/jit_lmc.h"
#include "kernels/jit/jit_progress.h"
#include "kernels/jit/training_console.h"
#include "kernels/jit/training_control.h"
#include "kernels/jit/training_steps.h"
#include "kernels/lmc_preconditioner.h"
#include "kernels/pivoted_cholesky.h"
#include "kernels/training_utils.h"
#include "kernels/utils.h"

namespace norvane::kernels::jit::jit_lmc {

// Where the two families' rules differ.
struct LmcRules {
    // A likelihood that is not finite: go back to the last accepted state
    // with its task diagonals nudged and go on (accepting a state only in the
    // first three iterations or when the NLL fell by less than 2), or end
    // the run keeping the best state.
    enum class OnNan { recover, stop };
    // From iteration 21 on: stop when the relative change of the smoothed
    // NLL stays in (-0.1, early_stop_tol) for `patience` iterations, or when
    // the best NLL has not improved for `patience` iterations.
    enum class EarlyStop { smoothed_change, stalled_best };
    // Rebuild when the largest relative change over kernel parameters and
    // noise exceeds the threshold; or when any value does, over kernel
    // parameters (all examined), then categorical values, task-matrix
    // entries and noise (up to the first that exceeds).
    enum class RebuildTest { largest_change, first_exceedance };

    OnNan on_nan;
    EarlyStop early_stop;
    RebuildTest rebuild_test;
    bool rebuild_at_first_iteration;  // uncounted and silent
    // The set-up build over the start values pushed into the latents (else
    // over the latents as they came).
    bool first_build_from_start_values;
    // The preconditioner's task noise adds each task's mean fixed noise.
    bool fixed_noise_in_preconditioner;
    // Per-parameter gradient columns in the CG pool (else one).
    bool pool_per_parameter_gradients;
    // A successful call leaves the best state in the latents.
    bool leave_best_in_latents;
    std::string (*iteration_line)(std::int64_t i, float nll, std::int64_t cg_iterations);
    std::string (*rebuild_line)(std::int64_t i, float max_rel);
};

// The loop over a family F, which provides:
//   using Latent; using Output (the result record);
//   Latent* latents;
//   static constexpr LmcRules rules;
//   static Status factor_task_matrix(A, C, T, r)   C the lower factor of A_r (see factor_with_jitter)
//   Status setup(GpuContext&, LmcRawState&)        raw categorical values, moments, workspaces
//   Status load(r, const float* params, const LmcRawState&)  latent r's state, noise 0
//   Result<Latent> factor_source(r)                a copy for the preconditioner (noise 0)
//   std::vector<float> categorical_values(const LmcRawState&)  constrained, latent after latent
//   Status categorical_step(adapter, result, alpha_host, LmcRawState&, step, lr)
//   void report(Output&, const LmcRawState& best)  the family's own fields
template <class F>
class LmcTraining {
public:
    using Latent = typename F::Latent;
    using Adapter = LMCGradientAdapter<Latent>;
    static constexpr const LmcRules& rules = F::rules;

    // early_stop_tol: the smoothed-change rule's tolerance. route: the events' route.
    LmcTraining(F& family, const LmcInputs& in, device::GpuContext ctx, const LMCLoopSettings& s,
                float early_stop_tol, std::string_view route)
        : f_(family), in_(in), ctx_(std::move(ctx)), s_(s), tol_(early_stop_tol), n_(in.n),
          T_(in.T), R_(in.R), N_(in.n * in.T), cols_(s.num_probes + 1),
          events_(s.progress_callback, s.has_callback, "multi_output_lmc", route, s.max_iter,
                  s.progress_interval) {
        offsets_.assign(static_cast<std::size_t>(R_ + 1), 0);
        for (std::int64_t r = 0; r < R_; ++r) offsets_[r + 1] = offsets_[r] + in.num_params[r];
        G_ = offsets_[R_];
    }

    Result<typename F::Output> run() {
        NORVANE_TRY(setup());
        NORVANE_TRY(jit_training::run_iterations(s_.max_iter, [&](std::int64_t i) { return iterate(i); }));
        return finish();
    }

private:
    static constexpr std::int64_t kEarlyStopWarmup = 21;  // iterations before stalls count

    bool trainable(std::int64_t r, std::int64_t j) const { return !in_.masks || in_.masks[r][j]; }
    // Kernel parameter j of latent r; a frozen one keeps the caller's value
    // exactly (softplus of its raw form may round).
    float param_value(std::int64_t r, std::int64_t j, float raw) const {
        return trainable(r, j) ? utils::softplus(raw) : in_.initial_params[r][j];
    }

    // ---- set-up --------------------------------------------------------------------

    Status setup() {
        const auto Tz = static_cast<std::size_t>(T_), RT = static_cast<std::size_t>(R_ * T_);
        std::int64_t max_g = 1;
        raw_.params.resize(static_cast<std::size_t>(R_));
        for (std::int64_t r = 0; r < R_; ++r) {
            for (std::int64_t j = 0; j < in_.num_params[r]; ++j)
                raw_.params[r].push_back(utils::inv_softplus(in_.initial_params[r][j]));
            max_g = std::max(max_g, in_.num_params[r]);
        }
        static_cast<RawTaskModel&>(raw_) =
            RawTaskModel::initial(R_, T_, in_.initial_noise, in_.initial_mean);
        NORVANE_TRY(f_.setup(ctx_, raw_));

        A_.assign(RT * Tz, 0.0f);
        chol_.assign(RT * Tz, 0.0f);
        const std::vector<float> initial_diag(Tz, 0.1f);
        for (std::int64_t r = 0; r < R_; ++r) NORVANE_TRY(factor_task_matrix(r, initial_diag.data()));
        adam_m_.assign(static_cast<std::size_t>(G_) + 2 * Tz + RT * Tz + RT, 0.0f);
        adam_v_ = adam_m_;
        last_good_ = raw_;
        best_ = raw_;
        best_alpha_.assign(static_cast<std::size_t>(N_), 0.0f);

        NORVANE_ASSIGN_OR_RETURN(param_staging_, ctx_.alloc_host<float>(static_cast<std::size_t>(max_g)));
        NORVANE_ASSIGN_OR_RETURN(auto pool, CGBufferPool::create(ctx_, N_, cols_, 1, 1));
        pool_.emplace(std::move(pool));
        NORVANE_ASSIGN_OR_RETURN(targets_staging_, ctx_.alloc_host<float>(static_cast<std::size_t>(N_)));
        NORVANE_ASSIGN_OR_RETURN(targets_dev_, ctx_.alloc<float>(static_cast<std::size_t>(N_)));
        NORVANE_ASSIGN_OR_RETURN(alpha_host_, ctx_.alloc_host<float>(static_cast<std::size_t>(N_)));

        fixed_mean_.assign(Tz, 0.0f);
        if (in_.use_fixed_noise && rules.fixed_noise_in_preconditioner)
            for (std::int64_t t = 0; t < T_; ++t) {
                float sum = 0.0f;
                for (std::int64_t j = 0; j < n_; ++j) sum += in_.observation_noise[t * n_ + j];
                fixed_mean_[t] = sum / static_cast<float>(n_);
            }
        if (rules.first_build_from_start_values) NORVANE_TRY(push_state(raw_));
        const std::vector<float> noise(in_.initial_noise, in_.initial_noise + T_);
        NORVANE_TRY(build_preconditioner(noise));
        for (std::int64_t r = 0; r < R_; ++r)
            reference_.params.insert(reference_.params.end(), in_.initial_params[r],
                                     in_.initial_params[r] + in_.num_params[r]);
        reference_.cat = f_.categorical_values(raw_);
        if (rules.rebuild_test == LmcRules::RebuildTest::first_exceedance) reference_.task = A_;
        reference_.noise = noise;
        NORVANE_TRY(ctx_.synchronize());
        return events_.emit("start", 0, 0.0f, 0.0f, -1, -1, -1.0f, 0.0f, k_, rebuild_count_, false);
    }

    // A_r from the current L_r and the diagonal term `diag`, and C_r its lower
    // Cholesky factor.
    Status factor_task_matrix(std::int64_t r, const float* diag) {
        const std::int64_t TT = T_ * T_;
        _compute_A_from_L(raw_.L.data() + r * TT, A_.data() + r * TT, T_, diag);
        return F::factor_task_matrix(A_.data() + r * TT, chol_.data() + r * TT, T_, r);
    }

    Status push_state(const LmcRawState& raw) {
        for (std::int64_t r = 0; r < R_; ++r) {
            for (std::int64_t j = 0; j < in_.num_params[r]; ++j)
                param_staging_.data()[j] = param_value(r, j, raw.params[r][j]);
            NORVANE_TRY(f_.load(r, param_staging_.data(), raw));
        }
        return {};
    }

    // Per-latent pivoted-Cholesky factors (noise 0), packed at latent 0's
    // rank, then the LMC preconditioner over the task factors and `noise`.
    Status build_preconditioner(const std::vector<float>& task_noise) {
        precond_.reset();
        packed_ = {};
        factor_records_.clear();
        for (std::int64_t r = 0; r < R_; ++r) {
            NORVANE_ASSIGN_OR_RETURN(Latent source, f_.factor_source(r));
            NORVANE_ASSIGN_OR_RETURN(
                auto rec, jit_training::build_training_precond(source, s_.precond_rank,
                                                               s_.precond_method, s_.num_probes));
            factor_records_.push_back(std::move(rec));
        }
        k_ = std::max<std::int64_t>(factor_records_[0].rank, 0);
        NORVANE_ASSIGN_OR_RETURN(packed_, _pack_latent_factors(ctx_, factor_records_, n_, k_));
        std::vector<float> noise(static_cast<std::size_t>(T_));
        for (std::int64_t t = 0; t < T_; ++t) noise[t] = task_noise[t] + fixed_mean_[t];
        NORVANE_ASSIGN_OR_RETURN(auto pc, _lmc_preconditioner(ctx_, packed_, chol_, noise, n_, k_,
                                                              T_, R_, cols_));
        precond_.emplace(std::move(pc));
        return {};
    }

    // The values the rebuild test compares: constrained kernel parameters,
    // categorical values, task matrices (when the test reads them), noise.
    LmcBuildReference current(const std::vector<float>& noise) const {
        LmcBuildReference now;
        for (std::int64_t r = 0; r < R_; ++r)
            for (std::int64_t j = 0; j < in_.num_params[r]; ++j)
                now.params.push_back(param_value(r, j, raw_.params[r][j]));
        now.cat = f_.categorical_values(raw_);
        if (rules.rebuild_test == LmcRules::RebuildTest::first_exceedance) now.task = A_;
        now.noise = noise;
        return now;
    }

    // The rebuild of iteration i, if due; true when it ran.
    Result<bool> maybe_rebuild(std::int64_t i, const std::vector<float>& noise) {
        LmcBuildReference now = current(noise);
        if (i > 0 || !rules.rebuild_at_first_iteration) {
            const float th = s_.precond_rebuild_threshold;
            bool exceeded = false;
            const float max_rel = reference_.change(now, th, exceeded);
            const bool due = rules.rebuild_test == LmcRules::RebuildTest::largest_change
                                 ? max_rel > th
                                 : exceeded;
            if (!due) return false;
            if (s_.verbose) jit_training::write_console(rules.rebuild_line(i, max_rel));
            ++rebuild_count_;
        }
        NORVANE_TRY(build_preconditioner(noise));
        reference_ = std::move(now);
        return true;
    }

    // ---- one iteration ---------------------------------------------------------------

    Result<bool> iterate(std::int64_t i) {
        NORVANE_TRY(ctx_.synchronize());
        const std::int64_t t0 = device::monotonic_ns();
        NORVANE_TRY(push_state(raw_));
        std::vector<float> noise(static_cast<std::size_t>(T_));
        for (std::int64_t t = 0; t < T_; ++t) noise[t] = utils::softplus(raw_.noise[t]);
        raw_.centre_targets(in_.targets, n_, T_, targets_staging_.data());
        NORVANE_TRY(ctx_.copy_to_device(targets_dev_.data(), targets_staging_.data(),
                                        static_cast<std::size_t>(N_)));
        NORVANE_TRY(ctx_.synchronize());
        std::vector<float> var_diag(raw_.var_diag.size());
        for (std::size_t e = 0; e < var_diag.size(); ++e) var_diag[e] = utils::softplus(raw_.var_diag[e]);
        raw_.refresh_factor_diagonals(R_, T_);
        for (std::int64_t r = 0; r < R_; ++r) NORVANE_TRY(factor_task_matrix(r, var_diag.data() + r * T_));
        NORVANE_ASSIGN_OR_RETURN(Adapter op, Adapter::create(ctx_, f_.latents, R_, T_, n_, A_.data(),
                                                             noise.data(), in_.observation_noise,
                                                             in_.use_fixed_noise, cols_));
        NORVANE_ASSIGN_OR_RETURN(const bool rebuilt, maybe_rebuild(i, noise));
        NORVANE_TRY(pool_->ensure_capacity(ctx_, N_, cols_, s_.num_probes, s_.max_tridiag_iter, 0, 1,
                                           rules.pool_per_parameter_gradients ? G_ : 1));
        NORVANE_ASSIGN_OR_RETURN(
            UnifiedBBMMResult result,
            combined_inv_quad_logdet::bbmm_with_precond(
                op, *precond_, targets_dev_.data(), N_, *pool_, s_.num_probes, s_.max_cg_iter,
                s_.max_tridiag_iter, s_.cg_tol, i, i > 0 && !rebuilt, s_.precond_rank > 0));
        if (s_.result_hook) s_.result_hook(i, result);
        const float nll = result.nll;
        nll_history_.push_back(nll);
        cg_history_.push_back(result.cg_iterations);
        if (!result.cg_converged) ++cg_short_solves_;
        iterations_ = i + 1;
        const bool finite = std::isfinite(nll);
        if (s_.verbose && (i < 5 || jit_training::iteration_line_due(i, s_.max_iter)) &&
            (finite || rules.on_nan == LmcRules::OnNan::stop))
            jit_training::write_console(rules.iteration_line(i, nll, result.cg_iterations));
        if (!finite) {
            if (rules.on_nan == LmcRules::OnNan::recover) {
                NORVANE_TRY(recover_from_nan(i, t0, noise[0], result.cg_iterations));
                return false;
            }
            NORVANE_ASSIGN_OR_RETURN(const std::int64_t elapsed, close_iteration(t0));
            NORVANE_TRY(emit("nan", i, nll, result.cg_iterations, elapsed, noise[0], false));
            return true;
        }
        const bool improved = nll < best_nll_;
        NORVANE_TRY(update(op, result, improved, i + 1));
        if (rules.on_nan == LmcRules::OnNan::recover && (i < 3 || last_accepted_nll_ - nll < 2.0f)) {
            last_accepted_nll_ = nll;
            nan_count_ = 0;
            last_good_ = raw_;
        }
        const bool stop = early_stop(i, nll, improved);
        best_nll_ = std::min(nll, best_nll_);
        const float noise0 = utils::softplus(raw_.noise[0]);
        NORVANE_ASSIGN_OR_RETURN(const std::int64_t elapsed, close_iteration(t0));
        if (stop) {
            converged_ = true;
            NORVANE_TRY(emit("early_stop", i, nll, result.cg_iterations, elapsed, noise0, true));
            return true;
        }
        if (events_.iteration_due(i + 1))
            NORVANE_TRY(emit("iteration", i, nll, result.cg_iterations, elapsed, noise0, false));
        return false;
    }

    // The early-stopping rule after the update of iteration i; true: stop.
    bool early_stop(std::int64_t i, float nll, bool improved) {
        if (rules.early_stop == LmcRules::EarlyStop::stalled_best) {
            if (improved) stall_count_ = 0;
            return i >= kEarlyStopWarmup && ++stall_count_ >= s_.early_stop_patience;
        }
        const float previous = smoothed_nll_;
        smoothed_nll_ = i == 0 ? nll : std::fma(nll, 0.1f, 0.9f * previous);
        if (i < kEarlyStopWarmup) return false;
        const float rel = (previous - smoothed_nll_) / (std::fabs(smoothed_nll_) + 1e-8f);
        if (!(rel > -0.1f && rel < tol_)) {
            stall_count_ = 0;
            return false;
        }
        if (++stall_count_ < s_.early_stop_patience) return false;
        if (s_.verbose) jit_training::write_console(jit_training::lmc_early_stop_line(i, nll));
        return true;
    }

    // Back to the last accepted state, its task diagonals nudged by 0.7 per
    // NaN since the last acceptance (kept in the last-good state too); the
    // CG start is cleared and the next rebuild test measures against zero.
    Status recover_from_nan(std::int64_t i, std::int64_t t0, float noise0, std::int64_t cg_iter) {
        ++nan_count_;
        if (s_.verbose) jit_training::write_console(jit_training::lmc_nan_line(i, nan_count_));
        NORVANE_TRY(cg_solver::launch_fill_value(ctx_, pool_->x.data(), cols_ * N_, 0.0f));
        NORVANE_TRY(ctx_.synchronize());
        std::fill(reference_.params.begin(), reference_.params.end(), 0.0f);
        const float nudge = 0.7f * static_cast<float>(nan_count_);
        for (float& d : last_good_.var_diag) d += nudge;
        raw_ = last_good_;
        NORVANE_ASSIGN_OR_RETURN(const std::int64_t elapsed, close_iteration(t0));
        return emit("nan", i, std::numeric_limits<float>::quiet_NaN(), cg_iter, elapsed, noise0,
                    false);
    }

    // The iteration's time, recorded.
    Result<std::int64_t> close_iteration(std::int64_t t0) {
        NORVANE_TRY(ctx_.synchronize());
        const std::int64_t elapsed = device::monotonic_ns() - t0;
        iter_times_.push_back(elapsed);
        return elapsed;
    }

    // ---- the update stage ----------------------------------------------------------------

    Status update(Adapter& op, const UnifiedBBMMResult& result, bool improved, std::int64_t step) {
        std::vector<float> grad_A(static_cast<std::size_t>(R_ * T_ * T_)),
            grad_noise(static_cast<std::size_t>(T_));
        NORVANE_TRY(_compute_A_and_noise_gradients_jit(ctx_, f_.latents, result, R_, T_, n_, N_,
                                                       s_.num_probes, grad_A.data(),
                                                       grad_noise.data()));
        NORVANE_TRY(ctx_.copy_to_host(alpha_host_.data(), result.alpha.data(),
                                      static_cast<std::size_t>(N_)));
        NORVANE_TRY(ctx_.synchronize());
        if (improved) {
            best_ = raw_;
            best_alpha_.assign(alpha_host_.data(), alpha_host_.data() + N_);
        }
        NORVANE_TRY(f_.categorical_step(op, result, alpha_host_.data(), raw_, step, s_.lr));
        training_utils::AdamPass adam(adam_m_, adam_v_, s_.lr, step,
                                      training_utils::MultiplyAdd::fused);
        for (std::int64_t r = 0; r < R_; ++r)
            for (std::int64_t j = 0; j < in_.num_params[r]; ++j) {
                float& raw = raw_.params[r][j];
                if (trainable(r, j)) adam.step(raw, lmc_clamp(result.gradient[offsets_[r] + j]) * softplus_slope(raw));
                else adam.skip();
            }
        raw_.adam_step(adam, grad_A.data(), grad_noise.data(), alpha_host_.data(), n_, R_, T_);
        raw_.updated = true;
        return {};
    }

    // ---- end of training -------------------------------------------------------------------

    Result<typename F::Output> finish() {
        typename F::Output out;
        f_.report(out, best_);
        out.params_per_latent.resize(static_cast<std::size_t>(R_));
        for (std::int64_t r = 0; r < R_; ++r)
            for (std::int64_t j = 0; j < in_.num_params[r]; ++j)
                out.params_per_latent[r].push_back(param_value(r, j, best_.params[r][j]));
        for (std::int64_t t = 0; t < T_; ++t)
            out.noise_per_task.push_back(utils::softplus(best_.noise[t]));
        out.mean_per_task = best_.mean;
        RawTaskModel best_task_model = best_;
        best_task_model.report(R_, T_, out.L_factors, out.var_diag, out.A_matrices);
        out.alpha = best_alpha_;
        // No finite likelihood in the run (or no iteration): none is reported.
        const bool any_finite = best_nll_ < 1e29f;
        out.final_nll = any_finite ? best_nll_ : std::numeric_limits<float>::quiet_NaN();
        out.outcome = argument_checks::training_outcome(any_finite, best_.updated);
        jit_training::note_capped_solves(s_.verbose, cg_short_solves_,
                                        static_cast<std::int64_t>(cg_history_.size()),
                                        s_.max_cg_iter);
        out.nll_history = std::move(nll_history_);
        out.iter_times_ns = std::move(iter_times_);
        out.iterations = iterations_;
        out.converged = converged_;
        out.num_tasks = T_;
        out.num_latents = R_;
        out.n = n_;
        out.precond_rebuild_count = rebuild_count_;
        NORVANE_TRY(events_.emit("complete", iterations_, out.final_nll, out.final_nll, -1, -1,
                                 out.noise_per_task[0], out.mean_per_task[0], k_, rebuild_count_,
                                 converged_));
        if (rules.leave_best_in_latents) NORVANE_TRY(push_state(best_));
        return out;
    }

    // An event of iteration i (its number i + 1) with the best NLL so far.
    Status emit(std::string_view phase, std::int64_t i, float nll, std::int64_t cg_iter,
                std::int64_t iter_ns, float noise, bool converged) const {
        return events_.emit(phase, i + 1, nll, best_nll_, cg_iter, iter_ns, noise, raw_.mean[0], k_,
                            rebuild_count_, converged);
    }

    F& f_;
    const LmcInputs& in_;
    device::GpuContext ctx_;
    const LMCLoopSettings& s_;
    const float tol_;
    const std::int64_t n_, T_, R_, N_, cols_;
    jit_progress::TrainingEvents events_;
    std::vector<std::int64_t> offsets_;
    std::int64_t G_ = 0;

    LmcRawState raw_, last_good_, best_;
    std::vector<float> best_alpha_;
    std::vector<float> A_, chol_, fixed_mean_;
    std::vector<float> adam_m_, adam_v_;
    LmcBuildReference reference_;

    device::HostStagingBuffer<float> param_staging_, targets_staging_, alpha_host_;
    device::GpuBuffer<float> targets_dev_, packed_;
    std::optional<CGBufferPool> pool_;
    std::vector<pivoted_cholesky::PivotedCholeskyPrecond> factor_records_;
    std::optional<lmc_preconditioner::LMCPreconditioner> precond_;
    std::int64_t k_ = 0;

    float best_nll_ = 1e30f, smoothed_nll_ = 1e10f, last_accepted_nll_ = 1e10f;
    std::int64_t nan_count_ = 0, stall_count_ = 0, rebuild_count_ = 0, iterations_ = 0;
    bool converged_ = false;
    std::vector<float> nll_history_;
    std::vector<std::int64_t> cg_history_;  // CG steps of each evaluation (the verbose note)
    std::int64_t cg_short_solves_ = 0;      // evaluations that ended above cg_tol
    std::vector<std::int64_t> iter_times_;
};

}  // namespace norvane::kernels::jit::jit_lmc
