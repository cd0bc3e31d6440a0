// The mixed data-kernel view and the Kronecker direct provider over the
// reference front end's mixed routines, against dense float64
// s (B (x) (K_cont o prod_v C_v)) + noise: forward products, every derivative
// index, the diagonal, in-place updates and the categorical derivative
// operator (against central differences of the dense operator).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "frontend/reference_frontend.h"
#include "kernels/bbmm_engine.h"
#include "kernels/categorical_state.h"
#include "kernels/pivoted_cholesky.h"
#include "kernels/jit/jit_multi_output_mixed.h"
#include "kernels/jit/mixed_kronecker_view.h"
#include "kernels/kronecker_direct_provider.h"
#include "reference_rbf_provider.h"
#include "support/dense_reference.h"
#include "support/device_test.h"

namespace norvane::kernels::jit {
namespace {

namespace dense = testing_support::dense;
using kronecker_direct_provider::KroneckerDirectProvider;
using MixedKronecker = KroneckerDirectProvider<MixedKroneckerBaseProviderView>;

constexpr std::int64_t kN = 19, kT = 3, kP = 2;
const std::vector<std::int64_t> kLevels{3, 2};
const std::vector<std::int64_t> kTypes{1, 1};                 // "cr", "cr": one value per level
const std::vector<float> kCat{0.3f, 0.6f, 0.2f, 0.5f, 0.4f};  // constrained
const std::vector<float> kTheta{0.8f, 1.1f};                  // lengthscale, outputscale

struct MixedKroneckerTest : testing_support::DeviceTest {
    std::vector<float> x;
    std::vector<std::int32_t> codes;  // variable-major
    std::int64_t handle = 0;
    std::optional<CategoricalCorrelationState> state;
    std::vector<float> B = {1.2f, 0.3f, -0.2f, 0.3f, 0.9f, 0.1f, -0.2f, 0.1f, 0.7f};
    std::vector<float> noise = {0.1f, 0.25f, 0.05f};
    float s = 1.4f;

    void SetUp() override {
        std::mt19937 gen(5);
        std::uniform_real_distribution<float> u(0.0f, 3.0f);
        for (std::int64_t i = 0; i < kN; ++i) x.push_back(u(gen));
        for (std::int64_t v = 0; v < 2; ++v)
            for (std::int64_t i = 0; i < kN; ++i)
                codes.push_back(static_cast<std::int32_t>((i * (v + 2)) % kLevels[v]));
        NorvaneRoutineError err{};
        ASSERT_EQ(
            norvane_ref_create(&handle, x.data(), kN, 1, NORVANE_REF_RBF_ISOTROPIC,
                               NORVANE_REF_MATRIX_FREE, 0, kTheta.data(), kP, 0.0f, nullptr, &err),
            0);
        state.emplace(CategoricalCorrelationState::create(ctx, kLevels, kTypes, kN).value());
        auto staged = ctx.alloc_host<std::int32_t>(codes.size()).value();
        std::copy(codes.begin(), codes.end(), staged.data());
        ASSERT_TRUE(state->upload_categorical_data(staged).ok());
        ASSERT_TRUE(state->update_correlation_matrices(kCat.data()).ok());
    }
    void TearDown() override {
        state.reset();
        norvane_ref_destroy(handle);
        DeviceTest::TearDown();
    }

    MixedKroneckerBaseProviderView view() {
        auto parts = testing_support::reference_parts(handle, kN, kP);
        parts.mixed_forward_matvec = norvane_ref_mixed_forward_matvec;
        parts.mixed_fused_gradient_matvec = norvane_ref_mixed_fused_gradient_matvec;
        parts.mixed_cross_matvec = norvane_ref_mixed_cross_matvec;
        parts.mixed_extract_diagonal = norvane_ref_mixed_extract_diagonal;
        parts.mixed_materialize = norvane_ref_mixed_materialize;
        auto provider = ErasedJITProvider::create(ctx, parts);
        EXPECT_TRUE(provider.ok()) << provider.status().message();
        auto v = MixedKroneckerBaseProviderView::create(std::move(provider).value(), *state);
        EXPECT_TRUE(v.ok()) << v.status().message();
        return std::move(v).value();
    }
    device::HostStagingBuffer<float> host(const std::vector<float>& v) {
        auto h = ctx.alloc_host<float>(v.size()).value();
        std::copy(v.begin(), v.end(), h.data());
        return h;
    }
    MixedKronecker op() {
        auto p = MixedKronecker::create(view(), ctx, kT, s, host(B), host(noise));
        EXPECT_TRUE(p.ok()) << p.status().message();
        return std::move(p).value();
    }

