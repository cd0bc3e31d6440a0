// Statistics of one prediction: what the variance routine that ran reports.
// Every slot is 0 unless that routine wrote it in this call; times are
// nanoseconds of the monotonic clock.
#pragma once

#include <cstdint>

#include "device/clock.h"

namespace norvane::kernels::jit {

struct PredictionStats {
    // Exact variance.
    std::int64_t exact_block_cols = 0;           // test points per block
    std::int64_t exact_cross_mode = 0;           // 0 none, 1 fill routine, 2 unit-vector products
    std::int64_t exact_cg_block_count = 0;       // blocks solved
    std::int64_t exact_cg_total_iterations = 0;  // sum of the blocks' CG iterations
    std::int64_t exact_cg_max_iterations = 0;    // largest CG iteration count of a block
    std::int64_t exact_alloc_ns = 0;             // creating block buffers
    std::int64_t exact_cross_ns = 0;             // cross-covariance fills
    std::int64_t exact_diag_ns = 0;              // test prior variances
    std::int64_t exact_solve_ns = 0;             // copy, normalisation, solve, rescaling
    std::int64_t exact_post_ns = 0;              // variance kernels
    // LOVE variance.
    std::int64_t love_alloc_ns = 0;              // creating buffers
    std::int64_t love_cross_ns = 0;              // cross products
    std::int64_t love_diag_ns = 0;               // test prior variances
    std::int64_t love_post_ns = 0;               // variance kernel
    std::int64_t love_cross_strategy = 0;        // 0 fused cross products, 1 dense block and GEMM
    std::int64_t love_cross_chunk_width = 0;     // root columns per cross product
};

using device::monotonic_ns;

}  // namespace norvane::kernels::jit
