// Mixed-input prediction on the C++ side: the provider record's forwarding,
// the adapter's noise reading, the host-driven single right-hand-side solve
// and the block slicing of test codes. End-to-end numerics against a dense
// float64 GP live in tests/python/test_mixed_prediction_modules.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/testing.h"
#include "kernels/jit/jit_mixed_prediction.h"
#include "kernels/jit/mixed_prediction_kernels.h"
#include "support/dense_reference.h"
#include "support/device_test.h"

namespace norvane::kernels::jit {
namespace {

namespace dt = device::testing;
namespace dense = testing_support::dense;

// A stand-in for a generated mixed covariance object: the forward product is
// a fixed SPD matrix plus the noise it is handed; the categorical arguments
// are recorded, not used. The handle is the object's address.
struct FakeMixedOperator {
    std::int64_t n = 0;
    std::vector<float> a;  // n x n, symmetric
    float noise = 0.1f;
    float prior = 1.0f;
    std::vector<float> noises_seen;
    std::vector<const std::int32_t*> codes_seen;
    int forward_calls = 0;
    int fail_forward_at = 0;  // 1-based call that fails, 0 never
    int nan_forward_at = 0;   // 1-based call whose output is NaN, 0 never

    static FakeMixedOperator* of(std::int64_t h) {
        return reinterpret_cast<FakeMixedOperator*>(static_cast<std::uintptr_t>(h));
    }
};

std::uint8_t fail_with(NorvaneRoutineError* err, const std::string& text) {
    err->message = static_cast<char*>(std::malloc(text.size()));
    std::memcpy(err->message, text.data(), text.size());
    err->length = err->capacity = text.size();
    return 1;
}

std::uint8_t fake_forward(std::int64_t h, float* out, const float* in, const std::int32_t* codes,
                          const float*, const std::int32_t*, const std::int32_t*, std::int64_t,
                          std::int64_t num_cols, float noise, NorvaneRoutineError* err) {
    auto* op = FakeMixedOperator::of(h);
    op->forward_calls += 1;
    op->noises_seen.push_back(noise);
    op->codes_seen.push_back(codes);
    if (op->forward_calls == op->fail_forward_at)
        return fail_with(err, "fake forward failed on call " + std::to_string(op->forward_calls));
    const std::int64_t n = op->n;
    if (op->forward_calls == op->nan_forward_at) {
        std::fill_n(out, n * num_cols, std::nanf(""));
        return 0;
    }
    for (std::int64_t c = 0; c < num_cols; ++c)
        for (std::int64_t i = 0; i < n; ++i) {
            double s = static_cast<double>(noise) * in[c * n + i];
            for (std::int64_t j = 0; j < n; ++j)
                s +=
                    static_cast<double>(op->a[static_cast<std::size_t>(i * n + j)]) * in[c * n + j];
            out[c * n + i] = static_cast<float>(s);
        }
    return 0;
}
std::uint8_t fake_cross(std::int64_t, float*, const float*, const float*, const std::int32_t*,
                        const std::int32_t*, const float*, const std::int32_t*, const std::int32_t*,
                        std::int64_t, std::int64_t, std::int64_t, NorvaneRoutineError*) {
    return 0;
}
std::uint8_t fake_materialize(std::int64_t, const std::int32_t*, const float*, const std::int32_t*,
                              const std::int32_t*, std::int64_t, NorvaneRoutineError*) {
    return 0;
}
std::uint8_t fake_diagonal(std::int64_t, float*, NorvaneRoutineError*) { return 0; }
std::uint8_t fake_update_params(std::int64_t, const float*, NorvaneRoutineError*) { return 0; }
void fake_update_noise(std::int64_t h, float noise) { FakeMixedOperator::of(h)->noise = noise; }
float fake_get_noise(std::int64_t h) { return FakeMixedOperator::of(h)->noise; }
float fake_get_prior(std::int64_t h) { return FakeMixedOperator::of(h)->prior; }

// Random SPD matrix B B^T / n + shift I.
std::vector<float> spd_matrix(std::int64_t n, std::uint32_t seed, float shift) {
    const auto b = testing_support::random_normal(static_cast<std::size_t>(n * n), seed);
    std::vector<float> a(static_cast<std::size_t>(n * n));
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = 0; j < n; ++j) {
            double s = 0.0;
            for (std::int64_t k = 0; k < n; ++k)
                s += double(b[static_cast<std::size_t>(i * n + k)]) *
                     b[static_cast<std::size_t>(j * n + k)];
            a[static_cast<std::size_t>(i * n + j)] =
                static_cast<float>(s / double(n) + (i == j ? shift : 0.0));
        }
    return a;
}

struct MixedSolveTest : testing_support::DeviceTest {
    FakeMixedOperator op;
    std::int32_t codes[1] = {0};

