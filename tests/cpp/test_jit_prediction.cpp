// Single-output prediction: environment switches, prediction kernels, and the
// weights, mean and variances against a dense float64 GP.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "device/context.h"
#include "device/testing.h"
#include "frontend/reference_frontend.h"
#include "kernels/interrupt_check.h"
#include "kernels/jit/blocked_blas_provider.h"
#include "kernels/jit/erased_provider.h"
#include "kernels/jit/jit_prediction.h"
#include "kernels/jit/lanczos_inv_root.h"
#include "kernels/jit/prediction_kernels.h"
#include "kernels/jit/prediction_settings.h"
#include "reference_rbf_provider.h"
#include "support/dense_reference.h"
#include "support/device_test.h"

namespace norvane::kernels::jit {
namespace {

namespace dt = device::testing;
namespace pk = prediction_kernels;
namespace dense = testing_support::dense;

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

struct PredictionKernelTest : testing_support::DeviceTest {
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
    // Entry (i, c) sums Q(i, k) * t[k * r + c] over k by
    // fused multiply-adds from k = 0. Sizes around the blocks the host forms
    // S in: a few rows, and rows and columns past whole blocks. T is not
    // symmetric here, so reading it the other way round would show.
    for (const auto& [n, r] : {std::pair<std::int64_t, std::int64_t>{5, 3}, {130, 19}, {64, 8}}) {
        std::vector<float> q(n * r), t(r * r);
        for (std::int64_t i = 0; i < n * r; ++i)
            q[i] = 0.1f * static_cast<float>(i % 97) - 0.3f + 1e-3f * static_cast<float>(i / 97);
        for (std::int64_t a = 0; a < r; ++a)
            for (std::int64_t b = 0; b < r; ++b)
                t[a * r + b] = 1.0f / static_cast<float>(1 + a + 2 * b);
        auto dq = upload(q), dt_ = upload(t), ds = upload(std::vector<float>(n * r, 0.0f));
        ASSERT_TRUE(
            pk::launch_compute_lanczos_inv_root(ctx, ds.data(), dq.data(), dt_.data(), n, r).ok());
        for (std::int64_t c = 0; c < r; ++c)
            for (std::int64_t i = 0; i < n; ++i) {
                float acc = 0.0f;
                for (std::int64_t k = 0; k < r; ++k) acc = std::fma(q[k * n + i], t[k * r + c], acc);
                ASSERT_EQ(ds.data()[c * n + i], acc) << "n " << n << " r " << r << " at " << i << "," << c;
            }
        EXPECT_FALSE(
            pk::launch_compute_lanczos_inv_root(ctx, ds.data(), dq.data(), dt_.data(), 0, r).ok());
    }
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

// ---------------------------------------------------------------------------
// A GP over the reference front end's RBF routines, against dense float64

// Isotropic RBF k(a, b) = os * exp(-0.5 |a - b|^2 / ls^2) in float64.
double rbf(const float* a, const float* b, std::int64_t dim, double ls, double os) {
    double d2 = 0.0;
    for (std::int64_t d = 0; d < dim; ++d) {
        const double t = double(a[d]) - double(b[d]);
        d2 += t * t;
    }
    return os * std::exp(-0.5 * d2 / (ls * ls));
}

// Owns one covariance object of the reference front end.
struct RefObject {
    std::int64_t handle = 0;
    RefObject(const std::vector<float>& x, std::int64_t n, std::int64_t dim, float ls, float os,
              float noise, std::int64_t noise_mode, const float* noise_vector) {
        const std::vector<float> params = {ls, os};
        NorvaneRoutineError err{};
        const auto failed = norvane_ref_create(&handle, x.data(), n, dim, NORVANE_REF_RBF_ISOTROPIC,
                                               NORVANE_REF_MATERIALIZED, noise_mode, params.data(),
                                               2, noise, noise_vector, &err);
        EXPECT_EQ(failed, 0) << (err.message ? std::string(err.message, err.length) : "");
        std::free(err.message);
        std::free(err.trace);
    }
    ~RefObject() { norvane_ref_destroy(handle); }
    RefObject(const RefObject&) = delete;
    RefObject& operator=(const RefObject&) = delete;
    std::int64_t calls(const char* routine) const { return norvane_ref_call_count(handle, routine); }
};

std::int64_t fixed_noise_mode_2(std::int64_t) { return 2; }

struct ProviderOptions {
    bool fill = true;              // supply fill_cross_covariance
    bool cross = true;             // supply cross_matvec
    bool noise_vector_routine = true;
    bool force_noise_mode_2 = false;  // a mode routine that reports 2 whatever the object says
};

ErasedJITProvider make_provider(device::GpuContext ctx, const RefObject& obj, std::int64_t n,
                                ProviderOptions o = {}) {
    ErasedJITProviderParts p = testing_support::reference_parts(obj.handle, n, 2);
    if (o.force_noise_mode_2) p.get_noise_mode = fixed_noise_mode_2;
    if (!o.noise_vector_routine) p.get_noise_vector_ptr = nullptr;
    if (!o.cross) p.cross_matvec = nullptr;
    if (!o.fill) p.fill_cross_covariance = nullptr;
    auto made = ErasedJITProvider::create(std::move(ctx), p);
    EXPECT_TRUE(made.ok()) << made.status().message();
    return std::move(made).value();
}

// Training data, test points and the dense float64 posterior.
struct GpProblem {
    std::int64_t n, dim = 2, n_test;
    float ls = 0.5f, os = 1.3f, noise = 0.1f, mean_offset = 0.4f;
    std::vector<float> x, x_test, y, noise_vec;  // noise_vec empty: scalar noise
    std::vector<double> alpha_ref, mean_ref, latent_var_ref;

