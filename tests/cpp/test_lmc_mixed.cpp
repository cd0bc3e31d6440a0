// Mixed LMC over two reference RBF latents, each with its own categorical
// state ("cr" correlations over one three-level variable), against dense
// float64 sum_r A_r (x) (K_r o C_r) + noise: the operator's forward and
// derivative products, the categorical derivative operator (against central
// differences of the dense operator), the task-matrix and noise gradients
// (against their formula), and the categorical gradients of one likelihood
// evaluation (against central differences of the dense per-observation NLL).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "frontend/reference_frontend.h"
#include "kernels/bbmm_engine.h"
#include "kernels/categorical_state.h"
#include "kernels/jit/jit_lmc_mixed.h"
#include "kernels/lmc_preconditioner.h"
#include "kernels/pivoted_cholesky.h"
#include "kernels/native_numerics.h"
#include "device/testing.h"
#include "reference_rbf_provider.h"
#include "support/dense_reference.h"
#include "support/device_test.h"
#include "support/embedded_python.h"

namespace norvane::kernels::jit::jit_lmc_mixed {
namespace {

namespace dense = testing_support::dense;
using testing_support::random_normal;

constexpr std::int64_t kT = 2, kR = 2, kP = 2, kLevels = 3;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Latent {
    std::vector<float> theta;  // lengthscale, outputscale
    std::vector<float> cat;    // constrained "cr" values, one per level
};

struct LmcMixedTest : testing_support::DeviceTest {
    const Latent latents[kR] = {{{0.8f, 1.1f}, {0.3f, 0.6f, 0.2f}},
                                {{1.7f, 0.6f}, {0.5f, 0.1f, 0.9f}}};
    // Latent 1's matrix is not symmetric: rows must mix the input tasks.
    std::vector<float> A = {1.0f, 0.3f, 0.3f, 0.8f, 0.5f, -0.4f, 0.2f, 0.7f};
    std::vector<float> noise = {0.1f, 0.25f};
    std::vector<float> fixed;
    std::vector<float> x;
    std::vector<std::int32_t> codes;
    std::int64_t handles[kR] = {0, 0};
    std::vector<CategoricalCorrelationState> states;
    std::vector<MixedKroneckerBaseProviderView> views;

    std::int64_t kN = 14;  // points; the training tests take more

    void SetUp() override { make(14); }
    void make(std::int64_t points) {
        views.clear();
        states.clear();
        for (std::int64_t& h : handles) {
            if (h) norvane_ref_destroy(h);
            h = 0;
        }
        kN = points;
        x.clear();
        codes.clear();
        fixed.clear();
        std::mt19937 gen(11);
        std::uniform_real_distribution<float> u(0.0f, 3.0f);
        for (std::int64_t i = 0; i < kN; ++i) x.push_back(u(gen));
        for (std::int64_t i = 0; i < kN; ++i) codes.push_back(static_cast<std::int32_t>((2 * i) % kLevels));
        for (std::int64_t i = 0; i < kN * kT; ++i) fixed.push_back(0.01f * float(1 + i % 3));
        auto staged = ctx.alloc_host<std::int32_t>(codes.size()).value();
        std::copy(codes.begin(), codes.end(), staged.data());
        for (std::int64_t r = 0; r < kR; ++r) {
            NorvaneRoutineError err{};
            ASSERT_EQ(norvane_ref_create(&handles[r], x.data(), kN, 1, NORVANE_REF_RBF_ISOTROPIC,
                                         NORVANE_REF_MATRIX_FREE, 0, latents[r].theta.data(), kP,
                                         0.0f, nullptr, &err),
                      0);
            states.push_back(CategoricalCorrelationState::create(ctx, {kLevels}, {1}, kN).value());
            ASSERT_TRUE(states[r].upload_categorical_data(staged).ok());
            ASSERT_TRUE(states[r].update_correlation_matrices(latents[r].cat.data()).ok());
        }
        for (std::int64_t r = 0; r < kR; ++r) views.push_back(view(r));
    }
    void TearDown() override {
        views.clear();
        states.clear();
        for (std::int64_t h : handles)
            if (h) norvane_ref_destroy(h);
        DeviceTest::TearDown();
    }

