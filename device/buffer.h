// Device buffers and host staging buffers. Device memory is host memory here,
// so both kinds hold an ordinary address that kernels and the front end's
// routines read and write directly. A buffer is a reference-counted handle:
// copies share the allocation, which is released with the last handle.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace norvane::device {

// Element types that a buffer may hold: f32, i32 and u8 (booleans).
template <class T>
concept DeviceElement = std::same_as<T, float> || std::same_as<T, std::int32_t> ||
                        std::same_as<T, std::uint8_t>;

enum class MemorySpace { device, host_staging };

namespace detail {

// One allocation; counted live from construction to destruction.
class Allocation {
public:
    Allocation(void* data, std::size_t bytes, MemorySpace space);
    ~Allocation();
    Allocation(const Allocation&) = delete;
    Allocation& operator=(const Allocation&) = delete;

    void* data() const { return data_; }
    std::size_t bytes() const { return bytes_; }

private:
    void* data_;
    std::size_t bytes_;
    MemorySpace space_;
};

}  // namespace detail

class GpuContext;

template <DeviceElement T, MemorySpace Space>
class Buffer {
public:
    Buffer() = default;

    // A view of `count` elements at a foreign address (for example an array
    // owned by the front end). It does not own the memory.
    static Buffer foreign(T* address, std::size_t count) {
        Buffer b;
        b.ptr_ = address;
        b.size_ = count;
        return b;
    }

    T* data() const { return ptr_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    explicit operator bool() const { return ptr_ != nullptr; }

    // Elements [offset, offset + count) of this buffer, sharing its ownership.
    // The range must lie inside the buffer.
    Buffer view(std::size_t offset, std::size_t count) const {
        Buffer b;
        b.alloc_ = alloc_;
        b.ptr_ = ptr_ + offset;
        b.size_ = count;
        return b;
    }
    Buffer view(std::size_t offset) const { return view(offset, size_ - offset); }

    // References held on the allocation (0 for foreign views and empty handles).
    long use_count() const { return alloc_.use_count(); }
    bool owns_memory() const { return alloc_ != nullptr; }

    void reset() { *this = Buffer(); }

private:
    friend class GpuContext;
    Buffer(std::shared_ptr<detail::Allocation> alloc, std::size_t count)
        : alloc_(std::move(alloc)), ptr_(static_cast<T*>(alloc_->data())), size_(count) {}

    std::shared_ptr<detail::Allocation> alloc_;
    T* ptr_ = nullptr;
    std::size_t size_ = 0;
};

template <DeviceElement T>
using GpuBuffer = Buffer<T, MemorySpace::device>;
template <DeviceElement T>
using HostStagingBuffer = Buffer<T, MemorySpace::host_staging>;

}  // namespace norvane::device
