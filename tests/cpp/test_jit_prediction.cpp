// Single-output prediction: environment switches, prediction kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "device/context.h"
#include "device/testing.h"
#include "kernels/jit/prediction_kernels.h"
#include "kernels/jit/prediction_settings.h"

namespace norvane::kernels::jit {
namespace {

namespace dt = device::testing;
namespace pk = prediction_kernels;

// Sets (or, with nullopt, unsets) an environment key for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* key, std::optional<std::string> value) : key_(key) {
        if (const char* old = std::getenv(key)) old_ = old;
        if (value)
            setenv(key, value->c_str(), 1);
        else
            unsetenv(key);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(key_, old_->c_str(), 1);
        else
            unsetenv(key_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* key_;
    std::optional<std::string> old_;
};

// ---------------------------------------------------------------------------
// Integer parsing and environment switches

TEST(PredictionSettings, ParsesIntegersTheWayPythonIntDoes) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"plain", "42", 42},
        {"leading zeros", "007", 7},
        {"surrounding white space", " \t17\n ", 17},
        {"plus sign", "+5", 5},
        {"minus sign", "-5", -5},
        {"underscores", "1_000_000", 1000000},
        {"minus zero", "-0", 0},
        {"int64 max", "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"int64 min", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"empty", "", std::nullopt},
        {"only white space", "   ", std::nullopt},
        {"sign only", "-", std::nullopt},
        {"double underscore", "1__0", std::nullopt},
        {"leading underscore", "_10", std::nullopt},
        {"trailing underscore", "10_", std::nullopt},
        {"underscore after sign", "+_1", std::nullopt},
        {"space after sign", "- 5", std::nullopt},
        {"inner space", "1 0", std::nullopt},
        {"decimal point", "1.0", std::nullopt},
        {"hex", "0x10", std::nullopt},
        {"letters", "abc", std::nullopt},
        {"double sign", "--1", std::nullopt},
        {"above int64", "9223372036854775808", std::nullopt},
        {"below int64", "-9223372036854775809", std::nullopt},
        {"far above int64", "123456789012345678901234567890", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_base10_int(c.text), c.want) << c.name;
}

TEST(PredictionSettings, BlockedBlasEnabledIsOffOnlyForThreeExactWords) {
    const char* key = "NORVANE_EXACT_BLOCKED_BLAS_MATVEC";
    struct Case {
        std::optional<std::string> value;
        bool want;
    };
    const Case cases[] = {{std::nullopt, true}, {"1", true},      {"0", false},
                          {"false", false},     {"no", false},    {"False", true},
                          {"NO", true},         {"off", true},    {"", true},
                          {" 0", true},         {"no ", true}};
    for (const Case& c : cases) {
        ScopedEnv env(key, c.value);
        EXPECT_EQ(exact_blocked_blas_enabled(), c.want) << (c.value ? *c.value : "<unset>");
    }
}

TEST(PredictionSettings, BlockedBlasMinColsAndTileCols) {
    struct MinCase {
        std::optional<std::string> value;
        std::int64_t want;
    };
    const MinCase min_cases[] = {{std::nullopt, 64}, {"32", 32},  {"0", 1},    {"-5", 1},
                                 {"abc", 64},        {"", 64},    {" 8 ", 8},  {"1_0", 10},
                                 {"99999999999999999999", 64}};
    for (const MinCase& c : min_cases) {
        ScopedEnv env("NORVANE_EXACT_BLOCKED_BLAS_MIN_COLS", c.value);
        EXPECT_EQ(exact_blocked_blas_min_cols(), c.want) << (c.value ? *c.value : "<unset>");
    }

    struct TileCase {
        std::optional<std::string> value;
        std::int64_t limit, want;
    };
    const TileCase tile_cases[] = {{"4096", 3000, 3000}, {std::nullopt, 500, 500},
                                   {std::nullopt, 5000, 1024}, {"0", 300, 1},
                                   {"-3", 300, 1},         {"x", 300, 300},
                                   {"x", 3000, 1024},      {"+64", 300, 64}};
    for (const TileCase& c : tile_cases) {
        ScopedEnv env("NORVANE_EXACT_BLOCKED_BLAS_TILE_COLS", c.value);
        EXPECT_EQ(exact_blocked_blas_tile_cols(c.limit), c.want)
            << (c.value ? *c.value : "<unset>") << " limit " << c.limit;
    }
}

TEST(PredictionSettings, LoveCrossStrategyChunkAndSyncMode) {
    struct Case {
        const char* name;
        std::optional<std::string> strategy, width, sync;
        std::int64_t rank;
        bool want_blas;
        std::int64_t want_chunk;
    };
    const std::nullopt_t unset = std::nullopt;
    const Case cases[] = {
        {"defaults", unset, unset, unset, 100, false, 100},
        {"blas", "blas", unset, unset, 100, true, 100},
        {"materialize_blas", "materialize_blas", unset, unset, 100, true, 100},
        {"upper-case BLAS is fused", "BLAS", unset, unset, 100, false, 100},
        {"prefix of materialize_blas is fused", "materialize", unset, unset, 100, false, 100},
        {"empty strategy is fused", "", unset, unset, 100, false, 100},
        {"width 32", unset, "32", unset, 100, false, 32},
        {"width 32 reduced", unset, "32", "reduced", 100, false, 100},
        {"width 32 other sync mode", unset, "32", "Reduced", 100, false, 32},
        {"width 0", unset, "0", unset, 100, false, 100},
        {"negative width", unset, "-4", unset, 100, false, 100},
        {"width equal to rank", unset, "100", unset, 100, false, 100},
        {"width above rank", unset, "500", unset, 100, false, 100},
        {"unparsable width", unset, "abc", unset, 100, false, 100},
        {"width with spaces and underscore", unset, " 1_6 ", unset, 100, false, 16},
        {"rank 1", unset, "1", unset, 1, false, 1},
    };
    for (const Case& c : cases) {
        ScopedEnv s("NORVANE_LOVE_CROSS_STRATEGY", c.strategy);
        ScopedEnv w("NORVANE_LOVE_CROSS_CHUNK_WIDTH", c.width);
        ScopedEnv m("NORVANE_LOVE_SYNC_MODE", c.sync);
        const LoveCrossSettings got = love_cross_settings(c.rank);
        EXPECT_EQ(got.blas_requested, c.want_blas) << c.name;
        EXPECT_EQ(got.chunk, c.want_chunk) << c.name;
    }
}

TEST(PredictionSettings, ExactCrossChunkSequences) {
    auto sequence = [](std::int64_t n) {
        std::vector<std::int64_t> out;
        for (std::int64_t start = 0; start < n;) {
            const std::int64_t c = exact_cross_chunk_cols(n - start);
            out.push_back(c);
            start += c;
        }
        return out;
    };
    using V = std::vector<std::int64_t>;
    EXPECT_EQ(sequence(37), (V{16, 16, 1, 1, 1, 1, 1}));
    EXPECT_EQ(sequence(10), (V{6, 1, 1, 1, 1}));
    EXPECT_EQ(sequence(27), (V{16, 11}));
    EXPECT_EQ(sequence(5), (V{1, 1, 1, 1, 1}));
    EXPECT_EQ(sequence(32), (V{16, 16}));
    EXPECT_EQ(sequence(0), V{});
}

// ---------------------------------------------------------------------------
// Kernels, against hand-computed values

struct PredictionKernelTest : ::testing::Test {
    dt::FailureGuard guard;
    std::int64_t contexts0 = dt::live_contexts();
    std::int64_t buffers0 = dt::live_buffers();
    device::GpuContext ctx = device::GpuContext::create().value();

