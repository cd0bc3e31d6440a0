#include "kernels/jit/jit_lmc.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <type_traits>
#include <utility>

#include "kernels/cg_solver.h"
#include "kernels/jit/mixed_kronecker_view.h"
#include "kernels/lmc_provider.h"
#include "kernels/utils.h"

namespace norvane::kernels::jit::jit_lmc {

using device::GpuBuffer;
using device::GpuContext;
using device::HostStagingBuffer;
namespace lk = lmc_provider;

namespace {

template <class Latent>
Status refuse(const std::string& what) {
    constexpr bool mixed = std::is_same_v<Latent, MixedKroneckerBaseProviderView>;
    return Status::error(std::string(mixed ? "JITLMCMixedGradientAdapter: " : "JITLMCGradientAdapter: ") +
                         what);
}

// The all-parameter product of a latent, when it has one.
template <class Latent>
constexpr bool kHasFusedGradient =
    requires(Latent& p, float* out, const float* in) { p.fused_gradient_matvec(out, in, 1); };

// `count` values from `src` (zeros without one) on the host, then on the device.
Result<HostDeviceCopy> host_and_device_copy(GpuContext& ctx, const float* src, std::size_t count) {
    HostDeviceCopy c;
    NORVANE_ASSIGN_OR_RETURN(c.host, ctx.alloc_host<float>(count));
    if (src) std::copy_n(src, count, c.host.data());
    else std::fill_n(c.host.data(), count, 0.0f);
    NORVANE_ASSIGN_OR_RETURN(c.dev, ctx.alloc<float>(count));
    NORVANE_TRY(ctx.copy_to_device(c.dev.data(), c.host.data(), count));
    return c;
}

}  // namespace

// ---- covariance operator -----------------------------------------------------

template <LMCLatent Latent>
Result<LMCGradientAdapter<Latent>> LMCGradientAdapter<Latent>::create(
    GpuContext ctx, Latent* providers, std::int64_t num_latents, std::int64_t num_tasks,
    std::int64_t n, const float* A_host_in, const float* noise_host_in,
    const float* fixed_noise_host_in, bool use_fixed_noise, std::int64_t max_cols) {
    if (num_latents < 1) return refuse<Latent>("num_latents must be at least 1");
    if (num_tasks < 1) return refuse<Latent>("num_tasks must be at least 1");
    if (n < 1) return refuse<Latent>("n must be at least 1");
    if (max_cols < 1) return refuse<Latent>("max_cols must be at least 1");
    if (!ctx.valid()) return refuse<Latent>("no device context");
    if (!providers || !A_host_in || !noise_host_in || (use_fixed_noise && !fixed_noise_host_in))
        return refuse<Latent>("a host array is missing");
    for (std::int64_t r = 0; r < num_latents; ++r) {
        if (!providers[r].has_ctx()) return refuse<Latent>("provider " + std::to_string(r) + " has no context");
        if (providers[r].n() != n)
            return refuse<Latent>("provider " + std::to_string(r) + " has n=" +
                          std::to_string(providers[r].n()) + ", the operator " + std::to_string(n));
    }
    const std::int64_t T = num_tasks, R = num_latents, nT = n * T;
    if (nT / T != n || max_cols > INT64_MAX / nT) return refuse<Latent>("block sizes overflow");

    LMCGradientAdapter op;
    op.ctx_ = std::move(ctx);
    op.providers_ = providers;
    op.num_latents_ = R;
    op.num_tasks_ = T;
    op.n_ = n;
    op.max_cols_ = max_cols;
    op.use_fixed_noise_ = use_fixed_noise;
    op.param_offsets_.assign(static_cast<std::size_t>(R + 1), 0);
    for (std::int64_t r = 0; r < R; ++r)
        op.param_offsets_[r + 1] = op.param_offsets_[r] + providers[r].num_gradient_params();
    op.total_kernel_params_ = op.param_offsets_[R];

    const auto RTT = static_cast<std::size_t>(R * T * T), Tz = static_cast<std::size_t>(T),
               nTz = static_cast<std::size_t>(nT);
    GpuContext& c = op.ctx_;
    NORVANE_ASSIGN_OR_RETURN(op.A_, host_and_device_copy(c, A_host_in, RTT));
    NORVANE_ASSIGN_OR_RETURN(op.noise_, host_and_device_copy(c, noise_host_in, Tz));
    NORVANE_ASSIGN_OR_RETURN(op.fixed_noise_, host_and_device_copy(
                                                  c, use_fixed_noise ? fixed_noise_host_in : nullptr, nTz));
    NORVANE_ASSIGN_OR_RETURN(op.kx_v_buf_, c.alloc<float>(static_cast<std::size_t>(max_cols) * nTz));
    NORVANE_TRY(c.synchronize());
    return op;
}

template <LMCLatent Latent>
bool LMCGradientAdapter<Latent>::supports_fused_gradient() const {
    if constexpr (!kHasFusedGradient<Latent>) {
        return false;
    } else {
        for (std::int64_t r = 0; r < num_latents_; ++r)
            if (!providers_[r].supports_fused_gradient()) return false;
        return true;
    }
}

template <LMCLatent Latent>
Status LMCGradientAdapter<Latent>::forward_matvec(float* out, const float* in, std::int64_t num_cols) {
    if (num_cols > max_cols_)
        return refuse<Latent>("block of " + std::to_string(num_cols) + " columns exceeds the workspace of " +
                      std::to_string(max_cols_));
    const std::int64_t T = num_tasks_, nT = n_ * T;
    NORVANE_TRY(lk::launch_zero_fill(ctx_, out, num_cols * nT));
    for (std::int64_t r = 0; r < num_latents_; ++r) {
        NORVANE_TRY(providers_[r].forward_matvec(kx_v_buf_.data(), in, num_cols * T));
        NORVANE_TRY(lk::launch_lmc_accumulate_latent(ctx_, out, kx_v_buf_.data(),
                                                     A_.dev.data() + r * T * T, n_, T, num_cols));
    }
    NORVANE_TRY(lk::launch_lmc_add_task_noise(ctx_, out, in, noise_.dev.data(), n_, T, num_cols));
    if (use_fixed_noise_)
        NORVANE_TRY(lk::launch_lmc_add_fixed_noise(ctx_, out, in, fixed_noise_.dev.data(), n_, T,
                                                   num_cols));
    return {};
}

template <LMCLatent Latent>
Status LMCGradientAdapter<Latent>::gradient_matvec(float* out, const float* in, std::int64_t num_cols,
                                              std::int64_t param_idx, bool /*accumulate*/) {
    if (param_idx < 0 || param_idx >= total_kernel_params_)
        return refuse<Latent>("gradient parameter " + std::to_string(param_idx) + " outside [0, " +
                      std::to_string(total_kernel_params_) + ")");
    if (num_cols > max_cols_)
        return refuse<Latent>("block of " + std::to_string(num_cols) + " columns exceeds the workspace of " +
                      std::to_string(max_cols_));
    std::int64_t r = 0;
    while (param_idx >= param_offsets_[r + 1]) ++r;
    const std::int64_t T = num_tasks_;
    NORVANE_TRY(providers_[r].gradient_matvec(kx_v_buf_.data(), in, num_cols * T,
                                              param_idx - param_offsets_[r], false));
    NORVANE_TRY(lk::launch_zero_fill(ctx_, out, num_cols * n_ * T));
    return lk::launch_lmc_accumulate_latent(ctx_, out, kx_v_buf_.data(), A_.dev.data() + r * T * T,
                                            n_, T, num_cols);
}

template <LMCLatent Latent>
Status LMCGradientAdapter<Latent>::fused_gradient_matvec(float* out, const float* in,
                                                    std::int64_t num_cols) {
    if constexpr (!kHasFusedGradient<Latent>) {
        return refuse<Latent>("no all-parameter gradient product");
    } else {
        const std::int64_t T = num_tasks_, nT = n_ * T;
        std::int64_t p_max = 0;
        for (std::int64_t r = 0; r < num_latents_; ++r)
            p_max = std::max(p_max, param_offsets_[r + 1] - param_offsets_[r]);
        NORVANE_ASSIGN_OR_RETURN(auto fused_buf, ctx_.alloc<float>(static_cast<std::size_t>(p_max * nT)));
        auto run = [&]() -> Status {
            NORVANE_TRY(lk::launch_zero_fill(ctx_, out, total_kernel_params_ * num_cols * nT));
            for (std::int64_t c = 0; c < num_cols; ++c)
                for (std::int64_t r = 0; r < num_latents_; ++r) {
                    NORVANE_TRY(providers_[r].fused_gradient_matvec(fused_buf.data(), in + c * nT, T));
                    NORVANE_TRY(lk::launch_lmc_accumulate_fused_gradient(
                        ctx_, out, fused_buf.data(), A_.dev.data() + r * T * T, n_, T, c, num_cols,
                        param_offsets_[r + 1] - param_offsets_[r], param_offsets_[r]));
                }
            return {};
        };
        const Status st = run();
        // The scratch is released only after the device has passed its last use.
        const Status synced = ctx_.synchronize();
        return st.ok() ? synced : st;
    }
}

template <LMCLatent Latent>
Status LMCGradientAdapter<Latent>::fused_ls_os_gradient_matvec(float*, float*, const float*,
                                                          std::int64_t) {
    return refuse<Latent>("no two-parameter fused gradient product");
}

template <LMCLatent Latent>
Status LMCGradientAdapter<Latent>::fused_3param_gradient_matvec(float*, float*, float*, const float*,
                                                           std::int64_t) {
    return refuse<Latent>("no three-parameter fused gradient product");
}

template <LMCLatent Latent>
Status LMCGradientAdapter<Latent>::extract_diagonal(float*) { return refuse<Latent>("no diagonal extraction"); }

template <LMCLatent Latent>
float LMCGradientAdapter<Latent>::get_noise() const {
    float lowest = noise_.host.data()[0];
    for (std::int64_t t = 1; t < num_tasks_; ++t) lowest = std::min(lowest, noise_.host.data()[t]);
    return lowest;
}

template <LMCLatent Latent>
float LMCGradientAdapter<Latent>::get_diagonal_value() const {
    const std::int64_t T = num_tasks_;
    float largest = 0.0f;
    for (std::int64_t t = 0; t < T; ++t) {
        float d = 0.0f;
        for (std::int64_t r = 0; r < num_latents_; ++r)
            d += A_.host.data()[r * T * T + t * T + t] * providers_[r].get_diagonal_value();
        largest = std::max(largest, d);
    }
    return largest;
}

// ---- task matrices and their gradients ----------------------------------------

void _compute_A_from_L(const float* L, float* A, std::int64_t T, const float* diag) {
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t s = 0; s < T; ++s) {
            float sum = 0.0f;
            for (std::int64_t k = 0; k <= std::min(t, s); ++k)
                sum = std::fma(L[t * T + k], L[s * T + k], sum);
            if (t == s && diag) sum += diag[t];
            A[t * T + s] = sum;
        }
}

