#include "kernels/jit/jit_multi_output.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "device/clock.h"
#include "kernels/bbmm_engine.h"
#include "kernels/bbmm_gpu_kernels.h"
#include "kernels/bbmm_types.h"
#include "kernels/jit/argument_checks.h"
#include "kernels/cg_solver.h"
#include "kernels/jit/fused_kronecker_provider.h"
#include "kernels/jit/icm_gradients.h"
#include "kernels/jit/jit_multi_output_kernels.h"
#include "kernels/jit/jit_progress.h"
#include "kernels/jit/training_console.h"
#include "kernels/jit/training_control.h"
#include "kernels/kronecker_preconditioner.h"
#include "kernels/pivoted_cholesky.h"
#include "kernels/task_covariance.h"
#include "kernels/training_utils.h"
#include "kernels/utils.h"

namespace norvane::kernels::jit::jit_multi_output {

MultiOutputJITResult::MultiOutputJITResult(
    std::vector<float> params_, std::int64_t num_params_, float outputscale_,
    std::vector<float> noise_per_task_, std::vector<float> B_flat_,
    std::vector<float> mean_per_task_, std::vector<float> alpha_, std::vector<float> nll_history_,
    std::vector<std::int64_t> cg_iterations_history_, std::vector<std::int64_t> iter_times_ns_,
    float final_nll_, std::int64_t iterations_, bool converged_, std::int64_t num_tasks_,
    std::int64_t task_rank_, std::int64_t n_, std::int64_t precond_rebuild_count_)
    : params(std::move(params_)),
      num_params(num_params_),
      outputscale(outputscale_),
      noise_per_task(std::move(noise_per_task_)),
      B_flat(std::move(B_flat_)),
      mean_per_task(std::move(mean_per_task_)),
      alpha(std::move(alpha_)),
      nll_history(std::move(nll_history_)),
      cg_iterations_history(std::move(cg_iterations_history_)),
      iter_times_ns(std::move(iter_times_ns_)),
      final_nll(final_nll_),
      iterations(iterations_),
      converged(converged_),
      num_tasks(num_tasks_),
      task_rank(task_rank_),
      n(n_),
      precond_rebuild_count(precond_rebuild_count_) {}

namespace {

using device::GpuBuffer;
using device::HostStagingBuffer;
using device::monotonic_ns;
using jit_training::CosineSchedule;
using jit_training::EarlyStopping;
using jit_training::write_console;
using kronecker_preconditioner::KroneckerPreconditioner;
using task_covariance::TaskCovariance;
using utils::softplus;

struct Settings {
    const float* y;
    std::int64_t n, T, P;
    const float* initial_params;
    const std::uint8_t* trainable_mask;
    const float* initial_noise;
    float initial_outputscale;
    const float* initial_mean;
    const float* observation_noise;
    std::int64_t noise_mode;
    std::int64_t max_iter;
    float lr;
    std::int64_t task_rank;
    std::int64_t num_probes, max_cg_iter, max_tridiag_iter;
    float cg_tol;
    std::int64_t precond_rank, precond_method;
    float precond_rebuild_threshold;
    bool use_cosine_lr;
    std::int64_t early_stop_patience;
    float early_stop_tol;
    bool verbose;
    PyObject* progress_callback;
    std::int64_t progress_interval;
    bool has_callback;
};

// Puts the covariance object's scalar noise back when the call ends: every
// clone drives the caller's object, and the loop keeps it at 0.
class NoiseRestorer {
public:
    explicit NoiseRestorer(ErasedJITProvider& provider)
        : provider_(provider), noise_(provider.get_noise()) {}
    ~NoiseRestorer() { provider_.update_noise(noise_); }
    NoiseRestorer(const NoiseRestorer&) = delete;
    NoiseRestorer& operator=(const NoiseRestorer&) = delete;

private:
    ErasedJITProvider& provider_;
    float noise_;
};

// Constrained values a preconditioner was built from.
struct BuildSnapshot {
    std::vector<float> params;
    float outputscale = 0.0f;
    std::vector<float> noise;
    std::vector<float> B;
};

// Best state seen.
struct BestState {
    float loss = 1e30f;
    bool improved = false;
    std::vector<float> raw_params, raw_noise, means, B, alpha;
    float raw_outputscale = 0.0f;
};

class MultiOutputTrainer {
public:
    MultiOutputTrainer(ErasedJITProvider& provider, device::GpuContext ctx, const Settings& s)
        : provider_(provider), ctx_(std::move(ctx)), s_(s), T_(s.T), n_(s.n), N_(s.n * s.T),
          P_(s.P), R_(s.task_rank < 0 ? s.T : s.task_rank),
          build_tol_(s.precond_method != 0 ? 0.001f : 0.0f),
          effective_rank_(s.noise_mode == 1 ? 0 : s.precond_rank),
          use_precond_(s.noise_mode != 1 && s.precond_rank > 0), schedule_(s.lr, s.max_iter),
          early_stopping_(s.early_stop_tol > 0.0f, s.early_stop_patience, s.early_stop_tol),
          events_(s.progress_callback, s.has_callback, "multi_output_icm", "unknown", s.max_iter,
                  s.progress_interval) {}

