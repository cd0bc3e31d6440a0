#include "kernels/jit/jit_multi_output_mixed.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "device/clock.h"
#include "kernels/bbmm_engine.h"
#include "kernels/jit/icm_training.h"
#include "kernels/jit/jit_categorical_params.h"
#include "kernels/jit/training_console.h"
#include "kernels/jit/training_control.h"
#include "kernels/jit/training_steps.h"
#include "kernels/kronecker_direct_provider.h"
#include "kernels/kronecker_gpu_kernels.h"
#include "kernels/training_utils.h"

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
using device::GpuContext;
using device::HostStagingBuffer;
using device::monotonic_ns;
using jit_multi_output::IcmRules;
using jit_multi_output::IcmBuildReference;
using jit_multi_output::IcmGradients;
using jit_multi_output::IcmSettings;
using jit_multi_output::IcmTraining;
using jit_training::write_console;
using kronecker_direct_provider::KroneckerDirectProvider;
using pivoted_cholesky::PivotedCholeskyPrecond;
using MixedKronecker = KroneckerDirectProvider<MixedKroneckerBaseProviderView>;

// What the mixed loop adds to the shared settings.
struct Settings {
    IcmSettings icm;
    std::int64_t C;           // categorical parameters
    const float* initial_cat;  // host, C raw values
    bool materialized;
};

// The mixed loop trains every slot; its Adam moments (the categorical ones
// too) and its W gradient sum are fused multiply-adds; its schedule is that of
// the loops over mixed inputs.
constexpr IcmRules kRules{nullptr, true, training_utils::MultiplyAdd::fused,
                          training_utils::MultiplyAdd::fused, jit_training::kMixedInputSchedule};

class MixedMultiOutputTrainer {
public:
    MixedMultiOutputTrainer(CategoricalCorrelationState state, GpuContext ctx, const Settings& s)
        : state_(std::move(state)), ctx_(ctx), s_(s),
          icm_(ctx, s.icm, kRules, s.materialized ? "materialized" : "matrix_free"), C_(s.C) {}

    Result<MixedMultiOutputJITResult> run(ErasedJITProvider provider) {
        NORVANE_TRY(setup(std::move(provider)));
        NORVANE_TRY(jit_training::run_iterations(cfg().max_iter,
                                                 [this](std::int64_t i) { return iterate(i); }));
        // A run that trained nothing is an error, not the initial values
        // reported as a result. Every finite evaluation is followed by its
        // Adam step.
        NORVANE_TRY(icm_.require_trained("train_multi_output_mixed", false, false));
        return finish();
    }

private:
    const IcmSettings& cfg() const { return s_.icm; }
    MixedKroneckerBaseProviderView& view() { return op_->base(); }
    ErasedJITProvider& generated() { return op_->base().base(); }
    std::span<const float> noise_span() const {
        return {noise_host_.data(), static_cast<std::size_t>(cfg().T)};
    }
    std::span<const float> cat_span() const {
        return {cat_host_.data(), static_cast<std::size_t>(C_)};
    }

    // ---- set-up --------------------------------------------------------------

    Status setup(ErasedJITProvider provider) {
        const auto Tz = static_cast<std::size_t>(cfg().T), Cz = static_cast<std::size_t>(C_);
        raw_cat_.assign(s_.initial_cat, s_.initial_cat + Cz);
        cat_m1_.assign(Cz, 0.0f);
        cat_m2_.assign(Cz, 0.0f);
        best_raw_cat_ = raw_cat_;
        NORVANE_TRY(icm_.setup());
        NORVANE_ASSIGN_OR_RETURN(cat_host_, ctx_.alloc_host<float>(std::max<std::size_t>(Cz, 1)));
        NORVANE_ASSIGN_OR_RETURN(noise_host_, ctx_.alloc_host<float>(Tz));
        NORVANE_TRY(ctx_.synchronize());
        icm_.use_initial_params();
        NORVANE_TRY(refresh_correlations());

        NORVANE_ASSIGN_OR_RETURN(
            auto view, MixedKroneckerBaseProviderView::create(std::move(provider), state_));
        NORVANE_TRY(view.base().update_params(icm_.params()));
        // The data kernel carries no noise; all of it lives in the operator.
        view.base().update_noise(0.0f);
        if (s_.materialized) NORVANE_TRY(view.materialize());

        icm_.constrained_noise(noise_host_.data());
        const float s = icm_.outputscale();
        NORVANE_ASSIGN_OR_RETURN(auto op, MixedKronecker::create(std::move(view), ctx_, cfg().T, s,
                                                                 icm_.task_cov().B(), noise_host_));
        op_.emplace(std::move(op));
        NORVANE_TRY(icm_.ensure_capacity(cfg().precond_rank));
        NORVANE_TRY(build_preconditioner(s));
        NORVANE_ASSIGN_OR_RETURN(
            auto cw, MixedCategoricalWorkspace::create(ctx_, icm_.rows(), cfg().T, cfg().num_probes,
                                                       C_, state_.total_matrix_size));
        cat_ws_.emplace(std::move(cw));
        return icm_.start_event(rank());
    }