    MixedKroneckerBaseProviderView view(std::int64_t r) {
        auto parts = testing_support::reference_parts(handles[r], kN, kP);
        parts.mixed_forward_matvec = norvane_ref_mixed_forward_matvec;
        parts.mixed_fused_gradient_matvec = norvane_ref_mixed_fused_gradient_matvec;
        parts.mixed_cross_matvec = norvane_ref_mixed_cross_matvec;
        parts.mixed_extract_diagonal = norvane_ref_mixed_extract_diagonal;
        parts.mixed_materialize = norvane_ref_mixed_materialize;
        auto provider = ErasedJITProvider::create(ctx, parts);
        EXPECT_TRUE(provider.ok()) << provider.status().message();
        auto v = MixedKroneckerBaseProviderView::create(std::move(provider).value(), states[r]);
        EXPECT_TRUE(v.ok()) << v.status().message();
        return std::move(v).value();
    }
    JITLMCMixedGradientAdapter make(bool use_fixed, std::int64_t max_cols,
                                    const std::vector<float>& task_noise) {
        auto op = JITLMCMixedGradientAdapter::create(ctx, views.data(), kR, kT, kN, A.data(),
                                                     task_noise.data(), fixed.data(), use_fixed,
                                                     max_cols);
        EXPECT_TRUE(op.ok()) << op.status().message();
        return std::move(op).value();
    }
    std::vector<float> task_matrix(std::int64_t r) const {
        return {A.begin() + r * kT * kT, A.begin() + (r + 1) * kT * kT};
    }

    // Dense K_r (or dK_r/dtheta_p for p >= 0) in float64 for constrained
    // categorical values `cat`: k_rbf(x_i, x_j) C[c(i), c(j)], C the "cr"
    // correlation (1 on the diagonal, exp(-(c_a + c_b)) off it).
    dense::Matrix kx(std::int64_t r, const std::vector<double>& cat, std::int64_t p = -1) const {
        return kx_at(latents[r].theta, cat, p);
    }
    dense::Matrix kx_at(const std::vector<float>& theta, const std::vector<double>& cat,
                        std::int64_t p = -1) const {
        dense::Matrix k(kN * kN);
        const double l = theta[0], os = theta[1];
        for (std::int64_t i = 0; i < kN; ++i)
            for (std::int64_t j = 0; j < kN; ++j) {
                const double d2 = (double(x[i]) - x[j]) * (double(x[i]) - x[j]);
                const double e = std::exp(-0.5 * d2 / (l * l));
                double rbf = os * e;
                if (p == 0) rbf = os * e * d2 / (l * l * l);
                if (p == 1) rbf = e;
                const int a = codes[i], b = codes[j];
                k[i * kN + j] = rbf * (a == b ? 1.0 : std::exp(-(cat[a] + cat[b])));
            }
        return k;
    }
    std::vector<double> cat(std::int64_t r) const {
        return {latents[r].cat.begin(), latents[r].cat.end()};
    }
    dense::Matrix covariance(const std::vector<std::vector<double>>& cats,
                             const std::vector<float>& task_noise, bool use_fixed) const {
        const std::int64_t N = kN * kT;
        dense::Matrix k(static_cast<std::size_t>(N * N), 0.0);
        for (std::int64_t r = 0; r < kR; ++r) {
            const auto kr = dense::icm_covariance(kx(r, cats[r]), kN, task_matrix(r), kT, 1.0, {});
            for (std::size_t i = 0; i < k.size(); ++i) k[i] += kr[i];
        }
        for (std::int64_t i = 0; i < N; ++i)
            k[i * N + i] += task_noise[i / kN] + (use_fixed ? fixed[i] : 0.0f);
        return k;
    }
};

void expect_close(const std::vector<float>& got, const std::vector<double>& want,
                  double rel = 2e-5) {
    ASSERT_EQ(got.size(), want.size());
    double scale = 1.0;
    for (double w : want) scale = std::max(scale, std::fabs(w));
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], rel * scale) << i;
}

TEST_F(LmcMixedTest, OperatorProductsMatchTheDenseMixedLmcCovariance) {
    const std::int64_t N = kN * kT, cols = 3;
    const auto v = random_normal(static_cast<std::size_t>(N * cols), 3);
    auto dv = upload(v);
    auto out = ctx.alloc<float>(v.size()).value();
    for (bool use_fixed : {false, true}) {
        SCOPED_TRACE(use_fixed ? "with fixed noise" : "task noise only");
        auto op = make(use_fixed, cols, noise);
        ASSERT_TRUE(op.forward_matvec(out.data(), dv.data(), cols).ok());
        expect_close(download(out.data(), v.size()),
                     dense::matmul(covariance({cat(0), cat(1)}, noise, use_fixed), v, N, cols));
    }
    // Each product reads the latent's noise afresh: latent 0 with noise s
    // contributes A_0 (x) (K_0 + s I).
    auto op = make(false, cols, noise);
    views[0].base().update_noise(0.2f);
    ASSERT_TRUE(op.forward_matvec(out.data(), dv.data(), cols).ok());
    std::vector<float> shifted = noise;
    auto want = covariance({cat(0), cat(1)}, noise, false);
    for (std::int64_t i = 0; i < N; ++i)
        for (std::int64_t j = 0; j < N; ++j)
            if (i % kN == j % kN) want[i * N + j] += 0.2 * A[(i / kN) * kT + j / kN];
    expect_close(download(out.data(), v.size()), dense::matmul(want, v, N, cols));
    views[0].base().update_noise(0.0f);

    // Every derivative index: A_r (x) dK_r/dtheta_l, overwriting the output.
    EXPECT_FALSE(op.supports_fused_gradient());
    ASSERT_EQ(op.num_gradient_params(), kR * kP);
    for (std::int64_t g = 0; g < kR * kP; ++g) {
        SCOPED_TRACE("parameter " + std::to_string(g));
        const std::int64_t r = g / kP;
        ASSERT_TRUE(op.gradient_matvec(out.data(), dv.data(), cols, g, true).ok());
        const auto d = dense::icm_covariance(kx(r, cat(r), g % kP), kN, task_matrix(r), kT, 1.0, {});
        expect_close(download(out.data(), v.size()), dense::matmul(d, v, N, cols));
    }
    EXPECT_FALSE(op.gradient_matvec(out.data(), dv.data(), 1, kR * kP, false).ok());
    EXPECT_FALSE(op.forward_matvec(out.data(), dv.data(), 0).ok());
}