    Result<MultiOutputJITResult> run() {
        NORVANE_TRY(setup());
        NORVANE_TRY(jit_training::run_iterations(s_.max_iter,
                                                 [this](std::int64_t i) { return iterate(i); }));
        // A run that trained nothing is an error, not the initial values
        // reported as a result (max_iter <= 0 asks for no training at all).
        if (s_.max_iter >= 1) {
            const auto outcome = argument_checks::training_outcome(any_finite_, accepted_);
            if (outcome != argument_checks::TrainingOutcome::trained)
                return argument_checks::untrained_run(outcome, "train_multi_output",
                                                      untrained_hint());
        }
        return finish();
    }

private:
    // ---- set-up --------------------------------------------------------------

    Status setup() {
        const auto Pz = static_cast<std::size_t>(P_), Tz = static_cast<std::size_t>(T_),
                   Nz = static_cast<std::size_t>(std::max<std::int64_t>(N_, 0));
        raw_params_.resize(Pz);
        for (std::int64_t p = 0; p < P_; ++p) raw_params_[p] = utils::inv_softplus(s_.initial_params[p]);
        raw_outputscale_ = utils::inv_softplus(s_.initial_outputscale);
        raw_noise_.resize(Tz);
        means_.resize(Tz);
        for (std::int64_t t = 0; t < T_; ++t) {
            raw_noise_[t] = utils::inv_softplus(s_.initial_noise[t]);
            means_[t] = s_.initial_mean[t];
        }
        NORVANE_ASSIGN_OR_RETURN(obs_noise_, ctx_.alloc_host<float>(std::max<std::size_t>(Nz, 1)));
        std::copy_n(s_.observation_noise, Nz, obs_noise_.data());

        NORVANE_ASSIGN_OR_RETURN(auto tc, TaskCovariance::create(ctx_, T_, R_, 42));
        task_cov_.emplace(std::move(tc));

        const std::size_t num_adam = Pz + Tz * static_cast<std::size_t>(R_ + 3) + 1;
        m1_.assign(num_adam, 0.0f);
        m2_.assign(num_adam, 0.0f);
        best_.raw_params = raw_params_;
        best_.raw_noise = raw_noise_;
        best_.means = means_;
        best_.raw_outputscale = raw_outputscale_;
        best_.B.assign(Tz * Tz, 0.0f);
        best_.alpha.assign(Nz, 0.0f);

        NORVANE_ASSIGN_OR_RETURN(params_host_, ctx_.alloc_host<float>(std::max<std::size_t>(Pz, 1)));
        NORVANE_ASSIGN_OR_RETURN(means_host_, ctx_.alloc_host<float>(Tz));
        NORVANE_ASSIGN_OR_RETURN(means_dev_, ctx_.alloc<float>(Tz));
        NORVANE_ASSIGN_OR_RETURN(centred_, ctx_.alloc<float>(Nz));
        NORVANE_ASSIGN_OR_RETURN(auto ws, IcmGradientWorkspace::create(ctx_, n_, T_, s_.num_probes));
        grad_ws_.emplace(std::move(ws));
        NORVANE_ASSIGN_OR_RETURN(alpha_host_, ctx_.alloc_host<float>(std::max<std::size_t>(Nz, 1)));
        NORVANE_ASSIGN_OR_RETURN(auto pool, CGBufferPool::create(ctx_, N_, s_.num_probes + 1,
                                                                 s_.num_probes, s_.max_tridiag_iter));
        pool_.emplace(std::move(pool));

        write_constrained_params();
        precond_clone_.emplace(provider_.clone());
        NORVANE_ASSIGN_OR_RETURN(auto noise, constrained_noise());
        NORVANE_TRY(task_cov_->update_B());
        NORVANE_TRY(build_preconditioner(effective_rank_, noise));
        std::copy_n(task_cov_->B().data(), Tz * Tz, best_.B.begin());
        return emit("start", 0, 0.0f, 0.0f, -1, -1, -1.0f, 0.0f, false);
    }

