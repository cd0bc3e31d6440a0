#include "kernels/jit/provider_state_guard.h"

#include <algorithm>

namespace norvane::kernels::jit {
namespace {

// The object's per-point noise vector (n floats) when its noise mode is not
// 0 and it reports a usable address; null otherwise.
float* noise_vector_of(const ErasedJITProviderParts& parts, std::int64_t mode) {
    if (mode == 0 || parts.get_noise_vector_ptr == nullptr || parts.n <= 0) return nullptr;
    Result<float*> v = checked_noise_vector(parts.get_noise_vector_ptr(parts.provider_ptr), mode);
    return v.ok() ? *v : nullptr;
}

}  // namespace

Status ProviderStateGuard::record(const ErasedJITProviderParts& parts,
                                  const float* initial_params) {
    Snapshot s;
    s.parts = parts;
    const auto count = static_cast<std::size_t>(std::max<std::int64_t>(parts.num_gradient_params, 0));
    if (parts.get_params != nullptr) {
        s.params.assign(count, 0.0f);
        NORVANE_TRY(call_routine(parts.get_params, parts.provider_ptr, s.params.data(),
                                 static_cast<std::int64_t>(count)));
    } else if (initial_params != nullptr) {
        s.params.assign(initial_params, initial_params + count);
    }
    if (parts.get_noise != nullptr) s.noise = parts.get_noise(parts.provider_ptr);
    const std::int64_t mode =
        parts.get_noise_mode != nullptr ? parts.get_noise_mode(parts.provider_ptr) : 0;
    if (float* v = noise_vector_of(parts, mode); v != nullptr)
        s.noise_values.assign(v, v + parts.n);
    snapshots_.push_back(std::move(s));
    return {};
}

ProviderStateGuard::~ProviderStateGuard() {
    if (kept_) return;
    // Best effort: the failure being reported is the call's own; a routine
    // that fails here has nothing better to be told.
    for (auto it = snapshots_.rbegin(); it != snapshots_.rend(); ++it) {
        const Snapshot& s = *it;
        if (s.parts.update_params != nullptr && !s.params.empty())
            (void)call_routine(s.parts.update_params, s.parts.provider_ptr, s.params.data());
        if (s.parts.update_noise != nullptr) s.parts.update_noise(s.parts.provider_ptr, s.noise);
        // The vector's address is asked for anew: a callback may have closed
        // the object (its routines then report no vector) or it may have
        // moved the vector.
        if (s.noise_values.empty() || s.parts.get_noise_mode == nullptr) continue;
        if (float* v = noise_vector_of(s.parts, s.parts.get_noise_mode(s.parts.provider_ptr)))
            std::copy(s.noise_values.begin(), s.noise_values.end(), v);
    }
}

}  // namespace norvane::kernels::jit
