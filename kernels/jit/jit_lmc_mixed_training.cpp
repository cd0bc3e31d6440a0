// train_lmc_mixed_jit: the mixed LMC training loop (set-up, iterations with
// preconditioner rebuilds and the Adam step of every parameter group, the
// NaN stop, early stopping, console lines and events, and the result).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/clock.h"
#include "kernels/bbmm_engine.h"
#include "kernels/interrupt_check.h"
#include "kernels/jit/jit_categorical_params.h"
#include "kernels/jit/jit_lmc_mixed.h"
#include "kernels/jit/jit_progress.h"
#include "kernels/jit/training_console.h"
#include "kernels/lmc_preconditioner.h"
#include "kernels/native_numerics.h"
#include "kernels/pivoted_cholesky.h"
#include "kernels/utils.h"

namespace norvane::kernels::jit::jit_lmc_mixed {
namespace {

namespace cp = jit_categorical_params;
using device::GpuBuffer;
using device::GpuContext;
using device::HostStagingBuffer;
using jit_lmc::_adam_update;
using jit_lmc::_compute_A_from_L;
using jit_multi_output_mixed::MixedCategoricalWorkspace;
using jit_training::write_console;
using lmc_preconditioner::LMCPreconditioner;
using pivoted_cholesky::PivotedCholeskyPrecond;
using utils::inv_softplus;
using utils::softplus;

constexpr float kBeta1 = 0.9f, kBeta2 = 0.999f, kEps = 1e-8f;
// Iterations before the no-improvement counter starts counting.
constexpr std::int64_t kEarlyStopWarmup = 21;

float clamp10(float x) { return x > 10.0f ? 10.0f : std::max(-10.0f, x); }
float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }
float rel(float v, float ref) { return std::fabs(v - ref) / (std::fabs(ref) + 1e-8f); }

// The raw trainable state; the best snapshot is a copy.
struct RawState : jit_lmc::RawTaskModel {
    std::vector<std::vector<float>> params;  // R lists of K_r
    std::vector<std::vector<float>> cat;     // R lists of C_r, raw
    // Reached from the start by at least one update (every update is
    // applied from a finite likelihood).
    bool updated = false;
};

struct Inputs {
    MixedKroneckerBaseProviderView* views;
    CategoricalCorrelationState* states;
    const float* targets;
    std::int64_t n, T, R;
    const float* const* initial_params;
    const std::int64_t* num_params;
    const float* const* initial_cat;
    const std::int64_t* num_cat;
    const float* initial_noise;
    const float* observation_noise;
    bool use_fixed_noise;
    const float* initial_mean;
};

class LMCMixedTrainer {
public:
    LMCMixedTrainer(const Inputs& in, GpuContext ctx, const LMCMixedTrainSettings& s)
        : in_(in), ctx_(std::move(ctx)), s_(s), n_(in.n), T_(in.T), R_(in.R), N_(in.n * in.T),
          cols_(s.num_probes + 1), interval_(s.progress_interval >= 2 ? s.progress_interval : 1),
          build_tol_(s.precond_method != 0 ? 0.001f : 0.0f),
          route_(s.materialized ? "materialized" : "matrix_free") {
        emit_events_ = s.has_callback && jit_progress::has_progress_callback(s.progress_callback);
        offsets_.assign(static_cast<std::size_t>(R_ + 1), 0);
        for (std::int64_t r = 0; r < R_; ++r) offsets_[r + 1] = offsets_[r] + in.num_params[r];
        K_ = offsets_[R_];
    }

    Result<LMCMixedJITResult> run() {
        NORVANE_TRY(setup());
        for (std::int64_t i = 0; i < s_.max_iter; ++i) {
            NORVANE_ASSIGN_OR_RETURN(const bool stop, iterate(i));
            if (stop) break;
        }
        return finish();
    }

private:
    // ---- set-up --------------------------------------------------------------------

