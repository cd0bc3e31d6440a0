// ErasedJITProvider: the provider whose operations are generated covariance
// routines, compiled by the front end and known only by their entry addresses.
//
// Calling convention of the routines: the opaque provider handle first, then
// the routine's own arguments; a fallible routine takes the caller's error
// record (kernels/jit/routine_error.h) last and returns 1 on failure, 0 on
// success. Block arguments are device addresses of column-major f32 blocks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string_view>
#include <utility>

#include "device/context.h"
#include "device/status.h"
#include "kernels/jit/routine_error.h"

namespace norvane::kernels::jit {

// Routine signatures. `h` is the opaque handle of the generated covariance
// object; `err` the caller's zero-initialised error record.
using ForwardMatvecFn = std::uint8_t (*)(std::int64_t h, float* out, const float* in,
                                         std::int64_t num_cols, NorvaneRoutineError* err);
using GradientMatvecFn = std::uint8_t (*)(std::int64_t h, float* out, const float* in,
                                          std::int64_t num_cols, std::int64_t param_index,
                                          std::uint8_t sync, NorvaneRoutineError* err);
// out: num_gradient_params blocks, parameter-major.
using FusedGradientMatvecFn = std::uint8_t (*)(std::int64_t h, float* out, const float* in,
                                               std::int64_t num_cols, NorvaneRoutineError* err);
using FusedLsOsGradientMatvecFn = std::uint8_t (*)(std::int64_t h, float* out_0, float* out_1,
                                                   const float* in, std::int64_t num_cols,
                                                   NorvaneRoutineError* err);
using Fused3ParamGradientMatvecFn = std::uint8_t (*)(std::int64_t h, float* out_0, float* out_1,
                                                     float* out_2, const float* in,
                                                     std::int64_t num_cols,
                                                     NorvaneRoutineError* err);
using ExtractDiagonalFn = std::uint8_t (*)(std::int64_t h, float* out, NorvaneRoutineError* err);
// params: host address of num_gradient_params constrained values.
using UpdateParamsFn = std::uint8_t (*)(std::int64_t h, const float* params,
                                        NorvaneRoutineError* err);
// out: host address of `capacity` f32, filled with the constrained values
// last loaded (optional; lets a failed call put them back). A routine whose
// object has more than `capacity` values fails and writes nothing.
using GetParamsFn = std::uint8_t (*)(std::int64_t h, float* out, std::int64_t capacity,
                                     NorvaneRoutineError* err);
// out: what the object is (kernels/jit/routine_error.h); optional, called
// before any other routine to check the description against its object.
using DescribeFn = std::uint8_t (*)(std::int64_t h, NorvaneProviderShape* out,
                                    NorvaneRoutineError* err);
using UpdateNoiseFn = void (*)(std::int64_t h, float noise);
using GetNoiseFn = float (*)(std::int64_t h);
using GetNoiseModeFn = std::int64_t (*)(std::int64_t h);
using GetNoiseVectorPtrFn = float* (*)(std::int64_t h);
using GetDiagonalValueFn = float (*)(std::int64_t h);
// out: n_test x num_cols <- K(X_test, X) * v, v: n x num_cols.
using CrossMatvecFn = std::uint8_t (*)(std::int64_t h, float* out, const float* x_test,
                                       const float* v, std::int64_t n_test,
                                       std::int64_t num_cols, NorvaneRoutineError* err);
using ExtractDiagonalTestFn = std::uint8_t (*)(std::int64_t h, float* out, const float* x_test,
                                               std::int64_t n_test, NorvaneRoutineError* err);
// out: n x n_test block K(X, X_test), column-major (training j, test i at i*n + j).
using FillCrossCovarianceFn = std::uint8_t (*)(std::int64_t h, float* out, const float* x_test,
                                               std::int64_t n_test, NorvaneRoutineError* err);
// Task-major vectors; task_matrix: T x T, task_noise: T values.
using KroneckerForwardMatvecFn = std::uint8_t (*)(std::int64_t h, float* out, const float* in,
                                                  const float* task_matrix,
                                                  const float* task_noise,
                                                  std::int64_t num_cols, std::int64_t num_tasks,
                                                  float outputscale, NorvaneRoutineError* err);
using KroneckerGradientMatvecFn = std::uint8_t (*)(std::int64_t h, float* out, const float* in,
                                                   const float* task_matrix,
                                                   std::int64_t num_cols, std::int64_t num_tasks,
                                                   float outputscale, NorvaneRoutineError* err);
// Categorical arguments: per-point level codes, packed per-variable
// correlation matrices, offsets of each matrix in the packed array, level counts.
using MixedForwardMatvecFn = std::uint8_t (*)(std::int64_t h, float* out, const float* in,
                                              const std::int32_t* cat_codes, const float* corr,
                                              const std::int32_t* offsets,
                                              const std::int32_t* levels,
                                              std::int64_t num_cat_vars, std::int64_t num_cols,
                                              float noise, NorvaneRoutineError* err);
using MixedFusedGradientMatvecFn = std::uint8_t (*)(std::int64_t h, float* out, const float* in,
                                                    const std::int32_t* cat_codes,
                                                    const float* corr,
                                                    const std::int32_t* offsets,
                                                    const std::int32_t* levels,
                                                    std::int64_t num_cat_vars,
                                                    std::int64_t num_cols,
                                                    NorvaneRoutineError* err);
using MixedCrossMatvecFn = std::uint8_t (*)(std::int64_t h, float* out, const float* x_test,
                                            const float* v, const std::int32_t* test_codes,
                                            const std::int32_t* train_codes, const float* corr,
                                            const std::int32_t* offsets,
                                            const std::int32_t* levels,
                                            std::int64_t num_cat_vars, std::int64_t n_test,
                                            std::int64_t num_cols, NorvaneRoutineError* err);
using MixedExtractDiagonalFn = std::uint8_t (*)(std::int64_t h, float* out,
                                                const std::int32_t* cat_codes, const float* corr,
                                                const std::int32_t* offsets,
                                                const std::int32_t* levels,
                                                std::int64_t num_cat_vars,
                                                NorvaneRoutineError* err);
using MixedMaterializeFn = std::uint8_t (*)(std::int64_t h, const std::int32_t* cat_codes,
                                            const float* corr, const std::int32_t* offsets,
                                            const std::int32_t* levels,
                                            std::int64_t num_cat_vars, NorvaneRoutineError* err);

// Defaults for routines a description does not supply: they touch no buffer
// and no error record. The products return success and leave their output
// as it was; get_noise_mode gives 0, get_noise_vector_ptr the null address.
std::uint8_t _noop_cross_matvec(std::int64_t, float*, const float*, const float*, std::int64_t,
                                std::int64_t, NorvaneRoutineError*);
std::uint8_t _noop_extract_diag_test(std::int64_t, float*, const float*, std::int64_t,
                                     NorvaneRoutineError*);
std::uint8_t _noop_fill_cross_covariance(std::int64_t, float*, const float*, std::int64_t,
                                         NorvaneRoutineError*);
std::int64_t _noop_get_noise_mode(std::int64_t);
float* _noop_get_noise_vector_ptr(std::int64_t);
std::uint8_t _noop_kron_fwd(std::int64_t, float*, const float*, const float*, const float*,
                            std::int64_t, std::int64_t, float, NorvaneRoutineError*);
std::uint8_t _noop_kron_grad(std::int64_t, float*, const float*, const float*, std::int64_t,
                             std::int64_t, float, NorvaneRoutineError*);
std::uint8_t _noop_mixed_fwd(std::int64_t, float*, const float*, const std::int32_t*,
                             const float*, const std::int32_t*, const std::int32_t*,
                             std::int64_t, std::int64_t, float, NorvaneRoutineError*);
std::uint8_t _noop_mixed_fused_grad(std::int64_t, float*, const float*, const std::int32_t*,
                                    const float*, const std::int32_t*, const std::int32_t*,
                                    std::int64_t, std::int64_t, NorvaneRoutineError*);
std::uint8_t _noop_mixed_cross(std::int64_t, float*, const float*, const float*,
                               const std::int32_t*, const std::int32_t*, const float*,
                               const std::int32_t*, const std::int32_t*, std::int64_t,
                               std::int64_t, std::int64_t, NorvaneRoutineError*);
std::uint8_t _noop_mixed_diag(std::int64_t, float*, const std::int32_t*, const float*,
                              const std::int32_t*, const std::int32_t*, std::int64_t,
                              NorvaneRoutineError*);
std::uint8_t _noop_mixed_mat(std::int64_t, const std::int32_t*, const float*,
                             const std::int32_t*, const std::int32_t*, std::int64_t,
                             NorvaneRoutineError*);

// Turns the error record of a routine that returned `failed` into a Status:
// success when `failed` is 0, else an error carrying the routine's message
// text exactly as written. Frees the record's allocations in either case and
// leaves the record zeroed.
Status status_from_routine_error(std::uint8_t failed, NorvaneRoutineError& err);

// A failed step keeps its message and gains the place of the step:
// " (at kernels/jit/<file>:<line>:<column>)", without the build's directory
// prefix. A success passes unchanged.
Status located(Status st, std::source_location where = std::source_location::current());
template <class T>
Result<T> located(Result<T> r, std::source_location where = std::source_location::current()) {
    if (r.ok()) return r;
    return located(r.status(), where);
}

// Refuses the first routine of `routines` (name, present) that is absent:
// "<owner>: routine '<name>' has a null entry address".
Status require_routines(std::string_view owner,
                        std::initializer_list<std::pair<const char*, bool>> routines);

// Calls `routine` with the handle, `args` and a fresh error record; the
// routine's failure is returned with its own text.
template <class Fn, class... Args>
Status call_routine(Fn routine, std::int64_t handle, Args... args) {
    NorvaneRoutineError err{};
    const std::uint8_t failed = routine(handle, args..., &err);
    return status_from_routine_error(failed, err);
}

// Synchronises `ctx`, then calls the routine as call_routine does. The
// routine gets no stream of its own, so it must see every block that earlier
// work on the context wrote; a failed wait (which carries `where`) skips the
// routine.
template <class Fn, class... Args>
Status call_routine_after_sync(device::GpuContext& ctx, std::source_location where, Fn routine,
                               std::int64_t handle, Args... args) {
    NORVANE_TRY(located(ctx.synchronize(), where));
    return call_routine(routine, handle, args...);
}

// `v`, the per-point noise vector a provider handed back for non-zero noise
// mode `noise_mode`. No vector (the null address of the default routine, or
// the historic placeholder address 4) is refused: reading or writing through
// that address would touch memory that is not a buffer.
Result<float*> checked_noise_vector(float* v, std::int64_t noise_mode);

// What a builder hands to ErasedJITProvider::create. A routine left null is
// absent: the required ones (forward_matvec to get_noise, and
// get_diagonal_value) are refused, the optional ones get their no-op default.
struct ErasedJITProviderParts {
    std::int64_t provider_ptr = 0;
    std::int64_t n = 0;
    float* x_ptr = nullptr;  // device, training inputs
    std::int64_t num_gradient_params = 0;
    bool supports_fused_gradient = false;
    bool supports_fused_ls_os = false;
    bool supports_fused_3param = false;

