#include "kernels/jit/blocked_blas_provider.h"

#include "device/gemm.h"
#include "kernels/cg_solver.h"
#include "kernels/gradient_provider.h"
#include "kernels/jit/jit_prediction.h"
#include "kernels/jit/prediction_kernels.h"

namespace norvane::kernels::jit {

static_assert(gradient_provider::ForwardProvider<ExactPredictionBlockedBLASProvider>);

Status blocked_blas_forward_matvec_jit(ErasedJITProvider& provider, device::GpuContext& ctx_in,
                                       float* out, const float* in, std::int64_t n,
                                       std::int64_t num_cols, std::int64_t dim,
                                       std::int64_t tile_cols) {
    namespace pk = prediction_kernels;
    const std::int64_t total = n * num_cols;
    // An empty block is refused by this first launch, before anything else.
    device::GpuContext ctx = ctx_in;
    NORVANE_TRY(cg_solver::launch_fill_value(ctx, out, total, 0.0f));
    if (tile_cols < 1) tile_cols = 1;

    const auto tile_cap = static_cast<std::size_t>(tile_cols < n ? tile_cols : n);
    NORVANE_ASSIGN_OR_RETURN(auto t, ctx.alloc<float>(static_cast<std::size_t>(n) * tile_cap));
    NORVANE_ASSIGN_OR_RETURN(auto g,
                             ctx.alloc<float>(tile_cap * static_cast<std::size_t>(num_cols)));
    NORVANE_ASSIGN_OR_RETURN(auto p, ctx.alloc<float>(static_cast<std::size_t>(total)));

    const float* x = provider.x_ptr();
    for (std::int64_t start = 0; start < n; start += tile_cols) {
        const std::int64_t w = n - start < tile_cols ? n - start : tile_cols;
        // T[k*n + i] = k(x_i, x_{start+k}); the fill synchronises first, so the
        // previous tile's product has finished reading T.
        NORVANE_TRY(provider.fill_cross_covariance(t.data(), x + start * dim, w));
        NORVANE_TRY(pk::launch_gather_row_tile(ctx, g.data(), in, n, num_cols, start, w));
        // P (n x num_cols) = T (n x w) G (w x num_cols).
        NORVANE_TRY(device::gemm(ctx, device::Transpose::none, device::Transpose::none, n, num_cols,
                                 w, 1.0f, t.data(), n, g.data(), w, 0.0f, p.data(), n));
        NORVANE_TRY(pk::launch_add_inplace(ctx, out, p.data(), total));
    }

    const std::int64_t noise_mode = provider.get_noise_mode();
    if (noise_mode != 0) {
        NORVANE_ASSIGN_OR_RETURN(float* noise_vec,
                                 checked_noise_vector(provider.get_noise_vector_ptr(), noise_mode));
        NORVANE_TRY(pk::launch_add_noise_vector_term(ctx, out, in, noise_vec, n, num_cols));
    } else {
        NORVANE_TRY(pk::launch_add_noise_term(ctx, out, in, total, provider.get_noise()));
    }
    return ctx.synchronize();
}

}  // namespace norvane::kernels::jit
