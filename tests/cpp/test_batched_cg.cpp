// Batched preconditioned CG: solutions against dense float64 solves, the
// residual-check schedule, warm starts, failures, and the Lanczos
// tridiagonals (their build rules and the log-determinant they yield).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "device/context.h"
#include "device/gemm.h"
#include "device/testing.h"
#include "kernels/bbmm_types.h"
#include "kernels/combined_inv_quad_logdet.h"
#include "kernels/identity_preconditioner.h"
#include "kernels/interrupt_check.h"
#include "kernels/jit/block_solve.h"
#include "kernels/jit/solve_residual.h"
#include "kernels/native_numerics.h"
#include "kernels/pivoted_cholesky.h"
#include "reference_rbf_provider.h"
#include "support/dense_reference.h"
#include "support/device_test.h"

namespace norvane::kernels::combined_inv_quad_logdet {
namespace {

namespace dt = device::testing;
namespace dense = testing_support::dense;
using dense::Matrix;  // n x n, column-major

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// n points uniform in [0, extent]^2, row-major.
std::vector<float> uniform_points(int n, unsigned seed, double extent = 5.0) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, extent);
    std::vector<float> x(2 * n);
    for (auto& v : x) v = static_cast<float>(u(rng));
    return x;
}

// RBF covariance of 2-D points plus noise on the diagonal, in float64.
Matrix rbf_operator(const std::vector<float>& x, int n, double lengthscale, double outputscale,
                    double noise) {
    Matrix a(static_cast<std::size_t>(n) * n);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const double dx = double(x[2 * i]) - x[2 * j], dy = double(x[2 * i + 1]) - x[2 * j + 1];
            a[i + j * n] = outputscale * std::exp(-0.5 * (dx * dx + dy * dy) /
                                                  (lengthscale * lengthscale)) +
                           (i == j ? noise : 0.0);
        }
    return a;
}

Matrix rbf_operator(int n, double lengthscale, double outputscale, double noise, unsigned seed,
                    double extent = 5.0) {
    return rbf_operator(uniform_points(n, seed, extent), n, lengthscale, outputscale, noise);
}

// Columns of unit norm, drawn from a fixed seed.
std::vector<double> unit_columns(int n, int cols, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g;
    std::vector<double> b(static_cast<std::size_t>(n) * cols);
    for (int c = 0; c < cols; ++c) {
        double s = 0;
        for (int i = 0; i < n; ++i) s += std::pow(b[c * n + i] = g(rng), 2);
        for (int i = 0; i < n; ++i) b[c * n + i] /= std::sqrt(s);
    }
    return b;
}

std::vector<float> to_float(const std::vector<double>& v) { return {v.begin(), v.end()}; }

// ---------------------------------------------------------------------------
// Stand-ins: a dense operator and a dense SPD preconditioner, products by gemm.

class DenseProvider {
public:
    DenseProvider(device::GpuContext ctx, const Matrix& a, int n)
        : ctx_(std::move(ctx)), n_(n), a_(ctx_.alloc<float>(a.size()).value()) {
        for (std::size_t i = 0; i < a.size(); ++i) a_.data()[i] = static_cast<float>(a[i]);
    }

    std::int64_t n() const { return n_; }
    const device::GpuContext& ctx() const { return ctx_; }
    bool has_ctx() const { return ctx_.valid(); }
    Status forward_matvec(float* out, const float* in, std::int64_t num_cols) {
        if (++calls_ == fail_at_) return Status::error("dense provider: product failed");
        NORVANE_TRY(device::gemm(ctx_, device::Transpose::none, device::Transpose::none, n_,
                                 num_cols, n_, 1.0f, a_.data(), n_, in, n_, 0.0f, out, n_));
        if (calls_ == nan_at_) out[nan_col_ * n_ + n_ / 2] = std::numeric_limits<float>::quiet_NaN();
        return {};
    }
    Status extract_diagonal(float* out) {
        for (std::int64_t i = 0; i < n_; ++i) out[i] = a_.data()[i * n_ + i];
        return {};
    }
    float get_noise() const { return 0.0f; }
    float get_diagonal_value() const { return a_.data()[0]; }

    std::int64_t calls_ = 0;
    std::int64_t fail_at_ = 0;  // product number that fails (1-based), 0: none
    std::int64_t nan_at_ = 0;   // product number that puts one NaN into column nan_col_
    std::int64_t nan_col_ = 0;

private:
    device::GpuContext ctx_;
    std::int64_t n_;
    device::GpuBuffer<float> a_;
};

// M^-1 held densely; M = L L' + noise I with L a rank-k pivoted Cholesky
// factor of the kernel part.
struct DensePreconditioner {
    device::GpuBuffer<float> m_inv;
    float log_det_m = 0.0f;
    bool fail = false;

    Status apply_precond(device::GpuContext& ctx, const float* in, float* out, std::int64_t n,
                         std::int64_t num_cols, bool sync) const {
        if (fail) return Status::error("dense preconditioner: apply failed");
        NORVANE_TRY(device::gemm(ctx, device::Transpose::none, device::Transpose::none, n,
                                 num_cols, n, 1.0f, m_inv.data(), n, in, n, 0.0f, out, n));
        return sync ? ctx.synchronize() : Status();
    }
    Status sample_probes(device::GpuContext&, float*, std::int64_t, std::uint64_t) const {
        return Status::error("not used");
    }
    float log_det() const { return log_det_m; }
};

