// The one record of what a call may change in the caller's covariance objects,
// and how it is put back. The objects belong to the front end and outlive the
// call; the training loops set their hyperparameters and noise at every
// iteration, a prediction or a sample sets them once.
//
// One guard per call, declared before the call changes anything:
// - record() notes an object's hyperparameters, noise and per-point noise
//   vector; they are put back when the call fails (a callback that raises,
//   Ctrl-C, a device or routine failure, a run that is not trained, a result
//   that overflows). A call that succeeds keeps the state it left.
// - hold_noise() notes a noise the call sets for its own use; it is handed
//   back on every exit.
// - finish() ends the call with its outcome: it puts back what that outcome
//   asks for, and a put-back that fails is added to the call's failure. The
//   destructor puts back, unreported, what a guard that was never finished
//   holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/status.h"
#include "kernels/jit/erased_provider.h"

namespace norvane::kernels::jit {

// The hyperparameters the object behind `parts` holds (num_gradient_params
// values), through the description's get_params routine; empty when the
// description has none. A failing routine is returned.
Result<std::optional<std::vector<float>>> held_params(const ErasedJITProviderParts& parts);

class ProviderStateGuard {
public:
    ProviderStateGuard() = default;
    // Puts back what finish() would for a failed call, unless finish() ran.
    ~ProviderStateGuard();

    ProviderStateGuard(const ProviderStateGuard&) = delete;
    ProviderStateGuard& operator=(const ProviderStateGuard&) = delete;
    // The moved-from guard holds nothing.
    ProviderStateGuard(ProviderStateGuard&& other) noexcept
        : entries_(std::exchange(other.entries_, {})) {}

    // Records the state of the object behind `parts`: its hyperparameters,
    // read through get_params when the description has it, else
    // `initial_params` (num_gradient_params values: a training call's
    // initial values, which it loads first; a prediction passes null, and
    // then the hyperparameters are not put back); its scalar noise; and, when
    // its noise mode is not 0, the n values of its per-point noise vector.
    // Put back when the call fails. A failing get_params is returned and
    // nothing is recorded for that object.
    Status record(const ErasedJITProviderParts& parts, const float* initial_params);

    // The noise `provider` holds now is handed back on every exit: the call
    // sets a noise of its own for its length.
    void hold_noise(const ErasedJITProvider& provider);

    // The set-up of a prediction or a sample: records the object behind
    // `parts` (built into `provider`), hands its noise back on every exit
    // when `noise_for_the_call_only`, then loads `params` and sets `noise`.
    Status load(ErasedJITProvider& provider, const ErasedJITProviderParts& parts,
                const float* params, float noise, bool noise_for_the_call_only);

    // Ends the call with `outcome`. A success hands back the held noise and
    // is returned as it is; a failure puts back everything recorded, and a
    // put-back that fails is added to its message: "<failure>; the covariance
    // object could not be put back: <why>". The failure's cause (a Python
    // exception) is kept.
    template <class T>
    Result<T> finish(Result<T> outcome) {
        if (outcome.ok()) {
            (void)put_back(false);
            return outcome;
        }
        return with_put_back_failure(outcome.status(), put_back(true));
    }
    Status finish(Status outcome) {
        if (outcome.ok()) {
            (void)put_back(false);
            return outcome;
        }
        return with_put_back_failure(outcome, put_back(true));
    }

private:
    struct Entry {
        // A recorded object (put back when the call fails).
        ErasedJITProviderParts parts;
        std::vector<float> params;
        float noise = 0.0f;
        std::vector<float> noise_values;
        // A held noise (handed back on every exit): the object's record.
        std::optional<ErasedJITProvider> holder;
    };

    // Puts back the held noise and, when `failed`, every recorded object, the
    // last entry first; empties the guard. Every entry is tried; the failures
    // are returned joined.
    Status put_back(bool failed);
    static Status with_put_back_failure(const Status& failure, const Status& put_back);

    std::vector<Entry> entries_;
};

// Runs `body` (a call taking its guard) with a guard of its own and finishes
// the guard with the call's outcome.
template <class Body>
auto with_state_guard(Body&& body) -> decltype(body(std::declval<ProviderStateGuard&>())) {
    ProviderStateGuard guard;
    return guard.finish(body(guard));
}

// The call `Call(args, guard)` run with a guard of its own (with_state_guard).
template <auto Call, class Args>
auto guarded(Args args) {
    return with_state_guard([&](ProviderStateGuard& guard) { return Call(args, guard); });
}

}  // namespace norvane::kernels::jit
