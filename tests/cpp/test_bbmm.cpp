// BBMM likelihood engine: column and dot kernels, the likelihood and gradient
// against dense double-precision references and finite differences, the six
// gradient routes, warm starts and failure paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dense_test_provider.h"
#include "device/testing.h"
#include "kernels/bbmm_engine.h"
#include "kernels/bbmm_gpu_kernels.h"
#include "kernels/cg_solver.h"
#include "kernels/pivoted_cholesky.h"
#include "reference_rbf.h"
#include "support/dense_reference.h"
#include "support/device_test.h"

namespace norvane::kernels::combined_inv_quad_logdet {
namespace {

using device::GpuContext;
using pivoted_cholesky::build_pivoted_cholesky_precond_unified;
using pivoted_cholesky::PivotedCholeskyPrecond;
namespace dense = testing_support::dense;
using testing_support::DenseRbfProvider;
using testing_support::random_normal;
using testing_support::ReferenceRbf;
namespace dt = device::testing;
namespace bk = bbmm_gpu_kernels;

struct BbmmTest : testing_support::DeviceTest {
    CGBufferPool make_pool(std::int64_t n, std::int64_t T, std::int64_t tridiag, std::int64_t m) {
        auto pool = CGBufferPool::create(ctx, n, T + 1, T, tridiag);
        EXPECT_TRUE(pool.ok());
        EXPECT_TRUE(pool->ensure_capacity(ctx, n, T + 1, T, tridiag, 20, 2, m).ok());
        return std::move(pool).value();
    }
};

// ---- kernels ---------------------------------------------------------------------

TEST_F(BbmmTest, ColumnKernelsMoveAndScaleColumns) {
    const std::int64_t n = 5, cols = 3;
    std::vector<float> src(n * (cols + 2));
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i + 1);
    auto s = upload(src);
    auto d = upload(std::vector<float>(n * (cols + 2), -1.0f));

    ASSERT_TRUE(bk::launch_copy_columns_from_offset(ctx, d.data(), s.data(), n, cols, 2).ok());
    auto got = download(d.data(), n * (cols + 2));
    for (std::int64_t i = 0; i < n * cols; ++i) EXPECT_EQ(got[i], src[i + 2 * n]);
    EXPECT_EQ(got[n * cols], -1.0f);

    ASSERT_TRUE(bk::launch_copy_columns_to_offset(ctx, d.data(), s.data(), n, 2, 3).ok());
    ASSERT_TRUE(bk::launch_copy_vector_to_column(ctx, d.data(), s.data() + 4 * n, n, 0).ok());
    got = download(d.data(), n * (cols + 2));
    for (std::int64_t r = 0; r < n; ++r) {
        EXPECT_EQ(got[r], src[4 * n + r]);
        EXPECT_EQ(got[3 * n + r], src[r]);
        EXPECT_EQ(got[4 * n + r], src[n + r]);
    }

