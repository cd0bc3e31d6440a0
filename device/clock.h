// Monotonic wall clock for timings.
#pragma once

#include <chrono>

namespace norvane::device {

// Seconds since an arbitrary fixed point; never goes backwards.
inline double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace norvane::device
