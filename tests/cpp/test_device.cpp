// Device layer: contexts, buffers, copies, launches, gemm and the test hooks.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <random>
#include <vector>

#include "device/context.h"
#include "device/gemm.h"
#include "device/grid.h"
#include "device/testing.h"

namespace norvane::device {
namespace {

struct DeviceTest : ::testing::Test {
    testing::FailureGuard guard;
    std::int64_t contexts0 = testing::live_contexts();
    std::int64_t buffers0 = testing::live_buffers();
    void TearDown() override {
        EXPECT_EQ(testing::live_contexts(), contexts0);
        EXPECT_EQ(testing::live_buffers(), buffers0);
        EXPECT_EQ(live_kernel_functions(), 0);
    }
};

TEST_F(DeviceTest, ContextHandlesCountReferences) {
    auto made = GpuContext::create();
    ASSERT_TRUE(made.ok());
    GpuContext ctx = std::move(made).value();
    EXPECT_EQ(ctx.use_count(), 1);
    {
        GpuContext copy = ctx;
        EXPECT_EQ(ctx.use_count(), 2);
        EXPECT_TRUE(copy.same_as(ctx));
        GpuContext moved = std::move(copy);
        EXPECT_EQ(ctx.use_count(), 2);
        EXPECT_FALSE(copy.valid());
    }
    EXPECT_EQ(ctx.use_count(), 1);
    EXPECT_EQ(testing::live_contexts(), contexts0 + 1);
    EXPECT_FALSE(GpuContext::create(1).ok());
}

TEST_F(DeviceTest, BuffersViewsAndCopies) {
    auto ctx = GpuContext::create().value();
    auto dev = ctx.alloc<float>(8).value();
    auto host = ctx.alloc_host<float>(8).value();
    auto empty = ctx.alloc<std::int32_t>(0).value();
    EXPECT_TRUE(empty.data() != nullptr);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(testing::live_device_buffers(), 2);
    EXPECT_EQ(testing::live_host_buffers(), 1);

    for (int i = 0; i < 8; ++i) host.data()[i] = static_cast<float>(i);
    ASSERT_TRUE(ctx.copy_to_device(dev.data(), host.data(), 8).ok());
    auto tail = dev.view(5);
    EXPECT_EQ(tail.size(), 3u);
    EXPECT_EQ(tail.use_count(), 2);
    auto back = ctx.alloc_host<float>(3).value();
    ASSERT_TRUE(ctx.copy_to_host(back.data(), tail.data(), 3).ok());
    ASSERT_TRUE(ctx.synchronize().ok());
    EXPECT_EQ(back.data()[0], 5.0f);
    EXPECT_EQ(back.data()[2], 7.0f);

    // The view keeps the allocation alive after the original handle is gone.
    dev.reset();
    EXPECT_EQ(testing::live_device_buffers(), 2);
    EXPECT_EQ(tail.data()[1], 6.0f);

    float outside[2] = {1, 2};
    auto foreign = GpuBuffer<float>::foreign(outside, 2);
    EXPECT_FALSE(foreign.owns_memory());
    ASSERT_TRUE(ctx.copy_on_device(foreign.data(), tail.data(), 2).ok());
    EXPECT_EQ(outside[0], 5.0f);
}

TEST_F(DeviceTest, AllocationsWhoseByteSizeOverflowAreRefused) {
    // Counts such as a negative size cast to size_t: their byte size (or its
    // rounding to the allocation granule) wraps around to a small number.
    auto ctx = GpuContext::create().value();
    const std::size_t max = std::numeric_limits<std::size_t>::max();
    volatile std::int64_t negative = -1;  // known only at run time, as from a caller
    struct Case {
        const char* name;
        std::function<Status()> alloc;
    };
    const Case cases[] = {
        {"f32, 2^62 elements", [&] { return ctx.alloc<float>(std::size_t{1} << 62).status(); }},
        {"f32, max / 2", [&] { return ctx.alloc<float>(max / 2).status(); }},
        {"i32 zeroed, -1 as size_t",
         [&] {
             return ctx.alloc_zeroed<std::int32_t>(static_cast<std::size_t>(negative)).status();
         }},
        {"u8, max", [&] { return ctx.alloc<std::uint8_t>(max).status(); }},
        {"u8, max - 10", [&] { return ctx.alloc<std::uint8_t>(max - 10).status(); }},
        {"host f32, 2^62 elements",
         [&] { return ctx.alloc_host<float>(std::size_t{1} << 62).status(); }},
    };
    for (const Case& c : cases) {
        const Status st = c.alloc();
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_NE(st.message().find("out of memory"), std::string::npos) << c.name << ": "
                                                                         << st.message();
        EXPECT_EQ(testing::live_buffers(), buffers0) << c.name;
    }
}

void kernel_add_one(const LaunchShape& s, void* const* args) {
    float* p = *static_cast<float* const*>(args[0]);
    const auto n = *static_cast<const std::int64_t*>(args[1]);
    for_each_index_1d(s, n, [&](std::int64_t i) { p[i] += 1.0f; });
}

constexpr KernelEntry kTestEntries[] = {{"kernel_add_one", kernel_add_one}};
constexpr KernelModule kTestModule{"tests::device", "test code v1", kTestEntries};

TEST_F(DeviceTest, LaunchCoversExactlyTheGridAndRefusesEmptyGrids) {
    ASSERT_TRUE(register_kernel_module(kTestModule).ok());
    ASSERT_TRUE(register_kernel_module(kTestModule).ok());
    KernelModule other{"tests::device", "different code", kTestEntries};
    EXPECT_FALSE(register_kernel_module(other).ok());

    auto ctx = GpuContext::create().value();
    auto buf = ctx.alloc_zeroed<float>(300).value();
    float* p = buf.data();
    std::int64_t n = 300;
    // One block of 256 threads covers only the first 256 elements.
    LaunchShape one{{1, 1, 1}, {256, 1, 1}, 0};
    ASSERT_TRUE(ctx.launch_kernel("tests::device", "kernel_add_one", "test code v1", one, p, n).ok());
    EXPECT_EQ(p[255], 1.0f);
    EXPECT_EQ(p[256], 0.0f);

    struct Case { const char* name; Dim3 grid, block; };
    const Case refused[] = {{"grid x 0", {0, 1, 1}, {256, 1, 1}},
                            {"grid y 0", {1, 0, 1}, {256, 1, 1}},
                            {"negative block", {1, 1, 1}, {-1, 1, 1}}};
    for (const auto& c : refused) {
        Status st = ctx.launch_kernel("tests::device", "kernel_add_one", "test code v1",
                                      LaunchShape{c.grid, c.block, 0}, p, n);
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_NE(st.message().find("must be positive"), std::string::npos) << st.message();
    }
    EXPECT_EQ(p[0], 1.0f) << "a refused launch must not run";

    EXPECT_FALSE(ctx.launch_kernel("tests::device", "kernel_missing", "test code v1", one, p, n).ok());
    EXPECT_FALSE(ctx.launch_kernel("tests::device", "kernel_add_one", "wrong text", one, p, n).ok());
}

TEST_F(DeviceTest, InjectedFailuresReportAndDisarm) {
    auto ctx = GpuContext::create().value();
    testing::fail_nth(testing::Op::alloc, 2);
    EXPECT_TRUE(ctx.alloc<float>(4).ok());
    auto failed = ctx.alloc<float>(4);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.status().message().find("out of memory"), std::string::npos);
    EXPECT_TRUE(ctx.alloc<float>(4).ok());