TEST_F(LmcMixedTest, CategoricalDerivativeOperatorMatchesDenseDifferences) {
    const std::int64_t N = kN * kT, cols = 2, r = 1;
    auto& state = states[r];
    const std::int64_t C = state.total_cat_params, S = state.total_matrix_size;
    ASSERT_EQ(C, kLevels);
    auto blocks_host = ctx.alloc_host<float>(static_cast<std::size_t>(C * S)).value();
    state.compute_all_gradient_correlations(blocks_host.data(), latents[r].cat.data());
    auto blocks = ctx.alloc<float>(static_cast<std::size_t>(C * S)).value();
    ASSERT_TRUE(ctx.copy_to_device(blocks.data(), blocks_host.data(), C * S).ok());
    const auto v = random_normal(static_cast<std::size_t>(N * cols), 9);
    auto dv = upload(v);
    auto A_dev = upload(task_matrix(r));
    auto out = ctx.alloc<float>(v.size()).value();
    auto work = ctx.alloc<float>(v.size()).value();
    for (std::int64_t p = 0; p < C; ++p) {
        SCOPED_TRACE("categorical parameter " + std::to_string(p));
        ASSERT_TRUE(_apply_cat_gradient_lmc(views[r], A_dev.data(), out.data(), work.data(),
                                            dv.data(), kN, kT, cols, blocks.data() + p * S)
                        .ok());
        auto up = cat(r), down = cat(r);
        up[p] += 1e-6;
        down[p] -= 1e-6;
        const auto plus = dense::icm_covariance(kx(r, up), kN, task_matrix(r), kT, 1.0, {});
        const auto minus = dense::icm_covariance(kx(r, down), kN, task_matrix(r), kT, 1.0, {});
        dense::Matrix d(plus.size());
        for (std::size_t e = 0; e < d.size(); ++e) d[e] = (plus[e] - minus[e]) / 2e-6;
        expect_close(download(out.data(), v.size()), dense::matmul(d, v, N, cols), 1e-4);
    }
    // No columns: refused by the launch, nothing written.
    EXPECT_FALSE(_apply_cat_gradient_lmc(views[r], A_dev.data(), out.data(), work.data(),
                                         dv.data(), kN, kT, 0, blocks.data())
                     .ok());
}

TEST_F(LmcMixedTest, TaskMatrixAndNoiseGradientsFollowTheirFormula) {
    const std::int64_t N = kN * kT, m = 3;
    UnifiedBBMMResult res;
    const auto alpha = random_normal(static_cast<std::size_t>(N), 1);
    const auto Z = random_normal(static_cast<std::size_t>(N * m), 2);
    const auto W = random_normal(static_cast<std::size_t>(N * m), 3);
    res.alpha = upload(alpha);
    res.probe_solutions = upload(Z);
    res.right_factors = upload(W);
    std::vector<float> grad_A(static_cast<std::size_t>(kR * kT * kT)), grad_noise(kT);
    ASSERT_TRUE(_compute_A_and_noise_gradients_mixed_jit(ctx, views.data(), res, kR, kT, kN, N, m,
                                                         grad_A.data(), grad_noise.data())
                    .ok());
    auto dot_k = [&](const dense::Matrix& K, const float* a, const float* b) {
        double acc = 0.0;
        for (std::int64_t i = 0; i < kN; ++i)
            for (std::int64_t j = 0; j < kN; ++j) acc += a[i] * K[i * kN + j] * b[j];
        return acc;
    };
    for (std::int64_t r = 0; r < kR; ++r) {
        const auto K = kx(r, cat(r));
        for (std::int64_t a = 0; a < kT; ++a)
            for (std::int64_t b = 0; b < kT; ++b) {
                double trace = 0.0;
                for (std::int64_t j = 0; j < m; ++j)
                    trace += dot_k(K, &Z[j * N + a * kN], &W[j * N + b * kN]);
                const double want =
                    0.5 * (trace / m - dot_k(K, &alpha[a * kN], &alpha[b * kN])) / N;
                EXPECT_NEAR(grad_A[(r * kT + a) * kT + b], want, 1e-4 * std::max(1.0, std::fabs(want)))
                    << "r=" << r << " a=" << a << " b=" << b;
            }
    }
    for (std::int64_t t = 0; t < kT; ++t) {
        double trace = 0.0, q = 0.0;
        for (std::int64_t j = 0; j < m; ++j)
            for (std::int64_t i = 0; i < kN; ++i)
                trace += double(Z[j * N + t * kN + i]) * W[j * N + t * kN + i];
        for (std::int64_t i = 0; i < kN; ++i) q += double(alpha[t * kN + i]) * alpha[t * kN + i];
        EXPECT_NEAR(grad_noise[t], 0.5 * (trace / m - q) / N, 1e-5) << t;
    }
}

