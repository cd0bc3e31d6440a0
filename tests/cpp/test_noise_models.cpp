// Learned noise models: transforms, gradients (against central differences of
// the objective they differentiate), the device Adam step and the model's
// lifecycle (initial values, snapshot, restore, finish, failure release).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "device/context.h"
#include "device/testing.h"
#include "kernels/jit/noise_models.h"
#include "support/device_test.h"

namespace norvane::kernels::jit::jit_training {
namespace {

namespace dt = device::testing;

double softplus_d(double r) { return r > 20 ? r : (r < -20 ? std::exp(r) : std::log1p(std::exp(r))); }

struct NoiseTest : testing_support::DeviceTest {};

// Random likelihood blocks for n points and T probes, with the per-point
// derivative s_i = 0.5 (d_i / T - alpha_i^2) / n computed in double.
struct Blocks {
    std::vector<float> alpha, sol, fac;
    std::vector<double> s;
    Blocks(std::int64_t n, std::int64_t t, unsigned seed) : alpha(n), sol(n * t), fac(n * t), s(n) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> g;
        for (auto& v : alpha) v = g(rng);
        for (auto& v : sol) v = g(rng);
        for (auto& v : fac) v = g(rng) + 1.0f;
        for (std::int64_t i = 0; i < n; ++i) {
            double d = 0;
            for (std::int64_t k = 0; k < t; ++k) d += double(sol[k * n + i]) * fac[k * n + i];
            s[i] = 0.5 * (d / t - double(alpha[i]) * alpha[i]) / n;
        }
    }
    NoiseGradientInputs inputs(std::int64_t n, std::int64_t t) const {
        return {alpha.data(), sol.data(), fac.data(), n, t};
    }
};

// Central difference of f at x, coordinate j.
double central_diff(const std::function<double(const std::vector<double>&)>& f,
                    std::vector<double> x, std::size_t j) {
    const double h = 1e-5;
    x[j] += h;
    const double up = f(x);
    x[j] -= 2 * h;
    const double down = f(x);
    return (up - down) / (2 * h);
}

TEST_F(NoiseTest, TransformsWriteFloorPlusSoftplus) {
    const std::int64_t n = 300;  // crosses a block boundary
    std::vector<float> raw(n), noise(n, -7.0f);
    for (std::int64_t i = 0; i < n; ++i) raw[i] = -25.0f + 50.0f * float(i) / float(n - 1);
    ASSERT_TRUE(launch_vector_noise_transform(ctx, noise.data(), raw.data(), n, 0.01f).ok());
    for (std::int64_t i = 0; i < n; ++i)
        EXPECT_NEAR(noise[i], 0.01 + softplus_d(raw[i]), 2e-6 * (1 + std::fabs(raw[i]))) << i;

    // Grouped: ids -1 and >= G leave their entry as it was.
    const std::vector<std::int32_t> ids = {0, 2, -1, 1, 3, 2};
    const std::vector<float> graw = {-1.0f, 0.5f, 3.0f};
    std::vector<float> gnoise(ids.size(), -7.0f);
    ASSERT_TRUE(launch_grouped_noise_transform(ctx, gnoise.data(), graw.data(), ids.data(),
                                               std::int64_t(ids.size()), 3, 0.1f).ok());
    const float expected[] = {float(0.1 + softplus_d(-1)), float(0.1 + softplus_d(3)), -7.0f,
                              float(0.1 + softplus_d(0.5)), -7.0f, float(0.1 + softplus_d(3))};
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_NEAR(gnoise[i], expected[i], 1e-5) << i;

    // Input-dependent: x is n x dim row-major.
    const std::int64_t m = 4, dim = 2;
    const std::vector<float> x = {0.0f, 1.0f, 1.0f, 0.0f, -1.0f, 2.0f, 0.5f, 0.5f};
    const std::vector<float> w = {-2.0f, 1.5f, -0.5f};
    std::vector<float> fnoise(m);
    ASSERT_TRUE(launch_noise_function_transform(ctx, fnoise.data(), x.data(), w.data(), m, dim, 0.0f).ok());
    for (std::int64_t i = 0; i < m; ++i) {
        const double z = w[0] + w[1] * x[i * dim] + w[2] * x[i * dim + 1];
        EXPECT_NEAR(fnoise[i], softplus_d(z), 1e-5) << i;
    }

    // A raw value of ln(1e-8): 1 + e^r rounds to 1, so the noise is the floor.
    std::vector<float> tiny = {std::log(1e-8f)};
    std::vector<float> out(1);
    ASSERT_TRUE(launch_vector_noise_transform(ctx, out.data(), tiny.data(), 1, 0.25f).ok());
    EXPECT_NEAR(out[0], 0.25f, 1e-6f);

    EXPECT_FALSE(launch_vector_noise_transform(ctx, out.data(), tiny.data(), 0, 0.25f).ok())
        << "an empty grid must be refused";
}

struct PenaltyCase {
    const char* name;
    float lambda, target;
};
const PenaltyCase kPenalties[] = {{"no penalty", 0.0f, 0.05f},
                                  {"penalty", 0.3f, 0.05f},
                                  {"target below floor", 0.3f, 0.001f},
                                  {"NaN lambda is off", std::numeric_limits<float>::quiet_NaN(), 0.05f}};

TEST_F(NoiseTest, VectorGradientMatchesCentralDifferences) {
    const std::int64_t n = 7, t = 3;
    const float floor = 0.01f;
    Blocks b(n, t, 11);
    std::vector<float> raw = {-3.0f, -1.0f, 0.0f, 0.7f, 2.0f, -25.0f, 21.0f};
    for (const auto& pc : kPenalties) {
        const double lam = pc.lambda > 0 ? pc.lambda : 0.0;
        const double tau = std::max(pc.target, floor);
        auto objective = [&](const std::vector<double>& r) {
            double f = 0;
            for (std::int64_t i = 0; i < n; ++i) {
                const double noise = floor + softplus_d(r[i]);
                f += b.s[i] * noise + lam / (2.0 * n) * std::pow(std::log(noise / tau), 2);
            }
            return f;
        };
        std::vector<float> grad(n);
        ASSERT_TRUE(launch_vector_noise_gradient(ctx, grad.data(), b.inputs(n, t), raw.data(),
                                                 {floor, pc.lambda, pc.target}).ok());
        std::vector<double> r(raw.begin(), raw.end());
        for (std::int64_t i = 0; i < n; ++i) {
            const double ref = central_diff(objective, r, i);
            EXPECT_NEAR(grad[i], ref, 1e-4 * (std::fabs(ref) + 1e-3)) << pc.name << " i=" << i;
        }
    }
}

TEST_F(NoiseTest, GroupedGradientSumsMembersAndPenalisesOncePerGroup) {
    const std::int64_t n = 9, t = 2, groups = 3;
    const float floor = 0.001f;
    Blocks b(n, t, 12);
    // Point 4 has id -1 and point 7 has id 3 (>= G): they belong to no group.
    const std::vector<std::int32_t> ids = {0, 1, 2, 0, -1, 1, 2, 3, 0};
    std::vector<float> raw = {-2.0f, 0.3f, 1.1f};
    for (const auto& pc : kPenalties) {
        const double lam = pc.lambda > 0 ? pc.lambda : 0.0;
        const double tau = std::max(pc.target, floor);
        auto objective = [&](const std::vector<double>& r) {
            double f = 0;
            for (std::int64_t i = 0; i < n; ++i)
                if (ids[i] >= 0 && ids[i] < groups) f += b.s[i] * (floor + softplus_d(r[ids[i]]));
            for (std::int64_t g = 0; g < groups; ++g)
                f += lam / (2.0 * groups) * std::pow(std::log((floor + softplus_d(r[g])) / tau), 2);
            return f;
        };
        std::vector<float> grad(groups);
        ASSERT_TRUE(launch_grouped_noise_gradient(ctx, grad.data(), b.inputs(n, t), raw.data(),
                                                  ids.data(), groups, {floor, pc.lambda, pc.target}).ok());
        std::vector<double> r(raw.begin(), raw.end());
        for (std::int64_t g = 0; g < groups; ++g) {
            const double ref = central_diff(objective, r, g);
            EXPECT_NEAR(grad[g], ref, 1e-4 * (std::fabs(ref) + 1e-3)) << pc.name << " g=" << g;
        }
    }
}

TEST_F(NoiseTest, NoiseFunctionGradientMatchesCentralDifferences) {
    const std::int64_t n = 12, t = 2, dim = 2;
    const float floor = 0.005f;
    Blocks b(n, t, 13);
    std::vector<float> x(n * dim);
    std::mt19937 rng(14);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (auto& v : x) v = u(rng);
    std::vector<float> w = {-1.5f, 0.8f, -0.4f};
    for (const auto& pc : kPenalties) {
        const double lam = pc.lambda > 0 ? pc.lambda : 0.0;
        const double tau = std::max(pc.target, floor);
        auto objective = [&](const std::vector<double>& c) {
            double f = 0;
            for (std::int64_t i = 0; i < n; ++i) {
                const double z = c[0] + c[1] * x[i * dim] + c[2] * x[i * dim + 1];
                const double noise = floor + softplus_d(z);
                f += b.s[i] * noise + lam / (2.0 * n) * std::pow(std::log(noise / tau), 2);
            }
            // L2 pull of the slopes only.
            f += lam / (2.0 * dim) * (c[1] * c[1] + c[2] * c[2]);
            return f;
        };
        std::vector<float> grad(dim + 1);
        ASSERT_TRUE(launch_noise_function_gradient(ctx, grad.data(), b.inputs(n, t), x.data(), w.data(),
                                                   dim, {floor, pc.lambda, pc.target}).ok());
        std::vector<double> c(w.begin(), w.end());
        for (std::int64_t j = 0; j <= dim; ++j) {
            const double ref = central_diff(objective, c, j);
            EXPECT_NEAR(grad[j], ref, 1e-4 * (std::fabs(ref) + 1e-3)) << pc.name << " b=" << j;
        }
    }
}

TEST_F(NoiseTest, AdamStepFollowsBiasCorrectedUpdateAndDropsWildGradients) {
    std::vector<float> raw = {1.0f, -2.0f, 0.5f, 3.0f, 0.0f};
    std::vector<float> m = {0.1f, 0.0f, -0.2f, 0.3f, 0.05f};
    std::vector<float> v = {0.01f, 0.0f, 0.04f, 0.09f, 0.001f};
    const std::vector<float> g = {0.5f, -3.0f, std::numeric_limits<float>::quiet_NaN(), 2e6f, -1e6f};
    const auto raw0 = raw, m0 = m, v0 = v;
    DeviceAdamStep st;
    st.lr = 0.05f;
    st.beta1_power = 0.9f * 0.9f;
    st.beta2_power = 0.999f * 0.999f;
    ASSERT_TRUE(launch_adam_step(ctx, raw.data(), m.data(), v.data(), g.data(), 5, st).ok());
    for (int i = 0; i < 5; ++i) {
        // NaN and |g| > 1e6 count as 0; exactly 1e6 is kept.
        const double gi = (std::isnan(g[i]) || std::fabs(g[i]) > 1e6) ? 0.0 : g[i];
        // 1 - beta is formed in f32: 0.100000024 and 0.0009999871.
        const double b1 = 0.9f, b2 = 0.999f;
        const double mi = b1 * m0[i] + (1 - b1) * gi;
        const double vi = b2 * v0[i] + (1 - b2) * gi * gi;
        const double step = 0.05 * (mi / (1 - double(st.beta1_power))) /
                            (1e-8 + std::sqrt(vi / (1 - double(st.beta2_power))));
        EXPECT_NEAR(m[i], mi, 1e-5 * (1 + std::fabs(mi))) << i;
        EXPECT_NEAR(v[i], vi, 1e-5 * (1 + vi)) << i;
        EXPECT_NEAR(raw[i], raw0[i] - step, 1e-4) << i;
    }
}

TEST_F(NoiseTest, ModelLifecycleRestoresBestState) {
    const std::int64_t n = 5, dim = 1;
    std::vector<float> x = {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f};
    std::vector<float> storage(n, 0.0f);
    NoiseModelSetup setup;
    setup.n = n;
    setup.dim = dim;
    setup.x = x.data();
    setup.penalty = {0.01f, 0.0f, 0.1f};

    auto made = LearnedNoiseModel::create(ctx, false, false, true, setup);
    ASSERT_TRUE(made.ok()) << made.status().message();
    LearnedNoiseModel model = std::move(made).value();
    EXPECT_EQ(model.kind(), NoiseModelKind::input_dependent);
    EXPECT_EQ(model.num_raw(), dim + 1);
    const float r0 = std::log(std::expm1(0.09f));
    ASSERT_TRUE(model.initialise(r0, storage.data()).ok());
    for (float s : storage) EXPECT_NEAR(s, 0.1f, 1e-5f);  // slopes start at 0

    // A gradient step moves the coefficients (each by about lr, so the noise at
    // x = 0 changes); a snapshot before it is the state
    // that restore_best and finish bring back.
    Blocks b(n, 2, 15);
    ASSERT_TRUE(model.snapshot().ok());
    ASSERT_TRUE(ctx.synchronize().ok());
    ASSERT_TRUE(model.gradient_step(b.inputs(n, 2), 0.5f, 1).ok());
    ASSERT_TRUE(model.transform(storage.data()).ok());
    ASSERT_TRUE(ctx.synchronize().ok());
    EXPECT_GT(std::fabs(storage[2] - 0.1f), 1e-3f) << "the step should have moved the noise";
    ASSERT_TRUE(model.restore_best(storage.data()).ok());
    for (float s : storage) EXPECT_NEAR(s, 0.1f, 1e-5f);

    ASSERT_TRUE(model.gradient_step(b.inputs(n, 2), 0.5f, 1).ok());
    auto coeffs = model.finish(storage.data());
    ASSERT_TRUE(coeffs.ok());
    ASSERT_EQ(coeffs->size(), 2u);
    EXPECT_FLOAT_EQ((*coeffs)[0], r0);
    EXPECT_EQ((*coeffs)[1], 0.0f);
    for (float s : storage) EXPECT_NEAR(s, 0.1f, 1e-5f);
}

TEST_F(NoiseTest, InactiveModelWritesNothingAndRejectsMissingDim) {
    std::vector<float> storage(4, -3.0f);
    NoiseModelSetup setup;
    setup.n = 4;
    auto none = LearnedNoiseModel::create(ctx, false, false, false, setup);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->active());
    EXPECT_EQ(none->num_raw(), 4);
    ASSERT_TRUE(none->initialise(0.0f, storage.data()).ok());
    auto coeffs = none->finish(storage.data());
    ASSERT_TRUE(coeffs.ok());
    EXPECT_TRUE(coeffs->empty());
    for (float s : storage) EXPECT_EQ(s, -3.0f);

