// The mixed training provider and adapter over the reference front end's
// mixed routines, and the categorical gradient against central differences
// of the dense float64 per-point likelihood.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "frontend/reference_frontend.h"
#include "kernels/bbmm_engine.h"
#include "kernels/categorical_state.h"
#include "kernels/jit/jit_categorical_params.h"
#include "kernels/jit/jit_mixed.h"
#include "kernels/pivoted_cholesky.h"
#include "support/dense_reference.h"
#include "support/device_test.h"

namespace norvane::kernels::jit::jit_mixed {
namespace {

namespace dense = testing_support::dense;

constexpr std::int64_t kN = 36;
const std::vector<std::int64_t> kLevels{3, 3};
const std::vector<std::int64_t> kTypes{1, 2};                 // "cr", then "ehh"
const std::vector<float> kParams{0.2f, 0.7f, 0.1f, 0.3f, 0.4f, 0.5f};  // constrained

struct MixedFixture : testing_support::DeviceTest {
    std::vector<float> x;
    std::vector<std::int32_t> codes;  // variable-major
    std::int64_t handle = 0;
    std::optional<CategoricalCorrelationState> state;

    void SetUp() override {
        std::mt19937 gen(11);
        std::uniform_real_distribution<float> u(0.0f, 3.0f);
        for (std::int64_t i = 0; i < kN; ++i) x.push_back(u(gen));
        for (std::int64_t v = 0; v < 2; ++v)
            for (std::int64_t i = 0; i < kN; ++i) codes.push_back(static_cast<std::int32_t>((i / (v + 1)) % 3));
        const float params[] = {0.8f, 1.1f};
        NorvaneRoutineError err{};
        ASSERT_EQ(norvane_ref_create(&handle, x.data(), kN, 1, NORVANE_REF_RBF_ISOTROPIC,
                                     NORVANE_REF_MATRIX_FREE, 0, params, 2, 0.15f, nullptr, &err),
                  0);
        state.emplace(CategoricalCorrelationState::create(ctx, kLevels, kTypes, kN).value());
        auto staged = ctx.alloc_host<std::int32_t>(codes.size()).value();
        std::copy(codes.begin(), codes.end(), staged.data());
        ASSERT_TRUE(state->upload_categorical_data(staged).ok());
        ASSERT_TRUE(state->update_correlation_matrices(kParams.data()).ok());
    }
    void TearDown() override {
        state.reset();
        norvane_ref_destroy(handle);
        DeviceTest::TearDown();
    }

    MixedTrainingProvider provider() {
        MixedTrainingProvider p;
        p.provider_ptr = handle;
        p.ctx = ctx;
        p.n = kN;
        p.extract_diagonal_fn = norvane_ref_extract_diagonal;
        p.update_params_fn = norvane_ref_update_params;
        p.update_noise_fn = norvane_ref_update_noise;
        p.get_noise_fn = norvane_ref_get_noise;
        p.get_diagonal_value_fn = norvane_ref_get_diagonal_value;
        p.mixed_forward_matvec_fn = norvane_ref_mixed_forward_matvec;
        p.mixed_fused_gradient_matvec_fn = norvane_ref_mixed_fused_gradient_matvec;
        p.mixed_materialize_fn = norvane_ref_mixed_materialize;
        return p;
    }

    // Dense K_mixed + noise I in float64 for constrained categorical values p.
    dense::Matrix covariance(const std::vector<double>& p) const {
        // "cr" and "ehh" from their definitions, in float64.
        auto cr = [&](int a, int b) { return a == b ? 1.0 : std::exp(-(p[a] + p[b])); };
        auto ehh = [&](int a, int b) {
            if (a == b) return 1.0;
            double F[3][3] = {{1, 0, 0},
                              {std::cos(p[3]), std::sin(p[3]), 0},
                              {std::cos(p[4]), std::sin(p[4]) * std::cos(p[5]),
                               std::sin(p[4]) * std::sin(p[5])}};
            double g = 0;
            for (int m = 0; m < 3; ++m) g += F[a][m] * F[b][m];
            return std::exp(-13.815510557964274 * (1 - g));
        };
        dense::Matrix k(kN * kN);
        for (std::int64_t i = 0; i < kN; ++i)
            for (std::int64_t j = 0; j < kN; ++j) {
                const double d = (double(x[i]) - x[j]) / 0.8;
                k[i * kN + j] = 1.1 * std::exp(-0.5 * d * d) * cr(codes[i], codes[j]) *
                                ehh(codes[kN + i], codes[kN + j]) + (i == j ? 0.15 : 0.0);
            }
        return k;
    }

