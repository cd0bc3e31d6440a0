#include "kernels/jit/jit_multi_output.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "device/clock.h"
#include "kernels/bbmm_engine.h"
#include "kernels/jit/fused_kronecker_provider.h"
#include "kernels/jit/icm_training.h"
#include "kernels/jit/training_console.h"
#include "kernels/jit/training_control.h"
#include "kernels/jit/training_steps.h"
#include "kernels/kronecker_preconditioner.h"

namespace norvane::kernels::jit::jit_multi_output {

namespace {

using device::HostStagingBuffer;
using device::monotonic_ns;
using jit_training::write_console;
using kronecker_preconditioner::KroneckerPreconditioner;

// What the ICM loop adds to the shared settings.
struct Settings {
    IcmSettings icm;
    const std::uint8_t* trainable_mask;  // host, P bytes; 1 = trained
    const float* observation_noise;      // host, n*T (noise mode 1)
    std::int64_t noise_mode;             // 1: fixed per-observation noise
};

class MultiOutputTrainer {
public:
    MultiOutputTrainer(ErasedJITProvider& provider, device::GpuContext ctx, const Settings& s)
        : provider_(provider), ctx_(ctx), s_(s), icm_(ctx, s.icm, rules(s), "unknown"),
          effective_rank_(s.noise_mode == 1 ? 0 : s.icm.precond_rank),
          use_precond_(s.noise_mode != 1 && s.icm.precond_rank > 0) {}

    Result<MultiOutputJITResult> run() {
        NORVANE_TRY(setup());
        NORVANE_TRY(jit_training::run_iterations(s_.icm.max_iter,
                                                 [this](std::int64_t i) { return iterate(i); }));
        // A run that trained nothing is an error, not the initial values
        // reported as a result.
        NORVANE_TRY(icm_.require_trained("train_multi_output", cg_failed_, use_precond_));
        return finish();
    }

private:
    // The ICM loop trains only the masked-in hyperparameters and, in noise
    // mode 0, the noise; its Adam moments and W gradient sum round every
    // product; its schedule takes pi * i / T.
    static IcmRules rules(const Settings& s) {
        return {s.trainable_mask, s.noise_mode != 1, training_utils::MultiplyAdd::rounded,
                training_utils::MultiplyAdd::rounded,
                jit_training::CosineSchedule::Argument::pi_i_over_t};
    }

    const IcmSettings& cfg() const { return s_.icm; }

    // ---- set-up --------------------------------------------------------------

    Status setup() {
        const auto Nz = static_cast<std::size_t>(std::max<std::int64_t>(cfg().n * cfg().T, 0));
        NORVANE_ASSIGN_OR_RETURN(obs_noise_, ctx_.alloc_host<float>(std::max<std::size_t>(Nz, 1)));
        std::copy_n(s_.observation_noise, Nz, obs_noise_.data());
        NORVANE_TRY(icm_.setup());
        precond_clone_.emplace(provider_.clone());
        NORVANE_ASSIGN_OR_RETURN(auto noise, constrained_noise());
        NORVANE_TRY(build_preconditioner(effective_rank_, noise));
        return icm_.start_event(factor_rank_);
    }

    Result<HostStagingBuffer<float>> constrained_noise() {
        NORVANE_ASSIGN_OR_RETURN(auto noise,
                                 ctx_.alloc_host<float>(static_cast<std::size_t>(cfg().T)));
        icm_.constrained_noise(noise.data());
        return noise;
    }

    std::span<const float> span_of(const HostStagingBuffer<float>& noise) const {
        return {noise.data(), static_cast<std::size_t>(cfg().T)};
    }

    // A fresh clone of the provider with the current hyperparameters and no noise.
    Result<ErasedJITProvider> kernel_clone() {
        ErasedJITProvider clone = provider_.clone();
        NORVANE_TRY(clone.update_params(icm_.params()));
        clone.update_noise(0.0f);
        return clone;
    }

