// Pivoted-Cholesky preconditioner: generator, selection kernel, build,
// Woodbury application, log-determinant, sampling and column normalisation,
// checked against dense double-precision references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dense_test_provider.h"
#include "reference_rbf.h"
#include "support/dense_reference.h"
#include "support/device_test.h"
#include "device/testing.h"
#include "kernels/pivoted_cholesky.h"
#include "kernels/pivoted_cholesky_kernels.h"

namespace norvane::kernels::pivoted_cholesky {
namespace {

using device::GpuContext;
namespace dense = testing_support::dense;
using testing_support::DenseRbfProvider;
using testing_support::random_normal;
using testing_support::ReferenceRbf;
namespace dt = device::testing;

struct PivotedCholeskyTest : testing_support::DeviceTest {
    // P = L L^T + D in double from the record's factor and the provider's noise.
    template <class Prov>
    std::vector<double> dense_precond(const PivotedCholeskyPrecond& p, const Prov& prov) {
        const std::int64_t n = p.n;
        const auto L = download(p.L.data(), static_cast<std::size_t>(n * p.rank));
        std::vector<double> a(static_cast<std::size_t>(n * n), 0.0);
        for (std::int64_t i = 0; i < n; ++i)
            for (std::int64_t j = 0; j < n; ++j) {
                double s = 0.0;
                for (std::int64_t k = 0; k < p.rank; ++k)
                    s += double(L[static_cast<std::size_t>(k * n + i)]) * L[static_cast<std::size_t>(k * n + j)];
                a[static_cast<std::size_t>(i * n + j)] = s;
            }
        for (std::int64_t i = 0; i < n; ++i)
            a[static_cast<std::size_t>(i * n + i)] += p.noise_mode ? prov.noise_at(i) : double(p.noise);
        return a;
    }
};

// ---- generator -------------------------------------------------------------

// Independent re-implementation of the stream, returning its two counters too.
struct Draw {
    std::uint32_t u1_int, u2_int;
    float value;
};
Draw reference_draw(std::uint64_t seed, std::uint64_t i) {
    std::uint64_t a = seed + (i + 1) * 6364136223846793005ULL;
    a = (a ^ (a >> 33)) * 0xFF51AFD7ED558CCDULL;
    a ^= a >> 33;
    std::uint64_t b = seed + (i + 1) * 1442695040888963407ULL + 48879ULL;
    b = (b ^ (b >> 33)) * 0xC4CEB9FE1A85EC53ULL;
    b ^= b >> 33;
    const auto ia = static_cast<std::uint32_t>((a & 0x7FFFFF) + 1);
    const auto ib = static_cast<std::uint32_t>(b & 0xFFFFFF);
    const float u1 = std::ldexp(static_cast<float>(ia), -23);
    const float u2 = std::ldexp(static_cast<float>(ib), -24);
    const float ln = std::log2(u1) * 0.6931472f;
    return {ia, ib, std::sqrt(-2.0f * ln) * std::cos(6.2831855f * u2)};
}

TEST_F(PivotedCholeskyTest, NormalGeneratorMatchesIndependentValues) {
    // Computed once with Python integers and numpy (f32 rounding of each step,
    // correctly rounded log2 / sqrt / cos).
    struct Row {
        std::uint64_t seed, index;
        std::uint32_t u1_int, u2_int;
        float value;
    };
    const Row table[] = {
        {0ULL, 0ULL, 7300921u, 14101597u, 0.28384485840797424f},
        {0ULL, 1ULL, 1607857u, 7026739u, -1.5863404273986816f},
        {42ULL, 0ULL, 7791491u, 1961608u, 0.285177618265152f},
        {42ULL, 7ULL, 7720841u, 16121834u, 0.3951040208339691f},
        {104771ULL, 123456ULL, 2166444u, 5629162u, -0.8422732353210449f},
        {18446744073709551615ULL, 3ULL, 5065662u, 9264882u, -0.950779914855957f},
        {18446744073709051616ULL, 0ULL, 3973265u, 4624435u, -0.19608274102210999f},
        {1000042ULL, 999ULL, 5654078u, 4958362u, -0.2507151961326599f},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(::testing::Message() << "seed " << row.seed << " index " << row.index);
        const Draw ref = reference_draw(row.seed, row.index);
        EXPECT_EQ(ref.u1_int, row.u1_int);
        EXPECT_EQ(ref.u2_int, row.u2_int);
        EXPECT_NEAR(ref.value, row.value, 4e-7f * std::max(1.0f, std::fabs(row.value)));
        // The kernel stream, launched over index+1 values, is bit-identical to
        // the re-implementation.
        const auto count = static_cast<std::int64_t>(row.index + 1);
        auto out = ctx.alloc<float>(static_cast<std::size_t>(count)).value();
        ASSERT_TRUE(launch_fill_standard_normal(ctx, out.data(), count, row.seed).ok());
        const auto got = download(out.data(), static_cast<std::size_t>(count));
        EXPECT_EQ(got.back(), ref.value);
    }
}

TEST_F(PivotedCholeskyTest, NormalStreamHasPrefixPropertyAndBoundedMoments) {
    auto small = ctx.alloc<float>(10).value();
    auto large = ctx.alloc<float>(100000).value();
    ASSERT_TRUE(launch_fill_standard_normal(ctx, small.data(), 10, 1234).ok());
    ASSERT_TRUE(launch_fill_standard_normal(ctx, large.data(), 100000, 1234).ok());
    const auto a = download(small.data(), 10);
    const auto b = download(large.data(), 100000);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), 10 * sizeof(float)));
    double sum = 0, sq = 0;
    for (float v : b) {
        ASSERT_LE(std::fabs(v), 5.65f);
        sum += v;
        sq += double(v) * v;
    }
    EXPECT_NEAR(sum / 1e5, 0.0, 5.0 / std::sqrt(1e5));
    EXPECT_NEAR(sq / 1e5, 1.0, 5.0 * std::sqrt(2.0 / 1e5));
    // An empty stream is refused by the launch layer.
    EXPECT_FALSE(launch_fill_standard_normal(ctx, small.data(), 0, 1).ok());
}

