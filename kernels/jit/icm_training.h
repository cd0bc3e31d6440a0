// The training state and steps of the two ICM trainers (jit_multi_output.cpp,
// and jit_multi_output_mixed.cpp over mixed inputs), both fitting
// K = s (B (x) Kx) + D, B = W W^T + diag(softplus v), one mean per task. Each
// trainer keeps its operator, preconditioner and evaluation and gives its
// rules (IcmRules); the ICM one adds its CG retry, the mixed one its
// categorical step.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "device/buffer.h"
#include "device/context.h"
#include "device/status.h"
#include "kernels/bbmm_engine.h"
#include "kernels/jit/icm_gradients.h"
#include "kernels/jit/jit_multi_output.h"
#include "kernels/jit/jit_progress.h"
#include "kernels/jit/training_control.h"
#include "kernels/task_covariance.h"
#include "kernels/training_utils.h"
#include "kernels/utils.h"

// The interpreter's object type (declared as Python.h declares it).
typedef struct _object PyObject;

namespace norvane::kernels::jit::jit_multi_output {

// The settings both ICM trainers take (see train_multi_output_jit).
struct IcmSettings {
    const float* y;  // device, n*T targets, task-major
    std::int64_t n, T, P;
    const float* initial_params;  // host, P positive values
    const float* initial_noise;   // host, T positive values
    float initial_outputscale;
    const float* initial_mean;  // host, T values
    std::int64_t max_iter;
    float lr;
    std::int64_t task_rank;  // < 0: T
    std::int64_t num_probes, max_cg_iter, max_tridiag_iter;
    float cg_tol;
    std::int64_t precond_rank, precond_method;
    float precond_rebuild_threshold;
    bool use_cosine_lr;
    std::int64_t early_stop_patience;
    float early_stop_tol;  // > 0 enables early stopping
    bool verbose;
    PyObject* progress_callback;  // borrowed
    std::int64_t progress_interval;
    bool has_callback;
};

// Refusals both ICM entry points make before any device work, each
// "<function>: <what>". The shape: num_tasks < 1, task_rank > num_tasks, P
// other than the provider's count.
Status check_icm_shape(std::string_view function, const IcmSettings& s,
                       std::int64_t provider_params);
// The start values (arrays present): initial hyperparameters, noise and
// outputscale that are not positive and finite, means that are not finite.
Status check_icm_start_values(std::string_view function, const IcmSettings& s);

// What differs between the families in the shared steps: which slots the
// Adam pass steps, how it rounds, and the schedule.
struct IcmRules {
    // P bytes; only a kernel hyperparameter whose byte is 1 is trained (its
    // slot is skipped otherwise). Null: all are trained.
    const std::uint8_t* trainable_mask = nullptr;
    bool learn_noise = true;  // false: the noise slots are skipped
    training_utils::MultiplyAdd moments = training_utils::MultiplyAdd::rounded;
    // The sum sum_s G[t, s] W[s, l] of the W gradient: products rounded then
    // added, or fused multiply-adds.
    training_utils::MultiplyAdd w_sum = training_utils::MultiplyAdd::rounded;
    jit_training::CosineSchedule::Argument schedule =
        jit_training::CosineSchedule::Argument::pi_i_over_t;
};

// The constrained values a preconditioner was built from; change() is the
// largest |x - x0| / (|x0| + 1e-8) of the current values against them (a NaN
// ratio changes nothing). Groups: hyperparameters, categorical values,
// outputscale, noise, B.
struct IcmBuildReference {
    std::vector<float> params, cat, noise, B;
    float outputscale = 0.0f;

    void record(std::span<const float> params_now, std::span<const float> cat_now, float s,
                std::span<const float> noise_now, std::span<const float> B_now);
    float change(std::span<const float> params_now, std::span<const float> cat_now, float s,
                 std::span<const float> noise_now, std::span<const float> B_now) const;
};

// The values at which the lowest finite NLL so far was evaluated.
struct IcmBestState {
    float nll = 1e30f;
    bool improved = false;  // some evaluation became the best
    std::vector<float> raw_params, raw_noise, means, B, alpha;
    float raw_outputscale = 0.0f;
};

class IcmTraining {
public:
    // `route`: the route of the events (model "multi_output_icm").
    IcmTraining(device::GpuContext ctx, const IcmSettings& s, const IcmRules& rules,
                std::string_view route);

    // Raw values from the initial ones, the task covariance (seed 42) and its
    // first B, moments for P + 1 + T (R + 3) slots, the best state (initial
    // values, initial B, zero alpha) and the buffers of one iteration.
    Status setup();

    std::int64_t n() const { return n_; }
    std::int64_t rows() const { return N_; }  // n*T
    task_covariance::TaskCovariance& task_cov() { return *task_cov_; }
    CGBufferPool& pool() { return *pool_; }
    const jit_progress::TrainingEvents& events() const { return events_; }
    const IcmBestState& best() const { return best_; }
    void count_rebuild() { ++rebuild_count_; }
    std::vector<std::int64_t>& iter_times() { return iter_times_; }

    // params(): P constrained hyperparameters on the host, softplus of the raw
    // values, or the initial ones as passed (not re-derived from raw values).
    void refresh_params() {
        for (std::int64_t p = 0; p < P_; ++p)
            params_host_.data()[p] = utils::softplus(raw_params_[p]);
    }
    void use_initial_params() { std::copy_n(s_.initial_params, P_, params_host_.data()); }
    const float* params() const { return params_host_.data(); }
    std::span<const float> param_span() const { return {params(), static_cast<std::size_t>(P_)}; }
    void constrained_noise(float* out) const {
        for (std::int64_t t = 0; t < T_; ++t) out[t] = utils::softplus(raw_noise_[t]);
    }
    float outputscale() const { return utils::softplus(raw_outputscale_); }
    std::span<const float> task_matrix() const {  // B, T*T row-major
        return {task_cov_->B().data(), static_cast<std::size_t>(T_ * T_)};
    }