namespace {

// One dot product of two length-n device vectors, read on the host.
struct ScalarDot {
    GpuContext& ctx;
    GpuBuffer<float> work;
    HostStagingBuffer<float> host;
    Result<float> operator()(const float* a, const float* b, std::int64_t n) {
        NORVANE_TRY(cg_solver::launch_dot_batched(ctx, a, b, work.data(), n, 1));
        NORVANE_TRY(ctx.copy_to_host(host.data(), work.data(), 1));
        NORVANE_TRY(ctx.synchronize());
        return host.data()[0];
    }
};

}  // namespace

template <LMCLatent Latent>
Status _compute_A_and_noise_gradients_jit(GpuContext& ctx, Latent* providers,
                                          const UnifiedBBMMResult& result, std::int64_t R,
                                          std::int64_t T, std::int64_t n, std::int64_t N,
                                          std::int64_t m, float* grad_A, float* grad_noise) {
    if (T <= 0) return {};
    NORVANE_ASSIGN_OR_RETURN(auto work, ctx.alloc<float>(1));
    NORVANE_ASSIGN_OR_RETURN(auto host, ctx.alloc_host<float>(1));
    ScalarDot dot{ctx, std::move(work), std::move(host)};
    NORVANE_ASSIGN_OR_RETURN(auto task_in, ctx.alloc<float>(static_cast<std::size_t>(n)));
    NORVANE_ASSIGN_OR_RETURN(auto K_alpha, ctx.alloc<float>(static_cast<std::size_t>(n * T)));
    NORVANE_ASSIGN_OR_RETURN(auto task_out, ctx.alloc<float>(static_cast<std::size_t>(n)));
    const float* alpha = result.alpha.data();
    const float* Z = result.probe_solutions.data();
    const float* W = result.right_factors.data();
    const float mf = static_cast<float>(m), Nf = static_cast<float>(N);

    for (std::int64_t r = 0; r < R; ++r) {
        float* G = grad_A + r * T * T;
        Latent& p = providers[r];
        for (std::int64_t t = 0; t < T; ++t) {
            NORVANE_TRY(cg_solver::launch_copy(ctx, task_in.data(), alpha + t * n, n));
            NORVANE_TRY(p.forward_matvec(K_alpha.data() + t * n, task_in.data(), 1));
        }
        for (std::int64_t t = 0; t < T; ++t)
            for (std::int64_t s = 0; s < T; ++s) {
                NORVANE_ASSIGN_OR_RETURN(const float d, dot(alpha + t * n, K_alpha.data() + s * n, n));
                G[t * T + s] = -d;
            }
        for (std::int64_t j = 0; j < m; ++j)
            for (std::int64_t t = 0; t < T; ++t) {
                NORVANE_TRY(cg_solver::launch_copy(ctx, task_in.data(), W + j * N + t * n, n));
                NORVANE_TRY(p.forward_matvec(task_out.data(), task_in.data(), 1));
                for (std::int64_t s = 0; s < T; ++s) {
                    NORVANE_ASSIGN_OR_RETURN(const float d, dot(Z + j * N + s * n, task_out.data(), n));
                    G[s * T + t] += d / mf;
                }
            }
        for (std::int64_t i = 0; i < T * T; ++i) G[i] = 0.5f * G[i] / Nf;
    }

    for (std::int64_t t = 0; t < T; ++t) {
        NORVANE_ASSIGN_OR_RETURN(const float q, dot(alpha + t * n, alpha + t * n, n));
        float acc = 0.0f;
        for (std::int64_t j = 0; j < m; ++j) {
            NORVANE_ASSIGN_OR_RETURN(const float d, dot(Z + j * N + t * n, W + j * N + t * n, n));
            acc += d;
        }
        // Without probes there is no trace estimate: only the data term.
        const float trace = m > 0 ? acc / mf : 0.0f;
        grad_noise[t] = 0.5f * (trace - q) / Nf;
    }
    return {};
}

