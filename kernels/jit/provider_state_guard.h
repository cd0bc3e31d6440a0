// Puts the caller's covariance objects back as a call found them when the
// call fails: a callback that raises, Ctrl-C, a device failure, a run that is
// not trained, a prediction that overflows. The objects belong to the front
// end and outlive the call; the training loops set their hyperparameters and
// noise at every iteration, a prediction sets them once. A call that
// succeeds keeps the state it left.
#pragma once

#include <cstdint>
#include <vector>

#include "device/status.h"
#include "kernels/jit/erased_provider.h"

namespace norvane::kernels::jit {

class ProviderStateGuard {
public:
    ProviderStateGuard() = default;
    // Restores every recorded object, the last recorded first, unless keep()
    // was called.
    ~ProviderStateGuard();

    ProviderStateGuard(const ProviderStateGuard&) = delete;
    ProviderStateGuard& operator=(const ProviderStateGuard&) = delete;
    // The moved-from guard restores nothing.
    ProviderStateGuard(ProviderStateGuard&& other) noexcept
        : snapshots_(std::move(other.snapshots_)), kept_(other.kept_) {
        other.kept_ = true;
    }

    // Records the state of the object behind `parts`: its hyperparameters,
    // read through the description's get_params routine when it has one,
    // else `initial_params` (num_gradient_params values: a training call's
    // initial values, which it loads first; a prediction passes null, and
    // then the hyperparameters are not put back); its scalar noise; and, when its noise
    // mode is not 0, the n values of its per-point noise vector. Call it
    // before the call changes the object. A failing get_params is returned
    // and nothing is recorded for that object.
    Status record(const ErasedJITProviderParts& parts, const float* initial_params);

    // The call succeeded: leave the objects as the call left them.
    void keep() { kept_ = true; }

private:
    struct Snapshot {
        ErasedJITProviderParts parts;
        std::vector<float> params;
        float noise = 0.0f;
        std::vector<float> noise_values;
    };
    std::vector<Snapshot> snapshots_;
    bool kept_ = false;
};

}  // namespace norvane::kernels::jit