    ForwardMatvecFn forward_matvec = nullptr;
    GradientMatvecFn gradient_matvec = nullptr;
    FusedGradientMatvecFn fused_gradient_matvec = nullptr;
    FusedLsOsGradientMatvecFn fused_ls_os_gradient_matvec = nullptr;
    Fused3ParamGradientMatvecFn fused_3param_gradient_matvec = nullptr;
    ExtractDiagonalFn extract_diagonal = nullptr;
    UpdateParamsFn update_params = nullptr;
    GetParamsFn get_params = nullptr;  // optional
    UpdateNoiseFn update_noise = nullptr;
    GetNoiseFn get_noise = nullptr;
    GetNoiseModeFn get_noise_mode = nullptr;
    GetNoiseVectorPtrFn get_noise_vector_ptr = nullptr;
    GetDiagonalValueFn get_diagonal_value = nullptr;
    CrossMatvecFn cross_matvec = nullptr;
    ExtractDiagonalTestFn extract_diagonal_test = nullptr;
    FillCrossCovarianceFn fill_cross_covariance = nullptr;
    KroneckerForwardMatvecFn kronecker_forward_matvec = nullptr;
    KroneckerGradientMatvecFn kronecker_gradient_matvec = nullptr;
    // The five mixed routines come all together or not at all.
    MixedForwardMatvecFn mixed_forward_matvec = nullptr;
    MixedFusedGradientMatvecFn mixed_fused_gradient_matvec = nullptr;
    MixedCrossMatvecFn mixed_cross_matvec = nullptr;
    MixedExtractDiagonalFn mixed_extract_diagonal = nullptr;
    MixedMaterializeFn mixed_materialize = nullptr;
};

// Fulfils jit_training::JITGradientProvider. Copies (and clone()) share the
// handle and the routines, so both drive the same covariance object, and hold
// one further reference to the context; a moved-from record holds none.
class ErasedJITProvider {
public:
    // Validates the parts and takes a reference to `ctx` (an empty handle
    // gives a record without a context, whose block operations fail).
    // The flags follow from the parts: has_cross_matvec when cross_matvec is
    // supplied, has_fill_cross_covariance when fill_cross_covariance is,
    // has_kronecker when kronecker_forward_matvec is, has_mixed when the
    // five mixed routines are.
    static Result<ErasedJITProvider> create(device::GpuContext ctx,
                                            const ErasedJITProviderParts& parts);