    // Constrained categorical values of raw_cat_ into cat_host_ and the state's matrices.
    Status refresh_correlations() {
        if (C_ < 1) return {};
        for (std::int64_t p = 0; p < C_; ++p)
            cat_host_.data()[p] = cp::constrained_cat_param(state_, raw_cat_, p);
        return state_.update_correlation_matrices(cat_host_.data());
    }

    // Pivoted-Cholesky factor of the whole operator as it stands; records the
    // values it was built from.
    Status build_preconditioner(float s) {
        precond_.reset();
        NORVANE_ASSIGN_OR_RETURN(auto pc, jit_training::build_training_precond(
                                              *op_, cfg().precond_rank, cfg().precond_method,
                                              cfg().num_probes));
        precond_.emplace(std::move(pc));
        build_ref_.record(icm_.param_span(), cat_span(), s, noise_span(), icm_.task_matrix());
        return {};
    }

    // ---- one iteration ----------------------------------------------------------

    Result<bool> iterate(std::int64_t i) {
        const std::int64_t t_start = monotonic_ns();
        icm_.refresh_params();
        NORVANE_TRY(refresh_correlations());
        NORVANE_TRY(generated().update_params(icm_.params()));
        generated().update_noise(0.0f);
        if (s_.materialized) NORVANE_TRY(view().materialize());
        const float s = icm_.outputscale();
        icm_.constrained_noise(noise_host_.data());
        NORVANE_TRY(icm_.task_cov().update_B());
        NORVANE_TRY(op_->update_B(icm_.task_cov().B()));
        NORVANE_TRY(op_->update_noise(noise_host_));
        op_->set_outputscale(s);

        bool warm = false;
        if (i >= 1) {
            // A NaN threshold never rebuilds.
            if (build_ref_.change(icm_.param_span(), cat_span(), s, noise_span(),
                                  icm_.task_matrix()) > cfg().precond_rebuild_threshold) {
                NORVANE_TRY(build_preconditioner(s));
                icm_.count_rebuild();
            } else {
                warm = true;
            }
        }
        NORVANE_TRY(icm_.ensure_capacity(cfg().precond_rank));
        NORVANE_TRY(icm_.centre_targets());
        NORVANE_ASSIGN_OR_RETURN(
            auto r, combined_inv_quad_logdet::bbmm_with_precond(
                        *op_, *precond_, icm_.centred(), icm_.rows(), icm_.pool(),
                        cfg().num_probes, cfg().max_cg_iter, cfg().max_tridiag_iter, cfg().cg_tol,
                        i, warm, cfg().precond_rank > 0));
        const float nll = r.nll;
        icm_.record_evaluation(i, nll, r.cg_iterations, r.cg_converged);
        if (cfg().verbose && jit_training::iteration_line_due(i, cfg().max_iter))
            write_console(jit_training::mixed_multi_output_iteration_line(i, nll));

        NORVANE_TRY(icm_.download_alpha(r));
        if (icm_.take_snapshot_if_best(nll)) best_raw_cat_ = raw_cat_;

        NORVANE_ASSIGN_OR_RETURN(const IcmGradients g, icm_.gradients(view(), r, s, true));
        const float lr = icm_.lr(i);
        const std::int64_t tau = i + 1;
        if (C_ > 0) NORVANE_TRY(step_categorical(r, s, lr, tau));
        const float os_step = icm_.adam_pass(g, nll, lr, tau);

        // The early-stopping test comes before the iteration event: an
        // iteration that stops sends the "early_stop" event instead.
        const std::int64_t ns = monotonic_ns() - t_start;
        NORVANE_ASSIGN_OR_RETURN(const bool stop,
                                 icm_.stop_early(i, nll, r.cg_iterations, ns, rank()));
        if (stop) return true;
        if (icm_.events().iteration_due(i + 1))
            NORVANE_TRY(icm_.step_event("iteration", i, nll, r.cg_iterations, ns, rank()));
        icm_.apply_outputscale_step(os_step);
        return false;
    }

