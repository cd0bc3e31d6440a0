#include "kernels/jit/provider_state_guard.h"

#include <algorithm>

namespace norvane::kernels::jit {

Status ProviderStateGuard::record(const ErasedJITProviderParts& parts,
                                  const float* initial_params) {
    Snapshot s;
    s.parts = parts;
    const auto count = static_cast<std::size_t>(std::max<std::int64_t>(parts.num_gradient_params, 0));
    s.params.assign(count, 0.0f);
    if (parts.get_params != nullptr) {
        NORVANE_TRY(call_routine(parts.get_params, parts.provider_ptr, s.params.data()));
    } else if (initial_params != nullptr) {
        std::copy(initial_params, initial_params + count, s.params.begin());
    }
    if (parts.get_noise != nullptr) s.noise = parts.get_noise(parts.provider_ptr);
    const std::int64_t mode =
        parts.get_noise_mode != nullptr ? parts.get_noise_mode(parts.provider_ptr) : 0;
    if (mode != 0 && parts.get_noise_vector_ptr != nullptr && parts.n > 0) {
        Result<float*> v = checked_noise_vector(parts.get_noise_vector_ptr(parts.provider_ptr), mode);
        if (v.ok()) {
            s.noise_vector = *v;
            s.noise_values.assign(s.noise_vector, s.noise_vector + parts.n);
        }
    }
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
        if (s.noise_vector != nullptr)
            std::copy(s.noise_values.begin(), s.noise_values.end(), s.noise_vector);
    }
}

}  // namespace norvane::kernels::jit
