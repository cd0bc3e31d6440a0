// Launch helpers shared by the kernel launchers: the launch shapes they use,
// and kernels that are each a device module of their own (one code text, one
// entry point).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "device/context.h"
#include "device/kernel.h"
#include "device/status.h"

namespace norvane::kernels {

// One element per thread: ceil(count / threads) blocks of `threads` threads.
// A count of 0 gives an empty grid, which the launch layer refuses.
inline device::LaunchShape linear_shape(std::int64_t count, std::int64_t threads = 256) {
    return {device::Dim3{device::ceil_div(count, threads), 1, 1}, device::Dim3{threads, 1, 1}, 0};
}

// `blocks` blocks of `threads` threads with `shared` bytes of dynamic shared memory.
inline device::LaunchShape block_shape(std::int64_t blocks, std::int64_t threads,
                                       std::size_t shared = 0) {
    return {device::Dim3{blocks, 1, 1}, device::Dim3{threads, 1, 1}, shared};
}

// 16 x 16 threads per block over a rows x cols block: ceil(rows / 16) x ceil(cols / 16).
inline device::LaunchShape tile_shape(std::int64_t rows, std::int64_t cols) {
    return {device::Dim3{device::ceil_div(rows, 16), device::ceil_div(cols, 16), 1},
            device::Dim3{16, 16, 1}, 0};
}

// Identity of one kernel as the device layer loads it.
struct KernelText {
    std::string_view module_id;
    std::string_view entry;
    std::string_view code;  // the module's embedded device-code text
};

// Registers one module per kernel i: texts[i]'s identifier and code text with
// the single entry (texts[i].entry, fns[i]). Stops at the first failure.
Status register_single_entry_modules(std::span<const KernelText> texts,
                                     std::span<const device::KernelFn> fns);

// Loads the kernel `text` names and launches it with `args`.
template <class... Args>
Status launch_text(device::GpuContext& ctx, const KernelText& text,
                   const device::LaunchShape& shape, Args... args) {
    return ctx.launch_kernel(text.module_id, text.entry, text.code, shape, args...);
}

}  // namespace norvane::kernels
