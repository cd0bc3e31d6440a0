#include "kernels/jit/mixed_variance.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "kernels/jit/jit_multi_output_mixed_kernels.h"
#include "kernels/jit/lanczos_inv_root.h"
#include "kernels/jit/prediction_kernels.h"
#include "kernels/jit/single_rhs_solve.h"
#include "kernels/jit/solve_residual.h"

namespace norvane::kernels::jit::jit_multi_output_mixed {

namespace {

using device::GpuBuffer;
using device::GpuContext;
using device::HostStagingBuffer;

constexpr std::int64_t kBlockWidth = 512;

std::size_t count_of(std::int64_t v) {
    return static_cast<std::size_t>(std::max<std::int64_t>(v, 0));
}

float floored(float v) { return v < 1e-10f ? 1e-10f : v; }  // a NaN compares false and stays

Result<GpuBuffer<float>> love_variance(MixedKroneckerBaseProviderView& view, GpuContext& ctx,
                                       const float* test_inputs, const std::int32_t* test_codes,
                                       std::int64_t n_train, std::int64_t n_test,
                                       std::int64_t rank) {
    const std::int64_t r = std::min(rank, n_train);
    NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> root, compute_lanczos_inv_root_jit(view, r));
    NORVANE_ASSIGN_OR_RETURN(auto S, located(ctx.alloc<float>(count_of(n_train * r))));
    NORVANE_TRY(located(ctx.copy_to_device(S.data(), root.data(), count_of(n_train * r))));
    NORVANE_ASSIGN_OR_RETURN(auto V, located(ctx.alloc<float>(count_of(n_test * r))));
    NORVANE_TRY(located(ctx.synchronize()));
    NORVANE_TRY(view.base().mixed_cross_matvec(
        V.data(), test_inputs, S.data(), test_codes, view.cat_codes(), view.corr_matrices(),
        view.corr_offsets(), view.level_counts(), view.num_cat_vars(), n_test, r));
    NORVANE_ASSIGN_OR_RETURN(auto prior, located(ctx.alloc<float>(count_of(n_test))));
    NORVANE_TRY(located(launch_fill_scalar(ctx, prior.data(), view.get_diagonal_value(), n_test)));
    NORVANE_ASSIGN_OR_RETURN(auto result, located(ctx.alloc<float>(count_of(n_test))));
    NORVANE_TRY(located(prediction_kernels::launch_compute_love_variance(
        ctx, result.data(), V.data(), prior.data(), n_test, r)));
    NORVANE_TRY(located(ctx.synchronize()));
    return result;
}

Result<GpuBuffer<float>> exact_variance(MixedKroneckerBaseProviderView& view, GpuContext& ctx,
                                        const float* test_inputs, const std::int32_t* test_codes,
                                        std::int64_t n_train, std::int64_t n_test, std::int64_t dim,
                                        std::int64_t max_cg_iter, float cg_tol,
                                        solve_residual::SolveLog* log, std::int64_t first_column) {
    const std::int64_t width = std::min(std::max<std::int64_t>(n_test, 1), kBlockWidth);
    const std::int64_t cat_vars = view.num_cat_vars();
    const float d = view.get_diagonal_value();
    NORVANE_ASSIGN_OR_RETURN(auto staged, located(ctx.alloc_host<float>(count_of(n_test))));
    NORVANE_ASSIGN_OR_RETURN(
        auto block_codes,
        located(ctx.alloc<std::int32_t>(count_of(std::max<std::int64_t>(cat_vars * width, 1)))));
    for (std::int64_t start = 0; start < n_test; start += width) {
        const std::int64_t rows = std::min(n_test - start, width);
        // Without categorical variables there are no codes to cut out.
        if (cat_vars > 0) {
            NORVANE_TRY(located(launch_slice_categorical_block(ctx, block_codes.data(), test_codes,
                                                               cat_vars, n_test, start, rows)));
            NORVANE_TRY(located(ctx.synchronize()));
        }
        const std::size_t unit_count = count_of(std::max<std::int64_t>(16 * n_train, 1));
        const std::size_t product_count = count_of(std::max<std::int64_t>(16 * rows, 1));
        NORVANE_ASSIGN_OR_RETURN(auto unit_host, located(ctx.alloc_host<float>(unit_count)));
        NORVANE_ASSIGN_OR_RETURN(auto unit, located(ctx.alloc<float>(unit_count)));
        NORVANE_ASSIGN_OR_RETURN(auto product, located(ctx.alloc<float>(product_count)));
        NORVANE_ASSIGN_OR_RETURN(auto product_host, located(ctx.alloc_host<float>(product_count)));
        NORVANE_ASSIGN_OR_RETURN(
            auto cross,
            located(ctx.alloc_host<float>(count_of(std::max<std::int64_t>(rows * n_train, 1)))));
        NORVANE_TRY(located(ctx.synchronize()));
        // Cross block, row-major (block row i, training point j at i * n_train + j).
        for (std::int64_t j = 0; j < n_train;) {
            const std::int64_t left = n_train - j;
            const std::int64_t w = left >= 16 ? 16 : left >= 11 ? 11 : left >= 6 ? 6 : 1;
            std::fill_n(unit_host.data(), count_of(w * n_train), 0.0f);
            for (std::int64_t c = 0; c < w; ++c) unit_host.data()[c * n_train + j + c] = 1.0f;
            NORVANE_TRY(
                located(ctx.copy_to_device(unit.data(), unit_host.data(), count_of(w * n_train))));
            NORVANE_TRY(view.base().mixed_cross_matvec(
                product.data(), test_inputs + start * dim, unit.data(), block_codes.data(),
                view.cat_codes(), view.corr_matrices(), view.corr_offsets(), view.level_counts(),
                cat_vars, rows, w));
            NORVANE_TRY(
                located(ctx.copy_to_host(product_host.data(), product.data(), count_of(w * rows))));
            NORVANE_TRY(located(ctx.synchronize()));
            for (std::int64_t c = 0; c < w; ++c)
                for (std::int64_t i = 0; i < rows; ++i)
                    cross.data()[i * n_train + j + c] = product_host.data()[c * rows + i];
            j += w;
        }
        for (std::int64_t i = 0; i < rows; ++i) {
            const float* b = cross.data() + i * n_train;
            NORVANE_ASSIGN_OR_RETURN(
                SingleRhsSolution x,
                solve_residual::solve_column_checked(view, ctx, b, n_train, max_cg_iter, cg_tol, log,
                                                     "the variance solves",
                                                     first_column + start + i));
            float q = 0.0f;
            for (std::int64_t k = 0; k < n_train; ++k) q = std::fma(b[k], x.x.data()[k], q);
            // A NaN met inside the solve reaches the variance as NaN.
            staged.data()[start + i] =
                x.stop == SolveStop::non_finite ? std::nanf("") : floored(d - q);
        }
    }
    NORVANE_ASSIGN_OR_RETURN(auto result, located(ctx.alloc<float>(count_of(n_test))));
    NORVANE_TRY(located(ctx.copy_to_device(result.data(), staged.data(), count_of(n_test))));
    NORVANE_TRY(located(ctx.synchronize()));
    return result;
}

}  // namespace

Result<GpuBuffer<float>> predict_variance_mixed_jit(MixedKroneckerBaseProviderView& view,
                                                    GpuContext& ctx, const float* test_inputs,
                                                    const std::int32_t* test_codes,
                                                    std::int64_t n_train, std::int64_t n_test,
                                                    std::int64_t dim, std::int64_t variance_method,
                                                    std::int64_t max_cg_iter, float cg_tol,
                                                    std::int64_t lanczos_rank, bool materialize,
                                                    solve_residual::SolveLog* log,
                                                    std::int64_t first_column) {
    if (materialize) NORVANE_TRY(view.materialize());
    // No test point: an empty result, not an empty launch.
    if (n_test < 1) return located(ctx.alloc<float>(0));
    if (variance_method == 1) {
        if (lanczos_rank < 1)
            return Status::error("mixed LOVE variance: the Lanczos rank must be at least 1, got " +
                                 std::to_string(lanczos_rank));
        return love_variance(view, ctx, test_inputs, test_codes, n_train, n_test, lanczos_rank);
    }
    return exact_variance(view, ctx, test_inputs, test_codes, n_train, n_test, dim, max_cg_iter,
                          cg_tol, log, first_column);
}

}  // namespace norvane::kernels::jit::jit_multi_output_mixed