    MixedPredictionProvider make_provider(std::int64_t n) {
        op.n = n;
        MixedPredictionProviderParts parts;
        parts.provider_ptr = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(&op));
        parts.n = n;
        parts.extract_diagonal = fake_diagonal;
        parts.update_params = fake_update_params;
        parts.update_noise = fake_update_noise;
        parts.get_noise = fake_get_noise;
        parts.get_diagonal_value = fake_get_prior;
        parts.mixed_forward_matvec = fake_forward;
        parts.mixed_cross_matvec = fake_cross;
        parts.mixed_materialize = fake_materialize;
        return MixedPredictionProvider::create(ctx, parts).value();
    }
    MixedCategoricalArrays categorical() {
        MixedCategoricalArrays cat;
        cat.train_cat_codes = codes;
        cat.num_cat_vars = 1;
        return cat;
    }
    // (A + noise I) in double, row-major.
    std::vector<double> covariance() const {
        std::vector<double> c(op.a.begin(), op.a.end());
        for (std::int64_t i = 0; i < op.n; ++i)
            c[static_cast<std::size_t>(i * op.n + i)] += op.noise;
        return c;
    }
};

TEST_F(MixedSolveTest, MissingRoutineIsRefused) {
    MixedPredictionProviderParts parts;
    parts.extract_diagonal = fake_diagonal;
    auto made = MixedPredictionProvider::create(ctx, parts);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.status().message(),
              "MixedPredictionProvider: routine 'update_params' has a null entry address");
}

TEST_F(MixedSolveTest, ForwardProductReadsTheNoiseBeforeEveryProductAndPassesTheCodes) {
    auto provider = make_provider(3);
    op.a = spd_matrix(3, 1, 1.0f);
    MixedJITPredictionAdapter adapter(provider, categorical());
    auto in = upload({1.0f, 2.0f, 3.0f});
    auto out = ctx.alloc<float>(3).value();
    ASSERT_TRUE(adapter.forward_matvec(out.data(), in.data(), 1).ok());
    provider.update_noise(0.5f);
    ASSERT_TRUE(adapter.forward_matvec(out.data(), in.data(), 1).ok());
    EXPECT_EQ(op.noises_seen, (std::vector<float>{0.1f, 0.5f}));
    EXPECT_EQ(op.codes_seen, (std::vector<const std::int32_t*>{codes, codes}));
}

TEST_F(MixedSolveTest, SynchronisationFailureSkipsTheRoutine) {
    auto provider = make_provider(3);
    op.a = spd_matrix(3, 1, 1.0f);
    MixedJITPredictionAdapter adapter(provider, categorical());
    auto in = upload({1.0f, 2.0f, 3.0f});
    auto out = ctx.alloc<float>(3).value();
    dt::fail_nth(dt::Op::sync, 1);
    Status st = adapter.forward_matvec(out.data(), in.data(), 1);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.message().find("kernels/jit/jit_mixed_prediction.cpp"), std::string::npos)
        << st.message();
    EXPECT_EQ(op.forward_calls, 0);
}

struct SolveCase {
    const char* name;
    std::int64_t max_iter;
    float tol;
    bool zero_rhs;
    int expected_products;  // -1: at least one, at most max_iter
};

