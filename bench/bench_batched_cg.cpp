// Batched CG against the reference front end's matrix-free RBF routines
// (default n = 20,000 points in 2-D, 21 columns: targets + 20 probes).
// Reports the time spent in the provider's products, in the preconditioner
// and everywhere else (the solver's own kernels, copies and checks).
//
//   bench_batched_cg [--n N] [--cols C] [--iters K] [--rank R]
//
// The solve runs exactly K iterations (tolerance 0), recording 20 rows of
// coefficients; rank R > 0 adds a second run preconditioned by a pivoted
// Cholesky factor of that rank.
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "device/clock.h"
#include "device/context.h"
#include "kernels/bbmm_types.h"
#include "kernels/combined_inv_quad_logdet.h"
#include "kernels/identity_preconditioner.h"
#include "kernels/pivoted_cholesky.h"
#include "tests/cpp/reference_rbf_provider.h"

namespace {

using namespace norvane;
using kernels::gradient_provider::ForwardProvider;
using kernels::preconditioner_trait::Preconditioner;

// Forwards to P and accumulates the wall time of its forward products.
template <ForwardProvider P>
struct TimedProvider {
    P& base;
    double seconds = 0.0;
    std::int64_t calls = 0;

    std::int64_t n() const { return base.n(); }
    const device::GpuContext& ctx() const { return base.ctx(); }
    bool has_ctx() const { return base.has_ctx(); }
    Status forward_matvec(float* out, const float* in, std::int64_t num_cols) {
        const double t0 = device::monotonic_seconds();
        Status st = base.forward_matvec(out, in, num_cols);
        seconds += device::monotonic_seconds() - t0;
        ++calls;
        return st;
    }
    Status extract_diagonal(float* out) { return base.extract_diagonal(out); }
    float get_noise() const { return base.get_noise(); }
    float get_diagonal_value() const { return base.get_diagonal_value(); }
};

// Forwards to Q (held by pointer: the solver takes its preconditioner by value).
template <Preconditioner Q>
struct TimedPreconditioner {
    const Q* base;
    double* seconds;

    Status apply_precond(device::GpuContext& ctx, const float* in, float* out, std::int64_t n,
                         std::int64_t num_cols, bool sync) const {
        const double t0 = device::monotonic_seconds();
        Status st = base->apply_precond(ctx, in, out, n, num_cols, sync);
        *seconds += device::monotonic_seconds() - t0;
        return st;
    }
    Status sample_probes(device::GpuContext& ctx, float* out, std::int64_t k,
                         std::uint64_t seed) const {
        return base->sample_probes(ctx, out, k, seed);
    }
    float log_det() const { return base->log_det(); }
};

std::int64_t arg_value(int argc, char** argv, const char* name, std::int64_t fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoll(argv[i + 1]);
    return fallback;
}

int fail(const Status& st) {
    std::fprintf(stderr, "bench_batched_cg: %s\n", st.message().c_str());
    return 1;
}

template <class Q>
int run(const char* label, kernels::jit::ErasedJITProvider& provider, const float* rhs,
        std::int64_t n, std::int64_t cols, std::int64_t iters, const Q& precond,
        bool use_precond, kernels::CGBufferPool& pool) {
    TimedProvider<kernels::jit::ErasedJITProvider> timed{provider};
    double precond_seconds = 0.0;
    TimedPreconditioner<Q> timed_q{&precond, &precond_seconds};
    const double t0 = device::monotonic_seconds();
    auto res = kernels::combined_inv_quad_logdet::batched_cg_unified(
        timed, rhs, n, cols, iters, 20, 0.0f, timed_q, pool, false, use_precond);
    const double total = device::monotonic_seconds() - t0;
    if (!res.ok()) return fail(res.status());
    const double outside = total - timed.seconds;
    const double own = outside - precond_seconds;
    std::printf("%-18s iterations %lld  total %.3f s  products %.3f s (%lld calls, %.1f ms each)"
                "  preconditioner %.3f s\n",
                label, static_cast<long long>(res->iterations), total, timed.seconds,
                static_cast<long long>(timed.calls), 1e3 * timed.seconds / timed.calls,
                precond_seconds);
    std::printf("%-18s outside the products %.3f s = %.2f%%  (solver's own work %.3f s = %.2f%%)\n",
                "", outside, 100.0 * outside / total, own, 100.0 * own / total);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t n = arg_value(argc, argv, "--n", 20000);
    const std::int64_t cols = arg_value(argc, argv, "--cols", 21);
    const std::int64_t iters = arg_value(argc, argv, "--iters", 20);
    const std::int64_t rank = arg_value(argc, argv, "--rank", 50);

    auto made_ctx = device::GpuContext::create();
    if (!made_ctx.ok()) return fail(made_ctx.status());
    device::GpuContext ctx = std::move(made_ctx).value();

    // Points uniform in a square whose side grows with sqrt(n): about 200
    // points per unit area, lengthscale 1, noise 0.1.
    const double side = std::sqrt(static_cast<double>(n) / 200.0);
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> u(0.0f, static_cast<float>(side));
    std::vector<float> x(static_cast<std::size_t>(2 * n));
    for (auto& v : x) v = u(rng);
    auto made = testing_support::ReferenceRbfProvider::create(ctx, x, n, 2, 1.0f, 1.0f, 0.1f);
    if (!made.ok()) return fail(made.status());
    auto& provider = made->provider();

    auto made_pool = kernels::CGBufferPool::create(ctx, n, cols, cols - 1, 20);
    if (!made_pool.ok()) return fail(made_pool.status());
    auto& pool = *made_pool;
    auto made_rhs = ctx.alloc<float>(static_cast<std::size_t>(n * cols));
    if (!made_rhs.ok()) return fail(made_rhs.status());
    auto rhs = std::move(made_rhs).value();
    std::normal_distribution<float> g;
    for (std::int64_t c = 0; c < cols; ++c) {
        double s = 0;
        for (std::int64_t i = 0; i < n; ++i) s += std::pow(rhs.data()[c * n + i] = g(rng), 2);
        for (std::int64_t i = 0; i < n; ++i) rhs.data()[c * n + i] /= static_cast<float>(std::sqrt(s));
    }

    std::printf("bench_batched_cg: n=%lld cols=%lld iterations=%lld threads=%d\n",
                static_cast<long long>(n), static_cast<long long>(cols),
                static_cast<long long>(iters), omp_get_max_threads());
    // Warm-up product (first-touch of the front end's panels and BLAS buffers).
    if (Status st = provider.forward_matvec(pool.ap.data(), rhs.data(), cols); !st.ok())
        return fail(st);

    if (int rc = run("no preconditioner", provider, rhs.data(), n, cols, iters,
                     kernels::IdentityPreconditioner{}, false, pool))
        return rc;
    if (rank > 0) {
        auto q = kernels::pivoted_cholesky::build_pivoted_cholesky_precond_unified(
            provider, rank, 0.0f, cols, 0, 0.0f, 1, 0, nullptr);
        if (!q.ok()) return fail(q.status());
        const std::string label = "pivoted Cholesky " + std::to_string(rank);
        if (int rc = run(label.c_str(), provider, rhs.data(), n, cols, iters, *q, true, pool))
            return rc;
    }
    return 0;
}