// ---- selection kernel -------------------------------------------------------

TEST_F(PivotedCholeskyTest, SelectPivotTiesNaNAndEmptySets) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, float>> values;  // index, value (others 0.5)
        std::vector<int> masked;                    // mask 0
        float expect_index, expect_value;
        bool nan_sum;
    };
    const Case cases[] = {
        {"tie across warps -> lowest", {{300, 2.0f}, {3, 2.0f}, {259, 2.0f}}, {}, 3.0f, 2.0f, false},
        {"tie within a thread", {{300, 2.0f}, {44, 2.0f}, {40, 2.0f}}, {}, 40.0f, 2.0f, false},
        {"masked best skipped", {{7, 9.0f}, {8, 3.0f}}, {7}, 8.0f, 3.0f, false},
        {"NaN never best, sum NaN", {{5, NAN}, {6, 1.5f}}, {}, 6.0f, 1.5f, true},
    };
    const std::int64_t n = 400;
    auto diag = ctx.alloc<float>(n).value();
    auto mask = ctx.alloc<float>(n).value();
    auto result = ctx.alloc<float>(3).value();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> d(n, 0.5f), m(n, 1.0f);
        for (auto [i, v] : c.values) d[static_cast<std::size_t>(i)] = v;
        for (int i : c.masked) m[static_cast<std::size_t>(i)] = 0.0f;
        ASSERT_TRUE(ctx.copy_to_device(diag.data(), d.data(), n).ok());
        ASSERT_TRUE(ctx.copy_to_device(mask.data(), m.data(), n).ok());
        ASSERT_TRUE(launch_select_pivot(ctx, diag.data(), mask.data(), result.data(), n).ok());
        const auto r = download(result.data(), 3);
        EXPECT_EQ(r[0], c.expect_index);
        EXPECT_EQ(r[1], c.expect_value);
        if (c.nan_sum) {
            EXPECT_TRUE(std::isnan(r[2]));
        } else {
            double s = 0;
            for (std::int64_t i = 0; i < n; ++i)
                if (m[static_cast<std::size_t>(i)] > 0.5f) s += std::fabs(d[static_cast<std::size_t>(i)]);
            EXPECT_NEAR(r[2], s, 1e-4 * s);
        }
    }
    // No candidate: index -1, value -1e30, sum 0.
    std::vector<float> zeros(n, 0.0f);
    ASSERT_TRUE(ctx.copy_to_device(mask.data(), zeros.data(), n).ok());
    ASSERT_TRUE(launch_select_pivot(ctx, diag.data(), mask.data(), result.data(), n).ok());
    EXPECT_EQ(download(result.data(), 3), (std::vector<float>{-1.0f, -1e30f, 0.0f}));
}

// ---- build -------------------------------------------------------------------

// Pivot order seen by the provider: the unit vector of every one-column product.
std::vector<std::int64_t> pivots_of(const std::vector<std::vector<float>>& unit_vectors) {
    std::vector<std::int64_t> p;
    for (const auto& e : unit_vectors)
        p.push_back(std::max_element(e.begin(), e.end()) - e.begin());
    return p;
}

struct RecordingProvider : DenseRbfProvider {
    using DenseRbfProvider::DenseRbfProvider;
    std::vector<std::vector<float>> units;
    Status forward_matvec(float* out, const float* in, std::int64_t num_cols) {
        if (num_cols == 1) units.emplace_back(in, in + n());
        return DenseRbfProvider::forward_matvec(out, in, num_cols);
    }
};

// Forwards the build's operations to a provider over the reference front end,
// recording the unit vectors of the column products.
struct RecordingJit {
    jit::ErasedJITProvider& p;
    std::vector<std::vector<float>> units;
    std::int64_t n() const { return p.n(); }
    const GpuContext& ctx() const { return p.ctx(); }
    bool has_ctx() const { return p.has_ctx(); }
    float get_noise() const { return p.get_noise(); }
    float get_diagonal_value() const { return p.get_diagonal_value(); }
    Status extract_diagonal(float* out) { return p.extract_diagonal(out); }
    Status forward_matvec(float* out, const float* in, std::int64_t num_cols) {
        if (num_cols == 1) units.emplace_back(in, in + n());
        return p.forward_matvec(out, in, num_cols);
    }
};