    GpProblem(std::int64_t n_, std::int64_t n_test_, unsigned seed, bool per_point_noise = false)
        : n(n_), n_test(n_test_) {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<float> u(0.0f, 4.0f), e(-0.1f, 0.1f);
        x.resize(n * dim);
        for (float& v : x) v = u(gen);
        x_test.resize(n_test * dim);
        for (float& v : x_test) v = u(gen);
        y.resize(n);
        for (std::int64_t i = 0; i < n; ++i)
            y[i] = std::sin(x[i * dim]) + std::cos(1.5f * x[i * dim + 1]) + mean_offset + e(gen);
        if (per_point_noise) {
            noise_vec.resize(n);
            for (std::int64_t i = 0; i < n; ++i) noise_vec[i] = 0.05f + 0.1f * float(i % 7) / 6.0f;
        }
        reference();
    }

    double noise_at(std::int64_t i) const { return noise_vec.empty() ? noise : noise_vec[i]; }

    void reference() {
        std::vector<double> a(n * n);
        for (std::int64_t i = 0; i < n; ++i)
            for (std::int64_t j = 0; j < n; ++j)
                a[i * n + j] = rbf(&x[i * dim], &x[j * dim], dim, ls, os) + (i == j ? noise_at(i) : 0.0);
        // Right-hand sides: the centred targets, then the cross-covariance
        // column of every test point.
        std::vector<double> rhs(n * (1 + n_test));
        for (std::int64_t i = 0; i < n; ++i) rhs[i] = double(y[i]) - double(mean_offset);
        for (std::int64_t j = 0; j < n_test; ++j)
            for (std::int64_t i = 0; i < n; ++i)
                rhs[(1 + j) * n + i] = rbf(&x[i * dim], &x_test[j * dim], dim, ls, os);
        const std::vector<double> sol = dense::solve_spd(std::move(a), rhs, n, 1 + n_test);
        alpha_ref.assign(sol.begin(), sol.begin() + n);
        mean_ref.assign(n_test, 0.0);
        latent_var_ref.assign(n_test, 0.0);
        for (std::int64_t j = 0; j < n_test; ++j) {
            const double* c = &rhs[(1 + j) * n];
            const double* s = &sol[(1 + j) * n];
            double m = mean_offset, q = 0.0;
            for (std::int64_t i = 0; i < n; ++i) {
                m += c[i] * alpha_ref[i];
                q += c[i] * s[i];
            }
            mean_ref[j] = m;
            latent_var_ref[j] = os - q;
        }
    }
};

struct GpPredictionTest : testing_support::DeviceTest {
    // The switches that the tests set are cleared for every test.
    ScopedEnv e1{"NORVANE_EXACT_BLOCKED_BLAS_MATVEC", std::nullopt};
    ScopedEnv e2{"NORVANE_EXACT_BLOCKED_BLAS_MIN_COLS", std::nullopt};
    ScopedEnv e3{"NORVANE_EXACT_BLOCKED_BLAS_TILE_COLS", std::nullopt};
    ScopedEnv e4{"NORVANE_LOVE_CROSS_STRATEGY", std::nullopt};
    ScopedEnv e5{"NORVANE_LOVE_CROSS_CHUNK_WIDTH", std::nullopt};
    ScopedEnv e6{"NORVANE_LOVE_SYNC_MODE", std::nullopt};

