// Softplus parameterisation of positive hyperparameters (a positive value is
// kept as an unconstrained raw value r and used as softplus(r)), and the
// integer powers of the Adam bias corrections.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace norvane::kernels::utils {

// The positive value of raw value x, in f32: x above 20, exp(x) below -20,
// ln(1 + exp(x)) in between. The middle branch uses log1p so that raw values
// down to -20 keep a positive image (ln of the rounded sum 1 + exp(x) would be
// exactly 0 below about -16.6). Below -20 the result is kept at least the
// smallest positive float, so no finite raw value maps to 0.
inline float softplus(float x) {
    if (x > 20.0f) return x;
    if (x < -20.0f) {
        const float v = std::exp(x);
        return v > 0.0f ? v : std::numeric_limits<float>::denorm_min();
    }
    return std::log1p(std::exp(x));
}

// The raw value whose softplus is y, in f32: y above 20, ln(y) below 1e-6
// (-inf for 0, NaN for negative y), ln(exp(y) - 1) in between.
inline float inv_softplus(float y) {
    if (y > 20.0f) return y;
    if (y < 1e-6f) return std::log(y);
    return std::log(std::exp(y) - 1.0f);
}

// base^t in f32 by square-and-multiply over the bits of t, lowest first: the
// result takes the current square where a bit is set, and the base is squared
// after each bit that has a higher one left. t <= 0 gives 1, t = 1 gives base.
inline float power_by_squaring(float base, std::int64_t t) {
    float result = 1.0f;
    float s = base;
    while (t > 0) {
        if (t & 1) result *= s;
        t >>= 1;
        if (t > 0) s *= s;
    }
    return result;
}

}  // namespace norvane::kernels::utils
