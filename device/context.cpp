#include "device/context.h"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "device/testing.h"
#include "device/thread_policy.h"

namespace norvane::device {

namespace detail {
struct ContextState {
    int ordinal = 0;
    std::atomic<std::int64_t> refs{1};
    Status recorded;  // first error since the last synchronize()
    bool sync_after_launch = false;

    ContextState() { count_context(+1); }
    ~ContextState() { count_context(-1); }
};
}  // namespace detail

namespace {

// The innermost AllocationPurpose of this thread; empty outside every scope.
thread_local std::string_view current_purpose;

// " (<purpose>)" for an allocation failure, or "".
std::string purpose_suffix() {
    if (current_purpose.empty()) return {};
    return " (" + std::string(current_purpose) + ")";
}
constexpr std::size_t kAlignment = 64;

std::string dim_text(const Dim3& d) {
    return std::to_string(d.x) + " x " + std::to_string(d.y) + " x " + std::to_string(d.z);
}
}  // namespace

Result<GpuContext> GpuContext::create(int ordinal) {
    if (ordinal != 0)
        return Status::error("device: invalid device ordinal " + std::to_string(ordinal) +
                             " (only device 0 exists)");
    // gemm and the kernels share the OpenMP pool with the BLAS.
    norvane_confine_blas_threads();
    auto* s = new detail::ContextState();
    s->ordinal = ordinal;
    return GpuContext(s);
}

GpuContext::GpuContext(const GpuContext& other) : state_(other.state_) {
    if (state_) ++state_->refs;
}

GpuContext& GpuContext::operator=(const GpuContext& other) {
    if (this != &other) {
        GpuContext copy(other);
        std::swap(state_, copy.state_);
    }
    return *this;
}

GpuContext::GpuContext(GpuContext&& other) noexcept : state_(other.state_) {
    other.state_ = nullptr;
}

GpuContext& GpuContext::operator=(GpuContext&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = other.state_;
        other.state_ = nullptr;
    }
    return *this;
}

GpuContext::~GpuContext() { reset(); }

void GpuContext::reset() {
    if (state_ && --state_->refs == 0) delete state_;
    state_ = nullptr;
}

std::int64_t GpuContext::use_count() const { return state_ ? state_->refs.load() : 0; }

int GpuContext::ordinal() const { return state_ ? state_->ordinal : -1; }

void GpuContext::set_sync_after_launch(bool on) {
    if (state_) state_->sync_after_launch = on;
}

Status GpuContext::synchronize() {
    if (!state_) return Status::error("device: synchronize on an empty context handle");
    if (detail::injected_failure(testing::Op::sync)) {
        state_->recorded = Status();
        return Status::error("device: synchronize failed (injected failure)");
    }
    Status recorded = std::move(state_->recorded);
    state_->recorded = Status();
    return recorded;
}

AllocationPurpose::AllocationPurpose(std::string_view text) : previous_(current_purpose) {
    current_purpose = text;
}

AllocationPurpose::~AllocationPurpose() { current_purpose = previous_; }

Result<std::shared_ptr<detail::Allocation>> GpuContext::allocate(std::size_t count,
                                                                 std::size_t element_size,
                                                                 MemorySpace space) {
    if (!state_) return Status::error("device: allocation on an empty context handle");
    const char* what = space == MemorySpace::device ? "device" : "host staging";
    // Sizes whose byte count, or its rounding up below, would wrap around.
    constexpr std::size_t kMaxBytes = std::numeric_limits<std::size_t>::max() - (kAlignment - 1);
    if (element_size != 0 && count > kMaxBytes / element_size)
        return Status::error(std::string("device: out of memory allocating ") +
                             std::to_string(count) + " elements of " +
                             std::to_string(element_size) + " bytes of " + what +
                             " memory (the size overflows)" + purpose_suffix());
    const std::size_t bytes = count * element_size;
    if (detail::injected_failure(testing::Op::alloc))
        return Status::error(std::string("device: out of memory allocating ") +
                             std::to_string(bytes) + " bytes of " + what +
                             " memory (injected failure)" + purpose_suffix());
    // Round up so that zero-length buffers still get a distinct address.
    std::size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    if (rounded == 0) rounded = kAlignment;
    void* p = std::aligned_alloc(kAlignment, rounded);
    if (!p)
        return Status::error(std::string("device: out of memory allocating ") +
                             std::to_string(bytes) + " bytes of " + what + " memory" +
                             purpose_suffix());
    try {
        return std::make_shared<detail::Allocation>(p, bytes, space);
    } catch (const std::bad_alloc&) {
        std::free(p);
        return Status::error("device: out of host memory" + purpose_suffix());
    }
}

Status GpuContext::copy_bytes(void* dst, const void* src, std::size_t bytes, CopyKind kind) {
    if (!state_) return Status::error("device: copy on an empty context handle");
    const char* what = kind == CopyKind::host_to_device   ? "host to device"
                       : kind == CopyKind::device_to_host ? "device to host"
                                                          : "device to device";
    if (detail::injected_failure(testing::Op::copy))
        return Status::error(std::string("device: copy ") + what + " failed (injected failure)");
    if (bytes == 0) return {};
    if (!dst || !src)
        return Status::error(std::string("device: copy ") + what + " with a null address");
    std::memmove(dst, src, bytes);
    return {};
}

Status GpuContext::launch(const KernelFunction& fn, const LaunchShape& shape, void* const* args) {
    if (!state_) return Status::error("device: launch on an empty context handle");
    if (!fn.fn()) return Status::error("device: launch of an unloaded kernel");
    if (!shape.grid.all_positive() || !shape.block.all_positive())
        return Status::error("device: launch of " + fn.name() +
                             " refused: grid/block dimensions must be positive (grid " +
                             dim_text(shape.grid) + ", block " + dim_text(shape.block) + ")");
    if (detail::injected_failure(testing::Op::launch))
        return Status::error("device: launch of " + fn.name() + " failed (injected failure)");
    fn.fn()(shape, args);
    if (state_->sync_after_launch) return synchronize();
    return {};
}

}  // namespace norvane::device
