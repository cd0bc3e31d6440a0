// train_lmc_jit: the LMC training loop (set-up, iterations with NaN recovery,
// preconditioner rebuilds, the Adam update of every parameter group,
// acceptance, early stopping, console lines and events, and the result).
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
#include "kernels/bbmm_types.h"
#include "kernels/cg_solver.h"
#include "kernels/interrupt_check.h"
#include "kernels/jit/jit_lmc.h"
#include "kernels/jit/jit_progress.h"
#include "kernels/jit/training_console.h"
#include "kernels/lmc_preconditioner.h"
#include "kernels/native_numerics.h"
#include "kernels/pivoted_cholesky.h"
#include "kernels/utils.h"

namespace norvane::kernels::jit::jit_lmc {
namespace {

using device::GpuBuffer;
using device::GpuContext;
using device::HostStagingBuffer;
using jit_training::write_console;
using lmc_preconditioner::LMCPreconditioner;
using pivoted_cholesky::PivotedCholeskyPrecond;
using utils::inv_softplus;
using utils::softplus;

constexpr float kBeta1 = 0.9f, kBeta2 = 0.999f, kEps = 1e-8f;

float clamp10(float x) { return x > 10.0f ? 10.0f : std::max(-10.0f, x); }
float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// The raw trainable state; the last-good and best snapshots are copies.
struct RawState : RawTaskModel {
    std::vector<std::vector<float>> params;  // R lists of G_r
    // Reached from the start by at least one update applied from a finite
    // likelihood (a recovery nudge alone is no update).
    bool updated = false;
};

struct Inputs {
    ErasedJITProvider* providers;
    const float* targets;
    std::int64_t n, T, R;
    const float* const* initial_params;
    const std::int64_t* num_params;
    const bool* const* masks;
    const float* initial_noise;
    const float* observation_noise;
    bool use_fixed_noise;
    const float* initial_mean;
};

class LMCTrainer {
public:
    LMCTrainer(const Inputs& in, GpuContext ctx, const LMCTrainSettings& s)
        : in_(in), ctx_(std::move(ctx)), s_(s), n_(in.n), T_(in.T), R_(in.R), N_(in.n * in.T),
          cols_(s.num_probes + 1),
          interval_(s.progress_interval >= 2 ? s.progress_interval : 1),
          build_tol_(s.precond_method != 0 ? 0.001f : 0.0f) {
        emit_events_ = s.has_callback && jit_progress::has_progress_callback(s.progress_callback);
        offsets_.assign(static_cast<std::size_t>(R_ + 1), 0);
        for (std::int64_t r = 0; r < R_; ++r) offsets_[r + 1] = offsets_[r] + in.num_params[r];
        G_ = offsets_[R_];
    }

    Result<LMCJITResult> run() {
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
        raw_.params.resize(static_cast<std::size_t>(R_));
        std::int64_t max_g = 1;
        for (std::int64_t r = 0; r < R_; ++r) {
            for (std::int64_t j = 0; j < in_.num_params[r]; ++j)
                raw_.params[r].push_back(inv_softplus(in_.initial_params[r][j]));
            max_g = std::max(max_g, in_.num_params[r]);
        }
        static_cast<RawTaskModel&>(raw_) =
            RawTaskModel::initial(R_, T_, in_.initial_noise, in_.initial_mean);

        A_.assign(RT * Tz, 0.0f);
        B_.assign(RT * Tz, 0.0f);
        const std::vector<float> initial_diag(Tz, 0.1f);
        for (std::int64_t r = 0; r < R_; ++r) factor_task_matrix(r, initial_diag.data());

        const auto slots = static_cast<std::size_t>(G_) + RT * Tz + 2 * Tz + RT;
        adam_m_.assign(slots, 0.0f);
        adam_v_.assign(slots, 0.0f);
        NORVANE_ASSIGN_OR_RETURN(param_staging_, ctx_.alloc_host<float>(static_cast<std::size_t>(max_g)));
        NORVANE_ASSIGN_OR_RETURN(auto pool, CGBufferPool::create(ctx_, N_, cols_, 1, 1));
        pool_.emplace(std::move(pool));

        fixed_mean_.assign(Tz, 0.0f);
        if (in_.use_fixed_noise)
            for (std::int64_t t = 0; t < T_; ++t) {
                float sum = 0.0f;
                for (std::int64_t j = 0; j < n_; ++j) sum += in_.observation_noise[t * n_ + j];
                fixed_mean_[t] = sum / static_cast<float>(n_);
            }
        // The set-up build uses the parameters the providers came with.
        std::vector<float> noise(in_.initial_noise, in_.initial_noise + T_);
        NORVANE_TRY(build_preconditioner(noise));
        for (std::int64_t r = 0; r < R_; ++r)
            reference_params_.insert(reference_params_.end(), in_.initial_params[r],
                                     in_.initial_params[r] + in_.num_params[r]);
        reference_noise_ = noise;

        last_good_ = raw_;
        best_ = raw_;
        best_alpha_.assign(static_cast<std::size_t>(N_), 0.0f);

        NORVANE_ASSIGN_OR_RETURN(targets_staging_, ctx_.alloc_host<float>(static_cast<std::size_t>(N_)));
        NORVANE_ASSIGN_OR_RETURN(targets_dev_, ctx_.alloc<float>(static_cast<std::size_t>(N_)));
        NORVANE_ASSIGN_OR_RETURN(host_alpha_, ctx_.alloc_host<float>(static_cast<std::size_t>(N_)));
        NORVANE_TRY(ctx_.synchronize());
        return emit("start", 0, 0.0f, 0.0f, -1, -1, -1.0f, 0.0f, false);
    }