    void write_constrained_params() {
        for (std::int64_t p = 0; p < P_; ++p) params_host_.data()[p] = softplus(raw_params_[p]);
    }

    Result<HostStagingBuffer<float>> constrained_noise() {
        NORVANE_ASSIGN_OR_RETURN(auto noise, ctx_.alloc_host<float>(static_cast<std::size_t>(T_)));
        for (std::int64_t t = 0; t < T_; ++t) noise.data()[t] = softplus(raw_noise_[t]);
        return noise;
    }

    // A fresh clone of the provider with the current hyperparameters and no noise.
    Result<ErasedJITProvider> kernel_clone() {
        ErasedJITProvider clone = provider_.clone();
        NORVANE_TRY(clone.update_params(params_host_.data()));
        clone.update_noise(0.0f);
        return clone;
    }

    // Pivoted-Cholesky factor of Kx (the preconditioner clone, noise 0) with
    // up to `rank` columns, then the Kronecker preconditioner from the current
    // B, noise and output scale; records the inputs as the last build.
    Status build_preconditioner(std::int64_t rank, const HostStagingBuffer<float>& noise) {
        NORVANE_TRY(precond_clone_->update_params(params_host_.data()));
        precond_clone_->update_noise(0.0f);
        precond_.reset();
        NORVANE_ASSIGN_OR_RETURN(
            auto factor, pivoted_cholesky::build_pivoted_cholesky_precond_unified(
                             *precond_clone_, rank, build_tol_, s_.num_probes + 1,
                             static_cast<int>(s_.precond_method), 0.01f, std::uint64_t{42}, 0,
                             nullptr));
        const auto TT = static_cast<std::size_t>(T_ * T_);
        NORVANE_ASSIGN_OR_RETURN(auto B_copy, ctx_.alloc_host<float>(TT));
        std::copy_n(task_cov_->B().data(), TT, B_copy.data());
        const float s = softplus(raw_outputscale_);
        NORVANE_ASSIGN_OR_RETURN(auto pc, KroneckerPreconditioner::create(
                                              ctx_, factor.L, n_, factor.rank, T_, s, B_copy,
                                              noise, s_.num_probes + 1));
        precond_.emplace(std::move(pc));
        factor_rank_ = factor.rank;
        last_build_.params.assign(params_host_.data(), params_host_.data() + P_);
        last_build_.outputscale = s;
        last_build_.noise.assign(noise.data(), noise.data() + T_);
        last_build_.B.assign(B_copy.data(), B_copy.data() + TT);
        return {};
    }

    // Largest relative change of the constrained values since the last build.
    float change_since_build(const HostStagingBuffer<float>& noise, float s) const {
        float max_rel = 0.0f;
        auto fold = [&](float x, float x0) {
            const float rel = std::fabs(x - x0) / (std::fabs(x0) + 1e-8f);
            if (rel > max_rel) max_rel = rel;  // a NaN rel changes nothing
        };
        for (std::int64_t p = 0; p < P_; ++p) fold(params_host_.data()[p], last_build_.params[p]);
        fold(s, last_build_.outputscale);
        for (std::int64_t t = 0; t < T_; ++t) fold(noise.data()[t], last_build_.noise[t]);
        for (std::int64_t e = 0; e < T_ * T_; ++e) fold(task_cov_->B().data()[e], last_build_.B[e]);
        return max_rel;
    }

    // ---- one iteration ----------------------------------------------------------

