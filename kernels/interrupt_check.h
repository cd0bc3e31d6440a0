// Pending-interrupt checks of long computations. Training loops, solvers and
// variance loops call check_interrupt() between iterations; the code that
// drives the engine (the Python bindings) installs, for the calling thread,
// the function that looks for a pending interrupt. With none installed every
// check succeeds, so the numerical core needs nothing of its callers.
#pragma once

#include "device/status.h"

namespace norvane::kernels::interrupt_check {

// Returns a failure when the computation must stop (for example Ctrl-C was
// pressed); that failure ends the computation like any other error.
using CheckFn = Status (*)();

// Installs `check` for the calling thread while the guard lives; the previous
// check comes back when it ends.
class ScopedInterruptCheck {
public:
    explicit ScopedInterruptCheck(CheckFn check);
    ~ScopedInterruptCheck();
    ScopedInterruptCheck(const ScopedInterruptCheck&) = delete;
    ScopedInterruptCheck& operator=(const ScopedInterruptCheck&) = delete;

private:
    CheckFn previous_;
};

// The installed check's answer; success when none is installed.
Status check_interrupt();

}  // namespace norvane::kernels::interrupt_check