    static std::vector<float> to_float(const std::vector<double>& v) {
        return std::vector<float>(v.begin(), v.end());
    }
};

struct ExactRun {
    std::vector<float> var;
    std::int64_t stats[10] = {};
};

Result<ExactRun> run_exact(ErasedJITProvider& train, ErasedJITProvider& test, bool has_test,
                           device::GpuContext& ctx, const float* x_test, const GpProblem& gp,
                           std::int64_t precond_rank, std::int64_t block_override,
                           float cg_tol = 1e-5f) {
    ExactRun run;
    std::int64_t* s = run.stats;
    NORVANE_ASSIGN_OR_RETURN(
        auto var, predict_variance_exact_jit(train, test, has_test, ctx, x_test, gp.n, gp.n_test,
                                             gp.dim, 1000, cg_tol, precond_rank, precond_rank > 0,
                                             false, block_override, &s[0], &s[1], &s[2], &s[3],
                                             &s[4], &s[5], &s[6], &s[7], &s[8], &s[9]));
    run.var.assign(var.data(), var.data() + var.size());
    return run;
}

double max_abs_error(const std::vector<float>& got, const std::vector<double>& want,
                     double add = 0.0) {
    double e = 0.0;
    for (std::size_t i = 0; i < want.size(); ++i)
        e = std::max(e, std::abs(double(got[i]) - (want[i] + add)));
    return e;
}

TEST_F(GpPredictionTest, RepresenterWeightsMeetTheCgTolerance) {
    const GpProblem gp(300, 10, 11);
    RefObject obj(gp.x, gp.n, gp.dim, gp.ls, gp.os, gp.noise, 0, nullptr);
    auto provider = make_provider(ctx, obj, gp.n);
    auto y = upload(gp.y);

    auto centred = center_targets_jit(ctx, y.data(), gp.n, gp.mean_offset);
    ASSERT_TRUE(centred.ok()) << centred.status().message();
    for (std::int64_t i = 0; i < gp.n; ++i)
        ASSERT_EQ(centred->data()[i], gp.y[i] - gp.mean_offset);

    for (float tol : {1e-2f, 1e-4f}) {
        auto alpha = compute_alpha_jit(provider, ctx, centred->data(), gp.n, tol, 1000);
        ASSERT_TRUE(alpha.ok()) << alpha.status().message();
        // Relative residual of the float64 system at the returned weights.
        double r2 = 0.0, b2 = 0.0, e2 = 0.0, a2 = 0.0;
        for (std::int64_t i = 0; i < gp.n; ++i) {
            double ka = gp.noise * double(alpha->data()[i]);
            for (std::int64_t j = 0; j < gp.n; ++j)
                ka += rbf(&gp.x[i * gp.dim], &gp.x[j * gp.dim], gp.dim, gp.ls, gp.os) *
                      double(alpha->data()[j]);
            const double b = double(gp.y[i]) - gp.mean_offset;
            r2 += (ka - b) * (ka - b);
            b2 += b * b;
            e2 += (alpha->data()[i] - gp.alpha_ref[i]) * (alpha->data()[i] - gp.alpha_ref[i]);
            a2 += gp.alpha_ref[i] * gp.alpha_ref[i];
        }
        EXPECT_LT(std::sqrt(r2 / b2), 1.05 * tol) << "tol " << tol;
        // |alpha - alpha_ref| <= |A^-1| |r| <= |r| / noise.
        EXPECT_LT(std::sqrt(e2), 1.05 * tol * std::sqrt(b2) / gp.noise) << "tol " << tol;
    }

    // No iterations: zero weights and no product.
    const std::int64_t before = obj.calls("forward_matvec");
    auto zero = compute_alpha_jit(provider, ctx, centred->data(), gp.n, 1e-3f, 0);
    ASSERT_TRUE(zero.ok());
    EXPECT_EQ(obj.calls("forward_matvec"), before);
    for (std::int64_t i = 0; i < gp.n; ++i) ASSERT_EQ(zero->data()[i], 0.0f);

    // n = 0: the centring launch has an empty grid.
    auto empty = center_targets_jit(ctx, y.data(), 0, 0.0f);
    ASSERT_FALSE(empty.ok());
    EXPECT_NE(empty.status().message().find("grid/block dimensions must be positive"),
              std::string::npos);
}

TEST_F(GpPredictionTest, MeanAndDispatchAgainstDenseReference) {
    const GpProblem gp(300, 70, 12);
    RefObject obj(gp.x, gp.n, gp.dim, gp.ls, gp.os, gp.noise, 0, nullptr);
    auto train = make_provider(ctx, obj, gp.n);
    auto test = train.clone();
    auto alpha = upload(to_float(gp.alpha_ref));
    auto xt = upload(gp.x_test);

    auto predict = [&](std::int64_t method, const float* root, std::int64_t root_rank,
                       bool cache_used, std::int64_t n_test) {
        return predict_from_alpha_jit(train, test, ctx, alpha.data(), xt.data(), gp.n, n_test,
                                      gp.dim, gp.noise, gp.mean_offset, method, 1000, 1e-5f, 0,
                                      gp.n, false, false, false, 0, root, root_rank, cache_used,
                                      123, 0);
    };
    auto zero_slots = [](const PredictionStats& s, bool exact) {
        const std::int64_t* p = &s.exact_block_cols;
        for (int i = exact ? 0 : 10; i < (exact ? 10 : 16); ++i)
            if (p[i] != 0) return false;
        return true;
    };

    auto none = predict(kVarianceNone, nullptr, 0, false, gp.n_test);
    ASSERT_TRUE(none.ok()) << none.status().message();
    EXPECT_LT(max_abs_error(std::vector<float>(none->mean.data(), none->mean.data() + gp.n_test),
                            gp.mean_ref),
              1e-4);
    EXPECT_FALSE(none->has_variance);
    EXPECT_EQ(none->variance_ns, 0);
    EXPECT_EQ(none->alpha_ns, 123);
    EXPECT_TRUE(zero_slots(none->stats, true) && zero_slots(none->stats, false));
    EXPECT_GE(none->total_ns, none->mean_ns);

    auto exact = predict(kVarianceExact, nullptr, 0, true, gp.n_test);
    ASSERT_TRUE(exact.ok()) << exact.status().message();
    EXPECT_TRUE(exact->has_variance);
    EXPECT_FALSE(exact->love_root_cache_used);
    EXPECT_LT(max_abs_error(std::vector<float>(exact->variance.data(),
                                               exact->variance.data() + gp.n_test),
                            gp.latent_var_ref, gp.noise),
              1e-3);
    EXPECT_TRUE(zero_slots(exact->stats, false));
    EXPECT_EQ(exact->stats.exact_block_cols, gp.n_test);
    EXPECT_EQ(exact->stats.exact_cg_block_count, 1);

    // LOVE with a root built here (rank = n), then with that root supplied.
    auto love = predict(kVarianceLove, nullptr, 0, true, gp.n_test);
    ASSERT_TRUE(love.ok()) << love.status().message();
    EXPECT_FALSE(love->love_root_cache_used);
    EXPECT_TRUE(zero_slots(love->stats, true));
    EXPECT_EQ(love->stats.love_cross_chunk_width, gp.n);
    const std::vector<float> love_var(love->variance.data(), love->variance.data() + gp.n_test);
    EXPECT_LT(max_abs_error(love_var, gp.latent_var_ref, gp.noise), 1e-3);

    auto root = compute_lanczos_inv_root_jit(train, gp.n);
    ASSERT_TRUE(root.ok()) << root.status().message();
    auto d_root = ctx.alloc<float>(root->size()).value();
    ASSERT_TRUE(ctx.copy_to_device(d_root.data(), root->data(), root->size()).ok());
    auto cached = predict(kVarianceLove, d_root.data(), gp.n, true, gp.n_test);
    ASSERT_TRUE(cached.ok()) << cached.status().message();
    EXPECT_TRUE(cached->love_root_cache_used);
    for (std::int64_t j = 0; j < gp.n_test; ++j) ASSERT_EQ(cached->variance.data()[j], love_var[j]);

    auto bad_method = predict(3, nullptr, 0, false, gp.n_test);
    ASSERT_FALSE(bad_method.ok());
    EXPECT_NE(bad_method.status().message().find("variance_method"), std::string::npos);

    // Without a cross-covariance product the mean could not be formed.
    auto no_cross = make_provider(ctx, obj, gp.n, {.cross = false});
    auto refused = predict_from_alpha_jit(no_cross, no_cross, ctx, alpha.data(), xt.data(), gp.n,
                                          gp.n_test, gp.dim, gp.noise, gp.mean_offset,
                                          kVarianceNone, 10, 1e-3f, 0, 1, false, false, false, 0,
                                          nullptr, 0, false, 0, 0);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.status().message().find("cross_matvec"), std::string::npos);