    testing::fail_nth(testing::Op::sync, 1);
    EXPECT_FALSE(ctx.synchronize().ok());
    EXPECT_TRUE(ctx.synchronize().ok());

    float a = 1, b = 2;
    testing::fail_from(testing::Op::copy, 1);
    EXPECT_FALSE(ctx.copy_to_device(&a, &b, 1).ok());
    EXPECT_FALSE(ctx.copy_to_device(&a, &b, 1).ok());
    EXPECT_EQ(a, 1.0f);
    testing::clear_failures();
    EXPECT_TRUE(ctx.copy_to_device(&a, &b, 1).ok());
}

TEST_F(DeviceTest, GemmMatchesReferenceForEveryTranspose) {
    auto ctx = GpuContext::create().value();
    std::mt19937 rng(7);
    std::normal_distribution<float> g;
    const std::int64_t m = 5, n = 3, k = 4, pad = 2;
    for (Transpose ta : {Transpose::none, Transpose::transpose}) {
        for (Transpose tb : {Transpose::none, Transpose::transpose}) {
            const bool tA = ta == Transpose::transpose, tB = tb == Transpose::transpose;
            const std::int64_t lda = (tA ? k : m) + pad, ldb = (tB ? n : k) + pad, ldc = m + pad;
            std::vector<float> A(lda * (tA ? m : k)), B(ldb * (tB ? k : n)), C(ldc * n);
            for (auto& v : A) v = g(rng);
            for (auto& v : B) v = g(rng);
            for (auto& v : C) v = g(rng);
            std::vector<float> C0 = C;
            ASSERT_TRUE(gemm(ctx, ta, tb, m, n, k, 0.5f, A.data(), lda, B.data(), ldb, 2.0f,
                             C.data(), ldc).ok());
            for (std::int64_t j = 0; j < n; ++j)
                for (std::int64_t i = 0; i < m; ++i) {
                    double s = 0;
                    for (std::int64_t l = 0; l < k; ++l) {
                        double a = tA ? A[l + i * lda] : A[i + l * lda];
                        double b = tB ? B[j + l * ldb] : B[l + j * ldb];
                        s += a * b;
                    }
                    EXPECT_NEAR(C[i + j * ldc], 0.5 * s + 2.0 * C0[i + j * ldc], 1e-4);
                }
            // Padding rows of C stay untouched.
            EXPECT_EQ(C[m], C0[m]);
        }
    }
    float x = 0;
    EXPECT_FALSE(gemm(ctx, Transpose::none, Transpose::none, 2, 1, 1, 1, &x, 1, &x, 1, 0, &x, 2).ok())
        << "lda below m must be refused";
    EXPECT_FALSE(gemm(ctx, Transpose::none, Transpose::none, -1, 1, 1, 1, &x, 1, &x, 1, 0, &x, 1).ok());
}

TEST(DeviceGemm, SizesBeyondTheBlasIntegersAreRefusedNotNarrowed) {
    // 2^32 + 1 would reach a 32-bit BLAS as 1; nothing is read from the
    // one-element operands because the call is refused first.
    auto ctx = GpuContext::create(0).value();
    float x = 0;
    const std::int64_t big = (std::int64_t{1} << 32) + 1;
    const Status st =
        gemm(ctx, Transpose::none, Transpose::none, 1, 1, big, 1, &x, 1, &x, big, 0, &x, 1);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message().rfind("gemm: sizes above the BLAS's 2147483647 (m=1, n=1, k=4294967297", 0),
              0u)
        << st.message();
}