DensePreconditioner pivoted_cholesky_preconditioner(device::GpuContext& ctx, const Matrix& a,
                                                    int n, double noise, int rank) {
    // Kernel part K = A - noise I; greedy pivoted Cholesky L (n x rank).
    std::vector<double> l(static_cast<std::size_t>(n) * rank, 0.0), d(n);
    for (int i = 0; i < n; ++i) d[i] = a[i + i * n] - noise;
    std::vector<bool> used(n, false);
    for (int k = 0; k < rank; ++k) {
        int piv = -1;
        for (int i = 0; i < n; ++i)
            if (!used[i] && (piv < 0 || d[i] > d[piv])) piv = i;
        used[piv] = true;
        const double root = std::sqrt(d[piv]);
        for (int i = 0; i < n; ++i) {
            double v = a[i + piv * n] - (i == piv ? noise : 0.0);
            for (int j = 0; j < k; ++j) v -= l[i + j * n] * l[piv + j * n];
            l[i + k * n] = used[i] && i != piv ? 0.0 : v / root;
        }
        for (int i = 0; i < n; ++i)
            if (!used[i]) d[i] -= l[i + k * n] * l[i + k * n];
    }
    Matrix m(static_cast<std::size_t>(n) * n);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            double v = i == j ? noise : 0.0;
            for (int k = 0; k < rank; ++k) v += l[i + k * n] * l[j + k * n];
            m[i + j * n] = v;
        }
    DensePreconditioner q;
    q.log_det_m = static_cast<float>(dense::logdet_spd(m, n));
    const Matrix inv = dense::inverse_spd(m, n);
    q.m_inv = ctx.alloc<float>(inv.size()).value();
    for (std::size_t i = 0; i < inv.size(); ++i) q.m_inv.data()[i] = static_cast<float>(inv[i]);
    return q;
}

struct BatchedCgTest : testing_support::DeviceTest {
    CGBufferPool pool(std::int64_t n, std::int64_t cols, std::int64_t max_tridiag) {
        return CGBufferPool::create(ctx, n, cols, std::max<std::int64_t>(cols - 1, 0),
                                    max_tridiag).value();
    }
};

using testing_support::same_bits;

// ---------------------------------------------------------------------------
// Solutions against dense float64

enum class Precond { none, identity, pivoted_cholesky, dense_stand_in };

struct SolveCase {
    const char* name;
    Precond precond;
};

struct RbfSolveTest : BatchedCgTest, ::testing::WithParamInterface<SolveCase> {};

TEST_P(RbfSolveTest, MatchesDenseSolveToTheTolerance) {
    // The reference front end's matrix-free RBF routines behind ErasedJITProvider.
    const int n = 500, cols = 11;
    const double noise = 0.1f;
    const float tol = 1e-3f;
    const auto points = uniform_points(n, 42);
    const Matrix a = rbf_operator(points, n, 1.0, 1.0, noise);
    const auto b = unit_columns(n, cols, 7);
    const auto want = dense::solve_spd(a, b, n, cols);

    auto made = testing_support::ReferenceRbfProvider::create(ctx, points, n, 2, 1.0f, 1.0f, 0.1f,
                                                             NORVANE_REF_MATERIALIZED);
    ASSERT_TRUE(made.ok()) << made.status().message();
    auto& provider = made->provider();
    auto p = pool(n, cols, 20);
    auto rhs = upload(to_float(b));
    Result<BatchedCGResult> res = Status::error("unset");
    switch (GetParam().precond) {
        case Precond::none:
            res = batched_cg_unified(provider, rhs.data(), n, cols, 1000, 20, tol,
                                     IdentityPreconditioner{}, p, false, false);
            break;
        case Precond::identity:
            res = batched_cg_unified(provider, rhs.data(), n, cols, 1000, 20, tol,
                                     IdentityPreconditioner{}, p, false, true);
            break;
        case Precond::pivoted_cholesky: {
            auto q = pivoted_cholesky::build_pivoted_cholesky_precond_unified(
                provider, 30, 0.0f, cols, 0, 0.0f, 1, 0, nullptr);
            ASSERT_TRUE(q.ok()) << q.status().message();
            res = batched_cg_unified(provider, rhs.data(), n, cols, 1000, 20, tol, *q, p, false,
                                     true);
            break;
        }
        case Precond::dense_stand_in:
            res = batched_cg_unified(provider, rhs.data(), n, cols, 1000, 20, tol,
                                     pivoted_cholesky_preconditioner(ctx, a, n, noise, 30), p,
                                     false, true);
            break;
    }
    ASSERT_TRUE(res.ok()) << res.status().message();
    EXPECT_TRUE(res->converged);
    EXPECT_EQ(res->iterations % 10, 0);
    if (GetParam().precond >= Precond::pivoted_cholesky) {
        EXPECT_LE(res->iterations, 40);
    }
    RecordProperty("iterations", static_cast<int>(res->iterations));

    // True residuals in float64: their mean norm meets the tolerance, and each
    // column's error obeys |x - x*| <= |b - A x| / lambda_min(A), lambda_min >= noise.
    double mean_residual = 0;
    for (int c = 0; c < cols; ++c) {
        double res_sq = 0, err_sq = 0;
        for (int i = 0; i < n; ++i) {
            double ax = 0;
            for (int j = 0; j < n; ++j) ax += a[i + j * n] * res->solution.data()[c * n + j];
            res_sq += std::pow(b[c * n + i] - ax, 2);
            err_sq += std::pow(res->solution.data()[c * n + i] - want[c * n + i], 2);
        }
        mean_residual += std::sqrt(res_sq) / cols;
        EXPECT_LE(std::sqrt(err_sq), std::sqrt(res_sq) / noise * 1.01 + 1e-5) << "column " << c;
    }
    EXPECT_LT(mean_residual, tol);
    // The pool keeps the final iterate.
    for (int i = 0; i < n * cols; ++i) ASSERT_EQ(p.x.data()[i], res->solution.data()[i]);
}

