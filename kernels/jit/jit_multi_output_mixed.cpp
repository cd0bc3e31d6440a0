#include "kernels/jit/jit_multi_output_mixed.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "device/clock.h"
#include "kernels/bbmm_engine.h"
#include "kernels/cg_solver.h"
#include "kernels/jit/argument_checks.h"
#include "kernels/jit/icm_gradients.h"
#include "kernels/jit/jit_categorical_params.h"
#include "kernels/jit/jit_multi_output_kernels.h"
#include "kernels/jit/jit_progress.h"
#include "kernels/jit/provider_noise_guard.h"
#include "kernels/jit/training_console.h"
#include "kernels/jit/training_control.h"
#include "kernels/kronecker_direct_provider.h"
#include "kernels/kronecker_gpu_kernels.h"
#include "kernels/pivoted_cholesky.h"
#include "kernels/task_covariance.h"
#include "kernels/training_utils.h"
#include "kernels/utils.h"

namespace norvane::kernels::jit::jit_multi_output_mixed {

Status _apply_cat_gradient_kronecker(MixedKroneckerBaseProviderView& view, float* out, float* kx_v,
                                     float* permuted, const float* v, const float* B,
                                     const float* noise, std::int64_t n, std::int64_t T,
                                     std::int64_t num_cols, float outputscale,
                                     const float* corr_derivative) {
    namespace kk = kronecker_gpu_kernels;
    device::GpuContext ctx = view.ctx();
    NORVANE_TRY(located(kk::launch_permute_task_columns(ctx, permuted, v, n, T, num_cols)));
    NORVANE_TRY(view.forward_matvec_with(kx_v, permuted, num_cols * T, corr_derivative, 0.0f));
    NORVANE_TRY(located(
        kk::launch_kronecker_combine(ctx, out, kx_v, v, B, noise, n, T, num_cols, outputscale)));
    return located(ctx.synchronize());
}

Result<MixedCategoricalWorkspace> MixedCategoricalWorkspace::create(device::GpuContext& ctx,
                                                                    std::int64_t nT, std::int64_t T,
                                                                    std::int64_t M, std::int64_t C,
                                                                    std::int64_t S) {
    MixedCategoricalWorkspace w;
    NORVANE_ASSIGN_OR_RETURN(static_cast<CategoricalGradientWorkspace&>(w),
                             CategoricalGradientWorkspace::create(ctx, nT, M, C, S));
    const auto wide = static_cast<std::size_t>(std::max<std::int64_t>({nT, nT * M, 1}));
    NORVANE_ASSIGN_OR_RETURN(w.kx_scratch, ctx.alloc<float>(wide));
    NORVANE_ASSIGN_OR_RETURN(w.permuted, ctx.alloc<float>(wide));
    NORVANE_ASSIGN_OR_RETURN(w.zero_noise, ctx.alloc_zeroed<float>(static_cast<std::size_t>(T)));
    return w;
}

Result<std::vector<float>> categorical_nll_gradient(
    MixedKroneckerBaseProviderView& view, CategoricalCorrelationState& state,
    const float* constrained, const std::vector<float>& raw, const float* B, float s,
    const UnifiedBBMMResult& r, const float* alpha_host, std::int64_t n, std::int64_t T,
    std::int64_t M, MixedCategoricalWorkspace& w) {
    auto apply = [&](float* out, const float* v, std::int64_t cols, const float* block) {
        return _apply_cat_gradient_kronecker(view, out, w.kx_scratch.data(), w.permuted.data(), v,
                                             B, w.zero_noise.data(), n, T, cols, s, block);
    };
    return categorical_nll_gradient(view.ctx(), state, constrained, raw, apply, r, alpha_host,
                                    n * T, M, w);
}

namespace {

namespace cp = jit_categorical_params;
using device::GpuBuffer;
using device::GpuContext;
using device::HostStagingBuffer;
using device::monotonic_ns;
using jit_multi_output::icm_gradients;
using jit_multi_output::IcmGradients;
using jit_multi_output::IcmGradientWorkspace;
using jit_multi_output::softplus_slope;
using jit_training::CosineSchedule;
using jit_training::EarlyStopping;
using jit_training::write_console;
using kronecker_direct_provider::KroneckerDirectProvider;
using pivoted_cholesky::PivotedCholeskyPrecond;
using task_covariance::TaskCovariance;
using utils::softplus;
using MixedKronecker = KroneckerDirectProvider<MixedKroneckerBaseProviderView>;

struct Settings {
    const float* y;
    std::int64_t n, T, P, C;
    const float* initial_params;
    const float* initial_noise;
    float initial_outputscale;
    const float* initial_mean;
    const float* initial_cat;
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
    bool materialized;
    PyObject* progress_callback;
    std::int64_t progress_interval;
    bool has_callback;
};

// Constrained values the preconditioner was built from.
struct BuildSnapshot {
    std::vector<float> params, cat, noise, B;
    float outputscale = 0.0f;
};

// Best state seen.
struct BestState {
    float nll = 1e30f;
    std::vector<float> raw_params, raw_noise, means, raw_cat, B, alpha;
    float raw_outputscale = 0.0f;
};

class MixedMultiOutputTrainer {
public:
    MixedMultiOutputTrainer(CategoricalCorrelationState state, GpuContext ctx, const Settings& s)
        : state_(std::move(state)), ctx_(std::move(ctx)), s_(s), T_(s.T), n_(s.n), N_(s.n * s.T),
          P_(s.P), C_(s.C), R_(s.task_rank < 0 ? s.T : s.task_rank),
          build_tol_(s.precond_method != 0 ? 0.001f : 0.0f), schedule_(s.lr, s.max_iter),
          early_stopping_(s.early_stop_tol > 0.0f, s.early_stop_patience, s.early_stop_tol),
          events_(s.progress_callback, s.has_callback, "multi_output_icm",
                  s.materialized ? "materialized" : "matrix_free", s.max_iter,
                  s.progress_interval) {}

