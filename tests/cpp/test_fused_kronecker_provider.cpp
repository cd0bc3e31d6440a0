// Fused Kronecker provider over the reference front end: both routes (the
// generated Kronecker pair and permute -> data-kernel product -> combine) and
// both noise modes against a dense float64 s (B (x) Kx) + noise, every
// derivative index against dense derivatives, route selection by call counts
// and a failure in the middle of the all-parameter product.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "device/testing.h"
#include "frontend/reference_frontend.h"
#include "kernels/jit/fused_kronecker_provider.h"
#include "reference_rbf.h"
#include "support/dense_reference.h"
#include "support/device_test.h"

namespace norvane::kernels::jit {
namespace {

using testing_support::random_normal;
using testing_support::ReferenceRbf;
namespace dense = testing_support::dense;

constexpr std::int64_t kN = 23, kDim = 2, kT = 3;

struct FusedKroneckerTest : testing_support::DeviceTest {
    std::vector<float> B = {1.2f, 0.3f, -0.2f, 0.3f, 0.9f, 0.1f, -0.2f, 0.1f, 0.7f};
    std::vector<float> task_noise = {0.1f, 0.25f, 0.05f};
    std::vector<float> sample_noise;
    float s = 1.4f;

    FusedKroneckerTest() {
        for (std::int64_t i = 0; i < kN * kT; ++i) sample_noise.push_back(0.02f + 0.01f * float(i % 5));
    }

