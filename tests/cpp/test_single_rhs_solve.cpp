// The single right-hand-side CG solve over a small dense SPD operator: the
// solution against a float64 solve, and the reason each way of stopping gives;
// the checked solve (its true residual, its continuation, the cause it notes)
// and the log of short solves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kernels/jit/single_rhs_solve.h"
#include "kernels/jit/solve_residual.h"
#include "support/device_test.h"

namespace norvane::kernels::jit {
namespace {

using testing_support::DeviceTest;

// A = M M^T + shift I (n x n, row-major), applied on the host; optionally a
// NaN product from call `nan_call` on (1-based), and each product scaled by
// scale(call) where a scale is set.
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
        const double factor = scale ? scale(calls) : 1.0;
        for (std::int64_t c = 0; c < num_cols; ++c)
            for (std::int64_t i = 0; i < n_; ++i) {
                double s = 0.0;
                for (std::int64_t j = 0; j < n_; ++j)
                    s += a_[static_cast<std::size_t>(i * n_ + j)] * in[c * n_ + j];
                s *= factor;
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
    std::function<double(std::int64_t)> scale;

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

// ||b - A x|| / ||b|| in float64.
double relative_residual(const DenseSpd& a, const float* x, const std::vector<float>& b) {
    double rr = 0.0, bb = 0.0;
    for (std::int64_t i = 0; i < a.n(); ++i) {
        double ri = b[i];
        for (std::int64_t j = 0; j < a.n(); ++j) ri -= a.at(i, j) * x[j];
        rr += ri * ri;
        bb += double(b[i]) * b[i];
    }
    return std::sqrt(rr / bb);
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

// --- the checked solve -------------------------------------------------------------------

using solve_residual::kPredictionRemedy;
using solve_residual::ShortCause;
using solve_residual::SolveLog;

// The stall's remedy up to the cg_tol it names.
std::string stall_remedy() {
    const std::string_view stall = kPredictionRemedy.stall;
    return std::string(stall.substr(0, stall.find(solve_residual::kTolMark)));
}

TEST(ShortCauseTest, AWorseRunNamesTheOperatorThenABreakdownThenTheStepCap) {
    struct Case {
        bool worse, breakdown, gained, at_cap;
        ShortCause cause;
    };
    const Case cases[] = {
        {true, false, false, false, ShortCause::singular},
        {true, true, true, true, ShortCause::singular},
        {false, true, false, false, ShortCause::breakdown},
        {false, true, false, true, ShortCause::breakdown},
        // A breakdown on a residual already small: the guard's own limit.
        {false, true, true, false, ShortCause::stall},
        {false, true, true, true, ShortCause::stall},
        {false, false, true, true, ShortCause::step_cap},
        {false, false, false, true, ShortCause::step_cap},
        {false, false, true, false, ShortCause::stall},
    };
    for (const Case& c : cases)
        EXPECT_EQ(solve_residual::short_cause(c.worse, c.breakdown, c.gained, c.at_cap), c.cause)
            << "worse " << c.worse << ", breakdown " << c.breakdown << ", gained " << c.gained
            << ", at cap " << c.at_cap;
}

TEST(SolveLogTest, ASolveAboveItsToleranceIsShortHoweverLittleAbove) {
    for (const double over : {1.01, 2.0, 9.0, 11.0, 1e3}) {
        SolveLog log;
        log.note("the mean solve", 1e-4 * over, 1e-4f, ShortCause::stall);
        EXPECT_TRUE(log.any_short()) << over << " x cg_tol";
    }
    SolveLog met;
    met.note("the mean solve", 0.99e-4, 1e-4f, ShortCause::stall);
    met.note("the mean solve", 1.0, 0.0f, ShortCause::step_cap);  // cg_tol 0: every step
    met.note("the mean solve", std::nan(""), 1e-4f, ShortCause::step_cap);  // refused elsewhere
    EXPECT_FALSE(met.any_short());
    EXPECT_EQ(met.warning("predict", kPredictionRemedy), "");
}

TEST(SolveLogTest, TheWarningNamesTheWorstColumnAndOneRemedyPerCauseMet) {
    SolveLog log;
    log.note("the mean solve", 3e-3, 1e-3f, ShortCause::breakdown);
    log.note("the variance solves", 2e-3, 1e-3f, ShortCause::step_cap, 0);
    log.note("the variance solves", 5e-3, 1e-3f, ShortCause::step_cap, 17);
    log.note("the variance solves", 1e-4, 1e-3f, ShortCause::stall, 18);  // met: no cause
    log.note("the variance solves", 4e-3, 1e-3f, ShortCause::step_cap, 19);
    const std::string text = log.warning("predict_mixed_exact", kPredictionRemedy);
    EXPECT_EQ(text.rfind("predict_mixed_exact: the mean solve ended above its tolerance: "
                         "relative residual 0.003 reached where cg_tol = 0.001 asks for less. "
                         "The variance solves ended above its tolerance: relative residual "
                         "0.005 reached where cg_tol = 0.001 asks for less (3 of 4 solves above it; "
                         "the worst shown: column 17). The result is not the one asked for. ",
                         0),
              0u)
        << text;
    const auto step_cap = text.find(kPredictionRemedy.step_cap);
    const auto breakdown = text.find(kPredictionRemedy.breakdown);
    EXPECT_NE(step_cap, std::string::npos) << text;
    EXPECT_NE(breakdown, std::string::npos) << text;
    EXPECT_LT(step_cap, breakdown);
    EXPECT_EQ(text.find(stall_remedy()), std::string::npos) << "no solve stalled";

    SolveLog one;
    one.note("the variance solves", 2e-3, 1e-3f, ShortCause::stall, 4);
    const std::string single = one.warning("predict_mixed_exact", kPredictionRemedy);
    EXPECT_NE(single.find("asks for less (column 4). "), std::string::npos) << single;
    EXPECT_NE(single.find(stall_remedy()), std::string::npos) << single;
    // Twice 2e-3, rounded up to 1, 2 or 5 times a power of ten.
    EXPECT_NE(single.find("Asking for cg_tol = 0.005 runs without this warning"),
              std::string::npos)
        << single;
    EXPECT_EQ(single.find("max_cg_iter"), std::string::npos) << single;
}

struct CheckedSolveTest : DeviceTest {
    static constexpr std::int64_t n = 24;
    static constexpr float tol = 1e-5f;

    CheckedSolveTest() : op(std::in_place, ctx, n, 0.5), a(*op), b(n), b64(n) {
        for (std::int64_t i = 0; i < n; ++i) b64[i] = b[i] = std::cos(0.3 * i);
    }
    void TearDown() override {
        op.reset();  // it holds the context
        DeviceTest::TearDown();
    }

    // The first run's products are 1% too large, so its recurrence converges
    // to about A^-1 b / 1.01, a true residual near 1e-2. Returns that run's
    // solution and sets first_run to its products.
    SingleRhsSolution drifted_first_run() {
        a.calls = 0;
        a.scale = [](std::int64_t) { return 1.01; };
        auto plain = solve_single_rhs_deterministic_host_jit(a, ctx, b.data(), n, 500, tol);
        EXPECT_TRUE(plain.ok());
        EXPECT_EQ(plain->stop, SolveStop::converged);
        first_run = a.calls;
        a.calls = 0;
        return std::move(plain).value();
    }

    std::optional<DenseSpd> op;
    DenseSpd& a;
    std::vector<float> b;
    std::vector<double> b64;
    std::int64_t first_run = 0;
};

TEST_F(CheckedSolveTest, TheContinuationBringsADriftedSolveBelowItsTolerance) {
    const SingleRhsSolution plain = drifted_first_run();
    EXPECT_GT(relative_residual(a, plain.x.data(), b), 5e-3);
    const std::int64_t k = first_run;
    a.scale = [k](std::int64_t call) { return call <= k ? 1.01 : 1.0; };
    SolveLog log;
    auto checked = solve_residual::solve_single_rhs_checked(a, ctx, b.data(), n, 500, tol, &log,
                                                            "the mean solve");
    ASSERT_TRUE(checked.ok()) << checked.status().message();
    EXPECT_FALSE(log.any_short()) << log.warning("predict", kPredictionRemedy);
    EXPECT_GT(checked->iterations, first_run);
    EXPECT_LT(relative_residual(a, checked->x.data(), b), 2.0 * tol);
    const std::vector<double> x_ref = dense_solve(a, b64);
    double err = 0.0, ref = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        err += std::pow(checked->x.data()[i] - x_ref[i], 2);
        ref += x_ref[i] * x_ref[i];
    }
    EXPECT_LT(std::sqrt(err / ref), 1e-3);
}

TEST_F(CheckedSolveTest, ACorrectionThatRaisesTheResidualIsNotTaken) {
    // The continuation has one step left, on products 1/8 of A's: that step is
    // 8 times the CG step along the residual, and x plus it has a true
    // residual at least 7 times the first run's.
    const SingleRhsSolution plain = drifted_first_run();
    const std::int64_t k = first_run;
    a.scale = [k](std::int64_t call) { return call <= k ? 1.01 : call == k + 2 ? 0.125 : 1.0; };
    SolveLog log;
    auto checked = solve_residual::solve_single_rhs_checked(a, ctx, b.data(), n, k + 1, tol, &log,
                                                            "the mean solve");
    ASSERT_TRUE(checked.ok()) << checked.status().message();
    EXPECT_EQ(a.calls, k + 3) << "the first run, its check, one step and its check";
    EXPECT_EQ(checked->iterations, k + 1);
    for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(checked->x.data()[i], plain.x.data()[i]) << i;
    // The cause is how the run whose answer is kept ended: the first run,
    // whose estimate met tol far below its true residual.
    const std::string text = log.warning("predict", kPredictionRemedy);
    EXPECT_NE(text.find(stall_remedy()), std::string::npos) << text;
    EXPECT_EQ(text.find(kPredictionRemedy.step_cap), std::string::npos) << text;
}

TEST_F(CheckedSolveTest, ARunThatGainsNothingEndsTheContinuation) {
    // After the first run's check every product is 1024 times A's: the
    // continuation's correction is 1/1024 of the one needed and the check
    // after it sees a far larger residual, further from b than zero. One such
    // run ends the continuation, with steps to spare; the first run's x is
    // returned, and the operator named (its products are not one matrix's).
    const SingleRhsSolution plain = drifted_first_run();
    const std::int64_t k = first_run;
    a.scale = [k](std::int64_t call) { return call <= k ? 1.01 : call == k + 1 ? 1.0 : 1024.0; };
    SolveLog log;
    const std::int64_t steps = 5000;
    auto checked = solve_residual::solve_single_rhs_checked(a, ctx, b.data(), n, steps, tol, &log,
                                                            "the mean solve");
    ASSERT_TRUE(checked.ok()) << checked.status().message();
    EXPECT_LT(checked->iterations, 2 * first_run + 50);
    EXPECT_EQ(a.calls, checked->iterations + 2);
    for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(checked->x.data()[i], plain.x.data()[i]) << i;
    const std::string text = log.warning("predict", kPredictionRemedy);
    EXPECT_NE(text.find(kPredictionRemedy.singular), std::string::npos) << text;
    EXPECT_EQ(text.find(kPredictionRemedy.step_cap), std::string::npos) << text;
}

TEST_F(CheckedSolveTest, ABreakdownBeforeAnyGainIsNotedAsOne) {
    // Targets of scale 1e-7: p.Ap is below the guard at the first step, x = 0.
    // Of scale 1e-25 (norm about 4e-25): below the solver's own 1e-20 floor
    // as well, and still short.
    const std::vector<float> targets = b;
    for (const float scale : {1e-7f, 1e-25f}) {
        SCOPED_TRACE(scale);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = targets[i] * scale;
        a.calls = 0;
        SolveLog log;
        auto checked = solve_residual::solve_single_rhs_checked(a, ctx, b.data(), n, 500, tol,
                                                                &log, "the mean solve");
        ASSERT_TRUE(checked.ok());
        EXPECT_EQ(checked->stop, SolveStop::breakdown);
        EXPECT_EQ(a.calls, 2) << "one step and its check, no continuation";
        const std::string text = log.warning("predict", kPredictionRemedy);
        EXPECT_NE(text.find("relative residual 1 reached"), std::string::npos) << text;
        EXPECT_NE(text.find(kPredictionRemedy.breakdown), std::string::npos) << text;
        EXPECT_EQ(text.find("max_cg_iter"), std::string::npos) << text;
    }
}

TEST_F(CheckedSolveTest, AColumnOfTinyOrHugeScaleIsSolvedAtUnitNorm) {
    // 1e-7: p.Ap below the guard at the first step; 1e20: b.b overflows
    // float32. Solved at unit norm and scaled back, both meet the tolerance.
    const std::vector<double> x_ref = dense_solve(a, b64);
    for (const float scale : {1e-7f, 1e20f}) {
        std::vector<float> column(b);
        for (auto& v : column) v *= scale;
        SolveLog log;
        auto solved = solve_residual::solve_column_checked(a, ctx, column.data(), n, 500, tol,
                                                           &log, "the variance solves", 3);
        ASSERT_TRUE(solved.ok()) << solved.status().message();
        EXPECT_FALSE(log.any_short()) << scale << ": " << log.warning("predict", kPredictionRemedy);
        double err = 0.0, ref = 0.0;
        for (std::int64_t i = 0; i < n; ++i) {
            err += std::pow(solved->x.data()[i] / double(scale) - x_ref[i], 2);
            ref += x_ref[i] * x_ref[i];
        }
        EXPECT_LT(std::sqrt(err / ref), 1e-3) << scale;
    }
    // A zero column: x = 0, met.
    std::vector<float> zero(static_cast<std::size_t>(n), 0.0f);
    SolveLog log;
    auto solved = solve_residual::solve_column_checked(a, ctx, zero.data(), n, 500, tol, &log,
                                                       "the variance solves", 0);
    ASSERT_TRUE(solved.ok());
    EXPECT_FALSE(log.any_short());
    for (std::int64_t i = 0; i < n; ++i) EXPECT_EQ(solved->x.data()[i], 0.0f) << i;
}

}  // namespace
}  // namespace norvane::kernels::jit