    void TearDown() override {
        ctx.reset();
        EXPECT_EQ(dt::live_contexts(), contexts0);
        EXPECT_EQ(dt::live_buffers(), buffers0);
        EXPECT_EQ(device::live_kernel_functions(), 0);
    }
    device::GpuBuffer<float> upload(const std::vector<float>& v) {
        auto b = ctx.alloc<float>(v.size()).value();
        EXPECT_TRUE(ctx.copy_to_device(b.data(), v.data(), v.size()).ok());
        return b;
    }
    static std::vector<float> read(const device::GpuBuffer<float>& b) {
        return std::vector<float>(b.data(), b.data() + b.size());
    }
};

TEST_F(PredictionKernelTest, ElementwiseKernelsCoverExactlyTheirCount) {
    // 300 elements cross a block boundary; a sentinel after the count stays put.
    const std::int64_t n = 300;
    std::vector<float> y(n + 1), add(n + 1);
    for (std::int64_t i = 0; i <= n; ++i) {
        y[i] = 0.5f * static_cast<float>(i);
        add[i] = 1.0f + static_cast<float>(i);
    }
    auto dy = upload(y), dadd = upload(add);
    auto out = upload(std::vector<float>(n + 1, -7.0f));

    ASSERT_TRUE(pk::launch_subtract_scalar(ctx, out.data(), dy.data(), 2.0f, n).ok());
    for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(out.data()[i], y[i] - 2.0f);
    EXPECT_EQ(out.data()[n], -7.0f);

    ASSERT_TRUE(pk::launch_compute_mean_from_cross(ctx, out.data(), dy.data(), -1.5f, n).ok());
    for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(out.data()[i], -1.5f + y[i]);

    ASSERT_TRUE(pk::launch_add_inplace(ctx, out.data(), dadd.data(), n).ok());
    for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(out.data()[i], (-1.5f + y[i]) + add[i]);

    std::vector<float> before = read(out);
    ASSERT_TRUE(pk::launch_add_noise_term(ctx, out.data(), dadd.data(), n, 0.25f).ok());
    for (std::int64_t i = 0; i < n; ++i)
        ASSERT_EQ(out.data()[i], std::fma(0.25f, add[i], before[i]));
    EXPECT_EQ(out.data()[n], -7.0f);

    // Per-point noise over a 100 x 3 block: the noise value follows the row.
    std::vector<float> noise(100);
    for (int i = 0; i < 100; ++i) noise[i] = 0.01f * static_cast<float>(i + 1);
    auto dnoise = upload(noise);
    before = read(out);
    ASSERT_TRUE(
        pk::launch_add_noise_vector_term(ctx, out.data(), dadd.data(), dnoise.data(), 100, 3).ok());
    for (std::int64_t i = 0; i < n; ++i)
        ASSERT_EQ(out.data()[i], std::fma(noise[i % 100], add[i], before[i]));
    EXPECT_EQ(out.data()[n], -7.0f);

    Status empty = pk::launch_add_inplace(ctx, out.data(), dadd.data(), 0);
    ASSERT_FALSE(empty.ok());
    EXPECT_NE(empty.message().find("grid/block dimensions must be positive"), std::string::npos);
}

TEST_F(PredictionKernelTest, LanczosRootKernelMultipliesQByTheSymmetricInverseRoot) {
    const std::int64_t n = 5, r = 3;
    std::vector<float> q(n * r), t(r * r);
    for (std::int64_t i = 0; i < n * r; ++i) q[i] = 0.1f * static_cast<float>(i) - 0.3f;
    for (std::int64_t a = 0; a < r; ++a)
        for (std::int64_t b = 0; b < r; ++b) t[a * r + b] = 1.0f / static_cast<float>(1 + a + b);
    auto dq = upload(q), dt_ = upload(t), ds = upload(std::vector<float>(n * r, 0.0f));
    ASSERT_TRUE(pk::launch_compute_lanczos_inv_root(ctx, ds.data(), dq.data(), dt_.data(), n, r).ok());
    for (std::int64_t c = 0; c < r; ++c)
        for (std::int64_t i = 0; i < n; ++i) {
            float acc = 0.0f;
            for (std::int64_t k = 0; k < r; ++k) acc = std::fma(q[k * n + i], t[k * r + c], acc);
            EXPECT_EQ(ds.data()[c * n + i], acc) << i << "," << c;
        }
    EXPECT_FALSE(pk::launch_compute_lanczos_inv_root(ctx, ds.data(), dq.data(), dt_.data(), 0, r).ok());
}

TEST_F(PredictionKernelTest, VarianceKernelsFloorAtTinyValueAndKeepNaN) {
    // LOVE: V is 3 x 2 column-major.
    const std::vector<float> v = {1.0f, 0.0f, 2.0f, 1.0f, 0.5f, 0.0f};
    const std::vector<float> diag = {3.0f, 0.1f, std::nanf("")};
    auto dv = upload(v), dd = upload(diag), var = upload(std::vector<float>(3, 0.0f));
    ASSERT_TRUE(pk::launch_compute_love_variance(ctx, var.data(), dv.data(), dd.data(), 3, 2).ok());
    EXPECT_EQ(var.data()[0], 3.0f - std::fma(1.0f, 1.0f, 1.0f));  // 1 + 1 = 2 -> 1
    EXPECT_EQ(var.data()[1], 1e-10f);                              // 0.1 - 0.25 < 0
    EXPECT_TRUE(std::isnan(var.data()[2]));
    // rank 0: the prior itself.
    ASSERT_TRUE(pk::launch_compute_love_variance(ctx, var.data(), dv.data(), dd.data(), 2, 0).ok());
    EXPECT_EQ(var.data()[0], 3.0f);

    // Exact: cross and solve are 2 (train) x 2 (test) blocks, test point after test point.
    const std::vector<float> cross = {1.0f, 2.0f, 3.0f, 4.0f}, solve = {0.5f, 0.25f, 1.0f, 1.0f};
    const std::vector<float> prior = {2.0f, 5.0f};
    auto dc = upload(cross), dsv = upload(solve), dp = upload(prior);
    ASSERT_TRUE(pk::launch_compute_exact_variance(ctx, var.data(), dc.data(), dsv.data(),
                                                  dp.data(), 2, 2).ok());
    EXPECT_EQ(var.data()[0], 1.0f);     // 2 - (0.5 + 0.5)
    EXPECT_EQ(var.data()[1], 1e-10f);   // 5 - 7 < 0
}

TEST_F(PredictionKernelTest, GatherScatterAndZeroColumnClearing) {
    // in: 7 x 3 block; gather rows 4..6 as a 3 x 3 block.
    const std::int64_t n = 7, cols = 3;
    std::vector<float> in(n * cols);
    for (std::int64_t i = 0; i < n * cols; ++i) in[i] = static_cast<float>(i);
    auto din = upload(in), g = upload(std::vector<float>(9, -1.0f));
    ASSERT_TRUE(pk::launch_gather_row_tile(ctx, g.data(), din.data(), n, cols, 4, 3).ok());
    for (std::int64_t c = 0; c < cols; ++c)
        for (std::int64_t k = 0; k < 3; ++k) EXPECT_EQ(g.data()[c * 3 + k], in[c * n + 4 + k]);

    // Chunk product: 2 test points x 3 training points (offset 1) into a 5 x 2 block.
    const std::vector<float> chunk = {10, 20, 11, 21, 12, 22};
    auto dch = upload(chunk), block = upload(std::vector<float>(10, 0.0f));
    ASSERT_TRUE(pk::launch_scatter_cross_block(ctx, block.data(), dch.data(), 5, 2, 1, 3).ok());
    EXPECT_EQ(read(block), (std::vector<float>{0, 10, 11, 12, 0, 0, 20, 21, 22, 0}));

    const std::vector<float> norms = {1.0f, 0.0f, 2.0f};
    auto dn = upload(norms);
    auto data = upload(std::vector<float>(6, std::nanf("")));
    ASSERT_TRUE(pk::launch_clear_zero_norm_columns(ctx, data.data(), dn.data(), 2, 3).ok());
    EXPECT_TRUE(std::isnan(data.data()[0]));
    EXPECT_EQ(data.data()[2], 0.0f);
    EXPECT_EQ(data.data()[3], 0.0f);
    EXPECT_TRUE(std::isnan(data.data()[4]));
}

}  // namespace
}  // namespace norvane::kernels::jit
