// train_lmc_mixed_jit: the LMC trainer over mixed latents (its rules: the
// NaN stop, the stalled-best early stop, the rebuild test over categorical
// values and task matrices too, and its categorical parameter group) on the
// shared loop of lmc_training.h.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernels/jit/jit_categorical_params.h"
#include "kernels/jit/jit_lmc_mixed.h"
#include "kernels/jit/lmc_training.h"
#include "kernels/jit/training_console.h"
#include "kernels/native_numerics.h"
#include "kernels/training_utils.h"

namespace norvane::kernels::jit::jit_lmc_mixed {
namespace {

namespace cp = jit_categorical_params;
using device::GpuContext;
using jit_lmc::LmcRawState;
using jit_lmc::LmcRules;
using jit_multi_output_mixed::MixedCategoricalWorkspace;

// The latents are mixed views, each with its categorical state; the
// categorical values are a seventh parameter group with moments of its own.
struct MixedLmc {
    using Latent = MixedKroneckerBaseProviderView;
    using Output = LMCMixedJITResult;
    static constexpr LmcRules rules{
        .on_nan = LmcRules::OnNan::stop,
        .early_stop = LmcRules::EarlyStop::stalled_best,
        .rebuild_test = LmcRules::RebuildTest::first_exceedance,
        .rebuild_at_first_iteration = false,
        .first_build_from_start_values = true,
        .fixed_noise_in_preconditioner = false,
        .pool_per_parameter_gradients = false,
        .leave_best_in_latents = false,
        .iteration_line = jit_training::mixed_lmc_iteration_line,
        .rebuild_line = jit_training::mixed_lmc_rebuild_line,
    };

    MixedKroneckerBaseProviderView* latents;
    CategoricalCorrelationState* states;
    const float* const* initial_cat;
    const std::int64_t* num_cat;
    std::int64_t R, T, n, num_probes;
    bool materialized;

    std::vector<std::vector<float>> cat_m{}, cat_v{};  // the group's Adam moments, per latent
    device::HostStagingBuffer<float> cat_staging{};
    std::optional<MixedCategoricalWorkspace> cat_ws{};

    static Status factor_task_matrix(float* A, float* C, std::int64_t T, std::int64_t r) {
        return _factor_task_matrix(A, C, T, r);
    }

    Status setup(GpuContext& ctx, LmcRawState& raw) {
        std::int64_t max_c = 1, max_s = 1;
        raw.cat.resize(static_cast<std::size_t>(R));
        for (std::int64_t r = 0; r < R; ++r) {
            raw.cat[r].assign(initial_cat[r], initial_cat[r] + num_cat[r]);
            cat_m.emplace_back(static_cast<std::size_t>(num_cat[r]), 0.0f);
            cat_v.emplace_back(static_cast<std::size_t>(num_cat[r]), 0.0f);
            max_c = std::max(max_c, num_cat[r]);
            max_s = std::max(max_s, states[r].total_matrix_size);
        }
        NORVANE_ASSIGN_OR_RETURN(cat_staging, ctx.alloc_host<float>(static_cast<std::size_t>(max_c)));
        NORVANE_ASSIGN_OR_RETURN(auto ws, MixedCategoricalWorkspace::create(ctx, n * T, T, num_probes,
                                                                            max_c, max_s));
        cat_ws.emplace(std::move(ws));
        return {};
    }

    // Kernel parameters (noise 0), correlation matrices and, on the
    // materialized route, the dense kernel of latent r.
    Status load(std::int64_t r, const float* params, const LmcRawState& raw) {
        MixedKroneckerBaseProviderView& v = latents[r];
        NORVANE_TRY(v.base().update_params(params));
        v.base().update_noise(0.0f);
        // Every state with variables, also one whose variables have no
        // parameters (one level of "ehh" or "hh": the matrix [[1]]).
        if (states[r].num_cat_vars > 0) {
            for (std::int64_t j = 0; j < num_cat[r]; ++j)
                cat_staging.data()[j] = cp::constrained_cat_param(states[r], raw.cat[r], j);
            NORVANE_TRY(states[r].update_correlation_matrices(cat_staging.data()));
        }
        if (materialized) NORVANE_TRY(v.materialize());
        return {};
    }

