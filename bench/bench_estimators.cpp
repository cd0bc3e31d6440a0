// One likelihood evaluation per probe seed on a fixed model, for the spread of
// the engine's stochastic estimates (bench/bench_engine.py compares it with
// dense float64 theory).
//
//   bench_estimators DATA_FILE N DIM LENGTHSCALE OUTPUTSCALE NOISE ROUTE
//                    PROBES RANK MAX_CG_ITER MAX_TRIDIAG_ITER CG_TOL SEEDS
//
// DATA_FILE holds N x DIM float32 inputs (row-major), then N float32 targets.
// ROUTE is 0 for matrix-free, 1 for materialized products. The preconditioner
// is the greedy pivoted Cholesky factor of RANK columns. Evaluation s uses the
// probes of training iteration s, always from a cold start. One line per
// evaluation: "eval s cg_iterations logdet inv_quad nll grad_0 ... grad_noise".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "device/context.h"
#include "frontend/reference_frontend.h"
#include "kernels/bbmm_engine.h"
#include "kernels/bbmm_types.h"
#include "kernels/pivoted_cholesky.h"
#include "tests/cpp/reference_rbf_provider.h"

namespace {

using namespace norvane;

int fail(const Status& st) {
    std::fprintf(stderr, "bench_estimators: %s\n", st.message().c_str());
    return 1;
}

bool read_floats(std::ifstream& in, std::vector<float>& out) {
    in.read(reinterpret_cast<char*>(out.data()),
            static_cast<std::streamsize>(out.size() * sizeof(float)));
    return static_cast<std::size_t>(in.gcount()) == out.size() * sizeof(float);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 14) {
        std::fprintf(stderr,
                     "usage: bench_estimators DATA_FILE N DIM LENGTHSCALE OUTPUTSCALE NOISE ROUTE "
                     "PROBES RANK MAX_CG_ITER MAX_TRIDIAG_ITER CG_TOL SEEDS\n");
        return 2;
    }
    const std::int64_t n = std::atoll(argv[2]), dim = std::atoll(argv[3]);
    const float lengthscale = std::strtof(argv[4], nullptr);
    const float outputscale = std::strtof(argv[5], nullptr);
    const float noise = std::strtof(argv[6], nullptr);
    const int route = std::atoi(argv[7]) ? NORVANE_REF_MATERIALIZED : NORVANE_REF_MATRIX_FREE;
    const std::int64_t probes = std::atoll(argv[8]), rank = std::atoll(argv[9]);
    const std::int64_t max_cg_iter = std::atoll(argv[10]), max_tridiag = std::atoll(argv[11]);
    const float cg_tol = std::strtof(argv[12], nullptr);
    const std::int64_t seeds = std::atoll(argv[13]);
    if (n < 1 || dim < 1 || probes < 1 || rank < 1 || seeds < 1) {
        std::fprintf(stderr, "bench_estimators: N, DIM, PROBES, RANK and SEEDS must be positive\n");
        return 2;
    }

    std::vector<float> x(static_cast<std::size_t>(n * dim)), y(static_cast<std::size_t>(n));
    std::ifstream data(argv[1], std::ios::binary);
    if (!data || !read_floats(data, x) || !read_floats(data, y)) {
        std::fprintf(stderr, "bench_estimators: cannot read %lld x %lld inputs and targets from %s\n",
                     static_cast<long long>(n), static_cast<long long>(dim), argv[1]);
        return 2;
    }

    auto made_ctx = device::GpuContext::create();
    if (!made_ctx.ok()) return fail(made_ctx.status());
    device::GpuContext ctx = std::move(made_ctx).value();
    auto made = testing_support::ReferenceRbfProvider::create(ctx, x, n, dim, lengthscale,
                                                              outputscale, noise, route);
    if (!made.ok()) return fail(made.status());
    auto& provider = made->provider();

    auto made_pool = kernels::CGBufferPool::create(ctx, n, probes + 1, probes, max_tridiag);
    if (!made_pool.ok()) return fail(made_pool.status());
    auto& pool = *made_pool;
    if (Status st = pool.ensure_capacity(ctx, n, probes + 1, probes, max_tridiag, rank, dim,
                                         provider.num_gradient_params());
        !st.ok())
        return fail(st);
    auto made_y = ctx.alloc<float>(y.size());
    if (!made_y.ok()) return fail(made_y.status());
    auto targets = std::move(made_y).value();
    if (Status st = ctx.copy_to_device(targets.data(), y.data(), y.size()); !st.ok()) return fail(st);
    if (Status st = ctx.synchronize(); !st.ok()) return fail(st);

    auto precond = kernels::pivoted_cholesky::build_pivoted_cholesky_precond_unified(
        provider, rank, 0.0f, probes + 1, 0, 0.01f, 42, 0, nullptr);
    if (!precond.ok()) return fail(precond.status());

    for (std::int64_t s = 0; s < seeds; ++s) {
        auto res = kernels::combined_inv_quad_logdet::bbmm_with_precond(
            provider, *precond, targets.data(), n, pool, probes, max_cg_iter, max_tridiag, cg_tol,
            s, false, true);
        if (!res.ok()) return fail(res.status());
        std::printf("eval %lld %lld %.9g %.9g %.9g", static_cast<long long>(s),
                    static_cast<long long>(res->cg_iterations), res->logdet, res->inv_quad,
                    res->nll);
        for (float g : res->gradient) std::printf(" %.9g", g);
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