    const auto buffers = dt::live_buffers();
    setup.dim = 0;
    auto bad = LearnedNoiseModel::create(ctx, false, false, true, setup);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.status().message(), "learned linear noise requires a positive noise_function_dim");
    EXPECT_EQ(dt::live_buffers(), buffers);

    // Grouped noise without group ids (the description's default address 0).
    setup.num_groups = 2;
    auto no_ids = LearnedNoiseModel::create(ctx, false, true, false, setup);
    ASSERT_FALSE(no_ids.ok());
    EXPECT_EQ(no_ids.status().message(), "learned grouped noise requires a noise_group_ptr");
    EXPECT_EQ(dt::live_buffers(), buffers);
}

TEST_F(NoiseTest, AllocationFailureReleasesEveryBuffer) {
    NoiseModelSetup setup;
    setup.n = 8;
    for (int k = 1; k <= 8; ++k) {
        const auto buffers = dt::live_buffers();
        dt::fail_nth(dt::Op::alloc, k);
        auto m = LearnedNoiseModel::create(ctx, true, false, false, setup);
        EXPECT_FALSE(m.ok()) << "allocation " << k;
        EXPECT_EQ(dt::live_buffers(), buffers) << "allocation " << k;
        dt::clear_failures();
    }
}

}  // namespace
}  // namespace norvane::kernels::jit::jit_training