INSTANTIATE_TEST_SUITE_P(Preconditioners, RbfSolveTest,
                         ::testing::Values(SolveCase{"plain", Precond::none},
                                           SolveCase{"identity", Precond::identity},
                                           SolveCase{"pivoted_cholesky", Precond::pivoted_cholesky},
                                           SolveCase{"dense_stand_in", Precond::dense_stand_in}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BatchedCgTest, IdentityPreconditionerReproducesPlainCgBitForBit) {
    const int n = 120, cols = 4;
    const Matrix a = rbf_operator(n, 1.0, 1.0, 0.1, 3);
    DenseProvider provider(ctx, a, n);
    auto rhs = upload(to_float(unit_columns(n, cols, 4)));
    auto p1 = pool(n, cols, 15), p2 = pool(n, cols, 15);
    auto plain = batched_cg_unified(provider, rhs.data(), n, cols, 37, 15, 1e-4f,
                                    IdentityPreconditioner{}, p1, false, false);
    auto ident = batched_cg_unified(provider, rhs.data(), n, cols, 37, 15, 1e-4f,
                                    IdentityPreconditioner{}, p2, false, true);
    ASSERT_TRUE(plain.ok() && ident.ok());
    EXPECT_EQ(plain->iterations, ident->iterations);
    for (int i = 0; i < n * cols; ++i)
        ASSERT_TRUE(same_bits(plain->solution.data()[i], ident->solution.data()[i])) << i;
    EXPECT_EQ(plain->diags, ident->diags);
    EXPECT_EQ(plain->off_diags, ident->off_diags);
}

// An interrupt check that asks to stop on its third call.
int g_interrupt_calls = 0;
Status stop_on_third_check() {
    return ++g_interrupt_calls == 3 ? Status::error("interrupted") : Status();
}

TEST_F(BatchedCgTest, InstalledInterruptCheckStopsTheSolveBetweenIterations) {
    const int n = 60, cols = 2;
    const Matrix a = rbf_operator(n, 1.0, 1.0, 0.1, 3);
    DenseProvider provider(ctx, a, n);
    auto rhs = upload(to_float(unit_columns(n, cols, 4)));
    auto p = pool(n, cols, 15);
    const auto buffers = dt::live_buffers();
    g_interrupt_calls = 0;
    {
        interrupt_check::ScopedInterruptCheck guard(&stop_on_third_check);
        auto res = batched_cg_unified(provider, rhs.data(), n, cols, 50, 15, 0.0f,
                                      IdentityPreconditioner{}, p, false, false);
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.status().message(), "interrupted");
    }
    EXPECT_EQ(g_interrupt_calls, 3) << "one check per iteration";
    EXPECT_EQ(dt::live_buffers(), buffers);
    // Once the guard is gone, nothing is checked.
    auto res = batched_cg_unified(provider, rhs.data(), n, cols, 5, 5, 0.0f,
                                  IdentityPreconditioner{}, p, false, false);
    ASSERT_TRUE(res.ok()) << res.status().message();
    EXPECT_EQ(g_interrupt_calls, 3);
}

// ---------------------------------------------------------------------------
// Lanczos log-determinant from the probe columns' tridiagonals

TEST_F(BatchedCgTest, ProbeTridiagonalsEstimateTheLogDeterminant) {
    const int n = 500, probes = 40, cols = probes + 1, max_tridiag = 30;
    const double noise = 0.1;
    const Matrix a = rbf_operator(n, 1.0, 1.0, noise, 42);
    const double exact = dense::logdet_spd(a, n);
    // Statistical tolerance: a Gaussian-probe estimate of tr(log A) has variance
    // 2 |log A|_F^2 / probes; allow four standard deviations.
    double frob_sq = 0;
    for (double l : dense::eigenvalues_sym(a, n)) frob_sq += std::log(l) * std::log(l);
    const double sd = std::sqrt(2.0 * frob_sq / probes);

    DenseProvider provider(ctx, a, n);
    auto p = pool(n, cols, max_tridiag);
    // Column 0 stands for the targets; columns 1.. are unit-norm probes.
    auto rhs = upload(to_float(unit_columns(n, cols, 99)));
    auto res = batched_cg_unified(provider, rhs.data(), n, cols, 1000, max_tridiag, 1e-3f,
                                  IdentityPreconditioner{}, p, false, false);
    ASSERT_TRUE(res.ok()) << res.status().message();
    ASSERT_GE(res->tridiag_size, 20);
    ASSERT_EQ(res->diags.size(), static_cast<std::size_t>(cols));
    std::vector<std::vector<float>> probe_diags, probe_offs;
    for (int c = 1; c < cols; ++c) {
        ASSERT_EQ(res->diags[c].size(), static_cast<std::size_t>(res->tridiag_size));
        ASSERT_EQ(res->off_diags[c].size(), static_cast<std::size_t>(res->tridiag_size - 1));
        probe_diags.push_back(res->diags[c]);
        probe_offs.push_back(res->off_diags[c]);
    }
    std::int64_t used = 0;
    const double estimate = native_numerics::compute_logdet_from_tridiag_batched_native(
        probe_diags, probe_offs, res->tridiag_size, probes, n, &used);
    EXPECT_EQ(used, probes);
    EXPECT_NEAR(estimate, exact, 4 * sd) << "sd " << sd;
    EXPECT_NEAR(estimate, exact, 0.05 * std::abs(exact));
}