    auto norms = upload({2.0f, 0.5f, -1.0f});
    ASSERT_TRUE(bk::scale_columns_by_norms(ctx, s.data(), norms.data(), n, cols, true).ok());
    got = download(s.data(), n * (cols + 2));
    const float f[3] = {2.0f, 0.5f, -1.0f};
    for (std::int64_t i = 0; i < n * cols; ++i) EXPECT_EQ(got[i], f[i / n] * src[i]);
    EXPECT_EQ(got[n * cols], src[n * cols]) << "past the block nothing changes";
    EXPECT_FALSE(bk::scale_columns_by_norms(ctx, s.data(), norms.data(), 0, cols, true).ok());
}

TEST_F(BbmmTest, DotKernelsReduceLikeTheSolversDot) {
    // n crosses several 256-thread strides; the fused reductions must give the
    // solver's dot bit for bit, and the double sums to f32 accuracy.
    const std::int64_t n = 777, T = 3, m = 2;
    const auto a = random_normal(n * T, 1), b = random_normal(n * T * m, 2);
    auto da = upload(a), db = upload(b);
    auto out = ctx.alloc<float>(m * T + m).value();
    ASSERT_TRUE(bk::launch_dot_param_columns(ctx, da.data(), db.data(), out.data(), n, T, m).ok());
    ASSERT_TRUE(bk::launch_dot_vector_columns(ctx, da.data(), db.data(), out.data() + m * T, n, m).ok());
    const auto fused = download(out.data(), m * T + m);
    auto single = ctx.alloc<float>(T).value();
    for (std::int64_t p = 0; p < m; ++p) {
        ASSERT_TRUE(cg_solver::launch_dot_batched(ctx, da.data(), db.data() + p * n * T, single.data(), n, T).ok());
        const auto s = download(single.data(), T);
        for (std::int64_t c = 0; c < T; ++c) {
            EXPECT_EQ(fused[p * T + c], s[c]);
            double ref = 0;
            for (std::int64_t i = 0; i < n; ++i) ref += double(a[c * n + i]) * b[p * n * T + c * n + i];
            EXPECT_NEAR(fused[p * T + c], ref, 1e-4 * std::sqrt(double(n)));
        }
        ASSERT_TRUE(cg_solver::launch_dot_batched(ctx, da.data(), db.data() + p * n, single.data(), n, 1).ok());
        EXPECT_EQ(fused[m * T + p], download(single.data(), 1)[0]);
    }
    EXPECT_FALSE(bk::launch_dot_param_columns(ctx, da.data(), db.data(), out.data(), n, 0, m).ok());
}

// ---- likelihood and gradient against dense references ------------------------

// Negative log marginal likelihood per point and its gradient, in double.
struct DenseLikelihood {
    double nll;
    std::vector<double> grad;   // kernel hyperparameters, then the noise variance
    std::vector<double> trace;  // the trace parts 0.5 tr(A^-1 D_p) / n of grad
};

DenseLikelihood dense_likelihood(const std::vector<double>& K,
                                 const std::vector<std::vector<double>>& dK, double noise,
                                 const std::vector<float>& y, std::int64_t n,
                                 bool with_gradient = true) {
    std::vector<double> A = K;
    for (std::int64_t i = 0; i < n; ++i) A[i * n + i] += noise;
    std::vector<double> alpha(y.begin(), y.end());
    alpha = dense::solve_spd(A, alpha, n);
    double quad = 0;
    for (std::int64_t i = 0; i < n; ++i) quad += double(y[i]) * alpha[i];
    DenseLikelihood out;
    out.nll = (0.5 * quad + 0.5 * dense::logdet_spd(A, n) + 0.5 * n * std::log(2 * M_PI)) / n;
    if (!with_gradient) return out;
    const auto inv = dense::inverse_spd(A, n);
    auto grad_of = [&](const std::vector<double>* D) {
        double tr = 0, q = 0;
        for (std::int64_t i = 0; i < n; ++i)
            for (std::int64_t j = 0; j < n; ++j) {
                const double d = D ? (*D)[i * n + j] : (i == j ? 1.0 : 0.0);
                tr += inv[i * n + j] * d;
                q += alpha[i] * d * alpha[j];
            }
        out.trace.push_back(0.5 * tr / n);
        return (0.5 * tr - 0.5 * q) / n;
    };
    for (const auto& D : dK) out.grad.push_back(grad_of(&D));
    out.grad.push_back(grad_of(nullptr));
    return out;
}

TEST_F(BbmmTest, LikelihoodAndGradientMatchDenseWithinProbeError) {
    const std::int64_t n = 300, T = 48, tridiag = 40, R = 8;
    ReferenceRbf rbf(ctx, n, 2, {0.9f, 1.3f, 1.2f}, 0.1f, 17, true);
    auto& prov = rbf.provider();
    const std::int64_t m = prov.num_gradient_params();
    ASSERT_EQ(m, 3);
    const auto theta = rbf.theta();
    const auto K = rbf.kernel(theta);
    std::vector<std::vector<double>> dK;
    for (std::int64_t p = 0; p < m; ++p) dK.push_back(rbf.kernel_derivative(theta, p));

    // Targets drawn from the model.
    std::vector<double> A = K;
    for (std::int64_t i = 0; i < n; ++i) A[i * n + i] += rbf.noise();
    const auto LA = dense::cholesky(A, n);  // column-major
    const auto eps = random_normal(n, 99);
    std::vector<float> y(n);
    for (std::int64_t i = 0; i < n; ++i) {
        double s = 0;
        for (std::int64_t j = 0; j <= i; ++j) s += LA[i + j * n] * eps[j];
        y[i] = static_cast<float>(s);
    }
    auto dy = upload(y);
    const DenseLikelihood exact = dense_likelihood(K, dK, rbf.noise(), y, n);

    // The dense gradient itself agrees with central differences of the dense nll.
    for (std::int64_t p = 0; p <= m; ++p) {
        std::vector<double> t_hi = theta, t_lo = theta;
        double noise_hi = rbf.noise(), noise_lo = rbf.noise();
        const double h = 1e-6;
        if (p < m) {
            t_hi[p] += h;
            t_lo[p] -= h;
        } else {
            noise_hi += h;
            noise_lo -= h;
        }
        const double hi = dense_likelihood(rbf.kernel(t_hi), {}, noise_hi, y, n, false).nll;
        const double lo = dense_likelihood(rbf.kernel(t_lo), {}, noise_lo, y, n, false).nll;
        EXPECT_NEAR(exact.grad[p], (hi - lo) / (2 * h), 1e-7 + 1e-5 * std::fabs(exact.grad[p]))
            << "parameter " << p;
    }

    auto precond = build_pivoted_cholesky_precond_unified(prov, 20, 0.0f, T + 1, 0, 0.01f, 42, 0, nullptr);
    ASSERT_TRUE(precond.ok()) << precond.status().message();
    CGBufferPool pool = make_pool(n, T, tridiag, m);

    std::vector<double> nlls;
    std::vector<std::vector<double>> grads(static_cast<std::size_t>(m + 1));
    for (std::int64_t it = 0; it < R; ++it) {
        auto res = bbmm_with_precond(prov, *precond, dy.data(), n, pool, T, 200, tridiag, 1e-5f, it,
                                     false, true);
        ASSERT_TRUE(res.ok()) << res.status().message();
        ASSERT_EQ(res->gradient.size(), static_cast<std::size_t>(m + 1));
        EXPECT_EQ(res->num_gradient_params, m);
        // The inverse quadratic form is deterministic: a tight check.
        double quad = 0;
        {
            std::vector<double> alpha(y.begin(), y.end());
            alpha = dense::solve_spd(A, alpha, n);
            for (std::int64_t i = 0; i < n; ++i) quad += double(y[i]) * alpha[i];
        }
        EXPECT_NEAR(res->inv_quad, quad, 1e-4 * quad);
        nlls.push_back(res->nll);
        for (std::int64_t p = 0; p <= m; ++p) grads[p].push_back(res->gradient[p]);
    }
    auto check = [&](const std::vector<double>& v, double truth, const char* what) {
        double mean = 0, var = 0;
        for (double x : v) mean += x;
        mean /= double(v.size());
        for (double x : v) var += (x - mean) * (x - mean);
        const double sd = std::sqrt(var / double(v.size() - 1));
        SCOPED_TRACE(::testing::Message() << what << ": exact " << truth << " mean " << mean
                                          << " sd " << sd);
        // The evaluations are independent (one probe seed each): their mean
        // lies within a few standard errors of the exact value.
        EXPECT_LT(std::fabs(mean - truth), 4.0 * sd / std::sqrt(double(v.size())) + 1e-5 * std::fabs(truth));
        for (double x : v) EXPECT_LT(std::fabs(x - truth), 5.0 * sd + 1e-5 * std::fabs(truth));
        return sd / std::sqrt(double(v.size()));
    };
    // Enough probes for a tight bound: the standard error of the mean is a
    // small fraction of the stochastic term it estimates (the log-determinant
    // part 0.5 log det A / n of the nll, the trace part of each gradient).
    const double nll_se = check(nlls, exact.nll, "nll");
    const double logdet_part = exact.nll - 0.5 * std::log(2 * M_PI) -
                               0.5 * [&] {
                                   std::vector<double> alpha(y.begin(), y.end());
                                   alpha = dense::solve_spd(A, alpha, n);
                                   double q = 0;
                                   for (std::int64_t i = 0; i < n; ++i) q += double(y[i]) * alpha[i];
                                   return q / n;
                               }();
    EXPECT_LT(nll_se, 2e-3 * std::fabs(logdet_part));
    for (std::int64_t p = 0; p <= m; ++p) {
        const double se = check(grads[p], exact.grad[p], ("gradient " + std::to_string(p)).c_str());
        EXPECT_LT(se, 5e-2 * std::fabs(exact.trace[p])) << "gradient " << p;
    }
}

// The preconditioner floors a tiny scalar noise at 1e-6; its log-determinant,
// application and probe distribution must then all describe that same P, or
// the estimate log det P + log det(P^-1 A) is off by about
// rank * log(1e-6 / noise). A small output scale keeps these noise values well
// above the rounding of the single-precision products.
TEST_F(BbmmTest, LogDetEstimateMatchesDenseAroundAndBelowThePreconditionerNoiseFloor) {
    const std::int64_t n = 200, T = 32, tridiag = 60, rank = 20, R = 3;
    for (const float noise : {1e-5f, 1e-6f, 1e-7f, 1e-8f}) {
        SCOPED_TRACE(::testing::Message() << "noise " << noise);
        ReferenceRbf rbf(ctx, n, 2, {0.5f, 0.5f, 1e-4f}, noise, 23, false);
        auto& prov = rbf.provider();
        std::vector<double> A = rbf.kernel(rbf.theta());
        for (std::int64_t i = 0; i < n; ++i) A[i * n + i] += noise;
        const double exact = dense::logdet_spd(A, n);

        auto precond = build_pivoted_cholesky_precond_unified(prov, rank, 0.0f, T + 1, 0, 0.01f,
                                                              42, 0, nullptr);
        ASSERT_TRUE(precond.ok()) << precond.status().message();
        EXPECT_EQ(precond->noise, std::max(noise, 1e-6f));
        CGBufferPool pool = make_pool(n, T, tridiag, prov.num_gradient_params());
        auto y = upload(random_normal(n, 5));
        double mean = 0.0;
        for (std::int64_t it = 0; it < R; ++it) {
            auto res = bbmm_with_precond(prov, *precond, y.data(), n, pool, T, 400, tridiag, 1e-4f,
                                         it, false, true);
            ASSERT_TRUE(res.ok()) << res.status().message();
            mean += res->logdet / double(R);
        }
        EXPECT_NEAR(mean, exact, 0.01 * std::fabs(exact));
    }
}

TEST_F(BbmmTest, GradientEntryArithmetic) {
    // g = (0.5 * sum t / T - 0.5 * Q) / n, a non-finite value stored as 0.
    struct Case {
        const char* name;
        float quad;
        std::vector<float> traces;
        float n;
        float expect;
    };
    const Case cases[] = {
        {"two probes", 1.0f, {2.0f, 6.0f}, 2.0f, 0.75f},
        {"one probe", 0.0f, {3.0f}, 1.0f, 1.5f},
        {"negative", 8.0f, {1.0f, 1.0f, 1.0f, 1.0f}, 4.0f, -0.875f},
        {"NaN trace -> 0", 1.0f, {NAN, 1.0f}, 2.0f, 0.0f},
        {"infinite quad -> 0", INFINITY, {1.0f}, 2.0f, 0.0f},
        {"no probes: 0 / 0 -> 0", 1.0f, {}, 2.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto T = static_cast<std::int64_t>(c.traces.size());
        EXPECT_EQ(detail::gradient_entry(c.quad, c.traces.data(), T, c.n, static_cast<float>(T)),
                  c.expect);
    }
}

TEST_F(BbmmTest, OnePointClosedForm) {
    // K = [3] + noise 1 = [4], y = [2]: inv_quad = 1, nll = 0.5 ln 4 + 0.5 + 0.5 ln 2pi.
    DenseRbfProvider prov(ctx, 1, 1, {1.0}, 3.0, 1.0f, 1);
    auto precond = build_pivoted_cholesky_precond_unified(prov, 1, 0.0f, 3, 0, 0.01f, 42, 0, nullptr);
    ASSERT_TRUE(precond.ok());
    CGBufferPool pool = make_pool(1, 2, 5, 2);
    auto y = upload({2.0f});
    for (bool use_precond : {true, false}) {
        auto res = bbmm_with_precond(prov, *precond, y.data(), 1, pool, 2, 5, 5, 1e-6f, 0, false, use_precond);
        ASSERT_TRUE(res.ok()) << res.status().message();
        EXPECT_NEAR(res->inv_quad, 1.0f, 1e-6f);
        EXPECT_NEAR(res->logdet, std::log(4.0f), 1e-5f);
        EXPECT_NEAR(res->nll, 0.5f * std::log(4.0f) + 0.5f + 0.5f * 1.837877f, 1e-5f);
    }
}

// Draw i of the standard normal stream `seed`, re-implemented from its
// definition (two hashed counters, cosine branch of Box-Muller).
float stream_draw(std::uint64_t seed, std::uint64_t i) {
    std::uint64_t a = seed + (i + 1) * 6364136223846793005ULL;
    a = (a ^ (a >> 33)) * 0xFF51AFD7ED558CCDULL;
    a ^= a >> 33;
    std::uint64_t b = seed + (i + 1) * 1442695040888963407ULL + 48879ULL;
    b = (b ^ (b >> 33)) * 0xC4CEB9FE1A85EC53ULL;
    b ^= b >> 33;
    const float u1 = std::ldexp(static_cast<float>((a & 0x7FFFFF) + 1), -23);
    const float u2 = std::ldexp(static_cast<float>(b & 0xFFFFFF), -24);
    return std::sqrt(-2.0f * (std::log2(u1) * 0.6931472f)) * std::cos(6.2831855f * u2);
}

TEST_F(BbmmTest, ResultBlocksFollowTheProbeSeedAndTheirDefinitions) {
    const std::int64_t n = 40, T = 5, tridiag = 30, m = 2;
    for (const bool per_point : {false, true}) {
        SCOPED_TRACE(per_point ? "per-point noise" : "scalar noise");
        DenseRbfProvider prov(ctx, n, 1, {0.6}, 1.2, 0.3f, 13);
        prov.set_routes(false, false, false);
        if (per_point) {
            std::vector<float> noise(n);
            for (std::int64_t i = 0; i < n; ++i) noise[i] = 0.1f + 0.02f * static_cast<float>(i % 7);
            prov.set_noise_vector(2, noise);
        }
        const auto A = prov.covariance();
        const auto y = random_normal(n, 21);
        auto dy = upload(y);
        auto precond = build_pivoted_cholesky_precond_unified(prov, 6, 0.0f, T + 1, 0, 0.01f, 42,
                                                              prov.get_noise_mode(),
                                                              prov.get_noise_vector_ptr());
        ASSERT_TRUE(precond.ok());
        // P = L L^T + D in double, from the record's factor.
        std::vector<double> P(static_cast<std::size_t>(n * n), 0.0);
        {
            const auto L = download(precond->L.data(), static_cast<std::size_t>(n * precond->rank));
            for (std::int64_t i = 0; i < n; ++i)
                for (std::int64_t j = 0; j < n; ++j) {
                    double s = i == j ? prov.noise_at(i) : 0.0;
                    for (std::int64_t k = 0; k < precond->rank; ++k)
                        s += double(L[k * n + i]) * L[k * n + j];
                    P[i * n + j] = s;
                }
        }
        CGBufferPool pool = make_pool(n, T, tridiag, m);
        auto rel = [](const std::vector<double>& a, const std::vector<double>& b) {
            double e = 0, s = 0;
            for (std::size_t i = 0; i < a.size(); ++i) {
                e += (a[i] - b[i]) * (a[i] - b[i]);
                s += b[i] * b[i];
            }
            return std::sqrt(e / s);
        };
        auto times = [&](const std::vector<double>& M, const std::vector<float>& X) {
            std::vector<double> out(X.size(), 0.0);
            for (std::int64_t c = 0; c < T; ++c)
                for (std::int64_t i = 0; i < n; ++i) {
                    double s = 0;
                    for (std::int64_t j = 0; j < n; ++j) s += M[i * n + j] * X[c * n + j];
                    out[c * n + i] = s;
                }
            return out;
        };
        for (const std::int64_t it : {0, 1, 2}) {
            for (const bool use_precond : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "iteration " << it << ", preconditioner " << use_precond);
                auto res = bbmm_with_precond(prov, *precond, dy.data(), n, pool, T, 200, tridiag, 1e-6f,
                                             it, false, use_precond);
                ASSERT_TRUE(res.ok()) << res.status().message();
                ASSERT_EQ(res->gradient.size(), static_cast<std::size_t>(m + 1));
                const auto alpha = download(res->alpha.data(), n);
                const auto S = download(res->probe_solutions.data(), static_cast<std::size_t>(n * T));
                const auto R = download(res->right_factors.data(), static_cast<std::size_t>(n * T));
                // alpha = A^-1 y.
                std::vector<double> ref_alpha(y.begin(), y.end());
                ref_alpha = dense::solve_spd(A, ref_alpha, n);
                EXPECT_LT(rel(std::vector<double>(alpha.begin(), alpha.end()), ref_alpha), 1e-4);
                // Probes z_k: A s_k = z_k, and z_k = r_k (no preconditioner) or P r_k.
                const auto z_from_s = times(A, S);
                if (!use_precond) {
                    const std::uint64_t seed = 42 + 104729ULL * static_cast<std::uint64_t>(it);
                    std::vector<double> z(static_cast<std::size_t>(n * T));
                    for (std::size_t i = 0; i < z.size(); ++i) z[i] = stream_draw(seed, i);
                    EXPECT_LT(rel(std::vector<double>(R.begin(), R.end()), z), 1e-6);
                    EXPECT_LT(rel(z_from_s, z), 1e-4);
                } else {
                    EXPECT_LT(rel(z_from_s, times(P, R)), 1e-4);
                }
                // Noise-variance entry from the returned blocks, in double.
                double trace = 0, quad = 0;
                for (std::int64_t i = 0; i < n * T; ++i) trace += double(S[i]) * R[i];
                for (std::int64_t i = 0; i < n; ++i) quad += double(alpha[i]) * alpha[i];
                const double g_noise = (0.5 * trace / T - 0.5 * quad) / n;
                EXPECT_NEAR(res->gradient[m], g_noise, 1e-5 * (std::fabs(0.5 * quad / n) + 1.0));
            }
        }
    }
}

// ---- routes ------------------------------------------------------------------------

struct RouteCase {
    const char* name;
    int dim;  // m = dim + 1
    bool fused, ls_os, three;
    std::vector<std::string> gradient_calls;
};

TEST_F(BbmmTest, AllSixRoutesGiveBitIdenticalGradients) {
    const std::int64_t n = 300, T = 8, tridiag = 20;
    const RouteCase cases[] = {
        {"fused m=2", 1, true, true, false, {"fused_gradient_matvec", "fused_gradient_matvec"}},
        {"two-parameter", 1, false, true, true,
         {"fused_ls_os_gradient_matvec", "fused_ls_os_gradient_matvec"}},
        {"per-parameter", 1, false, false, true,
         {"gradient_matvec:0", "gradient_matvec:0", "gradient_matvec:1", "gradient_matvec:1"}},
        {"fused m=3", 2, true, true, true, {"fused_gradient_matvec", "fused_gradient_matvec"}},
        {"three fused", 2, false, true, true,
         {"fused_3param_gradient_matvec", "fused_3param_gradient_matvec"}},
        {"three mixed", 2, false, true, false,
         {"fused_ls_os_gradient_matvec", "gradient_matvec:2", "fused_ls_os_gradient_matvec",
          "gradient_matvec:2"}},
        {"three single", 2, false, false, false,
         {"gradient_matvec:0", "gradient_matvec:2", "gradient_matvec:1", "gradient_matvec:0",
          "gradient_matvec:2", "gradient_matvec:1"}},
    };
    std::vector<float> reference[3];
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.name);
        DenseRbfProvider prov(ctx, n, c.dim, std::vector<double>(c.dim, 0.8), 1.1, 0.2f, 23);
        auto y = upload(random_normal(n, 5));
        auto precond = build_pivoted_cholesky_precond_unified(prov, 15, 0.0f, T + 1, 0, 0.01f, 42, 0, nullptr);
        ASSERT_TRUE(precond.ok());
        CGBufferPool pool = make_pool(n, T, tridiag, c.dim + 1);
        prov.set_routes(c.fused, c.ls_os, c.three);
        prov.calls().clear();
        auto res = bbmm_with_precond(prov, *precond, y.data(), n, pool, T, 60, tridiag, 1e-4f, 3,
                                     false, true);
        ASSERT_TRUE(res.ok()) << res.status().message();
        std::vector<std::string> grad_calls;
        for (const auto& name : prov.calls())
            if (name != "forward_matvec") grad_calls.push_back(name);
        EXPECT_EQ(grad_calls, c.gradient_calls);
        std::vector<float> g = res->gradient;
        g.push_back(res->nll);
        auto& ref = reference[c.dim];
        if (ref.empty())
            ref = g;
        else
            EXPECT_EQ(0, std::memcmp(ref.data(), g.data(), g.size() * sizeof(float)))
                << "gradient differs from the first route with the same parameters";
    }
}

