// Monotonic wall clock for timings.
#pragma once

#include <chrono>
#include <cstdint>

namespace norvane::device {

// Seconds since an arbitrary fixed point; never goes backwards.
inline double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The same clock in whole nanoseconds.
inline std::int64_t monotonic_ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace norvane::device