template class LMCGradientAdapter<ErasedJITProvider>;
template class LMCGradientAdapter<MixedKroneckerBaseProviderView>;
template Status _compute_A_and_noise_gradients_jit(GpuContext&, ErasedJITProvider*,
                                                   const UnifiedBBMMResult&, std::int64_t,
                                                   std::int64_t, std::int64_t, std::int64_t,
                                                   std::int64_t, float*, float*);
template Status _compute_A_and_noise_gradients_jit(GpuContext&, MixedKroneckerBaseProviderView*,
                                                   const UnifiedBBMMResult&, std::int64_t,
                                                   std::int64_t, std::int64_t, std::int64_t,
                                                   std::int64_t, float*, float*);

Status _check_task_inputs(std::string_view function, std::int64_t n, std::int64_t T,
                          const float* targets, const float* initial_noise,
                          const float* initial_mean, const float* observation_noise,
                          bool use_fixed_noise) {
    auto refuse = [&](const char* what) { return Status::error(std::string(function) + ": " + what); };
    auto finite = [](float v) { return std::isfinite(v); };
    for (std::int64_t t = 0; t < T; ++t) {
        if (!(finite(initial_noise[t]) && initial_noise[t] > 0.0f))
            return refuse("initial_noise_per_task must be positive and finite");
        if (!finite(initial_mean[t])) return refuse("initial_mean_per_task must be finite");
    }
    for (std::int64_t i = 0; i < n * T; ++i) {
        if (!finite(targets[i])) return refuse("train_targets must be finite");
        if (use_fixed_noise && !(finite(observation_noise[i]) && observation_noise[i] >= 0.0f))
            return refuse("observation_noise must be finite and not negative");
    }
    return {};
}