TEST_F(PivotedCholeskyTest, GreedyBuildFollowsDensePivotedCholeskyAndTraceRule) {
    const std::int64_t n = 500;
    ReferenceRbf rbf(ctx, n, 2, {1.0f, 1.0f, 1.0f}, 0.1f, 7, false);
    RecordingJit prov{rbf.provider(), {}};
    const float trace_tol = 2e-3f;
    auto built = build_pivoted_cholesky_precond_unified(prov, 200, trace_tol, 4, 0, 0.01f, 42, 0,
                                                        nullptr);
    ASSERT_TRUE(built.ok()) << built.status().message();
    const PivotedCholeskyPrecond& p = *built;
    const std::int64_t r = p.rank;
    ASSERT_GT(r, 5);
    ASSERT_LT(r, 200) << "the trace rule should stop the build";
    EXPECT_EQ(p.L.size(), static_cast<std::size_t>(n * 200));
    EXPECT_EQ(p.M_inv_host.size(), static_cast<std::size_t>(r * r));
    const auto piv = pivots_of(prov.units);
    ASSERT_EQ(static_cast<std::int64_t>(piv.size()), r);

    // Double-precision partial Cholesky with the same pivots: same factor, and
    // every pivot is the largest residual among the remaining points.
    const auto K = rbf.kernel(rbf.theta());
    const auto L = download(p.L.data(), static_cast<std::size_t>(n * 200));
    std::vector<double> Ld(static_cast<std::size_t>(n * r), 0.0), res(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) res[static_cast<std::size_t>(i)] = K[static_cast<std::size_t>(i * n + i)];
    std::vector<bool> chosen(static_cast<std::size_t>(n), false);
    double previous_trace = 1e300;
    double max_err = 0;
    for (std::int64_t m = 0; m < r; ++m) {
        double best = -1, trace = 0;
        for (std::int64_t i = 0; i < n; ++i)
            if (!chosen[static_cast<std::size_t>(i)]) {
                best = std::max(best, res[static_cast<std::size_t>(i)]);
                trace += std::fabs(res[static_cast<std::size_t>(i)]);
            }
        EXPECT_LT(trace, previous_trace) << "residual trace must fall at column " << m;
        EXPECT_GE(trace / 1.0, trace_tol) << "the trace rule fired too late, column " << m;
        previous_trace = trace;
        const std::int64_t pv = piv[static_cast<std::size_t>(m)];
        // f32 residuals carry an absolute error of about 1e-6 (d0 = 1).
        EXPECT_GE(res[static_cast<std::size_t>(pv)], best - 5e-6) << "column " << m;
        chosen[static_cast<std::size_t>(pv)] = true;
        const double d = std::sqrt(res[static_cast<std::size_t>(pv)]);
        for (std::int64_t i = 0; i < n; ++i) {
            double v = K[static_cast<std::size_t>(i * n + pv)];
            for (std::int64_t j = 0; j < m; ++j)
                v -= Ld[static_cast<std::size_t>(j * n + i)] * Ld[static_cast<std::size_t>(j * n + pv)];
            v /= d;
            Ld[static_cast<std::size_t>(m * n + i)] = v;
            max_err = std::max(max_err, std::fabs(v - L[static_cast<std::size_t>(m * n + i)]));
        }
        for (std::int64_t i = 0; i < n; ++i)
            if (!chosen[static_cast<std::size_t>(i)])
                res[static_cast<std::size_t>(i)] -= Ld[static_cast<std::size_t>(m * n + i)] * Ld[static_cast<std::size_t>(m * n + i)];
    }
    EXPECT_LT(max_err, 2e-3);
    double final_trace = 0;
    for (std::int64_t i = 0; i < n; ++i)
        if (!chosen[static_cast<std::size_t>(i)]) final_trace += std::fabs(res[static_cast<std::size_t>(i)]);
    EXPECT_LT(final_trace / 1.0, trace_tol) << "the trace rule stops at the first column below it";
    // Columns past the reached rank stay zero.
    for (std::size_t i = static_cast<std::size_t>(n * r); i < L.size(); ++i) ASSERT_EQ(L[i], 0.0f);
}

TEST_F(PivotedCholeskyTest, RankAtLeastNStopsAtN) {
    const std::int64_t n = 20;
    DenseRbfProvider prov(ctx, n, 1, {0.02}, 1.0, 0.1f, 3);
    auto p = build_pivoted_cholesky_precond_unified(prov, 25, 0.0f, 2, 0, 0.01f, 42, 0, nullptr);
    ASSERT_TRUE(p.ok()) << p.status().message();
    EXPECT_EQ(p->rank, n);
    EXPECT_EQ(p->L.size(), static_cast<std::size_t>(n * 25));
    // Full factor: L L^T + sigma^2 I is the whole covariance.
    const auto P = dense_precond(*p, prov);
    const auto A = prov.covariance();
    for (std::size_t i = 0; i < A.size(); ++i) ASSERT_NEAR(P[i], A[i], 1e-5);

    // Per-point noise: each pivot entry loses its own noise value, not the
    // scalar noise, so the full factor is again that of the noise-free kernel.
    std::vector<float> noise(n);
    for (std::int64_t i = 0; i < n; ++i) noise[i] = 0.05f + 0.03f * static_cast<float>(i % 5);
    prov.set_noise_vector(2, noise);
    auto q = build_pivoted_cholesky_precond_unified(prov, n, 0.0f, 2, 0, 0.01f, 42, 2,
                                                    prov.get_noise_vector_ptr());
    ASSERT_TRUE(q.ok()) << q.status().message();
    EXPECT_EQ(q->rank, n);
    const auto Q = dense_precond(*q, prov);
    const auto B = prov.covariance();
    for (std::size_t i = 0; i < B.size(); ++i) ASSERT_NEAR(Q[i], B[i], 1e-5);
}

// A provider that only states its size: a build that refuses it calls none of
// its products.
struct SizeOnlyProvider {
    GpuContext context;
    std::int64_t size;
    std::int64_t n() const { return size; }
    const GpuContext& ctx() const { return context; }
    bool has_ctx() const { return context.valid(); }
    float get_noise() const { return 0.1f; }
    float get_diagonal_value() const { return 1.0f; }
    Status extract_diagonal(float*) { return Status::error("extract_diagonal called"); }
    Status forward_matvec(float*, const float*, std::int64_t) {
        return Status::error("forward_matvec called");
    }
};

struct SizeRefusal {
    const char* name;
    std::int64_t n, rank;
    const char* message;
};

class BuildSizeTest : public PivotedCholeskyTest,
                      public ::testing::WithParamInterface<SizeRefusal> {};