    Status setup() {
        const auto Tz = static_cast<std::size_t>(T_), RT = static_cast<std::size_t>(R_ * T_);
        std::int64_t max_k = 1, max_c = 1, max_s = 1;
        raw_.params.resize(static_cast<std::size_t>(R_));
        raw_.cat.resize(static_cast<std::size_t>(R_));
        for (std::int64_t r = 0; r < R_; ++r) {
            for (std::int64_t j = 0; j < in_.num_params[r]; ++j)
                raw_.params[r].push_back(inv_softplus(in_.initial_params[r][j]));
            raw_.cat[r].assign(in_.initial_cat[r], in_.initial_cat[r] + in_.num_cat[r]);
            max_k = std::max(max_k, in_.num_params[r]);
            max_c = std::max(max_c, in_.num_cat[r]);
            max_s = std::max(max_s, in_.states[r].total_matrix_size);
        }
        static_cast<jit_lmc::RawTaskModel&>(raw_) =
            jit_lmc::RawTaskModel::initial(R_, T_, in_.initial_noise, in_.initial_mean);

        A_.assign(RT * Tz, 0.0f);
        chol_.assign(RT * Tz, 0.0f);
        const std::vector<float> initial_diag(Tz, 0.1f);
        for (std::int64_t r = 0; r < R_; ++r) NORVANE_TRY(factor_task_matrix(r, initial_diag.data()));

        adam_m_.assign(static_cast<std::size_t>(K_) + 2 * Tz + RT * Tz + RT, 0.0f);
        adam_v_ = adam_m_;
        for (std::int64_t r = 0; r < R_; ++r) {
            cat_m_.emplace_back(static_cast<std::size_t>(in_.num_cat[r]), 0.0f);
            cat_v_.emplace_back(static_cast<std::size_t>(in_.num_cat[r]), 0.0f);
        }
        best_ = raw_;
        best_alpha_.assign(static_cast<std::size_t>(N_), 0.0f);

        NORVANE_ASSIGN_OR_RETURN(param_staging_, ctx_.alloc_host<float>(static_cast<std::size_t>(max_k)));
        NORVANE_ASSIGN_OR_RETURN(cat_staging_, ctx_.alloc_host<float>(static_cast<std::size_t>(max_c)));
        NORVANE_ASSIGN_OR_RETURN(auto pool, CGBufferPool::create(ctx_, N_, cols_, 1, 1));
        pool_.emplace(std::move(pool));
        NORVANE_ASSIGN_OR_RETURN(targets_staging_, ctx_.alloc_host<float>(static_cast<std::size_t>(N_)));
        NORVANE_ASSIGN_OR_RETURN(targets_dev_, ctx_.alloc<float>(static_cast<std::size_t>(N_)));
        NORVANE_ASSIGN_OR_RETURN(alpha_host_, ctx_.alloc_host<float>(static_cast<std::size_t>(N_)));
        NORVANE_ASSIGN_OR_RETURN(
            auto ws, MixedCategoricalWorkspace::create(ctx_, N_, T_, s_.num_probes, max_c, max_s));
        cat_ws_.emplace(std::move(ws));

        NORVANE_TRY(push_state());
        std::vector<float> noise(in_.initial_noise, in_.initial_noise + T_);
        NORVANE_TRY(build_preconditioner(noise));
        for (std::int64_t r = 0; r < R_; ++r)
            reference_params_.insert(reference_params_.end(), in_.initial_params[r],
                                     in_.initial_params[r] + in_.num_params[r]);
        reference_cat_ = constrained_cat();
        reference_A_ = A_;
        reference_noise_ = noise;
        NORVANE_TRY(ctx_.synchronize());
        return emit("start", 0, 0.0f, 0.0f, -1, -1, -1.0f, 0.0f, false);
    }

    std::vector<std::vector<float>> constrained_cat() const {
        std::vector<std::vector<float>> out(static_cast<std::size_t>(R_));
        for (std::int64_t r = 0; r < R_; ++r)
            for (std::int64_t j = 0; j < in_.num_cat[r]; ++j)
                out[r].push_back(cp::constrained_cat_param(in_.states[r], raw_.cat[r], j));
        return out;
    }