    // Dense Kx (or dKx/dtheta_p for p >= 0) in float64 for constrained
    // categorical values `cat`: k_rbf(x_i, x_j) prod_v C_v[c_v(i), c_v(j)].
    dense::Matrix kx(const std::vector<double>& cat, std::int64_t p = -1) const {
        auto cr = [&](std::int64_t v, int a, int b) {
            const std::int64_t o = v == 0 ? 0 : 3;
            return a == b ? 1.0 : std::exp(-(cat[o + a] + cat[o + b]));
        };
        dense::Matrix k(kN * kN);
        const double l = kTheta[0], os = kTheta[1];
        for (std::int64_t i = 0; i < kN; ++i)
            for (std::int64_t j = 0; j < kN; ++j) {
                const double d2 = (double(x[i]) - x[j]) * (double(x[i]) - x[j]);
                double e = std::exp(-0.5 * d2 / (l * l));
                double rbf = os * e;
                if (p == 0) rbf = os * e * d2 / (l * l * l);
                if (p == 1) rbf = e;
                k[i * kN + j] =
                    rbf * cr(0, codes[i], codes[j]) * cr(1, codes[kN + i], codes[kN + j]);
            }
        return k;
    }
    std::vector<double> task_noise() const {
        std::vector<double> d;
        for (std::int64_t i = 0; i < kN * kT; ++i) d.push_back(noise[i / kN]);
        return d;
    }
    std::vector<double> cat() const { return {kCat.begin(), kCat.end()}; }
};

void expect_close(const std::vector<float>& got, const std::vector<double>& want,
                  double rel = 2e-5) {
    ASSERT_EQ(got.size(), want.size());
    double scale = 1.0;
    for (double w : want) scale = std::max(scale, std::fabs(w));
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], rel * scale) << i;
}

std::vector<float> normals(std::size_t count, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> d;
    std::vector<float> v(count);
    for (auto& e : v) e = d(gen);
    return v;
}

TEST_F(MixedKroneckerTest, ViewProductsMatchDenseKernelAndItsDerivatives) {
    auto v = view();
    for (std::int64_t cols : {1, 3}) {
        SCOPED_TRACE("cols " + std::to_string(cols));
        const auto in = normals(static_cast<std::size_t>(kN * cols), 3);
        auto din = upload(in);
        auto out = ctx.alloc<float>(in.size()).value();
        ASSERT_TRUE(v.forward_matvec(out.data(), din.data(), cols).ok());
        expect_close(download(out.data(), in.size()), dense::matmul(kx(cat()), in, kN, cols));
        for (std::int64_t p : {std::int64_t{0}, kP - 1}) {  // first and last block
            SCOPED_TRACE("param " + std::to_string(p));
            ASSERT_TRUE(v.gradient_matvec(out.data(), din.data(), cols, p, false).ok());
            expect_close(download(out.data(), in.size()),
                         dense::matmul(kx(cat(), p), in, kN, cols));
        }
        // The generated code's noise enters the forward product.
        norvane_ref_update_noise(handle, 0.3f);
        ASSERT_TRUE(v.forward_matvec(out.data(), din.data(), cols).ok());
        auto want = dense::matmul(kx(cat()), in, kN, cols);
        for (std::size_t i = 0; i < want.size(); ++i) want[i] += 0.3 * in[i];
        expect_close(download(out.data(), in.size()), want);
        norvane_ref_update_noise(handle, 0.0f);
    }
    // New correlation matrices reach the next product without a call on the view.
    std::vector<float> moved = kCat;
    moved[1] = 1.5f;
    ASSERT_TRUE(state->update_correlation_matrices(moved.data()).ok());
    const auto in = normals(kN, 4);
    auto din = upload(in);
    auto out = ctx.alloc<float>(kN).value();
    ASSERT_TRUE(v.forward_matvec(out.data(), din.data(), 1).ok());
    expect_close(download(out.data(), kN), dense::matmul(kx({moved.begin(), moved.end()}), in, kN));
}

TEST_F(MixedKroneckerTest, ViewRefusesAGradientIndexOutsideTheParameters) {
    auto v = view();
    auto din = upload(normals(kN, 1));
    auto out = ctx.alloc<float>(kN).value();
    for (std::int64_t p : {std::int64_t{-1}, kP, kP + 4}) {
        const Status st = v.gradient_matvec(out.data(), din.data(), 1, p, true);
        ASSERT_FALSE(st.ok());
        EXPECT_NE(st.message().find("outside [0, 2)"), std::string::npos) << st.message();
    }
}

