// Single-output predictive variances against the reference front end's RBF
// routines (default n = 4,000 training and 2,000 test points in 2-D), with a
// dense float64 Cholesky solve (LAPACK in OpenBLAS) as the reference.
//
//   bench_prediction [--n N] [--test T] [--rank R] [--precond P]
//
// Exact variance: blocks of 512 test columns solved with the provider's own
// product and with the blocked-BLAS operator (pivoted Cholesky of rank P).
// LOVE: a root of rank R, then the variance with fused cross products and with
// one dense block and a GEMM. Each line gives the time, the ratio to the dense
// reference and the largest absolute difference from it.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "device/clock.h"
#include "device/context.h"
#include "kernels/jit/jit_prediction.h"
#include "kernels/jit/lanczos_inv_root.h"
#include "tests/cpp/reference_rbf_provider.h"

extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda,
             double* b, const int* ldb, int* info);
}

namespace {

using namespace norvane;
using kernels::jit::ErasedJITProvider;

constexpr float kLengthscale = 0.5f, kOutputscale = 1.3f, kNoise = 0.1f;

double rbf(const float* a, const float* b, int dim) {
    double d2 = 0.0;
    for (int d = 0; d < dim; ++d) {
        const double t = double(a[d]) - double(b[d]);
        d2 += t * t;
    }
    return kOutputscale * std::exp(-0.5 * d2 / (double(kLengthscale) * kLengthscale));
}

// Latent variances by a dense float64 Cholesky solve.
std::vector<double> dense_variances(const std::vector<float>& x, const std::vector<float>& xt,
                                    int n, int nt, int dim) {
    std::vector<double> a(std::size_t(n) * n), b(std::size_t(n) * nt);
#pragma omp parallel for
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            a[std::size_t(j) * n + i] = rbf(&x[i * dim], &x[j * dim], dim) + (i == j ? kNoise : 0);
#pragma omp parallel for
    for (int j = 0; j < nt; ++j)
        for (int i = 0; i < n; ++i) b[std::size_t(j) * n + i] = rbf(&x[i * dim], &xt[j * dim], dim);
    std::vector<double> c = b;
    int info = 0;
    dpotrf_("L", &n, a.data(), &n, &info);
    dpotrs_("L", &n, &nt, a.data(), &n, b.data(), &n, &info);
    std::vector<double> var(nt);
    for (int j = 0; j < nt; ++j) {
        double q = 0.0;
        for (int i = 0; i < n; ++i) q += c[std::size_t(j) * n + i] * b[std::size_t(j) * n + i];
        var[j] = kOutputscale - q;
    }
    return var;
}

double max_diff(const float* got, const std::vector<double>& want) {
    double e = 0.0;
    for (std::size_t i = 0; i < want.size(); ++i) e = std::max(e, std::abs(got[i] - want[i]));
    return e;
}

void report(const char* what, double seconds, double dense_seconds, double err,
            const std::string& extra) {
    std::printf("%-34s %9.3f s   x%-7.2f max |diff| %.2e   %s\n", what, seconds,
                seconds / dense_seconds, err, extra.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    int n = 4000, nt = 2000, rank = 100, precond = 50;
    const int dim = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        const int v = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--n")) n = v;
        else if (!std::strcmp(argv[i], "--test")) nt = v;
        else if (!std::strcmp(argv[i], "--rank")) rank = v;
        else if (!std::strcmp(argv[i], "--precond")) precond = v;
    }
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> u(0.0f, 4.0f);
    std::vector<float> x(std::size_t(n) * dim), xt(std::size_t(nt) * dim);
    for (float& v : x) v = u(gen);
    for (float& v : xt) v = u(gen);
    std::printf("n = %d training, %d test points, dim %d, %d threads\n", n, nt, dim,
                omp_get_max_threads());

    double t0 = device::monotonic_seconds();
    const std::vector<double> want = dense_variances(x, xt, n, nt, dim);
    const double dense_s = device::monotonic_seconds() - t0;
    std::printf("%-34s %9.3f s\n", "dense float64 Cholesky (reference)", dense_s);

    auto ctx = device::GpuContext::create().value();
    auto made = testing_support::ReferenceRbfProvider::create(ctx, x, n, dim, kLengthscale,
                                                              kOutputscale, kNoise);
    if (!made.ok()) {
        std::fprintf(stderr, "%s\n", made.status().message().c_str());
        return 1;
    }
    ErasedJITProvider& p = made->provider();
    auto d_xt = ctx.alloc<float>(xt.size()).value();
    std::memcpy(d_xt.data(), xt.data(), xt.size() * sizeof(float));

    for (const char* blocked : {"0", "1"}) {
        setenv("NORVANE_EXACT_BLOCKED_BLAS_MATVEC", blocked, 1);
        std::int64_t s[10] = {};
        t0 = device::monotonic_seconds();
        auto var = kernels::jit::predict_variance_exact_jit(
            p, p, false, ctx, d_xt.data(), n, nt, dim, 1000, 1e-3f, precond, true, false, 0,
            &s[0], &s[1], &s[2], &s[3], &s[4], &s[5], &s[6], &s[7], &s[8], &s[9]);
        const double sec = device::monotonic_seconds() - t0;
        if (!var.ok()) {
            std::fprintf(stderr, "%s\n", var.status().message().c_str());
            return 1;
        }
        report(blocked[0] == '1' ? "exact, blocked-BLAS operator" : "exact, provider operator",
               sec, dense_s, max_diff(var->data(), want),
               std::to_string(s[2]) + " blocks, " + std::to_string(s[3]) + " CG iterations");
    }

    t0 = device::monotonic_seconds();
    auto root = kernels::jit::compute_lanczos_inv_root_jit(p, rank);
    const double root_s = device::monotonic_seconds() - t0;
    if (!root.ok()) {
        std::fprintf(stderr, "%s\n", root.status().message().c_str());
        return 1;
    }
    std::printf("%-34s %9.3f s   x%-7.2f rank %d\n", "LOVE root", root_s, root_s / dense_s, rank);
    auto d_root = ctx.alloc<float>(root->size()).value();
    std::memcpy(d_root.data(), root->data(), root->size() * sizeof(float));
    for (const char* strategy : {"fused", "blas"}) {
        setenv("NORVANE_LOVE_CROSS_STRATEGY", strategy, 1);
        t0 = device::monotonic_seconds();
        auto var = kernels::jit::predict_variance_love_from_inv_root_jit(
            p, p, false, ctx, d_xt.data(), n, nt, d_root.data(), rank, nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr);
        const double sec = device::monotonic_seconds() - t0;
        if (!var.ok()) {
            std::fprintf(stderr, "%s\n", var.status().message().c_str());
            return 1;
        }
        report(strategy[0] == 'f' ? "LOVE variance, fused cross" : "LOVE variance, dense block + GEMM",
               sec, dense_s, max_diff(var->data(), want), "");
    }
    return 0;
}