    // A_r from the current L_r and the given diagonal term, and its factor.
    Status factor_task_matrix(std::int64_t r, const float* diag) {
        const std::int64_t TT = T_ * T_;
        _compute_A_from_L(raw_.L.data() + r * TT, A_.data() + r * TT, T_, diag);
        return _factor_task_matrix(A_.data() + r * TT, chol_.data() + r * TT, T_, r);
    }

    // Kernel parameters (noise 0), correlation matrices and, on the
    // materialized route, the dense kernels of every latent.
    Status push_state() {
        for (std::int64_t r = 0; r < R_; ++r) {
            MixedKroneckerBaseProviderView& v = in_.views[r];
            for (std::int64_t j = 0; j < in_.num_params[r]; ++j)
                param_staging_.data()[j] = softplus(raw_.params[r][j]);
            NORVANE_TRY(v.base().update_params(param_staging_.data()));
            v.base().update_noise(0.0f);
            // Every state with variables, also one whose variables have no
            // parameters (one level of "ehh" or "hh": the matrix [[1]]).
            if (in_.states[r].num_cat_vars > 0) {
                for (std::int64_t j = 0; j < in_.num_cat[r]; ++j)
                    cat_staging_.data()[j] = cp::constrained_cat_param(in_.states[r], raw_.cat[r], j);
                NORVANE_TRY(in_.states[r].update_correlation_matrices(cat_staging_.data()));
            }
            if (s_.materialized) NORVANE_TRY(v.materialize());
        }
        return {};
    }

    // Per-latent pivoted-Cholesky factors (noise 0), packed at latent 0's
    // rank, then the LMC preconditioner over the task factors and `noise`.
    Status build_preconditioner(const std::vector<float>& noise) {
        precond_.reset();
        factor_records_.clear();
        for (std::int64_t r = 0; r < R_; ++r) {
            NORVANE_ASSIGN_OR_RETURN(auto clone, MixedKroneckerBaseProviderView::create(
                                                     in_.views[r].base().clone(), in_.states[r]));
            clone.base().update_noise(0.0f);
            if (s_.materialized) NORVANE_TRY(clone.materialize());
            NORVANE_ASSIGN_OR_RETURN(
                auto rec, pivoted_cholesky::build_pivoted_cholesky_precond_unified(
                              clone, s_.precond_rank, build_tol_, cols_,
                              static_cast<int>(s_.precond_method), 0.01f, std::uint64_t{42}, 0,
                              nullptr));
            factor_records_.push_back(std::move(rec));
        }
        k_ = std::max<std::int64_t>(factor_records_[0].rank, 0);
        NORVANE_ASSIGN_OR_RETURN(packed_, jit_lmc::_pack_latent_factors(ctx_, factor_records_, n_, k_));
        NORVANE_ASSIGN_OR_RETURN(
            auto pc, jit_lmc::_lmc_preconditioner(ctx_, packed_, chol_, noise, n_, k_, T_, R_, cols_));
        precond_.emplace(std::move(pc));
        return {};
    }

    // The rebuild test: kernel parameters (all of them), then categorical
    // values, task-matrix entries and noise up to the first that moved more
    // than the threshold. max_rel is the largest change examined.
    bool needs_rebuild(const std::vector<float>& noise, float& max_rel) const {
        max_rel = 0.0f;
        const float th = s_.precond_rebuild_threshold;
        auto exceeds = [&](float v, float ref) {
            const float d = rel(v, ref);
            if (d > max_rel) max_rel = d;  // a NaN change changes nothing
            return d > th;
        };
        bool any = false;
        std::size_t g = 0;
        for (std::int64_t r = 0; r < R_; ++r)
            for (std::int64_t j = 0; j < in_.num_params[r]; ++j, ++g)
                any = exceeds(softplus(raw_.params[r][j]), reference_params_[g]) || any;
        if (any) return true;
        for (std::int64_t r = 0; r < R_; ++r)
            for (std::int64_t j = 0; j < in_.num_cat[r]; ++j)
                if (exceeds(cp::constrained_cat_param(in_.states[r], raw_.cat[r], j),
                            reference_cat_[r][j]))
                    return true;
        for (std::size_t e = 0; e < A_.size(); ++e)
            if (exceeds(A_[e], reference_A_[e])) return true;
        for (std::int64_t t = 0; t < T_; ++t)
            if (exceeds(noise[t], reference_noise_[t])) return true;
        return false;
    }