TEST_F(LmcMixedTest, GradientsOfOneEvaluationMatchDenseDifferencesOfThePerObservationNll) {
    // A symmetric positive task matrix for both latents, so the dense model is
    // a covariance.
    A = {1.0f, 0.3f, 0.3f, 0.8f, 0.6f, -0.2f, -0.2f, 0.5f};
    const std::int64_t N = kN * kT;
    std::vector<float> yf(N);
    std::vector<double> y(N);
    for (std::int64_t i = 0; i < N; ++i)
        yf[i] = static_cast<float>(y[i] = std::sin(1.3 * x[i % kN] + 0.7 * (i / kN)) +
                                          0.3 * codes[i % kN]);
    auto y_dev = upload(yf);
    constexpr std::int64_t M = 300;
    auto op = make(false, M + 1, noise);
    std::vector<float> chol(A.size());
    for (std::int64_t r = 0; r < kR; ++r)
        ASSERT_TRUE(native_numerics::cholesky_decompose(A.data() + r * kT * kT, kT,
                                                        chol.data() + r * kT * kT));
    // The preconditioner the trainer builds: per-latent pivoted-Cholesky
    // factors of rank k (the views carry noise 0), the task factors and the
    // noise; rank 0 is the noise diagonal alone.
    auto preconditioner = [&](std::int64_t rank) {
        std::vector<pivoted_cholesky::PivotedCholeskyPrecond> records;
        for (std::int64_t r = 0; r < kR; ++r)
            records.push_back(pivoted_cholesky::build_pivoted_cholesky_precond_unified(
                                  views[r], rank, 0.0f, M + 1, 0, 0.01f, 42, 0, nullptr)
                                  .value());
        const std::int64_t k = rank > 0 ? records[0].rank : 0;
        auto packed = jit_lmc::_pack_latent_factors(ctx, records, kN, k).value();
        return jit_lmc::_lmc_preconditioner(ctx, packed, chol, noise, kN, k, kT, kR, M + 1).value();
    };
    for (const std::int64_t rank : {std::int64_t{0}, std::int64_t{6}}) {
    SCOPED_TRACE("preconditioner rank " + std::to_string(rank));
    auto precond = preconditioner(rank);
    ASSERT_EQ(precond.rank, rank);
    auto pool = CGBufferPool::create(ctx, N, M + 1, M, 40).value();
    ASSERT_TRUE(pool.ensure_capacity(ctx, N, M + 1, M, 40, 0, 1, 1).ok());
    auto res = combined_inv_quad_logdet::bbmm_with_precond(op, precond, y_dev.data(), N, pool, M,
                                                           200, 40, 1e-6f, 0, false, true)
                   .value();
    const auto alpha = download(res.alpha.data(), N);

    // Dense per-observation NLL with latent r's raw "cr" values replaced.
    auto nll = [&](std::int64_t r, const std::vector<double>& raw, std::vector<float> task_noise) {
        std::vector<std::vector<double>> cats = {cat(0), cat(1)};
        if (r >= 0) {
            cats[r].clear();
            for (double v : raw) cats[r].push_back(std::log1p(std::exp(v)));
        }
        const auto K = covariance(cats, task_noise, false);
        const auto a = dense::solve_spd(K, y, N, 1);
        double quad = 0;
        for (std::int64_t i = 0; i < N; ++i) quad += y[i] * a[i];
        return (0.5 * quad + 0.5 * dense::logdet_spd(K, N) + 0.5 * N * std::log(2 * M_PI)) / N;
    };
    auto work = jit_multi_output_mixed::MixedCategoricalWorkspace::create(
                    ctx, N, kT, M, kLevels, states[0].total_matrix_size)
                    .value();
    for (std::int64_t r = 0; r < kR; ++r) {
        // "cr" values are softplus of their raw form.
        std::vector<float> raw;
        for (float c : latents[r].cat) raw.push_back(static_cast<float>(std::log(std::expm1(double(c)))));
        const auto grad = latent_categorical_gradient(views[r], states[r], latents[r].cat.data(),
                                                      raw, op.task_matrices_device() + r * kT * kT,
                                                      res, alpha.data(), kN, kT, M, work)
                              .value();
        ASSERT_EQ(static_cast<std::int64_t>(grad.size()), kLevels);
        const std::vector<double> raw_d(raw.begin(), raw.end());
        for (std::int64_t p = 0; p < kLevels; ++p) {
            auto up = raw_d, down = raw_d;
            up[p] += 1e-5;
            down[p] -= 1e-5;
            const double fd = (nll(r, up, noise) - nll(r, down, noise)) / 2e-5;
            // Probes come from a fixed seed; about three standard errors of the
            // trace estimate at this probe count.
            EXPECT_NEAR(grad[p], fd, 0.002 + 0.05 * std::fabs(fd)) << "latent " << r << " parameter " << p;
        }
    }
    std::vector<float> grad_A(static_cast<std::size_t>(kR * kT * kT)), grad_noise(kT);
    ASSERT_TRUE(_compute_A_and_noise_gradients_mixed_jit(ctx, views.data(), res, kR, kT, kN, N, M,
                                                         grad_A.data(), grad_noise.data())
                    .ok());
    for (std::int64_t t = 0; t < kT; ++t) {
        auto up = noise, down = noise;
        up[t] += 1e-4f;
        down[t] -= 1e-4f;
        const double fd = (nll(-1, {}, up) - nll(-1, {}, down)) / (double(up[t]) - down[t]);
        // tr(K^-1), the noise trace, spreads more than the categorical ones:
        // its probe estimate is within about 10 % here.
        EXPECT_NEAR(grad_noise[t], fd, 0.12 * std::fabs(fd)) << "noise of task " << t;
    }
    }
}