TEST_F(MixedKroneckerTest, DirectProviderMatchesDenseOperatorAtEveryDerivativeIndex) {
    auto k = op();
    ASSERT_EQ(k.n(), kN * kT);
    ASSERT_EQ(k.num_gradient_params(), kP + 1);
    const std::int64_t cols = 2, block = kN * kT * cols;
    const auto in = normals(static_cast<std::size_t>(block), 7);
    auto din = upload(in);
    auto out = ctx.alloc<float>(static_cast<std::size_t>(block)).value();
    ASSERT_TRUE(k.forward_matvec(out.data(), din.data(), cols).ok());
    expect_close(download(out.data(), block),
                 dense::matmul(dense::icm_covariance(kx(cat()), kN, B, kT, s, task_noise()), in,
                               kN * kT, cols));
    for (std::int64_t p : {0, 1, 2, 7}) {  // every index >= P is the output scale
        SCOPED_TRACE("param " + std::to_string(p));
        ASSERT_TRUE(k.gradient_matvec(out.data(), din.data(), cols, p, true).ok());
        const auto dk =
            dense::icm_covariance(kx(cat(), p < kP ? p : -1), kN, B, kT, p < kP ? s : 1.0, {});
        expect_close(download(out.data(), block), dense::matmul(dk, in, kN * kT, cols));
    }
    EXPECT_FLOAT_EQ(k.get_noise(), 0.05f);
    EXPECT_FLOAT_EQ(k.get_diagonal_value(), s * 1.2f);
}

TEST_F(MixedKroneckerTest, DirectProviderDiagonalAndInPlaceUpdates) {
    auto k = op();
    const std::vector<float> B2 = {0.5f, 0.1f, 0.0f, 0.1f, 2.0f, 0.2f, 0.0f, 0.2f, 0.4f};
    const std::vector<float> noise2 = {0.3f, 0.1f, 0.2f};
    ASSERT_TRUE(k.update_B(host(B2)).ok());
    ASSERT_TRUE(k.update_noise(host(noise2)).ok());
    k.set_outputscale(0.7f);
    EXPECT_FLOAT_EQ(k.get_noise(), 0.1f);
    EXPECT_FLOAT_EQ(k.get_diagonal_value(), 0.7f * 2.0f);

    auto diag = ctx.alloc<float>(kN * kT).value();
    ASSERT_TRUE(k.extract_diagonal(diag.data()).ok());
    ASSERT_TRUE(ctx.synchronize().ok());
    const auto d = download(diag.data(), kN * kT);
    for (std::int64_t i = 0; i < kN * kT; ++i) EXPECT_FLOAT_EQ(d[i], 0.7f * B2[(i / kN) * 4]) << i;

    const auto in = normals(kN * kT, 8);
    auto din = upload(in);
    auto out = ctx.alloc<float>(kN * kT).value();
    ASSERT_TRUE(k.forward_matvec(out.data(), din.data(), 1).ok());
    std::vector<double> nd;
    for (std::int64_t i = 0; i < kN * kT; ++i) nd.push_back(noise2[i / kN]);
    expect_close(download(out.data(), kN * kT),
                 dense::matmul(dense::icm_covariance(kx(cat()), kN, B2, kT, 0.7, nd), in, kN * kT));

    // With no task noise the forward product is s times the output-scale derivative.
    ASSERT_TRUE(k.update_noise(host({0.0f, 0.0f, 0.0f})).ok());
    auto grad = ctx.alloc<float>(kN * kT).value();
    ASSERT_TRUE(k.forward_matvec(out.data(), din.data(), 1).ok());
    ASSERT_TRUE(k.gradient_matvec(grad.data(), din.data(), 1, kP, true).ok());
    const auto f = download(out.data(), kN * kT), g = download(grad.data(), kN * kT);
    for (std::int64_t i = 0; i < kN * kT; ++i)
        EXPECT_NEAR(f[i], 0.7f * g[i], 1e-5f * (1 + std::fabs(f[i])));
}

