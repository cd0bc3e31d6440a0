// Softplus transforms, host Adam steps and the training result record, against
// hand-computed values and a float64 Adam written here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "device/context.h"
#include "device/testing.h"
#include "kernels/training_types.h"
#include "kernels/training_utils.h"
#include "kernels/utils.h"

namespace norvane::kernels {
namespace {

using training_types::AdamStateGeneric;
using utils::inv_softplus;
using utils::softplus;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct ScalarCase {
    const char* name;
    float x;
    double expected;  // hand-computed in float64
};

TEST(Softplus, ValuesAtThresholds) {
    const ScalarCase cases[] = {
        {"identity above 20", 25.0f, 25.0},
        {"20 takes the log branch", 20.0f, 20.000000002061153},
        {"just above 20", 20.5f, 20.5},
        {"0", 0.0f, 0.69314718055994531},
        {"1", 1.0f, 1.3132616875182228},
        {"-5", -5.0f, 0.006715348489118068},
        {"-16.7 (was 0 without log1p)", -16.7f, 5.5883269728143986e-08},
        {"-18 (was 0 without log1p)", -18.0f, 1.5229979628736488e-08},
        {"-20 takes the log branch", -20.0f, 2.061153620314381e-09},
        {"-25 exponential branch", -25.0f, 1.3887943864964021e-11},
    };
    for (const ScalarCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(softplus(c.x), c.expected, 1e-6 * c.expected);
    }
}

TEST(Softplus, PositiveParametersStayPositive) {
    // Every raw value the Adam clamp allows, and beyond, maps to a positive value
    // that tracks ln(1 + e^x) in relative terms.
    for (float x = -20.0f; x <= 20.0f; x += 0.125f) {
        const float y = softplus(x);
        ASSERT_GT(y, 0.0f) << "x=" << x;
        ASSERT_NEAR(y, std::log1p(std::exp(double(x))), 1e-6 * std::log1p(std::exp(double(x))))
            << "x=" << x;
    }
    EXPECT_GT(softplus(-200.0f), 0.0f);
    EXPECT_GT(softplus(-kInf), 0.0f);
    EXPECT_TRUE(std::isnan(softplus(kNaN)));
}

TEST(InvSoftplus, ValuesAtThresholds) {
    const ScalarCase cases[] = {
        {"identity above 20", 25.0f, 25.0},
        {"1", 1.0f, 0.54132485461291810},
        {"0.1", 0.1f, -2.2521684453854562},
        {"3", 3.0f, 2.9489308190572983},
        {"5e-7 below 1e-6 is ln y", 5e-7f, -14.508657741048976},
    };
    for (const ScalarCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(inv_softplus(c.x), c.expected, 2e-6 * std::abs(c.expected));
    }
    EXPECT_EQ(inv_softplus(0.0f), -kInf);
    EXPECT_TRUE(std::isnan(inv_softplus(-1.0f)));
    const float below = std::nextafter(1e-6f, 0.0f);
    EXPECT_FLOAT_EQ(inv_softplus(below), std::log(below));
    // Round trip on the range where initial hyperparameters live.
    for (float y : {0.01f, 0.5f, 2.0f, 19.0f, 30.0f})
        EXPECT_NEAR(softplus(inv_softplus(y)), y, 1e-4 * y) << y;
}

// Chain factor softplus'(r) in float64.
double sigmoid(double r) { return 1.0 / (1.0 + std::exp(-r)); }

TEST(AdamState, GradientSanitisingAndChainFactor) {
    struct Case {
        const char* name;
        float grad;
        float raw;
        double g_eff;  // sanitised gradient times chain factor
    };
    const Case cases[] = {
        {"NaN gradient is 0", kNaN, 0.0f, 0.0},
        {"+inf gradient is 0", kInf, 0.0f, 0.0},
        {"-2e30 gradient is 0", -2e30f, 0.0f, 0.0},
        {"-1e30 clamps to -100", -1e30f, 0.0f, -100.0 * 0.5},
        {"150 clamps to 100", 150.0f, 0.0f, 100.0 * 0.5},
        {"in range, r = 0", 0.75f, 0.0f, 0.75 * 0.5},
        {"r = 25 factor 1", 3.0f, 25.0f, 3.0},
        {"r = 20 logistic gives 1", 3.0f, 20.0f, 3.0},
        {"r = 1.5 logistic", -2.0f, 1.5f, -2.0 * sigmoid(1.5)},
        {"r = -25 factor exp(r)", 4.0f, -25.0f, 4.0 * std::exp(-25.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdamStateGeneric st(1);
        st.m = {0.2f};
        st.v = {0.3f};
        st.t = 4;
        st.mean_m = 0.7f;
        st.mean_v = 0.8f;
        training_utils::adam_update_state_inplace(st, {c.grad}, {c.raw}, 0.9f, 0.999f);
        // 1 - beta is formed in f32 from the arguments: 0.100000024 and 0.0009999871.
        const double m_ref = 0.9 * 0.2 + 0.10000002384185791 * c.g_eff;
        const double v_ref = 0.999 * 0.3 + 0.0009999871253967285 * c.g_eff * c.g_eff;
        EXPECT_NEAR(st.m[0], m_ref, 1e-6 * std::max(1.0, std::abs(m_ref)));
        EXPECT_NEAR(st.v[0], v_ref, 1e-5 * std::max(1.0, v_ref));
        EXPECT_EQ(st.t, 5);
        EXPECT_EQ(st.mean_m, 0.7f);
        EXPECT_EQ(st.mean_v, 0.8f);
    }
}

TEST(AdamState, EmptyStateOnlyAdvancesStep) {
    AdamStateGeneric st(0);
    training_utils::adam_update_state_inplace(st, {}, {}, 0.9f, 0.999f);
    EXPECT_EQ(st.t, 1);
    EXPECT_TRUE(training_utils::adam_update_params(st, {}, 0.1f, 0.9f, 0.999f, 1e-8f).empty());
}

TEST(AdamParams, FirstStepMovesByLearningRateAndClamps) {
    struct Case {
        const char* name;
        float raw, grad;
        float expected;
    };
    const Case cases[] = {
        {"positive gradient steps down", 0.0f, 1.0f, -0.1f},
        {"negative gradient steps up", 1.0f, -2.0f, 1.1f},
        {"zero gradient stays", 5.0f, 0.0f, 5.0f},
        {"19.99 ends at 20", 19.99f, -50.0f, 20.0f},
        {"-19.99 ends at -20", -19.99f, 50.0f, -20.0f},
        {"NaN raw becomes 20", kNaN, 1.0f, 20.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdamStateGeneric st(1);
        training_utils::adam_update_state_inplace(st, {c.grad}, {c.raw}, 0.9f, 0.999f);
        const std::vector<float> out =
            training_utils::adam_update_params(st, {c.raw}, 0.1f, 0.9f, 0.999f, 1e-8f);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_NEAR(out[0], c.expected, 1e-6);
    }
}

TEST(AdamParams, SeveralStepsMatchFloat64Adam) {
    const int n = 3, steps = 6;
    const float lr = 0.05f;
    std::vector<float> raw = {0.3f, -1.2f, 2.5f};
    std::vector<double> raw64(raw.begin(), raw.end()), m64(n, 0), v64(n, 0);
    AdamStateGeneric st(n);
    for (int t = 1; t <= steps; ++t) {
        std::vector<float> grad(n);
        for (int i = 0; i < n; ++i) grad[i] = static_cast<float>(std::sin(3.0 * t + i) * 2.0);
        training_utils::adam_update_state_inplace(st, grad, raw, 0.9f, 0.999f);
        const std::vector<float> next =
            training_utils::adam_update_params(st, raw, lr, 0.9f, 0.999f, 1e-8f);
        for (int i = 0; i < n; ++i) {
            const double g = grad[i] * sigmoid(raw64[i]);
            m64[i] = 0.9 * m64[i] + 0.1 * g;
            v64[i] = 0.999 * v64[i] + 0.001 * g * g;
            const double mh = m64[i] / (1 - std::pow(0.9, t));
            const double vh = v64[i] / (1 - std::pow(0.999, t));
            raw64[i] -= lr * mh / (1e-8 + std::sqrt(vh));
        }
        ASSERT_EQ(next.size(), static_cast<std::size_t>(n));
        raw = next;
        for (int i = 0; i < n; ++i) EXPECT_NEAR(raw[i], raw64[i], 1e-5) << "t=" << t << " i=" << i;
        EXPECT_EQ(st.t, t);
    }
}

TEST(AdamRawStep, MomentFormsRoundOnceOrTwice) {
    // g * (1 - 0.9) and 0.9 * m0 are exact in float64 and so is their sum
    // (the exponents are close): the fused form rounds that sum once, the
    // rounded form rounds the product first. This g and m0 make the two differ.
    const float g = 1.2345679f, m0 = 0.33333334f, v0 = 0.25f;
    const float c1 = 1.0f - 0.9f, c2 = 1.0f - 0.999f;
    const double decayed_m = static_cast<float>(0.9f * m0);
    const float m_once = static_cast<float>(static_cast<double>(g) * c1 + decayed_m);
    const float m_twice = static_cast<float>(g * c1) + static_cast<float>(decayed_m);
    ASSERT_NE(m_once, m_twice) << "pick values whose two roundings differ";
    const double g_c2 = static_cast<float>(g * c2);  // rounded before the fused product
    const float v_once = static_cast<float>(g_c2 * g + static_cast<float>(0.999f * v0));

    struct Case { const char* name; training_utils::MultiplyAdd form; float m, v; };
    const Case cases[] = {
        {"fused", training_utils::MultiplyAdd::fused, m_once, v_once},
        {"rounded", training_utils::MultiplyAdd::rounded, m_twice,
         static_cast<float>(0.999f * v0) + static_cast<float>(c2 * static_cast<float>(g * g))},
    };
    for (const Case& c : cases) {
        float m = m0, v = v0;
        const float step = training_utils::adam_raw_step(m, v, g, 3, 0.01f, c.form);
        EXPECT_EQ(m, c.m) << c.name;
        EXPECT_EQ(v, c.v) << c.name;
        // The decrement from these moments, against float64 (1 - 0.999^3 in
        // f32 keeps about five digits).
        const double mh = m / (1.0 - std::pow(0.9, 3)), vh = v / (1.0 - std::pow(0.999, 3));
        const double expected = 0.01 * mh / (std::sqrt(vh) + 1e-8);
        EXPECT_NEAR(step, expected, 1e-4 * expected) << c.name;
    }
}

TEST(AdamRawStep, PassStepsSkipsAndDefersSlotsInOrder) {
    // Slot k always uses moments k: a skipped slot keeps its value and
    // moments, a deferred one moves its moments and leaves its value.
    std::vector<float> m(3, 0.0f), v(3, 0.0f);
    float a = 1.0f, b = 1.0f, c = 1.0f;
    training_utils::AdamPass pass(m, v, 0.1f, 1, training_utils::MultiplyAdd::fused);
    pass.step(a, 2.0f);
    pass.skip();
    const float deferred = pass.decrement(-3.0f);
    // First step: the move is lr * g / (|g| + 1e-8), about lr * sign(g).
    EXPECT_NEAR(a, 0.9f, 1e-6f);
    EXPECT_EQ(b, 1.0f);
    EXPECT_EQ(c, 1.0f);
    EXPECT_NEAR(deferred, -0.1f, 1e-6f);
    EXPECT_EQ(m[1], 0.0f);
    EXPECT_EQ(v[1], 0.0f);
    EXPECT_NE(m[2], 0.0f);
}

TEST(AdamParams, BiasCorrectionUsesStepCountPower) {
    // beta = 0.5, t = 5: 1 - beta^t = 1 - 1/32. With m = v = 1 the step is
    // sqrt(1 / (1 - 1/32)) = 1.0160010160015240.
    AdamStateGeneric st(1);
    st.m = {1.0f};
    st.v = {1.0f};
    st.t = 5;
    const std::vector<float> out = training_utils::adam_update_params(st, {0.0f}, 1.0f, 0.5f, 0.5f, 0.0f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0], -1.0160010160015240, 1e-6);
    // The record and the input list are not changed.
    EXPECT_EQ(st.m[0], 1.0f);
    EXPECT_EQ(st.t, 5);
}

TEST(AdamParams, StepCountBelowOneUsesPowerOne) {
    // beta^t is 1 for t <= 0, so both bias corrections are 0: the moments over
    // 0 give an undefined step, and the NaN result comes out as 20.
    for (std::int64_t t : {0, -1, -7}) {
        AdamStateGeneric st(1);
        st.m = {1.0f};
        st.v = {1.0f};
        st.t = t;
        const std::vector<float> out =
            training_utils::adam_update_params(st, {0.0f}, 1.0f, 0.5f, 0.5f, 0.0f);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], 20.0f) << "t=" << t;
    }
}

TEST(TrainingResult, OwnsItsListsAndReleasesItsHostBuffers) {
    device::testing::FailureGuard guard;
    const std::int64_t buffers0 = device::testing::live_buffers();
    {
        auto ctx = device::GpuContext::create().value();
        auto reserved = ctx.alloc_host<float>(1).value();
        auto alpha = ctx.alloc_host<float>(4).value();
        float* alpha_data = alpha.data();
        training_types::TrainingResultGeneric r(
            {1.0f, 2.0f, 3.0f}, 0.1f, 0.5f, 12.5f, 7, true, std::move(reserved), 0, 4, 2,
            std::move(alpha), true, {10, 20}, {3.0f, 2.0f}, {5, 6}, 2, 99, {8, 8}, {4}, {});
        EXPECT_EQ(r.cached_alpha.data(), alpha_data);
        EXPECT_EQ(r.cached_alpha.use_count(), 1);  // moved in, not shared
        EXPECT_EQ(r.num_params, 2);
        EXPECT_EQ(r.precond_rebuild_steps, std::vector<std::int64_t>{4});
        EXPECT_TRUE(r.learned_noise_function_params.empty());
        EXPECT_EQ(device::testing::live_buffers(), buffers0 + 2);
    }
    EXPECT_EQ(device::testing::live_buffers(), buffers0);
}

}  // namespace
}  // namespace norvane::kernels
