#include "kernels/jit/point_noise.h"

namespace norvane::kernels::jit {

std::int64_t noise_mode_of(const ErasedJITProviderParts& parts) {
    return parts.get_noise_mode != nullptr ? parts.get_noise_mode(parts.provider_ptr) : 0;
}

Result<float*> noise_vector_of(const ErasedJITProviderParts& parts, std::int64_t mode) {
    float* v = parts.get_noise_vector_ptr != nullptr
                   ? parts.get_noise_vector_ptr(parts.provider_ptr)
                   : nullptr;
    return checked_noise_vector(v, mode);
}

Result<PointNoise> point_noise_of(const ErasedJITProviderParts& parts) {
    PointNoise out;
    out.mode = noise_mode_of(parts);
    if (out.mode == 0 || parts.n < 1) return out;
    NORVANE_ASSIGN_OR_RETURN(float* v, noise_vector_of(parts, out.mode));
    out.values.assign(v, v + parts.n);
    return out;
}

}  // namespace norvane::kernels::jit
