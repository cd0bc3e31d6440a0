#include "kernels/jit/icm_training.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "kernels/jit/argument_checks.h"
#include "kernels/jit/jit_multi_output_kernels.h"
#include "kernels/jit/training_console.h"
#include "kernels/utils.h"

namespace norvane::kernels::jit::jit_multi_output {

namespace {

Status refuse(std::string_view function, const std::string& what) {
    return Status::error(std::string(function) + ": " + what);
}

bool all_positive(const float* v, std::int64_t count) {
    return std::all_of(v, v + count, [](float x) { return std::isfinite(x) && x > 0.0f; });
}

bool all_finite(const float* v, std::int64_t count) {
    return std::all_of(v, v + count, [](float x) { return std::isfinite(x); });
}

}  // namespace

Status check_icm_shape(std::string_view function, const IcmSettings& s,
                       std::int64_t provider_params) {
    if (s.T < 1)
        return refuse(function, "num_tasks must be at least 1 (got " + std::to_string(s.T) + ")");
    if (s.task_rank > s.T)
        return refuse(function, "task_rank=" + std::to_string(s.task_rank) +
                                    " exceeds num_tasks=" + std::to_string(s.T));
    if (s.P != provider_params)
        return refuse(function, "num_params=" + std::to_string(s.P) +
                                    " does not match the provider's " +
                                    std::to_string(provider_params));
    return {};
}

Status check_icm_start_values(std::string_view function, const IcmSettings& s) {
    // Values whose raw form would be NaN or infinite from the start.
    if (!all_positive(s.initial_params, s.P))
        return refuse(function, "initial_params must be positive and finite");
    if (!all_positive(s.initial_noise, s.T))
        return refuse(function, "initial_noise_per_task must be positive and finite");
    if (!all_positive(&s.initial_outputscale, 1))
        return refuse(function, "initial_outputscale must be positive and finite");
    if (!all_finite(s.initial_mean, s.T))
        return refuse(function, "initial_mean_per_task must be finite");
    return {};
}

void IcmBuildReference::record(std::span<const float> params_now, std::span<const float> cat_now,
                               float s, std::span<const float> noise_now,
                               std::span<const float> B_now) {
    params.assign(params_now.begin(), params_now.end());
    cat.assign(cat_now.begin(), cat_now.end());
    outputscale = s;
    noise.assign(noise_now.begin(), noise_now.end());
    B.assign(B_now.begin(), B_now.end());
}

float IcmBuildReference::change(std::span<const float> params_now, std::span<const float> cat_now,
                                float s, std::span<const float> noise_now,
                                std::span<const float> B_now) const {
    float max_rel = 0.0f;
    auto fold = [&](float x, float x0) {
        const float rel = std::fabs(x - x0) / (std::fabs(x0) + 1e-8f);
        if (rel > max_rel) max_rel = rel;  // a NaN rel changes nothing
    };
    auto fold_all = [&](std::span<const float> now, const std::vector<float>& then) {
        for (std::size_t k = 0; k < now.size(); ++k) fold(now[k], then[k]);
    };
    fold_all(params_now, params);
    fold_all(cat_now, cat);
    fold(s, outputscale);
    fold_all(noise_now, noise);
    fold_all(B_now, B);
    return max_rel;
}

IcmTraining::IcmTraining(device::GpuContext ctx, const IcmSettings& s, const IcmRules& rules,
                         std::string_view route)
    : ctx_(std::move(ctx)), s_(s), rules_(rules), T_(s.T), n_(s.n), N_(s.n * s.T), P_(s.P),
      R_(s.task_rank < 0 ? s.T : s.task_rank), schedule_(s.lr, s.max_iter, rules.schedule),
      early_stopping_(s.early_stop_tol > 0.0f, s.early_stop_patience, s.early_stop_tol),
      events_(s.progress_callback, s.has_callback, "multi_output_icm", route, s.max_iter,
              s.progress_interval) {}

Status IcmTraining::setup() {
    const auto Pz = static_cast<std::size_t>(P_), Tz = static_cast<std::size_t>(T_),
               Nz = static_cast<std::size_t>(std::max<std::int64_t>(N_, 0));
    std::transform(s_.initial_params, s_.initial_params + P_, std::back_inserter(raw_params_),
                   utils::inv_softplus);
    std::transform(s_.initial_noise, s_.initial_noise + T_, std::back_inserter(raw_noise_),
                   utils::inv_softplus);
    raw_outputscale_ = utils::inv_softplus(s_.initial_outputscale);
    means_.assign(s_.initial_mean, s_.initial_mean + T_);
    m1_.assign(Pz + 1 + Tz * static_cast<std::size_t>(R_ + 3), 0.0f);
    m2_.assign(m1_.size(), 0.0f);

    NORVANE_ASSIGN_OR_RETURN(auto tc, task_covariance::TaskCovariance::create(ctx_, T_, R_, 42));
    task_cov_.emplace(std::move(tc));
    NORVANE_TRY(task_cov_->update_B());

    best_.raw_params = raw_params_;
    best_.raw_noise = raw_noise_;
    best_.means = means_;
    best_.raw_outputscale = raw_outputscale_;
    const std::span<const float> B = task_matrix();
    best_.B.assign(B.begin(), B.end());
    best_.alpha.assign(Nz, 0.0f);

    NORVANE_ASSIGN_OR_RETURN(params_host_, ctx_.alloc_host<float>(std::max<std::size_t>(Pz, 1)));
    NORVANE_ASSIGN_OR_RETURN(means_host_, ctx_.alloc_host<float>(Tz));
    NORVANE_ASSIGN_OR_RETURN(means_dev_, ctx_.alloc<float>(Tz));
    NORVANE_ASSIGN_OR_RETURN(centred_, ctx_.alloc<float>(Nz));
    NORVANE_ASSIGN_OR_RETURN(alpha_host_, ctx_.alloc_host<float>(std::max<std::size_t>(Nz, 1)));
    NORVANE_ASSIGN_OR_RETURN(auto ws, IcmGradientWorkspace::create(ctx_, n_, T_, s_.num_probes));
    grad_ws_.emplace(std::move(ws));
    NORVANE_ASSIGN_OR_RETURN(auto pool, CGBufferPool::create(ctx_, N_, s_.num_probes + 1,
                                                             s_.num_probes, s_.max_tridiag_iter));
    pool_.emplace(std::move(pool));
    refresh_params();
    return {};
}

Status IcmTraining::centre_targets() {
    std::copy(means_.begin(), means_.end(), means_host_.data());
    NORVANE_TRY(ctx_.copy_to_device(means_dev_.data(), means_host_.data(), means_.size()));
    return launch_subtract_task_means(ctx_, centred_.data(), s_.y, means_dev_.data(), n_, T_);
}

void IcmTraining::record_evaluation(std::int64_t i, float nll, std::int64_t cg_iterations,
                                    bool met_tol) {
    if (std::isfinite(nll)) any_finite_ = true;
    nll_history_.push_back(nll);
    cg_history_.push_back(cg_iterations);
    if (!met_tol) ++cg_short_solves_;
    iterations_ = i + 1;
}

Status IcmTraining::download_alpha(const UnifiedBBMMResult& r) {
    NORVANE_TRY(
        ctx_.copy_to_host(alpha_host_.data(), r.alpha.data(), static_cast<std::size_t>(N_)));
    return ctx_.synchronize();
}

bool IcmTraining::take_snapshot_if_best(float nll) {
    // Only a finite likelihood can become the best state.
    if (!(std::isfinite(nll) && best_.nll > nll)) return false;
    overwrite_snapshot();
    best_.nll = nll;
    best_.improved = true;
    return true;
}

void IcmTraining::overwrite_snapshot() {
    best_.raw_params = raw_params_;
    best_.raw_noise = raw_noise_;
    best_.means = means_;
    const std::span<const float> B = task_matrix();
    best_.B.assign(B.begin(), B.end());
    best_.alpha.assign(alpha_host_.data(), alpha_host_.data() + N_);
    best_.raw_outputscale = raw_outputscale_;
}

float IcmTraining::adam_pass(const IcmGradients& g, float nll, float lr, std::int64_t t) {
    if (std::isfinite(nll)) accepted_ = true;
    training_utils::AdamPass pass(m1_, m2_, lr, t, rules_.moments);
    for (std::int64_t p = 0; p < P_; ++p) {
        if (rules_.trainable_mask && rules_.trainable_mask[p] != 1)
            pass.skip();
        else
            pass.step(raw_params_[p], g.kernel[p]);
    }
    const float outputscale_decrement = pass.decrement(g.outputscale);
    for (std::int64_t a = 0; a < T_; ++a) {
        if (rules_.learn_noise)
            pass.step(raw_noise_[a], g.noise[a]);
        else
            pass.skip();
    }
    float* W = task_cov_->W();
    const bool fused = rules_.w_sum == training_utils::MultiplyAdd::fused;
    for (std::int64_t a = 0; a < T_; ++a)
        for (std::int64_t l = 0; l < R_; ++l) {
            // From W as it stands: rows before a already stepped in this pass.
            float gw = 0.0f;
            for (std::int64_t b = 0; b < T_; ++b)
                gw = fused ? std::fma(g.task[a * T_ + b], W[b * R_ + l], gw)
                           : gw + g.task[a * T_ + b] * W[b * R_ + l];
            pass.step(W[a * R_ + l], gw + gw);
        }
    float* v = task_cov_->raw_diag();
    for (std::int64_t a = 0; a < T_; ++a)
        pass.step(v[a], g.task[a * T_ + a] * softplus_slope(v[a]));
    for (std::int64_t a = 0; a < T_; ++a) pass.step(means_[a], g.mean[a]);
    return outputscale_decrement;
}

Status IcmTraining::require_trained(std::string_view function, bool cg_cap_hit,
                                    bool after_rebuild) const {
    // max_iter <= 0 asks for no training at all.
    if (s_.max_iter < 1) return {};
    const auto outcome = argument_checks::training_outcome(any_finite_, accepted_);
    if (outcome == argument_checks::TrainingOutcome::trained) return {};
    std::string hint;
    if (!any_finite_)
        hint = "the likelihood was not finite in any of the " + std::to_string(iterations_) +
               " iterations: check the scale of train_targets and the initial values";
    if (cg_cap_hit) {
        if (!hint.empty()) hint += "; ";
        hint += "CG reached its cap of " + std::to_string(s_.max_cg_iter) + " steps in iteration " +
                std::to_string(iterations_) +
                (after_rebuild ? " (also after a preconditioner rebuild)" : "") +
                ", which ends the run: raise max_cg_iter or cg_tol";
    }
    return argument_checks::untrained_run(outcome, function, hint);
}

Result<bool> IcmTraining::stop_early(std::int64_t i, float nll, std::int64_t cg_iter,
                                     std::int64_t iter_ns, std::int64_t rank) {
    if (!early_stopping_.record(nll)) return false;
    if (s_.verbose) jit_training::write_console(jit_training::multi_output_early_stop_line(i + 1));
    NORVANE_TRY(step_event("early_stop", i, nll, cg_iter, iter_ns, rank));
    converged_ = true;
    return true;
}

Result<MultiOutputJITResult> IcmTraining::finish(float final_nll, std::int64_t rank) {
    std::vector<float> params, noise;
    for (float raw : best_.raw_params) params.push_back(utils::softplus(raw));
    for (float raw : best_.raw_noise) noise.push_back(utils::softplus(raw));
    MultiOutputJITResult out{
        std::move(params), P_, utils::softplus(best_.raw_outputscale), std::move(noise), best_.B,
        best_.means, best_.alpha, std::move(nll_history_), std::move(cg_history_),
        std::move(iter_times_), final_nll, iterations_, converged_, T_, R_, n_, rebuild_count_};
    out.cg_short_solves = cg_short_solves_;
    NORVANE_TRY(events_.emit("complete", iterations_, final_nll, final_nll, -1, -1,
                             out.noise_per_task[0], out.mean_per_task[0], rank, rebuild_count_,
                             converged_));
    return out;
}

}  // namespace norvane::kernels::jit::jit_multi_output