    // The categorical gradients of this evaluation, each parameter then taking
    // its Adam step.
    Status step_categorical(const UnifiedBBMMResult& r, float s, float lr, std::int64_t tau) {
        NORVANE_ASSIGN_OR_RETURN(
            const std::vector<float> g,
            categorical_nll_gradient(view(), state_, cat_host_.data(), raw_cat_,
                                     op_->task_matrix_device(), s, r, icm_.alpha_host(), icm_.n(),
                                     cfg().T, cfg().num_probes, *cat_ws_));
        training_utils::AdamPass pass(cat_m1_, cat_m2_, lr, tau, kRules.moments);
        for (std::int64_t p = 0; p < C_; ++p) pass.step(raw_cat_[p], g[p]);
        return {};
    }

    Result<MixedMultiOutputJITResult> finish() {
        const std::int64_t last_rank = rank();
        precond_.reset();
        op_.reset();
        MixedMultiOutputJITResult out;
        NORVANE_ASSIGN_OR_RETURN(static_cast<jit_multi_output::MultiOutputJITResult&>(out),
                                 icm_.finish(icm_.best().nll, last_rank));
        out.cat_params = best_raw_cat_;
        return out;
    }

    std::int64_t rank() const { return precond_ ? precond_->rank : 0; }

    CategoricalCorrelationState state_;  // outlives the view inside op_
    GpuContext ctx_;
    const Settings& s_;
    IcmTraining icm_;
    const std::int64_t C_;

    // Categorical values, unconstrained, their moments and their best.
    std::vector<float> raw_cat_, cat_m1_, cat_m2_, best_raw_cat_;

    std::optional<MixedKronecker> op_;
    std::optional<PivotedCholeskyPrecond> precond_;
    IcmBuildReference build_ref_;

    HostStagingBuffer<float> cat_host_, noise_host_;
    std::optional<MixedCategoricalWorkspace> cat_ws_;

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
    constexpr std::string_view kFunction = "train_multi_output_mixed";
    auto refuse = [&](const std::string& what) {
        return Status::error(std::string(kFunction) + ": " + what);
    };
    const IcmSettings icm{y, n, num_tasks, num_params, initial_params, initial_noise_per_task,
                          initial_outputscale, initial_mean_per_task, max_iter, lr, task_rank,
                          num_probes, max_cg_iter, max_tridiag_iter, cg_tol, precond_rank,
                          precond_method, precond_rebuild_threshold, use_cosine_lr,
                          early_stop_patience, early_stop_tol, verbose, progress_callback,
                          progress_interval, has_callback};
    NORVANE_TRY(jit_multi_output::check_icm_shape(kFunction, icm, provider.num_gradient_params()));
    if (n < 1) return refuse("n must be at least 1 (got " + std::to_string(n) + ")");
    if (n != provider.n() || n != cat_state.n)
        return refuse("n=" + std::to_string(n) + " does not match the provider's " +
                      std::to_string(provider.n()) + " or the categorical codes' " +
                      std::to_string(cat_state.n));
    if (num_cat_params != cat_state.total_cat_params)
        return refuse(std::to_string(num_cat_params) +
                      " categorical parameters given, the categorical_spec has " +
                      std::to_string(cat_state.total_cat_params));
    if (num_probes < 1)
        return refuse("num_probes must be at least 1 (got " + std::to_string(num_probes) + ")");
    if ((num_params > 0 && !initial_params) || !initial_noise_per_task || !initial_mean_per_task ||
        (num_cat_params > 0 && !initial_cat_params) || !y)
        return refuse("a parameter array is missing");
    std::int64_t nT = 0;
    if (__builtin_mul_overflow(n, num_tasks, &nT)) return refuse("n * num_tasks overflows");
    NORVANE_TRY(jit_multi_output::check_icm_start_values(kFunction, icm));
    for (std::int64_t p = 0; p < num_cat_params; ++p)
        if (!std::isfinite(initial_cat_params[p]))
            return refuse("initial_cat_params must be finite");

    const Settings settings{icm, num_cat_params, initial_cat_params, materialized_route};
    // The loop keeps the object's noise at 0; the caller's ProviderStateGuard
    // holds the noise to hand back.
    MixedMultiOutputTrainer trainer(std::move(cat_state), std::move(ctx), settings);
    return trainer.run(std::move(provider));
}

}  // namespace norvane::kernels::jit::jit_multi_output_mixed
