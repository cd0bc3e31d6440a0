// LMC training: the task-matrix and noise gradients of a hand-built
// likelihood result against their dense formula; a short run with R = 2,
// T = 2 against the dense per-observation likelihood; NaN recovery and early
// stopping under a scripted likelihood; the refusals before device work.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kernels/jit/jit_lmc.h"
#include "kernels/native_numerics.h"
#include "reference_rbf.h"
#include "support/dense_reference.h"
#include "support/device_test.h"

namespace norvane::kernels::jit::jit_lmc {
namespace {

using testing_support::random_normal;
using testing_support::ReferenceRbf;
namespace dense = testing_support::dense;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Two 1-d RBF latents over the same points.
struct LmcTrainingTest : testing_support::DeviceTest {
    std::int64_t n = 0, T = 2, R = 2;
    std::optional<ReferenceRbf> rbf0_, rbf1_;
    std::vector<ErasedJITProvider> providers;

    void make_latents(std::int64_t points, std::vector<float> p0, std::vector<float> p1) {
        n = points;
        rbf0_.emplace(ctx, n, 1, std::move(p0), 0.0f, 3, true);
        rbf1_.emplace(ctx, n, 1, std::move(p1), 0.0f, 3, true);
        providers = {rbf0_->provider(), rbf1_->provider()};
    }
    void TearDown() override {
        providers.clear();
        rbf0_.reset();
        rbf1_.reset();
        DeviceTest::TearDown();
    }
    // Dense sum_r A_r (x) K_r(theta_r) + diag(noise) (x) I_n.
    dense::Matrix covariance(const std::vector<std::vector<double>>& theta,
                             const std::vector<float>& A, const std::vector<float>& noise) const {
        const std::int64_t N = n * T;
        dense::Matrix K(static_cast<std::size_t>(N * N), 0.0);
        const ReferenceRbf* rbf[] = {&*rbf0_, &*rbf1_};
        for (std::int64_t r = 0; r < R; ++r) {
            const std::vector<float> Ar(A.begin() + r * T * T, A.begin() + (r + 1) * T * T);
            const auto kr = dense::icm_covariance(rbf[r]->kernel(theta[r]), n, Ar, T, 1.0, {});
            for (std::size_t i = 0; i < K.size(); ++i) K[i] += kr[i];
        }
        for (std::int64_t i = 0; i < N; ++i) K[i * N + i] += noise[i / n];
        return K;
    }
    double dense_nll(const std::vector<std::vector<double>>& theta, const std::vector<float>& A,
                     const std::vector<float>& noise, const std::vector<float>& mean,
                     const std::vector<float>& y) const {
        const std::int64_t N = n * T;
        const auto K = covariance(theta, A, noise);
        std::vector<double> r(static_cast<std::size_t>(N));
        for (std::int64_t i = 0; i < N; ++i) r[i] = y[i] - mean[i / n];
        const auto a = dense::solve_spd(K, r, N);
        double quad = 0.0;
        for (std::int64_t i = 0; i < N; ++i) quad += r[i] * a[i];
        return 0.5 * (quad + dense::logdet_spd(K, N) + N * std::log(2.0 * M_PI)) / N;
    }
};

// The trainers' gradient clamp: [-10, 10], and a non-finite entry gives no
// step at all (0), never a full step in a fixed direction.
TEST(LmcGradientClamp, ClampsToTenAndZeroesNonFiniteEntries) {
    struct Case { const char* name; float g; float want; };
    const Case cases[] = {
        {"25 clamps to 10", 25.0f, 10.0f},
        {"-0.3 is kept", -0.3f, -0.3f},
        {"-1e6 clamps to -10", -1e6f, -10.0f},
        {"NaN gives 0", kNaN, 0.0f},
        {"+inf gives 0", std::numeric_limits<float>::infinity(), 0.0f},
        {"-inf gives 0", -std::numeric_limits<float>::infinity(), 0.0f},
    };
    for (const Case& c : cases) EXPECT_EQ(lmc_clamp(c.g), c.want) << c.name;
}

TEST_F(LmcTrainingTest, TaskMatrixAndNoiseGradientsFollowTheirFormula) {
    make_latents(9, {0.7f, 1.2f}, {1.6f, 0.8f});
    T = 3;
    const std::int64_t N = n * T, m = 3;
    UnifiedBBMMResult res;
    const auto alpha = random_normal(static_cast<std::size_t>(N), 1);
    const auto Z = random_normal(static_cast<std::size_t>(N * m), 2);
    const auto W = random_normal(static_cast<std::size_t>(N * m), 3);
    res.alpha = upload(alpha);
    res.probe_solutions = upload(Z);
    res.right_factors = upload(W);
    std::vector<float> grad_A(static_cast<std::size_t>(R * T * T)), grad_noise(static_cast<std::size_t>(T));
    ASSERT_TRUE(_compute_A_and_noise_gradients_jit(ctx, providers.data(), res, R, T, n, N, m,
                                                   grad_A.data(), grad_noise.data()).ok());
    auto dot_k = [&](const dense::Matrix& K, const float* a, const float* b) {
        double acc = 0.0;
        for (std::int64_t i = 0; i < n; ++i)
            for (std::int64_t j = 0; j < n; ++j) acc += a[i] * K[i * n + j] * b[j];
        return acc;
    };
    const ReferenceRbf* rbf[] = {&*rbf0_, &*rbf1_};
    for (std::int64_t r = 0; r < R; ++r) {
        const auto K = rbf[r]->kernel(rbf[r]->theta());
        for (std::int64_t a = 0; a < T; ++a)
            for (std::int64_t b = 0; b < T; ++b) {
                double trace = 0.0;
                for (std::int64_t j = 0; j < m; ++j)
                    trace += dot_k(K, &Z[j * N + a * n], &W[j * N + b * n]);
                const double want = 0.5 * (trace / m - dot_k(K, &alpha[a * n], &alpha[b * n])) / N;
                EXPECT_NEAR(grad_A[(r * T + a) * T + b], want, 1e-4 * std::max(1.0, std::fabs(want)))
                    << "r=" << r << " a=" << a << " b=" << b;
            }
    }
    for (std::int64_t t = 0; t < T; ++t) {
        double trace = 0.0, q = 0.0;
        for (std::int64_t j = 0; j < m; ++j)
            for (std::int64_t i = 0; i < n; ++i) trace += double(Z[j * N + t * n + i]) * W[j * N + t * n + i];
        for (std::int64_t i = 0; i < n; ++i) q += double(alpha[t * n + i]) * alpha[t * n + i];
        EXPECT_NEAR(grad_noise[t], 0.5 * (trace / m - q) / N, 1e-5) << t;
    }
}

// Data drawn from a two-latent model; returns the targets (task-major).
// y = L z with L the column-major lower factor of K: a draw from N(0, K).
std::vector<float> draw_targets(const dense::Matrix& K, std::int64_t N) {
    auto L = dense::cholesky(K, N);
    const auto z = random_normal(static_cast<std::size_t>(N), 77);
    std::vector<float> y(static_cast<std::size_t>(N));
    for (std::int64_t i = 0; i < N; ++i) {
        double acc = 0.0;
        for (std::int64_t j = 0; j <= i; ++j) acc += L[i + j * N] * z[j];
        y[i] = static_cast<float>(acc);
    }
    return y;
}

struct TrainingCall {
    std::vector<float> y, init_noise{0.2f, 0.2f}, init_mean{0.0f, 0.0f};
    std::vector<std::vector<float>> init_params{{0.8f, 1.0f}, {1.4f, 1.0f}};
    std::vector<std::uint8_t> mask_storage{1, 1, 1, 1};
    LMCTrainSettings settings;