    Result<MixedMultiOutputJITResult> run(ErasedJITProvider provider) {
        NORVANE_TRY(setup(std::move(provider)));
        NORVANE_TRY(jit_training::run_iterations(s_.max_iter,
                                                 [this](std::int64_t i) { return iterate(i); }));
        // A run that trained nothing is an error, not the initial values
        // reported as a result (max_iter <= 0 asks for no training at all).
        // Every finite evaluation is followed by its Adam step.
        if (s_.max_iter >= 1) {
            const auto outcome = argument_checks::training_outcome(any_finite_, any_finite_);
            if (outcome != argument_checks::TrainingOutcome::trained)
                return argument_checks::untrained_run(
                    outcome, "train_multi_output_mixed",
                    "the likelihood was not finite in any of the " + std::to_string(iterations_) +
                        " iterations: check the scale of train_targets and the initial values");
        }
        return finish();
    }

private:
    MixedKroneckerBaseProviderView& view() { return op_->base(); }
    ErasedJITProvider& generated() { return op_->base().base(); }

    // ---- set-up --------------------------------------------------------------

    Status setup(ErasedJITProvider provider) {
        const auto Pz = static_cast<std::size_t>(P_), Tz = static_cast<std::size_t>(T_),
                   Cz = static_cast<std::size_t>(C_), Nz = static_cast<std::size_t>(N_);
        raw_params_.resize(Pz);
        for (std::int64_t p = 0; p < P_; ++p)
            raw_params_[p] = utils::inv_softplus(s_.initial_params[p]);
        raw_outputscale_ = utils::inv_softplus(s_.initial_outputscale);
        raw_noise_.resize(Tz);
        means_.resize(Tz);
        for (std::int64_t t = 0; t < T_; ++t) {
            raw_noise_[t] = utils::inv_softplus(s_.initial_noise[t]);
            means_[t] = s_.initial_mean[t];
        }
        raw_cat_.assign(s_.initial_cat, s_.initial_cat + Cz);

        NORVANE_ASSIGN_OR_RETURN(auto tc, TaskCovariance::create(ctx_, T_, R_, 42));
        task_cov_.emplace(std::move(tc));
        m1_.assign(Pz + 1 + Tz * static_cast<std::size_t>(R_ + 3), 0.0f);
        m2_.assign(m1_.size(), 0.0f);
        cat_m1_.assign(Cz, 0.0f);
        cat_m2_.assign(Cz, 0.0f);
        best_.raw_params = raw_params_;
        best_.raw_noise = raw_noise_;
        best_.means = means_;
        best_.raw_cat = raw_cat_;
        best_.raw_outputscale = raw_outputscale_;
        best_.alpha.assign(Nz, 0.0f);

        NORVANE_ASSIGN_OR_RETURN(params_host_,
                                 ctx_.alloc_host<float>(std::max<std::size_t>(Pz, 1)));
        NORVANE_ASSIGN_OR_RETURN(cat_host_, ctx_.alloc_host<float>(std::max<std::size_t>(Cz, 1)));
        NORVANE_ASSIGN_OR_RETURN(means_host_, ctx_.alloc_host<float>(Tz));
        NORVANE_ASSIGN_OR_RETURN(noise_host_, ctx_.alloc_host<float>(Tz));
        NORVANE_ASSIGN_OR_RETURN(means_dev_, ctx_.alloc<float>(Tz));
        NORVANE_ASSIGN_OR_RETURN(centred_, ctx_.alloc<float>(Nz));
        NORVANE_ASSIGN_OR_RETURN(alpha_host_, ctx_.alloc_host<float>(Nz));
        NORVANE_TRY(ctx_.synchronize());
        std::copy_n(s_.initial_params, Pz, params_host_.data());
        NORVANE_TRY(refresh_correlations());

        NORVANE_ASSIGN_OR_RETURN(
            auto view, MixedKroneckerBaseProviderView::create(std::move(provider), state_));
        NORVANE_TRY(view.base().update_params(params_host_.data()));
        // The data kernel carries no noise; all of it lives in the operator.
        view.base().update_noise(0.0f);
        if (s_.materialized) NORVANE_TRY(view.materialize());

        NORVANE_TRY(task_cov_->update_B());
        for (std::int64_t t = 0; t < T_; ++t) noise_host_.data()[t] = softplus(raw_noise_[t]);
        best_.B.assign(task_cov_->B().data(), task_cov_->B().data() + Tz * Tz);
        const float s = softplus(raw_outputscale_);
        NORVANE_ASSIGN_OR_RETURN(auto op, MixedKronecker::create(std::move(view), ctx_, T_, s,
                                                                 task_cov_->B(), noise_host_));
        op_.emplace(std::move(op));

        NORVANE_ASSIGN_OR_RETURN(
            auto pool,
            CGBufferPool::create(ctx_, N_, s_.num_probes + 1, s_.num_probes, s_.max_tridiag_iter));
        pool_.emplace(std::move(pool));
        NORVANE_TRY(ensure_capacity());
        NORVANE_TRY(build_preconditioner(s));

        NORVANE_ASSIGN_OR_RETURN(auto ws,
                                 IcmGradientWorkspace::create(ctx_, n_, T_, s_.num_probes));
        grad_ws_.emplace(std::move(ws));
        NORVANE_ASSIGN_OR_RETURN(auto cw,
                                 MixedCategoricalWorkspace::create(ctx_, N_, T_, s_.num_probes, C_,
                                                                   state_.total_matrix_size));
        cat_ws_.emplace(std::move(cw));
        return emit("start", 0, 0.0f, 0.0f, -1, -1, -1.0f, 0.0f, false);
    }