TEST_P(BuildSizeTest, SizesTheBuildCannotCarryAreRefusedBeforeAllocating) {
    const SizeRefusal& c = GetParam();
    SizeOnlyProvider prov{ctx, c.n};
    const auto buffers = dt::live_buffers();
    auto p = build_pivoted_cholesky_precond_unified(prov, c.rank, 0.0f, 2, 0, 0.01f, 42, 0, nullptr);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.status().message(), c.message);
    EXPECT_EQ(dt::live_buffers(), buffers);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, BuildSizeTest,
    ::testing::Values(
        SizeRefusal{"PivotIndexBeyondFloat", (std::int64_t{1} << 24) + 1, 10,
                    "pivoted Cholesky preconditioner: n=16777217 is above the 16777216 points "
                    "whose pivot index the build can carry"},
        SizeRefusal{"FactorCountOverflows", 1 << 20, std::int64_t{1} << 44,
                    "pivoted Cholesky preconditioner: an n x rank factor (n=1048576, "
                    "rank=17592186044416) does not fit in a 64-bit count"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PivotedCholeskyTest, ApplicationRefusesBlocksOfAnotherRowCount) {
    const std::int64_t n = 20;
    DenseRbfProvider prov(ctx, n, 1, {0.5}, 1.0, 0.1f, 3);
    auto p = build_pivoted_cholesky_precond_unified(prov, 5, 0.0f, 2, 0, 0.01f, 42, 0, nullptr);
    ASSERT_TRUE(p.ok()) << p.status().message();
    // One row more than the factor: the work blocks would be overrun.
    auto in = ctx.alloc<float>(2 * (n + 1)).value();
    auto out = ctx.alloc<float>(2 * (n + 1)).value();
    const Status st = p->apply_precond(ctx, in.data(), out.data(), n + 1, 2, true);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "pivoted Cholesky preconditioner: applied to blocks of 21 rows, but "
                            "it was built for n=20");
}

TEST_F(PivotedCholeskyTest, RandomizedPivotingSeedAndNoiseRule) {
    const std::int64_t n = 60;
    {
        // Seed 0 keeps the sampler at 0: each column takes the lowest free index.
        RecordingProvider prov(ctx, n, 1, {0.5}, 1.0, 0.1f, 5);
        auto p = build_pivoted_cholesky_precond_unified(prov, 5, 0.0f, 1, 1, 0.01f, 0, 0, nullptr);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(pivots_of(prov.units), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    }
    {
        // Equal residuals (the diagonal is os = 1): seed 42's first state gives
        // u = f32(1906025376) / 2^31 = 0.88757, target 53.25 of 60, pivot 53.
        RecordingProvider prov(ctx, n, 1, {0.5}, 1.0, 0.1f, 5);
        auto p = build_pivoted_cholesky_precond_unified(prov, 1, 0.0f, 1, 1, 0.01f, 42, 0, nullptr);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(pivots_of(prov.units), (std::vector<std::int64_t>{53}));
    }
    {
        // Same seed, same record; different seed, different pivots.
        RecordingProvider a(ctx, n, 1, {0.5}, 1.0, 0.1f, 5), b(ctx, n, 1, {0.5}, 1.0, 0.1f, 5),
            c(ctx, n, 1, {0.5}, 1.0, 0.1f, 5);
        auto pa = build_pivoted_cholesky_precond_unified(a, 8, 0.0f, 1, 1, 0.01f, 42, 0, nullptr);
        auto pb = build_pivoted_cholesky_precond_unified(b, 8, 0.0f, 1, 1, 0.01f, 42, 0, nullptr);
        auto pc = build_pivoted_cholesky_precond_unified(c, 8, 0.0f, 1, 1, 0.01f, 43, 0, nullptr);
        ASSERT_TRUE(pa.ok() && pb.ok() && pc.ok());
        EXPECT_EQ(download(pa->L.data(), n * 8), download(pb->L.data(), n * 8));
        EXPECT_EQ(pa->log_det(), pb->log_det());
        EXPECT_NE(pivots_of(a.units), pivots_of(c.units));
    }
    {
        // Noise rule (method 2): a threshold above the whole trace still lets
        // the first column through, then stops.
        RecordingProvider prov(ctx, n, 1, {0.5}, 1.0, 200.0f, 5);
        auto p = build_pivoted_cholesky_precond_unified(prov, 10, 0.0f, 1, 2, 0.01f, 42, 0, nullptr);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p->rank, 1);
        EXPECT_EQ(prov.units.size(), 1u);
    }
    {
        // A kernel whose diagonal is below 1e-10 stops before the first column.
        RecordingProvider prov(ctx, n, 1, {0.5}, 1e-12, 0.1f, 5);
        auto p = build_pivoted_cholesky_precond_unified(prov, 10, 0.0f, 1, 0, 0.01f, 42, 0, nullptr);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p->rank, 1);
        EXPECT_TRUE(prov.units.empty());
        const auto L = download(p->L.data(), n * 10);
        EXPECT_TRUE(std::all_of(L.begin(), L.end(), [](float v) { return v == 0.0f; }));
    }
}

TEST_F(PivotedCholeskyTest, HostPivotSamplerStepsAndWalk) {
    // State sequence from seed 42, computed with Python integers.
    std::uint64_t s = 42;
    const std::uint64_t expect[] = {0x56ce4ab7719ba3a0ULL, 0xd8840e208e332b2bULL,
                                    0xdb8049bf07b26a0aULL};
    for (std::uint64_t e : expect) EXPECT_EQ(s = detail::advance_pivot_sampler(s), e);
    EXPECT_EQ(detail::advance_pivot_sampler(0), 0u);

    // Only unselected positive residuals carry weight (NaN, negative, zero and
    // selected points none): weights 1 at index 1 and 4 at index 5.
    const float r[] = {NAN, 1.0f, -2.0f, 3.0f, 0.0f, 4.0f};
    const std::vector<bool> selected{false, false, false, true, false, false};
    EXPECT_EQ(detail::sample_pivot(r, selected, 6, 0.0f), 1);
    EXPECT_EQ(detail::sample_pivot(r, selected, 6, 0.2f), 1);  // target 1.0 reached at index 1
    EXPECT_EQ(detail::sample_pivot(r, selected, 6, 0.21f), 5);
    EXPECT_EQ(detail::sample_pivot(r, selected, 6, 0.999f), 5);
    const float tiny[] = {1e-11f, 0.0f};
    EXPECT_EQ(detail::sample_pivot(tiny, {false, false}, 2, 0.5f), -1);
}

