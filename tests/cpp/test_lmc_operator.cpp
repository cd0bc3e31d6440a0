// LMC covariance operator over two reference RBF latents: forward product
// (with and without the fixed noise), every derivative index and the fused
// product against dense float64 sum_r A_r (x) K_r + noise, with a
// non-symmetric task matrix, plus the refused blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "kernels/jit/jit_lmc.h"
#include "reference_rbf.h"
#include "support/dense_reference.h"
#include "support/device_test.h"

namespace norvane::kernels::jit::jit_lmc {
namespace {

using testing_support::random_normal;
using testing_support::ReferenceRbf;
namespace dense = testing_support::dense;

constexpr std::int64_t kN = 17, kDim = 2, kT = 3, kR = 2;

struct LmcOperatorTest : testing_support::DeviceTest {
    // Latent 1's matrix is not symmetric: rows must mix the input tasks.
    std::vector<float> A = {1.0f, 0.3f, 0.1f, 0.3f, 0.8f, 0.2f, 0.1f, 0.2f, 0.6f,
                            0.5f, -0.4f, 0.0f, 0.2f, 0.7f, 0.3f, 0.1f, 0.0f, 0.9f};
    std::vector<float> noise = {0.1f, 0.2f, 0.05f};
    std::vector<float> fixed;
    // Same seed: both latents see the same points.
    std::optional<ReferenceRbf> rbf0_, rbf1_;
    std::vector<ErasedJITProvider> providers;

    void SetUp() override {
        rbf0_.emplace(ctx, kN, kDim, std::vector<float>{0.9f, 1.4f, 1.1f}, 0.0f, 7, true);
        rbf1_.emplace(ctx, kN, kDim, std::vector<float>{2.0f, 0.6f, 0.7f}, 0.0f, 7, true);
        providers = {rbf0_->provider(), rbf1_->provider()};
    }
    void TearDown() override {
        providers.clear();
        rbf0_.reset();
        rbf1_.reset();
        DeviceTest::TearDown();
    }