// Each column's tridiagonal is the one that Lanczos builds from that column's
// normalised right-hand side: compared with float64 Lanczos (full
// reorthogonalisation) on the dense operator. A row or column misalignment of
// the recorded alpha/beta, or a swapped role, shows up in the first entries.
TEST_F(BatchedCgTest, TridiagonalsMatchFloat64LanczosOfEachColumn) {
    const int n = 60, cols = 3, steps = 8;
    const Matrix a = rbf_operator(n, 1.0, 1.0, 0.5, 21);
    const auto b = unit_columns(n, cols, 23);
    DenseProvider provider(ctx, a, n);
    auto p = pool(n, cols, steps);
    auto rhs = upload(to_float(b));
    auto res = batched_cg_unified(provider, rhs.data(), n, cols, steps, steps, 1e-30f,
                                  IdentityPreconditioner{}, p, false, false);
    ASSERT_TRUE(res.ok()) << res.status().message();
    ASSERT_EQ(res->tridiag_size, steps);

    for (int c = 0; c < cols; ++c) {
        SCOPED_TRACE(c);
        std::vector<std::vector<double>> q{std::vector<double>(b.begin() + c * n,
                                                               b.begin() + (c + 1) * n)};
        std::vector<double> diag, off;
        for (int j = 0; j < steps; ++j) {
            std::vector<double> w(n, 0.0);
            for (int i = 0; i < n; ++i)
                for (int k = 0; k < n; ++k) w[i] += a[i + k * n] * q[j][k];
            double alpha = 0.0;
            for (int i = 0; i < n; ++i) alpha += q[j][i] * w[i];
            diag.push_back(alpha);
            for (int pass = 0; pass < 2; ++pass)
                for (const auto& v : q) {
                    double proj = 0.0;
                    for (int i = 0; i < n; ++i) proj += v[i] * w[i];
                    for (int i = 0; i < n; ++i) w[i] -= proj * v[i];
                }
            double beta = 0.0;
            for (double v : w) beta += v * v;
            beta = std::sqrt(beta);
            if (j + 1 < steps) off.push_back(beta);
            for (double& v : w) v /= beta;
            q.push_back(w);
        }
        for (int j = 0; j < steps; ++j)
            EXPECT_NEAR(res->diags[c][j], diag[j], 1e-3 * std::abs(diag[j])) << "row " << j;
        for (int j = 0; j + 1 < steps; ++j)
            EXPECT_NEAR(res->off_diags[c][j], off[j], 1e-3 * std::abs(off[j]) + 1e-6)
                << "row " << j;
    }
}

// ---------------------------------------------------------------------------
// Residual-check schedule, recording and launch counts

TEST_F(BatchedCgTest, ResidualCheckScheduleAndRecording) {
    // An operator on which CG makes slow progress (no early breakdown).
    const int n = 64, cols = 3;
    const Matrix a = rbf_operator(n, 0.7, 1.0, 1e-3, 11, 3.0);
    struct Case {
        const char* name;
        std::int64_t max_cg, max_tridiag;
        float tol;
        bool nan_column;
        std::int64_t iterations;
        bool converged;
        std::int64_t tridiag_size;
        std::int64_t launches, syncs;
    };
    const float loose = 1e30f;
    // Launches: 5 at the start, 7 per iteration, 2 per recorded row, 2 per
    // residual check, 1 per column returned as NaN. Synchronisations: 2 at the
    // start, 1 per check, 1 after the loop, 1 after the history copies (when
    // rows were recorded), 1 after the solution copy.
    const Case cases[] = {
        {"max_cg_iter=0", 0, 5, loose, false, 0, false, 0, 5, 4},
        {"10 iterations, never checked", 10, 0, loose, false, 10, false, 0, 75, 4},
        {"11: one check after the last", 11, 0, loose, false, 11, true, 0, 84, 5},
        {"first check after the 20th", 100, 0, loose, false, 20, true, 0, 147, 5},
        {"no stop before max_tridiag_iter", 100, 30, loose, false, 30, true, 30, 279, 7},
        {"max_tridiag_iter > max_cg_iter", 25, 40, loose, false, 25, false, 25, 234, 7},
        {"tol 0 never passes", 35, 0, 0.0f, false, 35, false, 0, 256, 7},
        {"NaN mean never passes", 30, 0, loose, true, 30, false, 0, 220, 6},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        DenseProvider provider(ctx, a, n);
        auto p = pool(n, cols, std::max<std::int64_t>(k.max_tridiag, 1));
        auto host = to_float(unit_columns(n, cols, 5));
        if (k.nan_column) host[n + 3] = kNaN;
        auto rhs = upload(host);
        const auto launches0 = dt::calls(dt::Op::launch), syncs0 = dt::calls(dt::Op::sync);
        auto res = batched_cg_unified(provider, rhs.data(), n, cols, k.max_cg, k.max_tridiag,
                                      k.tol, IdentityPreconditioner{}, p, false, false);
        ASSERT_TRUE(res.ok()) << res.status().message();
        EXPECT_EQ(res->iterations, k.iterations);
        EXPECT_EQ(res->converged, k.converged);
        EXPECT_EQ(res->tridiag_size, k.tridiag_size);
        EXPECT_EQ(dt::calls(dt::Op::launch) - launches0, k.launches);
        EXPECT_EQ(dt::calls(dt::Op::sync) - syncs0, k.syncs);
        EXPECT_EQ(provider.calls_, k.iterations);
        // Inner lists exist exactly when something could be recorded.
        EXPECT_EQ(res->diags.size(), k.max_tridiag >= 1 ? std::size_t{cols} : 0u);
        EXPECT_EQ(res->off_diags.size(), res->diags.size());
        for (std::size_t c = 0; c < res->diags.size(); ++c) {
            EXPECT_EQ(res->diags[c].size(), static_cast<std::size_t>(res->tridiag_size));
            EXPECT_EQ(res->off_diags[c].size(),
                      static_cast<std::size_t>(std::max<std::int64_t>(res->tridiag_size - 1, 0)));
        }
        if (k.max_cg == 0) {  // a cold start with no iteration returns zeros
            for (int i = 0; i < n * cols; ++i) ASSERT_EQ(res->solution.data()[i], 0.0f);
        }
        // A NaN right-hand side comes back as a NaN column, and only there.
        for (int i = 0; i < n * cols; ++i)
            ASSERT_EQ(std::isnan(res->solution.data()[i]), k.nan_column && i / n == 1) << i;
    }
}

