// GpuContext: the reference-counted handle of device 0 and its single stream.
// Work is carried out eagerly in issue order; synchronize() returns the first
// error recorded since the previous synchronize().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "device/buffer.h"
#include "device/kernel.h"
#include "device/status.h"

namespace norvane::device {

namespace detail {
struct ContextState;
}

enum class CopyKind { host_to_device, device_to_host, device_to_device };

// Names, while it lives, what the allocations of this thread are for: an
// allocation that fails then says so, "device: out of memory allocating 80
// bytes of device memory (train, whose sizes come from num_probes = 8)".
// Scopes nest; the innermost one is named. `text` must outlive the scope.
class AllocationPurpose {
public:
    explicit AllocationPurpose(std::string_view text);
    ~AllocationPurpose();
    AllocationPurpose(const AllocationPurpose&) = delete;
    AllocationPurpose& operator=(const AllocationPurpose&) = delete;

private:
    std::string_view previous_;
};

class GpuContext {
public:
    // An empty handle: holds no context.
    GpuContext() = default;
    // Opens device `ordinal`; only device 0 exists.
    static Result<GpuContext> create(int ordinal = 0);

    GpuContext(const GpuContext& other);
    GpuContext& operator=(const GpuContext& other);
    GpuContext(GpuContext&& other) noexcept;
    GpuContext& operator=(GpuContext&& other) noexcept;
    ~GpuContext();

    // True when this handle holds a reference to a context.
    bool valid() const { return state_ != nullptr; }
    explicit operator bool() const { return valid(); }
    // References held on the context (0 for an empty handle).
    std::int64_t use_count() const;
    bool same_as(const GpuContext& other) const { return state_ == other.state_; }
    int ordinal() const;
    void reset();

    // Waits for all enqueued work; returns the first error since the last call.
    Status synchronize();

    template <DeviceElement T>
    Result<GpuBuffer<T>> alloc(std::size_t count) {
        auto a = allocate(count, sizeof(T), MemorySpace::device);
        if (!a.ok()) return a.status();
        return GpuBuffer<T>(std::move(a).value(), count);
    }
    // Zero-filled device buffer.
    template <DeviceElement T>
    Result<GpuBuffer<T>> alloc_zeroed(std::size_t count) {
        auto b = alloc<T>(count);
        if (b.ok() && count) std::memset(b->data(), 0, count * sizeof(T));
        return b;
    }
    template <DeviceElement T>
    Result<HostStagingBuffer<T>> alloc_host(std::size_t count) {
        auto a = allocate(count, sizeof(T), MemorySpace::host_staging);
        if (!a.ok()) return a.status();
        return HostStagingBuffer<T>(std::move(a).value(), count);
    }

    // Stream-ordered copy of `bytes` bytes. Ranges must not overlap.
    Status copy_bytes(void* dst, const void* src, std::size_t bytes, CopyKind kind);

    template <DeviceElement T>
    Status copy_to_device(T* dst, const T* src, std::size_t count) {
        return copy_bytes(dst, src, count * sizeof(T), CopyKind::host_to_device);
    }
    template <DeviceElement T>
    Status copy_to_host(T* dst, const T* src, std::size_t count) {
        return copy_bytes(dst, src, count * sizeof(T), CopyKind::device_to_host);
    }
    template <DeviceElement T>
    Status copy_on_device(T* dst, const T* src, std::size_t count) {
        return copy_bytes(dst, src, count * sizeof(T), CopyKind::device_to_device);
    }

    // Enqueues a loaded kernel. Refuses a grid or block dimension that is not
    // positive, before anything runs.
    Status launch(const KernelFunction& fn, const LaunchShape& shape, void* const* args);

    // Loads (module, entry, code), launches it with the addresses of `args`,
    // and releases the function handle.
    template <class... Args>
    Status launch_kernel(std::string_view module_id, std::string_view entry,
                         std::string_view code, const LaunchShape& shape, Args... args) {
        auto fn = load_kernel(module_id, entry, code);
        if (!fn.ok()) return fn.status();
        void* addrs[sizeof...(Args) > 0 ? sizeof...(Args) : 1] = {static_cast<void*>(&args)...};
        return launch(*fn, shape, addrs);
    }

    // When set, every launch is followed by a synchronisation (debugging aid).
    void set_sync_after_launch(bool on);

private:
    // `count` elements of `element_size` bytes; a byte size that does not fit
    // in size_t is refused like any allocation that cannot be served.
    Result<std::shared_ptr<detail::Allocation>> allocate(std::size_t count,
                                                         std::size_t element_size,
                                                         MemorySpace space);
    explicit GpuContext(detail::ContextState* state) : state_(state) {}

    detail::ContextState* state_ = nullptr;
};

}  // namespace norvane::device
