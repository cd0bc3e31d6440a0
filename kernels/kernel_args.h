// Helpers shared by the host kernel bodies: typed argument reads, the
// function attribute of loops that carry fused multiply-adds, and the strided
// per-thread accumulation of a reduction block.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "device/grid.h"
#include "device/kernel.h"

// Marks a function whose loops carry fused multiply-adds: it gets an FMA
// clone and a default clone that calls the (exact) library fmaf, chosen at
// load time. Both round identically, so results do not depend on the machine.
#define NORVANE_FMA_CLONES __attribute__((target_clones("fma", "default")))

namespace norvane::kernels::detail {

// The i-th launch argument; the launcher passed the address of a T.
template <class T>
T arg(void* const* args, int i) {
    return *static_cast<const T*>(args[i]);
}

// Sum over k < n of one block of `threads` threads (at most 256): thread t
// folds step(acc, k) over k = t, t + threads, ... starting from 0, then the
// warps reduce by butterfly and warp 0 reduces the warp sums of `num_slots`
// shared slots (zeros beyond).
template <class Step>
float block_strided_sum(std::int64_t threads, std::int64_t n, int num_slots, Step&& step) {
    std::array<float, 256> partials{};
    const std::int64_t t_end = std::min<std::int64_t>(threads, 256);
    for (std::int64_t t = 0; t < t_end; ++t) {
        float acc = 0.0f;
        for (std::int64_t k = t; k < n; k += threads) acc = step(acc, k);
        partials[static_cast<std::size_t>(t)] = acc;
    }
    return device::block_reduce_sum(partials, num_slots);
}

// out[i] = in[c * ld + start + j] for i = c * width + j, c < cols, j < width:
// `width` consecutive entries from each of `cols` columns of a column-major
// array with leading dimension ld, packed column after column.
template <class T>
void gather_column_block(const device::LaunchShape& s, T* out, const T* in, std::int64_t ld,
                         std::int64_t start, std::int64_t width, std::int64_t cols) {
    device::for_each_index_1d(s, cols * width, [&](std::int64_t i) {
        const std::int64_t c = i / width, j = i - c * width;
        out[i] = in[c * ld + start + j];
    });
}

// Number of 32-lane warps of a block of `threads` threads.
inline int warps_of(std::int64_t threads) {
    return static_cast<int>(std::min<std::int64_t>((threads + 31) / 32, 32));
}

}  // namespace norvane::kernels::detail