TEST_F(BbmmTest, FailedWaitOfAGradientRouteNamesItsPlace) {
    // Every wait of the evaluation fails in turn; those that follow a step of
    // the gradient routes carry the device's message and the engine's place.
    struct Case {
        const char* name;
        int dim;  // m = dim + 1
        bool fused, ls_os, three;
        int route_waits;
    };
    const Case cases[] = {
        {"fused", 1, true, false, false, 2},       {"two-parameter", 1, false, true, false, 2},
        {"per-parameter m=2", 1, false, false, false, 4},
        {"three fused", 2, false, false, true, 1}, {"three mixed", 2, false, true, false, 2},
        {"three single", 2, false, false, false, 2},
    };
    const std::int64_t n = 30, T = 3, tridiag = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DenseRbfProvider prov(ctx, n, c.dim, std::vector<double>(c.dim, 0.8), 1.0, 0.2f, 3);
        prov.set_routes(c.fused, c.ls_os, c.three);
        auto y = upload(random_normal(n, 1));
        auto precond = build_pivoted_cholesky_precond_unified(prov, 4, 0.0f, T + 1, 0, 0.01f, 42, 0, nullptr);
        ASSERT_TRUE(precond.ok());
        CGBufferPool pool = make_pool(n, T, tridiag, c.dim + 1);
        int located = 0;
        for (std::int64_t k = 1; k < 500; ++k) {
            const std::int64_t before = dt::live_buffers();
            dt::clear_failures();
            dt::fail_nth(dt::Op::sync, k);
            auto res = bbmm_with_precond(prov, *precond, y.data(), n, pool, T, 8, tridiag, 1e-6f, 0,
                                         false, true);
            const bool fired = dt::calls(dt::Op::sync) >= k;
            dt::clear_failures();
            if (!fired) {
                EXPECT_TRUE(res.ok());
                break;
            }
            ASSERT_FALSE(res.ok());
            EXPECT_EQ(dt::live_buffers(), before);
            const std::string& msg = res.status().message();
            EXPECT_EQ(msg.rfind("device: synchronize failed (injected failure)", 0), 0u) << msg;
            if (msg.find(" (at kernels/bbmm_engine.h:") != std::string::npos) ++located;
        }
        EXPECT_EQ(located, c.route_waits);
    }
}