    // Constrained categorical values of raw_cat_ into cat_host_ and the state's matrices.
    Status refresh_correlations() {
        if (C_ < 1) return {};
        for (std::int64_t p = 0; p < C_; ++p)
            cat_host_.data()[p] = cp::constrained_cat_param(state_, raw_cat_, p);
        return state_.update_correlation_matrices(cat_host_.data());
    }

    Status ensure_capacity() {
        return pool_->ensure_capacity(ctx_, N_, s_.num_probes + 1, s_.num_probes,
                                      s_.max_tridiag_iter, s_.precond_rank, 1, P_ + 1);
    }

    // Pivoted-Cholesky factor of the whole operator as it stands; records the
    // values it was built from.
    Status build_preconditioner(float s) {
        precond_.reset();
        NORVANE_ASSIGN_OR_RETURN(auto pc, pivoted_cholesky::build_pivoted_cholesky_precond_unified(
                                              *op_, s_.precond_rank, build_tol_, s_.num_probes + 1,
                                              static_cast<int>(s_.precond_method), 0.01f,
                                              std::uint64_t{42}, 0, nullptr));
        precond_.emplace(std::move(pc));
        last_build_.params.assign(params_host_.data(), params_host_.data() + P_);
        last_build_.cat.assign(cat_host_.data(), cat_host_.data() + C_);
        last_build_.noise.assign(noise_host_.data(), noise_host_.data() + T_);
        last_build_.B.assign(task_cov_->B().data(), task_cov_->B().data() + T_ * T_);
        last_build_.outputscale = s;
        return {};
    }

