// Restores the noise of a caller's covariance object when a call that changes
// it ends, on every path. The object behind a provider handle belongs to the
// front end and outlives the call; a prediction or a sample that sets its own
// noise values must hand it back with the noise it came with.
#pragma once

#include "kernels/jit/erased_provider.h"

namespace norvane::kernels::jit {

class ProviderNoiseRestore {
public:
    // Reads the current noise through the provider's get_noise routine. Keeps
    // a copy of the record (same handle and routines), so the provider passed
    // in may be moved away, for example into an operator.
    explicit ProviderNoiseRestore(const ErasedJITProvider& provider)
        : provider_(provider.clone()), noise_(provider.get_noise()) {}
    ~ProviderNoiseRestore() { provider_.update_noise(noise_); }

    ProviderNoiseRestore(const ProviderNoiseRestore&) = delete;
    ProviderNoiseRestore& operator=(const ProviderNoiseRestore&) = delete;

    float noise() const { return noise_; }

private:
    ErasedJITProvider provider_;
    float noise_;
};

}  // namespace norvane::kernels::jit