TEST_F(BbmmTest, FusedCapacityMessageComesBeforeAnyProviderCall) {
    const std::int64_t n = 40, T = 4;
    DenseRbfProvider prov(ctx, n, 2, {0.8, 0.8}, 1.0, 0.2f, 3);
    prov.set_routes(true, false, false);
    auto precond = build_pivoted_cholesky_precond_unified(prov, 5, 0.0f, T + 1, 0, 0.01f, 42, 0, nullptr);
    ASSERT_TRUE(precond.ok());
    auto pool = CGBufferPool::create(ctx, n, T + 1, T, 10);  // fused capacity 1
    ASSERT_TRUE(pool.ok());
    auto y = upload(random_normal(n, 1));
    prov.calls().clear();
    auto res = bbmm_with_precond(prov, *precond, y.data(), n, *pool, T, 20, 10, 1e-4f, 0, false, true);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.status().message(),
              "FUSED GRADIENT BUFFER TOO SMALL: capacity_num_params_fused=1 but need 3. Caller "
              "must pass num_kernel_params to pool.ensure_capacity().");
    EXPECT_TRUE(prov.calls().empty());
}

TEST_F(BbmmTest, UndersizedPoolIsRefusedBeforeAnyWork) {
    // Device memory is host memory: a pool too small for the probes would be
    // written past its end, so the evaluation refuses it up front.
    const std::int64_t n = 40, T = 4;
    DenseRbfProvider prov(ctx, n, 1, {0.8}, 1.0, 0.2f, 3);
    auto precond = build_pivoted_cholesky_precond_unified(prov, 5, 0.0f, 2 * T, 0, 0.01f, 42, 0, nullptr);
    ASSERT_TRUE(precond.ok());
    CGBufferPool pool = make_pool(n, T, 10, 2);
    auto y = upload(random_normal(2 * n, 1));
    prov.calls().clear();
    auto more_probes = bbmm_with_precond(prov, *precond, y.data(), n, pool, 2 * T, 20, 10, 1e-4f, 0, false, true);
    ASSERT_FALSE(more_probes.ok());
    EXPECT_NE(more_probes.status().message().find("CGBufferPool too small"), std::string::npos);
    auto more_rows = bbmm_with_precond(prov, *precond, y.data(), 2 * n, pool, T, 20, 10, 1e-4f, 0, false, true);
    ASSERT_FALSE(more_rows.ok());
    EXPECT_TRUE(prov.calls().empty());
}

