// LMC Woodbury preconditioner against dense float64 P = D + sum_r (B_r B_r^T)
// (x) (F_r F_r^T): application inverts P (in and out of place), the stored
// log-determinant matches slogdet, probes for a fixed seed repeat and equal
// D^1/2 e + U z rebuilt from the same host draws; the zero-rank form and the
// failed inner factorisation (warning, identity factor).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/lmc_preconditioner.h"
#include "support/dense_reference.h"
#include "support/device_test.h"

namespace norvane::kernels::lmc_preconditioner {
namespace {

using testing_support::random_normal;
namespace dense = testing_support::dense;

struct Shape { std::int64_t n, T, R, k; };

struct LmcPreconditionerTest : testing_support::DeviceTest {
    Shape sh{11, 3, 2, 3};
    std::vector<float> F, B, noise;

    void init(Shape s, std::uint32_t seed) {
        sh = s;
        F = random_normal(static_cast<std::size_t>(s.R * s.n * s.k), seed, 0.7f);
        B = random_normal(static_cast<std::size_t>(s.R * s.T * s.T), seed + 1, 0.8f);
        for (std::int64_t r = 0; r < s.R; ++r)  // lower-triangular task factors
            for (std::int64_t j = 0; j < s.T; ++j)
                for (std::int64_t t = j + 1; t < s.T; ++t) B[(r * s.T + j) * s.T + t] = 0.0f;
        noise.clear();
        for (std::int64_t t = 0; t < s.T; ++t) noise.push_back(0.05f + 0.1f * float(t));
    }
    device::HostStagingBuffer<float> host(const std::vector<float>& v) {
        auto h = ctx.alloc_host<float>(v.size()).value();
        std::copy(v.begin(), v.end(), h.data());
        return h;
    }
    LMCPreconditioner build(std::int64_t max_cols) {
        auto factors = F.empty() ? ctx.alloc<float>(1).value() : upload(F);
        auto p = LMCPreconditioner::create(ctx, factors, host(B), host(noise), sh.n, sh.k, sh.T,
                                           sh.R, max_cols);
        EXPECT_TRUE(p.ok()) << p.status().message();
        return std::move(p).value();
    }
    // Column (r, t, a) of U at row j*n + i: B_r[j][t] F_r[i][a].
    double U(std::int64_t row, std::int64_t col) const {
        const std::int64_t j = row / sh.n, i = row % sh.n, a = col % sh.k,
                           t = (col / sh.k) % sh.T, r = col / (sh.k * sh.T);
        return double(B[(r * sh.T + j) * sh.T + t]) * F[r * sh.n * sh.k + a * sh.n + i];
    }
    dense::Matrix covariance(bool with_low_rank = true) const {
        const std::int64_t N = sh.n * sh.T, m = sh.k * sh.T * sh.R;
        dense::Matrix P(static_cast<std::size_t>(N * N), 0.0);
        for (std::int64_t a = 0; a < N; ++a) {
            P[a * N + a] = noise[a / sh.n];
            if (!with_low_rank) continue;
            for (std::int64_t b = 0; b < N; ++b)
                for (std::int64_t c = 0; c < m; ++c) P[a * N + b] += U(a, c) * U(b, c);
        }
        return P;
    }
};

void expect_close(const std::vector<float>& got, const std::vector<double>& want, double rel) {
    ASSERT_EQ(got.size(), want.size());
    double scale = 1e-3;
    for (double w : want) scale = std::max(scale, std::fabs(w));
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], rel * scale) << i;
}

