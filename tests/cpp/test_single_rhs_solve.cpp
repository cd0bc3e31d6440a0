// The single right-hand-side CG solve over a small dense SPD operator: the
// solution against a float64 solve, and the reason each way of stopping gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/jit/single_rhs_solve.h"
#include "support/device_test.h"

namespace norvane::kernels::jit {
namespace {

using testing_support::DeviceTest;

// A = M M^T + shift I (n x n, row-major), applied on the host; optionally a
// NaN product from call `nan_call` on (1-based).
class DenseSpd {
public:
    DenseSpd(device::GpuContext ctx, std::int64_t n, double shift) : ctx_(std::move(ctx)), n_(n) {
        a_.assign(static_cast<std::size_t>(n * n), 0.0);
        for (std::int64_t i = 0; i < n; ++i)
            for (std::int64_t j = 0; j < n; ++j) {
                double s = i == j ? shift : 0.0;
                for (std::int64_t k = 0; k < n; ++k) s += m(i, k) * m(j, k);
                a_[static_cast<std::size_t>(i * n + j)] = s;
            }
    }
    std::int64_t n() const { return n_; }
    const device::GpuContext& ctx() const { return ctx_; }
    bool has_ctx() const { return ctx_.valid(); }
    float get_noise() const { return 0.0f; }
    float get_diagonal_value() const { return 1.0f; }
    Status extract_diagonal(float*) { return Status::error("not used"); }
    Status forward_matvec(float* out, const float* in, std::int64_t num_cols) {
        ++calls;
        for (std::int64_t c = 0; c < num_cols; ++c)
            for (std::int64_t i = 0; i < n_; ++i) {
                double s = 0.0;
                for (std::int64_t j = 0; j < n_; ++j)
                    s += a_[static_cast<std::size_t>(i * n_ + j)] * in[c * n_ + j];
                out[c * n_ + i] = calls >= nan_call ? std::numeric_limits<float>::quiet_NaN()
                                                    : static_cast<float>(s);
            }
        return Status();
    }
    double at(std::int64_t i, std::int64_t j) const {
        return a_[static_cast<std::size_t>(i * n_ + j)];
    }

    std::int64_t calls = 0;
    std::int64_t nan_call = std::numeric_limits<std::int64_t>::max();

private:
    static double m(std::int64_t i, std::int64_t k) { return std::sin(1.0 + 3.0 * i + 7.0 * k); }

    device::GpuContext ctx_;
    std::int64_t n_;
    std::vector<double> a_;
};

// Solves A x = b in float64 by Gaussian elimination (A is SPD, small).
std::vector<double> dense_solve(const DenseSpd& a, std::vector<double> b) {
    const std::int64_t n = a.n();
    std::vector<double> m(static_cast<std::size_t>(n * n));
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = 0; j < n; ++j) m[static_cast<std::size_t>(i * n + j)] = a.at(i, j);
    for (std::int64_t k = 0; k < n; ++k)
        for (std::int64_t i = k + 1; i < n; ++i) {
            const double f = m[i * n + k] / m[k * n + k];
            for (std::int64_t j = k; j < n; ++j) m[i * n + j] -= f * m[k * n + j];
            b[i] -= f * b[k];
        }
    for (std::int64_t i = n - 1; i >= 0; --i) {
        for (std::int64_t j = i + 1; j < n; ++j) b[i] -= m[i * n + j] * b[j];
        b[i] /= m[i * n + i];
    }
    return b;
}

struct SingleRhsSolveTest : DeviceTest {};

int g_interrupt_calls = 0;
Status stop_on_third_check() {
    return ++g_interrupt_calls == 3 ? Status::error("interrupted") : Status();
}

TEST_F(SingleRhsSolveTest, SolvesAgainstDenseReferenceAndReportsHowItStopped) {
    const std::int64_t n = 24;
    DenseSpd a(ctx, n, 0.5);
    std::vector<float> b(n);
    std::vector<double> b64(n);
    for (std::int64_t i = 0; i < n; ++i) b64[i] = b[i] = std::cos(0.3 * i);
    const std::vector<double> x_ref = dense_solve(a, b64);

    auto solved = solve_single_rhs_deterministic_host_jit(a, ctx, b.data(), n, 200, 1e-6f);
    ASSERT_TRUE(solved.ok()) << solved.status().message();
    EXPECT_EQ(solved->stop, SolveStop::converged);
    EXPECT_EQ(solved->iterations, a.calls);
    double err = 0.0, ref = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        err += std::pow(solved->x.data()[i] - x_ref[i], 2);
        ref += x_ref[i] * x_ref[i];
    }
    EXPECT_LT(std::sqrt(err / ref), 1e-3);