TEST_F(BbmmTest, EmptyProbeBlockFailsWithTheGridError) {
    const std::int64_t n = 30;
    DenseRbfProvider prov(ctx, n, 1, {0.8}, 1.0, 0.2f, 3);
    auto precond = build_pivoted_cholesky_precond_unified(prov, 5, 0.0f, 2, 0, 0.01f, 42, 0, nullptr);
    ASSERT_TRUE(precond.ok());
    CGBufferPool pool = make_pool(n, 1, 10, 2);
    auto y = upload(random_normal(n, 1));
    for (bool use_precond : {true, false}) {
        auto res = bbmm_with_precond(prov, *precond, y.data(), n, pool, 0, 20, 10, 1e-4f, 0, false,
                                     use_precond);
        ASSERT_FALSE(res.ok());
        EXPECT_NE(res.status().message().find("grid/block dimensions must be positive"),
                  std::string::npos)
            << res.status().message();
    }
}

// ---- warm start, unusable probes, failures --------------------------------------------

TEST_F(BbmmTest, WarmStartLeavesProbeColumnsCold) {
    const std::int64_t n = 200, T = 16, tridiag = 25;
    DenseRbfProvider prov(ctx, n, 1, {0.7}, 1.0, 0.1f, 8);
    prov.set_routes(true, false, false);
    auto y = upload(random_normal(n, 4));
    auto precond = build_pivoted_cholesky_precond_unified(prov, 10, 0.0f, T + 1, 0, 0.01f, 42, 0, nullptr);
    ASSERT_TRUE(precond.ok());
    CGBufferPool warm_pool = make_pool(n, T, tridiag, 2), cold_pool = make_pool(n, T, tridiag, 2);
    auto first = bbmm_with_precond(prov, *precond, y.data(), n, warm_pool, T, 100, tridiag, 1e-5f, 0, true, true);
    ASSERT_TRUE(first.ok());
    auto warm = bbmm_with_precond(prov, *precond, y.data(), n, warm_pool, T, 100, tridiag, 1e-5f, 1, true, true);
    auto cold = bbmm_with_precond(prov, *precond, y.data(), n, cold_pool, T, 100, tridiag, 1e-5f, 1, false, true);
    ASSERT_TRUE(warm.ok() && cold.ok());
    // Same probes (same iteration) started from zero: the same log-determinant
    // estimate, although the y column started from the previous solution.
    EXPECT_NEAR(warm->logdet, cold->logdet, 1e-5 * std::fabs(cold->logdet));
    EXPECT_NEAR(warm->inv_quad, cold->inv_quad, 1e-4 * cold->inv_quad);
    EXPECT_NE(first->logdet, warm->logdet) << "a new iteration draws new probes";
}