    // Largest relative change of the constrained values since the last build.
    float change_since_build(float s) const {
        float max_rel = 0.0f;
        auto fold = [&](float x, float x0) {
            const float rel = std::fabs(x - x0) / (std::fabs(x0) + 1e-8f);
            if (rel > max_rel) max_rel = rel;  // a NaN rel changes nothing
        };
        for (std::int64_t p = 0; p < P_; ++p) fold(params_host_.data()[p], last_build_.params[p]);
        for (std::int64_t p = 0; p < C_; ++p) fold(cat_host_.data()[p], last_build_.cat[p]);
        fold(s, last_build_.outputscale);
        for (std::int64_t t = 0; t < T_; ++t) fold(noise_host_.data()[t], last_build_.noise[t]);
        for (std::int64_t e = 0; e < T_ * T_; ++e) fold(task_cov_->B().data()[e], last_build_.B[e]);
        return max_rel;
    }

    // ---- one iteration ----------------------------------------------------------

    Result<bool> iterate(std::int64_t i) {
        const std::int64_t t_start = monotonic_ns();
        for (std::int64_t p = 0; p < P_; ++p) params_host_.data()[p] = softplus(raw_params_[p]);
        NORVANE_TRY(refresh_correlations());
        NORVANE_TRY(generated().update_params(params_host_.data()));
        generated().update_noise(0.0f);
        if (s_.materialized) NORVANE_TRY(view().materialize());
        const float s = softplus(raw_outputscale_);
        for (std::int64_t t = 0; t < T_; ++t) noise_host_.data()[t] = softplus(raw_noise_[t]);
        NORVANE_TRY(task_cov_->update_B());
        NORVANE_TRY(op_->update_B(task_cov_->B()));
        NORVANE_TRY(op_->update_noise(noise_host_));
        op_->set_outputscale(s);

        bool warm = false;
        if (i >= 1) {
            // A NaN threshold never rebuilds.
            if (change_since_build(s) > s_.precond_rebuild_threshold) {
                NORVANE_TRY(build_preconditioner(s));
                ++rebuild_count_;
            } else {
                warm = true;
            }
        }
        NORVANE_TRY(ensure_capacity());
        std::copy(means_.begin(), means_.end(), means_host_.data());
        NORVANE_TRY(ctx_.copy_to_device(means_dev_.data(), means_host_.data(), means_.size()));
        NORVANE_TRY(jit_multi_output::launch_subtract_task_means(ctx_, centred_.data(), s_.y,
                                                                 means_dev_.data(), n_, T_));
        NORVANE_ASSIGN_OR_RETURN(
            auto r, combined_inv_quad_logdet::bbmm_with_precond(
                        *op_, *precond_, centred_.data(), N_, *pool_, s_.num_probes, s_.max_cg_iter,
                        s_.max_tridiag_iter, s_.cg_tol, i, warm, s_.precond_rank > 0));
        const float nll = r.nll;
        if (std::isfinite(nll)) any_finite_ = true;
        nll_history_.push_back(nll);
        cg_history_.push_back(r.cg_iterations);
        iterations_ = i + 1;
        if (s_.verbose && jit_training::iteration_line_due(i, s_.max_iter))
            write_console(jit_training::mixed_multi_output_iteration_line(i, nll));

        NORVANE_TRY(
            ctx_.copy_to_host(alpha_host_.data(), r.alpha.data(), static_cast<std::size_t>(N_)));
        NORVANE_TRY(ctx_.synchronize());
        // Only a finite likelihood can become the best state.
        const bool improved = std::isfinite(nll) && best_.nll > nll;
        if (improved) {
            best_.raw_params = raw_params_;
            best_.raw_noise = raw_noise_;
            best_.means = means_;
            best_.raw_cat = raw_cat_;
            best_.B.assign(task_cov_->B().data(), task_cov_->B().data() + T_ * T_);
            best_.alpha.assign(alpha_host_.data(), alpha_host_.data() + N_);
        }

        NORVANE_ASSIGN_OR_RETURN(
            const IcmGradients g,
            icm_gradients(ctx_, view(), r, alpha_host_.data(), n_, T_, s_.num_probes, s,
                          raw_params_.data(), P_, raw_outputscale_, raw_noise_.data(), true,
                          *grad_ws_));
        const float lr = s_.use_cosine_lr ? schedule_.at(i) : s_.lr;
        const std::int64_t tau = i + 1;
        if (C_ > 0) NORVANE_TRY(step_categorical(r, s, lr, tau));

        std::size_t idx = 0;
        auto step = [&](float& x, float grad) {
            x -= training_utils::adam_raw_step(m1_[idx], m2_[idx], grad, tau, lr);
        };
        for (std::int64_t p = 0; p < P_; ++p, ++idx) step(raw_params_[p], g.kernel[p]);
        const float os_step =
            training_utils::adam_raw_step(m1_[idx], m2_[idx], g.outputscale, tau, lr);
        ++idx;
        for (std::int64_t t = 0; t < T_; ++t, ++idx) step(raw_noise_[t], g.noise[t]);
        float* W = task_cov_->W();
        for (std::int64_t t = 0; t < T_; ++t)
            for (std::int64_t l = 0; l < R_; ++l, ++idx) {
                // From W as it stands: rows before t already stepped in this pass.
                float gw = 0.0f;
                for (std::int64_t sj = 0; sj < T_; ++sj)
                    gw = std::fma(g.task[t * T_ + sj], W[sj * R_ + l], gw);
                step(W[t * R_ + l], gw + gw);
            }
        float* v = task_cov_->raw_diag();
        for (std::int64_t t = 0; t < T_; ++t, ++idx)
            step(v[t], g.task[t * T_ + t] * softplus_slope(v[t]));
        for (std::int64_t t = 0; t < T_; ++t, ++idx) step(means_[t], g.mean[t]);

        if (improved) {
            best_.raw_outputscale = raw_outputscale_;
            best_.nll = nll;
        }
        const std::int64_t run = i + 1;
        const float noise0 = softplus(raw_noise_[0]);
        if (early_stopping_.record(nll)) {
            if (s_.verbose) write_console(jit_training::multi_output_early_stop_line(run));
            NORVANE_TRY(emit("early_stop", run, nll, best_.nll, r.cg_iterations,
                             monotonic_ns() - t_start, noise0, means_[0], true));
            converged_ = true;
            return true;
        }
        if (events_.iteration_due(run))
            NORVANE_TRY(emit("iteration", run, nll, best_.nll, r.cg_iterations,
                             monotonic_ns() - t_start, noise0, means_[0], false));
        raw_outputscale_ -= os_step;
        return false;
    }

