// The per-point noise of a covariance object, read through its description's
// routines: the one reader shared by the restore guard (which records and
// puts back the vector) and the prediction cache (which compares it).
#pragma once

#include <cstdint>
#include <vector>

#include "device/status.h"
#include "kernels/jit/erased_provider.h"

namespace norvane::kernels::jit {

// An object's per-point noise: its noise mode (get_noise_mode; 0 without the
// routine) and, when that is not 0, the n values of its noise vector
// (get_noise_vector_ptr).
struct PointNoise {
    std::int64_t mode = 0;
    std::vector<float> values;
};

// The noise mode of the object behind `parts`; 0 without get_noise_mode.
std::int64_t noise_mode_of(const ErasedJITProviderParts& parts);

// The address of the object's n-value noise vector for non-zero noise mode
// `mode`; without get_noise_vector_ptr, or without a usable address from it,
// refused as checked_noise_vector refuses.
Result<float*> noise_vector_of(const ErasedJITProviderParts& parts, std::int64_t mode);

// The per-point noise the object behind `parts` holds now; a non-zero mode
// without a usable vector is a failure. Without points the values are empty.
Result<PointNoise> point_noise_of(const ErasedJITProviderParts& parts);

}  // namespace norvane::kernels::jit