    // Pivoted-Cholesky factor of Kx (the preconditioner clone, noise 0) with
    // up to `rank` columns, then the Kronecker preconditioner from the current
    // B, noise and output scale; records the inputs as the last build.
    Status build_preconditioner(std::int64_t rank, const HostStagingBuffer<float>& noise) {
        NORVANE_TRY(precond_clone_->update_params(icm_.params()));
        precond_clone_->update_noise(0.0f);
        precond_.reset();
        NORVANE_ASSIGN_OR_RETURN(auto factor, jit_training::build_training_precond(
                                                  *precond_clone_, rank, cfg().precond_method,
                                                  cfg().num_probes));
        const std::span<const float> B = icm_.task_matrix();
        NORVANE_ASSIGN_OR_RETURN(auto B_copy, ctx_.alloc_host<float>(B.size()));
        std::copy(B.begin(), B.end(), B_copy.data());
        const float s = icm_.outputscale();
        NORVANE_ASSIGN_OR_RETURN(auto pc, KroneckerPreconditioner::create(
                                              ctx_, factor.L, cfg().n, factor.rank, cfg().T, s,
                                              B_copy, noise, cfg().num_probes + 1));
        precond_.emplace(std::move(pc));
        factor_rank_ = factor.rank;
        build_ref_.record(icm_.param_span(), {}, s, span_of(noise), B);
        return {};
    }

    // ---- one iteration ----------------------------------------------------------

    Result<bool> iterate(std::int64_t i) {
        const std::int64_t t_start = monotonic_ns();
        icm_.refresh_params();
        NORVANE_ASSIGN_OR_RETURN(ErasedJITProvider clone, kernel_clone());
        const float s = icm_.outputscale();
        NORVANE_ASSIGN_OR_RETURN(auto noise, constrained_noise());
        NORVANE_TRY(icm_.task_cov().update_B());
        NORVANE_ASSIGN_OR_RETURN(
            auto op, FusedKroneckerProvider::create(std::move(clone), ctx_, cfg().T, s,
                                                    icm_.task_cov().B(), noise, s_.noise_mode,
                                                    obs_noise_));

        bool rebuilt = false;
        if (i >= 1 && build_ref_.change(icm_.param_span(), {}, s, span_of(noise),
                                        icm_.task_matrix()) > cfg().precond_rebuild_threshold) {
            icm_.count_rebuild();
            NORVANE_TRY(build_preconditioner(effective_rank_, noise));
            rebuilt = true;
        }
        NORVANE_TRY(icm_.ensure_capacity(effective_rank_));
        NORVANE_TRY(icm_.centre_targets());

        NORVANE_ASSIGN_OR_RETURN(auto result, evaluate(op, i, i >= 1 && !rebuilt, use_precond_));
        // A solve is counted only when it ended above cg_tol: with
        // max_tridiag_iter = max_cg_iter every solve runs all its steps.
        bool retried = false;
        if (!result.cg_converged && use_precond_) {
            if (cfg().verbose) write_console(jit_training::multi_output_retry_line(i));
            NORVANE_TRY(build_preconditioner(cfg().precond_rank, noise));
            NORVANE_ASSIGN_OR_RETURN(result, evaluate(op, i, false, true));
            retried = true;
        }
        const float nll = result.nll;
        icm_.record_evaluation(i, nll, result.cg_iterations, result.cg_converged);
        if (cfg().verbose && jit_training::iteration_line_due(i, cfg().max_iter))
            write_console(jit_training::multi_output_iteration_line(i, nll));
        if (retried) icm_.count_rebuild();

        if (!result.cg_converged) {
            NORVANE_TRY(stop_on_cg_failure(i, t_start, nll, result));
            return true;
        }

        NORVANE_TRY(icm_.download_alpha(result));
        icm_.take_snapshot_if_best(nll);
        NORVANE_ASSIGN_OR_RETURN(ErasedJITProvider kx, kernel_clone());
        NORVANE_ASSIGN_OR_RETURN(const IcmGradients g,
                                 icm_.gradients(kx, result, s, s_.noise_mode != 1));
        // Every evaluation that gets here is followed by its Adam step.
        return update(i, t_start, nll, result.cg_iterations, g);
    }

    Result<UnifiedBBMMResult> evaluate(FusedKroneckerProvider& op, std::int64_t i, bool warm,
                                       bool use_precond) {
        return combined_inv_quad_logdet::bbmm_with_precond(
            op, *precond_, icm_.centred(), icm_.rows(), icm_.pool(), cfg().num_probes,
            cfg().max_cg_iter, cfg().max_tridiag_iter, cfg().cg_tol, i, warm, use_precond);
    }

    // ---- update, reporting, stopping ----------------------------------------------

    // The Adam step, then the iteration event before the early-stopping test;
    // the outputscale moves last, unless the run stops.
    Result<bool> update(std::int64_t i, std::int64_t t_start, float nll, std::int64_t cg_iter,
                        const IcmGradients& g) {
        const float os_step = icm_.adam_pass(g, nll, icm_.lr(i), i + 1);
        const std::int64_t elapsed = monotonic_ns() - t_start;
        icm_.iter_times().push_back(elapsed);

        if (icm_.events().iteration_due(i + 1))
            NORVANE_TRY(icm_.step_event("iteration", i, nll, cg_iter, elapsed, factor_rank_));
        NORVANE_ASSIGN_OR_RETURN(const bool stop,
                                 icm_.stop_early(i, nll, cg_iter, elapsed, factor_rank_));
        if (!stop) icm_.apply_outputscale_step(os_step);
        return stop;
    }

