// Jacobi eigen-solver and the Kronecker preconditioner against dense float64
// references: eigen-decompositions, P^-1 by application, log det P, the
// covariance of its probes, the noise-only form and the workspace limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/kronecker_preconditioner.h"
#include "support/dense_reference.h"
#include "support/device_test.h"

namespace norvane::kernels::kronecker_preconditioner {
namespace {

using testing_support::random_normal;
namespace dense = testing_support::dense;

TEST(SymmetricEigen, MatchesDenseDecompositionAndEdgeCases) {
    struct Case { const char* name; std::int64_t n; std::vector<float> a; };
    std::vector<Case> cases = {
        {"1x1", 1, {2.5f}},
        {"diagonal", 3, {3.0f, 0, 0, 0, -1.0f, 0, 0, 0, 2.0f}},
        {"equal diagonal 2x2", 2, {1.0f, 0.5f, 0.5f, 1.0f}},
    };
    {
        const std::int64_t n = 7;
        const auto g = random_normal(static_cast<std::size_t>(n * n), 3);
        std::vector<float> a(static_cast<std::size_t>(n * n));
        for (std::int64_t i = 0; i < n; ++i)
            for (std::int64_t j = 0; j < n; ++j) a[i * n + j] = g[i * n + j] + g[j * n + i];
        cases.push_back({"random 7x7", n, a});
    }
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::int64_t n = k.n;
        std::vector<float> V(static_cast<std::size_t>(n * n)), e(static_cast<std::size_t>(n));
        ASSERT_TRUE(_symmetric_eigen_cpu(k.a.data(), V.data(), e.data(), n).ok());
        const auto want = dense::eigenvalues_sym({k.a.begin(), k.a.end()}, n);
        for (std::int64_t i = 0; i < n; ++i) EXPECT_NEAR(e[i], want[i], 1e-5 * (1 + std::fabs(want[i])));
        // V diag(e) V^T reconstructs A; columns are orthonormal.
        for (std::int64_t i = 0; i < n; ++i)
            for (std::int64_t j = 0; j < n; ++j) {
                double rec = 0, dot = 0;
                for (std::int64_t l = 0; l < n; ++l) {
                    rec += double(V[i * n + l]) * e[l] * V[j * n + l];
                    dot += double(V[l * n + i]) * V[l * n + j];
                }
                EXPECT_NEAR(rec, k.a[i * n + j], 1e-5);
                EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-6);
            }
    }
    // Diagonal input: unit vectors in ascending order of the diagonal.
    const float diag[] = {3.0f, 0, 0, 0, -1.0f, 0, 0, 0, 2.0f};
    std::vector<float> V(9), e(3);
    ASSERT_TRUE(_symmetric_eigen_cpu(diag, V.data(), e.data(), 3).ok());
    EXPECT_EQ(e, (std::vector<float>{-1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(V, (std::vector<float>{0, 0, 1, 1, 0, 0, 0, 1, 0}));
    EXPECT_TRUE(_symmetric_eigen_cpu(nullptr, nullptr, nullptr, 0).ok());
}

struct KroneckerPrecondTest : testing_support::DeviceTest {
    std::int64_t n = 6, k = 3, T = 2;
    float s = 1.3f;
    std::vector<float> L, B = {1.0f, 0.4f, 0.4f, 0.8f}, noise = {0.2f, 0.35f};

    KroneckerPrecondTest() { L = random_normal(static_cast<std::size_t>(n * k), 21, 0.7f); }

    device::HostStagingBuffer<float> host(const std::vector<float>& v) {
        auto h = ctx.alloc_host<float>(v.size()).value();
        std::copy(v.begin(), v.end(), h.data());
        return h;
    }
    KroneckerPreconditioner make(std::int64_t rank, std::int64_t max_cols) {
        auto pc = KroneckerPreconditioner::create(ctx, upload(L), n, rank, T, s, host(B), host(noise),
                                                  max_cols);
        EXPECT_TRUE(pc.ok()) << pc.status().message();
        return std::move(pc).value();
    }
    // Dense P = s (B' (x) L L^T) + D (x) I with B' = B + 1e-6 D (the whitening jitter).
    dense::Matrix dense_P(std::int64_t rank) const {
        dense::Matrix llt(static_cast<std::size_t>(n * n), 0.0);
        for (std::int64_t i = 0; i < n; ++i)
            for (std::int64_t j = 0; j < n; ++j)
                for (std::int64_t l = 0; l < rank; ++l) llt[i * n + j] += double(L[l * n + i]) * L[l * n + j];
        std::vector<float> Bj = B;
        for (std::int64_t t = 0; t < T; ++t) Bj[t * T + t] += 1e-6f * noise[t];
        std::vector<double> d;
        for (std::int64_t i = 0; i < n * T; ++i) d.push_back(noise[i / n]);
        return dense::icm_covariance(llt, n, Bj, T, s, d);
    }
};

TEST_F(KroneckerPrecondTest, ApplicationInvertsDensePAndLogDetMatchesSlogdet) {
    for (std::int64_t rank : {3, 0}) {
        SCOPED_TRACE("rank " + std::to_string(rank));
        const std::int64_t nT = n * T, cols = 3;
        auto pc = make(rank, cols);
        const auto P = dense_P(rank);
        EXPECT_NEAR(pc.log_det(), dense::logdet_spd(P, nT), 1e-4 * nT);
        const auto v = random_normal(static_cast<std::size_t>(nT * cols), 22);
        auto in = upload(v);
        auto out = ctx.alloc<float>(v.size()).value();
        ASSERT_TRUE(pc.apply_precond(ctx, in.data(), out.data(), n, cols, true).ok());
        const auto x = download(out.data(), out.size());
        const auto back = dense::matmul(P, x, nT, cols);
        for (std::size_t i = 0; i < v.size(); ++i) ASSERT_NEAR(back[i], v[i], 1e-4) << i;
        // In place gives the same result.
        ASSERT_TRUE(pc.apply_precond(ctx, in.data(), in.data(), n, cols, true).ok());
        EXPECT_EQ(download(in.data(), in.size()), x);
        // A block wider than the workspace is refused.
        const Status wide = pc.apply_precond(ctx, out.data(), out.data(), n, cols + 1, false);
        ASSERT_FALSE(wide.ok());
        EXPECT_NE(wide.message().find("exceed the workspace"), std::string::npos);
    }
}

TEST_F(KroneckerPrecondTest, ProbesAreDeterministicAndTheirCovarianceApproachesP) {
    for (std::int64_t rank : {3, 0}) {
        SCOPED_TRACE("rank " + std::to_string(rank));
        const std::int64_t nT = n * T, m = 10000;
        auto pc = make(rank, 1);
        auto out = ctx.alloc<float>(static_cast<std::size_t>(nT * m)).value();
        ASSERT_TRUE(pc.sample_probes(ctx, out.data(), m, 42).ok());
        const auto z = download(out.data(), out.size());
        auto again = ctx.alloc<float>(static_cast<std::size_t>(nT * 2)).value();
        ASSERT_TRUE(pc.sample_probes(ctx, again.data(), 2, 42).ok());
        const auto z2 = download(again.data(), again.size());
        // Same seed and sizes: the same leading probes whatever the count.
        if (rank == 0) {
            for (std::int64_t i = 0; i < 2 * nT; ++i) ASSERT_EQ(z2[i], z[i]);
        }
        ASSERT_TRUE(pc.sample_probes(ctx, again.data(), 2, 42).ok());
        EXPECT_EQ(download(again.data(), again.size()), z2);

        const auto P = dense_P(rank);
        for (std::int64_t i = 0; i < nT; ++i)
            for (std::int64_t j = 0; j < nT; ++j) {
                double c = 0;
                for (std::int64_t p = 0; p < m; ++p) c += double(z[p * nT + i]) * z[p * nT + j];
                c /= m;
                // Standard error of a covariance estimate: sqrt((P_ii P_jj + P_ij^2) / m).
                const double se = std::sqrt((P[i * nT + i] * P[j * nT + j] + P[i * nT + j] * P[i * nT + j]) / m);
                EXPECT_NEAR(c, P[i * nT + j], 5 * se) << i << "," << j;
            }
    }
}

TEST_F(KroneckerPrecondTest, RefusesBadSizes) {
    EXPECT_FALSE(KroneckerPreconditioner::create(ctx, upload(L), n, k, 0, s, host(B), host(noise), 1).ok());
    EXPECT_FALSE(KroneckerPreconditioner::create(ctx, upload(L), n, k + 1, T, s, host(B), host(noise), 1).ok());
    EXPECT_FALSE(KroneckerPreconditioner::create(ctx, upload(L), n, k, T, s, host({1.0f}), host(noise), 1).ok());
}

}  // namespace
}  // namespace norvane::kernels::kronecker_preconditioner