TEST_F(BbmmTest, UnusableProbesMakeTheLogDetNaN) {
    // The solver's guards keep its coefficients finite, so a tridiagonal that
    // the eigen-solver must drop is fabricated here: when no probe is usable
    // the estimate is NaN (NaN recovery applies), never a silent 0.
    BatchedCGResult solve;
    solve.tridiag_size = 2;
    const std::vector<float> good_d{2.0f, 3.0f}, good_o{0.5f}, bad_d{NAN, 1.0f};
    solve.diags = {good_d, bad_d, bad_d};
    solve.off_diags = {good_o, good_o, good_o};
    EXPECT_TRUE(std::isnan(detail::probe_logdet(solve, 2, 10))) << "the y column is not a probe";
    solve.diags = {bad_d, good_d, bad_d};
    const float one = detail::probe_logdet(solve, 2, 10);
    // ln det of [[2, .5], [.5, 3]] weighted by the first eigenvector components,
    // i.e. e1^T ln(M) e1, scaled by n = 10.
    const double a = 2.0, b = 0.5, c = 3.0, mid = 0.5 * (a + c), rad = std::sqrt(0.25 * (a - c) * (a - c) + b * b);
    const double l1 = mid - rad, l2 = mid + rad;
    const double w1 = b * b / (b * b + (l1 - a) * (l1 - a));  // (first component of v1)^2
    EXPECT_NEAR(one, 10.0 * (w1 * std::log(l1) + (1 - w1) * std::log(l2)), 1e-4);
}

