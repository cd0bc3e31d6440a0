// LOVE variance from an inverse root S of the training operator.
#include <string>

#include "device/gemm.h"
#include "kernels/jit/jit_prediction.h"
#include "kernels/jit/lanczos_inv_root.h"
#include "kernels/jit/prediction_kernels.h"
#include "kernels/jit/prediction_settings.h"

namespace norvane::kernels::jit {

namespace pk = prediction_kernels;
using prediction_detail::count_of;
using prediction_detail::store;

Result<GpuBuffer<float>> predict_variance_love_from_inv_root_jit(
    ErasedJITProvider& train_provider, ErasedJITProvider& test_provider, bool has_test_provider,
    GpuContext& ctx, const float* x_test, std::int64_t n_train, std::int64_t n_test, const float* s,
    std::int64_t r, std::int64_t* love_alloc_ns, std::int64_t* love_cross_ns,
    std::int64_t* love_diag_ns, std::int64_t* love_post_ns, std::int64_t* love_cross_strategy,
    std::int64_t* love_cross_chunk_width) {
    if (has_test_provider && test_provider.n() != n_test)
        return Status::error("LOVE variance: the test-side provider has " +
                             std::to_string(test_provider.n()) + " points but " +
                             std::to_string(n_test) + " test points were given");

    const LoveCrossSettings settings = love_cross_settings(r);
    const std::int64_t chunk = settings.chunk;
    const std::size_t ut = count_of(n_test);

    std::int64_t alloc_ns = 0;
    std::int64_t t0 = monotonic_ns();
    // V: n_test x r, column-major.
    NORVANE_ASSIGN_OR_RETURN(auto v, ctx.alloc<float>(ut * count_of(r)));
    NORVANE_TRY(ctx.synchronize());
    alloc_ns += monotonic_ns() - t0;

    // V = K(X*, X) S.
    std::int64_t strategy = 0;
    t0 = monotonic_ns();
    if (settings.blas_requested && train_provider.has_fill_cross_covariance()) {
        // Xc[j*n_train + i] = k(x_i, x*_j); V = Xc^T S in one GEMM.
        NORVANE_ASSIGN_OR_RETURN(auto xc, ctx.alloc<float>(count_of(n_train) * ut));
        NORVANE_TRY(train_provider.fill_cross_covariance(xc.data(), x_test, n_test));
        NORVANE_TRY(device::gemm(ctx, device::Transpose::transpose, device::Transpose::none, n_test,
                                 r, n_train, 1.0f, xc.data(), n_train, s, n_train, 0.0f, v.data(),
                                 n_test));
        NORVANE_TRY(ctx.synchronize());
        strategy = 1;
    } else {
        for (std::int64_t start = 0; start < r; start += chunk) {
            const std::int64_t m = chunk < r - start ? chunk : r - start;
            NORVANE_TRY(train_provider.cross_matvec(v.data() + start * n_test, x_test,
                                                    s + start * n_train, n_test, m));
        }
    }
    const std::int64_t cross_ns = monotonic_ns() - t0;

    t0 = monotonic_ns();
    NORVANE_ASSIGN_OR_RETURN(auto d, ctx.alloc<float>(ut));
    NORVANE_TRY(ctx.synchronize());
    alloc_ns += monotonic_ns() - t0;

    t0 = monotonic_ns();
    NORVANE_TRY(populate_test_diagonal_jit(train_provider, test_provider, has_test_provider, ctx,
                                           d.data(), n_test, x_test, n_test));
    const std::int64_t diag_ns = monotonic_ns() - t0;

    t0 = monotonic_ns();
    NORVANE_ASSIGN_OR_RETURN(auto var, ctx.alloc<float>(ut));
    alloc_ns += monotonic_ns() - t0;

    t0 = monotonic_ns();
    NORVANE_TRY(pk::launch_compute_love_variance(ctx, var.data(), v.data(), d.data(), n_test, r));
    NORVANE_TRY(ctx.synchronize());
    const std::int64_t post_ns = monotonic_ns() - t0;

    store(love_alloc_ns, alloc_ns);
    store(love_cross_ns, cross_ns);
    store(love_diag_ns, diag_ns);
    store(love_post_ns, post_ns);
    store(love_cross_strategy, strategy);
    store(love_cross_chunk_width, chunk);
    return var;
}

Result<GpuBuffer<float>> predict_variance_love_jit(ErasedJITProvider& train_provider,
                                                   ErasedJITProvider& test_provider,
                                                   bool use_test_provider_diagonal,
                                                   GpuContext& ctx, const float* x_test,
                                                   std::int64_t n_train, std::int64_t n_test,
                                                   std::int64_t lanczos_rank) {
    if (!train_provider.has_cross_matvec())
        return Status::error(
            "LOVE variance: the training provider has no cross-covariance product (cross_matvec)");
    NORVANE_ASSIGN_OR_RETURN(auto host_root,
                             compute_lanczos_inv_root_jit(train_provider, lanczos_rank));
    NORVANE_ASSIGN_OR_RETURN(auto root, ctx.alloc<float>(host_root.size()));
    NORVANE_TRY(ctx.copy_to_device(root.data(), host_root.data(), host_root.size()));
    NORVANE_TRY(ctx.synchronize());
    return predict_variance_love_from_inv_root_jit(
        train_provider, test_provider, use_test_provider_diagonal, ctx, x_test, n_train, n_test,
        root.data(), lanczos_rank, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace norvane::kernels::jit