    Result<bool> iterate(std::int64_t i) {
        const std::int64_t t_start = monotonic_ns();
        write_constrained_params();
        NORVANE_ASSIGN_OR_RETURN(ErasedJITProvider clone, kernel_clone());
        const float s = softplus(raw_outputscale_);
        NORVANE_ASSIGN_OR_RETURN(auto noise, constrained_noise());
        NORVANE_TRY(task_cov_->update_B());
        NORVANE_ASSIGN_OR_RETURN(
            auto op, FusedKroneckerProvider::create(std::move(clone), ctx_, T_, s, task_cov_->B(),
                                                    noise, s_.noise_mode, obs_noise_));

        bool rebuilt = false;
        if (i >= 1 && change_since_build(noise, s) > s_.precond_rebuild_threshold) {
            ++rebuild_count_;
            NORVANE_TRY(build_preconditioner(effective_rank_, noise));
            rebuilt = true;
        }
        NORVANE_TRY(pool_->ensure_capacity(ctx_, N_, s_.num_probes + 1, s_.num_probes,
                                           s_.max_tridiag_iter, effective_rank_, 1, P_ + 1));
        std::copy(means_.begin(), means_.end(), means_host_.data());
        NORVANE_TRY(ctx_.copy_to_device(means_dev_.data(), means_host_.data(), means_.size()));
        NORVANE_TRY(launch_subtract_task_means(ctx_, centred_.data(), s_.y, means_dev_.data(), n_, T_));

        NORVANE_ASSIGN_OR_RETURN(auto result, evaluate(op, i, i >= 1 && !rebuilt, use_precond_));
        bool retried = false;
        if (result.cg_iterations >= s_.max_cg_iter && use_precond_) {
            if (s_.verbose) write_console(jit_training::multi_output_retry_line(i));
            NORVANE_TRY(build_preconditioner(s_.precond_rank, noise));
            NORVANE_ASSIGN_OR_RETURN(result, evaluate(op, i, false, true));
            retried = true;
        }
        const float nll = result.nll;
        if (std::isfinite(nll)) any_finite_ = true;
        nll_history_.push_back(nll);
        cg_history_.push_back(result.cg_iterations);
        if (s_.verbose && jit_training::iteration_line_due(i, s_.max_iter))
            write_console(jit_training::multi_output_iteration_line(i, nll));
        iterations_ = i + 1;
        if (retried) ++rebuild_count_;

        if (result.cg_iterations >= s_.max_cg_iter) {
            NORVANE_TRY(stop_on_cg_failure(i, t_start, nll, result));
            return true;
        }

        NORVANE_TRY(ctx_.copy_to_host(alpha_host_.data(), result.alpha.data(), static_cast<std::size_t>(N_)));
        NORVANE_TRY(ctx_.synchronize());
        // Only a finite likelihood can become the best state.
        if (std::isfinite(nll) && best_.loss > nll) take_snapshot(alpha_host_.data());

        NORVANE_ASSIGN_OR_RETURN(auto grads, gradients(result, s));
        // Every evaluation that gets here is followed by its Adam step.
        if (std::isfinite(nll)) accepted_ = true;
        return update(i, t_start, nll, result.cg_iterations, grads);
    }

    Result<UnifiedBBMMResult> evaluate(FusedKroneckerProvider& op, std::int64_t i, bool warm,
                                       bool use_precond) {
        return combined_inv_quad_logdet::bbmm_with_precond(
            op, *precond_, centred_.data(), N_, *pool_, s_.num_probes, s_.max_cg_iter,
            s_.max_tridiag_iter, s_.cg_tol, i, warm, use_precond);
    }

    void take_snapshot(const float* alpha) {
        best_.raw_params = raw_params_;
        best_.raw_noise = raw_noise_;
        best_.means = means_;
        best_.B.assign(task_cov_->B().data(), task_cov_->B().data() + T_ * T_);
        best_.alpha.assign(alpha, alpha + N_);
        best_.raw_outputscale = raw_outputscale_;
        best_.improved = true;
    }

    // ---- gradients -----------------------------------------------------------------

    Result<IcmGradients> gradients(const UnifiedBBMMResult& r, float s) {
        NORVANE_ASSIGN_OR_RETURN(ErasedJITProvider kx, kernel_clone());
        return icm_gradients(ctx_, kx, r, alpha_host_.data(), n_, T_, s_.num_probes, s,
                             raw_params_.data(), P_, raw_outputscale_, raw_noise_.data(),
                             s_.noise_mode != 1, *grad_ws_);
    }

    // ---- update, reporting, stopping ----------------------------------------------