TEST_F(BbmmTest, SingularCapacitanceMakesTheLikelihoodNaN) {
    // A capacitance matrix that is singular in single precision has a NaN
    // log-determinant. Carried into an evaluation, the likelihood must be NaN
    // (NaN recovery applies), never a finite number that could be kept as best.
    const std::int64_t n = 40, T = 4, tridiag = 10;
    DenseRbfProvider prov(ctx, n, 1, {0.8}, 1.0, 0.2f, 3);
    auto y = upload(random_normal(n, 1));
    auto precond = build_pivoted_cholesky_precond_unified(prov, 2, 0.0f, T + 1, 0, 0.01f, 42, 0, nullptr);
    ASSERT_TRUE(precond.ok());
    CGBufferPool pool = make_pool(n, T, tridiag, 1);
    auto sound = bbmm_with_precond(prov, *precond, y.data(), n, pool, T, 40, tridiag, 1e-5f, 0, false, true);
    ASSERT_TRUE(sound.ok());
    ASSERT_TRUE(std::isfinite(sound->nll));

    PivotedCholeskyPrecond singular = *precond;
    singular.log_det_value = pivoted_cholesky::capacitance_log_det({1.0f, 2.0f, 2.0f, 4.0f}, 2);
    auto res = bbmm_with_precond(prov, singular, y.data(), n, pool, T, 40, tridiag, 1e-5f, 0, false, true);
    ASSERT_TRUE(res.ok());
    EXPECT_TRUE(std::isnan(res->logdet)) << res->logdet;
    EXPECT_TRUE(std::isnan(res->nll)) << res->nll;
    EXPECT_FLOAT_EQ(res->inv_quad, sound->inv_quad) << "the solve itself is the same";
}

