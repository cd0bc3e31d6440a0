// Learned observation-noise models of single-output training: a free value per
// point (mode 2), one value per group of points (mode 3), or a softplus of a
// linear function of the inputs (mode 4). The raw parameters live on the device;
// transform kernels write the per-point noise straight into the provider's noise
// storage, gradient kernels turn the likelihood's solution blocks into the
// gradient of the per-point NLL, and a device Adam step updates them in place.
#pragma once

#include <cstdint>
#include <vector>

#include "device/context.h"

namespace norvane::kernels::jit::jit_training {

using device::GpuBuffer;
using device::GpuContext;
using device::HostStagingBuffer;

// Noise-mode codes of a provider's get_noise_mode that the loop learns.
inline constexpr std::int64_t kNoiseModeLearnedVector = 2;
inline constexpr std::int64_t kNoiseModeLearnedGrouped = 3;
inline constexpr std::int64_t kNoiseModeLearnedInputDependent = 4;

// Launchers of the noise kernels. They only enqueue; nothing is synchronised.
// Pointers are device f32 arrays unless said otherwise; the 1-D kernels run
// blocks of 256 threads over ceil(count / 256) blocks, the grouped and
// input-dependent gradients one single-thread block per output.

// noise[i] = noise_floor + softplus(raw[i]), i < n.
Status launch_vector_noise_transform(GpuContext& ctx, float* noise, const float* raw,
                                     std::int64_t n, float noise_floor);
// noise[i] = noise_floor + softplus(raw[g_i]) where 0 <= g_i < num_groups;
// points with another id keep their value. group_ids: n int32.
Status launch_grouped_noise_transform(GpuContext& ctx, float* noise, const float* raw,
                                      const std::int32_t* group_ids, std::int64_t n,
                                      std::int64_t num_groups, float noise_floor);
// noise[i] = noise_floor + softplus(w[0] + sum_d w[1+d] x[i*dim+d]); x: n x dim row-major.
Status launch_noise_function_transform(GpuContext& ctx, float* noise, const float* x,
                                       const float* w, std::int64_t n, std::int64_t dim,
                                       float noise_floor);

// Blocks shared by the gradients: alpha (n), probe_solutions and right_factors
// (n x num_probes column-major, probe k at k*n).
struct NoiseGradientInputs {
    const float* alpha = nullptr;
    const float* probe_solutions = nullptr;
    const float* right_factors = nullptr;
    std::int64_t n = 0;
    std::int64_t num_probes = 0;
};

struct NoisePenalty {
    float noise_floor = 0.0f;
    float regularization = 0.0f;         // lambda; <= 0 or NaN disables every penalty
    float regularization_target = 0.0f;  // tau; raised to noise_floor when below it
};

Status launch_vector_noise_gradient(GpuContext& ctx, float* grad_raw, const NoiseGradientInputs& in,
                                    const float* raw, const NoisePenalty& pen);
Status launch_grouped_noise_gradient(GpuContext& ctx, float* grad_raw,
                                     const NoiseGradientInputs& in, const float* raw,
                                     const std::int32_t* group_ids, std::int64_t num_groups,
                                     const NoisePenalty& pen);
Status launch_noise_function_gradient(GpuContext& ctx, float* grad_w, const NoiseGradientInputs& in,
                                      const float* x, const float* w, std::int64_t dim,
                                      const NoisePenalty& pen);

// In-place Adam over `count` raw values; gradients that are NaN or above 1e6
// in magnitude count as 0; raw values are not clamped.
struct DeviceAdamStep {
    float lr = 0.0f;
    float beta1 = 0.9f;
    float beta2 = 0.999f;
    float beta1_power = 1.0f;  // beta1^t
    float beta2_power = 1.0f;  // beta2^t
    float eps = 1e-8f;
};
Status launch_adam_step(GpuContext& ctx, float* raw, float* m, float* v, const float* grad,
                        std::int64_t count, const DeviceAdamStep& step);

enum class NoiseModelKind { none, vector, grouped, input_dependent };

// What a model needs besides its buffers. x, group_ids and the noise storage
// belong to the provider and must outlive the model.
struct NoiseModelSetup {
    std::int64_t n = 0;
    std::int64_t dim = 0;
    std::int64_t num_groups = 0;
    const float* x = nullptr;                 // n x dim row-major (mode 4)
    const std::int32_t* group_ids = nullptr;  // n int32 (mode 3)
    NoisePenalty penalty;
};

// The learned noise state of one training call: the eight buffers of Q floats
// (raw, gradient and both moments on the device; initial, best raw and best
// moments in host staging memory) plus the model's description.
class LearnedNoiseModel {
public:
    LearnedNoiseModel() = default;

    // The three answers of the provider's get_noise_mode (==2, ==3, ==4).
    // Buffers are created in every mode (Q = n when no model is learned).
    // Mode 4 with dim <= 0, and mode 3 without group ids, fail before any
    // buffer exists.
    static Result<LearnedNoiseModel> create(GpuContext ctx, bool is_vector, bool is_grouped,
                                            bool is_input_dependent, const NoiseModelSetup& setup);

    NoiseModelKind kind() const { return kind_; }
    bool active() const { return kind_ != NoiseModelKind::none; }
    std::int64_t num_raw() const { return q_; }

    // Initial raw values r0 (mode 4: intercept r0, slopes 0), zero moments,
    // and, for an active model, the first transform into `noise_storage`
    // followed by a synchronisation.
    Status initialise(float r0, float* noise_storage);

    // Enqueues the active model's transform (nothing when inactive).
    Status transform(float* noise_storage);

    // Gradient kernel, device Adam with the iteration's rate and step count t,
    // then a synchronisation (active model only).
    Status gradient_step(const NoiseGradientInputs& in, float lr, std::int64_t t);

    // Enqueues the copies raw, m, v -> their best host copies; they complete at
    // the caller's next synchronisation.
    Status snapshot();

    // Best copies -> raw, m, v, transform, synchronise (NaN recovery).
    Status restore_best(float* noise_storage);

    // Best raw -> raw, transform, synchronise; in mode 4 also downloads the
    // dim + 1 coefficients (w[0] first). Empty for the other models.
    Result<std::vector<float>> finish(float* noise_storage);

private:
    GpuContext ctx_;
    NoiseModelKind kind_ = NoiseModelKind::none;
    NoiseModelSetup setup_;
    std::int64_t q_ = 0;
    GpuBuffer<float> raw_, grad_, adam_m_, adam_v_;
    HostStagingBuffer<float> raw_init_, raw_best_, adam_m_best_, adam_v_best_;
};

}  // namespace norvane::kernels::jit::jit_training