    ErasedJITProvider(const ErasedJITProvider&) = default;
    ErasedJITProvider& operator=(const ErasedJITProvider&) = default;
    ErasedJITProvider(ErasedJITProvider&&) noexcept = default;
    ErasedJITProvider& operator=(ErasedJITProvider&&) noexcept = default;
    ~ErasedJITProvider() = default;

    ErasedJITProvider clone() const { return *this; }

    // Record fields.
    std::int64_t provider_ptr() const { return provider_ptr_; }
    const device::GpuContext& ctx() const { return ctx_; }
    bool has_ctx() const { return ctx_.valid(); }
    std::int64_t n() const { return n_; }
    float* x_ptr() const { return x_ptr_; }
    std::int64_t num_gradient_params() const { return num_gradient_params_; }
    bool supports_fused_gradient() const { return supports_fused_gradient_; }
    bool supports_fused_ls_os() const { return supports_fused_ls_os_; }
    bool supports_fused_3param() const { return supports_fused_3param_; }
    bool has_cross_matvec() const { return has_cross_matvec_; }
    bool has_fill_cross_covariance() const { return has_fill_cross_covariance_; }
    bool has_kronecker() const { return has_kronecker_; }
    bool has_mixed() const { return has_mixed_; }

    // Block operations: each synchronises the context, then calls its routine
    // with the arguments unchanged. A failed synchronisation is returned with
    // its source location and the routine is not called; a routine's failure
    // is returned with its own text.
    Status forward_matvec(float* out, const float* in, std::int64_t num_cols);
    Status extract_diagonal(float* out);
    Status gradient_matvec(float* out, const float* in, std::int64_t num_cols,
                           std::int64_t param_index, bool sync);
    Status fused_gradient_matvec(float* out, const float* in, std::int64_t num_cols);
    Status fused_ls_os_gradient_matvec(float* out_0, float* out_1, const float* in,
                                       std::int64_t num_cols);
    Status fused_3param_gradient_matvec(float* out_0, float* out_1, float* out_2,
                                        const float* in, std::int64_t num_cols);
    Status cross_matvec(float* out, const float* x_test, const float* v, std::int64_t n_test,
                        std::int64_t num_cols);
    Status extract_diagonal_test(float* out, const float* x_test, std::int64_t n_test);
    Status fill_cross_covariance(float* out, const float* x_test, std::int64_t n_test);
    Status kronecker_forward_matvec(float* out, const float* in, const float* task_matrix,
                                    const float* task_noise, std::int64_t num_cols,
                                    std::int64_t num_tasks, float outputscale);
    Status kronecker_gradient_matvec(float* out, const float* in, const float* task_matrix,
                                     std::int64_t num_cols, std::int64_t num_tasks,
                                     float outputscale);
    Status mixed_forward_matvec(float* out, const float* in, const std::int32_t* cat_codes,
                                const float* corr, const std::int32_t* offsets,
                                const std::int32_t* levels, std::int64_t num_cat_vars,
                                std::int64_t num_cols, float noise);
    Status mixed_fused_gradient_matvec(float* out, const float* in,
                                       const std::int32_t* cat_codes, const float* corr,
                                       const std::int32_t* offsets, const std::int32_t* levels,
                                       std::int64_t num_cat_vars, std::int64_t num_cols);
    Status mixed_cross_matvec(float* out, const float* x_test, const float* v,
                              const std::int32_t* test_codes, const std::int32_t* train_codes,
                              const float* corr, const std::int32_t* offsets,
                              const std::int32_t* levels, std::int64_t num_cat_vars,
                              std::int64_t n_test, std::int64_t num_cols);
    Status mixed_materialize(const std::int32_t* cat_codes, const float* corr,
                             const std::int32_t* offsets, const std::int32_t* levels,
                             std::int64_t num_cat_vars);