    Status rebuild(const std::vector<float>& noise) {
        NORVANE_TRY(build_preconditioner(noise));
        reference_A_ = A_;
        reference_noise_ = noise;
        reference_params_.clear();
        for (std::int64_t r = 0; r < R_; ++r)
            for (float raw : raw_.params[r]) reference_params_.push_back(softplus(raw));
        reference_cat_ = constrained_cat();
        return {};
    }

    // ---- one iteration ---------------------------------------------------------------

    Result<bool> iterate(std::int64_t i) {
        NORVANE_TRY(interrupt_check::check_interrupt());
        NORVANE_TRY(ctx_.synchronize());
        const std::int64_t t0 = device::monotonic_ns();
        NORVANE_TRY(push_state());
        std::vector<float> noise(static_cast<std::size_t>(T_));
        for (std::int64_t t = 0; t < T_; ++t) noise[t] = softplus(raw_.noise[t]);
        raw_.centre_targets(in_.targets, n_, T_, targets_staging_.data());
        NORVANE_TRY(ctx_.copy_to_device(targets_dev_.data(), targets_staging_.data(),
                                        static_cast<std::size_t>(N_)));
        NORVANE_TRY(ctx_.synchronize());
        std::vector<float> var_diag(raw_.var_diag.size());
        for (std::size_t e = 0; e < var_diag.size(); ++e) var_diag[e] = softplus(raw_.var_diag[e]);
        raw_.refresh_factor_diagonals(R_, T_);
        for (std::int64_t r = 0; r < R_; ++r) NORVANE_TRY(factor_task_matrix(r, var_diag.data() + r * T_));
        NORVANE_ASSIGN_OR_RETURN(auto op, JITLMCMixedGradientAdapter::create(
                                              ctx_, in_.views, R_, T_, n_, A_.data(), noise.data(),
                                              in_.observation_noise, in_.use_fixed_noise, cols_));
        float max_rel = 0.0f;
        const bool rebuilt = needs_rebuild(noise, max_rel);
        if (rebuilt) {
            if (s_.verbose) write_console(jit_training::mixed_lmc_rebuild_line(i, max_rel));
            NORVANE_TRY(rebuild(noise));
            ++rebuild_count_;
        }
        NORVANE_TRY(pool_->ensure_capacity(ctx_, N_, cols_, s_.num_probes, s_.max_tridiag_iter, 0,
                                           1, 1));
        NORVANE_ASSIGN_OR_RETURN(
            UnifiedBBMMResult result,
            combined_inv_quad_logdet::bbmm_with_precond(
                op, *precond_, targets_dev_.data(), N_, *pool_, s_.num_probes, s_.max_cg_iter,
                s_.max_tridiag_iter, s_.cg_tol, i, i > 0 && !rebuilt, s_.precond_rank > 0));
        if (s_.result_hook) s_.result_hook(i, result);
        const float nll = result.nll;
        nll_history_.push_back(nll);
        iterations_ = i + 1;
        if (s_.verbose && (i < 5 || i == s_.max_iter - 1 || i % 10 == 0))
            write_console(jit_training::mixed_lmc_iteration_line(i, nll, result.cg_iterations));
        // A likelihood that is not finite ends the run (the best state stays).
        if (!std::isfinite(nll)) {
            NORVANE_TRY(ctx_.synchronize());
            const std::int64_t elapsed = device::monotonic_ns() - t0;
            iter_times_.push_back(elapsed);
            NORVANE_TRY(emit("nan", i + 1, nll, best_nll_, result.cg_iterations, elapsed, noise[0],
                             raw_.mean[0], false));
            return true;
        }
        NORVANE_TRY(update(op, result, nll, i + 1));

        best_nll_ = std::min(nll, best_nll_);
        const float noise0 = softplus(raw_.noise[0]);
        if (i >= kEarlyStopWarmup && ++stall_count_ >= s_.early_stop_patience) {
            NORVANE_TRY(ctx_.synchronize());
            const std::int64_t elapsed = device::monotonic_ns() - t0;
            iter_times_.push_back(elapsed);
            NORVANE_TRY(emit("early_stop", i + 1, nll, best_nll_, result.cg_iterations, elapsed,
                             noise0, raw_.mean[0], true));
            converged_ = true;
            return true;
        }
        NORVANE_TRY(ctx_.synchronize());
        const std::int64_t elapsed = device::monotonic_ns() - t0;
        iter_times_.push_back(elapsed);
        const std::int64_t run = i + 1;
        if (run < 2 || run >= s_.max_iter || run % interval_ == 0)
            NORVANE_TRY(emit("iteration", run, nll, best_nll_, result.cg_iterations, elapsed, noise0,
                             raw_.mean[0], false));
        return false;
    }