RawTaskModel RawTaskModel::initial(std::int64_t R, std::int64_t T, const float* noise,
                                   const float* mean) {
    RawTaskModel m;
    const auto RT = static_cast<std::size_t>(R * T);
    const float diag0 = std::sqrt(1.0f / static_cast<float>(R));
    for (std::int64_t t = 0; t < T; ++t) {
        m.noise.push_back(utils::inv_softplus(noise[t]));
        m.mean.push_back(mean[t]);
    }
    m.L.assign(RT * static_cast<std::size_t>(T), 0.0f);
    for (std::int64_t r = 0; r < R; ++r)
        for (std::int64_t t = 0; t < T; ++t)
            for (std::int64_t s = 0; s <= t; ++s)
                m.L[(r * T + t) * T + s] =
                    s == t ? diag0 : 0.01f * static_cast<float>(r + 1) / static_cast<float>(R);
    m.L_diag.assign(RT, utils::inv_softplus(diag0));
    m.var_diag.assign(RT, utils::inv_softplus(0.1f));
    return m;
}

void RawTaskModel::refresh_factor_diagonals(std::int64_t R, std::int64_t T) {
    for (std::int64_t r = 0; r < R; ++r)
        for (std::int64_t t = 0; t < T; ++t)
            L[(r * T + t) * T + t] = utils::softplus(L_diag[r * T + t]);
}

