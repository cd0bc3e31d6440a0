// Helpers for writing kernels that run on the host: thread-index iteration that
// keeps a launch's coverage exactly, and the fixed-order reductions of a
// 256-thread block (per-thread partials, warp butterfly, eight-slot second stage).
#pragma once

#include <array>
#include <cstdint>

#include "device/kernel.h"

namespace norvane::device {

// Minimum number of elements before element loops fan out over threads.
inline constexpr std::int64_t kParallelThreshold = 1 << 15;

// Calls body(i) for every global x index i = blockIdx.x * blockDim.x + threadIdx.x
// of the launch that lies below `bound` (one element per thread, no grid stride).
template <class Body>
void for_each_index_1d(const LaunchShape& s, std::int64_t bound, Body&& body) {
    const auto covered = static_cast<std::int64_t>(static_cast<std::uint64_t>(s.grid.x) *
                                                   static_cast<std::uint64_t>(s.block.x));
    const std::int64_t end = covered < bound ? covered : bound;
    if (end <= 0) return;
#pragma omp parallel for schedule(static) if (end >= kParallelThreshold)
    for (std::int64_t i = 0; i < end; ++i) body(i);
}

// Calls body(row, col) for every (x, y) global index of a 2-D launch with
// row < rows and col < cols.
template <class Body>
void for_each_index_2d(const LaunchShape& s, std::int64_t rows, std::int64_t cols, Body&& body) {
    const auto cover_x = static_cast<std::int64_t>(static_cast<std::uint64_t>(s.grid.x) *
                                                   static_cast<std::uint64_t>(s.block.x));
    const std::int64_t cover_y = static_cast<std::int64_t>(
        static_cast<std::int32_t>(s.grid.y * s.block.y));  // formed in 32 bits on the device
    const std::int64_t r_end = cover_x < rows ? cover_x : rows;
    const std::int64_t c_end = cover_y < cols ? cover_y : cols;
    if (r_end <= 0 || c_end <= 0) return;
#pragma omp parallel for schedule(static) if (r_end * c_end >= kParallelThreshold)
    for (std::int64_t c = 0; c < c_end; ++c)
        for (std::int64_t r = 0; r < r_end; ++r) body(r, c);
}

// Warp butterfly over 32 lanes: at distances 16, 8, 4, 2, 1 every lane adds the
// value of the lane whose index differs in that bit. Returns lane 0's result.
inline float warp_butterfly_sum(std::array<float, 32> v) {
    for (int d = 16; d >= 1; d >>= 1) {
        std::array<float, 32> next;
        for (int l = 0; l < 32; ++l) next[l] = v[l] + v[l ^ d];
        v = next;
    }
    return v[0];
}

// Second stage of a block reduction: per-thread partials -> warp sums in slots,
// then warp 0 reduces `num_slots` slots (zeros beyond). `partials` holds one
// value per thread of the block (block_threads a multiple of 32).
template <std::size_t kThreads>
float block_reduce_sum(const std::array<float, kThreads>& partials, int num_slots) {
    static_assert(kThreads % 32 == 0 && kThreads / 32 <= 32);
    std::array<float, 32> slots{};
    for (std::size_t w = 0; w < kThreads / 32; ++w) {
        std::array<float, 32> lanes;
        for (int l = 0; l < 32; ++l) lanes[l] = partials[w * 32 + l];
        slots[w] = warp_butterfly_sum(lanes);
    }
    std::array<float, 32> lanes{};
    for (int l = 0; l < 32 && l < num_slots; ++l) lanes[l] = slots[l];
    return warp_butterfly_sum(lanes);
}

}  // namespace norvane::device