    Result<MixedKroneckerBaseProviderView> factor_source(std::int64_t r) const {
        NORVANE_ASSIGN_OR_RETURN(auto copy, MixedKroneckerBaseProviderView::create(
                                                latents[r].base().clone(), states[r]));
        copy.base().update_noise(0.0f);
        if (materialized) NORVANE_TRY(copy.materialize());
        return copy;
    }

    std::vector<std::vector<float>> constrained(const LmcRawState& raw) const {
        std::vector<std::vector<float>> out(static_cast<std::size_t>(R));
        for (std::int64_t r = 0; r < R; ++r)
            for (std::int64_t j = 0; j < num_cat[r]; ++j)
                out[r].push_back(cp::constrained_cat_param(states[r], raw.cat[r], j));
        return out;
    }
    std::vector<float> categorical_values(const LmcRawState& raw) const {
        std::vector<float> flat;
        for (const auto& latent : constrained(raw)) flat.insert(flat.end(), latent.begin(), latent.end());
        return flat;
    }

    // The engine's trace estimator and per-observation scaling; each
    // gradient is clamped, then carried to the raw value.
    Status categorical_step(JITLMCMixedGradientAdapter& op, const UnifiedBBMMResult& result,
                            const float* alpha_host, LmcRawState& raw, std::int64_t step, float lr) {
        const std::int64_t TT = T * T;
        for (std::int64_t r = 0; r < R; ++r) {
            const std::int64_t C = num_cat[r];
            if (C < 1) continue;
            for (std::int64_t j = 0; j < C; ++j)
                cat_staging.data()[j] = cp::constrained_cat_param(states[r], raw.cat[r], j);
            NORVANE_ASSIGN_OR_RETURN(
                auto g, latent_categorical_gradient(latents[r], states[r], cat_staging.data(),
                                                    raw.cat[r], op.task_matrices_device() + r * TT,
                                                    result, alpha_host, n, T, num_probes, *cat_ws,
                                                    false));
            training_utils::AdamPass adam(cat_m[r], cat_v[r], lr, step,
                                          training_utils::MultiplyAdd::fused);
            for (std::int64_t j = 0; j < C; ++j) {
                const float chain = cp::cat_chain_derivative_for_param(states[r], raw.cat[r], j);
                adam.step(raw.cat[r][j], jit_lmc::lmc_clamp(g[j]) * chain);
            }
        }
        return {};
    }

    void report(LMCMixedJITResult& out, const LmcRawState& best) const {
        out.cat_params_per_latent = constrained(best);
    }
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
    NORVANE_TRY(jit_lmc::check_lmc_counts(
        "train_lmc_mixed", num_latents, num_tasks, n, settings, ctx,
        views && states && train_targets && initial_params_per_latent && num_params_per_latent &&
            initial_cat_params_per_latent && num_cat_params_per_latent && initial_noise_per_task &&
            initial_mean_per_task && (!use_fixed_noise || observation_noise)));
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

    const jit_lmc::LmcInputs in{train_targets, n, num_tasks, num_latents,
                                initial_params_per_latent, num_params_per_latent, nullptr,
                                initial_noise_per_task, observation_noise, use_fixed_noise,
                                initial_mean_per_task};
    MixedLmc family{.latents = views,
                    .states = states,
                    .initial_cat = initial_cat_params_per_latent,
                    .num_cat = num_cat_params_per_latent,
                    .R = num_latents,
                    .T = num_tasks,
                    .n = n,
                    .num_probes = settings.num_probes,
                    .materialized = settings.materialized};
    jit_lmc::LmcTraining<MixedLmc> training(family, in, std::move(ctx), settings, 0.0f,
                                            settings.materialized ? "materialized" : "matrix_free");
    return training.run();
}

}  // namespace norvane::kernels::jit::jit_lmc_mixed
