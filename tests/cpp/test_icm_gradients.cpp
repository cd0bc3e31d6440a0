// Gradient assembly of the ICM loop against dense float64 references: the
// task-matrix gradient G and the noise gradient from the dense inverse, the
// kernel and output-scale gradients against central differences of the dense
// per-observation likelihood in their raw values, and the mean gradient.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/bbmm_engine.h"
#include "kernels/jit/fused_kronecker_provider.h"
#include "kernels/jit/icm_gradients.h"
#include "kernels/kronecker_preconditioner.h"
#include "kernels/utils.h"
#include "reference_rbf_provider.h"
#include "support/dense_reference.h"
#include "support/device_test.h"

namespace norvane::kernels::jit::jit_multi_output {
namespace {

namespace dense = testing_support::dense;
using testing_support::random_normal;

struct IcmGradientTest : testing_support::DeviceTest {
    device::HostStagingBuffer<float> host(const std::vector<float>& v) {
        auto h = ctx.alloc_host<float>(v.size()).value();
        std::copy(v.begin(), v.end(), h.data());
        return h;
    }
};

TEST_F(IcmGradientTest, EveryGradientMatchesTheDenseLikelihood) {
    const std::int64_t n = 15, T = 2, N = n * T, m = 3000, P = 2;
    std::vector<float> x;
    for (std::int64_t i = 0; i < n; ++i) x.push_back(0.27f * float(i));
    const std::vector<float> raw_params = {utils::inv_softplus(0.7f), utils::inv_softplus(1.1f)};
    const float raw_os = utils::inv_softplus(1.3f);
    const std::vector<float> raw_noise = {utils::inv_softplus(0.1f), utils::inv_softplus(0.2f)};
    const std::vector<float> B = {1.0f, 0.4f, 0.4f, 0.7f};
    const std::vector<float> y = random_normal(static_cast<std::size_t>(N), 31);
    auto sp = [](float r) { return double(utils::softplus(r)); };
    const double s = sp(raw_os);
    const std::vector<float> params = {float(sp(raw_params[0])), float(sp(raw_params[1]))};
    const std::vector<float> noise = {float(sp(raw_noise[0])), float(sp(raw_noise[1]))};

    auto ref = testing_support::ReferenceRbfProvider::create(ctx, x, n, 1, params[0], params[1], 0.0f,
                                                             NORVANE_REF_MATERIALIZED);
    ASSERT_TRUE(ref.ok());
    auto op = FusedKroneckerProvider::create(ref->provider().clone(), ctx, T, float(s), host(B),
                                             host(noise), 0, host(std::vector<float>(N, 0.0f)));
    ASSERT_TRUE(op.ok());
    auto pc = kronecker_preconditioner::KroneckerPreconditioner::create(
        ctx, {}, n, 0, T, float(s), host(B), host(noise), m + 1);
    ASSERT_TRUE(pc.ok());
    auto pool = CGBufferPool::create(ctx, N, m + 1, m, 40);
    ASSERT_TRUE(pool.ok());
    ASSERT_TRUE(pool->ensure_capacity(ctx, N, m + 1, m, 40, 0, 1, P + 1).ok());
    auto y_dev = upload(y);
    auto r = combined_inv_quad_logdet::bbmm_with_precond(*op, *pc, y_dev.data(), N, *pool, m, 200,
                                                         40, 1e-6f, 0, false, false);
    ASSERT_TRUE(r.ok()) << r.status().message();
    const auto alpha = download(r->alpha.data(), N);
    auto ws = IcmGradientWorkspace::create(ctx, n, T, m);
    ASSERT_TRUE(ws.ok());
    ErasedJITProvider kx = ref->provider().clone();
    auto g = icm_gradients(ctx, kx, *r, alpha.data(), n, T, m, float(s), raw_params.data(), P,
                           raw_os, raw_noise.data(), true, *ws);
    ASSERT_TRUE(g.ok()) << g.status().message();

    // Dense references.
    auto nll = [&](const std::vector<float>& rp, float ros, const std::vector<float>& rn) {
        std::vector<double> d;
        for (std::int64_t i = 0; i < N; ++i) d.push_back(sp(rn[i / n]));
        auto K = dense::icm_covariance(dense::rbf_1d(x, sp(rp[0]), sp(rp[1])), n, B, T, sp(ros), d);
        const auto a = dense::solve_spd(K, {y.begin(), y.end()}, N);
        double q = 0;
        for (std::int64_t i = 0; i < N; ++i) q += y[i] * a[i];
        return 0.5 * (q + dense::logdet_spd(K, N) + N * std::log(2 * M_PI)) / N;
    };
    auto fd = [&](auto perturb) {
        const float h = 1e-3f;
        return (perturb(h) - perturb(-h)) / (2 * h);
    };
    // The trace estimates of m probes carry a relative error of about
    // sqrt(2 / m) of the trace terms, which do not shrink with a gradient
    // that is nearly cancelled: the tolerance has a floor.
    auto near = [](double got, double want, double scale) {
        EXPECT_NEAR(got, want, 0.05 * std::max(scale, 0.05));
    };

    for (std::int64_t p = 0; p < P; ++p) {
        SCOPED_TRACE("kernel " + std::to_string(p));
        const double want = fd([&](float h) { auto rp = raw_params; rp[p] += h; return nll(rp, raw_os, raw_noise); });
        near(g->kernel[p], want, std::fabs(want));
    }
    const double os_want = fd([&](float h) { return nll(raw_params, raw_os + h, raw_noise); });
    near(g->outputscale, os_want, std::fabs(os_want));
    for (std::int64_t t = 0; t < T; ++t) {
        SCOPED_TRACE("noise " + std::to_string(t));
        const double want = fd([&](float h) { auto rn = raw_noise; rn[t] += h; return nll(raw_params, raw_os, rn); });
        near(g->noise[t], want, std::fabs(want));
    }

    std::vector<double> d;
    for (std::int64_t i = 0; i < N; ++i) d.push_back(noise[i / n]);
    const auto kxm = dense::rbf_1d(x, params[0], params[1]);
    const auto Kinv = dense::inverse_spd(dense::icm_covariance(kxm, n, B, T, s, d), N);
    double gmax = 0;
    std::vector<double> G(static_cast<std::size_t>(T * T));
    for (std::int64_t a = 0; a < T; ++a)
        for (std::int64_t b = 0; b < T; ++b) {
            double tr = 0, quad = 0;
            for (std::int64_t i = 0; i < n; ++i)
                for (std::int64_t j = 0; j < n; ++j) {
                    tr += Kinv[(b * n + j) * N + a * n + i] * kxm[i * n + j];
                    quad += alpha[a * n + i] * kxm[i * n + j] * alpha[b * n + j];
                }
            G[a * T + b] = 0.5 * s * (tr - quad) / N;
            gmax = std::max(gmax, std::fabs(G[a * T + b]));
        }
    for (std::int64_t e = 0; e < T * T; ++e) {
        SCOPED_TRACE("G " + std::to_string(e));
        near(g->task[e], G[e], gmax);
    }
    // The mean's gradient sums alpha in float32: its rounding grows with the
    // sum of the magnitudes, not with the (possibly cancelled) sum itself.
    for (std::int64_t t = 0; t < T; ++t) {
        double sum = 0, magnitude = 0;
        for (std::int64_t j = 0; j < n; ++j) {
            sum += alpha[t * n + j];
            magnitude += std::fabs(alpha[t * n + j]);
        }
        EXPECT_NEAR(g->mean[t], -sum / N, double(n) * FLT_EPSILON * magnitude / N);
    }
}

}  // namespace
}  // namespace norvane::kernels::jit::jit_multi_output