    // ---- the update stage ----------------------------------------------------------------

    Status update(JITLMCMixedGradientAdapter& op, const UnifiedBBMMResult& result, float nll,
                  std::int64_t step) {
        const std::int64_t TT = T_ * T_;
        std::vector<float> grad_A(static_cast<std::size_t>(R_ * TT)),
            grad_noise(static_cast<std::size_t>(T_));
        NORVANE_TRY(_compute_A_and_noise_gradients_mixed_jit(ctx_, in_.views, result, R_, T_, n_, N_,
                                                             s_.num_probes, grad_A.data(),
                                                             grad_noise.data()));
        NORVANE_TRY(ctx_.copy_to_host(alpha_host_.data(), result.alpha.data(),
                                      static_cast<std::size_t>(N_)));
        NORVANE_TRY(ctx_.synchronize());
        if (nll < best_nll_) {
            stall_count_ = 0;
            best_ = raw_;
            best_alpha_.assign(alpha_host_.data(), alpha_host_.data() + N_);
        }
        // Categorical values: the engine's trace estimator and per-observation
        // scaling; the gradient is clamped, then carried to the raw value.
        for (std::int64_t r = 0; r < R_; ++r) {
            const std::int64_t C = in_.num_cat[r];
            if (C < 1) continue;
            for (std::int64_t j = 0; j < C; ++j)
                cat_staging_.data()[j] = cp::constrained_cat_param(in_.states[r], raw_.cat[r], j);
            NORVANE_ASSIGN_OR_RETURN(
                auto g, latent_categorical_gradient(in_.views[r], in_.states[r], cat_staging_.data(),
                                                    raw_.cat[r], op.task_matrices_device() + r * TT,
                                                    result, alpha_host_.data(), n_, T_,
                                                    s_.num_probes, *cat_ws_, false));
            for (std::int64_t j = 0; j < C; ++j) {
                const float chain = cp::cat_chain_derivative_for_param(in_.states[r], raw_.cat[r], j);
                raw_.cat[r][j] += _adam_update(cat_m_[r].data(), cat_v_[r].data(), j, step,
                                               clamp10(g[j]) * chain, kBeta1, kBeta2, s_.lr, kEps);
            }
        }
        std::int64_t idx = 0;
        auto adam = [&](float g) {
            return _adam_update(adam_m_.data(), adam_v_.data(), idx++, step, g, kBeta1, kBeta2,
                                s_.lr, kEps);
        };
        for (std::int64_t r = 0; r < R_; ++r)
            for (std::int64_t j = 0; j < in_.num_params[r]; ++j) {
                float& raw = raw_.params[r][j];
                raw += adam(clamp10(result.gradient[op.param_offsets()[r] + j]) * sigmoid(raw));
            }
        raw_.adam_step(adam_m_.data(), adam_v_.data(), idx, step, s_.lr, grad_A.data(),
                       grad_noise.data(), alpha_host_.data(), n_, R_, T_);
        raw_.updated = true;
        return {};
    }

