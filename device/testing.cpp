#include "device/testing.h"

#include <array>
#include <atomic>
#include <mutex>

namespace norvane::device {
namespace {

struct Trigger {
    std::int64_t calls = 0;
    std::int64_t at = 0;       // 0: disarmed
    bool persistent = false;   // fail every call from `at` on
};

constexpr std::size_t kOps = 5;
std::mutex g_mu;
std::array<Trigger, kOps> g_triggers;
std::atomic<std::int64_t> g_contexts{0};
std::atomic<std::int64_t> g_device_buffers{0};
std::atomic<std::int64_t> g_host_buffers{0};

std::size_t index(testing::Op op) { return static_cast<std::size_t>(op); }

}  // namespace

namespace testing {

void fail_nth(Op op, std::int64_t k) {
    std::lock_guard lock(g_mu);
    auto& t = g_triggers[index(op)];
    t.at = k > 0 ? t.calls + k : 0;
    t.persistent = false;
}

void fail_from(Op op, std::int64_t k) {
    std::lock_guard lock(g_mu);
    auto& t = g_triggers[index(op)];
    t.at = k > 0 ? t.calls + k : 0;
    t.persistent = k > 0;
}

void clear_failures() {
    std::lock_guard lock(g_mu);
    g_triggers = {};
}

std::int64_t calls(Op op) {
    std::lock_guard lock(g_mu);
    return g_triggers[index(op)].calls;
}

std::int64_t live_contexts() { return g_contexts.load(); }
std::int64_t live_device_buffers() { return g_device_buffers.load(); }
std::int64_t live_host_buffers() { return g_host_buffers.load(); }

}  // namespace testing

namespace detail {

bool injected_failure(testing::Op op) {
    std::lock_guard lock(g_mu);
    auto& t = g_triggers[index(op)];
    ++t.calls;
    if (t.at == 0) return false;
    if (t.persistent) return t.calls >= t.at;
    if (t.calls == t.at) {
        t.at = 0;
        return true;
    }
    return false;
}

void count_buffer(bool device, int delta) {
    (device ? g_device_buffers : g_host_buffers) += delta;
}

void count_context(int delta) { g_contexts += delta; }

}  // namespace detail
}  // namespace norvane::device
