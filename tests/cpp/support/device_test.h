// Fixture and small helpers for tests that run work on the device layer.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "device/context.h"
#include "device/kernel.h"
#include "device/testing.h"

namespace norvane::testing_support {

// A device buffer holding `v`.
inline device::GpuBuffer<float> upload(device::GpuContext& ctx, const std::vector<float>& v) {
    auto buf = ctx.alloc<float>(v.size()).value();
    EXPECT_TRUE(ctx.copy_to_device(buf.data(), v.data(), v.size()).ok());
    return buf;
}

// `count` floats from device address `src`, through a staging buffer.
inline std::vector<float> download(device::GpuContext& ctx, const float* src, std::size_t count) {
    auto host = ctx.alloc_host<float>(count).value();
    EXPECT_TRUE(ctx.copy_to_host(host.data(), src, count).ok());
    EXPECT_TRUE(ctx.synchronize().ok());
    return std::vector<float>(host.data(), host.data() + count);
}

// One context per test, injected failures disarmed around it, and the live
// context, buffer and kernel-handle counts back at their starting values once
// the test has dropped its context.
struct DeviceTest : ::testing::Test {
    device::testing::FailureGuard guard;
    std::int64_t contexts0 = device::testing::live_contexts();
    std::int64_t buffers0 = device::testing::live_buffers();
    device::GpuContext ctx = device::GpuContext::create().value();

    void TearDown() override {
        ctx.reset();
        EXPECT_EQ(device::testing::live_contexts(), contexts0);
        EXPECT_EQ(device::testing::live_buffers(), buffers0);
        EXPECT_EQ(device::live_kernel_functions(), 0);
    }

    device::GpuBuffer<float> upload(const std::vector<float>& v) {
        return testing_support::upload(ctx, v);
    }
    std::vector<float> download(const float* src, std::size_t count) {
        return testing_support::download(ctx, src, count);
    }
};

// `count` draws of N(0, scale^2) from a generator seeded with `seed`.
inline std::vector<float> random_normal(std::size_t count, std::uint32_t seed,
                                        float scale = 1.0f) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> d(0.0f, scale);
    std::vector<float> v(count);
    for (auto& x : v) x = d(gen);
    return v;
}

inline bool same_bits(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

}  // namespace norvane::testing_support