TEST_F(BatchedCgTest, NaNArisingInsideTheSolveReachesItsColumn) {
    // One NaN element in one product: that column's solution and tridiagonal
    // come back NaN (never the iterate before the fault passing for a
    // solution); the other columns are solved as without the fault, and the
    // pool keeps a finite iterate for a later warm start.
    const int n = 60, cols = 3;
    const Matrix a = rbf_operator(n, 1.0, 1.0, 0.1, 31);
    const auto b = to_float(unit_columns(n, cols, 32));
    auto rhs = upload(b);
    std::vector<float> clean;
    for (const std::int64_t nan_at : {0, 1, 4}) {
        SCOPED_TRACE(::testing::Message() << "NaN in product " << nan_at);
        for (const bool precond : {false, true}) {
            DenseProvider provider(ctx, a, n);
            provider.nan_at_ = nan_at;
            provider.nan_col_ = 1;
            auto q = pivoted_cholesky_preconditioner(ctx, a, n, 0.1, 5);
            auto p = pool(n, cols, 10);
            auto res = batched_cg_unified(provider, rhs.data(), n, cols, 100, 10, 1e-5f, q, p,
                                          false, precond);
            ASSERT_TRUE(res.ok()) << res.status().message();
            const std::vector<float> x(res->solution.data(), res->solution.data() + n * cols);
            if (nan_at == 0) {
                if (!precond) clean = x;
                for (float v : x) ASSERT_TRUE(std::isfinite(v));
                continue;
            }
            for (int c = 0; c < cols; ++c) {
                for (int i = 0; i < n; ++i) {
                    if (c == 1) {
                        ASSERT_TRUE(std::isnan(x[c * n + i])) << "row " << i;
                    } else {
                        ASSERT_NEAR(x[c * n + i], clean[c * n + i], 1e-3) << c << ", " << i;
                    }
                }
                for (float d : res->diags[c]) EXPECT_EQ(std::isnan(d), c == 1);
            }
            for (int i = 0; i < n * cols; ++i) ASSERT_TRUE(std::isfinite(p.x.data()[i])) << i;
        }
    }
}

TEST_F(BatchedCgTest, WarmStartFromTheExactSolutionLeavesXUnchanged) {
    // A diagonal of powers of two: A x is exact in single precision.
    const int n = 40, cols = 3;
    Matrix a(n * n, 0.0);
    for (int i = 0; i < n; ++i) a[i + i * n] = std::ldexp(1.0, i % 5);
    DenseProvider provider(ctx, a, n);
    auto p = pool(n, cols, 5);
    std::vector<float> x_exact(n * cols), b(n * cols);
    for (int c = 0; c < cols; ++c)
        for (int i = 0; i < n; ++i) {
            x_exact[c * n + i] = static_cast<float>((i * 7 + c * 3) % 11) - 5.0f;
            b[c * n + i] = x_exact[c * n + i] * static_cast<float>(a[i + i * n]);
        }
    std::copy(x_exact.begin(), x_exact.end(), p.x.data());
    auto rhs = upload(b);
    auto res = batched_cg_unified(provider, rhs.data(), n, cols, 15, 5, 1e-6f,
                                  IdentityPreconditioner{}, p, true, false);
    ASSERT_TRUE(res.ok()) << res.status().message();
    // The only residual check comes after the last iteration.
    EXPECT_EQ(res->iterations, 15);
    EXPECT_TRUE(res->converged);
    for (int i = 0; i < n * cols; ++i) {
        ASSERT_TRUE(same_bits(p.x.data()[i], x_exact[i])) << i;
        ASSERT_TRUE(same_bits(res->solution.data()[i], x_exact[i])) << i;
    }
    // alpha = 0 and beta = 0 throughout: every row is [1] then [1 + 0], off 0,
    // and the build stops after row 1.
    EXPECT_EQ(res->tridiag_size, 2);
    for (int c = 0; c < cols; ++c) {
        EXPECT_EQ(res->diags[c], (std::vector<float>{1.0f, 1.0f}));
        EXPECT_EQ(res->off_diags[c], (std::vector<float>{0.0f}));
    }
}