    // One likelihood evaluation of targets y with P probes and a rank-8
    // preconditioner; the pool stays alive with the result.
    UnifiedBBMMResult evaluate(MixedJITGradientAdapter& adapter, const std::vector<float>& y,
                               std::int64_t P, std::optional<CGBufferPool>& pool) {
        auto y_dev = upload(y);
        pool.emplace(CGBufferPool::create(ctx, kN, P + 1, P, 30).value());
        EXPECT_TRUE(pool->ensure_capacity(ctx, kN, P + 1, P, 30, 8, 1, 2).ok());
        auto precond = pivoted_cholesky::build_pivoted_cholesky_precond_unified(
                           adapter, 8, 0.0f, P + 1, 0, 0.01f, 42, 0, nullptr).value();
        return combined_inv_quad_logdet::bbmm_with_precond(adapter, precond, y_dev.data(), kN,
                                                           *pool, P, 200, 30, 1e-6f, 0, false,
                                                           true).value();
    }

    double nll(const std::vector<double>& p, const std::vector<double>& y) const {
        const dense::Matrix k = covariance(p);
        const std::vector<double> a = dense::solve_spd(k, y, kN, 1);
        double quad = 0;
        for (std::int64_t i = 0; i < kN; ++i) quad += y[i] * a[i];
        return (0.5 * quad + 0.5 * dense::logdet_spd(k, kN) + 0.5 * kN * std::log(2 * M_PI)) / kN;
    }
};

TEST_F(MixedFixture, ProductsMatchDenseCovariance) {
    MixedJITGradientAdapter adapter(provider(), *state, 2);
    std::vector<float> v(kN);
    for (std::int64_t i = 0; i < kN; ++i) v[i] = std::sin(0.3f * i);
    auto in = upload(v);
    auto out = ctx.alloc<float>(kN).value();
    ASSERT_TRUE(adapter.forward_matvec(out.data(), in.data(), 1).ok());
    const auto got = download(out.data(), kN);
    const dense::Matrix k = covariance({kParams.begin(), kParams.end()});
    for (std::int64_t i = 0; i < kN; ++i) {
        double want = 0;
        for (std::int64_t j = 0; j < kN; ++j) want += k[i * kN + j] * v[j];
        EXPECT_NEAR(got[i], want, 2e-4) << i;
    }
    // The fused product: dK/dl = K_mixed (x - x')^2 / l^3, dK/dos = K_mixed / os,
    // parameter-major.
    auto grads = ctx.alloc<float>(2 * kN).value();
    ASSERT_TRUE(adapter.fused_gradient_matvec(grads.data(), in.data(), 1).ok());
    const auto g = download(grads.data(), 2 * kN);
    for (std::int64_t i = 0; i < kN; ++i) {
        double dl = 0, dos = 0;
        for (std::int64_t j = 0; j < kN; ++j) {
            const double km = k[i * kN + j] - (i == j ? 0.15 : 0.0);
            const double d = double(x[i]) - x[j];
            dl += km * d * d / (0.8 * 0.8 * 0.8) * v[j];
            dos += km / 1.1 * v[j];
        }
        EXPECT_NEAR(g[i], dl, 3e-4) << i;
        EXPECT_NEAR(g[kN + i], dos, 2e-4) << i;
    }
    // A new noise reaches the next product.
    norvane_ref_update_noise(handle, 0.5f);
    ASSERT_TRUE(adapter.forward_matvec(out.data(), in.data(), 1).ok());
    EXPECT_NEAR(download(out.data(), 1)[0] - got[0], 0.35f * v[0], 1e-5);
}

TEST_F(MixedFixture, CategoricalGradientMatchesDenseDifferences) {
    MixedJITGradientAdapter adapter(provider(), *state, 2);
    std::vector<double> y(kN);
    std::vector<float> yf(kN);
    for (std::int64_t i = 0; i < kN; ++i) yf[i] = static_cast<float>(y[i] = std::sin(1.7 * x[i]) + 0.2 * (codes[i] - 1));
    constexpr std::int64_t P = 4000;
    std::optional<CGBufferPool> pool;
    const UnifiedBBMMResult result = evaluate(adapter, yf, P, pool);
    auto work = CategoricalUpdateWorkspace::create(ctx, kN, P, 6, 18).value();
    const auto grad = categorical_nll_gradient(adapter, *state, kParams.data(), work, result, kN, P).value();
    ASSERT_EQ(grad.size(), 6u);
    const std::vector<double> p(kParams.begin(), kParams.end());
    for (int h = 0; h < 6; ++h) {
        std::vector<double> up = p, down = p;
        up[h] += 1e-5;
        down[h] -= 1e-5;
        const double fd = (nll(up, y) - nll(down, y)) / 2e-5;
        // Probes are drawn from a fixed seed; the tolerance is about three
        // standard errors of the estimate at this probe count.
        EXPECT_NEAR(grad[h], fd, 0.004 + 0.05 * std::fabs(fd)) << "parameter " << h;
    }
}

TEST_F(MixedFixture, FailedWaitSkipsTheRoutine) {
    MixedJITGradientAdapter adapter(provider(), *state, 2);
    auto in = upload(std::vector<float>(kN, 1.0f));
    auto out = ctx.alloc<float>(kN).value();
    norvane_ref_reset_call_counts(handle);
    device::testing::fail_nth(device::testing::Op::sync, 1);
    const Status st = adapter.forward_matvec(out.data(), in.data(), 1);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find("jit_mixed_training_provider"), std::string::npos) << st.message();
    EXPECT_EQ(norvane_ref_call_count(handle, "mixed_forward_matvec"), 0);
}

TEST_F(MixedFixture, FailedCategoricalStepKeepsRawValuesAndMoments) {
    MixedJITGradientAdapter adapter(provider(), *state, 2);
    constexpr std::int64_t P = 8;
    std::optional<CGBufferPool> pool;
    const UnifiedBBMMResult result = evaluate(adapter, std::vector<float>(kN, 0.5f), P, pool);
    auto work = CategoricalUpdateWorkspace::create(ctx, kN, P, 6, 18).value();
    training_types::AdamStateGeneric adam(6);
    adam.m.assign(6, 0.25f);
    adam.t = 3;
    std::vector<float> raw{0.1f, -0.2f, 0.3f, -1.0f, -0.5f, 0.0f};
    const std::vector<float> raw0 = raw;
    NorvaneRoutineError err{};
    ASSERT_EQ(norvane_ref_inject(handle, "mixed_forward_matvec", 4, NORVANE_REF_INJECT_FAIL, &err), 0);
    const Status st = _update_mixed_categorical_params(adapter, *state, adam, raw, kParams.data(),
                                                       work, result, kN, P, 0.1f);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message().rfind("injected failure in mixed_forward_matvec", 0), 0u) << st.message();
    EXPECT_EQ(raw, raw0);
    EXPECT_EQ(adam.m, std::vector<float>(6, 0.25f));
    EXPECT_EQ(adam.t, 3);
    // Without the failure the step moves every raw value by at most lr
    // (Adam's first step is lr * sign(g)).
    norvane_ref_clear_injections(handle);
    training_types::AdamStateGeneric fresh(6);
    ASSERT_TRUE(_update_mixed_categorical_params(adapter, *state, fresh, raw, kParams.data(), work,
                                                 result, kN, P, 0.1f).ok());
    EXPECT_EQ(fresh.t, 1);
    for (int h = 0; h < 6; ++h) EXPECT_LE(std::fabs(raw[h] - raw0[h]), 0.1f + 1e-6f) << h;
}

}  // namespace
}  // namespace norvane::kernels::jit::jit_mixed
