#include "kernels/jit/fused_kronecker_provider.h"

#include <algorithm>
#include <string>
#include <utility>

#include "kernels/kronecker_gpu_kernels.h"

namespace norvane::kernels::jit {

namespace kk = kronecker_gpu_kernels;

namespace {

Status check_host(const device::HostStagingBuffer<float>& buf, std::int64_t count,
                  const char* what) {
    if (static_cast<std::int64_t>(buf.size()) < count || (count > 0 && !buf))
        return Status::error(std::string("FusedKroneckerProvider: ") + what + " holds " +
                             std::to_string(buf.size()) + " values, " + std::to_string(count) +
                             " needed");
    return {};
}

}  // namespace

Result<FusedKroneckerProvider> FusedKroneckerProvider::create(
    ErasedJITProvider base, device::GpuContext ctx, std::int64_t num_tasks, float outputscale,
    const device::HostStagingBuffer<float>& task_matrix,
    const device::HostStagingBuffer<float>& task_noise, std::int64_t noise_mode,
    const device::HostStagingBuffer<float>& sample_noise) {
    if (num_tasks < 1)
        return Status::error("FusedKroneckerProvider: num_tasks must be at least 1 (got " +
                             std::to_string(num_tasks) + ")");
    if (!ctx.valid() || !base.has_ctx())
        return Status::error("FusedKroneckerProvider: no device context");
    const std::int64_t T = num_tasks, n = base.n();
    NORVANE_TRY(check_host(task_matrix, T * T, "task matrix"));
    NORVANE_TRY(check_host(task_noise, T, "task noise"));
    NORVANE_TRY(check_host(sample_noise, T * n, "per-sample noise"));

    FusedKroneckerProvider p(std::move(base));
    p.n_ = n;
    p.num_tasks_ = T;
    p.outputscale_ = outputscale;
    p.noise_mode_ = noise_mode;
    p.ctx_ = std::move(ctx);
    p.B_host_ = task_matrix;
    p.noise_host_ = task_noise;
    p.sample_noise_host_ = sample_noise;
    const auto TT = static_cast<std::size_t>(T * T), Tz = static_cast<std::size_t>(T),
               nT = static_cast<std::size_t>(T * n);
    NORVANE_ASSIGN_OR_RETURN(p.B_dev_, p.ctx_.alloc<float>(TT));
    NORVANE_ASSIGN_OR_RETURN(p.noise_dev_, p.ctx_.alloc<float>(Tz));
    NORVANE_ASSIGN_OR_RETURN(p.sample_noise_dev_, p.ctx_.alloc<float>(nT));
    NORVANE_TRY(p.ctx_.copy_to_device(p.B_dev_.data(), task_matrix.data(), TT));
    NORVANE_TRY(p.ctx_.copy_to_device(p.noise_dev_.data(), task_noise.data(), Tz));
    NORVANE_TRY(p.ctx_.copy_to_device(p.sample_noise_dev_.data(), sample_noise.data(), nT));
    NORVANE_TRY(p.ctx_.synchronize());
    return p;
}

Status FusedKroneckerProvider::forward_matvec(float* out, const float* in, std::int64_t num_cols) {
    if (noise_mode_ == 0 && base_.has_kronecker())
        return base_.kronecker_forward_matvec(out, in, B_dev_.data(), noise_dev_.data(), num_cols,
                                              num_tasks_, outputscale_);
    const bool per_sample = noise_mode_ == 1;
    NORVANE_TRY(kk::permuted_kronecker_product(
        ctx_, out, in, B_dev_.data(), per_sample ? sample_noise_dev_.data() : noise_dev_.data(),
        per_sample, n_, num_tasks_, num_cols, outputscale_,
        [&](float* o, const float* i, std::int64_t cols) {
            return base_.forward_matvec(o, i, cols);
        }));
    return ctx_.synchronize();
}

Status FusedKroneckerProvider::gradient_matvec(float* out, const float* in, std::int64_t num_cols,
                                               std::int64_t param_idx, bool synchronise) {
    const std::int64_t P = base_.num_gradient_params();
    NORVANE_ASSIGN_OR_RETURN(auto zero_noise,
                             ctx_.alloc_zeroed<float>(static_cast<std::size_t>(num_tasks_)));
    const bool kernel_param = param_idx < P;
    NORVANE_TRY(kk::permuted_kronecker_product(
        ctx_, out, in, B_dev_.data(), zero_noise.data(), false, n_, num_tasks_, num_cols,
        kernel_param ? outputscale_ : 1.0f, [&](float* o, const float* i, std::int64_t cols) {
            return kernel_param ? base_.gradient_matvec(o, i, cols, param_idx, true)
                                : base_.forward_matvec(o, i, cols);
        }));
    if (synchronise) return ctx_.synchronize();
    return {};
}

Status FusedKroneckerProvider::fused_gradient_matvec(float* out, const float* in,
                                                     std::int64_t num_cols) {
    if (base_.has_kronecker())
        return base_.kronecker_gradient_matvec(out, in, B_dev_.data(), num_cols, num_tasks_,
                                               outputscale_);
    const std::int64_t P = base_.num_gradient_params();
    const std::int64_t block = num_tasks_ * n_ * num_cols;
    for (std::int64_t p = 0; p <= P; ++p)
        NORVANE_TRY(gradient_matvec(out + p * block, in, num_cols, p, true));
    return {};
}

Status FusedKroneckerProvider::fused_ls_os_gradient_matvec(float*, float*, const float*,
                                                           std::int64_t) {
    return Status::error("FusedKroneckerProvider has no two-parameter fused gradient product");
}

Status FusedKroneckerProvider::fused_3param_gradient_matvec(float*, float*, float*, const float*,
                                                            std::int64_t) {
    return Status::error("FusedKroneckerProvider has no three-parameter fused gradient product");
}

Status FusedKroneckerProvider::extract_diagonal(float*) {
    return Status::error("FusedKroneckerProvider has no diagonal extraction");
}

float FusedKroneckerProvider::get_noise() const {
    const float* v = noise_mode_ == 1 ? sample_noise_host_.data() : noise_host_.data();
    const std::int64_t count = noise_mode_ == 1 ? num_tasks_ * n_ : num_tasks_;
    if (count < 1) return 0.0f;
    float lowest = v[0];
    for (std::int64_t i = 1; i < count; ++i)
        if (v[i] < lowest) lowest = v[i];
    return lowest;
}

float FusedKroneckerProvider::get_diagonal_value() const {
    const float d = base_.get_diagonal_value();
    float largest = 0.0f;
    for (std::int64_t t = 0; t < num_tasks_; ++t) {
        const float value = (outputscale_ * B_host_.data()[t * num_tasks_ + t]) * d;
        if (value > largest) largest = value;
    }
    return largest;
}

}  // namespace norvane::kernels::jit