    // A_r from the current L_r and the given diagonal term, and B_r its lower
    // Cholesky factor; 1e-4 of diagonal jitter and one more try on failure.
    void factor_task_matrix(std::int64_t r, const float* diag) {
        const std::int64_t TT = T_ * T_;
        float* A = A_.data() + r * TT;
        _compute_A_from_L(raw_.L.data() + r * TT, A, T_, diag);
        if (!native_numerics::cholesky_decompose(A, T_, B_.data() + r * TT)) {
            for (std::int64_t t = 0; t < T_; ++t) A[t * T_ + t] += 1e-4f;
            native_numerics::cholesky_decompose(A, T_, B_.data() + r * TT);
        }
    }

    // Kernel parameter j of latent r from its raw value; a frozen one keeps
    // the caller's value exactly (softplus of its raw form may round).
    float param_value(std::int64_t r, std::int64_t j, float raw) const {
        return in_.masks[r][j] ? softplus(raw) : in_.initial_params[r][j];
    }

    Status push_params(const std::vector<std::vector<float>>& raw) {
        for (std::int64_t r = 0; r < R_; ++r) {
            for (std::int64_t j = 0; j < in_.num_params[r]; ++j)
                param_staging_.data()[j] = param_value(r, j, raw[r][j]);
            NORVANE_TRY(in_.providers[r].update_params(param_staging_.data()));
            in_.providers[r].update_noise(0.0f);
        }
        return {};
    }

    // Per-latent pivoted-Cholesky factors from the providers' current
    // parameters (noise 0), packed at latent 0's rank, then the LMC
    // preconditioner over the current task factors and the given noise.
    Status build_preconditioner(const std::vector<float>& task_noise) {
        precond_.reset();
        packed_ = {};
        factor_records_.clear();
        for (std::int64_t r = 0; r < R_; ++r) {
            ErasedJITProvider copy = in_.providers[r].clone();
            copy.update_noise(0.0f);
            NORVANE_ASSIGN_OR_RETURN(
                auto rec, pivoted_cholesky::build_pivoted_cholesky_precond_unified(
                              copy, s_.precond_rank, build_tol_, cols_,
                              static_cast<int>(s_.precond_method), 0.01f, std::uint64_t{42}, 0,
                              nullptr));
            factor_records_.push_back(std::move(rec));
        }
        k_ = std::max<std::int64_t>(factor_records_[0].rank, 0);
        NORVANE_ASSIGN_OR_RETURN(packed_, _pack_latent_factors(ctx_, factor_records_, n_, k_));
        NORVANE_TRY(ctx_.synchronize());
        std::vector<float> noise(static_cast<std::size_t>(T_));
        for (std::int64_t t = 0; t < T_; ++t) noise[t] = task_noise[t] + fixed_mean_[t];
        NORVANE_ASSIGN_OR_RETURN(auto pc,
                                 _lmc_preconditioner(ctx_, packed_, B_, noise, n_, k_, T_, R_, cols_));
        precond_.emplace(std::move(pc));
        return {};
    }

