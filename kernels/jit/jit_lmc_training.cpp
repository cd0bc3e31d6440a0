// train_lmc_jit: the LMC trainer over generated latents (its rules: NaN
// recovery with the acceptance rule, the smoothed-change early stop, a silent
// rebuild at the first iteration, frozen parameters) on the shared loop of
// lmc_training.h, and the preconditioner helpers both LMC trainers use.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kernels/cg_solver.h"
#include "kernels/jit/jit_lmc.h"
#include "kernels/jit/lmc_training.h"
#include "kernels/jit/training_console.h"
#include "kernels/lmc_preconditioner.h"
#include "kernels/pivoted_cholesky.h"

namespace norvane::kernels::jit::jit_lmc {
namespace {

using device::GpuBuffer;
using device::GpuContext;
using lmc_preconditioner::LMCPreconditioner;
using pivoted_cholesky::PivotedCholeskyPrecond;

// The latents are generated covariances; kernel parameters may be frozen.
struct PlainLmc {
    using Latent = ErasedJITProvider;
    using Output = LMCJITResult;
    static constexpr LmcRules rules{
        .on_nan = LmcRules::OnNan::recover,
        .early_stop = LmcRules::EarlyStop::smoothed_change,
        .rebuild_test = LmcRules::RebuildTest::largest_change,
        .rebuild_at_first_iteration = true,
        .first_build_from_start_values = false,
        .fixed_noise_in_preconditioner = true,
        .pool_per_parameter_gradients = true,
        .leave_best_in_latents = true,
        .iteration_line = jit_training::lmc_iteration_line,
        .rebuild_line = [](std::int64_t i, float) { return jit_training::lmc_rebuild_line(i); },
    };

    ErasedJITProvider* latents;

    // A task matrix that stays indefinite keeps the factor of the second try.
    static Status factor_task_matrix(float* A, float* C, std::int64_t T, std::int64_t) {
        factor_with_jitter(A, C, T);
        return {};
    }
    Status setup(GpuContext&, LmcRawState&) { return {}; }
    Status load(std::int64_t r, const float* params, const LmcRawState&) {
        NORVANE_TRY(latents[r].update_params(params));
        latents[r].update_noise(0.0f);
        return {};
    }
    Result<ErasedJITProvider> factor_source(std::int64_t r) const {
        ErasedJITProvider copy = latents[r].clone();
        copy.update_noise(0.0f);
        return copy;
    }
    std::vector<float> categorical_values(const LmcRawState&) const { return {}; }
    Status categorical_step(LMCGradientAdapter<Latent>&, const UnifiedBBMMResult&, const float*,
                            LmcRawState&, std::int64_t, float) {
        return {};
    }
    void report(LMCJITResult&, const LmcRawState&) const {}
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
    NORVANE_TRY(check_lmc_counts("train_lmc", num_latents, num_tasks, n, settings, ctx,
                                 providers && train_targets && initial_params_per_latent &&
                                     num_params_per_latent && trainable_masks_per_latent &&
                                     initial_noise_per_task && initial_mean_per_task &&
                                     (!use_fixed_noise || observation_noise)));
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

    const LmcInputs in{train_targets, n, num_tasks, num_latents, initial_params_per_latent,
                       num_params_per_latent, trainable_masks_per_latent, initial_noise_per_task,
                       observation_noise, use_fixed_noise, initial_mean_per_task};
    // The loop keeps every provider's noise at 0; what a failed call puts back
    // is recorded by the caller's ProviderStateGuard.
    PlainLmc family{providers};
    LmcTraining<PlainLmc> training(family, in, std::move(ctx), settings, settings.early_stop_tol,
                                  "unknown");
    return training.run();
}

}  // namespace norvane::kernels::jit::jit_lmc
