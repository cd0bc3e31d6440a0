// Kronecker element-wise kernels: the permute-and-combine pair against a
// dense float64 (B (x) Kx) v + noise, the column-pair dot matrix in its fixed
// reduction order, and the per-task centring.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/bbmm_gpu_kernels.h"
#include "kernels/jit/jit_multi_output_kernels.h"
#include "kernels/kronecker_gpu_kernels.h"
#include "support/device_test.h"

namespace norvane::kernels::kronecker_gpu_kernels {
namespace {

using testing_support::random_normal;

struct KroneckerKernelTest : testing_support::DeviceTest {};

// out = s (B (x) Kx) v + noise . v in double, v a block of `cols` task-major
// vectors, Kx dense n x n (symmetric, row-major), noise per sample (nT values).
std::vector<double> dense_kron(const std::vector<float>& kx, const std::vector<float>& B,
                               const std::vector<float>& noise, const std::vector<float>& v,
                               std::int64_t n, std::int64_t T, std::int64_t cols, float s) {
    std::vector<double> out(static_cast<std::size_t>(n * T * cols), 0.0);
    for (std::int64_t c = 0; c < cols; ++c)
        for (std::int64_t t = 0; t < T; ++t)
            for (std::int64_t i = 0; i < n; ++i) {
                double acc = 0.0;
                for (std::int64_t u = 0; u < T; ++u)
                    for (std::int64_t j = 0; j < n; ++j)
                        acc += double(B[t * T + u]) * kx[i * n + j] * v[c * n * T + u * n + j];
                const std::int64_t at = c * n * T + t * n + i;
                out[at] = s * acc + double(noise[t * n + i]) * v[at];
            }
    return out;
}

TEST_F(KroneckerKernelTest, PermuteKxProductCombineIsTheDenseKroneckerProduct) {
    struct Case { const char* name; std::int64_t n, T, cols; bool per_sample, zero_noise; };
    const Case cases[] = {
        {"T=3 cols=2 per-task", 37, 3, 2, false, false},
        {"T=2 cols=3 per-sample", 300, 2, 3, true, false},  // n past one block of 256
        {"T=1", 20, 1, 2, false, false},
        {"cols=1", 15, 4, 1, true, false},
        {"zero noise", 9, 2, 2, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::int64_t n = k.n, T = k.T, cols = k.cols, nT = n * T;
        // Kx = A A^T / n, symmetric.
        const auto A = random_normal(static_cast<std::size_t>(n * n), 1);
        std::vector<float> kx(static_cast<std::size_t>(n * n));
        for (std::int64_t i = 0; i < n; ++i)
            for (std::int64_t j = 0; j < n; ++j) {
                double acc = 0;
                for (std::int64_t l = 0; l < n; ++l) acc += double(A[i * n + l]) * A[j * n + l];
                kx[i * n + j] = static_cast<float>(acc / n);
            }
        const auto B = random_normal(static_cast<std::size_t>(T * T), 2);
        const auto v = random_normal(static_cast<std::size_t>(nT * cols), 3);
        std::vector<float> task_noise(static_cast<std::size_t>(T)), sample_noise(nT);
        for (std::int64_t t = 0; t < T; ++t) task_noise[t] = k.zero_noise ? 0.0f : 0.1f * (t + 1);
        for (std::int64_t i = 0; i < nT; ++i)
            sample_noise[i] = k.per_sample ? 0.01f * float(i % 7 + 1) : task_noise[i / n];

        auto dv = upload(v), dB = upload(B);
        auto dnoise = upload(k.per_sample ? sample_noise : task_noise);
        auto permuted = ctx.alloc<float>(static_cast<std::size_t>(nT * cols)).value();
        ASSERT_TRUE(launch_permute_task_columns(ctx, permuted.data(), dv.data(), n, T, cols).ok());
        // Kx on the T*cols data-space columns, in double then rounded.
        const auto p = download(permuted.data(), permuted.size());
        std::vector<float> kxp(p.size());
        for (std::int64_t col = 0; col < T * cols; ++col)
            for (std::int64_t i = 0; i < n; ++i) {
                double acc = 0;
                for (std::int64_t j = 0; j < n; ++j) acc += double(kx[i * n + j]) * p[col * n + j];
                kxp[col * n + i] = static_cast<float>(acc);
            }
        auto dkxp = upload(kxp);
        auto out = ctx.alloc<float>(static_cast<std::size_t>(nT * cols)).value();
        const float s = 1.7f;
        const Status st =
            k.per_sample
                ? launch_kronecker_combine_noise_vector(ctx, out.data(), dkxp.data(), dv.data(),
                                                        dB.data(), dnoise.data(), n, T, cols, s)
                : launch_kronecker_combine(ctx, out.data(), dkxp.data(), dv.data(), dB.data(),
                                           dnoise.data(), n, T, cols, s);
        ASSERT_TRUE(st.ok()) << st.message();
        const auto got = download(out.data(), out.size());
        const auto want = dense_kron(kx, B, sample_noise, v, n, T, cols, s);
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i], want[i], 1e-4 * (1.0 + std::fabs(want[i]))) << "element " << i;
    }
}

TEST_F(KroneckerKernelTest, PermuteIsIdentityForOneColumnAndEmptyBlocksAreRefused) {
    const std::int64_t n = 7, T = 3;
    const auto v = random_normal(static_cast<std::size_t>(n * T), 4);
    auto dv = upload(v);
    auto out = ctx.alloc<float>(v.size()).value();
    ASSERT_TRUE(launch_permute_task_columns(ctx, out.data(), dv.data(), n, T, 1).ok());
    EXPECT_EQ(download(out.data(), out.size()), v);
    EXPECT_FALSE(launch_permute_task_columns(ctx, out.data(), dv.data(), n, T, 0).ok());
    EXPECT_FALSE(launch_kronecker_combine(ctx, out.data(), dv.data(), dv.data(), dv.data(),
                                          dv.data(), 0, T, 1, 1.0f)
                     .ok());
}

TEST_F(KroneckerKernelTest, ColumnPairDotsMatchDoubleDotsAndEmptyRowsGiveZero) {
    struct Case { const char* name; std::int64_t n, T1, T2; };
    const Case cases[] = {{"n<256", 100, 3, 3}, {"n=600 odd tail", 600, 2, 4}, {"n=0", 0, 2, 2}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto a = random_normal(static_cast<std::size_t>(std::max<std::int64_t>(k.n * k.T1, 1)), 5);
        const auto b = random_normal(static_cast<std::size_t>(std::max<std::int64_t>(k.n * k.T2, 1)), 6);
        auto da = upload(a), db = upload(b);
        auto out = ctx.alloc<float>(static_cast<std::size_t>(k.T1 * k.T2)).value();
        ASSERT_TRUE(bbmm_gpu_kernels::launch_dot_column_pairs(ctx, da.data(), db.data(), out.data(),
                                                              k.n, k.T1, k.T2)
                        .ok());
        const auto got = download(out.data(), out.size());
        for (std::int64_t t1 = 0; t1 < k.T1; ++t1)
            for (std::int64_t t2 = 0; t2 < k.T2; ++t2) {
                double want = 0;
                for (std::int64_t i = 0; i < k.n; ++i) want += double(a[t1 * k.n + i]) * b[t2 * k.n + i];
                EXPECT_NEAR(got[t1 * k.T2 + t2], want, 1e-4 * (1 + std::fabs(want)));
            }
    }
}

TEST_F(KroneckerKernelTest, SubtractTaskMeansCentresInPlace) {
    const std::int64_t n = 261, T = 3;
    auto y = random_normal(static_cast<std::size_t>(n * T), 7);
    const std::vector<float> mean = {1.0f, -2.0f, 0.5f};
    auto dy = upload(y), dmean = upload(mean);
    ASSERT_TRUE(jit::jit_multi_output::launch_subtract_task_means(ctx, dy.data(), dy.data(),
                                                                  dmean.data(), n, T)
                    .ok());
    const auto got = download(dy.data(), dy.size());
    for (std::int64_t i = 0; i < n * T; ++i) ASSERT_EQ(got[i], y[i] - mean[i / n]);
}

}  // namespace
}  // namespace norvane::kernels::kronecker_gpu_kernels