    float change_since_build(const std::vector<float>& noise) const {
        float change = 0.0f;
        auto fold = [&](float x, float ref) {
            const float rel = std::fabs(x - ref) / (std::fabs(ref) + 1e-8f);
            if (rel > change) change = rel;  // a NaN ratio changes nothing
        };
        std::size_t g = 0;
        for (std::int64_t r = 0; r < R_; ++r)
            for (std::int64_t j = 0; j < in_.num_params[r]; ++j, ++g)
                fold(param_value(r, j, raw_.params[r][j]), reference_params_[g]);
        for (std::int64_t t = 0; t < T_; ++t) fold(noise[t], reference_noise_[t]);
        return change;
    }

    // ---- one iteration ---------------------------------------------------------------

    Result<bool> iterate(std::int64_t i) {
        NORVANE_TRY(interrupt_check::check_interrupt());
        NORVANE_TRY(ctx_.synchronize());
        const std::int64_t t0 = device::monotonic_ns();
        NORVANE_TRY(push_params(raw_.params));
        std::vector<float> noise(static_cast<std::size_t>(T_));
        for (std::int64_t t = 0; t < T_; ++t) noise[t] = softplus(raw_.noise[t]);
        raw_.centre_targets(in_.targets, n_, T_, targets_staging_.data());
        NORVANE_TRY(ctx_.copy_to_device(targets_dev_.data(), targets_staging_.data(), static_cast<std::size_t>(N_)));
        NORVANE_TRY(ctx_.synchronize());
        std::vector<float> var_diag(raw_.var_diag.size());
        for (std::size_t e = 0; e < var_diag.size(); ++e) var_diag[e] = softplus(raw_.var_diag[e]);
        raw_.refresh_factor_diagonals(R_, T_);
        for (std::int64_t r = 0; r < R_; ++r) factor_task_matrix(r, var_diag.data() + r * T_);
        NORVANE_ASSIGN_OR_RETURN(auto op, JITLMCGradientAdapter::create(
                                              ctx_, in_.providers, R_, T_, n_, A_.data(),
                                              noise.data(), in_.observation_noise,
                                              in_.use_fixed_noise, cols_));
        bool rebuilt = false;
        if (i == 0) {
            NORVANE_TRY(rebuild(noise));
            rebuilt = true;
        } else if (change_since_build(noise) > s_.precond_rebuild_threshold) {
            ++rebuild_count_;
            if (s_.verbose) write_console(jit_training::lmc_rebuild_line(i));
            NORVANE_TRY(rebuild(noise));
            rebuilt = true;
        }
        NORVANE_TRY(pool_->ensure_capacity(ctx_, N_, cols_, s_.num_probes, s_.max_tridiag_iter, 0,
                                           1, G_));
        NORVANE_ASSIGN_OR_RETURN(
            UnifiedBBMMResult result,
            combined_inv_quad_logdet::bbmm_with_precond(
                op, *precond_, targets_dev_.data(), N_, *pool_, s_.num_probes, s_.max_cg_iter,
                s_.max_tridiag_iter, s_.cg_tol, i, i > 0 && !rebuilt, s_.precond_rank > 0));
        if (s_.result_hook) s_.result_hook(i, result);
        const float nll = result.nll;
        nll_history_.push_back(nll);
        ++adam_step_;
        iterations_ = i + 1;
        // A likelihood that is not finite cannot be trained on: recover.
        if (!std::isfinite(nll)) {
            NORVANE_TRY(recover_from_nan(i, t0, noise[0], result.cg_iterations));
            return false;
        }
        const float p_smoothed = smoothed_nll_;
        NORVANE_TRY(update(result, nll));

        if (i < 3 || last_accepted_nll_ - nll < 2.0f) {
            last_accepted_nll_ = nll;
            nan_count_ = 0;
            last_good_ = raw_;
        }
        if (s_.verbose && (i < 5 || i % 10 == 0 || i == s_.max_iter - 1))
            write_console(jit_training::lmc_iteration_line(i, nll, result.cg_iterations));
        const float candidate = std::fma(nll, 0.1f, 0.9f * p_smoothed);
        smoothed_nll_ = i == 0 ? nll : candidate;
        best_nll_ = std::min(nll, best_nll_);
        const float noise0 = softplus(raw_.noise[0]);
        if (i >= 21) {
            const float rel = (p_smoothed - smoothed_nll_) / (std::fabs(smoothed_nll_) + 1e-8f);
            if (!(rel > -0.1f && rel < s_.early_stop_tol)) {
                stall_count_ = 0;
            } else if (++stall_count_ >= s_.early_stop_patience) {
                if (s_.verbose) write_console(jit_training::lmc_early_stop_line(i, nll));
                NORVANE_TRY(ctx_.synchronize());
                const std::int64_t elapsed = device::monotonic_ns() - t0;
                iter_times_.push_back(elapsed);
                NORVANE_TRY(emit("early_stop", i + 1, nll, best_nll_, result.cg_iterations, elapsed,
                                 noise0, raw_.mean[0], true));
                converged_ = true;
                return true;
            }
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

    Status rebuild(const std::vector<float>& noise) {
        NORVANE_TRY(build_preconditioner(noise));
        reference_params_.clear();
        for (std::int64_t r = 0; r < R_; ++r)
            for (std::int64_t j = 0; j < in_.num_params[r]; ++j)
                reference_params_.push_back(param_value(r, j, raw_.params[r][j]));
        reference_noise_ = noise;
        return {};
    }

    Status recover_from_nan(std::int64_t i, std::int64_t t0, float noise0, std::int64_t cg_iter) {
        ++nan_count_;
        if (s_.verbose) write_console(jit_training::lmc_nan_line(i, nan_count_));
        NORVANE_TRY(cg_solver::launch_fill_value(ctx_, pool_->x.data(), cols_ * N_, 0.0f));
        NORVANE_TRY(ctx_.synchronize());
        std::fill(reference_params_.begin(), reference_params_.end(), 0.0f);
        const std::vector<float> var_diag = last_good_.var_diag;
        raw_ = last_good_;
        const float nudge = 0.7f * static_cast<float>(nan_count_);
        for (std::size_t e = 0; e < var_diag.size(); ++e) {
            raw_.var_diag[e] = var_diag[e] + nudge;
            last_good_.var_diag[e] = raw_.var_diag[e];
        }
        NORVANE_TRY(ctx_.synchronize());
        const std::int64_t elapsed = device::monotonic_ns() - t0;
        iter_times_.push_back(elapsed);
        return emit("nan", i + 1, std::numeric_limits<float>::quiet_NaN(), best_nll_, cg_iter,
                    elapsed, noise0, raw_.mean[0], false);
    }

    // ---- the update stage ----------------------------------------------------------------

    Status update(const UnifiedBBMMResult& result, float nll) {
        const std::int64_t TT = T_ * T_;
        std::vector<float> grad_A(static_cast<std::size_t>(R_ * TT)), grad_noise(static_cast<std::size_t>(T_));
        NORVANE_TRY(_compute_A_and_noise_gradients_jit(ctx_, in_.providers, result, R_, T_, n_, N_,
                                                       s_.num_probes, grad_A.data(),
                                                       grad_noise.data()));
        NORVANE_TRY(ctx_.copy_to_host(host_alpha_.data(), result.alpha.data(), static_cast<std::size_t>(N_)));
        NORVANE_TRY(ctx_.synchronize());
        if (nll < best_nll_) {
            best_ = raw_;
            best_alpha_.assign(host_alpha_.data(), host_alpha_.data() + N_);
        }
        std::int64_t idx = 0;
        auto adam = [&](float g) {
            return _adam_update(adam_m_.data(), adam_v_.data(), idx++, adam_step_, g, kBeta1,
                                kBeta2, s_.lr, kEps);
        };
        for (std::int64_t r = 0; r < R_; ++r)
            for (std::int64_t j = 0; j < in_.num_params[r]; ++j) {
                if (!in_.masks[r][j]) {
                    ++idx;
                    continue;
                }
                float& raw = raw_.params[r][j];
                raw += adam(clamp10(result.gradient[offsets_[r] + j]) * sigmoid(raw));
            }
        raw_.adam_step(adam_m_.data(), adam_v_.data(), idx, adam_step_, s_.lr, grad_A.data(),
                       grad_noise.data(), host_alpha_.data(), n_, R_, T_);
        raw_.updated = true;
        return {};
    }

    // ---- end of training -------------------------------------------------------------------

    Result<LMCJITResult> finish() {
        LMCJITResult out;
        _report_best_state(out, best_.params, best_, R_, T_);
        for (std::int64_t r = 0; r < R_; ++r)
            for (std::int64_t j = 0; j < in_.num_params[r]; ++j)
                out.params_per_latent[r][j] = param_value(r, j, best_.params[r][j]);
        out.num_params_per_latent.assign(in_.num_params, in_.num_params + R_);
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
        NORVANE_TRY(push_params(best_.params));
        return out;
    }

    Status emit(std::string_view phase, std::int64_t current, float nll, float best_nll,
                std::int64_t cg_iter, std::int64_t iter_ns, float noise, float mean,
                bool converged) {
        if (!emit_events_) return {};
        return jit_progress::emit_progress_event(s_.progress_callback, "train", "multi_output_lmc",
                                                 "unknown", phase, current, s_.max_iter, nll,
                                                 best_nll, cg_iter, iter_ns, noise, mean, k_,
                                                 rebuild_count_, converged);
    }

    const Inputs& in_;
    GpuContext ctx_;
    const LMCTrainSettings& s_;
    const std::int64_t n_, T_, R_, N_, cols_, interval_;
    const float build_tol_;
    bool emit_events_ = false;
    std::vector<std::int64_t> offsets_;
    std::int64_t G_ = 0;

    RawState raw_, last_good_, best_;
    std::vector<float> best_alpha_;
    std::vector<float> A_, B_, fixed_mean_;
    std::vector<float> adam_m_, adam_v_;
    std::int64_t adam_step_ = 0;
    std::vector<float> reference_params_, reference_noise_;

    HostStagingBuffer<float> param_staging_, targets_staging_, host_alpha_;
    GpuBuffer<float> targets_dev_, packed_;
    std::optional<CGBufferPool> pool_;
    std::vector<PivotedCholeskyPrecond> factor_records_;
    std::optional<LMCPreconditioner> precond_;
    std::int64_t k_ = 0;

    float best_nll_ = 1e30f, smoothed_nll_ = 1e10f, last_accepted_nll_ = 1e10f;
    std::int64_t nan_count_ = 0, stall_count_ = 0, rebuild_count_ = 0, iterations_ = 0;
    bool converged_ = false;
    std::vector<float> nll_history_;
    std::vector<std::int64_t> iter_times_;
};

// Puts every provider's scalar noise back when a call fails: the loop keeps
// the noise at 0, which only a successful call leaves in place.
class NoiseRestorer {
public:
    NoiseRestorer(ErasedJITProvider* providers, std::int64_t count) : providers_(providers) {
        for (std::int64_t r = 0; r < count; ++r) noise_.push_back(providers[r].get_noise());
    }
    ~NoiseRestorer() {
        if (!armed_) return;
        for (std::size_t r = 0; r < noise_.size(); ++r) providers_[r].update_noise(noise_[r]);
    }
    void disarm() { armed_ = false; }
    NoiseRestorer(const NoiseRestorer&) = delete;
    NoiseRestorer& operator=(const NoiseRestorer&) = delete;

private:
    ErasedJITProvider* providers_;
    std::vector<float> noise_;
    bool armed_ = true;
};

}  // namespace

Result<GpuBuffer<float>> _pack_latent_factors(GpuContext& ctx,
                                              const std::vector<PivotedCholeskyPrecond>& records,
                                              std::int64_t n, std::int64_t k) {
    const std::int64_t R = static_cast<std::int64_t>(records.size()), block = n * k;
    NORVANE_ASSIGN_OR_RETURN(auto packed, ctx.alloc<float>(static_cast<std::size_t>(std::max<std::int64_t>(R * block, 1))));
    if (block > 0) {
        NORVANE_TRY(cg_solver::launch_fill_value(ctx, packed.data(), R * block, 0.0f));
        for (std::int64_t r = 0; r < R; ++r) {
            const std::int64_t cols = std::min(std::max<std::int64_t>(records[r].rank, 0), k);
            if (cols > 0)
                NORVANE_TRY(ctx.copy_on_device(packed.data() + r * block, records[r].L.data(),
                                               static_cast<std::size_t>(n * cols)));
        }
    }
    NORVANE_TRY(ctx.synchronize());
    return packed;
}

Result<LMCPreconditioner> _lmc_preconditioner(GpuContext& ctx, const GpuBuffer<float>& packed,
                                              const std::vector<float>& task_factors,
                                              const std::vector<float>& noise, std::int64_t n,
                                              std::int64_t k, std::int64_t T, std::int64_t R,
                                              std::int64_t max_cols) {
    NORVANE_ASSIGN_OR_RETURN(auto tf, ctx.alloc_host<float>(task_factors.size()));
    std::copy(task_factors.begin(), task_factors.end(), tf.data());
    NORVANE_ASSIGN_OR_RETURN(auto nz, ctx.alloc_host<float>(static_cast<std::size_t>(T)));
    std::copy(noise.begin(), noise.end(), nz.data());
    return LMCPreconditioner::create(ctx, packed, tf, nz, n, k, T, R, max_cols);
}

Result<LMCJITResult> train_lmc_jit(ErasedJITProvider* providers, GpuContext ctx,
                                   const float* train_targets, std::int64_t n,
                                   std::int64_t num_tasks, std::int64_t num_latents,
                                   const float* const* initial_params_per_latent,
                                   const std::int64_t* num_params_per_latent,
                                   const bool* const* trainable_masks_per_latent,
                                   const float* initial_noise_per_task,
                                   const float* observation_noise, bool use_fixed_noise,
                                   const float* initial_mean_per_task,
                                   const LMCTrainSettings& settings) {
    auto refuse = [](const std::string& what) { return Status::error("train_lmc: " + what); };
    if (num_latents < 1) return refuse("at least one latent kernel is needed (got " + std::to_string(num_latents) + ")");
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
    if (!providers || !train_targets || !initial_params_per_latent || !num_params_per_latent ||
        !trainable_masks_per_latent || !initial_noise_per_task || !initial_mean_per_task ||
        (use_fixed_noise && !observation_noise))
        return refuse("a host array is missing");
    if (n > std::numeric_limits<std::int64_t>::max() / num_tasks / (settings.num_probes + 1))
        return refuse("n * num_tasks * (num_probes + 1) overflows");
    auto finite = [](float v) { return std::isfinite(v); };
    for (std::int64_t r = 0; r < num_latents; ++r) {
        const std::string latent = "latent " + std::to_string(r);
        const std::int64_t g = num_params_per_latent[r];
        if (g < 1) return refuse(latent + " has no kernel parameters");
        if (g != providers[r].num_gradient_params())
            return refuse(latent + ": " + std::to_string(g) + " initial parameters, the provider has " +
                          std::to_string(providers[r].num_gradient_params()));
        if (providers[r].n() != n)
            return refuse(latent + ": the provider's n=" + std::to_string(providers[r].n()) +
                          " differs from the targets' " + std::to_string(n));
        if (!providers[r].has_ctx()) return refuse(latent + ": the provider has no context");
        if (!initial_params_per_latent[r] || !trainable_masks_per_latent[r])
            return refuse(latent + ": parameter or mask array missing");
        for (std::int64_t j = 0; j < g; ++j)
            if (!(finite(initial_params_per_latent[r][j]) && initial_params_per_latent[r][j] > 0.0f))
                return refuse(latent + ": initial parameters must be positive and finite");
    }
    NORVANE_TRY(_check_task_inputs("train_lmc", n, num_tasks, train_targets, initial_noise_per_task,
                                    initial_mean_per_task, observation_noise, use_fixed_noise));

    const Inputs in{providers, train_targets, n, num_tasks, num_latents, initial_params_per_latent,
                    num_params_per_latent, trainable_masks_per_latent, initial_noise_per_task,
                    observation_noise, use_fixed_noise, initial_mean_per_task};
    NoiseRestorer restore(providers, num_latents);
    Result<LMCJITResult> out = [&] {
        LMCTrainer trainer(in, std::move(ctx), settings);
        return trainer.run();
    }();
    if (out.ok()) restore.disarm();
    return out;
}

}  // namespace norvane::kernels::jit::jit_lmc