TEST_F(BatchedCgTest, WarmStartContinuesFromThePoolIterate) {
    const int n = 150, cols = 2;
    const Matrix a = rbf_operator(n, 1.0, 1.0, 0.1, 21);
    DenseProvider provider(ctx, a, n);
    auto p = pool(n, cols, 1);
    auto rhs = upload(to_float(unit_columns(n, cols, 22)));
    auto first = batched_cg_unified(provider, rhs.data(), n, cols, 500, 0, 1e-3f,
                                    IdentityPreconditioner{}, p, false, false);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first->converged);
    auto again = batched_cg_unified(provider, rhs.data(), n, cols, 500, 0, 1e-3f,
                                    IdentityPreconditioner{}, p, true, false);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->converged);
    EXPECT_LT(again->iterations, first->iterations);
}

// ---------------------------------------------------------------------------
// Every column judged on its own

// A unit column at `at` among zero columns (n x cols, column-major).
std::vector<float> one_column_among_zeros(int n, int cols, int at, unsigned seed) {
    std::vector<float> b(static_cast<std::size_t>(n) * cols, 0.0f);
    const auto u = unit_columns(n, 1, seed);
    for (int i = 0; i < n; ++i) b[at * n + i] = static_cast<float>(u[i]);
    return b;
}

// ||b_c - A x_c|| / ||b_c|| in float64 (||b_c|| = 0 counts as 1).
double column_residual(const Matrix& a, const std::vector<float>& b, const float* x, int n,
                       int c) {
    double rr = 0, bb = 0;
    for (int i = 0; i < n; ++i) {
        double ax = 0;
        for (int j = 0; j < n; ++j) ax += a[i + j * n] * x[c * n + j];
        rr += std::pow(b[c * n + i] - ax, 2);
        bb += std::pow(b[c * n + i], 2);
    }
    return std::sqrt(rr) / (bb > 0 ? std::sqrt(bb) : 1.0);
}

TEST_F(BatchedCgTest, EveryColumnRuleWaitsForEachColumn) {
    // One slowly converging column among 31 zero ones, which converge at once.
    const int n = 64, cols = 32, at = 5;
    const Matrix a = rbf_operator(n, 0.7, 1.0, 1e-2, 11, 3.0);
    const float tol = 1e-3f;
    const auto host = one_column_among_zeros(n, cols, at, 3);
    auto rhs = upload(host);
    DenseProvider provider(ctx, a, n);
    auto p = pool(n, cols, 1);

    // The mean over 32 columns passes while the one column is far above tol.
    auto mean = batched_cg_unified(provider, rhs.data(), n, cols, 1000, 0, tol,
                                   IdentityPreconditioner{}, p, false, false);
    ASSERT_TRUE(mean.ok()) << mean.status().message();
    EXPECT_TRUE(mean->converged);
    EXPECT_TRUE(mean->column_states.empty());
    EXPECT_GT(column_residual(a, host, mean->solution.data(), n, at), 2 * tol);

    auto every = batched_cg_unified(provider, rhs.data(), n, cols, 1000, 0, tol,
                                    IdentityPreconditioner{}, p, false, false,
                                    BlockStop::every_column);
    ASSERT_TRUE(every.ok()) << every.status().message();
    EXPECT_TRUE(every->converged);
    EXPECT_GT(every->iterations, mean->iterations);
    ASSERT_EQ(every->column_states.size(), std::size_t{cols});
    for (int c = 0; c < cols; ++c) EXPECT_EQ(every->column_states[c], ColumnState::converged) << c;
    // Its recurrence residual met tol; the true one is within float32's drift.
    EXPECT_LT(column_residual(a, host, every->solution.data(), n, at), 2 * tol);
    for (int i = 0; i < n * cols; ++i)
        if (i / n != at) ASSERT_EQ(every->solution.data()[i], 0.0f) << i;

    // A tolerance not above 0 asks for every step, zero columns or not.
    auto all_steps = batched_cg_unified(provider, rhs.data(), n, cols, 35, 0, 0.0f,
                                        IdentityPreconditioner{}, p, false, false,
                                        BlockStop::every_column);
    ASSERT_TRUE(all_steps.ok());
    EXPECT_EQ(all_steps->iterations, 35);
    EXPECT_FALSE(all_steps->converged);
}