    // The categorical gradients of this evaluation, each parameter then taking
    // its Adam step.
    Status step_categorical(const UnifiedBBMMResult& r, float s, float lr, std::int64_t tau) {
        NORVANE_ASSIGN_OR_RETURN(
            const std::vector<float> g,
            categorical_nll_gradient(view(), state_, cat_host_.data(), raw_cat_,
                                     op_->task_matrix_device(), s, r, alpha_host_.data(), n_, T_,
                                     s_.num_probes, *cat_ws_));
        for (std::int64_t p = 0; p < C_; ++p)
            raw_cat_[p] -= training_utils::adam_raw_step(cat_m1_[p], cat_m2_[p], g[p], tau, lr);
        return {};
    }

    Result<MixedMultiOutputJITResult> finish() {
        MixedMultiOutputJITResult out;
        for (float raw : best_.raw_params) out.params.push_back(softplus(raw));
        out.cat_params = best_.raw_cat;
        out.num_params = P_;
        out.outputscale = softplus(best_.raw_outputscale);
        for (float raw : best_.raw_noise) out.noise_per_task.push_back(softplus(raw));
        out.B_flat = best_.B;
        out.mean_per_task = best_.means;
        out.alpha = best_.alpha;
        out.nll_history = std::move(nll_history_);
        out.cg_iterations_history = std::move(cg_history_);
        out.final_nll = best_.nll;
        out.iterations = iterations_;
        out.converged = converged_;
        out.num_tasks = T_;
        out.task_rank = R_;
        out.n = n_;
        out.precond_rebuild_count = rebuild_count_;
        const std::int64_t rank = precond_ ? precond_->rank : 0;
        precond_.reset();
        op_.reset();
        NORVANE_TRY(emit("complete", iterations_, best_.nll, best_.nll, -1, -1,
                         out.noise_per_task[0], out.mean_per_task[0], converged_, rank));
        return out;
    }

