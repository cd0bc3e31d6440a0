#include "kernels/interrupt_check.h"

namespace norvane::kernels::interrupt_check {

namespace {
thread_local CheckFn g_check = nullptr;
}  // namespace

ScopedInterruptCheck::ScopedInterruptCheck(CheckFn check) : previous_(g_check) { g_check = check; }

ScopedInterruptCheck::~ScopedInterruptCheck() { g_check = previous_; }

Status check_interrupt() {
    if (g_check == nullptr) return Status();
    return g_check();
}

}  // namespace norvane::kernels::interrupt_check