    for (std::int64_t method : {kVarianceNone, kVarianceLove, kVarianceExact}) {
        auto empty = predict(method, nullptr, 0, false, 0);
        ASSERT_FALSE(empty.ok()) << method;
        EXPECT_NE(empty.status().message().find("grid/block dimensions must be positive"),
                  std::string::npos)
            << empty.status().message();
    }
}

struct ExactCase {
    const char* name;
    std::int64_t precond_rank;  // 0: identity
    bool blocked;               // allow the blocked-BLAS operator
    std::int64_t block_override;
    bool fill;                  // the provider has a fill routine
    std::int64_t want_blocks, want_cross_mode;
};

void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

class ExactVarianceCases : public GpPredictionTest,
                           public ::testing::WithParamInterface<ExactCase> {};

TEST_P(ExactVarianceCases, MatchesDenseReference) {
    const ExactCase& c = GetParam();
    const GpProblem gp(300, 70, 13);
    RefObject obj(gp.x, gp.n, gp.dim, gp.ls, gp.os, gp.noise, 0, nullptr);
    auto train = make_provider(ctx, obj, gp.n, {.fill = c.fill});
    auto xt = upload(gp.x_test);
    // Blocks of at least 16 columns take the blocked-BLAS operator; 64-point
    // tiles leave a last tile of 44 training points.
    ScopedEnv on("NORVANE_EXACT_BLOCKED_BLAS_MATVEC", c.blocked ? "1" : "0");
    ScopedEnv min_cols("NORVANE_EXACT_BLOCKED_BLAS_MIN_COLS", "16");
    ScopedEnv tile("NORVANE_EXACT_BLOCKED_BLAS_TILE_COLS", "64");

    auto run = run_exact(train, train, false, ctx, xt.data(), gp, c.precond_rank, c.block_override);
    ASSERT_TRUE(run.ok()) << run.status().message();
    EXPECT_LT(max_abs_error(run->var, gp.latent_var_ref), 1e-3);
    EXPECT_EQ(run->stats[2], c.want_blocks);
    EXPECT_EQ(run->stats[1], c.want_cross_mode);
    EXPECT_GE(run->stats[4], 1);
    EXPECT_GE(run->stats[3], run->stats[4]);
    // The blocked operator fills covariance tiles at every product.
    const std::int64_t fills = obj.calls("fill_cross_covariance");
    if (c.blocked && c.fill)
        EXPECT_GT(fills, c.want_blocks);
    else
        EXPECT_EQ(fills, c.fill ? c.want_blocks : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Pairings, ExactVarianceCases,
    ::testing::Values(
        ExactCase{"identity_provider_one_block", 0, false, 0, true, 1, 1},
        ExactCase{"identity_blocked_one_block", 0, true, 0, true, 1, 1},
        ExactCase{"pivchol_provider_one_block", 30, false, 0, true, 1, 1},
        ExactCase{"pivchol_blocked_one_block", 30, true, 0, true, 1, 1},
        ExactCase{"pivchol_blocked_blocks_32_32_6_narrow_last", 30, true, 32, true, 3, 1},
        ExactCase{"identity_blocked_blocks_25_25_20", 0, true, 25, true, 3, 1},
        ExactCase{"pivchol_provider_blocks_of_7", 30, false, 7, true, 10, 1},
        ExactCase{"no_fill_unit_vectors_blocks_32", 30, true, 32, false, 3, 2},
        ExactCase{"no_fill_identity_override_above_n_test", 0, false, 500, false, 1, 2}),
    [](const ::testing::TestParamInfo<ExactCase>& info) { return std::string(info.param.name); });

TEST_F(GpPredictionTest, CrossBlockFromUnitVectorsMatchesTheFillRoutine) {
    struct Case {
        const char* name;
        std::int64_t n_train, want_products;
    };
    // 37: chunks 16, 16, 1, 1, 1, 1, 1; 10: 6, 1, 1, 1, 1; 27: 16, 11.
    const Case cases[] = {{"n_train=37", 37, 7}, {"n_train=10", 10, 5}, {"n_train=27", 27, 2}};
    for (const Case& c : cases) {
        const GpProblem gp(c.n_train, 9, 23);
        RefObject obj(gp.x, gp.n, gp.dim, gp.ls, gp.os, gp.noise, 0, nullptr);
        auto with_fill = make_provider(ctx, obj, gp.n);
        auto without = make_provider(ctx, obj, gp.n, {.fill = false});
        auto xt = upload(gp.x_test);
        auto want = upload(std::vector<float>(gp.n * gp.n_test, -1.0f));
        auto got = upload(std::vector<float>(gp.n * gp.n_test, -1.0f));

        auto code1 = fill_exact_cross_block_jit(with_fill, ctx, want.data(), xt.data(), gp.n,
                                                gp.n_test);
        ASSERT_TRUE(code1.ok());
        EXPECT_EQ(*code1, 1);
        EXPECT_EQ(obj.calls("cross_matvec"), 0) << c.name;
        auto code2 =
            fill_exact_cross_block_jit(without, ctx, got.data(), xt.data(), gp.n, gp.n_test);
        ASSERT_TRUE(code2.ok()) << code2.status().message();
        EXPECT_EQ(*code2, 2);
        ASSERT_TRUE(ctx.synchronize().ok());
        EXPECT_EQ(obj.calls("cross_matvec"), c.want_products) << c.name;
        for (std::int64_t i = 0; i < gp.n * gp.n_test; ++i) {
            ASSERT_NE(got.data()[i], -1.0f) << c.name << " entry " << i << " not written";
            ASSERT_NEAR(got.data()[i], want.data()[i], 1e-6) << c.name << " entry " << i;
        }
    }

    // No training points: code 2 and the block is left alone.
    const GpProblem gp(8, 3, 24);
    RefObject obj(gp.x, gp.n, gp.dim, gp.ls, gp.os, gp.noise, 0, nullptr);
    auto without = make_provider(ctx, obj, gp.n, {.fill = false});
    auto xt = upload(gp.x_test);
    auto block = upload(std::vector<float>(4, 7.0f));
    auto code = fill_exact_cross_block_jit(without, ctx, block.data(), xt.data(), 0, gp.n_test);
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, 2);
    EXPECT_EQ(obj.calls("cross_matvec"), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(block.data()[i], 7.0f);
}

TEST_F(GpPredictionTest, LoveVarianceConvergesWithRankAndIsExactAtFullRank) {
    const GpProblem gp(300, 40, 14);
    RefObject obj(gp.x, gp.n, gp.dim, gp.ls, gp.os, gp.noise, 0, nullptr);
    auto train = make_provider(ctx, obj, gp.n);
    auto xt = upload(gp.x_test);

    // Mean absolute error falls steeply with the rank (about 0.76, 0.26, 0.05,
    // 1e-3 at ranks 10, 25, 50, 100 on this problem); the full rank is exact
    // up to single-precision rounding.
    double prev = std::numeric_limits<double>::infinity();
    for (std::int64_t r : {10, 25, 50, 100, 300}) {
        auto root = compute_lanczos_inv_root_jit(train, r);
        ASSERT_TRUE(root.ok()) << root.status().message();
        auto d_root = ctx.alloc<float>(root->size()).value();
        ASSERT_TRUE(ctx.copy_to_device(d_root.data(), root->data(), root->size()).ok());
        auto var = predict_variance_love_from_inv_root_jit(
            train, train, false, ctx, xt.data(), gp.n, gp.n_test, d_root.data(), r, nullptr,
            nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(var.ok()) << var.status().message();
        const std::vector<float> v(var->data(), var->data() + gp.n_test);
        double mean_err = 0.0;
        for (std::int64_t j = 0; j < gp.n_test; ++j) {
            // The Krylov approximation only ever overestimates the variance.
            EXPECT_GT(v[j], gp.latent_var_ref[j] - 1e-4) << "rank " << r << " point " << j;
            mean_err += std::abs(v[j] - gp.latent_var_ref[j]) / double(gp.n_test);
        }
        EXPECT_LT(mean_err, 0.5 * prev) << "rank " << r;
        prev = mean_err;
        if (r == gp.n) {
            EXPECT_LT(max_abs_error(v, gp.latent_var_ref), 1e-3);
        }
    }
}

TEST_F(GpPredictionTest, LoveCrossStrategiesAndChunksAgree) {
    const GpProblem gp(120, 30, 15);
    RefObject obj(gp.x, gp.n, gp.dim, gp.ls, gp.os, gp.noise, 0, nullptr);
    auto train = make_provider(ctx, obj, gp.n);
    auto xt = upload(gp.x_test);
    const std::int64_t r = 100;
    auto root = compute_lanczos_inv_root_jit(train, r);
    ASSERT_TRUE(root.ok());
    auto d_root = ctx.alloc<float>(root->size()).value();
    ASSERT_TRUE(ctx.copy_to_device(d_root.data(), root->data(), root->size()).ok());

    struct Case {
        const char* name;
        std::optional<std::string> strategy, width, sync;
        std::int64_t want_cross_calls, want_fill_calls, want_strategy, want_width;
    };
    const std::nullopt_t unset = std::nullopt;
    const Case cases[] = {
        {"default: one product", unset, unset, unset, 1, 0, 0, 100},
        {"chunks of 32: 32, 32, 32, 4", unset, "32", unset, 4, 0, 0, 32},
        {"chunks of 32 in reduced mode", unset, "32", "reduced", 1, 0, 0, 100},
        {"dense block and GEMM", "blas", "32", unset, 0, 1, 1, 32},
    };
    std::vector<float> reference;
    for (const Case& c : cases) {
        ScopedEnv s("NORVANE_LOVE_CROSS_STRATEGY", c.strategy);
        ScopedEnv w("NORVANE_LOVE_CROSS_CHUNK_WIDTH", c.width);
        ScopedEnv m("NORVANE_LOVE_SYNC_MODE", c.sync);
        norvane_ref_reset_call_counts(obj.handle);
        std::int64_t slots[6] = {-1, -1, -1, -1, -1, -1};
        auto var = predict_variance_love_from_inv_root_jit(
            train, train, false, ctx, xt.data(), gp.n, gp.n_test, d_root.data(), r, &slots[0],
            &slots[1], &slots[2], &slots[3], &slots[4], &slots[5]);
        ASSERT_TRUE(var.ok()) << c.name << ": " << var.status().message();
        EXPECT_EQ(obj.calls("cross_matvec"), c.want_cross_calls) << c.name;
        EXPECT_EQ(obj.calls("fill_cross_covariance"), c.want_fill_calls) << c.name;
        EXPECT_EQ(slots[4], c.want_strategy) << c.name;
        EXPECT_EQ(slots[5], c.want_width) << c.name;
        for (int i = 0; i < 4; ++i) EXPECT_GE(slots[i], 0) << c.name;
        const std::vector<float> v(var->data(), var->data() + gp.n_test);
        if (reference.empty()) reference = v;
        for (std::int64_t j = 0; j < gp.n_test; ++j)
            EXPECT_NEAR(v[j], reference[j], 1e-5) << c.name << " point " << j;
    }

    // A provider without a fill routine falls back to the fused products.
    RefObject plain(gp.x, gp.n, gp.dim, gp.ls, gp.os, gp.noise, 0, nullptr);
    auto no_fill = make_provider(ctx, plain, gp.n, {.fill = false});
    ScopedEnv s("NORVANE_LOVE_CROSS_STRATEGY", "blas");
    std::int64_t strategy = -1;
    auto var = predict_variance_love_from_inv_root_jit(no_fill, no_fill, false, ctx, xt.data(),
                                                       gp.n, gp.n_test, d_root.data(), r, nullptr,
                                                       nullptr, nullptr, nullptr, &strategy,
                                                       nullptr);
    ASSERT_TRUE(var.ok());
    EXPECT_EQ(strategy, 0);
    EXPECT_EQ(plain.calls("cross_matvec"), 1);
}

TEST_F(GpPredictionTest, LanczosRootStartVectorAndRankOne) {
    // The start vector depends on n and r only, entries +-1/sqrt(n).
    std::vector<float> a(50), b(50), c(50);
    lanczos_detail::start_vector(50, 7, a.data());
    lanczos_detail::start_vector(50, 7, b.data());
    lanczos_detail::start_vector(50, 8, c.data());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    for (float v : a) EXPECT_FLOAT_EQ(std::abs(v), 1.0f / std::sqrt(50.0f));
    // Signs worked out independently from the hash (bit 17 of the xorshift64*
    // output of i * 0x9E3779B97F4A7C15 ^ seed(r)), for n = 40.
    for (const auto& [r, want] : {std::pair<std::int64_t, std::string>{
                                      7, "----++--+----+--+---+-+--++------++-+-++"},
                                  {1, "--+++-+++--+-+---++--+-+----+++---+--+--"}}) {
        std::vector<float> q(40);
        lanczos_detail::start_vector(40, r, q.data());
        std::string got;
        for (float v : q) got += v > 0.0f ? '+' : '-';
        EXPECT_EQ(got, want) << "rank " << r;
    }

    // r = 1: S = q0 / sqrt(q0^T A q0).
    const GpProblem gp(50, 1, 16);
    RefObject obj(gp.x, gp.n, gp.dim, gp.ls, gp.os, gp.noise, 0, nullptr);
    auto train = make_provider(ctx, obj, gp.n);
    std::vector<float> q0(gp.n);
    lanczos_detail::start_vector(gp.n, 1, q0.data());
    double quad = 0.0;
    for (std::int64_t i = 0; i < gp.n; ++i)
        for (std::int64_t j = 0; j < gp.n; ++j)
            quad += double(q0[i]) * q0[j] *
                    (rbf(&gp.x[i * gp.dim], &gp.x[j * gp.dim], gp.dim, gp.ls, gp.os) +
                     (i == j ? gp.noise : 0.0));
    auto root = compute_lanczos_inv_root_jit(train, 1);
    ASSERT_TRUE(root.ok());
    for (std::int64_t i = 0; i < gp.n; ++i)
        EXPECT_NEAR(root->data()[i], q0[i] / std::sqrt(quad), 1e-5);

    auto none = compute_lanczos_inv_root_jit(train, 0);
    ASSERT_FALSE(none.ok());
    EXPECT_NE(none.status().message().find("grid/block dimensions must be positive"),
              std::string::npos);
}

int g_root_checks = 0;
Status stop_after_the_lanczos_steps() {
    // A root of rank n takes at most n Lanczos steps, one check each.
    return ++g_root_checks > 64 ? Status::error("interrupted") : Status();
}

TEST_F(GpPredictionTest, InterruptAfterTheLanczosStepsStillEndsTheRootBuild) {
    // The r^3 work on T after the steps (long for a large rank, and all that is
    // left after an early breakdown) looks for interrupts too.
    const GpProblem gp(64, 1, 16);
    RefObject obj(gp.x, gp.n, gp.dim, gp.ls, gp.os, gp.noise, 0, nullptr);
    auto train = make_provider(ctx, obj, gp.n);
    const std::int64_t buffers = dt::live_buffers();
    g_root_checks = 0;
    {
        interrupt_check::ScopedInterruptCheck guard(&stop_after_the_lanczos_steps);
        auto root = compute_lanczos_inv_root_jit(train, gp.n);
        ASSERT_FALSE(root.ok());
        EXPECT_EQ(root.status().message(), "interrupted");
    }
    EXPECT_EQ(g_root_checks, 65);
    EXPECT_EQ(dt::live_buffers(), buffers);
}

TEST_F(GpPredictionTest, BlockedBlasProductMatchesTheProviderInEveryNoiseMode) {
    const std::int64_t n = 150, cols = 5;
    for (bool per_point : {false, true}) {
        const GpProblem gp(n, 1, 17, per_point);
        RefObject obj(gp.x, n, gp.dim, gp.ls, gp.os, gp.noise, per_point ? 2 : 0,
                      per_point ? gp.noise_vec.data() : nullptr);
        auto train = make_provider(ctx, obj, n);
        std::vector<float> in(n * cols);
        std::mt19937 gen(3);
        std::normal_distribution<float> g;
        for (float& v : in) v = g(gen);
        auto d_in = upload(in);
        auto want = ctx.alloc<float>(n * cols).value();
        ASSERT_TRUE(train.forward_matvec(want.data(), d_in.data(), cols).ok());
        for (std::int64_t tile : {1, 64, 150, 1000}) {  // 150 = 2 * 64 + 22
            ExactPredictionBlockedBLASProvider op(train.clone(), ctx, n, gp.dim, tile);
            auto got = upload(std::vector<float>(n * cols, 99.0f));
            Status st = op.forward_matvec(got.data(), d_in.data(), cols);
            ASSERT_TRUE(st.ok()) << st.message();
            for (std::int64_t i = 0; i < n * cols; ++i)
                ASSERT_NEAR(got.data()[i], want.data()[i], 1e-4 * (1 + std::abs(want.data()[i])))
                    << (per_point ? "per-point" : "scalar") << " tile " << tile << " at " << i;
        }
        ExactPredictionBlockedBLASProvider op(train.clone(), ctx, n, gp.dim, 64);
        Status empty = op.forward_matvec(want.data(), d_in.data(), 0);
        ASSERT_FALSE(empty.ok());
        EXPECT_NE(empty.message().find("grid/block dimensions must be positive"),
                  std::string::npos);
    }
}

TEST_F(GpPredictionTest, ExactVarianceUnderPerPointNoiseUsesTheNoiseVector) {
    const GpProblem gp(200, 40, 18, /*per_point_noise=*/true);
    RefObject obj(gp.x, gp.n, gp.dim, gp.ls, gp.os, gp.noise, 2, gp.noise_vec.data());
    auto train = make_provider(ctx, obj, gp.n);
    auto xt = upload(gp.x_test);
    ScopedEnv min_cols("NORVANE_EXACT_BLOCKED_BLAS_MIN_COLS", "1");
    for (std::int64_t rank : {0, 20}) {
        norvane_ref_reset_call_counts(obj.handle);
        auto run = run_exact(train, train, false, ctx, xt.data(), gp, rank, 0);
        ASSERT_TRUE(run.ok()) << run.status().message();
        EXPECT_GT(obj.calls("fill_cross_covariance"), 1);  // the blocked operator ran
        EXPECT_LT(max_abs_error(run->var, gp.latent_var_ref), 1e-3) << "rank " << rank;
    }
}

TEST_F(GpPredictionTest, ZeroCrossCovarianceColumnGivesThePriorVariance) {
    GpProblem gp(60, 4, 19);
    // The last test point is so far away that every covariance with it underflows to 0.
    gp.x_test[3 * gp.dim] = 1e4f;
    gp.x_test[3 * gp.dim + 1] = 1e4f;
    gp.reference();
    RefObject obj(gp.x, gp.n, gp.dim, gp.ls, gp.os, gp.noise, 0, nullptr);
    auto xt = upload(gp.x_test);
    for (bool fill : {true, false})
        for (bool blocked : {true, false})
            for (std::int64_t rank : {0, 10}) {
                auto train = make_provider(ctx, obj, gp.n, {.fill = fill});
                ScopedEnv min_cols("NORVANE_EXACT_BLOCKED_BLAS_MIN_COLS", "1");
                ScopedEnv on("NORVANE_EXACT_BLOCKED_BLAS_MATVEC", blocked ? "1" : "0");
                auto run = run_exact(train, train, false, ctx, xt.data(), gp, rank, 0);
                ASSERT_TRUE(run.ok()) << run.status().message();
                EXPECT_FLOAT_EQ(run->var[3], gp.os)
                    << "fill " << fill << " blocked " << blocked << " rank " << rank;
                EXPECT_LT(max_abs_error(run->var, gp.latent_var_ref), 1e-3);
            }
}

TEST_F(GpPredictionTest, TestSideProviderSuppliesEachBlocksOwnPriorsAndNeverOverflows) {
    const GpProblem gp(200, 70, 20);
    RefObject obj(gp.x, gp.n, gp.dim, gp.ls, gp.os, gp.noise, 0, nullptr);
    // A test-side object over the test points with another outputscale: only
    // the prior term changes.
    const float os_test = 2.0f;
    RefObject test_obj(gp.x_test, gp.n_test, gp.dim, gp.ls, os_test, gp.noise, 0, nullptr);
    auto train = make_provider(ctx, obj, gp.n);
    auto test = make_provider(ctx, test_obj, gp.n_test);
    auto xt = upload(gp.x_test);
    auto run = run_exact(train, test, true, ctx, xt.data(), gp, 20, 32);
    ASSERT_TRUE(run.ok()) << run.status().message();
    EXPECT_EQ(run->stats[2], 3);
    EXPECT_LT(max_abs_error(run->var, gp.latent_var_ref, os_test - gp.os), 1e-3);
    EXPECT_EQ(test_obj.calls("extract_diagonal"), 1);

    // A test-side provider with more points than test points is refused, by the
    // variance routines and by the diagonal itself, before anything is written.
    std::vector<float> more = gp.x_test;
    more.resize(more.size() + 10 * gp.dim, 0.5f);
    RefObject big_obj(more, gp.n_test + 10, gp.dim, gp.ls, os_test, gp.noise, 0, nullptr);
    auto big = make_provider(ctx, big_obj, gp.n_test + 10);
    auto refused = run_exact(train, big, true, ctx, xt.data(), gp, 0, 32);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.status().message().find("test-side provider has 80 points"),
              std::string::npos)
        << refused.status().message();
    auto love_refused = predict_variance_love_from_inv_root_jit(
        train, big, true, ctx, xt.data(), gp.n, gp.n_test, xt.data(), 1, nullptr, nullptr,
        nullptr, nullptr, nullptr, nullptr);
    ASSERT_FALSE(love_refused.ok());

    auto out = upload(std::vector<float>(gp.n_test + 1, -3.0f));
    Status st = populate_test_diagonal_jit(train, big, true, ctx, out.data(), gp.n_test,
                                           xt.data(), gp.n_test);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(big_obj.calls("extract_diagonal"), 0);
    for (std::int64_t i = 0; i <= gp.n_test; ++i) ASSERT_EQ(out.data()[i], -3.0f);
    // Within capacity: the whole diagonal, nothing past it.
    ASSERT_TRUE(populate_test_diagonal_jit(train, test, true, ctx, out.data(), gp.n_test + 1,
                                           nullptr, 0)
                    .ok());
    for (std::int64_t i = 0; i < gp.n_test; ++i) ASSERT_FLOAT_EQ(out.data()[i], os_test);
    EXPECT_EQ(out.data()[gp.n_test], -3.0f);
}

TEST_F(GpPredictionTest, LearnedNoiseModeWithoutNoiseVectorIsAnError) {
    const GpProblem gp(80, 20, 21);
    RefObject obj(gp.x, gp.n, gp.dim, gp.ls, gp.os, gp.noise, 0, nullptr);
    auto train = make_provider(ctx, obj, gp.n,
                               {.noise_vector_routine = false, .force_noise_mode_2 = true});
    auto xt = upload(gp.x_test);
    ScopedEnv min_cols("NORVANE_EXACT_BLOCKED_BLAS_MIN_COLS", "1");
    // With the preconditioner (which would read the vector) and without it (the
    // blocked operator would).
    for (std::int64_t rank : {10, 0}) {
        auto run = run_exact(train, train, false, ctx, xt.data(), gp, rank, 0);
        ASSERT_FALSE(run.ok()) << "rank " << rank;
        EXPECT_NE(run.status().message().find("noise mode 2 but supplies no per-point noise vector"),
                  std::string::npos)
            << run.status().message();
    }
    auto in = upload(std::vector<float>(gp.n, 1.0f));
    auto out = ctx.alloc<float>(gp.n).value();
    Status st = blocked_blas_forward_matvec_jit(train, ctx, out.data(), in.data(), gp.n, 1,
                                                gp.dim, 32);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find("no per-point noise vector"), std::string::npos);
}

TEST_F(GpPredictionTest, FailuresPassThroughAndReleaseEverything) {
    const GpProblem gp(64, 40, 22);
    RefObject obj(gp.x, gp.n, gp.dim, gp.ls, gp.os, gp.noise, 0, nullptr);
    auto train = make_provider(ctx, obj, gp.n, {.fill = false});
    auto xt = upload(gp.x_test);
    auto alpha = upload(to_float(gp.alpha_ref));

    // A generated routine's failure reaches the caller with its own text.
    NorvaneRoutineError err{};
    ASSERT_EQ(norvane_ref_inject(obj.handle, "cross_matvec", 3, NORVANE_REF_INJECT_FAIL, &err), 0);
    auto run = run_exact(train, train, false, ctx, xt.data(), gp, 5, 16);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.status().message().rfind("injected failure in cross_matvec", 0), 0u)
        << run.status().message();