    Status emit(std::string_view phase, std::int64_t current, float nll, float best_nll,
                std::int64_t cg_iter, std::int64_t iter_ns, float noise, float mean, bool converged,
                std::int64_t rank = -1) {
        if (rank < 0) rank = precond_ ? precond_->rank : 0;
        return events_.emit(phase, current, nll, best_nll, cg_iter, iter_ns, noise, mean, rank,
                            rebuild_count_, converged);
    }

    CategoricalCorrelationState state_;  // outlives the view inside op_
    GpuContext ctx_;
    const Settings& s_;
    const std::int64_t T_, n_, N_, P_, C_, R_;
    const float build_tol_;
    CosineSchedule schedule_;
    EarlyStopping early_stopping_;
    jit_progress::TrainingEvents events_;

    // Trained values (W and v live in the task covariance).
    std::vector<float> raw_params_, raw_noise_, means_, raw_cat_;
    float raw_outputscale_ = 0.0f;
    std::vector<float> m1_, m2_, cat_m1_, cat_m2_;

    std::optional<TaskCovariance> task_cov_;
    std::optional<MixedKronecker> op_;
    std::optional<CGBufferPool> pool_;
    std::optional<PivotedCholeskyPrecond> precond_;
    BuildSnapshot last_build_;
    BestState best_;

    HostStagingBuffer<float> params_host_, cat_host_, means_host_, noise_host_, alpha_host_;
    GpuBuffer<float> means_dev_, centred_;
    std::optional<IcmGradientWorkspace> grad_ws_;
    std::optional<MixedCategoricalWorkspace> cat_ws_;