// The preconditioner's products (n x rank by rank x probes, and rank x n by
// n x probes) are small enough to run on the calling thread: the BLAS would
// share them out (and round them differently) when more threads are allowed.
// Their bits do not depend on the thread count, and the caller's thread count
// is as it was afterwards.
TEST(DeviceGemm, SmallProductsRunOnTheCallingThread) {
    struct Case {
        const char* name;
        Transpose ta;
        std::int64_t m, n, k;
    };
    const Case cases[] = {{"rank x probes = L^T V", Transpose::transpose, 15, 9, 10000},
                          {"n x probes = L W", Transpose::none, 10000, 9, 15}};
    auto ctx = GpuContext::create().value();
    std::mt19937 rng(11);
    std::normal_distribution<float> g;
    const int threads0 = omp_get_max_threads();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool tA = c.ta == Transpose::transpose;
        const std::int64_t lda = tA ? c.k : c.m;
        std::vector<float> A(c.m * c.k), B(c.k * c.n);
        for (auto& v : A) v = g(rng);
        for (auto& v : B) v = g(rng);
        std::vector<std::vector<float>> out;
        for (int threads : {1, 4}) {
            omp_set_num_threads(threads);
            std::vector<float> C(c.m * c.n, 0.0f);
            ASSERT_TRUE(gemm(ctx, c.ta, Transpose::none, c.m, c.n, c.k, 1.0f, A.data(), lda,
                             B.data(), c.k, 0.0f, C.data(), c.m).ok());
            EXPECT_EQ(omp_get_max_threads(), threads);
            out.push_back(std::move(C));
        }
        EXPECT_TRUE(out[0] == out[1]) << "the product's bits depend on the thread count";
    }
    omp_set_num_threads(threads0);
}