TEST_F(PivotedCholeskyTest, PlaceholderRecordAndWorkBufferLimit) {
    const std::int64_t n = 30;
    DenseRbfProvider prov(ctx, n, 1, {0.5}, 1.0, 0.25f, 1);
    auto p = build_pivoted_cholesky_precond_unified(prov, 0, 1e-3f, 7, 0, 0.01f, 42, 0, nullptr);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->rank, 0);
    EXPECT_EQ(p->max_num_cols, 1);
    EXPECT_EQ(p->log_det(), 0.0f);
    EXPECT_EQ(p->noise, 0.25f);
    ASSERT_EQ(p->M_inv_host.size(), 1u);
    EXPECT_EQ(p->M_inv_host.data()[0], 0.0f);
    EXPECT_TRUE(prov.calls().empty()) << "no operator product for the placeholder";

    auto in = upload(random_normal(n * 2, 9));
    auto out = upload(std::vector<float>(n * 2, 7.0f));
    Status st = apply_pivoted_cholesky_precond_gpu(ctx, *p, in.data(), out.data(), n, 2, true);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(),
              "Preconditioner work buffers too small: num_cols=2 > max_num_cols=1. Rebuild "
              "preconditioner with larger max_num_cols.");
    EXPECT_EQ(download(out.data(), n * 2), std::vector<float>(n * 2, 7.0f));
    ASSERT_TRUE(apply_pivoted_cholesky_precond_gpu(ctx, *p, in.data(), out.data(), n, 1, true).ok());
    const auto x = download(in.data(), n), y = download(out.data(), n);
    for (std::int64_t i = 0; i < n; ++i) EXPECT_EQ(y[i], (1.0f / 0.25f) * x[i]);
}

struct ApplyCase {
    const char* name;
    bool per_point;
    float noise = 0.1f;  // the operator's scalar noise
};
void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }

class WoodburyTest : public PivotedCholeskyTest, public ::testing::WithParamInterface<ApplyCase> {};

TEST_P(WoodburyTest, ApplicationAndLogDetMatchDense) {
    const std::int64_t n = 500, cols = 4;
    std::vector<float> noise;
    if (GetParam().per_point) {
        std::mt19937 gen(3);
        std::uniform_real_distribution<float> u(0.05f, 0.5f);
        noise.resize(n);
        for (auto& v : noise) v = u(gen);
    }
    ReferenceRbf rbf(ctx, n, 2, {1.0f, 1.0f, 1.0f}, GetParam().noise, 11, false, noise, 2);
    auto& prov = rbf.provider();
    auto built = build_pivoted_cholesky_precond_unified(prov, 40, 0.0f, cols, 0, 0.01f, 42,
                                                        prov.get_noise_mode(),
                                                        prov.get_noise_vector_ptr());
    ASSERT_TRUE(built.ok()) << built.status().message();
    const PivotedCholeskyPrecond& p = *built;
    ASSERT_EQ(p.rank, 40);
    EXPECT_EQ(p.noise_mode, GetParam().per_point ? 2 : 0);
    // Below the floor, P takes the floor: the application and the
    // log-determinant below must both be those of this one P.
    EXPECT_EQ(p.noise, std::max(GetParam().noise, 1e-6f));
    const auto P = dense_precond(p, rbf);

    const auto b = random_normal(static_cast<std::size_t>(n * cols), 5);
    auto in = upload(b);
    auto out = ctx.alloc<float>(static_cast<std::size_t>(n * cols)).value();
    ASSERT_TRUE(apply_pivoted_cholesky_precond_gpu(ctx, p, in.data(), out.data(), n, cols, false).ok());
    ASSERT_TRUE(ctx.synchronize().ok());
    const auto got = download(out.data(), static_cast<std::size_t>(n * cols));
    std::vector<double> ref(b.begin(), b.end());
    ref = dense::solve_spd(P, ref, n, cols);
    double err = 0, norm = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        err += (got[i] - ref[i]) * (got[i] - ref[i]);
        norm += ref[i] * ref[i];
    }
    EXPECT_LT(std::sqrt(err / norm), 1e-4);

    // In place: the same values.
    ASSERT_TRUE(apply_pivoted_cholesky_precond_gpu(ctx, p, in.data(), in.data(), n, cols, true).ok());
    EXPECT_EQ(download(in.data(), static_cast<std::size_t>(n * cols)), got);

    // Log-determinant against a dense Cholesky.
    const double logdet = dense::logdet_spd(P, n);
    EXPECT_NEAR(p.log_det(), logdet, 1e-4 * std::fabs(logdet));
}

