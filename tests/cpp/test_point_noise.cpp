// The per-point noise reader shared by the restore guard and the prediction
// cache: n values of the vector for a non-zero noise mode and none beyond,
// nothing for mode 0 or without the mode routine, and a refusal for a mode
// without a usable vector.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/jit/point_noise.h"

namespace {

namespace jit = norvane::kernels::jit;

// Handle h: noise mode kModes[h]; the vector of handle 1 has a sentinel after
// its 4 values, handle 2 hands back no vector.
constexpr std::array<std::int64_t, 3> kModes = {0, 2, 2};
float g_vector[5] = {0.1f, 0.2f, 0.3f, 0.4f, -999.0f};

std::int64_t mode_of(std::int64_t h) { return kModes[static_cast<std::size_t>(h)]; }
float* vector_of(std::int64_t h) { return h == 1 ? g_vector : nullptr; }

jit::ErasedJITProviderParts parts(std::int64_t handle, std::int64_t n, bool with_mode,
                                  bool with_vector) {
    jit::ErasedJITProviderParts p;
    p.provider_ptr = handle;
    p.n = n;
    if (with_mode) p.get_noise_mode = mode_of;
    if (with_vector) p.get_noise_vector_ptr = vector_of;
    return p;
}

struct Case {
    const char* name;
    jit::ErasedJITProviderParts parts;
    std::int64_t mode;
    std::vector<float> values;
    const char* refusal;  // null when read
};

TEST(PointNoise, ReadsTheVectorOfANonZeroModeOnly) {
    const Case cases[] = {
        {"mode 2: n values, not the sentinel", parts(1, 4, true, true), 2,
         {0.1f, 0.2f, 0.3f, 0.4f}, nullptr},
        {"mode 0", parts(0, 4, true, true), 0, {}, nullptr},
        {"no mode routine", parts(1, 4, false, true), 0, {}, nullptr},
        {"no points", parts(1, 0, true, true), 2, {}, nullptr},
        {"mode 2, null vector", parts(2, 4, true, true), 0, {},
         "noise mode 2 but supplies no per-point noise vector"},
        {"mode 2, no vector routine", parts(1, 4, true, false), 0, {},
         "noise mode 2 but supplies no per-point noise vector"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = jit::point_noise_of(c.parts);
        if (c.refusal != nullptr) {
            ASSERT_FALSE(got.ok());
            EXPECT_NE(got.status().message().find(c.refusal), std::string::npos)
                << got.status().message();
            continue;
        }
        ASSERT_TRUE(got.ok()) << got.status().message();
        EXPECT_EQ(got->mode, c.mode);
        EXPECT_EQ(got->values, c.values);
    }
}

}  // namespace