// Lane 0 of a warp butterfly holds the sum over the lanes l = r (mod m) for
// r = 0, m = 1, split at every level into the classes mod 2m: a tree of
// pairwise sums over the lanes in bit-reversed order. Written as that
// recursion, not as the butterfly's exchange loop.
float residue_class_sum(const std::array<float, 32>& v, int r, int m) {
    if (m == 32) return v[r];
    return residue_class_sum(v, r, 2 * m) + residue_class_sum(v, r + m, 2 * m);
}

float left_to_right_sum(const std::array<float, 256>& v) {
    float s = 0.0f;
    for (float x : v) s += x;
    return s;
}

TEST(DeviceReduction, BlockReduceFollowsButterflyOrder) {
    // Hand-computed sums: 1e8 and -1e8 must cancel before the 1 joins (the
    // float spacing at 1e8 is 8), which a left-to-right sum or a tree over
    // adjacent pairs gets wrong.
    struct Case {
        const char* name;
        std::vector<std::pair<int, float>> entries;  // thread index, partial
        int num_slots;
        float want;
    };
    const Case cases[] = {
        // Lanes 0 and 16 meet first and cancel; lane 8 joins the exact zero.
        {"lanes 16 apart pair first", {{0, 1e8f}, {16, -1e8f}, {8, 1.0f}}, 8, 1.0f},
        // Warp sums 1e8, 1, -1e8 in slots 0, 2, 4: slots 4 apart pair first.
        {"slots 4 apart pair first", {{0, 1e8f}, {64, 1.0f}, {128, -1e8f}}, 8, 1.0f},
        // With four slots warp 4 is never read: 1e8 + 1 rounds to 1e8.
        {"slots past num_slots are not read", {{0, 1e8f}, {64, 1.0f}, {128, -1e8f}}, 4, 1e8f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<float, 256> partials{};
        for (auto [t, v] : c.entries) partials[t] = v;
        EXPECT_EQ(block_reduce_sum(partials, c.num_slots), c.want);
        if (c.num_slots == 8) {
            EXPECT_NE(left_to_right_sum(partials), c.want) << "order-blind case";
        }
    }

    // Order-sensitive partials against the residue-class recursion, per warp
    // and over the eight warp sums.
    std::array<float, 256> partials{};
    for (int t = 0; t < 256; ++t) partials[t] = (t % 2 ? 1e8f : 1.0f) * (t % 3 == 0 ? -1.0f : 1.0f);
    std::array<float, 32> slots{};
    for (int w = 0; w < 8; ++w) {
        std::array<float, 32> lanes;
        std::copy(partials.begin() + 32 * w, partials.begin() + 32 * (w + 1), lanes.begin());
        slots[w] = residue_class_sum(lanes, 0, 1);
    }
    const float want = residue_class_sum(slots, 0, 1);
    EXPECT_EQ(block_reduce_sum(partials, 8), want);
    EXPECT_NE(left_to_right_sum(partials), want) << "order-blind partials";
}

}  // namespace
}  // namespace norvane::device