    device::HostStagingBuffer<float> host(const std::vector<float>& v) {
        auto h = ctx.alloc_host<float>(v.size()).value();
        std::copy(v.begin(), v.end(), h.data());
        return h;
    }
    FusedKroneckerProvider make(ReferenceRbf& rbf, std::int64_t noise_mode) {
        auto p = FusedKroneckerProvider::create(rbf.provider().clone(), ctx, kT, s, host(B),
                                                host(task_noise), noise_mode, host(sample_noise));
        EXPECT_TRUE(p.ok()) << p.status().message();
        return std::move(p).value();
    }
    std::vector<double> noise_of(std::int64_t mode) const {
        std::vector<double> d;
        for (std::int64_t i = 0; i < kN * kT; ++i)
            d.push_back(mode == 1 ? sample_noise[i] : task_noise[i / kN]);
        return d;
    }
};

void expect_close(const std::vector<float>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    double scale = 1.0;
    for (double w : want) scale = std::max(scale, std::fabs(w));
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 2e-5 * scale) << i;
}

TEST_F(FusedKroneckerTest, ForwardProductMatchesDenseOperatorOnBothRoutesAndNoiseModes) {
    struct Case { const char* name; bool kronecker; std::int64_t mode; std::int64_t cols; };
    const Case cases[] = {
        {"generated pair, per-task noise", true, 0, 2},
        {"generated pair announced, per-sample noise (combine route)", true, 1, 3},
        {"permute-combine, per-task noise", false, 0, 1},
        {"permute-combine, per-sample noise", false, 1, 2},
        {"unknown noise mode -> per-task combine", true, 7, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ReferenceRbf rbf(ctx, kN, kDim, {0.8f, 1.3f, 0.9f}, 0.0f, 11, true, {}, 2, k.kronecker);
        auto op = make(rbf, k.mode);
        const auto v = random_normal(static_cast<std::size_t>(kN * kT * k.cols), 5);
        auto dv = upload(v);
        auto out = ctx.alloc<float>(v.size()).value();
        norvane_ref_reset_call_counts(rbf.handle());
        ASSERT_TRUE(op.forward_matvec(out.data(), dv.data(), k.cols).ok());
        const bool fused_route = k.kronecker && k.mode == 0;
        EXPECT_EQ(norvane_ref_call_count(rbf.handle(), "kronecker_forward_matvec"), fused_route ? 1 : 0);
        EXPECT_EQ(norvane_ref_call_count(rbf.handle(), "forward_matvec"), fused_route ? 0 : 1);
        const auto K = dense::icm_covariance(rbf.kernel(rbf.theta()), kN, B, kT, s,
                                             noise_of(k.mode == 1 ? 1 : 0));
        expect_close(download(out.data(), out.size()), dense::matmul(K, v, kN * kT, k.cols));
    }
}

TEST_F(FusedKroneckerTest, EveryDerivativeIndexMatchesDenseDerivativesOnBothRoutes) {
    for (bool kronecker : {false, true}) {
        SCOPED_TRACE(kronecker ? "generated pair" : "permute-combine");
        ReferenceRbf rbf(ctx, kN, kDim, {0.8f, 1.3f, 0.9f}, 0.0f, 11, true, {}, 2, kronecker);
        auto op = make(rbf, 0);
        const std::int64_t P = 3, cols = 2, block = kN * kT * cols;
        ASSERT_EQ(op.num_gradient_params(), P + 1);
        const auto v = random_normal(static_cast<std::size_t>(block), 6);
        auto dv = upload(v);
        std::vector<std::vector<double>> want;
        for (std::int64_t p = 0; p <= P; ++p) {
            const auto dk = p < P ? rbf.kernel_derivative(rbf.theta(), p) : rbf.kernel(rbf.theta());
            want.push_back(dense::matmul(dense::icm_covariance(dk, kN, B, kT, p < P ? s : 1.0, {}),
                                         v, kN * kT, cols));
        }
        auto out = ctx.alloc<float>(static_cast<std::size_t>(block)).value();
        for (std::int64_t p : {0, 1, 2, 3, 6}) {  // any index >= P is the output scale
            SCOPED_TRACE("param " + std::to_string(p));
            ASSERT_TRUE(op.gradient_matvec(out.data(), dv.data(), cols, p, true).ok());
            expect_close(download(out.data(), out.size()), want[std::min<std::int64_t>(p, P)]);
        }
        auto fused = ctx.alloc<float>(static_cast<std::size_t>((P + 1) * block)).value();
        norvane_ref_reset_call_counts(rbf.handle());
        ASSERT_TRUE(op.fused_gradient_matvec(fused.data(), dv.data(), cols).ok());
        EXPECT_EQ(norvane_ref_call_count(rbf.handle(), "kronecker_gradient_matvec"), kronecker ? 1 : 0);
        ASSERT_TRUE(ctx.synchronize().ok());
        for (std::int64_t p = 0; p <= P; ++p) {
            SCOPED_TRACE("fused block " + std::to_string(p));
            expect_close(download(fused.data() + p * block, block), want[p]);
        }
    }
}

TEST_F(FusedKroneckerTest, FailureInsideTheAllParameterProductKeepsEarlierBlocks) {
    ReferenceRbf rbf(ctx, kN, kDim, {0.8f, 1.3f, 0.9f}, 0.0f, 11, true);
    auto op = make(rbf, 0);
    const std::int64_t block = kN * kT;
    const auto v = random_normal(static_cast<std::size_t>(block), 7);
    auto dv = upload(v);
    const std::vector<float> sentinel(static_cast<std::size_t>(4 * block), 123.0f);
    auto out = upload(sentinel);
    NorvaneRoutineError err{};
    ASSERT_EQ(norvane_ref_inject(rbf.handle(), "gradient_matvec", 2, NORVANE_REF_INJECT_FAIL, &err), 0);
    const Status st = op.fused_gradient_matvec(out.data(), dv.data(), 1);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find("injected failure in gradient_matvec (call 2)"), std::string::npos);
    const auto got = download(out.data(), out.size());
    EXPECT_NE(got[0], 123.0f);                       // block 0 written
    for (std::int64_t i = 2 * block; i < 4 * block; ++i) ASSERT_EQ(got[i], 123.0f);  // 2, 3 untouched
}

TEST_F(FusedKroneckerTest, RefusesShortHostBuffersAndEmptyBlocks) {
    ReferenceRbf rbf(ctx, kN, kDim, {0.8f, 1.3f, 0.9f}, 0.0f, 11, true);
    auto short_noise = FusedKroneckerProvider::create(rbf.provider().clone(), ctx, kT, s, host(B),
                                                      host({0.1f}), 0, host(sample_noise));
    ASSERT_FALSE(short_noise.ok());
    EXPECT_NE(short_noise.status().message().find("task noise"), std::string::npos);
    EXPECT_FALSE(FusedKroneckerProvider::create(rbf.provider().clone(), ctx, 0, s, host(B),
                                                host(task_noise), 0, host(sample_noise))
                     .ok());
    auto op = make(rbf, 1);
    auto buf = ctx.alloc<float>(static_cast<std::size_t>(kN * kT)).value();
    EXPECT_FALSE(op.forward_matvec(buf.data(), buf.data(), 0).ok());
    EXPECT_FLOAT_EQ(op.get_noise(), 0.02f);
}

}  // namespace
}  // namespace norvane::kernels::jit
