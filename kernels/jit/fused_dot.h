// The host dot product: sum_i a[i] * b[i] in f32, from 0 by fused
// multiply-adds in ascending i, the order the Lanczos root, the single
// right-hand-side solve, the mixed variance and the categorical gradients fix.
#pragma once

#include <cstdint>

namespace norvane::kernels::jit {

// a, b: host, n values each; 0 for n < 1.
float fused_dot(const float* a, const float* b, std::int64_t n);

}  // namespace norvane::kernels::jit