TEST_F(BatchedCgTest, CheckedBlockSolvesOnAShortColumnOrNamesIt) {
    // The block's first pass stops on the mean of its 32 columns; the one
    // column that counts is judged on its own: solved on to the tolerance
    // where the steps allow, else named. Column 5 of a block whose first
    // column is the call's 100th: the log names it as 105.
    const int n = 64, cols = 32, at = 5;
    const Matrix a = rbf_operator(n, 0.7, 1.0, 1e-2, 11, 3.0);
    const float tol = 1e-3f;
    const auto host = one_column_among_zeros(n, cols, at, 3);
    auto rhs = upload(host);
    struct Case {
        const char* name;
        std::int64_t max_cg;
        bool must_warn;
    };
    const Case cases[] = {{"steps enough", 1000, false}, {"20 steps", 20, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        DenseProvider provider(ctx, a, n);
        auto p = pool(n, cols, 1);
        auto plain = batched_cg_unified(provider, rhs.data(), n, cols, k.max_cg, 0, tol,
                                        IdentityPreconditioner{}, p, false, false);
        ASSERT_TRUE(plain.ok());
        const double plain_residual = column_residual(a, host, plain->solution.data(), n, at);

        jit::solve_residual::SolveLog log;
        auto checked = jit::block_solve::solve_block_checked(
            provider, provider, ctx, rhs.data(), n, cols, k.max_cg, tol,
            IdentityPreconditioner{}, false, p, &log, "the block", 100);
        ASSERT_TRUE(checked.ok()) << checked.status().message();
        EXPECT_LE(checked->iterations, k.max_cg);
        const double residual = column_residual(a, host, checked->solution.data(), n, at);
        // Never worse than the pass it started from.
        EXPECT_LE(residual, plain_residual);
        const std::string warning = log.warning("f", jit::solve_residual::Remedies{});
        if (k.must_warn) {
            EXPECT_NE(warning.find("(1 of 32 solves above it; the worst shown: column 105)"),
                      std::string::npos)
                << warning;
        } else {  // solved on to the tolerance
            EXPECT_EQ(warning, "");
            EXPECT_LT(residual, 1.01 * tol);
        }
        for (int i = 0; i < n * cols; ++i)
            if (i / n != at) ASSERT_EQ(checked->solution.data()[i], 0.0f) << i;
    }
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(BatchedCgTest, EmptyBlocksFailAtTheFirstLaunch) {
    const Matrix a(16, 1.0);
    DenseProvider provider(ctx, a, 4);
    auto p = pool(4, 2, 2);
    auto rhs = upload(std::vector<float>(8, 1.0f));
    struct Case { const char* name; std::int64_t n, cols; bool warm, precond; };
    const Case cases[] = {{"num_cols=0 cold", 4, 0, false, false},
                          {"n=0 cold", 0, 2, false, true},
                          {"num_cols=0 warm", 4, 0, true, false},
                          {"n=0 warm", 0, 2, true, false}};
    for (const Case& k : cases) {
        const auto launches0 = dt::calls(dt::Op::launch);
        auto res = batched_cg_unified(provider, rhs.data(), k.n, k.cols, 10, 2, 1e-3f,
                                      IdentityPreconditioner{}, p, k.warm, k.precond);
        ASSERT_FALSE(res.ok()) << k.name;
        EXPECT_NE(res.status().message().find("must be positive"), std::string::npos)
            << k.name << ": " << res.status().message();
        EXPECT_EQ(provider.calls_, 0) << k.name;
        EXPECT_EQ(dt::calls(dt::Op::launch), launches0) << k.name << ": nothing ran";
    }
}

TEST_F(BatchedCgTest, FailuresArePassedOnUnchanged) {
    const int n = 30, cols = 2;
    const Matrix a = rbf_operator(n, 1.0, 1.0, 0.1, 8);
    auto rhs = upload(to_float(unit_columns(n, cols, 9)));
    auto q = pivoted_cholesky_preconditioner(ctx, a, n, 0.1, 5);
    struct Case {
        const char* name;
        std::int64_t provider_fails_at;
        bool precond_fails;
        dt::Op op;
        std::int64_t op_fails_at;
        const char* message;
    };
    const Case cases[] = {
        {"first product", 1, false, dt::Op::gemm, 0, "dense provider: product failed"},
        {"fifth product", 5, false, dt::Op::gemm, 0, "dense provider: product failed"},
        {"preconditioner", 0, true, dt::Op::gemm, 0, "dense preconditioner: apply failed"},
        {"a launch", 0, false, dt::Op::launch, 7, "(injected failure)"},
        {"a synchronisation", 0, false, dt::Op::sync, 3, "synchronize failed"},
        {"solution buffer", 0, false, dt::Op::alloc, 1, "out of memory"},
        {"history copy", 0, false, dt::Op::copy, 3, "copy device to host failed"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::int64_t buffers = dt::live_buffers();
        {
            DenseProvider provider(ctx, a, n);
            provider.fail_at_ = k.provider_fails_at;
            q.fail = k.precond_fails;
            auto p = pool(n, cols, 30);
            const std::int64_t pool_buffers = dt::live_buffers();
            if (k.op_fails_at > 0) dt::fail_nth(k.op, k.op_fails_at);
            // 30 iterations: residual copies after the 20th and the 30th, then
            // the history copies (copy number 3).
            auto res = batched_cg_unified(provider, rhs.data(), n, cols, 30, 30, 0.0f, q, p,
                                          false, true);
            dt::clear_failures();
            ASSERT_FALSE(res.ok());
            EXPECT_NE(res.status().message().find(k.message), std::string::npos)
                << res.status().message();
            EXPECT_EQ(dt::live_buffers(), pool_buffers) << "no buffer left behind";
        }
        EXPECT_EQ(dt::live_buffers(), buffers);
    }
    q.fail = false;
}

TEST_F(BatchedCgTest, UndersizedPoolIsRefusedBeforeAnyWork) {
    const int n = 20;
    const Matrix a = rbf_operator(n, 1.0, 1.0, 0.1, 1);
    DenseProvider provider(ctx, a, n);
    auto rhs = upload(std::vector<float>(n * 4, 1.0f));
    auto p = pool(n, 3, 5);
    // Four columns in a three-column pool; then 5 x 3 history rows for 6 recorded.
    auto wide = batched_cg_unified(provider, rhs.data(), n, 4, 10, 5, 1e-3f,
                                   IdentityPreconditioner{}, p, false, false);
    auto deep = batched_cg_unified(provider, rhs.data(), n, 3, 10, 7, 1e-3f,
                                   IdentityPreconditioner{}, p, false, false);
    for (const auto* res : {&wide, &deep}) {
        ASSERT_FALSE(res->ok());
        EXPECT_NE(res->status().message().find("CG buffer pool too small"), std::string::npos)
            << res->status().message();
    }
    EXPECT_EQ(provider.calls_, 0);
}

// ---------------------------------------------------------------------------
// Tridiagonal build rules

struct TridiagCase {
    const char* name;
    std::vector<float> alpha, beta;  // row-major: row j, column c at j * cols + c
    std::int64_t cols, rows;
    std::int64_t size;
    std::vector<std::vector<float>> diags, off_diags;
};

TEST(LanczosTridiagonals, BuildRules) {
    const float inv4 = 0.25f;
    const float below = 1.0f / 1000001.0f;
    ASSERT_LT(below, 1e-6f);
    ASSERT_EQ(1.0f / 1e6f, 1e-6f);
    const TridiagCase cases[] = {
        {"one row", {4.0f, 0.5f}, {9.0f, 9.0f}, 2, 1, 1, {{inv4}, {2.0f}}, {{}, {}}},
        {"guarded alphas give 1",
         {0.0f, -2.0f, std::nextafter(1e-10f, 0.0f)}, {0, 0, 0}, 3, 1, 1,
         {{1.0f}, {1.0f}, {1.0f}}, {{}, {}, {}}},
        {"standard relation",
         {0.5f, 0.25f}, {4.0f, 0.0f}, 1, 2, 2,
         {{2.0f, std::fma(2.0f, 4.0f, 4.0f)}}, {{std::sqrt(4.0f) * 2.0f}}},
        {"negative beta: zero off-diagonal, negative diagonal term",
         {0.5f, 0.25f, 1.0f, 1.0f}, {-1.0f, 1.0f, 0.0f, 0.0f}, 2, 2, 2,
         {{2.0f, std::fma(2.0f, -1.0f, 1.0f)}, {4.0f, std::fma(4.0f, 1.0f, 1.0f)}},
         {{0.0f}, {4.0f}}},
        {"converged columns stop the build, small row kept",
         {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}, {1e-14f, 1e-14f, 1.0f, 1.0f, 1.0f, 1.0f}, 2, 3, 2,
         {{1.0f, std::fma(1.0f, 1e-14f, 1.0f)}, {1.0f, std::fma(1.0f, 1e-14f, 1.0f)}},
         {{std::sqrt(1e-14f)}, {std::sqrt(1e-14f)}}},
        {"largest off-diagonal exactly 1e-6 goes on",
         {1e6f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f}, 1, 3, 3,
         {{1.0f / 1e6f, std::fma(1.0f / 1e6f, 1.0f, 1.0f), 2.0f}}, {{1e-6f, 1.0f}}},
        {"largest off-diagonal just below 1e-6 stops",
         {1000001.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f}, 1, 3, 2,
         {{below, std::fma(below, 1.0f, 1.0f)}}, {{below}}},
    };
    for (const TridiagCase& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::vector<float>> d(k.cols), o(k.cols);
        const auto size = build_lanczos_tridiagonals(k.alpha.data(), k.beta.data(), k.rows, k.cols, d, o);
        EXPECT_EQ(size, k.size);
        EXPECT_EQ(d, k.diags);
        EXPECT_EQ(o, k.off_diags);
    }
}

TEST(LanczosTridiagonals, NaNsStayInTheirColumn) {
    // Column 0 has a NaN alpha in row 1; column 1 is ordinary; row 2 of column
    // 1 has a NaN beta feeding row 3. All-NaN off-diagonals never keep a row going.
    const std::vector<float> alpha = {1.0f, 1.0f, kNaN, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    const std::vector<float> beta = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, kNaN, 1.0f, 1.0f};
    std::vector<std::vector<float>> d(2), o(2);
    const auto size = build_lanczos_tridiagonals(alpha.data(), beta.data(), 4, 2, d, o);
    EXPECT_EQ(size, 4);
    EXPECT_TRUE(std::isnan(d[0][1]));  // inv(NaN) in the row of the NaN alpha
    EXPECT_TRUE(std::isnan(d[0][2]));  // and as the previous alpha of the next row
    EXPECT_TRUE(std::isnan(o[0][1]));
    EXPECT_EQ(d[1][1], 2.0f);
    EXPECT_TRUE(std::isnan(d[1][3]));  // NaN beta of row 2
    EXPECT_TRUE(std::isnan(o[1][2]));

    const std::vector<float> nan_beta = {kNaN, kNaN, 1.0f, 1.0f};
    std::vector<std::vector<float>> d2(1), o2(1);
    EXPECT_EQ(build_lanczos_tridiagonals(std::vector<float>(4, 1.0f).data(), nan_beta.data(), 4, 1,
                                         d2, o2),
              2);
}

}  // namespace
}  // namespace norvane::kernels::combined_inv_quad_logdet
