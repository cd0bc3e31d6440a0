// Categorical correlation kernels, their parameter layout and the categorical
// state, against a float64 reference written here from the kernel definitions
// and central finite differences of it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "kernels/categorical_kernel.h"
#include "kernels/categorical_state.h"
#include "kernels/jit/jit_categorical_params.h"
#include "support/device_test.h"

namespace norvane::kernels {
namespace {

namespace ck = categorical_kernel;
namespace cp = jit::jit_categorical_params;

constexpr double kS = 13.815510557964274;  // ln 1e6

// C of one variable in float64, straight from the definitions.
std::vector<double> reference_matrix(const std::vector<double>& p, std::int64_t L,
                                     std::int64_t type) {
    const std::int64_t na = L * (L - 1) / 2;
    std::vector<double> F(L * L, 0.0);
    if (type >= 2) {
        F[0] = 1.0;
        for (std::int64_t a = 1; a < L; ++a)
            for (std::int64_t k = 0; k <= a; ++k) {
                double v = k < a ? std::cos(p[a * (a - 1) / 2 + k]) : 1.0;
                for (std::int64_t q = 0; q < k; ++q) v *= std::sin(p[a * (a - 1) / 2 + q]);
                F[a * L + k] = v;
            }
    }
    auto G = [&](std::int64_t a, std::int64_t b) {
        double g = 0.0;
        for (std::int64_t m = 0; m < L; ++m) g += F[a * L + m] * F[b * L + m];
        return g;
    };
    std::vector<double> C(L * L);
    for (std::int64_t a = 0; a < L; ++a)
        for (std::int64_t b = 0; b < L; ++b) {
            double v = 1.0;
            if (type == 3) v = G(a, b);
            else if (a != b) {
                if (type == 0) v = std::exp(-p[0]);
                if (type == 1) v = std::exp(-(p[a] + p[b]));
                if (type == 2) v = std::exp(-kS * (1.0 - G(a, b)));
                if (type == 4) v = std::exp(-(p[na + a] + p[na + b]) + kS * (G(a, b) - 1.0));
            }
            C[a * L + b] = v;
        }
    return C;
}

struct KernelCase {
    const char* name;
    std::int64_t type;
    std::int64_t levels;
    std::vector<double> params;
};

std::vector<KernelCase> kernel_cases() {
    const double pi = std::numbers::pi;
    return {
        {"gd L=1", 0, 1, {0.7}},
        {"gd L=3", 0, 3, {0.4}},
        {"gd theta=0", 0, 3, {0.0}},
        {"cr L=1", 1, 1, {0.3}},
        {"cr L=4", 1, 4, {0.1, 0.5, 1.2, 0.05}},
        {"ehh L=2", 2, 2, {0.4}},
        {"ehh L=4", 2, 4, {0.3, 1.1, 2.0, 0.7, 1.5, 2.6}},
        {"ehh angles pi/2", 2, 3, {pi / 2, pi / 2, pi / 2}},
        {"hh L=3", 3, 3, {0.5, 1.3, 2.2}},
        {"hh L=4", 3, 4, {0.2, 2.9, 0.8, 1.7, 0.4, 2.4}},
        {"hh angle 0", 3, 3, {0.0, 0.0, 1.0}},
        {"hh angle pi", 3, 3, {1.0, double(float(pi)), 0.6}},
        {"fe L=1", 4, 1, {0.2}},
        {"fe L=3", 4, 3, {0.9, 1.4, 2.1, 0.05, 0.2, 0.4}},
    };
}

std::vector<float> as_float(const std::vector<double>& v) { return {v.begin(), v.end()}; }

TEST(CategoricalKernel, MatrixMatchesFloat64Reference) {
    for (const KernelCase& c : kernel_cases()) {
        SCOPED_TRACE(c.name);
        const std::int64_t L = c.levels;
        const std::vector<float> p = as_float(c.params);
        std::vector<float> out(L * L, -7.0f), scratch(2 * L * L);
        ck::compute_correlation_matrix(out.data(), p.data(), L, c.type, scratch.data());
        const std::vector<double> ref = reference_matrix(std::vector<double>(p.begin(), p.end()), L, c.type);
        for (std::int64_t e = 0; e < L * L; ++e)
            EXPECT_NEAR(out[e], ref[e], 2e-6 + 2e-5 * std::fabs(ref[e])) << "entry " << e;
    }
}

TEST(CategoricalKernel, GradientMatchesCentralDifferences) {
    const double h = 1e-6;
    for (const KernelCase& c : kernel_cases()) {
        const std::int64_t L = c.levels;
        const std::vector<float> p = as_float(c.params);
        const std::vector<double> pd(p.begin(), p.end());
        std::vector<float> corr(L * L), grad(L * L), scratch(2 * L * L);
        ck::compute_correlation_matrix(corr.data(), p.data(), L, c.type, scratch.data());
        const std::int64_t count = ck::param_count(L, c.type);
        ASSERT_EQ(count, static_cast<std::int64_t>(c.params.size())) << c.name;
        for (std::int64_t j = 0; j < count; ++j) {
            SCOPED_TRACE(std::string(c.name) + " parameter " + std::to_string(j));
            ck::compute_correlation_gradient(grad.data(), p.data(), corr.data(), L, c.type, j,
                                             scratch.data());
            std::vector<double> up = pd, down = pd;
            up[j] += h;
            down[j] -= h;
            const auto cu = reference_matrix(up, L, c.type), cd = reference_matrix(down, L, c.type);
            for (std::int64_t e = 0; e < L * L; ++e) {
                const double fd = (cu[e] - cd[e]) / (2 * h);
                EXPECT_NEAR(grad[e], fd, 1e-4 + 1e-4 * std::fabs(fd)) << "entry " << e;
            }
        }
    }
}

TEST(CategoricalKernel, EdgeValues) {
    std::vector<float> out(9, 5.0f), scratch(18, 3.0f);
    const float half_pi[] = {1.5707964f, 1.5707964f, 1.5707964f};
    ck::compute_correlation_matrix(out.data(), half_pi, 3, ck::kHh, scratch.data());
    for (int e = 0; e < 9; ++e) EXPECT_NEAR(out[e], e % 4 == 0 ? 1.0f : 0.0f, 1e-7f);
    ck::compute_correlation_matrix(out.data(), half_pi, 3, ck::kEhh, scratch.data());
    EXPECT_NEAR(out[1], 1.0e-6f, 1e-9f);

    // A NaN parameter clamps to the largest exponential instead of NaN.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    ck::compute_correlation_matrix(out.data(), &nan, 2, ck::kGd, scratch.data());
    EXPECT_FLOAT_EQ(out[1], std::exp(88.37627f));

    // No kernel, or no levels: output and scratch untouched.
    for (std::int64_t type : {std::int64_t{5}, std::int64_t{-1}}) {
        std::vector<float> o(4, 5.0f), s(8, 3.0f);
        const float p[] = {0.1f, 0.2f};
        ck::compute_correlation_matrix(o.data(), p, 2, type, s.data());
        ck::compute_correlation_gradient(o.data(), p, o.data(), 2, type, 0, s.data());
        EXPECT_EQ(o, std::vector<float>(4, 5.0f));
        EXPECT_EQ(s, std::vector<float>(8, 3.0f));
        EXPECT_EQ(ck::param_count(3, type), 0);
    }
    std::vector<float> s(8, 3.0f);
    ck::compute_correlation_matrix(out.data(), half_pi, 0, ck::kHh, s.data());
    EXPECT_EQ(s, std::vector<float>(8, 3.0f));
}

TEST(CategoricalKernel, OneLevelMatrixIsExactlyOneForEveryType) {
    // One level: the matrix depends on no parameter. Whatever the run holds
    // (huge, NaN), the single entry is 1 exactly, never a rounding of it.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float runs[][1] = {{0.3f}, {-40.0f}, {1e30f}, {nan}};
    for (std::int64_t type = ck::kGd; type <= ck::kFe; ++type)
        for (const auto& run : runs) {
            SCOPED_TRACE("type " + std::to_string(type) + ", parameter " + std::to_string(run[0]));
            float out = 5.0f;
            std::vector<float> scratch(2, 3.0f);
            ck::compute_correlation_matrix(&out, run, 1, type, scratch.data());
            EXPECT_EQ(out, 1.0f);
            // Its derivative with respect to a parameter the variable owns is 0.
            if (ck::param_count(1, type) > 0) {
                float d = 5.0f;
                ck::compute_correlation_gradient(&d, run, &out, 1, type, 0, scratch.data());
                EXPECT_EQ(d, 0.0f);
            }
        }
}

TEST(CategoricalParams, TransformsAndLocalInfo) {
    auto ctx = device::GpuContext::create().value();
    auto state = CategoricalCorrelationState::create(ctx, {2, 3}, {0, 1}, 4).value();
    const auto info0 = cp::_cat_param_local_info(state, 0);
    EXPECT_EQ(info0.kernel_type, 0);
    EXPECT_EQ(info0.levels, 2);
    for (std::int64_t i = 1; i <= 3; ++i) {
        const auto info = cp::_cat_param_local_info(state, i);
        EXPECT_EQ(info.kernel_type, 1);
        EXPECT_EQ(info.levels, 3);
        EXPECT_EQ(info.local_index, i - 1);
    }
    const auto past = cp::_cat_param_local_info(state, 4);
    EXPECT_EQ(past.kernel_type, 2);
    EXPECT_EQ(past.levels, 0);

    auto fe = CategoricalCorrelationState::create(ctx, {3}, {4}, 4).value();
    const float pi = 3.1415927f;
    struct Row { const char* name; float raw; float angle; float positive; };
    const Row rows[] = {
        {"0", 0.0f, pi / 2, std::log(2.0f)},
        {"20 takes the middle branch", 20.0f, (1.0f / (1.0f + std::exp(-20.0f))) * pi,
         std::log(1.0f + std::exp(20.0f))},
        {"20.5", 20.5f, pi, 20.5f},
        {"-25", -25.0f, std::exp(-25.0f) * pi, std::exp(-25.0f)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<float> raw(6, r.raw);
        EXPECT_FLOAT_EQ(cp::constrained_cat_param(fe, raw, 0), r.angle);    // angle
        EXPECT_FLOAT_EQ(cp::constrained_cat_param(fe, raw, 3), r.positive); // per-level value
    }
    // Chain factors against central differences of the transforms.
    for (float x : {-3.0f, -0.5f, 0.0f, 1.7f}) {
        for (std::int64_t i : {std::int64_t{1}, std::int64_t{4}}) {
            const double hstep = 1e-3;
            std::vector<float> up(6, x + float(hstep)), down(6, x - float(hstep)), at(6, x);
            const double fd = (double(cp::constrained_cat_param(fe, up, i)) -
                               cp::constrained_cat_param(fe, down, i)) / (2 * hstep);
            EXPECT_NEAR(cp::cat_chain_derivative_for_param(fe, at, i), fd, 2e-3) << x;
        }
    }
    EXPECT_FLOAT_EQ(cp::cat_chain_derivative_for_param(fe, std::vector<float>(6, 25.0f), 0), 0.0f);
    EXPECT_FLOAT_EQ(cp::cat_chain_derivative_for_param(fe, std::vector<float>(6, 25.0f), 3), 1.0f);
}

struct CategoricalState : testing_support::DeviceTest {
    std::vector<std::int32_t> download_i32(const std::int32_t* src, std::size_t count) {
        auto host = ctx.alloc_host<std::int32_t>(count).value();
        EXPECT_TRUE(ctx.copy_to_host(host.data(), src, count).ok());
        EXPECT_TRUE(ctx.synchronize().ok());
        return std::vector<std::int32_t>(host.data(), host.data() + count);
    }
};

TEST_F(CategoricalState, LayoutAndGradientBlocks) {
    // levels [3, 2], types gd and cr.
    auto state = CategoricalCorrelationState::create(ctx, {3, 2}, {0, 1}, 5).value();
    EXPECT_EQ(state.param_offsets, (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(state.total_cat_params, 3);
    EXPECT_EQ(state.matrix_offsets, (std::vector<std::int64_t>{0, 9}));
    EXPECT_EQ(state.total_matrix_size, 13);
    EXPECT_EQ(state.scratch_host.size(), 18u);
    EXPECT_EQ(download_i32(state.offsets_device.data(), 2), (std::vector<std::int32_t>{0, 9}));
    EXPECT_EQ(download_i32(state.levels_device.data(), 2), (std::vector<std::int32_t>{3, 2}));

    const float p[] = {0.4f, 0.3f, 0.9f};
    ASSERT_TRUE(state.update_correlation_matrices(p).ok());
    const std::vector<float> corr = download(state.corr_device.data(), 13);
    EXPECT_FLOAT_EQ(corr[1], std::exp(-0.4f));
    EXPECT_FLOAT_EQ(corr[9 + 1], std::exp(-1.2f));
    EXPECT_FLOAT_EQ(corr[9 + 3], 1.0f);

    std::vector<float> blocks(3 * 13);
    state.compute_all_gradient_correlations(blocks.data(), p);
    // Block 0: d gd, then the cr matrix as it is.
    EXPECT_FLOAT_EQ(blocks[0], 0.0f);
    EXPECT_FLOAT_EQ(blocks[1], -std::exp(-0.4f));
    for (int e = 9; e < 13; ++e) EXPECT_FLOAT_EQ(blocks[e], corr[e]);
    // Blocks 1 and 2: the gd matrix as it is, then d cr / d t_j.
    for (int h = 1; h <= 2; ++h) {
        const float* b = blocks.data() + h * 13;
        for (int e = 0; e < 9; ++e) EXPECT_FLOAT_EQ(b[e], corr[e]);
        EXPECT_FLOAT_EQ(b[9], 0.0f);
        EXPECT_FLOAT_EQ(b[9 + 1], -std::exp(-1.2f));
        EXPECT_FLOAT_EQ(b[9 + 2], -std::exp(-1.2f));
        EXPECT_FLOAT_EQ(b[12], 0.0f);
    }
}

TEST_F(CategoricalState, MatricesStartAsIdentitiesOnHostAndDevice) {
    // Before any update every matrix is defined: the identity of its size,
    // so that a one-level variable ("ehh" and "hh" own no parameter, and a
    // caller may never refresh them) already has its exact [[1]].
    auto state = CategoricalCorrelationState::create(ctx, {1, 3, 1}, {2, 1, 3}, 4).value();
    EXPECT_EQ(state.total_cat_params, 3);
    ASSERT_EQ(state.total_matrix_size, 11);
    const std::vector<float> expected = {1, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1};
    EXPECT_EQ(std::vector<float>(state.corr_host.data(), state.corr_host.data() + 11), expected);
    EXPECT_EQ(download(state.corr_device.data(), 11), expected);
}

TEST_F(CategoricalState, RefusesBadLayoutsAndReleasesOnFailure) {
    EXPECT_FALSE(CategoricalCorrelationState::create(ctx, {3, 0}, {0, 0}, 4).ok());
    EXPECT_FALSE(CategoricalCorrelationState::create(ctx, {3, -2}, {0, 0}, 4).ok());
    EXPECT_FALSE(CategoricalCorrelationState::create(ctx, {3, 2}, {0}, 4).ok());
    EXPECT_FALSE(CategoricalCorrelationState::create(ctx, {std::int64_t{1} << 40}, {0}, 4).ok());
    // Every allocation of the constructor in turn fails; nothing is left behind.
    for (int k = 1; k <= 8; ++k) {
        device::testing::fail_nth(device::testing::Op::alloc, k);
        (void)CategoricalCorrelationState::create(ctx, {3, 2}, {2, 4}, 6);
        device::testing::clear_failures();
    }
    auto empty = CategoricalCorrelationState::create(ctx, {}, {}, 6).value();
    EXPECT_EQ(empty.total_cat_params, 0);
    EXPECT_TRUE(empty.update_correlation_matrices(nullptr).ok());
}

}  // namespace
}  // namespace norvane::kernels
