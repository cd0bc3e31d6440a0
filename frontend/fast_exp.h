// exp for float32 written to vectorise: inside a `#pragma omp simd` loop every
// step below becomes a vector instruction (no table, no branch, no call), which
// is what lets the kernel evaluations keep up with the products they feed.
#pragma once

#include <bit>
#include <cstdint>

namespace norvane::frontend {

namespace exp_detail {
constexpr float kLog2e = 1.44269504088896341f;
// ln 2 in two parts: n * kLn2Hi is exact for the |n| <= 126 used here.
constexpr float kLn2Hi = 0.693359375f;
constexpr float kLn2Lo = -2.12194440e-4f;
constexpr float kLnMin = -87.3365447505531f;  // ln(FLT_MIN)
// Adding 1.5 * 2^23 rounds to an integer held in the low mantissa bits.
constexpr float kRound = 12582912.0f;

// exp(xc - n ln 2) for the reduced argument: r = xc - n ln 2 in two steps,
// |r| <= ln2 / 2, then exp(r) = 1 + r + r^2 p(r), a minimax fit on
// [-ln2/2, ln2/2]. F is float or a GCC vector of floats.
template <class F>
[[gnu::always_inline]] inline F reduced_exp(F xc, F n) {
    F r = xc - n * kLn2Hi;
    r = r - n * kLn2Lo;
    F p = F{} + 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    return p * (r * r) + r + 1.0f;
}
}  // namespace exp_detail

// exp(x) for x <= 0 within about one ulp of float32 (relative); exp(0) = 1
// exactly. Arguments below ln(FLT_MIN) give 0 (the true value is under
// FLT_MIN, so never a denormal), and so does -inf. Positive arguments up to
// 88 are also accurate; a NaN argument gives a NaN.
inline float exp_nonpositive(float x) {
    using namespace exp_detail;
    const bool underflow = x < kLnMin;
    const float xc = underflow ? kLnMin : x;
    const float shifted = xc * kLog2e + kRound;
    const float n = shifted - kRound;
    // n as an integer, modulo 2^32 (unsigned: any argument, NaN included, is
    // defined behaviour).
    const std::uint32_t e =
        std::bit_cast<std::uint32_t>(shifted) - std::bit_cast<std::uint32_t>(kRound);
    const float y = reduced_exp(xc, n);
    // 2^n with n >= -126: a normal number built from its exponent bits.
    const float scale = std::bit_cast<float>((e + 127u) << 23);
    // The underflow select as a bit mask rather than a branch: every lane
    // computes the same operations, which is what lets a vector loop without
    // masked instructions keep them.
    const std::uint32_t keep = underflow ? 0u : ~0u;
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(y * scale) & keep);
}

// exp_nonpositive in every lane of a GCC vector of floats, VU being the
// unsigned integer vector of the same lanes: the same operations, so the same
// results lane by lane. Written out for vectors so that code holding several
// of them can interleave their chains.
template <class VF, class VU>
[[gnu::always_inline]] inline VF exp_nonpositive_lanes(VF x) {
    using namespace exp_detail;
    // All ones, or zero where the argument underflows (a NaN is kept). The
    // lanes that underflow are masked at the end, so they need no clamping:
    // with their arguments as they are, every other lane computes exactly
    // what exp_nonpositive does.
    const VU keep = ~reinterpret_cast<VU>(x < kLnMin);
    const VF xc = x;
    const VF shifted = xc * kLog2e + kRound;
    const VF n = shifted - kRound;
    const VU e = reinterpret_cast<VU>(shifted) - std::bit_cast<std::uint32_t>(kRound);
    const VF y = reduced_exp(xc, n);
    const VF scale = reinterpret_cast<VF>((e + 127u) << 23);
    return reinterpret_cast<VF>(reinterpret_cast<VU>(y * scale) & keep);
}

}  // namespace norvane::frontend