    LmcOperatorTest() {
        for (std::int64_t i = 0; i < kN * kT; ++i) fixed.push_back(0.01f * float(1 + i % 4));
    }
    JITLMCGradientAdapter make(bool use_fixed, std::int64_t max_cols) {
        auto op = JITLMCGradientAdapter::create(ctx, providers.data(), kR, kT, kN, A.data(),
                                                noise.data(), fixed.data(), use_fixed, max_cols);
        EXPECT_TRUE(op.ok()) << op.status().message();
        return std::move(op).value();
    }
    std::vector<float> task_matrix(std::int64_t r) const {
        return {A.begin() + r * kT * kT, A.begin() + (r + 1) * kT * kT};
    }
    dense::Matrix covariance(bool use_fixed) const {
        const std::int64_t N = kN * kT;
        dense::Matrix k(static_cast<std::size_t>(N * N), 0.0);
        const ReferenceRbf* rbf[] = {&*rbf0_, &*rbf1_};
        for (std::int64_t r = 0; r < kR; ++r) {
            const auto kr = dense::icm_covariance(rbf[r]->kernel(rbf[r]->theta()), kN, task_matrix(r),
                                                  kT, 1.0, {});
            for (std::size_t i = 0; i < k.size(); ++i) k[i] += kr[i];
        }
        for (std::int64_t i = 0; i < N; ++i)
            k[i * N + i] += noise[i / kN] + (use_fixed ? fixed[i] : 0.0f);
        return k;
    }
    // A_r (x) dK_r/dtheta_l.
    dense::Matrix derivative(std::int64_t r, std::int64_t l) const {
        const ReferenceRbf& rbf = r == 0 ? *rbf0_ : *rbf1_;
        return dense::icm_covariance(rbf.kernel_derivative(rbf.theta(), l), kN, task_matrix(r), kT,
                                     1.0, {});
    }
};

void expect_close(const std::vector<float>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    double scale = 1.0;
    for (double w : want) scale = std::max(scale, std::fabs(w));
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 2e-5 * scale) << i;
}

TEST_F(LmcOperatorTest, ForwardProductMatchesDenseOperator) {
    const std::int64_t N = kN * kT;
    for (bool use_fixed : {false, true}) {
        SCOPED_TRACE(use_fixed ? "with fixed noise" : "task noise only");
        auto op = make(use_fixed, 3);
        const auto v = random_normal(static_cast<std::size_t>(N * 3), 3);
        auto dv = upload(v);
        auto out = ctx.alloc<float>(v.size()).value();
        ASSERT_TRUE(op.forward_matvec(out.data(), dv.data(), 3).ok());
        expect_close(download(out.data(), v.size()), dense::matmul(covariance(use_fixed), v, N, 3));
    }
}

TEST_F(LmcOperatorTest, EveryGradientIndexAndTheFusedProductMatchDenseDerivatives) {
    const std::int64_t N = kN * kT, cols = 2, P = 2 * (kDim + 1);
    auto op = make(true, cols);
    ASSERT_EQ(op.num_gradient_params(), P);
    ASSERT_TRUE(op.supports_fused_gradient());
    const auto v = random_normal(static_cast<std::size_t>(N * cols), 4);
    auto dv = upload(v);
    auto out = ctx.alloc<float>(v.size()).value();
    auto fused = ctx.alloc<float>(static_cast<std::size_t>(P * N * cols)).value();
    ASSERT_TRUE(op.fused_gradient_matvec(fused.data(), dv.data(), cols).ok());
    const auto fused_host = download(fused.data(), static_cast<std::size_t>(P * N * cols));
    for (std::int64_t g = 0; g < P; ++g) {
        SCOPED_TRACE(g);
        const auto want = dense::matmul(derivative(g / (kDim + 1), g % (kDim + 1)), v, N, cols);
        // accumulate = true must still overwrite.
        ASSERT_TRUE(op.gradient_matvec(out.data(), dv.data(), cols, g, true).ok());
        expect_close(download(out.data(), v.size()), want);
        expect_close({fused_host.begin() + g * N * cols, fused_host.begin() + (g + 1) * N * cols},
                     want);
    }
}

TEST_F(LmcOperatorTest, RefusesBlocksItCannotServe) {
    auto op = make(false, 2);
    const std::int64_t N = kN * kT;
    auto dv = upload(std::vector<float>(static_cast<std::size_t>(N * 3), 1.0f));
    auto out = ctx.alloc<float>(static_cast<std::size_t>(6 * N * 3)).value();
    struct Case { const char* name; Status st; };
    const Case cases[] = {
        {"forward, 0 columns (empty grid)", op.forward_matvec(out.data(), dv.data(), 0)},
        {"forward, wider than the workspace", op.forward_matvec(out.data(), dv.data(), 3)},
        {"gradient, wider than the workspace", op.gradient_matvec(out.data(), dv.data(), 3, 0, false)},
        {"gradient, index past the last parameter", op.gradient_matvec(out.data(), dv.data(), 1, 6, false)},
        {"gradient, negative index", op.gradient_matvec(out.data(), dv.data(), 1, -1, false)},
        {"fused, 0 columns", op.fused_gradient_matvec(out.data(), dv.data(), 0)},
    };
    for (const Case& c : cases) EXPECT_FALSE(c.st.ok()) << c.name;
    ReferenceRbf other(ctx, kN + 1, kDim, {1.0f, 1.0f, 1.0f}, 0.0f, 7, true);
    providers[1] = other.provider();
    EXPECT_FALSE(JITLMCGradientAdapter::create(ctx, providers.data(), kR, kT, kN, A.data(),
                                               noise.data(), nullptr, false, 1).ok());
    providers.clear();
}

}  // namespace
}  // namespace norvane::kernels::jit::jit_lmc