    Result<bool> update(std::int64_t i, std::int64_t t_start, float nll, std::int64_t cg_iter,
                        const IcmGradients& g) {
        const float lr = s_.use_cosine_lr ? schedule_.at(i) : s_.lr;
        const std::int64_t tau = i + 1;
        std::size_t idx = 0;
        auto step = [&](float& x, float grad) {
            x -= training_utils::adam_raw_step(m1_[idx], m2_[idx], grad, tau, lr);
        };
        for (std::int64_t p = 0; p < P_; ++p, ++idx)
            if (s_.trainable_mask[p] == 1) step(raw_params_[p], g.kernel[p]);
        const float os_step = training_utils::adam_raw_step(m1_[idx], m2_[idx], g.outputscale, tau, lr);
        ++idx;
        for (std::int64_t t = 0; t < T_; ++t, ++idx)
            if (s_.noise_mode != 1) step(raw_noise_[t], g.noise[t]);
        float* W = task_cov_->W();
        for (std::int64_t t = 0; t < T_; ++t)
            for (std::int64_t l = 0; l < R_; ++l, ++idx) {
                // From W as it stands: rows before t already stepped in this pass.
                float gw = 0.0f;
                for (std::int64_t sj = 0; sj < T_; ++sj) gw += g.task[t * T_ + sj] * W[sj * R_ + l];
                step(W[t * R_ + l], 2.0f * gw);
            }
        float* v = task_cov_->raw_diag();
        for (std::int64_t t = 0; t < T_; ++t, ++idx)
            step(v[t], g.task[t * T_ + t] * softplus_slope(v[t]));
        for (std::int64_t t = 0; t < T_; ++t, ++idx) step(means_[t], g.mean[t]);

        const std::int64_t elapsed = monotonic_ns() - t_start;
        iter_times_.push_back(elapsed);
        if (nll < best_.loss) best_.loss = nll;

        const std::int64_t run = i + 1;
        const float noise0 = softplus(raw_noise_[0]);
        if (events_.iteration_due(run))
            NORVANE_TRY(emit("iteration", run, nll, best_.loss, cg_iter, elapsed, noise0, means_[0], false));
        if (early_stopping_.record(nll)) {
            if (s_.verbose) write_console(jit_training::multi_output_early_stop_line(run));
            NORVANE_TRY(emit("early_stop", run, nll, best_.loss, cg_iter, elapsed, noise0, means_[0], true));
            converged_ = true;
            return true;
        }
        raw_outputscale_ -= os_step;
        return false;
    }

    Status stop_on_cg_failure(std::int64_t i, std::int64_t t_start, float nll,
                              const UnifiedBBMMResult& r) {
        if (s_.verbose) write_console(jit_training::multi_output_cg_failure_line(i));
        iter_times_.push_back(monotonic_ns() - t_start);
        cg_failed_ = true;
        cg_failure_nll_ = nll;
        if (!best_.improved) {
            NORVANE_TRY(ctx_.copy_to_host(alpha_host_.data(), r.alpha.data(), static_cast<std::size_t>(N_)));
            NORVANE_TRY(ctx_.synchronize());
            take_snapshot(alpha_host_.data());
            best_.improved = false;
        }
        return {};
    }

    // What to change when the run trained nothing.
    std::string untrained_hint() const {
        std::string hint;
        if (!any_finite_)
            hint = "the likelihood was not finite in any of the " + std::to_string(iterations_) +
                   " iterations: check the scale of train_targets and the initial values";
        if (cg_failed_) {
            if (!hint.empty()) hint += "; ";
            hint += "CG reached its cap of " + std::to_string(s_.max_cg_iter) +
                    " steps in iteration " + std::to_string(iterations_) +
                    (use_precond_ ? " (also after a preconditioner rebuild)" : "") +
                    ", which ends the run: raise max_cg_iter or cg_tol";
        }
        return hint;
    }

    Result<MultiOutputJITResult> finish() {
        const float final_nll = cg_failed_ && !best_.improved ? cg_failure_nll_ : best_.loss;
        std::vector<float> params(static_cast<std::size_t>(P_)), noise(static_cast<std::size_t>(T_));
        for (std::int64_t p = 0; p < P_; ++p) params[p] = softplus(best_.raw_params[p]);
        for (std::int64_t t = 0; t < T_; ++t) noise[t] = softplus(best_.raw_noise[t]);
        MultiOutputJITResult out(std::move(params), P_, softplus(best_.raw_outputscale), noise,
                                 best_.B, best_.means, best_.alpha, std::move(nll_history_),
                                 std::move(cg_history_), std::move(iter_times_), final_nll,
                                 iterations_, converged_, T_, R_, n_, rebuild_count_);
        NORVANE_TRY(emit("complete", iterations_, final_nll, final_nll, -1, -1, noise[0],
                         out.mean_per_task[0], converged_));
        return out;
    }

    Status emit(std::string_view phase, std::int64_t current, float nll, float best_nll,
                std::int64_t cg_iter, std::int64_t iter_ns, float noise, float mean,
                bool converged) {
        return events_.emit(phase, current, nll, best_nll, cg_iter, iter_ns, noise, mean,
                            factor_rank_, rebuild_count_, converged);
    }