    Status ensure_capacity(std::int64_t rank) {
        return pool_->ensure_capacity(ctx_, N_, s_.num_probes + 1, s_.num_probes,
                                      s_.max_tridiag_iter, rank, 1, P_ + 1);
    }
    // y - mu into centred() (device, N values).
    Status centre_targets();
    const float* centred() const { return centred_.data(); }

    // Histories, iterations run (i + 1) and whether any NLL was finite.
    // `met_tol`: the solve ended at cg_tol (not above it).
    void record_evaluation(std::int64_t i, float nll, std::int64_t cg_iterations, bool met_tol);
    // alpha of r into alpha_host() (N values).
    Status download_alpha(const UnifiedBBMMResult& r);
    const float* alpha_host() const { return alpha_host_.data(); }
    // When nll is finite and below the best NLL: the snapshot of the raw
    // values, the current B and alpha_host, and nll the best; true when taken.
    bool take_snapshot_if_best(float nll);
    // The same snapshot, neither counted as an improvement nor lowering the best.
    void overwrite_snapshot();

    // The gradients of evaluation r (output scale s) over the data kernel kx.
    template <gradient_provider::ForwardProvider Kx>
    Result<IcmGradients> gradients(Kx& kx, const UnifiedBBMMResult& r, float s, bool learn_noise) {
        return icm_gradients(ctx_, kx, r, alpha_host_.data(), n_, T_, s_.num_probes, s,
                             raw_params_.data(), P_, raw_outputscale_, raw_noise_.data(),
                             learn_noise, *grad_ws_);
    }

    float lr(std::int64_t i) const { return s_.use_cosine_lr ? schedule_.at(i) : s_.lr; }
    // One Adam pass (step count t) over the slots in order: hyperparameters,
    // outputscale, noise, W (row-major, in place, each entry's gradient
    // 2 sum_s G[t, s] W[s, l] formed from W as it stands: rows before t
    // already stepped), v (G[t, t] softplus'(v_t)), means. The outputscale's
    // moments move now; its decrement is returned, for
    // apply_outputscale_step at the end of the iteration. A finite nll counts
    // as an accepted update.
    float adam_pass(const IcmGradients& g, float nll, float lr, std::int64_t t);
    void apply_outputscale_step(float decrement) { raw_outputscale_ -= decrement; }

    // Events: "start"; "iteration" and "early_stop" of iteration i with the
    // best NLL, the first task's noise and mean after the step and the
    // rebuilds so far; preconditioner rank `rank`.
    Status start_event(std::int64_t rank) const {
        return events_.emit("start", 0, 0.0f, 0.0f, -1, -1, -1.0f, 0.0f, rank, 0, false);
    }
    Status step_event(std::string_view phase, std::int64_t i, float nll, std::int64_t cg_iter,
                      std::int64_t iter_ns, std::int64_t rank) const {
        return events_.emit(phase, i + 1, nll, best_.nll, cg_iter, iter_ns,
                            utils::softplus(raw_noise_[0]), means_[0], rank, rebuild_count_,
                            phase == "early_stop");
    }
    // The early-stopping test of iteration i; when it ends the run: the
    // console line and the "early_stop" event, and the run has converged.
    Result<bool> stop_early(std::int64_t i, float nll, std::int64_t cg_iter, std::int64_t iter_ns,
                            std::int64_t rank);

    // A run of max_iter >= 1 with no update from a finite likelihood is
    // refused ("<function>: no likelihood in the run was finite; ..." or
    // "<function>: no update was accepted; ..."), saying what to change;
    // `cg_cap_hit`: CG at its cap ended the run, `after_rebuild` also after
    // a preconditioner rebuild.
    Status require_trained(std::string_view function, bool cg_cap_hit, bool after_rebuild) const;

    // The result from the best-state snapshot (histories moved in), after its
    // "complete" event.
    Result<MultiOutputJITResult> finish(float final_nll, std::int64_t rank);

private:
    device::GpuContext ctx_;
    const IcmSettings& s_;
    const IcmRules rules_;
    const std::int64_t T_, n_, N_, P_, R_;

    // Trained values (W and v live in the task covariance).
    std::vector<float> raw_params_, raw_noise_, means_;
    float raw_outputscale_ = 0.0f;
    std::vector<float> m1_, m2_;
    std::optional<task_covariance::TaskCovariance> task_cov_;

    jit_training::CosineSchedule schedule_;
    jit_training::EarlyStopping early_stopping_;
    jit_progress::TrainingEvents events_;
    IcmBestState best_;

    std::optional<CGBufferPool> pool_;
    device::HostStagingBuffer<float> params_host_, means_host_, alpha_host_;
    device::GpuBuffer<float> means_dev_, centred_;
    std::optional<IcmGradientWorkspace> grad_ws_;

    std::vector<float> nll_history_;
    std::vector<std::int64_t> cg_history_, iter_times_;
    std::int64_t iterations_ = 0, rebuild_count_ = 0, cg_short_solves_ = 0;
    bool converged_ = false;   // early stopping ended the run
    bool any_finite_ = false;  // some evaluation's likelihood was finite
    bool accepted_ = false;    // some update was taken from a finite likelihood
};

}  // namespace norvane::kernels::jit::jit_multi_output