    std::vector<float> nll_history_;
    std::vector<std::int64_t> cg_history_;
    std::int64_t iterations_ = 0, rebuild_count_ = 0;
    bool converged_ = false;
    bool any_finite_ = false;  // some iteration's likelihood was finite
};

}  // namespace

Result<MixedMultiOutputJITResult> train_multi_output_mixed_jit(
    ErasedJITProvider provider, CategoricalCorrelationState cat_state, GpuContext ctx,
    const float* y, std::int64_t n, std::int64_t num_tasks, std::int64_t num_params,
    const float* initial_params, const float* initial_noise_per_task, float initial_outputscale,
    const float* initial_mean_per_task, const float* initial_cat_params,
    std::int64_t num_cat_params, std::int64_t max_iter, float lr, std::int64_t task_rank,
    std::int64_t num_probes, std::int64_t max_cg_iter, std::int64_t max_tridiag_iter, float cg_tol,
    std::int64_t precond_rank, std::int64_t precond_method, float precond_rebuild_threshold,
    bool use_cosine_lr, std::int64_t early_stop_patience, float early_stop_tol, bool verbose,
    bool materialized_route, PyObject* progress_callback, std::int64_t progress_interval,
    bool has_callback) {
    auto refuse = [](const std::string& what) {
        return Status::error("train_multi_output_mixed: " + what);
    };
    if (num_tasks < 1)
        return refuse("num_tasks must be at least 1 (got " + std::to_string(num_tasks) + ")");
    if (n < 1) return refuse("n must be at least 1 (got " + std::to_string(n) + ")");
    if (task_rank > num_tasks)
        return refuse("task_rank=" + std::to_string(task_rank) +
                      " exceeds num_tasks=" + std::to_string(num_tasks));
    if (num_params != provider.num_gradient_params())
        return refuse("num_params=" + std::to_string(num_params) +
                      " does not match the provider's " +
                      std::to_string(provider.num_gradient_params()));
    if (n != provider.n() || n != cat_state.n)
        return refuse("n=" + std::to_string(n) + " does not match the provider's " +
                      std::to_string(provider.n()) + " or the categorical codes' " +
                      std::to_string(cat_state.n));
    if (num_cat_params != cat_state.total_cat_params)
        return refuse(std::to_string(num_cat_params) +
                      " categorical parameters given, the "
                      "categorical_spec has " +
                      std::to_string(cat_state.total_cat_params));
    if (num_probes < 1)
        return refuse("num_probes must be at least 1 (got " + std::to_string(num_probes) + ")");
    if ((num_params > 0 && !initial_params) || !initial_noise_per_task || !initial_mean_per_task ||
        (num_cat_params > 0 && !initial_cat_params) || !y)
        return refuse("a parameter array is missing");
    std::int64_t nT = 0;
    if (__builtin_mul_overflow(n, num_tasks, &nT)) return refuse("n * num_tasks overflows");
    auto all = [](const float* v, std::int64_t count, auto ok) {
        for (std::int64_t i = 0; i < count; ++i)
            if (!ok(v[i])) return false;
        return true;
    };
    auto positive = [](float v) { return std::isfinite(v) && v > 0.0f; };
    auto finite = [](float v) { return std::isfinite(v); };
    if (!all(initial_params, num_params, positive))
        return refuse("initial_params must be positive and finite");
    if (!all(initial_noise_per_task, num_tasks, positive))
        return refuse("initial_noise_per_task must be positive and finite");
    if (!positive(initial_outputscale))
        return refuse("initial_outputscale must be positive and finite");
    if (!all(initial_mean_per_task, num_tasks, finite))
        return refuse("initial_mean_per_task must be finite");
    if (!all(initial_cat_params, num_cat_params, finite))
        return refuse("initial_cat_params must be finite");

    const Settings settings{y,
                            n,
                            num_tasks,
                            num_params,
                            num_cat_params,
                            initial_params,
                            initial_noise_per_task,
                            initial_outputscale,
                            initial_mean_per_task,
                            initial_cat_params,
                            max_iter,
                            lr,
                            task_rank,
                            num_probes,
                            max_cg_iter,
                            max_tridiag_iter,
                            cg_tol,
                            precond_rank,
                            precond_method,
                            precond_rebuild_threshold,
                            use_cosine_lr,
                            early_stop_patience,
                            early_stop_tol,
                            verbose,
                            materialized_route,
                            progress_callback,
                            progress_interval,
                            has_callback};
    // The loop keeps the object's noise at 0; the caller gets its own back.
    ProviderNoiseRestore restore_noise(provider);
    MixedMultiOutputTrainer trainer(std::move(cat_state), std::move(ctx), settings);
    return trainer.run(std::move(provider));
}

}  // namespace norvane::kernels::jit::jit_multi_output_mixed