    Status stop_on_cg_failure(std::int64_t i, std::int64_t t_start, float nll,
                              const UnifiedBBMMResult& r) {
        if (cfg().verbose) write_console(jit_training::multi_output_cg_failure_line(i));
        icm_.iter_times().push_back(monotonic_ns() - t_start);
        cg_failed_ = true;
        cg_failure_nll_ = nll;
        if (!icm_.best().improved) {
            NORVANE_TRY(icm_.download_alpha(r));
            icm_.overwrite_snapshot();
        }
        return {};
    }

    Result<MultiOutputJITResult> finish() {
        // A run ended by CG before any improvement reports that evaluation.
        const bool cg_state = cg_failed_ && !icm_.best().improved;
        return icm_.finish(cg_state ? cg_failure_nll_ : icm_.best().nll, factor_rank_);
    }

    ErasedJITProvider& provider_;
    device::GpuContext ctx_;
    const Settings& s_;
    IcmTraining icm_;
    const std::int64_t effective_rank_;
    const bool use_precond_;

    HostStagingBuffer<float> obs_noise_;
    std::optional<ErasedJITProvider> precond_clone_;
    std::optional<KroneckerPreconditioner> precond_;
    std::int64_t factor_rank_ = 0;
    IcmBuildReference build_ref_;

    bool cg_failed_ = false;
    float cg_failure_nll_ = 0.0f;
};

}  // namespace

Result<MultiOutputJITResult> train_multi_output_jit(
    ErasedJITProvider provider, device::GpuContext ctx, const float* y, std::int64_t n,
    std::int64_t num_tasks, std::int64_t num_params, const float* initial_params,
    const std::uint8_t* trainable_mask, const float* initial_noise_per_task,
    float initial_outputscale, const float* initial_mean_per_task, const float* observation_noise,
    std::int64_t noise_mode_code, std::int64_t max_iter, float lr, std::int64_t task_rank,
    std::int64_t num_probes, std::int64_t max_cg_iter, std::int64_t max_tridiag_iter, float cg_tol,
    std::int64_t precond_rank, std::int64_t precond_method, float precond_rebuild_threshold,
    bool use_cosine_lr, std::int64_t early_stop_patience, float early_stop_tol, bool verbose,
    PyObject* progress_callback, std::int64_t progress_interval, bool has_callback) {
    constexpr std::string_view kFunction = "train_multi_output";
    auto refuse = [&](const std::string& what) {
        return Status::error(std::string(kFunction) + ": " + what);
    };
    const IcmSettings icm{y, n, num_tasks, num_params, initial_params, initial_noise_per_task,
                          initial_outputscale, initial_mean_per_task, max_iter, lr, task_rank,
                          num_probes, max_cg_iter, max_tridiag_iter, cg_tol, precond_rank,
                          precond_method, precond_rebuild_threshold, use_cosine_lr,
                          early_stop_patience, early_stop_tol, verbose, progress_callback,
                          progress_interval, has_callback};
    NORVANE_TRY(check_icm_shape(kFunction, icm, provider.num_gradient_params()));
    if (n < 0) return refuse("n must not be negative (got " + std::to_string(n) + ")");
    if (n != provider.n())
        return refuse("n=" + std::to_string(n) + " does not match the provider's " +
                      std::to_string(provider.n()));
    if ((num_params > 0 && (!initial_params || !trainable_mask)) || !initial_noise_per_task ||
        !initial_mean_per_task || (n > 0 && (!observation_noise || !y)))
        return refuse("a parameter array is missing");
    NORVANE_TRY(check_icm_start_values(kFunction, icm));
    if (noise_mode_code == 1)
        for (std::int64_t i = 0; i < n * num_tasks; ++i)
            if (!std::isfinite(observation_noise[i]) || observation_noise[i] < 0.0f)
                return refuse("observation_noise must be finite and not negative");

    const Settings settings{icm, trainable_mask, observation_noise, noise_mode_code};
    // Every clone drives the caller's object, and the loop keeps its noise at
    // 0; the caller's ProviderStateGuard holds the noise to hand back.
    MultiOutputTrainer trainer(provider, std::move(ctx), settings);
    return trainer.run();
}

}  // namespace norvane::kernels::jit::jit_multi_output