INSTANTIATE_TEST_SUITE_P(Noise, WoodburyTest,
                         ::testing::Values(ApplyCase{"scalar", false},
                                           ApplyCase{"per_point", true},
                                           ApplyCase{"scalar_at_the_floor", false, 1e-6f},
                                           ApplyCase{"scalar_below_the_floor", false, 1e-8f},
                                           ApplyCase{"scalar_zero", false, 0.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PivotedCholeskyTest, SingularCapacitanceGivesNaNLogDet) {
    // Not positive definite and singular: the LU route reports NaN, never a
    // large finite number that could pass for a good likelihood.
    EXPECT_TRUE(std::isnan(capacitance_log_det({0.0f}, 1)));
    EXPECT_TRUE(std::isnan(capacitance_log_det({1.0f, 1.0f, 1.0f, 1.0f}, 2)));
    // Indefinite but regular: ln |det| through the LU route.
    EXPECT_NEAR(capacitance_log_det({1.0f, 2.0f, 2.0f, 1.0f}, 2), std::log(3.0), 1e-6);
    EXPECT_NEAR(capacitance_log_det({4.0f, 1.0f, 1.0f, 3.0f}, 2), std::log(11.0), 1e-6);
}

// Hand-made factors: the inner inverse and the log-determinant against closed
// forms computed here in double.
TEST_F(PivotedCholeskyTest, InnerMatrixAndLogDetOfHandMadeFactors) {
    // L: n = 3, rank 2, columns (1, 2, 2) and (1, 1, 0): L^T L = [[9, 3], [3, 2]].
    const std::int64_t n = 3, rank = 2;
    auto L = upload({1.0f, 2.0f, 2.0f, 1.0f, 1.0f, 0.0f});
    struct ScalarCase {
        const char* name;
        float noise;
        double shift;  // what the inner matrix adds on its diagonal
    };
    const ScalarCase scalar_cases[] = {
        {"noise 0.5", 0.5f, 0.5},
        {"noise below the floor", 1e-8f, 1e-6},
        {"NaN noise takes the floor", NAN, 1e-6},
    };
    for (const ScalarCase& c : scalar_cases) {
        SCOPED_TRACE(c.name);
        auto R = _compute_LTL_plus_noise_inv(ctx, L, n, rank, c.noise);
        ASSERT_TRUE(R.ok()) << R.status().message();
        const double a = 9.0 + c.shift, b = 3.0, d = 2.0 + c.shift, det = a * d - b * b;
        const double inv[] = {d / det, -b / det, -b / det, a / det};
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(R->data()[i], inv[i], 1e-4 * std::fabs(inv[i]));
        EXPECT_EQ(R->data()[1], R->data()[2]) << "the Cholesky route is exactly symmetric";
    }

    // log det P, P = L L^T + noise I, also below the inner matrix's floor.
    for (const float noise : {0.5f, 1e-8f}) {
        SCOPED_TRACE(noise);
        PivotedCholeskyPrecond p;
        p.L = L;
        p.n = n;
        p.rank = rank;
        p.noise = noise;
        auto got = compute_precond_log_det(ctx, p);
        ASSERT_TRUE(got.ok()) << got.status().message();
        // det(L L^T + s I) = s^3 + s^2 tr(L^T L) + s det(L^T L) for this rank-2 L.
        const double s = noise;
        const double ref = std::log(s * s * s + s * s * 11.0 + s * 9.0);
        EXPECT_NEAR(*got, ref, 1e-5 * std::fabs(ref) + 1e-5);
    }
    {
        // Rank 1: n log(noise) + log(1 + |L|^2 / noise).
        PivotedCholeskyPrecond p;
        p.L = L;
        p.n = n;
        p.rank = 1;
        p.noise = 0.5f;
        auto got = compute_precond_log_det(ctx, p);
        ASSERT_TRUE(got.ok());
        EXPECT_NEAR(*got, 3.0 * std::log(0.5) + std::log(1.0 + 9.0 / 0.5), 1e-5);
    }

    // Per-point noise: M = I + L^T D^-1 L. With L = I (n = rank = 2) it is
    // diag(1 + 1/d_0, 1 + 1/d_1); a negative entry makes it indefinite (the LU
    // route), and 1 + 1/d = 0 makes it singular.
    auto eye = upload({1.0f, 0.0f, 0.0f, 1.0f});
    struct VectorCase {
        const char* name;
        std::vector<float> noise;
        bool singular;
    };
    const VectorCase vector_cases[] = {
        {"positive definite", {0.25f, 0.5f}, false},
        {"indefinite, LU route", {-0.5f, 0.25f}, false},
        {"singular", {-1.0f, 0.25f}, true},
    };
    for (const VectorCase& c : vector_cases) {
        SCOPED_TRACE(c.name);
        auto noise = upload(c.noise);
        const std::int64_t before = dt::live_buffers();
        auto R = _compute_LTL_plus_noise_inv_vector(ctx, eye, noise.data(), 2, 2);
        if (c.singular) {
            ASSERT_FALSE(R.ok());
            EXPECT_EQ(R.status().message(), "Matrix is singular and cannot be inverted");
            EXPECT_EQ(dt::live_buffers(), before);
            continue;
        }
        ASSERT_TRUE(R.ok()) << R.status().message();
        const double m0 = 1.0 + 1.0 / c.noise[0], m1 = 1.0 + 1.0 / c.noise[1];
        const double inv[] = {1.0 / m0, 0.0, 0.0, 1.0 / m1};
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(R->data()[i], inv[i], 1e-6);
    }
}

TEST_F(PivotedCholeskyTest, PerPointPlaceholderDividesByEachPointsNoise) {
    const std::int64_t n = 6;
    DenseRbfProvider prov(ctx, n, 1, {0.5}, 1.0, 0.1f, 1);
    const std::vector<float> noise{0.5f, 2.0f, 0.25f, 4.0f, 1.0f, 0.125f};
    prov.set_noise_vector(2, noise);
    auto p = build_pivoted_cholesky_precond_unified(prov, 0, 0.0f, 3, 0, 0.01f, 42, 2,
                                                    prov.get_noise_vector_ptr());
    ASSERT_TRUE(p.ok());
    const std::vector<float> v{1.0f, -3.0f, 2.0f, 5.0f, 0.5f, -1.0f};
    auto in = upload(v);
    auto out = ctx.alloc<float>(n).value();
    ASSERT_TRUE(apply_pivoted_cholesky_precond_gpu(ctx, *p, in.data(), out.data(), n, 1, true).ok());
    const auto got = download(out.data(), n);
    for (std::int64_t i = 0; i < n; ++i) EXPECT_EQ(got[i], v[i] / noise[i]) << i;
}

// One 256-thread block reduction as the device runs it: strided partials per
// thread, a butterfly over each warp's 32 lanes, then warp 0 over the 8 warp sums.
template <class Step>
float reference_block_sum(std::int64_t n, Step step) {
    float partial[256];
    for (int t = 0; t < 256; ++t) {
        float acc = 0.0f;
        for (std::int64_t k = t; k < n; k += 256) acc = step(acc, k);
        partial[t] = acc;
    }
    auto butterfly = [](float* v) {
        for (int d = 16; d >= 1; d /= 2) {
            float next[32];
            for (int l = 0; l < 32; ++l) next[l] = v[l] + v[l ^ d];
            std::copy(next, next + 32, v);
        }
        return v[0];
    };
    float lanes[32] = {};
    for (int w = 0; w < 8; ++w) lanes[w] = butterfly(partial + 32 * w);
    return butterfly(lanes);
}

TEST_F(PivotedCholeskyTest, BlockReductionsFollowTheirFixedOrder) {
    const std::int64_t n = 777, rank = 3;
    const auto Lh = random_normal(static_cast<std::size_t>(n * rank), 31);
    std::vector<float> noise(n);
    for (std::int64_t i = 0; i < n; ++i) noise[i] = 0.1f + 0.001f * static_cast<float>(i % 97);
    auto L = upload(Lh);
    auto nz = upload(noise);
    auto M = ctx.alloc<float>(rank * rank).value();
    const float inv_noise = 1.0f / 0.3f;
    ASSERT_TRUE(launch_build_capacitance(ctx, M.data(), L.data(), n, rank, inv_noise).ok());
    const auto scalar = download(M.data(), rank * rank);
    ASSERT_TRUE(launch_build_capacitance_vector(ctx, M.data(), L.data(), nz.data(), n, rank).ok());
    const auto vec = download(M.data(), rank * rank);
    for (std::int64_t a = 0; a < rank; ++a)
        for (std::int64_t c = 0; c < rank; ++c) {
            const float* la = Lh.data() + a * n;
            const float* lc = Lh.data() + c * n;
            const float s = reference_block_sum(
                n, [&](float acc, std::int64_t k) { return std::fma(la[k], lc[k], acc); });
            const float expect = a == c ? std::fma(inv_noise, s, 1.0f) : inv_noise * s;
            EXPECT_EQ(scalar[a * rank + c], expect) << a << "," << c;
            const float sv = reference_block_sum(n, [&](float acc, std::int64_t k) {
                const float prod = la[k] * lc[k];
                return acc + prod / noise[k];
            });
            EXPECT_EQ(vec[a * rank + c], a == c ? sv + 1.0f : sv) << a << "," << c;
        }

    // Column normalisation: the same order for the sum of squares.
    auto data = upload(Lh);
    auto norms = ctx.alloc<float>(rank).value();
    ASSERT_TRUE(normalize_columns_gpu(ctx, data.data(), norms.data(), n, rank, true).ok());
    const auto got_norms = download(norms.data(), rank);
    const auto got = download(data.data(), static_cast<std::size_t>(n * rank));
    for (std::int64_t c = 0; c < rank; ++c) {
        const float* col = Lh.data() + c * n;
        const float norm = std::sqrt(reference_block_sum(
            n, [&](float acc, std::int64_t k) { return std::fma(col[k], col[k], acc); }));
        EXPECT_EQ(got_norms[c], norm) << c;
        for (std::int64_t k = 0; k < n; ++k) ASSERT_EQ(got[c * n + k], col[k] / norm) << c << "," << k;
    }
}

TEST_F(PivotedCholeskyTest, PerPointNoiseNeedsItsVector) {
    DenseRbfProvider prov(ctx, 10, 1, {0.5}, 1.0, 0.1f, 1);
    for (std::int64_t rank : {0, 3}) {
        auto p = build_pivoted_cholesky_precond_unified(prov, rank, 0.0f, 1, 0, 0.01f, 42, 2, nullptr);
        ASSERT_FALSE(p.ok());
        EXPECT_NE(p.status().message().find("per-point noise vector"), std::string::npos);
    }
}

// ---- sampling ------------------------------------------------------------------

struct SampleCase {
    const char* name;
    std::int64_t rank;
    bool per_point;
};
void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.name; }

class SamplingTest : public PivotedCholeskyTest, public ::testing::WithParamInterface<SampleCase> {};

TEST_P(SamplingTest, EmpiricalCovarianceApproachesPreconditioner) {
    const std::int64_t n = 12, N = 40000;
    DenseRbfProvider prov(ctx, n, 1, {0.7}, 1.5, 0.3f, 21);
    std::int64_t mode = 0;
    if (GetParam().per_point) {
        std::vector<float> noise(n);
        for (std::int64_t i = 0; i < n; ++i) noise[i] = 0.1f + 0.05f * static_cast<float>(i);
        prov.set_noise_vector(4, noise);
        mode = 4;
    }
    auto p = build_pivoted_cholesky_precond_unified(prov, GetParam().rank, 0.0f, 1, 0, 0.01f, 42,
                                                    mode, prov.get_noise_vector_ptr());
    ASSERT_TRUE(p.ok());
    auto samples = sample_from_preconditioner_gpu(ctx, *p, N, 77);
    ASSERT_TRUE(samples.ok());
    const auto s = download(samples->data(), static_cast<std::size_t>(n * N));
    const auto P = dense_precond(*p, prov);
    double worst = 0;
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = 0; j <= i; ++j) {
            double c = 0;
            for (std::int64_t k = 0; k < N; ++k) c += double(s[k * n + i]) * s[k * n + j];
            c /= double(N);
            const double pij = P[i * n + j];
            const double sd = std::sqrt((P[i * n + i] * P[j * n + j] + pij * pij) / double(N));
            worst = std::max(worst, std::fabs(c - pij) / sd);
        }
    EXPECT_LT(worst, 5.0) << "largest deviation in standard errors";
    // Same seed, same samples.
    auto again = sample_from_preconditioner_gpu(ctx, *p, N, 77);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(download(again->data(), static_cast<std::size_t>(n * N)), s);
}

