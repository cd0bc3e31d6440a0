// Prediction with a fitted model over mixed continuous and categorical
// inputs: the provider record over the front end's generated mixed routines,
// the adapter that makes K + noise a plain forward operator for the generic
// solvers, and the prediction routine of the LOVE (METHOD 1) and exact
// (METHOD 2) modules. The categorical data arrive ready-made: codes,
// packed per-variable correlation matrices, their offsets and level counts
// are passed unchanged to every generated routine.
//
// Layouts (device, f32 unless int32):
//   categorical codes  variable-major: code of point i for variable v at v * n + i
//   x_test             n_test rows of `dim` values, test point after test point
//   cross block        n_train x w, test point after test point: k(x_k, x*_j) at
//                      j * n_train + k
#pragma once

#include <cstdint>
#include <string_view>
#include <source_location>

#include "device/buffer.h"
#include "device/context.h"
#include "device/status.h"
#include "kernels/gradient_provider.h"
#include "kernels/jit/erased_provider.h"
#include "kernels/jit/single_rhs_solve.h"
#include "kernels/jit/solve_residual.h"

namespace norvane::kernels::jit {

// The routine addresses and sizes a binding reads from the provider
// description. `create` refuses a null routine.
struct MixedPredictionProviderParts {
    std::int64_t provider_ptr = 0;
    std::int64_t n = 0;
    float* x_ptr = nullptr;  // device training inputs; carried, never read here
    ExtractDiagonalFn extract_diagonal = nullptr;
    UpdateParamsFn update_params = nullptr;
    UpdateNoiseFn update_noise = nullptr;
    GetNoiseFn get_noise = nullptr;
    GetDiagonalValueFn get_diagonal_value = nullptr;
    MixedForwardMatvecFn mixed_forward_matvec = nullptr;
    MixedCrossMatvecFn mixed_cross_matvec = nullptr;
    MixedMaterializeFn mixed_materialize = nullptr;
};

// One fitted mixed covariance function. Copies share the handle and hold one
// more reference to the context. Block operations synchronise the context,
// then call their routine with the arguments unchanged; state operations call
// their routine directly.
class MixedPredictionProvider {
public:
    static Result<MixedPredictionProvider> create(device::GpuContext ctx,
                                                  const MixedPredictionProviderParts& parts);

    std::int64_t provider_ptr() const { return parts_.provider_ptr; }
    const device::GpuContext& ctx() const { return ctx_; }
    bool has_ctx() const { return ctx_.valid(); }
    std::int64_t n() const { return parts_.n; }
    float* x_ptr() const { return parts_.x_ptr; }

    // out <- (K + noise I) in, num_cols columns of n values.
    Status mixed_forward_matvec(float* out, const float* in, const std::int32_t* codes,
                                const float* corr, const std::int32_t* offsets,
                                const std::int32_t* levels, std::int64_t num_cat_vars,
                                std::int64_t num_cols, float noise);
    // out (n_test x num_cols) <- K(X*, X) v, v: n x num_cols.
    Status mixed_cross_matvec(float* out, const float* x_test, const float* v,
                              const std::int32_t* test_codes, const std::int32_t* train_codes,
                              const float* corr, const std::int32_t* offsets,
                              const std::int32_t* levels, std::int64_t num_cat_vars,
                              std::int64_t n_test, std::int64_t num_cols);
    Status mixed_materialize(const std::int32_t* codes, const float* corr,
                             const std::int32_t* offsets, const std::int32_t* levels,
                             std::int64_t num_cat_vars);
    Status extract_diagonal(float* out);

    Status update_params(const float* params);  // host address
    void update_noise(float noise);
    float get_noise() const;
    float get_diagonal_value() const;

private:
    MixedPredictionProvider() = default;
    template <class Fn, class... Args>
    Status forward_(std::source_location where, Fn routine, Args... args) {
        return call_routine_after_sync(ctx_, where, routine, parts_.provider_ptr, args...);
    }

    device::GpuContext ctx_;
    MixedPredictionProviderParts parts_;
};

// The categorical arrays of the training points, as every generated mixed
// routine takes them (device addresses, owned by the caller).
struct MixedCategoricalArrays {
    const std::int32_t* train_cat_codes = nullptr;  // num_cat_vars * n_train
    const float* cat_corr = nullptr;                // packed correlation matrices
    const std::int32_t* cat_offsets = nullptr;      // num_cat_vars matrix offsets
    const std::int32_t* cat_levels = nullptr;       // num_cat_vars level counts
    std::int64_t num_cat_vars = 0;
};

// K + noise I over the training points as a forward operator: reads the
// noise with get_noise before every product. Borrows the provider.
class MixedJITPredictionAdapter {
public:
    MixedJITPredictionAdapter(MixedPredictionProvider& provider, const MixedCategoricalArrays& cat)
        : provider_(&provider), cat_(cat) {}

