// Single-precision column-major matrix product on the context's stream:
// C <- alpha * op(A) * op(B) + beta * C, with op(A) m x k and op(B) k x n.
#pragma once

#include <cstdint>

#include "device/context.h"

namespace norvane::device {

enum class Transpose { none, transpose };

Status gemm(GpuContext& ctx, Transpose trans_a, Transpose trans_b, std::int64_t m,
            std::int64_t n, std::int64_t k, float alpha, const float* a, std::int64_t lda,
            const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc);

}  // namespace norvane::device
