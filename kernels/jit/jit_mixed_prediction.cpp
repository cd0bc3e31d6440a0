#include "kernels/jit/jit_mixed_prediction.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "kernels/jit/cross_block.h"
#include "kernels/jit/fused_dot.h"
#include "kernels/jit/jit_prediction.h"
#include "kernels/jit/lanczos_inv_root.h"
#include "kernels/jit/mixed_prediction_kernels.h"
#include "kernels/jit/prediction_kernels.h"

namespace norvane::kernels::jit {

using device::GpuBuffer;
using device::GpuContext;
using device::HostStagingBuffer;
using prediction_detail::count_of;
using std::source_location;
namespace mk = mixed_prediction_kernels;
namespace pk = prediction_kernels;

namespace {

// Test points per block of the exact variance.
constexpr std::int64_t kExactBlockCols = 512;

Result<HostStagingBuffer<float>> to_host(GpuContext& ctx, const float* src, std::int64_t count) {
    NORVANE_ASSIGN_OR_RETURN(auto host, ctx.alloc_host<float>(count_of(count)));
    NORVANE_TRY(ctx.copy_to_host(host.data(), src, count_of(count)));
    NORVANE_TRY(ctx.synchronize());
    return host;
}

Result<GpuBuffer<float>> to_device(GpuContext& ctx, const float* src, std::int64_t count) {
    NORVANE_ASSIGN_OR_RETURN(auto dev, ctx.alloc<float>(count_of(count)));
    NORVANE_TRY(ctx.copy_to_device(dev.data(), src, count_of(count)));
    NORVANE_TRY(ctx.synchronize());
    return dev;
}

// var_j = d - |(K(X*, X) S)_j|^2 with a LOVE root S of in.lanczos_rank columns.
Result<HostStagingBuffer<float>> love_variance(MixedJITPredictionAdapter& adapter, GpuContext& ctx,
                                               const MixedPredictionInputs& in) {
    const std::int64_t r = in.lanczos_rank;
    NORVANE_ASSIGN_OR_RETURN(auto root_host, compute_lanczos_inv_root_jit(adapter, r));
    NORVANE_ASSIGN_OR_RETURN(
        auto root, to_device(ctx, root_host.data(), static_cast<std::int64_t>(root_host.size())));
    root_host.reset();

    // V: n_test x r, column-major.
    NORVANE_ASSIGN_OR_RETURN(auto v, ctx.alloc<float>(count_of(in.n_test) * count_of(r)));
    NORVANE_TRY(
        adapter.cross_matvec(v.data(), in.x_test, root.data(), in.test_cat_codes, in.n_test, r));
    NORVANE_ASSIGN_OR_RETURN(auto prior, ctx.alloc<float>(count_of(in.n_test)));
    NORVANE_TRY(ctx.synchronize());
    NORVANE_TRY(mk::launch_fill_scalar(ctx, prior.data(), adapter.get_diagonal_value(), in.n_test));
    NORVANE_ASSIGN_OR_RETURN(auto var, ctx.alloc<float>(count_of(in.n_test)));
    NORVANE_TRY(
        pk::launch_compute_love_variance(ctx, var.data(), v.data(), prior.data(), in.n_test, r));
    NORVANE_TRY(ctx.synchronize());
    return to_host(ctx, var.data(), in.n_test);
}

// var_j = d - k_j^T (K + noise I)^-1 k_j, one solve per test point, by
// blocks of at most 512 test points.
Result<HostStagingBuffer<float>> exact_variance(MixedJITPredictionAdapter& adapter, GpuContext& ctx,
                                                const MixedPredictionInputs& in) {
    const std::int64_t n_train = in.n_train, n_test = in.n_test;
    const std::int64_t num_cat_vars = adapter.categorical().num_cat_vars;
    const std::int64_t width =
        std::min<std::int64_t>(std::max<std::int64_t>(n_test, 1), kExactBlockCols);
    NORVANE_ASSIGN_OR_RETURN(auto variance, ctx.alloc_host<float>(count_of(n_test)));
    const float d = adapter.get_diagonal_value();
    NORVANE_ASSIGN_OR_RETURN(auto test_cat_block, ctx.alloc<std::int32_t>(std::max<std::size_t>(
                                                      count_of(num_cat_vars * width), 1)));

    for (std::int64_t start = 0; start < n_test; start += width) {
        const std::int64_t cols = std::min(n_test - start, width);
        // Without categorical variables there is nothing to cut out (and an
        // empty launch would be refused).
        if (num_cat_vars * cols > 0) {
            NORVANE_TRY(mk::launch_slice_categorical_block(
                ctx, test_cat_block.data(), in.test_cat_codes, num_cat_vars, n_test, start, cols));
            NORVANE_TRY(ctx.synchronize());
        }
        NORVANE_ASSIGN_OR_RETURN(auto cross, build_mixed_cross_covariance_host_jit(
                                                 adapter, ctx, in.x_test + start * in.dim,
                                                 test_cat_block.data(), n_train, cols));
        for (std::int64_t c = 0; c < cols; ++c) {
            const float* k = cross.data() + c * n_train;
            NORVANE_ASSIGN_OR_RETURN(
                SingleRhsSolution w,
                solve_residual::solve_column_checked(adapter, ctx, k, n_train, in.max_cg_iter,
                                                     in.cg_tol, in.solves, "the variance solves",
                                                     start + c));
            // A NaN met inside the solve reaches the variance as NaN.
            const float q = w.stop == SolveStop::non_finite
                                ? std::numeric_limits<float>::quiet_NaN()
                                : fused_dot(k, w.x.data(), n_train);
            variance.data()[start + c] = pk::floored_variance(d - q);
        }
    }
    return variance;
}

}  // namespace

Result<MixedPredictionProvider> MixedPredictionProvider::create(
    GpuContext ctx, const MixedPredictionProviderParts& parts) {
    NORVANE_TRY(
        require_routines("MixedPredictionProvider",
                         {
                             {"extract_diagonal", parts.extract_diagonal != nullptr},
                             {"update_params", parts.update_params != nullptr},
                             {"update_noise", parts.update_noise != nullptr},
                             {"get_noise", parts.get_noise != nullptr},
                             {"get_diagonal_value", parts.get_diagonal_value != nullptr},
                             {"mixed_forward_matvec", parts.mixed_forward_matvec != nullptr},
                             {"mixed_cross_matvec", parts.mixed_cross_matvec != nullptr},
                             {"mixed_materialize", parts.mixed_materialize != nullptr},
                         }));
    MixedPredictionProvider p;
    p.ctx_ = std::move(ctx);
    p.parts_ = parts;
    return p;
}

Status MixedPredictionProvider::mixed_forward_matvec(float* out, const float* in,
                                                     const std::int32_t* codes, const float* corr,
                                                     const std::int32_t* offsets,
                                                     const std::int32_t* levels,
                                                     std::int64_t num_cat_vars,
                                                     std::int64_t num_cols, float noise) {
    return forward_(source_location::current(), parts_.mixed_forward_matvec, out, in, codes, corr,
                    offsets, levels, num_cat_vars, num_cols, noise);
}

Status MixedPredictionProvider::mixed_cross_matvec(float* out, const float* x_test, const float* v,
                                                   const std::int32_t* test_codes,
                                                   const std::int32_t* train_codes,
                                                   const float* corr, const std::int32_t* offsets,
                                                   const std::int32_t* levels,
                                                   std::int64_t num_cat_vars, std::int64_t n_test,
                                                   std::int64_t num_cols) {
    return forward_(source_location::current(), parts_.mixed_cross_matvec, out, x_test, v,
                    test_codes, train_codes, corr, offsets, levels, num_cat_vars, n_test, num_cols);
}

Status MixedPredictionProvider::mixed_materialize(const std::int32_t* codes, const float* corr,
                                                  const std::int32_t* offsets,
                                                  const std::int32_t* levels,
                                                  std::int64_t num_cat_vars) {
    return forward_(source_location::current(), parts_.mixed_materialize, codes, corr, offsets,
                    levels, num_cat_vars);
}

Status MixedPredictionProvider::extract_diagonal(float* out) {
    return forward_(source_location::current(), parts_.extract_diagonal, out);
}

Status MixedPredictionProvider::update_params(const float* params) {
    return call_routine(parts_.update_params, parts_.provider_ptr, params);
}

void MixedPredictionProvider::update_noise(float noise) {
    parts_.update_noise(parts_.provider_ptr, noise);
}

float MixedPredictionProvider::get_noise() const { return parts_.get_noise(parts_.provider_ptr); }

float MixedPredictionProvider::get_diagonal_value() const {
    return parts_.get_diagonal_value(parts_.provider_ptr);
}

Result<HostStagingBuffer<float>> solve_mixed_single_rhs_checked(
    MixedJITPredictionAdapter& adapter, GpuContext& ctx, const float* b, std::int64_t n,
    std::int64_t max_iter, float tol, solve_residual::SolveLog* log, std::string_view solve) {
    NORVANE_ASSIGN_OR_RETURN(SingleRhsSolution solved, solve_residual::solve_single_rhs_checked(
                                                           adapter, ctx, b, n, max_iter, tol, log,
                                                           solve));
    if (solved.stop == SolveStop::non_finite)
        std::fill_n(solved.x.data(), count_of(n), std::numeric_limits<float>::quiet_NaN());
    return std::move(solved.x);
}

Result<HostStagingBuffer<float>> solve_mixed_single_rhs_deterministic_host_jit(
    MixedJITPredictionAdapter& adapter, GpuContext& ctx, const float* b, std::int64_t n,
    std::int64_t max_iter, float tol) {
    return solve_mixed_single_rhs_checked(adapter, ctx, b, n, max_iter, tol, nullptr, {});
}

Result<HostStagingBuffer<float>> build_mixed_cross_covariance_host_jit(
    MixedJITPredictionAdapter& adapter, GpuContext& ctx, const float* x_test_block,
    const std::int32_t* test_cat_block, std::int64_t n_train, std::int64_t block_cols) {
    const std::size_t total = std::max<std::size_t>(count_of(n_train) * count_of(block_cols), 1);
    NORVANE_ASSIGN_OR_RETURN(auto block, ctx.alloc<float>(total));
    NORVANE_TRY(assemble_cross_block_from_units(
        ctx, block.data(), n_train, block_cols,
        [&](float* product, const float* units, std::int64_t w) {
            return adapter.cross_matvec(product, x_test_block, units, test_cat_block, block_cols,
                                        w);
        }));
    NORVANE_ASSIGN_OR_RETURN(auto host, ctx.alloc_host<float>(total));
    NORVANE_TRY(ctx.copy_to_host(host.data(), block.data(), total));
    NORVANE_TRY(ctx.synchronize());
    return host;
}

Result<HostStagingBuffer<float>> mixed_posterior_mean_jit(MixedJITPredictionAdapter& adapter,
                                                          GpuContext& ctx,
                                                          const MixedPredictionInputs& in) {
    const MixedCategoricalArrays& cat = adapter.categorical();
    if (in.materialized)
        NORVANE_TRY(adapter.provider().mixed_materialize(
            cat.train_cat_codes, cat.cat_corr, cat.cat_offsets, cat.cat_levels, cat.num_cat_vars));
    GpuBuffer<float> alpha;
    {
        NORVANE_ASSIGN_OR_RETURN(auto centred, center_targets_jit(ctx, in.y, in.n_train, in.mean));
        NORVANE_ASSIGN_OR_RETURN(auto rhs, to_host(ctx, centred.data(), in.n_train));
        NORVANE_ASSIGN_OR_RETURN(
            auto solved, solve_mixed_single_rhs_checked(adapter, ctx, rhs.data(), in.n_train,
                                                        in.max_cg_iter, in.cg_tol, in.solves,
                                                        "the mean solve"));
        NORVANE_ASSIGN_OR_RETURN(alpha, to_device(ctx, solved.data(), in.n_train));
    }
    NORVANE_ASSIGN_OR_RETURN(auto cross, ctx.alloc<float>(count_of(in.n_test)));
    NORVANE_TRY(adapter.cross_matvec(cross.data(), in.x_test, alpha.data(), in.test_cat_codes,
                                     in.n_test, 1));
    NORVANE_ASSIGN_OR_RETURN(auto mean, ctx.alloc<float>(count_of(in.n_test)));
    NORVANE_TRY(
        pk::launch_compute_mean_from_cross(ctx, mean.data(), cross.data(), in.mean, in.n_test));
    NORVANE_TRY(ctx.synchronize());
    return to_host(ctx, mean.data(), in.n_test);
}

template <int METHOD>
Result<MixedPredictionOutput> predict_mixed_jit_for_method(MixedPredictionProvider provider,
                                                           const MixedCategoricalArrays& cat,
                                                           GpuContext& ctx,
                                                           const MixedPredictionInputs& in) {
    static_assert(METHOD == kMixedLoveVariance || METHOD == kMixedExactVariance);
    MixedJITPredictionAdapter adapter(provider, cat);
    MixedPredictionOutput out;
    NORVANE_ASSIGN_OR_RETURN(out.mean, mixed_posterior_mean_jit(adapter, ctx, in));
    if constexpr (METHOD == kMixedLoveVariance) {
        NORVANE_ASSIGN_OR_RETURN(out.variance, love_variance(adapter, ctx, in));
    } else {
        NORVANE_ASSIGN_OR_RETURN(out.variance, exact_variance(adapter, ctx, in));
    }
    return out;
}

template Result<MixedPredictionOutput> predict_mixed_jit_for_method<kMixedLoveVariance>(
    MixedPredictionProvider, const MixedCategoricalArrays&, GpuContext&,
    const MixedPredictionInputs&);
template Result<MixedPredictionOutput> predict_mixed_jit_for_method<kMixedExactVariance>(
    MixedPredictionProvider, const MixedCategoricalArrays&, GpuContext&,
    const MixedPredictionInputs&);

}  // namespace norvane::kernels::jit