// ---- training -------------------------------------------------------------------------

struct MixedTrainingCall {
    std::vector<float> y, init_noise{0.3f, 0.3f}, init_mean{0.0f, 0.0f};
    std::vector<std::vector<float>> init_params{{1.0f, 1.0f}, {1.0f, 1.0f}};
    std::vector<std::vector<float>> init_cat{{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
    std::vector<std::int64_t> counts{kP, kP}, cat_counts{kLevels, kLevels};
    std::int64_t R = kR, T = kT, n = 0;
    LMCMixedTrainSettings settings;

    Result<LMCMixedJITResult> operator()(LmcMixedTest& f) {
        const float* params[] = {init_params[0].data(), init_params[1].data()};
        const float* cat[] = {init_cat[0].data(), init_cat[1].data()};
        return train_lmc_mixed_jit(f.views.data(), f.states.data(), f.ctx, y.data(), n, T, R, params,
                                   counts.data(), cat, cat_counts.data(), init_noise.data(),
                                   nullptr, false, init_mean.data(), settings);
    }
};

// Dense per-observation NLL of a trained model (softplus-free: the values
// the result reports).
double dense_nll(const LmcMixedTest& f, const std::vector<std::vector<float>>& theta,
                 const std::vector<std::vector<float>>& cat, const std::vector<float>& A,
                 const std::vector<float>& noise, const std::vector<float>& mean,
                 const std::vector<float>& y) {
    const std::int64_t n = f.kN, N = n * kT;
    dense::Matrix K(static_cast<std::size_t>(N * N), 0.0);
    for (std::int64_t r = 0; r < kR; ++r) {
        const std::vector<float> Ar(A.begin() + r * kT * kT, A.begin() + (r + 1) * kT * kT);
        const auto kr = dense::icm_covariance(
            f.kx_at(theta[r], std::vector<double>(cat[r].begin(), cat[r].end())), n, Ar, kT, 1.0, {});
        for (std::size_t i = 0; i < K.size(); ++i) K[i] += kr[i];
    }
    for (std::int64_t i = 0; i < N; ++i) K[i * N + i] += noise[i / n];
    std::vector<double> res(static_cast<std::size_t>(N));
    for (std::int64_t i = 0; i < N; ++i) res[i] = y[i] - mean[i / n];
    const auto a = dense::solve_spd(K, res, N, 1);
    double quad = 0.0;
    for (std::int64_t i = 0; i < N; ++i) quad += res[i] * a[i];
    return 0.5 * (quad + dense::logdet_spd(K, N) + N * std::log(2.0 * M_PI)) / N;
}

TEST_F(LmcMixedTest, TrainingLowersTheDenseLikelihoodTowardTheGeneratingModel) {
    make(100);  // n*T = 200
    // Targets drawn from the fixture's model (its kernels, categories and A).
    A = {1.0f, 0.3f, 0.3f, 0.8f, 0.6f, -0.2f, -0.2f, 0.5f};
    const std::vector<float> true_noise = {0.05f, 0.08f};
    const std::int64_t N = kN * kT;
    const auto K = covariance({cat(0), cat(1)}, true_noise, false);
    const auto L = dense::cholesky(K, N);
    const auto z = random_normal(static_cast<std::size_t>(N), 77);
    MixedTrainingCall run;
    run.n = kN;
    run.y.resize(static_cast<std::size_t>(N));
    for (std::int64_t i = 0; i < N; ++i) {
        double acc = 0.0;
        // The factor is column-major: L(i, j) at j * N + i.
        for (std::int64_t j = 0; j <= i; ++j) acc += L[j * N + i] * z[j];
        run.y[i] = static_cast<float>(acc + (i < kN ? 0.5 : -0.3));
    }
    run.settings.max_iter = 40;
    run.settings.lr = 0.05f;
    run.settings.num_probes = 8;
    run.settings.precond_rank = 10;
    run.settings.max_cg_iter = 100;
    run.settings.cg_tol = 1e-3f;
    const std::int64_t buffers = device::testing::live_buffers();
    auto res = run(*this);
    ASSERT_TRUE(res.ok()) << res.status().message();
    EXPECT_EQ(device::testing::live_buffers(), buffers);
    ASSERT_EQ(res->iterations, 40);
    ASSERT_EQ(res->alpha.size(), static_cast<std::size_t>(N));

    // The engine's reported likelihood and the dense one of the reported state agree.
    const double trained = dense_nll(*this, res->params_per_latent, res->cat_params_per_latent,
                                     res->A_matrices, res->noise_per_task, res->mean_per_task, run.y);
    EXPECT_NEAR(res->final_nll, trained, 0.05);
    // The start: A_r = L_r L_r^T + 0.1 I with the initial factors.
    std::vector<float> A0 = {0.6f, 0.0035355f, 0.0035355f, 0.600025f,
                             0.6f, 0.0070711f, 0.0070711f, 0.6001f};
    std::vector<std::vector<float>> cat0(kR, std::vector<float>(kLevels, std::log(2.0f)));
    const double initial = dense_nll(*this, run.init_params, cat0, A0, run.init_noise,
                                     run.init_mean, run.y);
    std::vector<std::vector<float>> true_cat = {latents[0].cat, latents[1].cat};
    const double generating = dense_nll(*this, {latents[0].theta, latents[1].theta}, true_cat, A,
                                        true_noise, {0.5f, -0.3f}, run.y);
    ASSERT_LT(generating, initial);
    // At least half of the way from the start to the generating model.
    EXPECT_LT(trained, initial - 0.5 * (initial - generating))
        << "initial " << initial << " trained " << trained << " generating " << generating;
    for (std::size_t r = 0; r < res->A_matrices.size() / 4; ++r)
        EXPECT_EQ(res->A_matrices[4 * r + 1], res->A_matrices[4 * r + 2]);
}

TEST_F(LmcMixedTest, NanStopAndEarlyStoppingFollowTheScriptedLikelihood) {
    MixedTrainingCall run;
    run.n = kN;
    run.y = random_normal(static_cast<std::size_t>(kN * kT), 6);
    run.settings.num_probes = 3;
    run.settings.precond_rank = 3;
    run.settings.max_cg_iter = 20;
    // Events go to a recorder; with a long interval only the first and the
    // last iteration events are sent, besides start, the ends and complete.
    testing_support::ensure_python_with_numpy();
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject* ran = PyRun_String("events = []\ndef record(e):\n    events.append(e['phase'])\n",
                                 Py_file_input, globals, globals);
    ASSERT_NE(ran, nullptr);
    Py_DECREF(ran);
    run.settings.progress_callback = PyDict_GetItemString(globals, "record");
    run.settings.has_callback = true;
    run.settings.progress_interval = 1000;
    auto last_phases = [&] {
        PyObject* list = PyDict_GetItemString(globals, "events");
        std::vector<std::string> out;
        for (Py_ssize_t i = std::max<Py_ssize_t>(PyList_Size(list) - 2, 0); i < PyList_Size(list); ++i)
            out.push_back(PyUnicode_AsUTF8(PyList_GetItem(list, i)));
        PyList_SetSlice(list, 0, PyList_Size(list), nullptr);
        return out;
    };
    using Outcome = argument_checks::TrainingOutcome;
    struct Case {
        const char* name;
        std::int64_t max_iter, patience;
        std::function<float(std::int64_t)> nll;
        std::int64_t iterations;
        bool converged;
        float final_nll;  // NaN: no finite likelihood
        std::vector<std::string> last_events;
        // Trained only when the best state came from an update.
        Outcome outcome;
    };
    const float kInf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"NaN at once: nothing trained, no likelihood", 5, 15, [](std::int64_t) { return kNaN; }, 1,
         false, kNaN, {"nan", "complete"}, Outcome::no_finite_likelihood},
        {"infinite at once: no likelihood either", 5, 15, [&](std::int64_t) { return kInf; }, 1,
         false, kNaN, {"nan", "complete"}, Outcome::no_finite_likelihood},
        {"no iteration", 0, 15, [](std::int64_t) { return 1.0f; }, 0, false, kNaN,
         {"start", "complete"}, Outcome::no_finite_likelihood},
        {"5, 3, NaN: the best finite value", 6, 15,
         [](std::int64_t i) { return i == 2 ? kNaN : 5.0f - 2.0f * float(i); }, 3, false, 3.0f,
         {"nan", "complete"}, Outcome::trained},
        {"4, NaN: the start stays the best", 6, 15,
         [](std::int64_t i) { return i == 1 ? kNaN : 4.0f; }, 2, false, 4.0f,
         {"nan", "complete"}, Outcome::no_accepted_update},
        {"5, 3, 4: the best, not the last", 3, 15,
         [](std::int64_t i) { return i == 1 ? 3.0f : 4.0f + float(i == 0); }, 3, false, 3.0f,
         {"iteration", "complete"}, Outcome::trained},
        {"flat: the counter reaches 15 at index 35", 60, 15, [](std::int64_t) { return 1.0f; }, 36,
         true, 1.0f, {"early_stop", "complete"}, Outcome::no_accepted_update},
        {"improvement at 30: stops at 44", 60, 15,
         [](std::int64_t i) { return i == 30 ? 0.5f : 1.0f; }, 45, true, 0.5f,
         {"early_stop", "complete"}, Outcome::trained},
        {"patience 1: stops at index 21", 60, 1, [](std::int64_t) { return 1.0f; }, 22, true, 1.0f,
         {"early_stop", "complete"}, Outcome::no_accepted_update},
        {"tiny steady decrease never stops", 40, 2,
         [](std::int64_t i) { return 1.0f - 1e-3f * float(i); }, 40, false, 1.0f - 1e-3f * 39.0f,
         {"iteration", "complete"}, Outcome::trained},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run.settings.max_iter = c.max_iter;
        run.settings.early_stop_patience = c.patience;
        run.settings.result_hook = [&](std::int64_t i, UnifiedBBMMResult& r) { r.nll = c.nll(i); };
        const std::int64_t buffers = device::testing::live_buffers();
        auto res = run(*this);
        ASSERT_TRUE(res.ok()) << res.status().message();
        EXPECT_EQ(device::testing::live_buffers(), buffers);
        EXPECT_EQ(res->iterations, c.iterations);
        EXPECT_EQ(res->converged, c.converged);
        EXPECT_EQ(res->outcome, c.outcome);
        if (c.outcome != Outcome::trained) {
            // The starting values come back.
            EXPECT_NEAR(res->params_per_latent[1][0], 1.0f, 1e-6f);
            EXPECT_NEAR(res->cat_params_per_latent[0][0], std::log(2.0f), 1e-6f);
            EXPECT_NEAR(res->noise_per_task[1], 0.3f, 1e-6f);
        }
        if (std::isnan(c.final_nll)) {
            EXPECT_TRUE(std::isnan(res->final_nll)) << res->final_nll;
            for (float a : res->alpha) ASSERT_EQ(a, 0.0f);
            EXPECT_NEAR(res->params_per_latent[1][0], 1.0f, 1e-6f);
            EXPECT_NEAR(res->cat_params_per_latent[0][0], std::log(2.0f), 1e-6f);
            EXPECT_NEAR(res->noise_per_task[1], 0.3f, 1e-6f);
        } else {
            EXPECT_EQ(res->final_nll, c.final_nll);
        }
        EXPECT_EQ(res->nll_history.size(), static_cast<std::size_t>(c.iterations));
        EXPECT_EQ(res->iter_times_ns.size(), static_cast<std::size_t>(c.iterations));
        EXPECT_EQ(last_phases(), c.last_events);
    }
    Py_DECREF(globals);
}

