#include "device/machine_memory.h"

#include <unistd.h>

namespace norvane::device {

std::int64_t machine_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    std::int64_t bytes = 0;
    if (pages <= 0 || page <= 0 ||
        __builtin_mul_overflow(std::int64_t{pages}, std::int64_t{page}, &bytes))
        return 0;
    return bytes;
}

bool fits_in_machine_memory(std::int64_t bytes) {
    if (bytes < 0) return false;
    const std::int64_t memory = machine_memory_bytes();
    return memory <= 0 || bytes <= memory;
}

}  // namespace norvane::device