    // ---- end of training -------------------------------------------------------------------

    Result<LMCMixedJITResult> finish() {
        LMCMixedJITResult out;
        raw_ = best_;
        out.cat_params_per_latent = constrained_cat();
        jit_lmc::_report_best_state(out, best_.params, best_, R_, T_);
        out.kernel_param_counts.assign(in_.num_params, in_.num_params + R_);
        out.alpha = best_alpha_;
        // No finite likelihood in the run (or no iteration): none is reported.
        const bool any_finite = best_nll_ < 1e29f;
        out.final_nll = any_finite ? best_nll_ : std::numeric_limits<float>::quiet_NaN();
        out.outcome = argument_checks::training_outcome(any_finite, best_.updated);
        out.nll_history = std::move(nll_history_);
        out.iter_times_ns = std::move(iter_times_);
        out.iterations = iterations_;
        out.converged = converged_;
        out.num_tasks = T_;
        out.num_latents = R_;
        out.n = n_;
        out.precond_rebuild_count = rebuild_count_;
        NORVANE_TRY(emit("complete", iterations_, out.final_nll, out.final_nll, -1, -1,
                         out.noise_per_task[0], out.mean_per_task[0], converged_));
        return out;
    }

    Status emit(std::string_view phase, std::int64_t current, float nll, float best_nll,
                std::int64_t cg_iter, std::int64_t iter_ns, float noise, float mean,
                bool converged) {
        if (!emit_events_) return {};
        return jit_progress::emit_progress_event(s_.progress_callback, "train", "multi_output_lmc",
                                                 route_, phase, current, s_.max_iter, nll,
                                                 best_nll, cg_iter, iter_ns, noise, mean, k_,
                                                 rebuild_count_, converged);
    }

    const Inputs& in_;
    GpuContext ctx_;
    const LMCMixedTrainSettings& s_;
    const std::int64_t n_, T_, R_, N_, cols_, interval_;
    const float build_tol_;
    const std::string_view route_;
    bool emit_events_ = false;
    std::vector<std::int64_t> offsets_;
    std::int64_t K_ = 0;

    RawState raw_, best_;
    std::vector<float> best_alpha_;
    std::vector<float> A_, chol_;
    std::vector<float> adam_m_, adam_v_;
    std::vector<std::vector<float>> cat_m_, cat_v_;
    std::vector<float> reference_params_, reference_A_, reference_noise_;
    std::vector<std::vector<float>> reference_cat_;

    HostStagingBuffer<float> param_staging_, cat_staging_, targets_staging_, alpha_host_;
    GpuBuffer<float> targets_dev_, packed_;
    std::optional<CGBufferPool> pool_;
    std::optional<MixedCategoricalWorkspace> cat_ws_;
    std::vector<PivotedCholeskyPrecond> factor_records_;
    std::optional<LMCPreconditioner> precond_;
    std::int64_t k_ = 0;

    float best_nll_ = 1e30f;
    std::int64_t stall_count_ = 0, rebuild_count_ = 0, iterations_ = 0;
    bool converged_ = false;
    std::vector<float> nll_history_;
    std::vector<std::int64_t> iter_times_;
};

}  // namespace

Status _factor_task_matrix(float* A, float* C, std::int64_t T, std::int64_t latent) {
    if (native_numerics::cholesky_decompose(A, T, C)) return {};
    for (std::int64_t t = 0; t < T; ++t) A[t * T + t] += 1e-4f;
    if (native_numerics::cholesky_decompose(A, T, C)) return {};
    return Status::error("train_lmc_mixed: the task matrix of latent " + std::to_string(latent) +
                         " is not positive definite");
}

