// ExactPredictionBlockedBLASProvider: the forward operator that the exact
// variance hands to the batched CG solver for wide blocks of right-hand sides.
// Its product materialises the training covariance one tile of training points
// at a time through the provider's fill routine and applies each tile to all
// columns at once by one GEMM:
//
//   out = sum over tiles K[:, tile] in[tile, :] + noise term,
//
// the noise term being sigma^2 in under scalar noise (noise mode 0) and
// diag(noise vector) in under any other noise mode, as the provider's own
// forward product applies it.
#pragma once

#include <cstdint>
#include <utility>

#include "device/context.h"
#include "device/status.h"
#include "kernels/jit/erased_provider.h"

namespace norvane::kernels::jit {

// out <- (K + noise term) in for num_cols columns of length n (column-major
// blocks; out first). The training inputs are the provider's x_ptr (n points
// of dim values each); tiles hold tile_cols training points, the last one the
// rest. Work buffers per call: n * tile_cols + tile_cols * num_cols +
// n * num_cols floats. n * num_cols = 0 fails with the grid-dimension error;
// a non-zero noise mode without a per-point noise vector is refused.
// Synchronises the context before returning.
Status blocked_blas_forward_matvec_jit(ErasedJITProvider& provider, device::GpuContext& ctx,
                                       float* out, const float* in, std::int64_t n,
                                       std::int64_t num_cols, std::int64_t dim,
                                       std::int64_t tile_cols);

// Fulfils gradient_provider::ForwardProvider. Holds a copy of the training
// provider (and with it a context reference) and its own context reference.
class ExactPredictionBlockedBLASProvider {
public:
    ExactPredictionBlockedBLASProvider(ErasedJITProvider provider, device::GpuContext context,
                                       std::int64_t n, std::int64_t dim, std::int64_t tile_cols)
        : provider_(std::move(provider)),
          context_(std::move(context)),
          n_(n),
          dim_(dim),
          tile_cols_(tile_cols < 1 ? 1 : tile_cols) {}

    std::int64_t n() const { return n_; }
    std::int64_t dim() const { return dim_; }
    std::int64_t tile_cols() const { return tile_cols_; }
    const device::GpuContext& ctx() const { return context_; }
    bool has_ctx() const { return context_.valid(); }

    Status forward_matvec(float* out, const float* in, std::int64_t num_cols) {
        return blocked_blas_forward_matvec_jit(provider_, context_, out, in, n_, num_cols, dim_,
                                               tile_cols_);
    }

    // The solver reads none of these; they answer for the training provider.
    Status extract_diagonal(float* out) { return provider_.extract_diagonal(out); }
    float get_noise() const { return provider_.get_noise(); }
    float get_diagonal_value() const { return provider_.get_diagonal_value(); }

private:
    ErasedJITProvider provider_;
    device::GpuContext context_;
    std::int64_t n_;
    std::int64_t dim_;
    std::int64_t tile_cols_;  // at least 1
};

}  // namespace norvane::kernels::jit
