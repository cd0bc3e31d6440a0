// Vector kernels of the batched CG solver: guards, index schemes, launch
// shapes and the fixed reduction order.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "device/context.h"
#include "device/testing.h"
#include "kernels/cg_solver.h"
#include "support/device_test.h"

namespace norvane::kernels::cg_solver {
namespace {

namespace dt = device::testing;
using device::Dim3;
using device::LaunchShape;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct CgKernelTest : testing_support::DeviceTest {};
using testing_support::random_normal;
using testing_support::same_bits;

// Independent model of one 256-thread block reducing a column: thread t keeps a
// running fma sum over k = t, t + 256, ...; each warp's 32 values are combined
// by five xor-shuffle steps (distances 16..1); lane 0 of warp w stores slot w;
// warp 0 then takes the eight slots (zeros in lanes 8..31) through the same
// five steps.
float shuffle_reduce(float lanes[32]) {
    for (int mask = 16; mask > 0; mask /= 2) {
        float next[32];
        for (int l = 0; l < 32; ++l) next[l] = lanes[l] + lanes[l ^ mask];
        for (int l = 0; l < 32; ++l) lanes[l] = next[l];
    }
    return lanes[0];
}

float reference_block_dot(const float* a, const float* b, std::int64_t n) {
    float thread_sum[256] = {};
    for (int t = 0; t < 256; ++t)
        for (std::int64_t k = t; k < n; k += 256) thread_sum[t] = std::fma(a[k], b[k], thread_sum[t]);
    float slot[8];
    for (int w = 0; w < 8; ++w) slot[w] = shuffle_reduce(thread_sum + 32 * w);
    float warp0[32] = {};
    for (int l = 0; l < 8; ++l) warp0[l] = slot[l];
    return shuffle_reduce(warp0);
}

TEST_F(CgKernelTest, AlphaGuards) {
    const float just_below = std::nextafter(1e-10f, 0.0f);
    struct Case { const char* name; float rs_old, pap, alpha; };
    const Case cases[] = {
        {"pap 0", 1.0f, 0.0f, 0.0f},
        {"pap negative", 1.0f, -3.0f, 0.0f},
        {"pap NaN", 1.0f, kNaN, 0.0f},
        {"pap just below 1e-10", 1.0f, just_below, 0.0f},
        {"pap at 1e-10 divides", 2e-10f, 1e-10f, 2e-10f / 1e-10f},
        {"rs_old NaN", kNaN, 2.0f, 0.0f},
        {"pap infinite", 3.0f, kInf, 0.0f},
        {"ordinary", 3.0f, 7.0f, 3.0f / 7.0f},
        {"rs_old infinite", kInf, 2.0f, kInf},
    };
    // Repeat the table past one 256-thread block.
    const std::int64_t reps = 31, cols = reps * std::size(cases);
    std::vector<float> rs(cols), pap(cols), alpha(cols, -99.0f);
    for (std::int64_t c = 0; c < cols; ++c) {
        rs[c] = cases[c % std::size(cases)].rs_old;
        pap[c] = cases[c % std::size(cases)].pap;
    }
    ASSERT_TRUE(launch_compute_alpha(ctx, rs.data(), pap.data(), alpha.data(), cols).ok());
    for (std::int64_t c = 0; c < cols; ++c) {
        const Case& k = cases[c % std::size(cases)];
        EXPECT_TRUE(same_bits(alpha[c], k.alpha)) << k.name << " column " << c << ": " << alpha[c];
    }
}

TEST_F(CgKernelTest, NonFiniteFlagsAreSetAndSticky) {
    struct Case { const char* name; float flag, a, b, flag_after; };
    const Case cases[] = {
        {"finite", 0.0f, 1.0f, -2.0f, 0.0f},
        {"NaN in a", 0.0f, kNaN, 1.0f, 1.0f},
        {"infinity in b", 0.0f, 1.0f, -kInf, 1.0f},
        {"already flagged", 1.0f, 1.0f, 1.0f, 1.0f},
        {"largest finite", 0.0f, std::numeric_limits<float>::max(), 0.0f, 0.0f},
    };
    const std::int64_t cols = 60 * std::size(cases);  // more than one 256-thread block
    std::vector<float> flags(cols), a(cols), b(cols);
    for (std::int64_t c = 0; c < cols; ++c) {
        const Case& k = cases[c % std::size(cases)];
        flags[c] = k.flag;
        a[c] = k.a;
        b[c] = k.b;
    }
    ASSERT_TRUE(launch_flag_nonfinite(ctx, flags.data(), a.data(), b.data(), cols).ok());
    for (std::int64_t c = 0; c < cols; ++c) {
        const Case& k = cases[c % std::size(cases)];
        EXPECT_EQ(flags[c], k.flag_after) << k.name << " column " << c;
    }
}

TEST_F(CgKernelTest, BetaGuardsAndRzHandOver) {
    struct Case { const char* name; float rz_old, rz_new, beta, rz_old_after; };
    const Case cases[] = {
        {"rz_old 0", 0.0f, 1.0f, 0.0f, 1.0f},
        {"rz_old below 1e-20", 9e-21f, 1.0f, 0.0f, 1.0f},
        {"rz_old NaN", kNaN, 1.0f, 0.0f, 1.0f},
        {"rz_new NaN", 1.0f, kNaN, 0.0f, 0.0f},
        {"rz_new negative", 1.0f, -2.0f, 0.0f, -2.0f},
        {"rz_new infinite", 1.0f, kInf, kInf, kInf},
        {"rz_old at 1e-20", 1e-20f, 4e-20f, 4e-20f / (1e-20f + 1e-20f), 4e-20f},
        {"ordinary", 2.0f, 1.0f, 1.0f / (2.0f + 1e-20f), 1.0f},
    };
    const std::int64_t cols = 5 * std::size(cases);  // more than one 32-thread block
    std::vector<float> old(cols), nw(cols), beta(cols, -99.0f);
    for (std::int64_t c = 0; c < cols; ++c) {
        old[c] = cases[c % std::size(cases)].rz_old;
        nw[c] = cases[c % std::size(cases)].rz_new;
    }
    ASSERT_TRUE(launch_beta_update(ctx, old.data(), nw.data(), beta.data(), cols).ok());
    for (std::int64_t c = 0; c < cols; ++c) {
        const Case& k = cases[c % std::size(cases)];
        EXPECT_TRUE(same_bits(beta[c], k.beta)) << k.name << ": " << beta[c];
        EXPECT_TRUE(same_bits(old[c], k.rz_old_after)) << k.name << ": " << old[c];
    }
}

struct TileShape { const char* name; std::int64_t n, cols; };
// Partial tiles in both dimensions; a block large enough for the host to split
// it across threads (rows in several chunks).
const TileShape kTileShapes[] = {{"37 x 18 partial tiles", 37, 18},
                                 {"40000 x 5 parallel", 40000, 5}};

TEST_F(CgKernelTest, CgUpdateGuardsPerColumnAndElement) {
    for (const TileShape& k : kTileShapes) {
        SCOPED_TRACE(k.name);
        const std::int64_t n = k.n, cols = k.cols;
        auto p = random_normal(n * cols, 1), ap = random_normal(n * cols, 2);
        auto x = random_normal(n * cols, 3), r = random_normal(n * cols, 4);
        auto alpha = random_normal(cols, 5);
        alpha[0] = 0.0f;
        alpha[1] = kNaN;
        p[2 * n + 5] = kNaN;        // column 2, row 5
        ap[3 * n + n - 1] = kNaN;   // column 3, last row
        const auto x0 = x, r0 = r;
        ASSERT_TRUE(launch_cg_update(ctx, alpha.data(), p.data(), ap.data(), x.data(), r.data(),
                                     n, cols).ok());
        for (std::int64_t c = 0; c < cols; ++c)
            for (std::int64_t i = 0; i < n; ++i) {
                const std::int64_t e = c * n + i;
                const bool untouched = c < 2 || e == 2 * n + 5 || e == 3 * n + n - 1;
                const float xe = untouched ? x0[e] : std::fma(alpha[c], p[e], x0[e]);
                const float re = untouched ? r0[e] : std::fma(-alpha[c], ap[e], r0[e]);
                ASSERT_TRUE(same_bits(x[e], xe)) << "column " << c << " row " << i;
                ASSERT_TRUE(same_bits(r[e], re)) << "column " << c << " row " << i;
            }
    }
}

TEST_F(CgKernelTest, DirectionUpdateRestartsFromResidual) {
    for (const TileShape& k : kTileShapes) {
        SCOPED_TRACE(k.name);
        const std::int64_t n = k.n, cols = k.cols;
        auto p = random_normal(n * cols, 6), r = random_normal(n * cols, 7);
        auto beta = random_normal(cols, 8);
        beta[0] = 0.0f;
        beta[4] = kNaN;
        p[2 * n + n - 1] = kNaN;
        const auto p0 = p;
        ASSERT_TRUE(launch_scale_update_direction(ctx, beta.data(), p.data(), r.data(), n, cols).ok());
        for (std::int64_t c = 0; c < cols; ++c)
            for (std::int64_t i = 0; i < n; ++i) {
                const std::int64_t e = c * n + i;
                const bool restart = c == 0 || c == 4 || e == 2 * n + n - 1;
                const float want = restart ? r[e] : std::fma(beta[c], p0[e], r[e]);
                ASSERT_TRUE(same_bits(p[e], want)) << "column " << c << " row " << i;
            }
    }
}

TEST_F(CgKernelTest, ElementKernelsCoverEveryElementOnce) {
    // 70000 elements crosses the threshold where the host fans out over threads.
    for (std::int64_t size : {1, 255, 256, 257, 70000}) {
        SCOPED_TRACE(size);
        auto y = random_normal(size, 9);
        y[0] = kNaN;
        // A signalling-NaN payload must survive the copy bit for bit.
        y[size - 1] = std::bit_cast<float>(0x7f800123u);
        std::vector<float> x(size + 1, 5.0f), r(size + 1, 5.0f), dst(size + 1, 5.0f);
        ASSERT_TRUE(launch_init_cg_state(ctx, x.data(), r.data(), y.data(), size).ok());
        ASSERT_TRUE(launch_copy(ctx, dst.data(), y.data(), size).ok());
        for (std::int64_t i = 0; i < size; ++i) {
            ASSERT_TRUE(same_bits(x[i], 0.0f)) << i;
            ASSERT_TRUE(same_bits(r[i], y[i])) << i;
            ASSERT_TRUE(same_bits(dst[i], y[i])) << i;
        }
        EXPECT_EQ(x[size], 5.0f);  // sentinels past the bound
        EXPECT_EQ(r[size], 5.0f);
        EXPECT_EQ(dst[size], 5.0f);

        auto a = random_normal(size, 10);
        const auto a0 = a;
        auto b = random_normal(size, 11);
        ASSERT_TRUE(launch_subtract_inplace(ctx, a.data(), b.data(), size).ok());
        std::vector<float> out(size + 1, 5.0f), fill(size + 1, 5.0f);
        ASSERT_TRUE(launch_subtract_scalar(ctx, out.data(), b.data(), 0.75f, size).ok());
        ASSERT_TRUE(launch_fill_value(ctx, fill.data(), size, -2.5f).ok());
        for (std::int64_t i = 0; i < size; ++i) {
            ASSERT_EQ(a[i], a0[i] - b[i]);
            ASSERT_EQ(out[i], b[i] - 0.75f);
            ASSERT_EQ(fill[i], -2.5f);
        }
        EXPECT_EQ(out[size], 5.0f);
        EXPECT_EQ(fill[size], 5.0f);
    }
}

TEST_F(CgKernelTest, ElementKernelsHaveNoGridStride) {
    // One block of 256 threads over 300 elements covers only the first 256.
    std::vector<float> src(300, 1.0f), dst(300, 0.0f);
    std::int64_t size = 300;
    const LaunchShape one_block{Dim3{1, 1, 1}, Dim3{256, 1, 1}, 0};
    ASSERT_TRUE(launch_with_shape(ctx, CgKernel::copy, one_block, dst.data(),
                                  static_cast<const float*>(src.data()), size).ok());
    EXPECT_EQ(dst[255], 1.0f);
    EXPECT_EQ(dst[256], 0.0f);

    // A 16 x 16 tile grid of 1 x 1 covers rows < 16 of columns < 16 only.
    const std::int64_t n = 20, cols = 20;
    std::vector<float> beta(cols, 0.0f), p(n * cols, 3.0f), r(n * cols, 1.0f);
    const LaunchShape one_tile{Dim3{1, 1, 1}, Dim3{16, 16, 1}, 0};
    ASSERT_TRUE(launch_with_shape(ctx, CgKernel::scale_update_direction, one_tile,
                                  static_cast<const float*>(beta.data()), p.data(),
                                  static_cast<const float*>(r.data()), n, cols).ok());
    EXPECT_EQ(p[15 * n + 15], 1.0f);
    EXPECT_EQ(p[15 * n + 16], 3.0f);
    EXPECT_EQ(p[16 * n + 0], 3.0f);
}

TEST_F(CgKernelTest, ColumnReductionsFollowTheBlockOrder) {
    struct Case { const char* name; std::int64_t n, cols; };
    const Case cases[] = {
        {"n=0", 0, 3},           {"n=1", 1, 2},          {"n<256", 100, 3},
        {"n=256", 256, 2},       {"n=257 odd tail", 257, 1}, {"n=1000", 1000, 5},
        {"n=40000 parallel", 40000, 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Mixed magnitudes so that a different association order changes bits.
        auto a = random_normal(k.n * k.cols + 1, 12, 1.0f), b = random_normal(k.n * k.cols + 1, 13);
        for (std::size_t i = 0; i < a.size(); i += 7) a[i] *= 1e4f;
        std::vector<float> dots(k.cols + 1, -1.0f), norms(k.cols + 1, -1.0f);
        ASSERT_TRUE(launch_dot_batched(ctx, a.data(), b.data(), dots.data(), k.n, k.cols).ok());
        ASSERT_TRUE(launch_compute_residual_norms_sq(ctx, norms.data(), a.data(), k.n, k.cols).ok());
        for (std::int64_t c = 0; c < k.cols; ++c) {
            const float* ac = a.data() + c * k.n;
            const float* bc = b.data() + c * k.n;
            EXPECT_TRUE(same_bits(dots[c], reference_block_dot(ac, bc, k.n))) << "column " << c;
            EXPECT_TRUE(same_bits(norms[c], reference_block_dot(ac, ac, k.n))) << "column " << c;
            double exact = 0, magnitude = 0;
            for (std::int64_t i = 0; i < k.n; ++i) {
                exact += double(ac[i]) * bc[i];
                magnitude += std::abs(double(ac[i]) * bc[i]);
            }
            EXPECT_NEAR(dots[c], exact, 1e-5 * magnitude);
        }
        EXPECT_EQ(dots[k.cols], -1.0f) << "no write past num_cols";
    }
}

TEST_F(CgKernelTest, ColumnReductionNaNStaysInItsColumnAndSurplusBlocksReturn) {
    const std::int64_t n = 300, cols = 3;
    auto a = random_normal(n * cols, 14), b = random_normal(n * cols, 15);
    a[n + 299] = kNaN;
    std::vector<float> dots(cols + 2, -1.0f);
    // Five blocks for three columns: the two extra blocks leave without writing.
    const LaunchShape wide{Dim3{5, 1, 1}, Dim3{256, 1, 1}, 0};
    ASSERT_TRUE(launch_with_shape(ctx, CgKernel::dot_batched, wide, static_cast<const float*>(a.data()),
                                  static_cast<const float*>(b.data()), dots.data(), n, cols).ok());
    EXPECT_FALSE(std::isnan(dots[0]));
    EXPECT_TRUE(std::isnan(dots[1]));
    EXPECT_TRUE(same_bits(dots[2], reference_block_dot(a.data() + 2 * n, b.data() + 2 * n, n)));
    EXPECT_EQ(dots[3], -1.0f);
    EXPECT_EQ(dots[4], -1.0f);
}

TEST_F(CgKernelTest, MeanResidual) {
    struct Case { const char* name; std::vector<float> norms_sq; std::int64_t cols; float want; };
    const float sub = std::numeric_limits<float>::denorm_min() * 1000.0f;
    const Case cases[] = {
        {"no columns", {4.0f}, 0, 0.0f},
        {"negative count", {4.0f}, -2, 0.0f},
        {"three columns", {4.0f, 9.0f, 2.0f}, 3, (2.0f + 3.0f + std::sqrt(2.0f)) / 3.0f},
        {"NaN norm", {4.0f, kNaN}, 2, kNaN},
        {"subnormal flushed", {sub}, 1, 0.0f},
    };
    for (const Case& k : cases) {
        float mean = -7.0f;
        ASSERT_TRUE(launch_compute_mean_residual(ctx, &mean, k.norms_sq.data(), k.cols).ok()) << k.name;
        EXPECT_TRUE(same_bits(mean, k.want)) << k.name << ": " << mean;
    }
}

TEST_F(CgKernelTest, SumReduce) {
    for (std::int64_t n : {0, 1, 255, 1000}) {
        auto in = random_normal(n + 1, 16);
        // Reference: 256 plain strided partials, butterfly per warp, eight slots.
        float part[256] = {};
        for (int t = 0; t < 256; ++t)
            for (std::int64_t k = t; k < n; k += 256) part[t] = part[t] + in[k];
        float slots[32] = {};
        for (int w = 0; w < 8; ++w) slots[w] = shuffle_reduce(part + 32 * w);
        const float want = n == 0 ? 0.0f : shuffle_reduce(slots);
        float out = -7.0f;
        ASSERT_TRUE(launch_sum_reduce(ctx, &out, in.data(), n).ok());
        EXPECT_TRUE(same_bits(out, want)) << n;
    }
}

TEST_F(CgKernelTest, EmptyGridsAreRefusedByTheLaunchLayer) {
    float buf[4] = {1, 2, 3, 4};
    const Status refused[] = {
        launch_copy(ctx, buf, buf + 1, 0),
        launch_init_cg_state(ctx, buf, buf + 1, buf + 2, 0),
        launch_fill_value(ctx, buf, 0, 1.0f),
        launch_subtract_scalar(ctx, buf, buf, 1.0f, -5),
        launch_dot_batched(ctx, buf, buf, buf, 4, 0),
        launch_compute_residual_norms_sq(ctx, buf, buf, 4, 0),
        launch_compute_alpha(ctx, buf, buf, buf + 1, 0),
        launch_beta_update(ctx, buf, buf, buf + 1, 0),
        launch_cg_update(ctx, buf, buf, buf, buf, buf, 0, 2),
        launch_scale_update_direction(ctx, buf, buf, buf, 4, 0),
    };
    for (const Status& st : refused) {
        ASSERT_FALSE(st.ok());
        EXPECT_NE(st.message().find("must be positive"), std::string::npos) << st.message();
    }
    EXPECT_EQ(buf[0], 1.0f);
    EXPECT_EQ(buf[1], 2.0f);
    // The single-thread and single-block kernels have fixed grids: no refusal.
    EXPECT_TRUE(launch_compute_mean_residual(ctx, buf, buf, 0).ok());
    EXPECT_EQ(buf[0], 0.0f);
}

TEST_F(CgKernelTest, InjectedLaunchFailureIsReturned) {
    float buf[2] = {1, 2};
    dt::fail_nth(dt::Op::launch, 1);
    Status st = launch_copy(ctx, buf, buf + 1, 1);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find("kernel_copy"), std::string::npos) << st.message();
    EXPECT_EQ(buf[0], 1.0f);
}

}  // namespace
}  // namespace norvane::kernels::cg_solver