    std::int64_t n() const { return provider_->n(); }
    const device::GpuContext& ctx() const { return provider_->ctx(); }
    bool has_ctx() const { return provider_->has_ctx(); }
    float get_noise() const { return provider_->get_noise(); }
    float get_diagonal_value() const { return provider_->get_diagonal_value(); }
    Status extract_diagonal(float* out) { return provider_->extract_diagonal(out); }
    Status forward_matvec(float* out, const float* in, std::int64_t num_cols) {
        const float noise = provider_->get_noise();
        return provider_->mixed_forward_matvec(out, in, cat_.train_cat_codes, cat_.cat_corr,
                                               cat_.cat_offsets, cat_.cat_levels, cat_.num_cat_vars,
                                               num_cols, noise);
    }
    // out (n_test x num_cols) <- K(X*, X) v for test points with codes
    // `test_codes` (variable-major over n_test).
    Status cross_matvec(float* out, const float* x_test, const float* v,
                        const std::int32_t* test_codes, std::int64_t n_test,
                        std::int64_t num_cols) {
        return provider_->mixed_cross_matvec(out, x_test, v, test_codes, cat_.train_cat_codes,
                                             cat_.cat_corr, cat_.cat_offsets, cat_.cat_levels,
                                             cat_.num_cat_vars, n_test, num_cols);
    }
    MixedPredictionProvider& provider() { return *provider_; }
    const MixedCategoricalArrays& categorical() const { return cat_; }

private:
    MixedPredictionProvider* provider_;
    MixedCategoricalArrays cat_;
};

static_assert(gradient_provider::ForwardProvider<MixedJITPredictionAdapter>);

// The single right-hand-side solve over the mixed operator (b and x in host
// memory, n values each) by the plain deterministic CG. x is all NaN when the
// solve met a NaN or infinity (from the product or in b), never the partial
// solve so far.
Result<device::HostStagingBuffer<float>> solve_mixed_single_rhs_deterministic_host_jit(
    MixedJITPredictionAdapter& adapter, device::GpuContext& ctx, const float* b, std::int64_t n,
    std::int64_t max_iter, float tol);

// The same solve checked and continued where its recurrence drifted
// (solve_residual::solve_single_rhs_checked): its true residual is noted in
// `log` as `solve`.
Result<device::HostStagingBuffer<float>> solve_mixed_single_rhs_checked(
    MixedJITPredictionAdapter& adapter, device::GpuContext& ctx, const float* b, std::int64_t n,
    std::int64_t max_iter, float tol, solve_residual::SolveLog* log, std::string_view solve);

// The n_train x block_cols cross covariance of the block's test points in
// host memory (max(n_train * block_cols, 1) values, layout above), assembled
// from cross products with unit vectors of 16, 11, 6 or 1 training points.
Result<device::HostStagingBuffer<float>> build_mixed_cross_covariance_host_jit(
    MixedJITPredictionAdapter& adapter, device::GpuContext& ctx, const float* x_test_block,
    const std::int32_t* test_cat_block, std::int64_t n_train, std::int64_t block_cols);

// Everything of a prediction call besides the provider and the categorical
// arrays of the training points. Device arrays belong to the caller.
struct MixedPredictionInputs {
    const float* y = nullptr;                      // n_train training targets
    const float* x_test = nullptr;                 // n_test * dim continuous test inputs
    const std::int32_t* test_cat_codes = nullptr;  // num_cat_vars * n_test
    std::int64_t n_train = 0;
    std::int64_t n_test = 0;
    std::int64_t dim = 0;  // read by the exact variance only
    float mean = 0.0f;     // constant prior mean
    std::int64_t max_cg_iter = 0;
    float cg_tol = 0.0f;
    std::int64_t lanczos_rank = 0;  // read by the LOVE variance only
    bool materialized = false;      // call mixed_materialize once, before any product
    // The call's record of solves that ended above cg_tol ("the mean solve",
    // "the variance solves"); null checks nothing.
    solve_residual::SolveLog* solves = nullptr;
};

// Posterior mean m + K(X*, X) (K + noise I)^-1 (y - m), m = in.mean, in a new
// host staging buffer of n_test values: materialisation on that route,
// centring, one single right-hand-side solve for the representer weights, one
// cross product. n_train = 0 or n_test = 0 fails with the launch layer's
// grid-dimension error.
Result<device::HostStagingBuffer<float>> mixed_posterior_mean_jit(
    MixedJITPredictionAdapter& adapter, device::GpuContext& ctx, const MixedPredictionInputs& in);

struct MixedPredictionOutput {
    device::HostStagingBuffer<float> mean;      // n_test posterior means
    device::HostStagingBuffer<float> variance;  // n_test latent variances, no noise
};

inline constexpr int kMixedLoveVariance = 1;
inline constexpr int kMixedExactVariance = 2;

// Posterior mean and variance at the test points: LOVE variance with a root
// of in.lanczos_rank columns (METHOD 1) or exact variance by one single
// right-hand-side solve per test point, in blocks of at most 512 test points
// (METHOD 2). Variances below 1e-10 are returned as 1e-10; NaN stays NaN. The
// provider is taken over and released on every path.
template <int METHOD>
Result<MixedPredictionOutput> predict_mixed_jit_for_method(MixedPredictionProvider provider,
                                                           const MixedCategoricalArrays& cat,
                                                           device::GpuContext& ctx,
                                                           const MixedPredictionInputs& in);

extern template Result<MixedPredictionOutput> predict_mixed_jit_for_method<kMixedLoveVariance>(
    MixedPredictionProvider, const MixedCategoricalArrays&, device::GpuContext&,
    const MixedPredictionInputs&);
extern template Result<MixedPredictionOutput> predict_mixed_jit_for_method<kMixedExactVariance>(
    MixedPredictionProvider, const MixedCategoricalArrays&, device::GpuContext&,
    const MixedPredictionInputs&);

}  // namespace norvane::kernels::jit