TEST_F(MixedKroneckerTest, CategoricalDerivativeOperatorMatchesDenseDifferences) {
    auto k = op();
    const std::int64_t C = state->total_cat_params, S = state->total_matrix_size;
    ASSERT_EQ(C, 5);
    auto blocks_host = ctx.alloc_host<float>(static_cast<std::size_t>(C * S)).value();
    state->compute_all_gradient_correlations(blocks_host.data(), kCat.data());
    auto blocks = ctx.alloc<float>(static_cast<std::size_t>(C * S)).value();
    ASSERT_TRUE(ctx.copy_to_device(blocks.data(), blocks_host.data(), C * S).ok());
    const std::int64_t cols = 2, block = kN * kT * cols;  // T > 1 and M > 1: a real reordering
    const auto in = normals(static_cast<std::size_t>(block), 9);
    auto din = upload(in);
    auto out = ctx.alloc<float>(block).value();
    auto kx_v = ctx.alloc<float>(block).value();
    auto work = ctx.alloc<float>(block).value();
    auto zero = ctx.alloc_zeroed<float>(kT).value();
    for (std::int64_t p = 0; p < C; ++p) {
        SCOPED_TRACE("categorical parameter " + std::to_string(p));
        ASSERT_TRUE(jit_multi_output_mixed::_apply_cat_gradient_kronecker(
                        k.base(), out.data(), kx_v.data(), work.data(), din.data(),
                        k.task_matrix_device(), zero.data(), kN, kT, cols, s, blocks.data() + p * S)
                        .ok());
        auto up = cat(), down = cat();
        up[p] += 1e-6;
        down[p] -= 1e-6;
        const auto plus = dense::icm_covariance(kx(up), kN, B, kT, s, {});
        const auto minus = dense::icm_covariance(kx(down), kN, B, kT, s, {});
        dense::Matrix d(plus.size());
        for (std::size_t e = 0; e < d.size(); ++e) d[e] = (plus[e] - minus[e]) / 2e-6;
        expect_close(download(out.data(), block), dense::matmul(d, in, kN * kT, cols), 1e-4);
    }
}

TEST_F(MixedKroneckerTest, CategoricalGradientMatchesDenseDifferencesOfThePerObservationNll) {
    auto k = op();
    const std::int64_t N = kN * kT, C = state->total_cat_params;
    std::vector<float> yf(N);
    std::vector<double> y(N);
    for (std::int64_t i = 0; i < N; ++i)
        yf[i] = static_cast<float>(y[i] = std::sin(1.3 * x[i % kN] + 0.7 * (i / kN)) +
                                          0.3 * codes[i % kN]);
    auto y_dev = upload(yf);
    constexpr std::int64_t M = 300;
    auto pool = CGBufferPool::create(ctx, N, M + 1, M, 40).value();
    ASSERT_TRUE(pool.ensure_capacity(ctx, N, M + 1, M, 40, 10, 1, kP + 1).ok());
    auto precond = pivoted_cholesky::build_pivoted_cholesky_precond_unified(k, 10, 0.0f, M + 1, 0,
                                                                            0.01f, 42, 0, nullptr)
                       .value();
    auto r = combined_inv_quad_logdet::bbmm_with_precond(k, precond, y_dev.data(), N, pool, M, 100,
                                                         40, 1e-5f, 0, false, true)
                 .value();
    auto alpha = download(r.alpha.data(), N);
    // "cr" values are softplus of their raw form.
    std::vector<float> raw;
    for (float c : kCat) raw.push_back(static_cast<float>(std::log(std::expm1(double(c)))));
    auto work = jit_multi_output_mixed::MixedCategoricalWorkspace::create(ctx, N, kT, M, C,
                                                                          state->total_matrix_size)
                    .value();
    const auto grad = jit_multi_output_mixed::categorical_nll_gradient(
                          k.base(), *state, kCat.data(), raw, k.task_matrix_device(), s, r,
                          alpha.data(), kN, kT, M, work)
                          .value();
    ASSERT_EQ(static_cast<std::int64_t>(grad.size()), C);

    auto nll = [&](const std::vector<double>& raw_values) {
        std::vector<double> c;
        for (double v : raw_values) c.push_back(std::log1p(std::exp(v)));
        const auto K = dense::icm_covariance(kx(c), kN, B, kT, s, task_noise());
        const auto a = dense::solve_spd(K, y, N, 1);
        double quad = 0;
        for (std::int64_t i = 0; i < N; ++i) quad += y[i] * a[i];
        return (0.5 * quad + 0.5 * dense::logdet_spd(K, N) + 0.5 * N * std::log(2 * M_PI)) / N;
    };
    const std::vector<double> raw_d(raw.begin(), raw.end());
    for (std::int64_t p = 0; p < C; ++p) {
        auto up = raw_d, down = raw_d;
        up[p] += 1e-5;
        down[p] -= 1e-5;
        const double fd = (nll(up) - nll(down)) / 2e-5;
        // Probes are drawn from a fixed seed; about three standard errors of
        // the trace estimate at this probe count.
        EXPECT_NEAR(grad[p], fd, 0.002 + 0.05 * std::fabs(fd)) << "parameter " << p;
    }
}

}  // namespace
}  // namespace norvane::kernels::jit