    ErasedJITProvider& provider_;
    device::GpuContext ctx_;
    const Settings& s_;
    const std::int64_t T_, n_, N_, P_, R_;
    const float build_tol_;
    const std::int64_t effective_rank_;
    const bool use_precond_;
    CosineSchedule schedule_;
    EarlyStopping early_stopping_;
    jit_progress::TrainingEvents events_;

    // Trained values (W and v live in the task covariance).
    std::vector<float> raw_params_, raw_noise_, means_;
    float raw_outputscale_ = 0.0f;
    std::vector<float> m1_, m2_;

    std::optional<TaskCovariance> task_cov_;
    std::optional<CGBufferPool> pool_;
    std::optional<ErasedJITProvider> precond_clone_;
    std::optional<KroneckerPreconditioner> precond_;
    std::int64_t factor_rank_ = 0;
    BuildSnapshot last_build_;
    BestState best_;

    HostStagingBuffer<float> obs_noise_, params_host_, means_host_, alpha_host_;
    GpuBuffer<float> means_dev_, centred_;
    std::optional<IcmGradientWorkspace> grad_ws_;

    std::vector<float> nll_history_;
    std::vector<std::int64_t> cg_history_, iter_times_;
    std::int64_t iterations_ = 0, rebuild_count_ = 0;
    bool converged_ = false;
    bool cg_failed_ = false;
    float cg_failure_nll_ = 0.0f;
    bool any_finite_ = false;  // some iteration's likelihood was finite
    bool accepted_ = false;    // some update was taken from a finite likelihood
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
    auto refuse = [](const std::string& what) {
        return Status::error("train_multi_output: " + what);
    };
    if (num_tasks < 1) return refuse("num_tasks must be at least 1 (got " + std::to_string(num_tasks) + ")");
    if (n < 0) return refuse("n must not be negative (got " + std::to_string(n) + ")");
    if (task_rank > num_tasks)
        return refuse("task_rank=" + std::to_string(task_rank) + " exceeds num_tasks=" +
                      std::to_string(num_tasks));
    if (num_params != provider.num_gradient_params())
        return refuse("num_params=" + std::to_string(num_params) + " does not match the provider's " +
                      std::to_string(provider.num_gradient_params()));
    if (n != provider.n())
        return refuse("n=" + std::to_string(n) + " does not match the provider's " +
                      std::to_string(provider.n()));
    if ((num_params > 0 && (!initial_params || !trainable_mask)) || !initial_noise_per_task ||
        !initial_mean_per_task || (n > 0 && (!observation_noise || !y)))
        return refuse("a parameter array is missing");

    // Values whose raw form would be NaN or infinite from the start.
    auto positive = [](const float* v, std::int64_t count) {
        for (std::int64_t i = 0; i < count; ++i)
            if (!(std::isfinite(v[i]) && v[i] > 0.0f)) return false;
        return true;
    };
    auto finite = [](const float* v, std::int64_t count, bool non_negative) {
        for (std::int64_t i = 0; i < count; ++i)
            if (!std::isfinite(v[i]) || (non_negative && v[i] < 0.0f)) return false;
        return true;
    };
    if (!positive(initial_params, num_params))
        return refuse("initial_params must be positive and finite");
    if (!positive(initial_noise_per_task, num_tasks))
        return refuse("initial_noise_per_task must be positive and finite");
    if (!positive(&initial_outputscale, 1))
        return refuse("initial_outputscale must be positive and finite");
    if (!finite(initial_mean_per_task, num_tasks, false))
        return refuse("initial_mean_per_task must be finite");
    if (noise_mode_code == 1 && !finite(observation_noise, n * num_tasks, true))
        return refuse("observation_noise must be finite and not negative");

    const Settings settings{y, n, num_tasks, num_params, initial_params, trainable_mask,
                            initial_noise_per_task, initial_outputscale, initial_mean_per_task,
                            observation_noise, noise_mode_code, max_iter, lr, task_rank,
                            num_probes, max_cg_iter, max_tridiag_iter, cg_tol, precond_rank,
                            precond_method, precond_rebuild_threshold, use_cosine_lr,
                            early_stop_patience, early_stop_tol, verbose, progress_callback,
                            progress_interval, has_callback};
    NoiseRestorer restore_noise(provider);
    MultiOutputTrainer trainer(provider, std::move(ctx), settings);
    return trainer.run();
}

}  // namespace norvane::kernels::jit::jit_multi_output