TEST_F(LmcPreconditionerTest, ApplicationInvertsPAndLogDetMatchesSlogdet) {
    const Shape shapes[] = {{11, 3, 2, 3}, {9, 1, 1, 2}, {7, 2, 3, 1}};
    for (const Shape& s : shapes) {
        SCOPED_TRACE("n=" + std::to_string(s.n) + " T=" + std::to_string(s.T) +
                     " R=" + std::to_string(s.R) + " k=" + std::to_string(s.k));
        init(s, 21);
        const std::int64_t N = s.n * s.T, cols = 3;
        auto pc = build(cols);
        const auto P = covariance();
        EXPECT_NEAR(pc.log_det(), dense::logdet_spd(P, N), 1e-3 * std::max(1.0, std::fabs(dense::logdet_spd(P, N))));
        const auto v = random_normal(static_cast<std::size_t>(N * cols), 5);
        std::vector<double> want;
        for (std::int64_t c = 0; c < cols; ++c) {
            const auto col = dense::solve_spd(P, {v.begin() + c * N, v.begin() + (c + 1) * N}, N);
            want.insert(want.end(), col.begin(), col.end());
        }
        auto in = upload(v);
        auto out = ctx.alloc<float>(v.size()).value();
        ASSERT_TRUE(pc.apply_precond(ctx, in.data(), out.data(), 0, cols, true).ok());
        expect_close(download(out.data(), v.size()), want, 1e-4);
        // In place gives the same block.
        ASSERT_TRUE(pc.apply_precond(ctx, in.data(), in.data(), N, cols, true).ok());
        expect_close(download(in.data(), v.size()), want, 1e-4);
        EXPECT_FALSE(pc.apply_precond(ctx, in.data(), out.data(), N, cols + 1, true).ok());
    }
}

TEST_F(LmcPreconditionerTest, ProbesRepeatForASeedAndEqualNoisePlusLowRankDraws) {
    init({10, 3, 2, 2}, 31);
    const std::int64_t N = sh.n * sh.T, m = sh.k * sh.T * sh.R, probes = 4;
    auto pc = build(probes + 1);
    auto out = ctx.alloc<float>(static_cast<std::size_t>(N * probes)).value();
    ASSERT_TRUE(pc.sample_probes(ctx, out.data(), probes, 1234).ok());
    const auto first = download(out.data(), static_cast<std::size_t>(N * probes));
    ASSERT_TRUE(pc.sample_probes(ctx, out.data(), probes, 99).ok());
    ASSERT_NE(download(out.data(), first.size()), first);
    ASSERT_TRUE(pc.sample_probes(ctx, out.data(), probes, 1234).ok());
    ASSERT_EQ(download(out.data(), first.size()), first);

    seed_host_normal(1234);
    std::vector<double> e(static_cast<std::size_t>(N * probes)), z(static_cast<std::size_t>(m * probes));
    for (auto& d : e) d = static_cast<float>(next_host_normal());
    for (auto& d : z) d = static_cast<float>(next_host_normal());
    std::vector<double> want(first.size());
    for (std::int64_t c = 0; c < probes; ++c)
        for (std::int64_t row = 0; row < N; ++row) {
            double acc = std::sqrt(double(noise[row / sh.n])) * e[c * N + row];
            for (std::int64_t q = 0; q < m; ++q) acc += U(row, q) * z[c * m + q];
            want[c * N + row] = acc;
        }
    expect_close(first, want, 1e-5);
}

TEST_F(LmcPreconditionerTest, ZeroRankIsTheNoiseDiagonal) {
    init({8, 2, 2, 0}, 41);
    const std::int64_t N = sh.n * sh.T;
    auto pc = build(2);
    EXPECT_EQ(pc.inner_dim, 0);
    EXPECT_NEAR(pc.log_det(), dense::logdet_spd(covariance(false), N), 1e-4);
    const auto v = random_normal(static_cast<std::size_t>(N * 2), 6);
    auto in = upload(v);
    auto out = ctx.alloc<float>(v.size()).value();
    ASSERT_TRUE(pc.apply_precond(ctx, in.data(), out.data(), N, 2, true).ok());
    const auto got = download(out.data(), v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        EXPECT_FLOAT_EQ(got[i], (1.0f / noise[(i % N) / sh.n]) * v[i]);
    ASSERT_TRUE(pc.sample_probes(ctx, out.data(), 2, 7).ok());
    const auto probes = download(out.data(), v.size());
    seed_host_normal(7);
    for (std::size_t i = 0; i < v.size(); ++i)
        EXPECT_FLOAT_EQ(probes[i], std::sqrt(noise[(i % N) / sh.n]) * float(next_host_normal()));
}

TEST_F(LmcPreconditionerTest, FailedInnerFactorisationWarnsAndFallsBackToTheIdentity) {
    init({6, 1, 1, 2}, 51);
    noise = {-0.05f};  // makes M = I + U^T D^-1 U indefinite
    ::testing::internal::CaptureStdout();
    auto pc = build(1);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "WARNING: LMC preconditioner inner matrix Cholesky failed\n");
    const auto& L = *pc.inner_chol;
    for (std::int64_t i = 0; i < 2; ++i)
        for (std::int64_t j = 0; j < 2; ++j) EXPECT_EQ(L[i * 2 + j], i == j ? 1.0 : 0.0);
    // With the identity: out = D^-1 v - D^-1 U U^T D^-1 v.
    const std::int64_t N = sh.n;
    const auto v = random_normal(static_cast<std::size_t>(N), 8);
    std::vector<double> want(static_cast<std::size_t>(N));
    const double d = noise[0];
    for (std::int64_t i = 0; i < N; ++i) {
        double acc = v[i] / d;
        for (std::int64_t c = 0; c < 2; ++c)
            for (std::int64_t j = 0; j < N; ++j) acc -= U(i, c) * U(j, c) * v[j] / (d * d);
        want[i] = acc;
    }
    auto in = upload(v);
    auto out = ctx.alloc<float>(v.size()).value();
    ASSERT_TRUE(pc.apply_precond(ctx, in.data(), out.data(), N, 1, true).ok());
    expect_close(download(out.data(), v.size()), want, 1e-4);
}

