// ProviderStateGuard's put-back order, over a fake covariance object: a call
// that records one object twice (the training and the test-side description
// of one prediction, each set-up recording what the object holds at that
// moment) must leave it as it was before the first record, which only a
// last-recorded-first put-back does. Checked bit for bit on the
// hyperparameters, the scalar noise and the per-point noise vector, for a
// failure handed to finish() and for a guard that is never finished; a call
// that succeeds keeps what it left.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "device/status.h"
#include "kernels/jit/erased_provider.h"
#include "kernels/jit/provider_state_guard.h"

namespace norvane::kernels::jit {
namespace {

constexpr std::int64_t kParams = 2, kPoints = 3;

// The one object the fake routines serve (handle 1).
struct FakeObject {
    std::vector<float> params = std::vector<float>(kParams);
    float noise = 0.0f;
    std::vector<float> noise_values = std::vector<float>(kPoints);
};
FakeObject g_object;

std::uint8_t fake_update_params(std::int64_t, const float* params, NorvaneRoutineError*) {
    g_object.params.assign(params, params + kParams);
    return 0;
}
std::uint8_t fake_get_params(std::int64_t, float* out, std::int64_t capacity,
                             NorvaneRoutineError*) {
    if (capacity < kParams) return 1;
    for (std::int64_t i = 0; i < kParams; ++i) out[i] = g_object.params[i];
    return 0;
}
void fake_update_noise(std::int64_t, float noise) { g_object.noise = noise; }
float fake_get_noise(std::int64_t) { return g_object.noise; }
std::int64_t fake_noise_mode(std::int64_t) { return 1; }
float* fake_noise_vector(std::int64_t) { return g_object.noise_values.data(); }

ErasedJITProviderParts fake_parts() {
    ErasedJITProviderParts parts;
    parts.provider_ptr = 1;
    parts.n = kPoints;
    parts.num_gradient_params = kParams;
    parts.update_params = fake_update_params;
    parts.get_params = fake_get_params;
    parts.update_noise = fake_update_noise;
    parts.get_noise = fake_get_noise;
    parts.get_noise_mode = fake_noise_mode;
    parts.get_noise_vector_ptr = fake_noise_vector;
    return parts;
}

// What a prediction's set-up does to the object: its own hyperparameters,
// noise and per-point noise, distinct from every earlier state.
void set_state(float base) {
    g_object.params = {base + 0.25f, base + 0.5f};
    g_object.noise = base + 0.125f;
    g_object.noise_values = {base + 1.0f, base + 2.0f, base + 3.0f};
}

void expect_state(float base) {
    EXPECT_EQ(g_object.params, (std::vector<float>{base + 0.25f, base + 0.5f}));
    EXPECT_EQ(g_object.noise, base + 0.125f);
    EXPECT_EQ(g_object.noise_values, (std::vector<float>{base + 1.0f, base + 2.0f, base + 3.0f}));
}

TEST(ProviderStateGuard, AnObjectRecordedTwiceIsPutBackAsItWasBeforeTheFirstRecord) {
    struct Case { const char* name; bool finished; };
    const Case cases[] = {
        {"failure handed to finish", true},
        {"guard never finished", false},
    };
    const ErasedJITProviderParts parts = fake_parts();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_state(10.0f);  // the caller's own state
        {
            ProviderStateGuard guard;
            ASSERT_TRUE(guard.record(parts, nullptr).ok());  // the training side
            set_state(20.0f);
            ASSERT_TRUE(guard.record(parts, nullptr).ok());  // the test side, same object
            set_state(30.0f);
            if (c.finished) {
                const Status out = guard.finish(Status::error("the call failed"));
                EXPECT_EQ(out.message(), "the call failed");
            }
        }
        expect_state(10.0f);
    }
}

TEST(ProviderStateGuard, ASuccessfulCallKeepsTheStateItLeft) {
    const ErasedJITProviderParts parts = fake_parts();
    set_state(10.0f);
    ProviderStateGuard guard;
    ASSERT_TRUE(guard.record(parts, nullptr).ok());
    set_state(20.0f);
    EXPECT_TRUE(guard.finish(Status()).ok());
    expect_state(20.0f);
}

}  // namespace
}  // namespace norvane::kernels::jit
