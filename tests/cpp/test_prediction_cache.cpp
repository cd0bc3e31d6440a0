// PredictionCache and its registry: handles are distinct, never reused and
// never 0; only live handles find a record; releasing a record frees its
// buffers and its context; the origin checks refuse what differs and let
// through what the record does not know.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "device/context.h"
#include "device/testing.h"
#include "kernels/jit/prediction_cache.h"

namespace {

namespace dt = norvane::device::testing;
using norvane::device::GpuContext;
using norvane::kernels::jit::PredictionCache;
using norvane::kernels::jit::PredictionCacheRegistry;
namespace jit = norvane::kernels::jit;

std::shared_ptr<PredictionCache> make_record(std::int64_t n) {
    auto ctx = GpuContext::create(0);
    EXPECT_TRUE(ctx.ok());
    auto record = std::make_shared<PredictionCache>();
    record->alpha = *ctx->alloc<float>(static_cast<std::size_t>(n));
    record->love_root = *ctx->alloc<float>(1);
    record->context = std::move(*ctx);
    record->n_train = n;
    return record;
}

TEST(PredictionCacheRegistry, HandlesAreDistinctNonZeroAndOnlyLiveOnesResolve) {
    dt::FailureGuard guard;
    PredictionCacheRegistry& registry = PredictionCacheRegistry::instance();
    const std::size_t live_before = registry.live_count();
    std::set<std::int64_t> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::int64_t h = registry.reserve_handle();
        EXPECT_GT(h, 0);
        EXPECT_TRUE(seen.insert(h).second) << "handle issued twice: " << h;
    }
    const std::int64_t handle = registry.reserve_handle();
    EXPECT_EQ(registry.find(handle), nullptr);  // reserved, not yet live
    registry.insert(handle, make_record(5));
    EXPECT_EQ(dt::live_contexts(), 1);
    ASSERT_NE(registry.find(handle), nullptr);
    EXPECT_EQ(registry.find(handle + 1), nullptr);
    EXPECT_EQ(registry.find(0), nullptr);

    std::shared_ptr<PredictionCache> removed = registry.remove(handle);
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(registry.remove(handle), nullptr);  // a second destroy finds nothing
    EXPECT_EQ(registry.find(handle), nullptr);
    removed.reset();
    EXPECT_EQ(dt::live_contexts(), 0);
    EXPECT_EQ(dt::live_device_buffers(), 0);
    EXPECT_EQ(registry.live_count(), live_before);
}

TEST(PredictionCache, ReleaseFreesBuffersAndContextOnce) {
    dt::FailureGuard guard;
    auto record = make_record(8);
    EXPECT_EQ(dt::live_device_buffers(), 2);
    record->release();
    EXPECT_EQ(dt::live_device_buffers(), 0);
    EXPECT_EQ(dt::live_contexts(), 0);
    EXPECT_FALSE(record->context_owned);
    record->release();  // nothing left to release
    record.reset();
    EXPECT_EQ(dt::live_contexts(), 0);
}

TEST(PredictionCacheOrigin, ChecksRefuseWhatDiffers) {
    PredictionCache cache;
    cache.n_train = 4;
    cache.origin.provider_ptr = 77;
    cache.origin.x_ptr = 4096;
    cache.origin.noise = 0.1f;

    EXPECT_TRUE(jit::check_cache_training_set(cache, 4, 77, 4096).ok());
    EXPECT_EQ(jit::check_cache_training_set(cache, 5, 77, 4096).message(),
              "prediction cache n_train does not match provider");
    EXPECT_NE(jit::check_cache_training_set(cache, 4, 78, 4096).message().find(
                  "another training set"), std::string::npos);
    EXPECT_FALSE(jit::check_cache_training_set(cache, 4, 77, 8192).ok());

    const std::vector<float> params = {0.5f, 2.0f};
    // An unknown mean offset lets any through; unknown hyperparameters
    // cannot vouch for the ones a call would load.
    EXPECT_NE(jit::check_cache_params(cache, params.data(), 2).message().find(
                  "params cannot be checked"), std::string::npos);
    EXPECT_TRUE(jit::check_cache_mean_offset(cache, 123.0f).ok());

    cache.origin.params = std::vector<float>{0.5f, 2.0f};
    cache.origin.mean_offset = 0.25f;
    EXPECT_TRUE(jit::check_cache_params(cache, params.data(), 2).ok());
    const std::vector<float> other = {0.5f, std::nextafter(2.0f, 3.0f)};
    EXPECT_FALSE(jit::check_cache_params(cache, other.data(), 2).ok());
    EXPECT_FALSE(jit::check_cache_params(cache, params.data(), 1).ok());  // another layout
    EXPECT_TRUE(jit::check_cache_mean_offset(cache, 0.25f).ok());
    EXPECT_FALSE(jit::check_cache_mean_offset(cache, 0.0f).ok());
    EXPECT_TRUE(jit::check_cache_noise(cache, 0.1f).ok());
    EXPECT_EQ(jit::check_cache_noise(cache, 0.5f).message(),
              "prediction cache was prepared with another noise: the provider's noise is 0.5, "
              "the cache was prepared with 0.100000001");

    cache.origin.noise = std::nanf("");
    EXPECT_TRUE(jit::check_cache_noise(cache, std::nanf("")).ok());
}

}  // namespace
