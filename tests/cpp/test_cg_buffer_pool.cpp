// CGBufferPool: buffer sizes from the capacities, growth by 12/10 from the
// requests, and release of every buffer on every error path.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "device/context.h"
#include "device/testing.h"
#include "kernels/bbmm_types.h"
#include "support/device_test.h"

namespace {

using norvane::Status;
using norvane::device::GpuContext;
namespace dt = norvane::device::testing;
using norvane::kernels::CGBufferPool;

struct Caps {
    std::int64_t n, c, k, m, p;
};

// Expected element count of every buffer, in construction order.
struct BufferCase {
    const char* name;
    std::function<std::size_t(const CGBufferPool&)> size;
    std::function<std::int64_t(const Caps&)> expected;
    bool host;
};

std::vector<BufferCase> buffer_table() {
    auto nc = [](const Caps& s) { return s.n * s.c; };
    auto c = [](const Caps& s) { return s.c; };
    auto one = [](const Caps&) { return std::int64_t{1}; };
    auto mc = [](const Caps& s) { return s.m * s.c; };
    auto n = [](const Caps& s) { return s.n; };
    auto nk = [](const Caps& s) { return s.n * s.k; };
    auto k = [](const Caps& s) { return s.k; };
    auto nk1p = [](const Caps& s) { return s.n * (s.k + 1) * s.p; };
    auto k1p = [](const Caps& s) { return (s.k + 1) * s.p; };
#define NV_BUF(field, extent, host) \
    {#field, [](const CGBufferPool& p) { return p.field.size(); }, extent, host}
    return {
        NV_BUF(x, nc, false),
        NV_BUF(r, nc, false),
        NV_BUF(z, nc, false),
        NV_BUF(p, nc, false),
        NV_BUF(ap, nc, false),
        NV_BUF(rz_old, c, false),
        NV_BUF(rz_new, c, false),
        NV_BUF(pap, c, false),
        NV_BUF(alpha, c, false),
        NV_BUF(beta, c, false),
        NV_BUF(residual_norms_sq, c, false),
        NV_BUF(mean_residual, one, false),
        NV_BUF(mean_residual_host, one, true),
        NV_BUF(alpha_history, mc, false),
        NV_BUF(beta_history, mc, false),
        NV_BUF(alpha_history_host, mc, true),
        NV_BUF(beta_history_host, mc, true),
        NV_BUF(targets, n, false),
        NV_BUF(probes, nk, false),
        NV_BUF(probes_normalized, nk, false),
        NV_BUF(probe_norms, k, false),
        NV_BUF(rhs_block, nc, false),
        NV_BUF(rhs_norms, c, false),
        NV_BUF(quad_term, one, false),
        NV_BUF(quad_term_host, one, true),
        NV_BUF(representer_weights, n, false),
        NV_BUF(probe_solutions, nk, false),
        NV_BUF(weights_dot, one, false),
        NV_BUF(probe_dots, k, false),
        NV_BUF(probe_draws, nk, false),
        NV_BUF(grad_weights_0, n, false),
        NV_BUF(grad_probes_0, nk, false),
        NV_BUF(grad_weights_1, n, false),
        NV_BUF(grad_probes_1, nk, false),
        NV_BUF(grad_weights_2, n, false),
        NV_BUF(grad_probes_2, nk, false),
        NV_BUF(grad_quad, one, false),
        NV_BUF(grad_trace, k, false),
        NV_BUF(grad_trace_host, k, true),
        NV_BUF(grad_quad_host, one, true),
        NV_BUF(fused_grad, nk1p, false),
        NV_BUF(fused_dots, k1p, false),
        NV_BUF(fused_dots_host, k1p, true),
    };
#undef NV_BUF
}

void expect_sizes(const CGBufferPool& pool, const Caps& caps) {
    for (const BufferCase& b : buffer_table())
        EXPECT_EQ(static_cast<std::int64_t>(b.size(pool)), b.expected(caps)) << b.name;
}

struct CGBufferPoolTest : norvane::testing_support::DeviceTest {};

TEST_F(CGBufferPoolTest, ConstructionSizesEveryBufferFromItsCapacities) {
    auto pool = CGBufferPool::create(ctx, 7, 4, 3, 5);
    ASSERT_TRUE(pool.ok()) << pool.status().message();
    expect_sizes(*pool, {7, 4, 3, 5, 1});
    EXPECT_EQ(pool->capacity_n, 7);
    EXPECT_EQ(pool->capacity_num_cols, 4);
    EXPECT_EQ(pool->capacity_num_probes, 3);
    EXPECT_EQ(pool->capacity_max_tridiag_iter, 5);
    EXPECT_EQ(pool->capacity_rank, 10);
    EXPECT_EQ(pool->capacity_dim, 1);
    EXPECT_EQ(pool->capacity_num_kernel_params, 1);
    EXPECT_EQ(pool->capacity_num_params_fused, 1);

    std::int64_t host = 0;
    for (const BufferCase& b : buffer_table()) host += b.host;
    EXPECT_EQ(dt::live_host_buffers(), host);
    EXPECT_EQ(dt::live_buffers() - buffers0, static_cast<std::int64_t>(buffer_table().size()));
}

TEST_F(CGBufferPoolTest, FittingRequestsChangeNothing) {
    auto made = CGBufferPool::create(ctx, 20, 5, 4, 6);
    ASSERT_TRUE(made.ok());
    CGBufferPool& pool = *made;
    const float* x = pool.x.data();
    const float* fused = pool.fused_grad.data();
    const std::int64_t allocs = dt::calls(dt::Op::alloc);
    struct Case {
        const char* name;
        std::int64_t n, c, k, m, rank, dim, params;
    };
    for (const Case& c : {Case{"equal", 20, 5, 4, 6, 10, 1, 1},
                          Case{"smaller", 19, 1, 0, 2, 3, 0, 1},
                          Case{"equal again", 20, 5, 4, 6, 10, 1, 1}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(pool.ensure_capacity(ctx, c.n, c.c, c.k, c.m, c.rank, c.dim, c.params).ok());
        EXPECT_EQ(dt::calls(dt::Op::alloc), allocs);
        EXPECT_EQ(pool.x.data(), x);
        EXPECT_EQ(pool.fused_grad.data(), fused);
        EXPECT_EQ(pool.capacity_n, 20);
    }
}

TEST_F(CGBufferPoolTest, ParameterGrowthRegrowsEverythingWithMargin) {
    // Training-loop sizing: (n, k + 1, k, m), then params 2.
    const std::int64_t n = 1000, k = 10, m = 20;
    auto made = CGBufferPool::create(ctx, n, k + 1, k, m);
    ASSERT_TRUE(made.ok());
    CGBufferPool& pool = *made;
    ASSERT_TRUE(pool.ensure_capacity(ctx, n, k + 1, k, m, 10, 1, 1).ok());
    EXPECT_EQ(pool.capacity_n, 1000);

    const std::int64_t allocs = dt::calls(dt::Op::alloc);
    const std::int64_t live = dt::live_buffers();
    ASSERT_TRUE(pool.ensure_capacity(ctx, n, k + 1, k, m, 10, 1, 2).ok());
    EXPECT_EQ(dt::calls(dt::Op::alloc) - allocs,
              static_cast<std::int64_t>(buffer_table().size()));
    EXPECT_EQ(dt::live_buffers(), live);  // old buffers released
    EXPECT_EQ(pool.capacity_n, 1200);
    EXPECT_EQ(pool.capacity_num_cols, 13);
    EXPECT_EQ(pool.capacity_num_probes, 12);
    EXPECT_EQ(pool.capacity_max_tridiag_iter, 24);
    EXPECT_EQ(pool.capacity_rank, 12);
    EXPECT_EQ(pool.capacity_dim, 1);
    EXPECT_EQ(pool.capacity_num_kernel_params, 2);
    EXPECT_EQ(pool.capacity_num_params_fused, 2);
    expect_sizes(pool, {1200, 13, 12, 24, 2});
}

TEST_F(CGBufferPoolTest, MarginIsFloorOfTwelveTenthsOfTheRequest) {
    struct Case {
        std::int64_t request, capacity;
    };
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{4, 4}, Case{5, 6}, Case{9, 10},
                          Case{10, 12}, Case{11, 13}, Case{101, 121}}) {
        SCOPED_TRACE(c.request);
        auto made = CGBufferPool::create(ctx, 0, 0, 0, 0);
        ASSERT_TRUE(made.ok());
        CGBufferPool& pool = *made;
        // Rows trigger the growth (1 > 0) except for the 0 row; every
        // dimension gets its margin from its own request.
        ASSERT_TRUE(pool.ensure_capacity(ctx, c.request + 1, c.request, c.request, c.request,
                                         c.request, c.request, 3)
                        .ok());
        EXPECT_EQ(pool.capacity_num_cols, c.capacity);
        EXPECT_EQ(pool.capacity_num_probes, c.capacity);
        EXPECT_EQ(pool.capacity_max_tridiag_iter, c.capacity);
        EXPECT_EQ(pool.capacity_rank, c.capacity);
        EXPECT_EQ(pool.capacity_dim, c.capacity);
        EXPECT_EQ(pool.capacity_num_kernel_params, 3);  // no margin
        expect_sizes(pool, {pool.capacity_n, c.capacity, c.capacity, c.capacity, 3});
    }
}

TEST_F(CGBufferPoolTest, GrowthRecomputesFromRequestsSoOtherDimensionsShrink) {
    auto made = CGBufferPool::create(ctx, 10, 3, 2, 4);
    ASSERT_TRUE(made.ok());
    CGBufferPool& pool = *made;
    ASSERT_TRUE(pool.ensure_capacity(ctx, 10, 3, 2, 4, 10, 20, 4).ok());
    EXPECT_EQ(pool.capacity_dim, 24);
    EXPECT_EQ(pool.capacity_n, 12);
    // Only n exceeds its capacity; dim and params fall back to the requests.
    ASSERT_TRUE(pool.ensure_capacity(ctx, 50, 3, 2, 4, 10, 2, 1).ok());
    EXPECT_EQ(pool.capacity_n, 60);
    EXPECT_EQ(pool.capacity_num_cols, 3);
    EXPECT_EQ(pool.capacity_dim, 2);
    EXPECT_EQ(pool.capacity_num_kernel_params, 1);
    expect_sizes(pool, {60, 3, 2, 4, 1});
}

TEST_F(CGBufferPoolTest, FailedConstructionReleasesEverything) {
    const auto total = static_cast<std::int64_t>(buffer_table().size());
    for (std::int64_t k = 1; k <= total; ++k) {
        SCOPED_TRACE(k);
        dt::fail_nth(dt::Op::alloc, k);
        auto pool = CGBufferPool::create(ctx, 9, 4, 3, 5);
        ASSERT_FALSE(pool.ok());
        EXPECT_NE(pool.status().message().find("injected failure"), std::string::npos);
        EXPECT_EQ(dt::live_buffers(), buffers0);
    }
}

TEST_F(CGBufferPoolTest, FailedGrowthKeepsPoolReleasableAndCapacitiesUnchanged) {
    const auto table = buffer_table();
    const auto total = static_cast<std::int64_t>(table.size());
    // Growth replaces the grad_weights_* buffers before the grad_probes_*.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < 30; ++i) order.push_back(i);
    for (std::size_t i : {30, 32, 34, 31, 33, 35}) order.push_back(i);
    for (std::size_t i = 36; i < table.size(); ++i) order.push_back(i);

    const Caps old_caps{9, 4, 3, 5, 1};
    const Caps new_caps{24, 6, 4, 6, 2};  // requests 20, 5, 4, 5, params 2
    for (std::int64_t k : {std::int64_t{1}, std::int64_t{2}, std::int64_t{31}, std::int64_t{33},
                           std::int64_t{34}, total}) {
        SCOPED_TRACE(k);
        {
            auto made = CGBufferPool::create(ctx, 9, 4, 3, 5);
            ASSERT_TRUE(made.ok());
            CGBufferPool& pool = *made;
            const std::int64_t live = dt::live_buffers();
            dt::fail_nth(dt::Op::alloc, k);
            Status st = pool.ensure_capacity(ctx, 20, 5, 4, 5, 10, 1, 2);
            ASSERT_FALSE(st.ok());
            EXPECT_NE(st.message().find("injected failure"), std::string::npos);
            EXPECT_EQ(dt::live_buffers(), live);
            EXPECT_EQ(pool.capacity_n, 9);
            EXPECT_EQ(pool.capacity_num_cols, 4);
            EXPECT_EQ(pool.capacity_num_kernel_params, 1);
            EXPECT_EQ(pool.capacity_num_params_fused, 1);
            for (std::int64_t j = 0; j < total; ++j) {
                const BufferCase& b = table[order[j]];
                const Caps& caps = j < k - 1 ? new_caps : old_caps;
                EXPECT_EQ(static_cast<std::int64_t>(b.size(pool)), b.expected(caps)) << b.name;
            }

            // A request that fits the recorded capacities still regrows a pool
            // left half-grown, so that no buffer is smaller than recorded.
            ASSERT_TRUE(pool.ensure_capacity(ctx, 9, 4, 3, 5, 10, 1, 1).ok());
            expect_sizes(pool, {10, 4, 3, 6, 1});
            ASSERT_TRUE(pool.ensure_capacity(ctx, 9, 4, 3, 5, 10, 1, 1).ok());
            EXPECT_EQ(pool.capacity_n, 10);
        }
        EXPECT_EQ(dt::live_buffers(), buffers0);
    }
}

TEST_F(CGBufferPoolTest, RefusesNegativeAndOverflowingSizes) {
    EXPECT_FALSE(CGBufferPool::create(ctx, -1, 2, 1, 1).ok());
    auto huge = CGBufferPool::create(ctx, std::int64_t{1} << 40, std::int64_t{1} << 40, 1, 1);
    ASSERT_FALSE(huge.ok());
    EXPECT_NE(huge.status().message().find("overflow"), std::string::npos);
    EXPECT_EQ(dt::live_buffers(), buffers0);

    auto made = CGBufferPool::create(ctx, 8, 2, 1, 1);
    ASSERT_TRUE(made.ok());
    const std::int64_t allocs = dt::calls(dt::Op::alloc);
    // A negative row count that meets a growth would size buffers below zero.
    Status neg = made->ensure_capacity(ctx, -8, 2, 1, 1, 10, 1, 2);
    ASSERT_FALSE(neg.ok());
    EXPECT_NE(neg.message().find("negative"), std::string::npos);
    Status over = made->ensure_capacity(ctx, std::int64_t{1} << 62, 2, 1, 1, 10, 1, 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(dt::calls(dt::Op::alloc), allocs);
    EXPECT_EQ(made->capacity_n, 8);
    expect_sizes(*made, {8, 2, 1, 1, 1});
}

TEST_F(CGBufferPoolTest, NegativeRequestsFitBySignedComparison) {
    // Training without a preconditioner may ask for a rank of 0 or -1.
    auto made = CGBufferPool::create(ctx, 8, 3, 2, 4);
    ASSERT_TRUE(made.ok());
    CGBufferPool& pool = *made;
    const std::int64_t allocs = dt::calls(dt::Op::alloc);
    ASSERT_TRUE(pool.ensure_capacity(ctx, 8, 3, 2, 4, -1, -5, 1).ok());
    ASSERT_TRUE(pool.ensure_capacity(ctx, -1, -1, -1, -1, -1, -1, -1).ok());
    EXPECT_EQ(dt::calls(dt::Op::alloc), allocs);
    EXPECT_EQ(pool.capacity_rank, 10);
    EXPECT_EQ(pool.capacity_dim, 1);

    // A growth triggered by the parameters records the rank request as it is:
    // max(-1, floor(-12 / 10)) = -1.
    Status grown = pool.ensure_capacity(ctx, 8, 3, 2, 4, -1, 1, 2);
    ASSERT_TRUE(grown.ok()) << grown.message();
    EXPECT_EQ(pool.capacity_rank, -1);
    EXPECT_EQ(pool.capacity_n, 9);
    EXPECT_EQ(pool.capacity_num_kernel_params, 2);
    expect_sizes(pool, {9, 3, 2, 4, 2});
}

TEST_F(CGBufferPoolTest, ZeroRequestsGiveEmptyBuffers) {
    // The exact-variance pool without test points: (n_train, 1, 1, 1).
    auto made = CGBufferPool::create(ctx, 5, 0, 0, 0);
    ASSERT_TRUE(made.ok());
    expect_sizes(*made, {5, 0, 0, 0, 1});
    EXPECT_EQ(made->x.size(), 0u);
    EXPECT_EQ(made->fused_grad.size(), 5u);
}

}  // namespace