Result<LMCMixedJITResult> train_lmc_mixed_jit(
    MixedKroneckerBaseProviderView* views, CategoricalCorrelationState* states, GpuContext ctx,
    const float* train_targets, std::int64_t n, std::int64_t num_tasks, std::int64_t num_latents,
    const float* const* initial_params_per_latent, const std::int64_t* num_params_per_latent,
    const float* const* initial_cat_params_per_latent,
    const std::int64_t* num_cat_params_per_latent, const float* initial_noise_per_task,
    const float* observation_noise, bool use_fixed_noise, const float* initial_mean_per_task,
    const LMCMixedTrainSettings& settings) {
    auto refuse = [](const std::string& what) { return Status::error("train_lmc_mixed: " + what); };
    if (num_latents < 1)
        return refuse("at least one latent kernel is needed (got " + std::to_string(num_latents) + ")");
    if (num_tasks < 1) return refuse("num_tasks must be at least 1 (got " + std::to_string(num_tasks) + ")");
    if (n < 1) return refuse("n must be at least 1 (got " + std::to_string(n) + ")");
    if (settings.num_probes < 1)
        return refuse("num_probes must be at least 1 (got " + std::to_string(settings.num_probes) + ")");
    if (settings.max_cg_iter < 1)
        return refuse("max_cg_iter must be at least 1 (got " + std::to_string(settings.max_cg_iter) + ")");
    // The log-determinant is a Lanczos estimate: without a step it would be
    // dropped from the likelihood.
    if (settings.max_tridiag_iter < 1)
        return refuse("max_tridiag_iter must be at least 1 (got " +
                      std::to_string(settings.max_tridiag_iter) + ")");
    if (!ctx.valid()) return refuse("no device context");
    if (!views || !states || !train_targets || !initial_params_per_latent || !num_params_per_latent ||
        !initial_cat_params_per_latent || !num_cat_params_per_latent || !initial_noise_per_task ||
        !initial_mean_per_task || (use_fixed_noise && !observation_noise))
        return refuse("a host array is missing");
    if (n > std::numeric_limits<std::int64_t>::max() / num_tasks / (settings.num_probes + 1))
        return refuse("n * num_tasks * (num_probes + 1) overflows");
    auto finite = [](float v) { return std::isfinite(v); };
    for (std::int64_t r = 0; r < num_latents; ++r) {
        const std::string latent = "latent " + std::to_string(r);
        const std::int64_t k = num_params_per_latent[r], c = num_cat_params_per_latent[r];
        if (k != views[r].num_gradient_params())
            return refuse(latent + ": " + std::to_string(k) + " initial parameters, the kernel has " +
                          std::to_string(views[r].num_gradient_params()));
        if (c != states[r].total_cat_params)
            return refuse(latent + ": " + std::to_string(c) +
                          " initial categorical parameters, the categorical state has " +
                          std::to_string(states[r].total_cat_params));
        if (views[r].n() != n)
            return refuse(latent + ": the kernel's n=" + std::to_string(views[r].n()) +
                          " differs from the targets' " + std::to_string(n));
        if (!views[r].has_ctx()) return refuse(latent + ": the kernel has no context");
        if ((k > 0 && !initial_params_per_latent[r]) || (c > 0 && !initial_cat_params_per_latent[r]))
            return refuse(latent + ": a parameter array is missing");
        for (std::int64_t j = 0; j < k; ++j)
            if (!(finite(initial_params_per_latent[r][j]) && initial_params_per_latent[r][j] > 0.0f))
                return refuse(latent + ": initial parameters must be positive and finite");
        for (std::int64_t j = 0; j < c; ++j)
            if (!finite(initial_cat_params_per_latent[r][j]))
                return refuse(latent + ": initial categorical parameters must be finite");
    }
    NORVANE_TRY(jit_lmc::_check_task_inputs("train_lmc_mixed", n, num_tasks, train_targets, initial_noise_per_task,
                                    initial_mean_per_task, observation_noise, use_fixed_noise));

    const Inputs in{views, states, train_targets, n, num_tasks, num_latents,
                    initial_params_per_latent, num_params_per_latent,
                    initial_cat_params_per_latent, num_cat_params_per_latent,
                    initial_noise_per_task, observation_noise, use_fixed_noise,
                    initial_mean_per_task};
    LMCMixedTrainer trainer(in, std::move(ctx), settings);
    return trainer.run();
}

}  // namespace norvane::kernels::jit::jit_lmc_mixed
