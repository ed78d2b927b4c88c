// A one-shot signal between a test's threads, and the wait for one that a deadlock would keep from
// coming.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "orvane/platform/win/clock.h"

namespace orvane::test {

// A deadlock would otherwise hang the run; no test expects to come near it.
inline constexpr std::chrono::seconds kDeadlockGuard{10};

class Signal {
  public:
    void Set() {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
        cv_.notify_all();
    }
    // False when the guard ran out first.
    bool Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return platform::Clock::WaitFor(cv_, lock, kDeadlockGuard, [&] { return set_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

// Threads stuck in a deadlock still use the test's objects, so the test cannot unwind under them:
// it ends the process as a failure instead.
inline void AwaitOrEnd(Signal& signal, const char* what) {
    if (signal.Wait()) return;
    std::fprintf(stderr, "FAILED: %s did not happen within %lld s: deadlock\n", what,
                 static_cast<long long>(kDeadlockGuard.count()));
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

}  // namespace orvane::test