INSTANTIATE_TEST_SUITE_P(Paths, SamplingTest,
                         ::testing::Values(SampleCase{"low_rank_scalar", 4, false},
                                           SampleCase{"low_rank_per_point", 4, true},
                                           SampleCase{"noise_only_scalar", 0, false},
                                           SampleCase{"noise_only_per_point", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PivotedCholeskyTest, ZeroFactorSamplesEqualNoiseOnlySamplesAndProbeCopy) {
    const std::int64_t n = 50, m = 3;
    DenseRbfProvider prov(ctx, n, 1, {0.5}, 1.0, 0.2f, 2);
    auto low = build_pivoted_cholesky_precond_unified(prov, 2, 0.0f, 1, 0, 0.01f, 42, 0, nullptr);
    auto none = build_pivoted_cholesky_precond_unified(prov, 0, 0.0f, 1, 0, 0.01f, 42, 0, nullptr);
    ASSERT_TRUE(low.ok() && none.ok());
    PivotedCholeskyPrecond zeroed = *low;
    auto zero_l = upload(std::vector<float>(n * 2, 0.0f));
    zeroed.L = zero_l;
    const std::uint64_t seed = 18446744073709551000ULL;  // the noise stream wraps
    auto a = sample_from_preconditioner_gpu(ctx, zeroed, m, seed);
    auto b = sample_from_preconditioner_gpu(ctx, *none, m, seed);
    ASSERT_TRUE(a.ok() && b.ok());
    const auto va = download(a->data(), n * m), vb = download(b->data(), n * m);
    EXPECT_EQ(va, vb);
    // Noise-only samples are sqrt(noise) times the wrapped stream seed + 1e6.
    EXPECT_EQ(vb[0], std::sqrt(0.2f) * standard_normal_draw(seed + 1000000ULL, 0));

    // sample_probes fills the caller's block with the same values.
    auto probes = ctx.alloc<float>(n * m).value();
    ASSERT_TRUE(zeroed.sample_probes(ctx, probes.data(), m, seed).ok());
    EXPECT_EQ(download(probes.data(), n * m), va);
    EXPECT_FALSE(sample_from_preconditioner_gpu(ctx, *low, 0, 1).ok());
}

// ---- column normalisation -------------------------------------------------------

TEST_F(PivotedCholeskyTest, NormalizeColumns) {
    const std::int64_t n = 3;
    auto data = upload({3.0f, 4.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, -2.0f, 2.0f});
    auto norms = ctx.alloc<float>(3).value();
    ASSERT_TRUE(normalize_columns_gpu(ctx, data.data(), norms.data(), n, 3, true).ok());
    const auto d = download(data.data(), 9);
    EXPECT_EQ(download(norms.data(), 3), (std::vector<float>{5.0f, 0.0f, 3.0f}));
    EXPECT_FLOAT_EQ(d[0], 0.6f);
    EXPECT_FLOAT_EQ(d[1], 0.8f);
    EXPECT_TRUE(std::isnan(d[3]) && std::isnan(d[4]));  // 0 / 0 for the zero column
    EXPECT_FLOAT_EQ(d[7], -2.0f / 3.0f);
    Status st = normalize_columns_gpu(ctx, data.data(), norms.data(), n, 0, true);
    EXPECT_FALSE(st.ok());
}

// ---- failure paths ------------------------------------------------------------------

TEST_F(PivotedCholeskyTest, BuildReleasesEverythingOnEveryFailure) {
    const std::int64_t n = 40;
    for (dt::Op op : {dt::Op::alloc, dt::Op::copy, dt::Op::launch, dt::Op::sync, dt::Op::gemm}) {
        std::int64_t failures = 0;
        for (std::int64_t k = 1; k < 400; ++k) {
            SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(op) << " call " << k);
            DenseRbfProvider prov(ctx, n, 1, {0.5}, 1.0, 0.1f, 4);
            std::vector<float> noise(n, 0.2f);
            prov.set_noise_vector(2, noise);
            const std::int64_t before = dt::live_buffers();
            dt::clear_failures();
            dt::fail_nth(op, k);
            auto p = build_pivoted_cholesky_precond_unified(prov, 6, 0.0f, 3, 1, 0.01f, 42, 2,
                                                            prov.get_noise_vector_ptr());
            const bool fired = dt::calls(op) >= k;
            dt::clear_failures();
            (void)ctx.synchronize();
            if (!fired) {
                ASSERT_TRUE(p.ok());
                break;
            }
            ++failures;
            EXPECT_FALSE(p.ok());
            EXPECT_FALSE(p.status().message().empty());
            EXPECT_EQ(dt::live_buffers(), before);
        }
        EXPECT_GT(failures, 0) << "op " << static_cast<int>(op);
    }
}

}  // namespace
}  // namespace norvane::kernels::pivoted_cholesky
