#include "kernels/jit/provider_state_guard.h"

#include <algorithm>

#include "kernels/jit/point_noise.h"

namespace norvane::kernels::jit {
namespace {

// Puts back one recorded object; every step is tried.
Status put_back_object(const ErasedJITProviderParts& parts, const std::vector<float>& params,
                       float noise, const std::vector<float>& noise_values) {
    Status failed;
    if (parts.update_params != nullptr && !params.empty()) {
        if (Status st = call_routine(parts.update_params, parts.provider_ptr, params.data());
            !st.ok())
            failed = st;
    }
    if (parts.update_noise != nullptr) parts.update_noise(parts.provider_ptr, noise);
    if (noise_values.empty()) return failed;
    // The vector's address is asked for anew: a callback may have closed the
    // object (its routines then report no vector) or it may have moved it.
    const std::int64_t mode = noise_mode_of(parts);
    Result<float*> v = mode != 0 ? noise_vector_of(parts, mode)
                                 : Result<float*>(Status::error(
                                       "the object's noise mode is 0 now, without a vector"));
    if (v.ok()) {
        std::copy(noise_values.begin(), noise_values.end(), *v);
        return failed;
    }
    const std::string why = "its per-point noise vector: " + v.status().message();
    return Status::error(failed.ok() ? why : failed.message() + "; " + why);
}

}  // namespace

Result<std::optional<std::vector<float>>> held_params(const ErasedJITProviderParts& parts) {
    using Params = std::optional<std::vector<float>>;
    if (parts.get_params == nullptr) return Params();
    std::vector<float> out(
        static_cast<std::size_t>(std::max<std::int64_t>(parts.num_gradient_params, 0)));
    NORVANE_TRY(call_routine(parts.get_params, parts.provider_ptr, out.data(),
                             static_cast<std::int64_t>(out.size())));
    return Params(std::move(out));
}

Status ProviderStateGuard::record(const ErasedJITProviderParts& parts,
                                  const float* initial_params) {
    Entry e;
    e.parts = parts;
    NORVANE_ASSIGN_OR_RETURN(std::optional<std::vector<float>> held, held_params(parts));
    if (held) {
        e.params = std::move(*held);
    } else if (initial_params != nullptr) {
        e.params.assign(initial_params,
                        initial_params + std::max<std::int64_t>(parts.num_gradient_params, 0));
    }
    if (parts.get_noise != nullptr) e.noise = parts.get_noise(parts.provider_ptr);
    // An object that reports a mode without a usable vector has none to put back.
    if (Result<PointNoise> point_noise = point_noise_of(parts); point_noise.ok())
        e.noise_values = std::move(point_noise->values);
    entries_.push_back(std::move(e));
    return {};
}

void ProviderStateGuard::hold_noise(const ErasedJITProvider& provider) {
    Entry e;
    e.noise = provider.get_noise();
    e.holder.emplace(provider.clone());
    entries_.push_back(std::move(e));
}

Status ProviderStateGuard::load(ErasedJITProvider& provider, const ErasedJITProviderParts& parts,
                                const float* params, float noise,
                                bool noise_for_the_call_only) {
    NORVANE_TRY(record(parts, nullptr));
    if (noise_for_the_call_only) hold_noise(provider);
    NORVANE_TRY(provider.update_params(params));
    provider.update_noise(noise);
    return {};
}

Status ProviderStateGuard::put_back(bool failed) {
    std::vector<Entry> entries = std::exchange(entries_, {});
    std::string failures;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->holder) {
            it->holder->update_noise(it->noise);
            continue;
        }
        if (!failed) continue;
        Status st = put_back_object(it->parts, it->params, it->noise, it->noise_values);
        if (!st.ok()) failures += (failures.empty() ? "" : "; ") + st.message();
    }
    return failures.empty() ? Status() : Status::error(std::move(failures));
}

Status ProviderStateGuard::with_put_back_failure(const Status& failure, const Status& put_back) {
    if (put_back.ok()) return failure;
    return failure.with_message(failure.message() +
                                "; the covariance object could not be put back: " +
                                put_back.message());
}

ProviderStateGuard::~ProviderStateGuard() {
    // Reached with entries only when the call ended without finish(): the
    // failure being reported is elsewhere, and a put-back that fails here has
    // nothing better to be told.
    (void)put_back(true);
}

}  // namespace norvane::kernels::jit