    // A device-runtime failure inside the exact variance names where it happened.
    dt::fail_nth(dt::Op::alloc, 1);
    auto located = run_exact(train, train, false, ctx, xt.data(), gp, 5, 16);
    dt::clear_failures();
    ASSERT_FALSE(located.ok());
    EXPECT_NE(located.status().message().find("(at kernels/jit/jit_prediction_exact.cpp:"),
              std::string::npos)
        << located.status().message();

    // Device failures at every step of a full prediction: the k-th allocation,
    // copy or launch fails, and everything allocated so far is released.
    const std::int64_t buffers = dt::live_buffers();
    int failures = 0;
    for (auto op : {dt::Op::alloc, dt::Op::copy, dt::Op::launch, dt::Op::sync}) {
        for (std::int64_t method : {kVarianceLove, kVarianceExact}) {
            for (std::int64_t k : {1, 2, 3, 5, 8, 13, 40}) {
                dt::fail_nth(op, k);
                {
                    auto out = predict_from_alpha_jit(
                        train, train, ctx, alpha.data(), xt.data(), gp.n, gp.n_test, gp.dim,
                        gp.noise, gp.mean_offset, method, 200, 1e-4f, 5, 16, true, false, false,
                        16, nullptr, 0, false, 0, 0);
                    dt::clear_failures();
                    if (!out.ok()) {
                        ++failures;
                        EXPECT_NE(out.status().message().find("injected"), std::string::npos)
                            << out.status().message();
                    }
                }
                EXPECT_EQ(dt::live_buffers(), buffers)
                    << "op " << int(op) << " method " << method << " call " << k;
            }
        }
    }
    EXPECT_GT(failures, 40);
}

}  // namespace
}  // namespace norvane::kernels::jit
