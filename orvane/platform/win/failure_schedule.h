// Allocation failures that tests ask for: let the next nth - 1 calls pass, then fail count of
// them (a negative count: every one until cleared).
#pragma once

#include <atomic>
#include <mutex>

namespace orvane::platform {

class FailureSchedule {
  public:
    void Arm(int nth, int count) {
        std::lock_guard<std::mutex> lock(mutex_);
        pass_ = nth > 1 ? nth - 1 : 0;
        count_ = count < 0 ? -1 : count;
        armed_.store(count != 0, std::memory_order_release);
    }
    void Clear() { Arm(1, 0); }

    // Whether this call is one to fail. `armed_` keeps the lock off every call otherwise.
    bool Fail() {
        if (!armed_.load(std::memory_order_acquire)) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ == 0) return false;
        if (pass_ > 0) {
            --pass_;
            return false;
        }
        if (count_ > 0 && --count_ == 0) armed_.store(false, std::memory_order_release);
        return true;
    }

  private:
    std::atomic<bool> armed_{false};
    std::mutex mutex_;
    long pass_ = 0;   // calls that still succeed before the first failure
    long count_ = 0;  // failures left; negative: until cleared
};

}  // namespace orvane::platform
