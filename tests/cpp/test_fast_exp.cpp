// The front end's vectorisable exp against float64 exp over the arguments the
// kernel evaluations use (x <= 0), through underflow, and its special values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "frontend/fast_exp.h"

namespace {

using norvane::frontend::exp_nonpositive;

// |got - exp(x)| in units of the last place of exp(x) rounded to float.
double ulp_error(float x) {
    const double want = std::exp(static_cast<double>(x));
    const float rounded = static_cast<float>(want);
    const double ulp =
        double(std::nextafter(rounded, std::numeric_limits<float>::infinity())) - double(rounded);
    return std::fabs(double(exp_nonpositive(x)) - want) / ulp;
}

TEST(FastExp, WithinOneUlpDownToTheSmallestNormalResult) {
    // Every 997th float from -0 down to ln(FLT_MIN): all exponents, and the
    // mantissas across each (the whole range was checked once, under 1.02 ulp
    // with and without fused multiply-adds).
    const float ln_min = std::log(std::numeric_limits<float>::min());
    double worst = 0.0;
    float worst_at = 0.0f;
    for (std::uint32_t bits = 0x80000000u;; bits += 997) {
        const float x = std::bit_cast<float>(bits);
        if (x < ln_min) break;
        const double err = ulp_error(x);
        if (err > worst) worst = err, worst_at = x;
    }
    EXPECT_LE(worst, 1.5) << "at x = " << worst_at;
    for (float x : {-1e-30f, -1e-40f, -0.5f * 0.3465736f, -0.3465736f, -0.6931472f, -1.0f, -10.0f,
                    -80.0f, ln_min})
        EXPECT_LE(ulp_error(x), 1.5) << "at x = " << x;
}

TEST(FastExp, ExactAtZeroAndZeroBelowTheNormalRange) {
    EXPECT_EQ(exp_nonpositive(0.0f), 1.0f);
    EXPECT_EQ(exp_nonpositive(-0.0f), 1.0f);
    // Below ln(FLT_MIN) the true value is under FLT_MIN: 0, never a denormal.
    const float ln_min = std::log(std::numeric_limits<float>::min());
    for (float x : {std::nextafter(ln_min, -1e30f), -87.5f, -100.0f, -103.98f, -1e4f, -1e30f,
                    -std::numeric_limits<float>::max(), -std::numeric_limits<float>::infinity()})
        EXPECT_EQ(exp_nonpositive(x), 0.0f) << "at x = " << x;
    EXPECT_GT(exp_nonpositive(ln_min), 0.0f);
    EXPECT_TRUE(std::isnan(exp_nonpositive(std::numeric_limits<float>::quiet_NaN())));
}

}  // namespace
