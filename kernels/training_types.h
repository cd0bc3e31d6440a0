// Records of a host-side training call: the Adam optimiser state and the
// result of single-output training.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "device/buffer.h"

namespace norvane::kernels::training_types {

// Adam state of one training call. `m` and `v` hold one moment per updated raw
// value (at least `n` entries); `mean_m` / `mean_v` are the moments of the
// constant mean, advanced by the training loop itself. `t` counts the steps
// taken (0 before the first).
struct AdamStateGeneric {
    std::vector<float> m;
    std::vector<float> v;
    float mean_m = 0.0f;
    float mean_v = 0.0f;
    std::int64_t t = 0;
    std::int64_t n = 0;

    AdamStateGeneric() = default;
    // Zero moments for `num_values` raw values, t = 0.
    explicit AdamStateGeneric(std::int64_t num_values)
        : m(static_cast<std::size_t>(num_values > 0 ? num_values : 0), 0.0f),
          v(static_cast<std::size_t>(num_values > 0 ? num_values : 0), 0.0f),
          n(num_values) {}
};

// Outcome of one single-output training call, read field by field by the
// `train` binding. Times are in nanoseconds.
struct TrainingResultGeneric {
    std::vector<float> params;  // final hyperparameters; the first num_params are reported
    float noise = 0.0f;
    float mean = 0.0f;
    float final_nll = 1e30f;  // 1e30 when no iteration ran
    std::int64_t iterations = 0;
    bool converged = false;
    device::HostStagingBuffer<float> reserved_buffer;  // one element; read by nobody
    std::int64_t reserved_count = 0;
    std::int64_t num_points = 0;
    std::int64_t num_params = 0;
    device::HostStagingBuffer<float> cached_alpha;  // n representer weights of the best iteration
    bool has_cached_alpha = false;
    std::vector<std::int64_t> iter_times_ns;
    std::vector<float> nll_history;
    std::vector<std::int64_t> cg_iterations_history;
    // Likelihood solves that ended above cg_tol (their residual at the
    // last step above it), whatever their step count.
    std::int64_t cg_short_solves = 0;
    std::int64_t precond_build_count = 0;
    std::int64_t precond_build_total_ns = 0;
    std::vector<std::int64_t> precond_rank_history;
    std::vector<std::int64_t> precond_rebuild_steps;
    std::vector<float> learned_noise_function_params;  // empty unless the noise model has some

    TrainingResultGeneric() = default;

    // Arguments in field order; lists and buffers are moved in.
    TrainingResultGeneric(std::vector<float> params_, float noise_, float mean_, float final_nll_,
                          std::int64_t iterations_, bool converged_,
                          device::HostStagingBuffer<float> reserved_buffer_,
                          std::int64_t reserved_count_, std::int64_t num_points_,
                          std::int64_t num_params_, device::HostStagingBuffer<float> cached_alpha_,
                          bool has_cached_alpha_, std::vector<std::int64_t> iter_times_ns_,
                          std::vector<float> nll_history_,
                          std::vector<std::int64_t> cg_iterations_history_,
                          std::int64_t precond_build_count_, std::int64_t precond_build_total_ns_,
                          std::vector<std::int64_t> precond_rank_history_,
                          std::vector<std::int64_t> precond_rebuild_steps_,
                          std::vector<float> learned_noise_function_params_)
        : params(std::move(params_)),
          noise(noise_),
          mean(mean_),
          final_nll(final_nll_),
          iterations(iterations_),
          converged(converged_),
          reserved_buffer(std::move(reserved_buffer_)),
          reserved_count(reserved_count_),
          num_points(num_points_),
          num_params(num_params_),
          cached_alpha(std::move(cached_alpha_)),
          has_cached_alpha(has_cached_alpha_),
          iter_times_ns(std::move(iter_times_ns_)),
          nll_history(std::move(nll_history_)),
          cg_iterations_history(std::move(cg_iterations_history_)),
          precond_build_count(precond_build_count_),
          precond_build_total_ns(precond_build_total_ns_),
          precond_rank_history(std::move(precond_rank_history_)),
          precond_rebuild_steps(std::move(precond_rebuild_steps_)),
          learned_noise_function_params(std::move(learned_noise_function_params_)) {}
};

}  // namespace norvane::kernels::training_types