TEST_F(BbmmTest, FailuresReleaseEverythingAndPassTheErrorOn) {
    const std::int64_t n = 40, T = 3, tridiag = 8;
    DenseRbfProvider prov(ctx, n, 2, {0.8, 0.8}, 1.0, 0.2f, 3);
    auto y = upload(random_normal(n, 1));
    auto precond = build_pivoted_cholesky_precond_unified(prov, 4, 0.0f, T + 1, 0, 0.01f, 42, 0, nullptr);
    ASSERT_TRUE(precond.ok());
    CGBufferPool pool = make_pool(n, T, tridiag, 3);
    for (bool fused : {true, false}) {
        prov.set_routes(fused, false, false);
        // Provider failures at every call.
        for (std::int64_t k = 1;; ++k) {
            prov.calls().clear();
            prov.fail_on_call(k);
            const std::int64_t before = dt::live_buffers();
            auto res = bbmm_with_precond(prov, *precond, y.data(), n, pool, T, 12, tridiag, 1e-6f, 0, false, true);
            prov.fail_on_call(0);
            if (res.ok()) break;
            EXPECT_NE(res.status().message().find("injected failure"), std::string::npos);
            EXPECT_EQ(dt::live_buffers(), before);
        }
        // Device failures.
        for (dt::Op op : {dt::Op::alloc, dt::Op::copy, dt::Op::launch, dt::Op::sync, dt::Op::gemm}) {
            std::int64_t failures = 0;
            for (std::int64_t k = 1; k < 2000; ++k) {
                const std::int64_t before = dt::live_buffers();
                dt::clear_failures();
                dt::fail_nth(op, k);
                auto res = bbmm_with_precond(prov, *precond, y.data(), n, pool, T, 12, tridiag, 1e-6f, 0, false, true);
                const bool fired = dt::calls(op) >= k;
                dt::clear_failures();
                (void)ctx.synchronize();
                if (!fired) {
                    EXPECT_TRUE(res.ok());
                    break;
                }
                ++failures;
                EXPECT_FALSE(res.ok());
                EXPECT_EQ(dt::live_buffers(), before);
            }
            EXPECT_GT(failures, 0);
        }
    }
}

}  // namespace
}  // namespace norvane::kernels::combined_inv_quad_logdet
