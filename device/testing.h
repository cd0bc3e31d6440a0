// Test hooks of the device layer: live object counts and injected failures.
// Production code never calls these; tests use them to reach release paths.
#pragma once

#include <cstdint>

namespace norvane::device::testing {

// Device-layer operations whose failure can be injected.
enum class Op { alloc, copy, launch, sync, gemm };

// The k-th call (1-based, counted from now) of `op` fails; k <= 0 disarms.
void fail_nth(Op op, std::int64_t k);
// Every call of `op` from the k-th on fails, until cleared.
void fail_from(Op op, std::int64_t k);
void clear_failures();

// Number of calls of `op` since the last clear_failures().
std::int64_t calls(Op op);

std::int64_t live_contexts();
std::int64_t live_device_buffers();
std::int64_t live_host_buffers();
inline std::int64_t live_buffers() { return live_device_buffers() + live_host_buffers(); }

// Scoped disarming of every injected failure, for fixtures.
struct FailureGuard {
    FailureGuard() { clear_failures(); }
    ~FailureGuard() { clear_failures(); }
    FailureGuard(const FailureGuard&) = delete;
    FailureGuard& operator=(const FailureGuard&) = delete;
};

}  // namespace norvane::device::testing

namespace norvane::device::detail {
// Counts the call and returns true when an injected failure is due.
bool injected_failure(testing::Op op);
void count_buffer(bool device, int delta);
void count_context(int delta);
}  // namespace norvane::device::detail