    // State operations: call their routine directly, without synchronising.
    Status update_params(const float* params);
    void update_noise(float noise);
    float get_noise() const;
    std::int64_t get_noise_mode() const;
    float* get_noise_vector_ptr() const;
    float get_diagonal_value() const;

private:
    ErasedJITProvider() = default;

    template <class Fn, class... Args>
    Status forward_(std::source_location where, Fn routine, Args... args);

    std::int64_t provider_ptr_ = 0;
    device::GpuContext ctx_;  // has_ctx <=> ctx_.valid()
    std::int64_t n_ = 0;
    float* x_ptr_ = nullptr;
    std::int64_t num_gradient_params_ = 0;
    bool supports_fused_gradient_ = false;
    bool supports_fused_ls_os_ = false;
    bool supports_fused_3param_ = false;
    ForwardMatvecFn forward_matvec_ = nullptr;
    GradientMatvecFn gradient_matvec_ = nullptr;
    FusedGradientMatvecFn fused_gradient_matvec_ = nullptr;
    FusedLsOsGradientMatvecFn fused_ls_os_gradient_matvec_ = nullptr;
    Fused3ParamGradientMatvecFn fused_3param_gradient_matvec_ = nullptr;
    ExtractDiagonalFn extract_diagonal_ = nullptr;
    UpdateParamsFn update_params_ = nullptr;
    UpdateNoiseFn update_noise_ = nullptr;
    GetNoiseFn get_noise_ = nullptr;
    GetNoiseModeFn get_noise_mode_ = nullptr;
    GetNoiseVectorPtrFn get_noise_vector_ptr_ = nullptr;
    GetDiagonalValueFn get_diagonal_value_ = nullptr;
    CrossMatvecFn cross_matvec_ = nullptr;
    ExtractDiagonalTestFn extract_diagonal_test_ = nullptr;
    bool has_cross_matvec_ = false;
    FillCrossCovarianceFn fill_cross_covariance_ = nullptr;
    bool has_fill_cross_covariance_ = false;
    KroneckerForwardMatvecFn kronecker_forward_matvec_ = nullptr;
    KroneckerGradientMatvecFn kronecker_gradient_matvec_ = nullptr;
    bool has_kronecker_ = false;
    MixedForwardMatvecFn mixed_forward_matvec_ = nullptr;
    MixedFusedGradientMatvecFn mixed_fused_gradient_matvec_ = nullptr;
    MixedCrossMatvecFn mixed_cross_matvec_ = nullptr;
    MixedExtractDiagonalFn mixed_extract_diagonal_ = nullptr;  // stored, never called
    MixedMaterializeFn mixed_materialize_ = nullptr;
    bool has_mixed_ = false;
};

}  // namespace norvane::kernels::jit