class MixedSolveCases : public MixedSolveTest, public ::testing::WithParamInterface<SolveCase> {};

TEST_P(MixedSolveCases, AgainstDenseSolve) {
    const SolveCase& c = GetParam();
    const std::int64_t n = 12;
    auto provider = make_provider(n);
    op.a = spd_matrix(n, 7, 0.5f);
    MixedJITPredictionAdapter adapter(provider, categorical());
    std::vector<float> b = testing_support::random_normal(static_cast<std::size_t>(n), 3);
    if (c.zero_rhs) b.assign(b.size(), 0.0f);

    auto x =
        solve_mixed_single_rhs_deterministic_host_jit(adapter, ctx, b.data(), n, c.max_iter, c.tol);
    ASSERT_TRUE(x.ok()) << x.status().message();
    ASSERT_EQ(x->size(), static_cast<std::size_t>(n));
    if (c.expected_products >= 0) {
        EXPECT_EQ(op.forward_calls, c.expected_products);
    } else {
        EXPECT_GE(op.forward_calls, 1);
        EXPECT_LE(op.forward_calls, c.max_iter);
    }

    std::vector<double> expected(static_cast<std::size_t>(n), 0.0);
    if (c.zero_rhs || c.max_iter <= 0) {
        // nothing to solve, or no product allowed: x stays 0
    } else if (c.max_iter == 1) {
        // One steepest-descent step from 0: x = (b.b / b.Ab) b.
        const auto cov = covariance();
        double bb = 0.0, bab = 0.0;
        for (std::int64_t i = 0; i < n; ++i) {
            double ab = 0.0;
            for (std::int64_t j = 0; j < n; ++j)
                ab += cov[static_cast<std::size_t>(i * n + j)] * b[static_cast<std::size_t>(j)];
            bb += double(b[static_cast<std::size_t>(i)]) * b[static_cast<std::size_t>(i)];
            bab += double(b[static_cast<std::size_t>(i)]) * ab;
        }
        for (std::int64_t i = 0; i < n; ++i)
            expected[static_cast<std::size_t>(i)] = bb / bab * b[static_cast<std::size_t>(i)];
    } else {
        expected = dense::solve_spd(covariance(), std::vector<double>(b.begin(), b.end()), n);
    }
    for (std::int64_t i = 0; i < n; ++i)
        EXPECT_NEAR(x->data()[i], expected[static_cast<std::size_t>(i)], 1e-4) << "i=" << i;
}

