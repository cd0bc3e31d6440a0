// The machine's physical memory: what every check of a workspace against
// "this machine's memory" compares with, before anything of that size is
// allocated.
#pragma once

#include <cstdint>

namespace norvane::device {

// Bytes of this machine's physical memory; 0 when it cannot be told.
std::int64_t machine_memory_bytes();

// Whether a workspace of `bytes` fits in that memory. -1 (or any negative
// count) stands for a size beyond 64 bits and never fits; where the memory
// cannot be told, every representable size fits.
bool fits_in_machine_memory(std::int64_t bytes);

}  // namespace norvane::device