void RawTaskModel::centre_targets(const float* targets, std::int64_t n, std::int64_t T,
                                  float* out) const {
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t j = 0; j < n; ++j) out[t * n + j] = targets[t * n + j] - mean[t];
}

void RawTaskModel::adam_step(training_utils::AdamPass& adam, const float* grad_A,
                             const float* grad_noise, const float* alpha, std::int64_t n,
                             std::int64_t R, std::int64_t T) {
    const std::int64_t TT = T * T;
    for (std::int64_t t = 0; t < T; ++t) adam.step(noise[t], lmc_clamp(grad_noise[t]) * softplus_slope(noise[t]));
    for (std::int64_t r = 0; r < R; ++r) {
        const float* G = grad_A + r * TT;
        float* Lr = L.data() + r * TT;
        for (std::int64_t i = 0; i < T; ++i)
            for (std::int64_t j = 0; j < T; ++j) {
                if (j > i) {
                    adam.skip();
                    continue;
                }
                // From L as it stands: earlier rows of column j already stepped.
                float sum = 0.0f;
                for (std::int64_t k = 0; k < T; ++k) sum = std::fma(G[i * T + k], Lr[k * T + j], sum);
                const float g = lmc_clamp(2.0f * sum);
                if (j < i) {
                    adam.step(Lr[i * T + j], g);
                } else {
                    float& raw = L_diag[r * T + i];
                    adam.step(raw, g * softplus_slope(raw));
                }
            }
    }
    for (std::int64_t r = 0; r < R; ++r)
        for (std::int64_t t = 0; t < T; ++t) {
            float& raw = var_diag[r * T + t];
            adam.step(raw, lmc_clamp(grad_A[r * TT + t * T + t]) * softplus_slope(raw));
        }
    for (std::int64_t t = 0; t < T; ++t) {
        float s = 0.0f;
        for (std::int64_t j = 0; j < n; ++j) s -= alpha[t * n + j];
        adam.step(mean[t], lmc_clamp(s / static_cast<float>(n * T)));
    }
}

void RawTaskModel::report(std::int64_t R, std::int64_t T, std::vector<float>& L_factors,
                          std::vector<float>& var_diag_out, std::vector<float>& A_matrices) {
    const std::int64_t TT = T * T;
    refresh_factor_diagonals(R, T);
    for (std::int64_t r = 0; r < R; ++r) {
        const float* Lr = L.data() + r * TT;
        L_factors.insert(L_factors.end(), Lr, Lr + TT);
        std::vector<float> vd(static_cast<std::size_t>(T));
        for (std::int64_t t = 0; t < T; ++t) vd[t] = utils::softplus(var_diag[r * T + t]);
        var_diag_out.insert(var_diag_out.end(), vd.begin(), vd.end());
        std::vector<float> A(static_cast<std::size_t>(TT));
        _compute_A_from_L(Lr, A.data(), T, vd.data());
        A_matrices.insert(A_matrices.end(), A.begin(), A.end());
    }
}

}  // namespace norvane::kernels::jit::jit_lmc
