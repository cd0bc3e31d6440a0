#include "kernels/jit/erased_provider.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "kernels/jit/jit_training.h"

namespace norvane::kernels::jit {

std::uint8_t _noop_cross_matvec(std::int64_t, float*, const float*, const float*, std::int64_t,
                                std::int64_t, NorvaneRoutineError*) {
    return 0;
}
std::uint8_t _noop_extract_diag_test(std::int64_t, float*, const float*, std::int64_t,
                                     NorvaneRoutineError*) {
    return 0;
}
std::uint8_t _noop_fill_cross_covariance(std::int64_t, float*, const float*, std::int64_t,
                                         NorvaneRoutineError*) {
    return 0;
}
std::int64_t _noop_get_noise_mode(std::int64_t) { return 0; }
float* _noop_get_noise_vector_ptr(std::int64_t) { return nullptr; }
std::uint8_t _noop_kron_fwd(std::int64_t, float*, const float*, const float*, const float*,
                            std::int64_t, std::int64_t, float, NorvaneRoutineError*) {
    return 0;
}
std::uint8_t _noop_kron_grad(std::int64_t, float*, const float*, const float*, std::int64_t,
                             std::int64_t, float, NorvaneRoutineError*) {
    return 0;
}
std::uint8_t _noop_mixed_fwd(std::int64_t, float*, const float*, const std::int32_t*,
                             const float*, const std::int32_t*, const std::int32_t*,
                             std::int64_t, std::int64_t, float, NorvaneRoutineError*) {
    return 0;
}
std::uint8_t _noop_mixed_fused_grad(std::int64_t, float*, const float*, const std::int32_t*,
                                    const float*, const std::int32_t*, const std::int32_t*,
                                    std::int64_t, std::int64_t, NorvaneRoutineError*) {
    return 0;
}
std::uint8_t _noop_mixed_cross(std::int64_t, float*, const float*, const float*,
                               const std::int32_t*, const std::int32_t*, const float*,
                               const std::int32_t*, const std::int32_t*, std::int64_t,
                               std::int64_t, std::int64_t, NorvaneRoutineError*) {
    return 0;
}
std::uint8_t _noop_mixed_diag(std::int64_t, float*, const std::int32_t*, const float*,
                              const std::int32_t*, const std::int32_t*, std::int64_t,
                              NorvaneRoutineError*) {
    return 0;
}
std::uint8_t _noop_mixed_mat(std::int64_t, const std::int32_t*, const float*,
                             const std::int32_t*, const std::int32_t*, std::int64_t,
                             NorvaneRoutineError*) {
    return 0;
}

Result<float*> checked_noise_vector(float* v, std::int64_t noise_mode) {
    if (v == nullptr || reinterpret_cast<std::uintptr_t>(v) == 4)
        return Status::error("the provider reports noise mode " + std::to_string(noise_mode) +
                             " but supplies no per-point noise vector (get_noise_vector_ptr)");
    return v;
}

Status status_from_routine_error(std::uint8_t failed, NorvaneRoutineError& err) {
    Status st;
    if (failed != 0) {
        if (err.message != nullptr && err.length > 0)
            st = Status::error(std::string(err.message, err.length));
        else
            st = Status::error("generated routine reported a failure without a message");
    }
    // The caller owns whatever the routine allocated, on either outcome.
    std::free(err.message);
    std::free(err.trace);
    err = NorvaneRoutineError{};
    return st;
}

Status require_routines(std::string_view owner,
                        std::initializer_list<std::pair<const char*, bool>> routines) {
    for (const auto& [name, present] : routines)
        if (!present)
            return Status::error(std::string(owner) + ": routine '" + name +
                                 "' has a null entry address");
    return Status();
}

Status located(Status st, std::source_location where) {
    if (st.ok()) return st;
    std::string_view file = where.file_name();
    if (auto at = file.rfind("kernels/jit/"); at != std::string_view::npos)
        file.remove_prefix(at);
    return Status::error(st.message() + " (at " + std::string(file) + ":" +
                         std::to_string(where.line()) + ":" + std::to_string(where.column()) +
                         ")");
}

template <class Fn, class... Args>
Status ErasedJITProvider::forward_(std::source_location where, Fn routine, Args... args) {
    return call_routine_after_sync(ctx_, where, routine, provider_ptr_, args...);
}

Result<ErasedJITProvider> ErasedJITProvider::create(device::GpuContext ctx,
                                                    const ErasedJITProviderParts& parts) {
    NORVANE_TRY(require_routines("ErasedJITProvider", {
        {"forward_matvec", parts.forward_matvec != nullptr},
        {"gradient_matvec", parts.gradient_matvec != nullptr},
        {"fused_gradient_matvec", parts.fused_gradient_matvec != nullptr},
        {"fused_ls_os_gradient_matvec", parts.fused_ls_os_gradient_matvec != nullptr},
        {"fused_3param_gradient_matvec", parts.fused_3param_gradient_matvec != nullptr},
        {"extract_diagonal", parts.extract_diagonal != nullptr},
        {"update_params", parts.update_params != nullptr},
        {"update_noise", parts.update_noise != nullptr},
        {"get_noise", parts.get_noise != nullptr},
        {"get_diagonal_value", parts.get_diagonal_value != nullptr},
    }));
    if (parts.n < 0)
        return Status::error("ErasedJITProvider: n must be non-negative, got " +
                             std::to_string(parts.n));
    if (parts.num_gradient_params < 0)
        return Status::error("ErasedJITProvider: num_gradient_params must be non-negative, got " +
                             std::to_string(parts.num_gradient_params));
    const int mixed_count = (parts.mixed_forward_matvec != nullptr) +
                            (parts.mixed_fused_gradient_matvec != nullptr) +
                            (parts.mixed_cross_matvec != nullptr) +
                            (parts.mixed_extract_diagonal != nullptr) +
                            (parts.mixed_materialize != nullptr);
    if (mixed_count != 0 && mixed_count != 5)
        return Status::error(
            "ErasedJITProvider: the mixed routines (mixed_forward_matvec, "
            "mixed_fused_gradient_matvec, mixed_cross_matvec, mixed_extract_diagonal, "
            "mixed_materialize) must be supplied together");

    ErasedJITProvider p;
    p.provider_ptr_ = parts.provider_ptr;
    p.ctx_ = std::move(ctx);
    p.n_ = parts.n;
    p.x_ptr_ = parts.x_ptr;
    p.num_gradient_params_ = parts.num_gradient_params;
    p.supports_fused_gradient_ = parts.supports_fused_gradient;
    p.supports_fused_ls_os_ = parts.supports_fused_ls_os;
    p.supports_fused_3param_ = parts.supports_fused_3param;
    p.forward_matvec_ = parts.forward_matvec;
    p.gradient_matvec_ = parts.gradient_matvec;
    p.fused_gradient_matvec_ = parts.fused_gradient_matvec;
    p.fused_ls_os_gradient_matvec_ = parts.fused_ls_os_gradient_matvec;
    p.fused_3param_gradient_matvec_ = parts.fused_3param_gradient_matvec;
    p.extract_diagonal_ = parts.extract_diagonal;
    p.update_params_ = parts.update_params;
    p.update_noise_ = parts.update_noise;
    p.get_noise_ = parts.get_noise;
    p.get_noise_mode_ = parts.get_noise_mode ? parts.get_noise_mode : _noop_get_noise_mode;
    p.get_noise_vector_ptr_ =
        parts.get_noise_vector_ptr ? parts.get_noise_vector_ptr : _noop_get_noise_vector_ptr;
    p.get_diagonal_value_ = parts.get_diagonal_value;
    p.cross_matvec_ = parts.cross_matvec ? parts.cross_matvec : _noop_cross_matvec;
    p.extract_diagonal_test_ =
        parts.extract_diagonal_test ? parts.extract_diagonal_test : _noop_extract_diag_test;
    p.has_cross_matvec_ = parts.cross_matvec != nullptr;
    p.fill_cross_covariance_ =
        parts.fill_cross_covariance ? parts.fill_cross_covariance : _noop_fill_cross_covariance;
    p.has_fill_cross_covariance_ = parts.fill_cross_covariance != nullptr;
    p.kronecker_forward_matvec_ =
        parts.kronecker_forward_matvec ? parts.kronecker_forward_matvec : _noop_kron_fwd;
    p.kronecker_gradient_matvec_ =
        parts.kronecker_gradient_matvec ? parts.kronecker_gradient_matvec : _noop_kron_grad;
    p.has_kronecker_ = parts.kronecker_forward_matvec != nullptr;
    p.has_mixed_ = mixed_count == 5;
    p.mixed_forward_matvec_ = p.has_mixed_ ? parts.mixed_forward_matvec : _noop_mixed_fwd;
    p.mixed_fused_gradient_matvec_ =
        p.has_mixed_ ? parts.mixed_fused_gradient_matvec : _noop_mixed_fused_grad;
    p.mixed_cross_matvec_ = p.has_mixed_ ? parts.mixed_cross_matvec : _noop_mixed_cross;
    p.mixed_extract_diagonal_ = p.has_mixed_ ? parts.mixed_extract_diagonal : _noop_mixed_diag;
    p.mixed_materialize_ = p.has_mixed_ ? parts.mixed_materialize : _noop_mixed_mat;
    return p;
}

using std::source_location;

Status ErasedJITProvider::forward_matvec(float* out, const float* in, std::int64_t num_cols) {
    return forward_(source_location::current(), forward_matvec_, out, in, num_cols);
}

Status ErasedJITProvider::extract_diagonal(float* out) {
    return forward_(source_location::current(), extract_diagonal_, out);
}

Status ErasedJITProvider::gradient_matvec(float* out, const float* in, std::int64_t num_cols,
                                          std::int64_t param_index, bool sync) {
    return forward_(source_location::current(), gradient_matvec_, out, in, num_cols,
                    param_index, static_cast<std::uint8_t>(sync ? 1 : 0));
}

Status ErasedJITProvider::fused_gradient_matvec(float* out, const float* in,
                                                std::int64_t num_cols) {
    return forward_(source_location::current(), fused_gradient_matvec_, out, in, num_cols);
}

Status ErasedJITProvider::fused_ls_os_gradient_matvec(float* out_0, float* out_1,
                                                      const float* in, std::int64_t num_cols) {
    return forward_(source_location::current(), fused_ls_os_gradient_matvec_, out_0, out_1, in,
                    num_cols);
}

Status ErasedJITProvider::fused_3param_gradient_matvec(float* out_0, float* out_1, float* out_2,
                                                       const float* in, std::int64_t num_cols) {
    return forward_(source_location::current(), fused_3param_gradient_matvec_, out_0, out_1,
                    out_2, in, num_cols);
}

Status ErasedJITProvider::cross_matvec(float* out, const float* x_test, const float* v,
                                       std::int64_t n_test, std::int64_t num_cols) {
    return forward_(source_location::current(), cross_matvec_, out, x_test, v, n_test,
                    num_cols);
}

Status ErasedJITProvider::extract_diagonal_test(float* out, const float* x_test,
                                                std::int64_t n_test) {
    return forward_(source_location::current(), extract_diagonal_test_, out, x_test, n_test);
}

Status ErasedJITProvider::fill_cross_covariance(float* out, const float* x_test,
                                                std::int64_t n_test) {
    return forward_(source_location::current(), fill_cross_covariance_, out, x_test, n_test);
}

Status ErasedJITProvider::kronecker_forward_matvec(float* out, const float* in,
                                                   const float* task_matrix,
                                                   const float* task_noise,
                                                   std::int64_t num_cols,
                                                   std::int64_t num_tasks, float outputscale) {
    return forward_(source_location::current(), kronecker_forward_matvec_, out, in, task_matrix,
                    task_noise, num_cols, num_tasks, outputscale);
}

Status ErasedJITProvider::kronecker_gradient_matvec(float* out, const float* in,
                                                    const float* task_matrix,
                                                    std::int64_t num_cols,
                                                    std::int64_t num_tasks, float outputscale) {
    return forward_(source_location::current(), kronecker_gradient_matvec_, out, in,
                    task_matrix, num_cols, num_tasks, outputscale);
}

Status ErasedJITProvider::mixed_forward_matvec(float* out, const float* in,
                                               const std::int32_t* cat_codes, const float* corr,
                                               const std::int32_t* offsets,
                                               const std::int32_t* levels,
                                               std::int64_t num_cat_vars, std::int64_t num_cols,
                                               float noise) {
    return forward_(source_location::current(), mixed_forward_matvec_, out, in, cat_codes, corr,
                    offsets, levels, num_cat_vars, num_cols, noise);
}

Status ErasedJITProvider::mixed_fused_gradient_matvec(float* out, const float* in,
                                                      const std::int32_t* cat_codes,
                                                      const float* corr,
                                                      const std::int32_t* offsets,
                                                      const std::int32_t* levels,
                                                      std::int64_t num_cat_vars,
                                                      std::int64_t num_cols) {
    return forward_(source_location::current(), mixed_fused_gradient_matvec_, out, in,
                    cat_codes, corr, offsets, levels, num_cat_vars, num_cols);
}

Status ErasedJITProvider::mixed_cross_matvec(float* out, const float* x_test, const float* v,
                                             const std::int32_t* test_codes,
                                             const std::int32_t* train_codes, const float* corr,
                                             const std::int32_t* offsets,
                                             const std::int32_t* levels,
                                             std::int64_t num_cat_vars, std::int64_t n_test,
                                             std::int64_t num_cols) {
    return forward_(source_location::current(), mixed_cross_matvec_, out, x_test, v,
                    test_codes, train_codes, corr, offsets, levels, num_cat_vars, n_test,
                    num_cols);
}

Status ErasedJITProvider::mixed_materialize(const std::int32_t* cat_codes, const float* corr,
                                            const std::int32_t* offsets,
                                            const std::int32_t* levels,
                                            std::int64_t num_cat_vars) {
    return forward_(source_location::current(), mixed_materialize_, cat_codes, corr, offsets,
                    levels, num_cat_vars);
}

Status ErasedJITProvider::update_params(const float* params) {
    return call_routine(update_params_, provider_ptr_, params);
}

void ErasedJITProvider::update_noise(float noise) { update_noise_(provider_ptr_, noise); }

float ErasedJITProvider::get_noise() const { return get_noise_(provider_ptr_); }

std::int64_t ErasedJITProvider::get_noise_mode() const { return get_noise_mode_(provider_ptr_); }

float* ErasedJITProvider::get_noise_vector_ptr() const {
    return get_noise_vector_ptr_(provider_ptr_);
}

float ErasedJITProvider::get_diagonal_value() const { return get_diagonal_value_(provider_ptr_); }

static_assert(jit_training::JITGradientProvider<ErasedJITProvider>);

}  // namespace norvane::kernels::jit
