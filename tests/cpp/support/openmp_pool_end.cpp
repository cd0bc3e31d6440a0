// Under the sanitizers, every test program checks for leaks as it exits:
// LeakSanitizer stops each thread of the process and scans its stack. The
// OpenMP runtime's idle workers are still parked then, or ending where the last
// parallel region ran on fewer of them, and that stop-the-world can crash in
// its own tracer ("Tracer caught signal 11") on a busy host, failing a run that
// found nothing. So the pool is ended once the tests are over, while nothing
// runs on it, and the exit-time check meets the main thread alone. The check
// itself keeps its options and suppressions.
#if defined(__SANITIZE_ADDRESS__)

#include <dirent.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <chrono>
#include <thread>

namespace {

// How long ending workers may take to leave on a loaded host before the check
// runs anyway, with those workers still there.
constexpr std::chrono::seconds kPoolEndTimeout{10};

int thread_count() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 1;
    int count = 0;
    while (const dirent* task = readdir(tasks))
        if (task->d_name[0] != '.') ++count;
    closedir(tasks);
    return count;
}

class OpenMpPoolEnd : public ::testing::Environment {
  public:
    void TearDown() override {
        // The workers leave after this returns: wait until they are gone.
        if (omp_pause_resource_all(omp_pause_hard) != 0) return;
        const auto deadline = std::chrono::steady_clock::now() + kPoolEndTimeout;
        while (thread_count() > 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
};

const ::testing::Environment* const kOpenMpPoolEnd =
    ::testing::AddGlobalTestEnvironment(new OpenMpPoolEnd);

}  // namespace

#endif