    Result<LMCJITResult> operator()(std::vector<ErasedJITProvider>& providers, device::GpuContext ctx,
                                    std::int64_t n) {
        const float* params[] = {init_params[0].data(), init_params[1].data()};
        const std::int64_t counts[] = {2, 2};
        const bool m0[] = {mask_storage[0] != 0, mask_storage[1] != 0};
        const bool m1[] = {mask_storage[2] != 0, mask_storage[3] != 0};
        const bool* masks[] = {m0, m1};
        return train_lmc_jit(providers.data(), std::move(ctx), y.data(), n, 2, 2, params, counts,
                             masks, init_noise.data(), nullptr, false, init_mean.data(), settings);
    }
};

TEST_F(LmcTrainingTest, TrainingLowersTheDenseLikelihoodTowardTheGeneratingModel) {
    make_latents(120, {0.8f, 1.0f}, {1.4f, 1.0f});
    const std::vector<std::vector<double>> theta_true{{0.35, 1.0}, {2.0, 1.0}};
    const std::vector<float> A_true{1.0f, 0.6f, 0.6f, 0.5f, 0.3f, -0.4f, -0.4f, 0.9f};
    const std::vector<float> noise_true{0.05f, 0.05f}, zero_mean{0.0f, 0.0f};
    TrainingCall run;
    run.y = draw_targets(covariance(theta_true, A_true, noise_true), n * T);
    run.settings.max_iter = 40;
    run.settings.lr = 0.05f;
    run.settings.num_probes = 8;
    run.settings.max_tridiag_iter = 30;
    run.settings.precond_rank = 8;

    // The starting model: L_r with diagonal sqrt(1/2), 0.01 (r + 1) / 2 below, plus 0.1 I.
    std::vector<float> A0(8);
    for (std::int64_t r = 0; r < R; ++r) {
        const float d = std::sqrt(0.5f), off = 0.01f * float(r + 1) / 2.0f;
        const float L[] = {d, 0.0f, off, d}, diag[] = {0.1f, 0.1f};
        _compute_A_from_L(L, A0.data() + r * 4, 2, diag);
    }
    const double nll_start = dense_nll({{0.8, 1.0}, {1.4, 1.0}}, A0, run.init_noise, zero_mean, run.y);
    const double nll_true = dense_nll(theta_true, A_true, noise_true, zero_mean, run.y);

    auto res = run(providers, ctx, n);
    ASSERT_TRUE(res.ok()) << res.status().message();
    const LMCJITResult& out = *res;
    ASSERT_EQ(out.iterations, 40);
    ASSERT_EQ(out.A_matrices.size(), 8u);
    std::vector<std::vector<double>> theta;
    for (const auto& p : out.params_per_latent) theta.emplace_back(p.begin(), p.end());
    const double nll_learned = dense_nll(theta, out.A_matrices, out.noise_per_task, out.mean_per_task, run.y);
    // The fit must move well below the start and cover most of the way to the
    // generating model; the engine's estimate at the best state agrees with the
    // dense value.
    EXPECT_LT(nll_learned, nll_start - 0.1) << nll_start;
    EXPECT_LT(nll_learned, nll_true + 0.1 * (nll_start - nll_true)) << nll_start << " " << nll_true;
    EXPECT_NEAR(out.final_nll, nll_learned, 0.03);
    // A_r = L_r L_r^T + diag(var_diag_r) in the record.
    for (std::int64_t r = 0; r < R; ++r) {
        float A[4];
        _compute_A_from_L(out.L_factors.data() + r * 4, A, 2, out.var_diag.data() + r * 2);
        for (int e = 0; e < 4; ++e) EXPECT_EQ(A[e], out.A_matrices[r * 4 + e]);
    }
}

TEST_F(LmcTrainingTest, NanRecoveryKeepsTheStartingStateWhenNoLikelihoodIsFinite) {
    make_latents(20, {0.8f, 1.0f}, {1.4f, 1.0f});
    TrainingCall run;
    run.y = random_normal(static_cast<std::size_t>(n * T), 5);
    run.settings.num_probes = 4;
    run.settings.precond_rank = 4;
    struct Case { const char* name; std::int64_t max_iter; std::vector<std::int64_t> nan_at; };
    const Case cases[] = {
        {"no iteration", 0, {}},
        {"every evaluation NaN", 4, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run.settings.max_iter = c.max_iter;
        run.settings.result_hook = [&](std::int64_t i, UnifiedBBMMResult& r) {
            for (std::int64_t k : c.nan_at) if (k == i) r.nll = kNaN;
        };
        auto res = run(providers, ctx, n);
        ASSERT_TRUE(res.ok()) << res.status().message();
        EXPECT_TRUE(std::isnan(res->final_nll));
        EXPECT_EQ(res->outcome, argument_checks::TrainingOutcome::no_finite_likelihood);
        EXPECT_EQ(res->iterations, c.max_iter);
        EXPECT_EQ(res->nll_history.size(), static_cast<std::size_t>(c.max_iter));
        EXPECT_EQ(res->iter_times_ns.size(), static_cast<std::size_t>(c.max_iter));
        EXPECT_FALSE(res->converged);
        for (float a : res->alpha) ASSERT_EQ(a, 0.0f);
        EXPECT_NEAR(res->params_per_latent[0][0], 0.8f, 1e-6f);
        EXPECT_NEAR(res->noise_per_task[1], 0.2f, 1e-6f);
        EXPECT_NEAR(res->var_diag[0], 0.1f, 1e-6f);  // the best (starting) state, not the nudged one
    }
}

TEST_F(LmcTrainingTest, ScriptedLikelihoodsDriveRecoveryAcceptanceAndEarlyStopping) {
    make_latents(16, {0.8f, 1.0f}, {1.4f, 1.0f});
    TrainingCall run;
    run.y = random_normal(static_cast<std::size_t>(n * T), 6);
    run.settings.num_probes = 3;
    run.settings.precond_rank = 3;
    run.settings.max_cg_iter = 20;
    using Outcome = argument_checks::TrainingOutcome;
    struct Case {
        const char* name;
        std::int64_t max_iter;
        std::function<float(std::int64_t)> nll;
        std::int64_t iterations;
        bool converged;
        float final_nll;
        // Trained only when the best state came from an update.
        Outcome outcome;
    };
    const Case cases[] = {
        // A flat likelihood stalls from iteration 21 on: patience 15 stops at
        // 35. No later state was better than the start.
        {"flat: early stop at 35", 60, [](std::int64_t) { return 1.0f; }, 36, true, 1.0f,
         Outcome::no_accepted_update},
        // Falling by 0.5 per iteration never stalls (rel >= tol).
        {"falling: runs to max_iter", 40, [](std::int64_t i) { return 30.0f - 0.5f * float(i); }, 40,
         false, 30.0f - 0.5f * 39.0f, Outcome::trained},
        // A NaN in the middle is recovered from; the best is the lowest finite value.
        {"NaN at 2 and 3", 6, [](std::int64_t i) { return i == 2 || i == 3 ? kNaN : 5.0f - float(i); },
         6, false, 0.0f, Outcome::trained},
        {"rising: the start stays the best", 4, [](std::int64_t i) { return 1.0f + float(i); }, 4,
         false, 1.0f, Outcome::no_accepted_update},
        {"only the start is finite", 4, [](std::int64_t i) { return i == 0 ? 2.0f : kNaN; }, 4,
         false, 2.0f, Outcome::no_accepted_update},
        {"NaN first, then falling", 4, [](std::int64_t i) { return i == 0 ? kNaN : 5.0f - float(i); },
         4, false, 2.0f, Outcome::trained},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run.settings.max_iter = c.max_iter;
        run.settings.result_hook = [&](std::int64_t i, UnifiedBBMMResult& r) { r.nll = c.nll(i); };
        auto res = run(providers, ctx, n);
        ASSERT_TRUE(res.ok()) << res.status().message();
        EXPECT_EQ(res->iterations, c.iterations);
        EXPECT_EQ(res->converged, c.converged);
        EXPECT_EQ(res->final_nll, c.final_nll);
        EXPECT_EQ(res->outcome, c.outcome);
        EXPECT_EQ(res->iter_times_ns.size(), static_cast<std::size_t>(c.iterations));
        if (c.outcome != Outcome::trained) {
            // The starting kernel parameters and noise come back.
            EXPECT_NEAR(res->params_per_latent[0][0], 0.8f, 1e-6f);
            EXPECT_NEAR(res->noise_per_task[1], 0.2f, 1e-6f);
        }
    }
}

TEST_F(LmcTrainingTest, ConsoleLinesOfANanRecoveryAndTheRebuildAfterIt) {
    make_latents(12, {0.8f, 1.0f}, {1.4f, 1.0f});
    TrainingCall run;
    run.y = random_normal(static_cast<std::size_t>(n * T), 8);
    run.settings.num_probes = 3;
    run.settings.precond_rank = 3;
    run.settings.max_iter = 3;
    run.settings.verbose = true;
    run.settings.result_hook = [](std::int64_t i, UnifiedBBMMResult& r) {
        r.nll = i == 1 ? kNaN : 5.0f - float(i);
        r.cg_iterations = 7;
    };
    ::testing::internal::CaptureStdout();
    auto res = run(providers, ctx, n);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(res.ok()) << res.status().message();
    // The zeroed references after the NaN make the next test rebuild.
    EXPECT_EQ(printed,
              "  [LMC iter 0 ] NLL: 5.0 CG: 7\n"
              "  [LMC iter 1 ] NLL is NaN (count: 1 ), restoring last-good params\n"
              "  Rebuilding LMC preconditioner at iter 2\n"
              "  [LMC iter 2 ] NLL: 3.0 CG: 7\n");
    EXPECT_EQ(res->precond_rebuild_count, 1);
    EXPECT_EQ(res->final_nll, 3.0f);
}

TEST_F(LmcTrainingTest, RefusesBadCountsBeforeAnyDeviceWork) {
    make_latents(10, {0.8f, 1.0f}, {1.4f, 1.0f});
    TrainingCall run;
    run.y.assign(static_cast<std::size_t>(n * T), 0.5f);
    struct Case { const char* name; std::function<void(TrainingCall&)> spoil; std::int64_t n; };
    const Case cases[] = {
        {"num_probes 0", [](TrainingCall& r) { r.settings.num_probes = 0; }, 10},
        {"max_cg_iter 0", [](TrainingCall& r) { r.settings.max_cg_iter = 0; }, 10},
        {"max_tridiag_iter 0", [](TrainingCall& r) { r.settings.max_tridiag_iter = 0; }, 10},
        {"mapping n differs from the targets", [](TrainingCall&) {}, 9},
        {"negative noise", [](TrainingCall& r) { r.init_noise[1] = -0.1f; }, 10},
        {"non-finite target", [](TrainingCall& r) { r.y[3] = kNaN; }, 10},
        {"non-positive parameter", [](TrainingCall& r) { r.init_params[1][0] = 0.0f; }, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrainingCall bad = run;
        c.spoil(bad);
        const std::int64_t buffers = device::testing::live_buffers();
        auto res = bad(providers, ctx, c.n);
        EXPECT_FALSE(res.ok());
        EXPECT_EQ(device::testing::live_buffers(), buffers);
    }
}

}  // namespace
}  // namespace norvane::kernels::jit::jit_lmc

namespace norvane::kernels::jit::jit_lmc {
namespace {

TEST_F(LmcTrainingTest, LatentsWithALowerFactorRankContributeZeroColumns) {
    const std::int64_t np = 5, k = 3;
    std::vector<pivoted_cholesky::PivotedCholeskyPrecond> records(3);
    // Latent 0 reached k columns; latent 1 stopped after one, its buffer holds
    // garbage beyond; latent 2 reached more than k.
    const std::int64_t ranks[] = {k, 1, k + 1};
    for (std::int64_t r = 0; r < 3; ++r) {
        std::vector<float> L(static_cast<std::size_t>(np * (k + 1)), 7.0f);
        for (std::int64_t e = 0; e < np * ranks[r]; ++e) L[e] = float(10 * r + e + 1);
        records[r].L = upload(L);
        records[r].rank = ranks[r];
    }
    auto packed = _pack_latent_factors(ctx, records, np, k);
    ASSERT_TRUE(packed.ok()) << packed.status().message();
    const auto got = download(packed->data(), static_cast<std::size_t>(3 * np * k));
    for (std::int64_t r = 0; r < 3; ++r)
        for (std::int64_t e = 0; e < np * k; ++e)
            ASSERT_EQ(got[r * np * k + e], e < np * std::min(ranks[r], k) ? float(10 * r + e + 1) : 0.0f)
                << "latent " << r << " element " << e;
    records.clear();
}

}  // namespace
}  // namespace norvane::kernels::jit::jit_lmc