INSTANTIATE_TEST_SUITE_P(Edges, MixedSolveCases,
                         ::testing::Values(SolveCase{"zero_rhs", 50, 1e-6f, true, 1},
                                           SolveCase{"max_iter_0", 0, 1e-6f, false, 0},
                                           SolveCase{"max_iter_negative", -3, 1e-6f, false, 0},
                                           SolveCase{"max_iter_1", 1, 1e-6f, false, 1},
                                           SolveCase{"tol_0", 200, 0.0f, false, -1},
                                           SolveCase{"tol_negative", 200, -1.0f, false, -1},
                                           SolveCase{"converges", 200, 1e-6f, false, -1}),
                         [](const ::testing::TestParamInfo<SolveCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(MixedSolveTest, NegativeToleranceRunsToBreakdownNotToAPlausibleStop) {
    // With tol <= 0 only the breakdown or the limit ends the solve: on a
    // 12 x 12 operator CG needs more than one product, never fewer.
    const std::int64_t n = 12;
    auto provider = make_provider(n);
    op.a = spd_matrix(n, 7, 0.5f);
    MixedJITPredictionAdapter adapter(provider, categorical());
    const auto b = testing_support::random_normal(static_cast<std::size_t>(n), 3);
    ASSERT_TRUE(
        solve_mixed_single_rhs_deterministic_host_jit(adapter, ctx, b.data(), n, 5, -1.0f).ok());
    EXPECT_EQ(op.forward_calls, 5);
}

TEST_F(MixedSolveTest, FailingProductIsPassedOnUnchanged) {
    const std::int64_t n = 6;
    auto provider = make_provider(n);
    op.a = spd_matrix(n, 2, 0.5f);
    op.fail_forward_at = 2;
    MixedJITPredictionAdapter adapter(provider, categorical());
    const auto b = testing_support::random_normal(static_cast<std::size_t>(n), 4);
    auto x = solve_mixed_single_rhs_deterministic_host_jit(adapter, ctx, b.data(), n, 50, 1e-8f);
    ASSERT_FALSE(x.ok());
    EXPECT_EQ(x.status().message(), "fake forward failed on call 2");
}

TEST_F(MixedSolveTest, NonFiniteProductGivesNaNNotAPlausibleX) {
    const std::int64_t n = 6;
    auto provider = make_provider(n);
    op.a = spd_matrix(n, 2, 0.5f);
    op.nan_forward_at = 3;
    MixedJITPredictionAdapter adapter(provider, categorical());
    const auto b = testing_support::random_normal(static_cast<std::size_t>(n), 4);
    auto x = solve_mixed_single_rhs_deterministic_host_jit(adapter, ctx, b.data(), n, 50, 1e-8f);
    ASSERT_TRUE(x.ok()) << x.status().message();
    EXPECT_EQ(op.forward_calls, 3);
    for (std::int64_t i = 0; i < n; ++i) EXPECT_TRUE(std::isnan(x->data()[i])) << "i=" << i;
}

// ---------------------------------------------------------------------------
// Block slicing of the test codes

struct SliceCase {
    const char* name;
    std::int64_t num_cat_vars, full_n_test, block_start, block_cols;
};

class SliceCases : public testing_support::DeviceTest,
                   public ::testing::WithParamInterface<SliceCase> {};

TEST_P(SliceCases, CutsEachVariablesRun) {
    const SliceCase& c = GetParam();
    const auto total = static_cast<std::size_t>(c.num_cat_vars * c.full_n_test);
    auto in = ctx.alloc<std::int32_t>(total).value();
    for (std::size_t i = 0; i < total; ++i) in.data()[i] = static_cast<std::int32_t>(1000 + i);
    const auto out_count = static_cast<std::size_t>(c.num_cat_vars * c.block_cols);
    // One sentinel after the block: the last, narrower block writes nothing beyond it.
    auto out = ctx.alloc<std::int32_t>(out_count + 1).value();
    out.data()[out_count] = -7;
    ASSERT_TRUE(
        mixed_prediction_kernels::launch_slice_categorical_block(
            ctx, out.data(), in.data(), c.num_cat_vars, c.full_n_test, c.block_start, c.block_cols)
            .ok());
    ASSERT_TRUE(ctx.synchronize().ok());
    for (std::int64_t v = 0; v < c.num_cat_vars; ++v)
        for (std::int64_t col = 0; col < c.block_cols; ++col)
            EXPECT_EQ(out.data()[v * c.block_cols + col],
                      1000 + v * c.full_n_test + c.block_start + col);
    EXPECT_EQ(out.data()[out_count], -7);
}

INSTANTIATE_TEST_SUITE_P(Blocks, SliceCases,
                         ::testing::Values(SliceCase{"first_block", 2, 7, 0, 4},
                                           SliceCase{"last_narrow_block", 2, 7, 4, 3},
                                           SliceCase{"one_variable_513_tail", 1, 513, 512, 1},
                                           SliceCase{"three_vars_crossing_256", 3, 600, 0, 300}),
                         [](const ::testing::TestParamInfo<SliceCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(MixedSolveTest, EmptySliceIsRefusedByTheLaunchLayer) {
    auto out = ctx.alloc<std::int32_t>(1).value();
    Status st = mixed_prediction_kernels::launch_slice_categorical_block(ctx, out.data(),
                                                                         out.data(), 0, 5, 0, 5);
    EXPECT_FALSE(st.ok());
}

}  // namespace
}  // namespace norvane::kernels::jit