    // The same solve again: bit for bit.
    auto again = solve_single_rhs_deterministic_host_jit(a, ctx, b.data(), n, 200, 1e-6f);
    ASSERT_TRUE(again.ok());
    for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(again->x.data()[i], solved->x.data()[i]);

    // tol <= 0 never converges: the iteration limit ends it.
    auto limited = solve_single_rhs_deterministic_host_jit(a, ctx, b.data(), n, 3, 0.0f);
    ASSERT_TRUE(limited.ok());
    EXPECT_EQ(limited->stop, SolveStop::iteration_limit);
    EXPECT_EQ(limited->iterations, 3);
}

TEST_F(SingleRhsSolveTest, EdgeCases) {
    const std::int64_t n = 8;
    DenseSpd a(ctx, n, 1.0);
    std::vector<float> b(n, 1.0f), zero(n, 0.0f);

    // No iterations: x = 0 and the operator is never called.
    auto none = solve_single_rhs_deterministic_host_jit(a, ctx, b.data(), n, 0, 1e-3f);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->stop, SolveStop::not_started);
    EXPECT_EQ(a.calls, 0);
    for (std::int64_t i = 0; i < n; ++i) EXPECT_EQ(none->x.data()[i], 0.0f);

    // b = 0: one product, p.Ap = 0 is a breakdown, x = 0.
    auto flat = solve_single_rhs_deterministic_host_jit(a, ctx, zero.data(), n, 10, 1e-3f);
    ASSERT_TRUE(flat.ok());
    EXPECT_EQ(flat->stop, SolveStop::breakdown);
    EXPECT_EQ(a.calls, 1);
    for (std::int64_t i = 0; i < n; ++i) EXPECT_EQ(flat->x.data()[i], 0.0f);

    // A NaN product is reported, not taken for a converged solve.
    a.nan_call = a.calls + 2;
    auto nan = solve_single_rhs_deterministic_host_jit(a, ctx, b.data(), n, 10, 1e-9f);
    ASSERT_TRUE(nan.ok());
    EXPECT_EQ(nan->stop, SolveStop::non_finite);
    EXPECT_EQ(nan->iterations, 2);

    // A NaN in b likewise.
    a.nan_call = std::numeric_limits<std::int64_t>::max();
    b[3] = std::numeric_limits<float>::quiet_NaN();
    auto nan_b = solve_single_rhs_deterministic_host_jit(a, ctx, b.data(), n, 10, 1e-3f);
    ASSERT_TRUE(nan_b.ok());
    EXPECT_EQ(nan_b->stop, SolveStop::non_finite);
}

TEST_F(SingleRhsSolveTest, InterruptEndsTheSolveAndReleasesItsBuffers) {
    const std::int64_t n = 16;
    DenseSpd a(ctx, n, 1.0);
    std::vector<float> b(n, 1.0f);
    const std::int64_t buffers = device::testing::live_buffers();
    g_interrupt_calls = 0;
    {
        interrupt_check::ScopedInterruptCheck guard(&stop_on_third_check);
        auto res = solve_single_rhs_deterministic_host_jit(a, ctx, b.data(), n, 50, 0.0f);
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.status().message(), "interrupted");
    }
    EXPECT_EQ(g_interrupt_calls, 3) << "one check per iteration";
    EXPECT_EQ(a.calls, 2);
    EXPECT_EQ(device::testing::live_buffers(), buffers);
}

}  // namespace
}  // namespace norvane::kernels::jit
