#include "kernels/jit/noise_models.h"

#include <algorithm>
#include <cmath>

#include "device/grid.h"
#include "device/kernel.h"
#include "kernels/cg_solver.h"
#include "kernels/kernel_args.h"
#include "kernels/launch_util.h"
#include "kernels/jit/training_control.h"

namespace norvane::kernels::jit::jit_training {

using device::KernelEntry;
using device::KernelModule;
using device::LaunchShape;
using kernels::detail::arg;

namespace {

// ---------------------------------------------------------------------------
// Device arithmetic. The device evaluates exponentials and logarithms with its
// approximate base-2 instructions: e^x as 2^(x log2 e), ln x as log2(x) ln 2.

inline float fast_exp(float x) { return std::exp2(x * 1.44269504f); }
inline float fast_log(float x) { return std::log2(x) * 0.693147181f; }

inline float device_softplus(float r) {
    if (r > 20.0f) return r;
    if (r < -20.0f) return fast_exp(r);
    return fast_log(1.0f + fast_exp(r));
}

inline float device_sigmoid(float r) {
    if (r > 20.0f) return 1.0f;
    if (r < -20.0f) return fast_exp(r);
    return 1.0f / (1.0f + fast_exp(-r));
}

// Per-point derivative of the per-point NLL with respect to noise_i:
// s_i = 0.5 (d_i / T - alpha_i^2) / n, d_i = sum_k solutions[k n + i] factors[k n + i].
inline float point_noise_derivative(const float* alpha, const float* sol, const float* fac,
                                    std::int64_t n, std::int64_t num_probes, std::int64_t i) {
    float d = 0.0f;
    for (std::int64_t k = 0; k < num_probes; ++k) d = std::fma(sol[k * n + i], fac[k * n + i], d);
    const float a = alpha[i];
    const float inner = std::fma(-a, a, d / static_cast<float>(num_probes));
    return 0.5f * inner / static_cast<float>(n);
}

// lambda ln(noise / tau) / (noise D): derivative of (lambda / 2D) ln^2(noise / tau).
inline float log_penalty(float noise, float lambda, float tau, float denom) {
    return lambda * fast_log(noise / tau) / (noise * denom);
}

inline float effective_target(float target, float floor) { return target < floor ? floor : target; }

// Calls body(b) for every block b < min(grid.x, bound); thread 0 of each block
// does the work, one output per block.
template <class Body>
void for_each_block(const LaunchShape& s, std::int64_t bound, Body&& body) {
    const std::int64_t end = std::min(s.grid.x, bound);
#pragma omp parallel for schedule(dynamic, 1) if (end > 1)
    for (std::int64_t b = 0; b < end; ++b) body(b);
}

// ---------------------------------------------------------------------------
// Kernels

void kernel_vector_noise_transform(const LaunchShape& s, void* const* a) {
    auto* noise = arg<float*>(a, 0);
    const auto* raw = arg<const float*>(a, 1);
    const auto n = arg<std::int64_t>(a, 2);
    const auto floor = arg<float>(a, 3);
    device::for_each_index_1d(s, n, [&](std::int64_t i) { noise[i] = floor + device_softplus(raw[i]); });
}

void kernel_grouped_noise_transform(const LaunchShape& s, void* const* a) {
    auto* noise = arg<float*>(a, 0);
    const auto* raw = arg<const float*>(a, 1);
    const auto* ids = arg<const std::int32_t*>(a, 2);
    const auto n = arg<std::int64_t>(a, 3);
    const auto num_groups = arg<std::int64_t>(a, 4);
    const auto floor = arg<float>(a, 5);
    device::for_each_index_1d(s, n, [&](std::int64_t i) {
        const std::int64_t g = ids[i];
        if (g >= 0 && g < num_groups) noise[i] = floor + device_softplus(raw[g]);
    });
}

inline float linear_noise_argument(const float* w, const float* x, std::int64_t dim,
                                   std::int64_t i) {
    float z = w[0];
    for (std::int64_t d = 0; d < dim; ++d) z = std::fma(w[1 + d], x[i * dim + d], z);
    return z;
}

void kernel_noise_function_transform(const LaunchShape& s, void* const* a) {
    auto* noise = arg<float*>(a, 0);
    const auto* x = arg<const float*>(a, 1);
    const auto* w = arg<const float*>(a, 2);
    const auto n = arg<std::int64_t>(a, 3);
    const auto dim = arg<std::int64_t>(a, 4);
    const auto floor = arg<float>(a, 5);
    device::for_each_index_1d(s, n, [&](std::int64_t i) {
        noise[i] = floor + device_softplus(linear_noise_argument(w, x, dim, i));
    });
}

void kernel_vector_noise_gradient(const LaunchShape& s, void* const* a) {
    auto* grad = arg<float*>(a, 0);
    const auto* alpha = arg<const float*>(a, 1);
    const auto* sol = arg<const float*>(a, 2);
    const auto* fac = arg<const float*>(a, 3);
    const auto* raw = arg<const float*>(a, 4);
    const auto n = arg<std::int64_t>(a, 5);
    const auto num_probes = arg<std::int64_t>(a, 6);
    const auto floor = arg<float>(a, 7);
    const auto lambda = arg<float>(a, 8);
    const float tau = effective_target(arg<float>(a, 9), floor);
    const float nf = static_cast<float>(n);
    device::for_each_index_1d(s, n, [&](std::int64_t i) {
        float g = point_noise_derivative(alpha, sol, fac, n, num_probes, i);
        const float r = raw[i];
        if (lambda > 0.0f) g += log_penalty(floor + device_softplus(r), lambda, tau, nf);
        grad[i] = g * device_sigmoid(r);
    });
}

void kernel_grouped_noise_gradient(const LaunchShape& s, void* const* a) {
    auto* grad = arg<float*>(a, 0);
    const auto* alpha = arg<const float*>(a, 1);
    const auto* sol = arg<const float*>(a, 2);
    const auto* fac = arg<const float*>(a, 3);
    const auto* raw = arg<const float*>(a, 4);
    const auto* ids = arg<const std::int32_t*>(a, 5);
    const auto n = arg<std::int64_t>(a, 6);
    const auto num_probes = arg<std::int64_t>(a, 7);
    const auto num_groups = arg<std::int64_t>(a, 8);
    const auto floor = arg<float>(a, 9);
    const auto lambda = arg<float>(a, 10);
    const float tau = effective_target(arg<float>(a, 11), floor);
    for_each_block(s, num_groups, [&](std::int64_t g) {
        float acc = 0.0f;
        for (std::int64_t i = 0; i < n; ++i)
            if (static_cast<std::int64_t>(ids[i]) == g)
                acc += point_noise_derivative(alpha, sol, fac, n, num_probes, i);
        const float r = raw[g];
        if (lambda > 0.0f)
            acc += log_penalty(floor + device_softplus(r), lambda, tau, static_cast<float>(num_groups));
        grad[g] = acc * device_sigmoid(r);
    });
}

void kernel_noise_function_gradient(const LaunchShape& s, void* const* a) {
    auto* grad = arg<float*>(a, 0);
    const auto* alpha = arg<const float*>(a, 1);
    const auto* sol = arg<const float*>(a, 2);
    const auto* fac = arg<const float*>(a, 3);
    const auto* x = arg<const float*>(a, 4);
    const auto* w = arg<const float*>(a, 5);
    const auto n = arg<std::int64_t>(a, 6);
    const auto dim = arg<std::int64_t>(a, 7);
    const auto num_probes = arg<std::int64_t>(a, 8);
    const auto floor = arg<float>(a, 9);
    const auto lambda = arg<float>(a, 10);
    const float tau = effective_target(arg<float>(a, 11), floor);
    const float nf = static_cast<float>(n);
    for_each_block(s, dim + 1, [&](std::int64_t b) {
        float acc = 0.0f;
        for (std::int64_t i = 0; i < n; ++i) {
            const float z = linear_noise_argument(w, x, dim, i);
            float c = point_noise_derivative(alpha, sol, fac, n, num_probes, i);
            if (lambda > 0.0f) c += log_penalty(floor + device_softplus(z), lambda, tau, nf);
            c *= device_sigmoid(z);
            if (b > 0) c *= x[i * dim + b - 1];
            acc += c;
        }
        if (b > 0 && lambda > 0.0f)
            acc += lambda * w[b] / static_cast<float>(std::max<std::int64_t>(dim, 1));
        grad[b] = acc;
    });
}

void kernel_adam_step(const LaunchShape& s, void* const* a) {
    auto* raw = arg<float*>(a, 0);
    auto* m = arg<float*>(a, 1);
    auto* v = arg<float*>(a, 2);
    const auto* grad = arg<const float*>(a, 3);
    const auto count = arg<std::int64_t>(a, 4);
    const auto lr = arg<float>(a, 5);
    const auto beta1 = arg<float>(a, 6);
    const auto beta2 = arg<float>(a, 7);
    const auto beta1_power = arg<float>(a, 8);
    const auto beta2_power = arg<float>(a, 9);
    const auto eps = arg<float>(a, 10);
    device::for_each_index_1d(s, count, [&](std::int64_t i) {
        float g = grad[i];
        if (std::isnan(g) || std::fabs(g) > 1e6f) g = 0.0f;
        const float mi = std::fma(beta1, m[i], (1.0f - beta1) * g);
        const float vi = std::fma(beta2, v[i], g * ((1.0f - beta2) * g));
        m[i] = mi;
        v[i] = vi;
        const float m_hat = mi / (1.0f - beta1_power);
        const float v_hat = vi / (1.0f - beta2_power);
        raw[i] -= lr * m_hat / (eps + std::sqrt(v_hat));
    });
}

// ---------------------------------------------------------------------------
// Module registration: one explicit table, registered on first use.

constexpr char kModuleId[] = "kernels/jit/jit_training";
// Stands in for the module's embedded device code; part of the lookup key.
constexpr char kModuleCode[] =
    "// norvane jit_training device module v1\n"
    ".entry kernel_vector_noise_transform\n"
    ".entry kernel_grouped_noise_transform\n"
    ".entry kernel_noise_function_transform\n"
    ".entry kernel_vector_noise_gradient\n"
    ".entry kernel_grouped_noise_gradient\n"
    ".entry kernel_noise_function_gradient\n"
    ".entry kernel_adam_step\n";

constexpr KernelEntry kEntries[] = {
    {"kernel_vector_noise_transform", kernel_vector_noise_transform},
    {"kernel_grouped_noise_transform", kernel_grouped_noise_transform},
    {"kernel_noise_function_transform", kernel_noise_function_transform},
    {"kernel_vector_noise_gradient", kernel_vector_noise_gradient},
    {"kernel_grouped_noise_gradient", kernel_grouped_noise_gradient},
    {"kernel_noise_function_gradient", kernel_noise_function_gradient},
    {"kernel_adam_step", kernel_adam_step},
};

Status ensure_registered() {
    static const Status status =
        device::register_kernel_module(KernelModule{kModuleId, kModuleCode, kEntries});
    return status;
}

template <class... Args>
Status launch(GpuContext& ctx, const char* entry, const LaunchShape& shape, Args... args) {
    NORVANE_TRY(ensure_registered());
    return ctx.launch_kernel(kModuleId, entry, kModuleCode, shape, args...);
}

}  // namespace

// ---------------------------------------------------------------------------
// Launchers

Status launch_vector_noise_transform(GpuContext& ctx, float* noise, const float* raw,
                                     std::int64_t n, float noise_floor) {
    return launch(ctx, "kernel_vector_noise_transform", linear_shape(n), noise, raw, n,
                  noise_floor);
}

Status launch_grouped_noise_transform(GpuContext& ctx, float* noise, const float* raw,
                                      const std::int32_t* group_ids, std::int64_t n,
                                      std::int64_t num_groups, float noise_floor) {
    return launch(ctx, "kernel_grouped_noise_transform", linear_shape(n), noise, raw, group_ids, n,
                  num_groups, noise_floor);
}

Status launch_noise_function_transform(GpuContext& ctx, float* noise, const float* x,
                                       const float* w, std::int64_t n, std::int64_t dim,
                                       float noise_floor) {
    return launch(ctx, "kernel_noise_function_transform", linear_shape(n), noise, x, w, n, dim,
                  noise_floor);
}

Status launch_vector_noise_gradient(GpuContext& ctx, float* grad_raw, const NoiseGradientInputs& in,
                                    const float* raw, const NoisePenalty& pen) {
    return launch(ctx, "kernel_vector_noise_gradient", linear_shape(in.n), grad_raw, in.alpha,
                  in.probe_solutions, in.right_factors, raw, in.n, in.num_probes, pen.noise_floor,
                  pen.regularization, pen.regularization_target);
}

Status launch_grouped_noise_gradient(GpuContext& ctx, float* grad_raw,
                                     const NoiseGradientInputs& in, const float* raw,
                                     const std::int32_t* group_ids, std::int64_t num_groups,
                                     const NoisePenalty& pen) {
    return launch(ctx, "kernel_grouped_noise_gradient", block_shape(num_groups, 1), grad_raw,
                  in.alpha, in.probe_solutions, in.right_factors, raw, group_ids, in.n,
                  in.num_probes, num_groups, pen.noise_floor, pen.regularization,
                  pen.regularization_target);
}

Status launch_noise_function_gradient(GpuContext& ctx, float* grad_w, const NoiseGradientInputs& in,
                                      const float* x, const float* w, std::int64_t dim,
                                      const NoisePenalty& pen) {
    return launch(ctx, "kernel_noise_function_gradient", block_shape(dim + 1, 1), grad_w,
                  in.alpha, in.probe_solutions, in.right_factors, x, w, in.n, dim, in.num_probes,
                  pen.noise_floor, pen.regularization, pen.regularization_target);
}

Status launch_adam_step(GpuContext& ctx, float* raw, float* m, float* v, const float* grad,
                        std::int64_t count, const DeviceAdamStep& st) {
    return launch(ctx, "kernel_adam_step", linear_shape(count), raw, m, v, grad, count, st.lr,
                  st.beta1, st.beta2, st.beta1_power, st.beta2_power, st.eps);
}

// ---------------------------------------------------------------------------
// LearnedNoiseModel

Result<LearnedNoiseModel> LearnedNoiseModel::create(GpuContext ctx, bool is_vector,
                                                    bool is_grouped, bool is_input_dependent,
                                                    const NoiseModelSetup& setup) {
    std::int64_t q = is_grouped ? setup.num_groups : setup.n;
    if (is_input_dependent) q = setup.dim + 1;
    if (is_input_dependent && setup.dim <= 0)
        return Status::error("learned linear noise requires a positive noise_function_dim");
    // The group ids default to address 0 when the description has none; the
    // grouped kernels would read through it.
    if (is_grouped && !is_input_dependent && setup.group_ids == nullptr)
        return Status::error("learned grouped noise requires a noise_group_ptr");
    if (is_grouped && !is_input_dependent && setup.num_groups < 1)
        return Status::error("learned grouped noise (noise mode 3) requires num_noise_groups >= 1 "
                             "in the provider description, got " +
                             std::to_string(setup.num_groups));
    // One noise value is learned per group, and a group holds at least one
    // of the n points (else its value is never used): more groups than
    // points is refused before the per-group buffers are allocated.
    if (is_grouped && !is_input_dependent && setup.num_groups > setup.n)
        return Status::error("train: learned grouped noise (noise mode 3): the provider "
                             "description's num_noise_groups = " +
                             std::to_string(setup.num_groups) + " exceeds the " +
                             std::to_string(setup.n) +
                             " training points; at most one group per point");
    // Every point's group id names one of the groups: a point with another id
    // would keep its initial noise for the whole run. The ids are read only
    // here, once the object has reported the grouped mode, so n of them exist.
    if (is_grouped && !is_input_dependent)
        for (std::int64_t i = 0; i < setup.n; ++i)
            if (setup.group_ids[i] < 0 || setup.group_ids[i] >= setup.num_groups)
                return Status::error(
                    "learned grouped noise (noise mode 3): the provider description's "
                    "'noise_group_ptr' holds the group id " + std::to_string(setup.group_ids[i]) +
                    " at point " + std::to_string(i) + ", outside [0, num_noise_groups=" +
                    std::to_string(setup.num_groups) + ")");
    // The noise function reads the n x dim training inputs.
    if (is_input_dependent && setup.x == nullptr)
        return Status::error("learned input-dependent noise (noise mode 4) requires the training "
                             "inputs, but the provider's x_ptr is 0 (give 'x_ptr' or 'x_host' in "
                             "the provider description)");

    LearnedNoiseModel m;
    // The kind follows the same precedence as Q, so the buffers always fit it.
    m.kind_ = is_input_dependent ? NoiseModelKind::input_dependent
              : is_grouped       ? NoiseModelKind::grouped
              : is_vector        ? NoiseModelKind::vector
                                 : NoiseModelKind::none;
    m.setup_ = setup;
    m.q_ = q;
    const auto count = static_cast<std::size_t>(std::max<std::int64_t>(q, 0));
    NORVANE_ASSIGN_OR_RETURN(m.raw_, ctx.alloc<float>(count));
    NORVANE_ASSIGN_OR_RETURN(m.grad_, ctx.alloc<float>(count));
    NORVANE_ASSIGN_OR_RETURN(m.adam_m_, ctx.alloc<float>(count));
    NORVANE_ASSIGN_OR_RETURN(m.adam_v_, ctx.alloc<float>(count));
    NORVANE_ASSIGN_OR_RETURN(m.raw_init_, ctx.alloc_host<float>(count));
    NORVANE_ASSIGN_OR_RETURN(m.raw_best_, ctx.alloc_host<float>(count));
    NORVANE_ASSIGN_OR_RETURN(m.adam_m_best_, ctx.alloc_host<float>(count));
    NORVANE_ASSIGN_OR_RETURN(m.adam_v_best_, ctx.alloc_host<float>(count));
    m.ctx_ = std::move(ctx);
    return m;
}

Status LearnedNoiseModel::initialise(float r0, float* noise_storage) {
    const std::int64_t q = q_;
    for (std::int64_t j = 0; j < q; ++j) {
        const float v = (kind_ == NoiseModelKind::input_dependent && j > 0) ? 0.0f : r0;
        raw_init_.data()[j] = v;
        raw_best_.data()[j] = v;
        adam_m_best_.data()[j] = 0.0f;
        adam_v_best_.data()[j] = 0.0f;
    }
    NORVANE_TRY(ctx_.copy_to_device(raw_.data(), raw_init_.data(), raw_.size()));
    NORVANE_TRY(cg_solver::launch_fill_value(ctx_, adam_m_.data(), q, 0.0f));
    NORVANE_TRY(cg_solver::launch_fill_value(ctx_, adam_v_.data(), q, 0.0f));
    if (!active()) return {};
    NORVANE_TRY(transform(noise_storage));
    return ctx_.synchronize();
}

Status LearnedNoiseModel::transform(float* noise_storage) {
    const float floor = setup_.penalty.noise_floor;
    switch (kind_) {
        case NoiseModelKind::vector:
            return launch_vector_noise_transform(ctx_, noise_storage, raw_.data(), setup_.n, floor);
        case NoiseModelKind::grouped:
            return launch_grouped_noise_transform(ctx_, noise_storage, raw_.data(),
                                                  setup_.group_ids, setup_.n, setup_.num_groups,
                                                  floor);
        case NoiseModelKind::input_dependent:
            return launch_noise_function_transform(ctx_, noise_storage, setup_.x, raw_.data(),
                                                   setup_.n, setup_.dim, floor);
        case NoiseModelKind::none:
            break;
    }
    return {};
}

Status LearnedNoiseModel::gradient_step(const NoiseGradientInputs& in, float lr, std::int64_t t) {
    switch (kind_) {
        case NoiseModelKind::vector:
            NORVANE_TRY(launch_vector_noise_gradient(ctx_, grad_.data(), in, raw_.data(),
                                                     setup_.penalty));
            break;
        case NoiseModelKind::grouped:
            NORVANE_TRY(launch_grouped_noise_gradient(ctx_, grad_.data(), in, raw_.data(),
                                                      setup_.group_ids, setup_.num_groups,
                                                      setup_.penalty));
            break;
        case NoiseModelKind::input_dependent:
            NORVANE_TRY(launch_noise_function_gradient(ctx_, grad_.data(), in, setup_.x, raw_.data(),
                                                       setup_.dim, setup_.penalty));
            break;
        case NoiseModelKind::none:
            return {};
    }
    DeviceAdamStep step;
    step.lr = lr;
    step.beta1_power = power_by_squaring(step.beta1, t);
    step.beta2_power = power_by_squaring(step.beta2, t);
    NORVANE_TRY(launch_adam_step(ctx_, raw_.data(), adam_m_.data(), adam_v_.data(), grad_.data(),
                                 q_, step));
    return ctx_.synchronize();
}

Status LearnedNoiseModel::snapshot() {
    if (!active()) return {};
    NORVANE_TRY(ctx_.copy_to_host(raw_best_.data(), raw_.data(), raw_.size()));
    NORVANE_TRY(ctx_.copy_to_host(adam_m_best_.data(), adam_m_.data(), adam_m_.size()));
    return ctx_.copy_to_host(adam_v_best_.data(), adam_v_.data(), adam_v_.size());
}

Status LearnedNoiseModel::restore_best(float* noise_storage) {
    if (!active()) return {};
    NORVANE_TRY(ctx_.copy_to_device(raw_.data(), raw_best_.data(), raw_.size()));
    NORVANE_TRY(ctx_.copy_to_device(adam_m_.data(), adam_m_best_.data(), adam_m_.size()));
    NORVANE_TRY(ctx_.copy_to_device(adam_v_.data(), adam_v_best_.data(), adam_v_.size()));
    NORVANE_TRY(transform(noise_storage));
    return ctx_.synchronize();
}

Result<std::vector<float>> LearnedNoiseModel::finish(float* noise_storage) {
    std::vector<float> coefficients;
    if (!active()) return coefficients;
    NORVANE_TRY(ctx_.copy_to_device(raw_.data(), raw_best_.data(), raw_.size()));
    NORVANE_TRY(transform(noise_storage));
    NORVANE_TRY(ctx_.synchronize());
    if (kind_ != NoiseModelKind::input_dependent) return coefficients;
    const auto count = static_cast<std::size_t>(setup_.dim + 1);
    NORVANE_ASSIGN_OR_RETURN(auto host, ctx_.alloc_host<float>(count));
    NORVANE_TRY(ctx_.copy_to_host(host.data(), raw_.data(), count));
    NORVANE_TRY(ctx_.synchronize());
    coefficients.assign(host.data(), host.data() + count);
    return coefficients;
}

}  // namespace norvane::kernels::jit::jit_training
