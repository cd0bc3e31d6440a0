// Kernels: host functions that compute what a whole launch grid would compute.
// A kernel is registered under (module identifier, entry name) together with the
// module's device-code text, and launched through GpuContext::launch with grid,
// block, dynamic shared size and an array of argument addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "device/status.h"

namespace norvane::device {

struct Dim3 {
    std::int64_t x = 1, y = 1, z = 1;
    bool all_positive() const { return x > 0 && y > 0 && z > 0; }
    std::int64_t volume() const { return x * y * z; }
};

struct LaunchShape {
    Dim3 grid;
    Dim3 block;
    std::size_t shared_bytes = 0;
};

// A kernel body. `args[i]` is the address of the i-th argument, as the launcher
// passed it (so a pointer argument arrives as the address of a pointer).
using KernelFn = void (*)(const LaunchShape& shape, void* const* args);

struct KernelEntry {
    std::string_view entry;
    KernelFn fn;
};

// A module: identifier, device-code text and its table of entries.
struct KernelModule {
    std::string_view id;
    std::string_view code;
    std::span<const KernelEntry> entries;
};

// Adds a module to the process-wide registry; adding the same module again is
// a no-op. Fails if the identifier is taken by different code text.
Status register_kernel_module(const KernelModule& module);

// A loaded function handle; released by its destructor.
class KernelFunction {
public:
    KernelFunction() = default;
    ~KernelFunction();
    KernelFunction(KernelFunction&& other) noexcept;
    KernelFunction& operator=(KernelFunction&& other) noexcept;
    KernelFunction(const KernelFunction&) = delete;
    KernelFunction& operator=(const KernelFunction&) = delete;

    KernelFn fn() const { return fn_; }
    const std::string& name() const { return name_; }

private:
    friend Result<KernelFunction> load_kernel(std::string_view, std::string_view, std::string_view);
    KernelFn fn_ = nullptr;
    std::string name_;
};

// Looks a kernel up by module identifier, entry name and code text.
Result<KernelFunction> load_kernel(std::string_view module_id, std::string_view entry,
                                   std::string_view code);

// Number of loaded function handles not yet released (a test hook).
std::int64_t live_kernel_functions();

// Ceiling division of non-negative counts, as launch sites compute grids.
constexpr std::int64_t ceil_div(std::int64_t v, std::int64_t b) { return (v + b - 1) / b; }

}  // namespace norvane::device
