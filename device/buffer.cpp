#include "device/buffer.h"

#include <cstdlib>

#include "device/testing.h"

namespace norvane::device::detail {

Allocation::Allocation(void* data, std::size_t bytes, MemorySpace space)
    : data_(data), bytes_(bytes), space_(space) {
    count_buffer(space_ == MemorySpace::device, +1);
}

Allocation::~Allocation() {
    std::free(data_);
    count_buffer(space_ == MemorySpace::device, -1);
}

}  // namespace norvane::device::detail