TEST_F(LmcPreconditionerTest, AnInnerMatrixThatCannotFitIsRefusedBeforeAnyAllocation) {
    struct Case { const char* name; std::int64_t k, T, R; bool fits; };
    const Case cases[] = {
        {"small", 3, 2, 2, true},
        {"no low-rank part", 0, 1 << 20, 1 << 20, true},
        // 120000 rows: two 115 GB float64 matrices.
        {"rank 300, 200 tasks, 2 latents", 300, 200, 2, false},
        {"rows overflow", std::int64_t{1} << 40, std::int64_t{1} << 30, 2, false},
        {"squares overflow", std::int64_t{1} << 20, std::int64_t{1} << 12, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Status st = check_inner_matrix_fits(c.k, c.T, c.R, "train_lmc");
        EXPECT_EQ(st.ok(), c.fits) << st.message();
        if (c.fits) continue;
        EXPECT_EQ(st.message().rfind("train_lmc: the preconditioner's inner matrix (rank ", 0), 0u)
            << st.message();
        EXPECT_NE(st.message().find("does not fit in this machine's memory"), std::string::npos);
        EXPECT_NE(st.message().find("choose a smaller precond_rank"), std::string::npos);
    }
    // create() refuses the same before it allocates anything: 400000 rows.
    init({4, 2, 2, 1}, 61);
    const std::int64_t buffers = device::testing::live_buffers();
    auto factors = upload(F);
    auto p = LMCPreconditioner::create(ctx, std::move(factors), host(B), host(noise), sh.n, 100000,
                                       sh.T, sh.R, 1);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.status().message().rfind("LMCPreconditioner: the preconditioner's inner matrix", 0), 0u)
        << p.status().message();
    EXPECT_EQ(device::testing::live_buffers(), buffers);
}

TEST(LmcCholeskyF64, FailsOnANonPositivePivotAndSolves) {
    const double spd[] = {4.0, 2.0, 2.0, 3.0};
    double L[4];
    ASSERT_TRUE(_cholesky_f64(spd, 2, L, 0.0));
    const double b[] = {1.0, 2.0};
    double x[2];
    _cholesky_solve_f64(L, b, x, 2);
    EXPECT_NEAR(4.0 * x[0] + 2.0 * x[1], 1.0, 1e-12);
    EXPECT_NEAR(2.0 * x[0] + 3.0 * x[1], 2.0, 1e-12);
    const double indefinite[] = {1.0, 2.0, 2.0, 1.0};
    EXPECT_FALSE(_cholesky_f64(indefinite, 2, L, 1e-6));
    EXPECT_NEAR(L[0], 1.0, 1e-6);  // row 0 stays written
    EXPECT_EQ(L[1], 0.0);
}

}  // namespace
}  // namespace norvane::kernels::lmc_preconditioner
