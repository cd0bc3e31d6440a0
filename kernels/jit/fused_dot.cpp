#include "kernels/jit/fused_dot.h"

#include <cmath>

#include "kernels/kernel_args.h"

namespace norvane::kernels::jit {

NORVANE_FMA_CLONES
float fused_dot(const float* a, const float* b, std::int64_t n) {
    float acc = 0.0f;
    for (std::int64_t i = 0; i < n; ++i) acc = std::fma(a[i], b[i], acc);
    return acc;
}

}  // namespace norvane::kernels::jit
