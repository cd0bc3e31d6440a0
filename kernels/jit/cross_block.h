// Assembly of a cross-covariance block from a cross-covariance product: the
// product is applied to unit vectors of up to 16 training points at a time
// (chunks of 16 while at least 16 remain, then 11, 6 or 1), and the transpose
// of each product is scattered into the block. Only the product's linearity
// and output layout are relied on, so any family's cross routine serves.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "device/context.h"
#include "device/status.h"
#include "kernels/jit/erased_provider.h"
#include "kernels/jit/prediction_kernels.h"
#include "kernels/jit/prediction_settings.h"

namespace norvane::kernels::jit {

// Unit-vector chunks hold at most this many training indices.
inline constexpr std::int64_t kMaxCrossChunkCols = 16;

// Fills out (n_train x n_test, k(x_i, x*_j) at j * n_train + i, device) by
// calls cross(product, units, w): product (n_test x w, column-major) <-
// K(X*, X) units, units being w unit vectors of n_train values. The cross
// callable synchronises before its routine, which also orders the previous
// chunk's copy and scatter before the buffers are reused. n_train < 1 leaves
// `out` untouched.
template <class CrossProduct>
Status assemble_cross_block_from_units(device::GpuContext& ctx, float* out, std::int64_t n_train,
                                       std::int64_t n_test, CrossProduct&& cross) {
    const auto count = [](std::int64_t v) { return static_cast<std::size_t>(v > 0 ? v : 0); };
    const std::size_t units = std::max<std::size_t>(count(kMaxCrossChunkCols * n_train), 1);
    const std::size_t prods = std::max<std::size_t>(count(kMaxCrossChunkCols * n_test), 1);
    NORVANE_ASSIGN_OR_RETURN(auto unit_host, located(ctx.alloc_host<float>(units)));
    NORVANE_ASSIGN_OR_RETURN(auto unit_dev, located(ctx.alloc<float>(units)));
    NORVANE_ASSIGN_OR_RETURN(auto product, located(ctx.alloc<float>(prods)));
    for (std::int64_t start = 0; start < n_train;) {
        const std::int64_t chunk = exact_cross_chunk_cols(n_train - start);
        float* u = unit_host.data();
        std::fill_n(u, count(chunk * n_train), 0.0f);
        for (std::int64_t t = 0; t < chunk; ++t) u[t * (n_train + 1) + start] = 1.0f;
        NORVANE_TRY(located(ctx.copy_to_device(unit_dev.data(), u, units)));
        NORVANE_TRY(cross(product.data(), static_cast<const float*>(unit_dev.data()), chunk));
        NORVANE_TRY(located(prediction_kernels::launch_scatter_cross_block(
            ctx, out, product.data(), n_train, n_test, start, chunk)));
        start += chunk;
    }
    return Status();
}

}  // namespace norvane::kernels::jit