TEST_F(LmcMixedTest, AOneLevelVariableWithoutParametersTrainsAsOneLevelGd) {
    // Latent 0 gets one variable of one level. Its matrix is exactly [[1]]
    // whatever the kind; "ehh" and "hh" have no parameter, "gd" has one whose
    // gradient is 0. The state's matrices start as NaN: the trainer must
    // compute them itself, also for a variable without parameters.
    MixedTrainingCall base;
    base.n = kN;
    base.y = random_normal(static_cast<std::size_t>(kN * kT), 9);
    base.settings.max_iter = 4;
    base.settings.num_probes = 4;
    base.settings.precond_rank = 4;
    auto run = [&](std::int64_t kind, std::vector<float> cat) {
        views.clear();
        states[0] = CategoricalCorrelationState::create(ctx, {1}, {kind}, kN).value();
        auto zeros = ctx.alloc_host<std::int32_t>(static_cast<std::size_t>(kN)).value();
        std::fill_n(zeros.data(), kN, 0);
        EXPECT_TRUE(states[0].upload_categorical_data(zeros).ok());
        states[0].corr_host.data()[0] = kNaN;
        EXPECT_TRUE(ctx.copy_to_device(states[0].corr_device.data(), states[0].corr_host.data(), 1).ok());
        for (std::int64_t r = 0; r < kR; ++r) views.push_back(view(r));
        MixedTrainingCall call = base;
        call.cat_counts[0] = static_cast<std::int64_t>(cat.size());
        call.init_cat[0] = std::move(cat);
        return call(*this);
    };
    const auto gd = run(0, {0.3f});
    ASSERT_TRUE(gd.ok()) << gd.status().message();
    for (const std::int64_t kind : {std::int64_t{2}, std::int64_t{3}}) {
        SCOPED_TRACE(kind == 2 ? "ehh" : "hh");
        const auto free = run(kind, {});
        ASSERT_TRUE(free.ok()) << free.status().message();
        EXPECT_EQ(free->outcome, argument_checks::TrainingOutcome::trained);
        ASSERT_EQ(free->nll_history.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            ASSERT_TRUE(std::isfinite(free->nll_history[i])) << i;
            EXPECT_FLOAT_EQ(free->nll_history[i], gd->nll_history[i]) << i;
        }
        for (std::int64_t r = 0; r < kR; ++r)
            for (std::int64_t j = 0; j < kP; ++j)
                EXPECT_FLOAT_EQ(free->params_per_latent[r][j], gd->params_per_latent[r][j]);
        for (std::size_t e = 0; e < gd->A_matrices.size(); ++e)
            EXPECT_FLOAT_EQ(free->A_matrices[e], gd->A_matrices[e]) << e;
        EXPECT_TRUE(free->cat_params_per_latent[0].empty());
    }
}

