// The host dot product of the numerical code: sum_i a[i] * b[i] in single
// precision, accumulated from 0 by fused multiply-adds in ascending i. The
// Lanczos inverse root, the single right-hand-side solve, the mixed variance
// and the categorical likelihood gradients all fix this order, so they share
// one definition and agree bit for bit.
#pragma once

#include <cstdint>

namespace norvane::kernels::jit {

// a, b: host, n values each; 0 for n < 1.
float fused_dot(const float* a, const float* b, std::int64_t n);

}  // namespace norvane::kernels::jit