namespace norvane::kernels::jit::jit_multi_output {
namespace {

// The guards of the assembly: G entries clamped to [-10, 10], mean gradients
// to [-100, 100] with a NaN or a magnitude above 1e30 becoming 0; the noise
// gradient is not guarded. A data kernel of c I and probes of zeros make
// every entry a closed form.
TEST_F(IcmGradientTest, TaskAndMeanGradientsAreClampedTheNoiseGradientIsNot) {
    const std::int64_t n = 4, T = 3, N = n * T, m = 1;
    struct Task { const char* name; float alpha; float g_diag; float mean; };
    const float s = 2.0f, c = 1.5f;
    // G[t, t] = (s / 2N) (-c * n a^2) before the clamp; mean = -n a / N.
    const Task tasks[] = {
        {"large: both clamped", 1e3f, -10.0f, -100.0f},
        {"small: kept", 1e-2f, -(0.5f * s * -(-c * n * 1e-4f)) / N, -n * 1e-2f / N},
        {"NaN: G stays NaN, mean 0", std::nanf(""), std::nanf(""), 0.0f},
    };
    std::vector<float> alpha;
    for (const Task& t : tasks) alpha.insert(alpha.end(), n, t.alpha);
    UnifiedBBMMResult r;
    r.alpha = upload(alpha);
    r.probe_solutions = upload(std::vector<float>(N * m, 0.0f));
    r.right_factors = upload(std::vector<float>(N * m, 0.0f));
    r.gradient = {0.0f, 0.0f};
    auto ws = IcmGradientWorkspace::create(ctx, n, T, m).value();
    const DataKernelProduct kx = [&](float* out, const float* in, std::int64_t cols) -> Status {
        std::vector<float> v = download(in, static_cast<std::size_t>(n * cols));
        for (float& e : v) e *= c;
        return ctx.copy_to_device(out, v.data(), v.size());
    };
    const float raw_os = 0.0f, raw_noise[T] = {0.0f, 0.0f, 0.0f};
    auto g = icm_gradients_with(ctx, kx, r, alpha.data(), n, T, m, s, nullptr, 0, raw_os,
                                raw_noise, true, ws)
                 .value();
    for (std::int64_t t = 0; t < T; ++t) {
        SCOPED_TRACE(tasks[t].name);
        const float want_g = tasks[t].g_diag;
        if (std::isnan(want_g)) EXPECT_TRUE(std::isnan(g.task[t * T + t]));
        else EXPECT_NEAR(g.task[t * T + t], want_g, 1e-6f * (1 + std::fabs(want_g)));
        EXPECT_NEAR(g.mean[t], tasks[t].mean, 1e-6f * (1 + std::fabs(tasks[t].mean)));
    }
    // -0.5 a^2 n / N times sigma(0) = 1/2: far beyond any clamp, and kept.
    EXPECT_NEAR(g.noise[0], -0.5f * 1e6f * n / N * 0.5f, 1.0f);
}

}  // namespace
}  // namespace norvane::kernels::jit::jit_multi_output