TEST_F(LmcMixedTest, TrainingRefusesBadInputBeforeAnyDeviceWork) {
    MixedTrainingCall good;
    good.n = kN;
    good.y = random_normal(static_cast<std::size_t>(kN * kT), 5);
    good.settings.max_iter = 1;
    struct Case { const char* name; std::function<void(MixedTrainingCall&)> spoil; };
    const Case cases[] = {
        {"no latent", [](MixedTrainingCall& c) { c.R = 0; }},
        {"no task", [](MixedTrainingCall& c) { c.T = 0; }},
        {"no point", [](MixedTrainingCall& c) { c.n = 0; }},
        {"targets over other points", [](MixedTrainingCall& c) { c.n -= 1; }},
        {"no probe", [](MixedTrainingCall& c) { c.settings.num_probes = 0; }},
        {"no CG step", [](MixedTrainingCall& c) { c.settings.max_cg_iter = 0; }},
        {"no Lanczos step", [](MixedTrainingCall& c) { c.settings.max_tridiag_iter = 0; }},
        {"kernel parameter count", [](MixedTrainingCall& c) { c.counts[1] = 1; }},
        {"categorical parameter count", [](MixedTrainingCall& c) { c.cat_counts[0] = 2; }},
        {"non-positive kernel parameter", [](MixedTrainingCall& c) { c.init_params[0][1] = 0.0f; }},
        {"NaN categorical parameter", [](MixedTrainingCall& c) { c.init_cat[1][2] = kNaN; }},
        {"non-positive noise", [](MixedTrainingCall& c) { c.init_noise[1] = -0.1f; }},
        {"infinite target", [](MixedTrainingCall& c) { c.y[3] = INFINITY; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MixedTrainingCall bad = good;
        c.spoil(bad);
        const std::int64_t buffers = device::testing::live_buffers();
        auto res = bad(*this);
        EXPECT_FALSE(res.ok());
        if (!res.ok()) {
            EXPECT_EQ(res.status().message().rfind("train_lmc_mixed: ", 0), 0u);
        }
        EXPECT_EQ(device::testing::live_buffers(), buffers);
    }
}

TEST(LmcMixedTaskMatrix, JitterRescuesASingularMatrixAndAnIndefiniteOneIsAnError) {
    std::vector<float> C(4);
    std::vector<float> singular = {1.0f, 1.0f, 1.0f, 1.0f};
    ASSERT_TRUE(_factor_task_matrix(singular.data(), C.data(), 2, 0).ok());
    EXPECT_FLOAT_EQ(singular[0], 1.0001f);  // the jitter stays in A
    EXPECT_NEAR(C[2] * C[2] + C[3] * C[3], singular[3], 1e-6f);
    std::vector<float> indefinite = {1.0f, 2.0f, 2.0f, 1.0f};
    const Status st = _factor_task_matrix(indefinite.data(), C.data(), 2, 1);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "train_lmc_mixed: the task matrix of latent 1 is not positive definite");
}

}  // namespace
}  // namespace norvane::kernels::jit::jit_lmc_mixed
