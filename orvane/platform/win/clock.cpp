#include "orvane/platform/win/clock.h"

#include <atomic>
#include <thread>

namespace orvane::platform {
namespace {

using RealClock = std::chrono::steady_clock;

// Platform time is base + (real now - real base) / scale; a new scale moves both bases to the
// present, so platform time runs on without a jump. Under virtual time it is virtual_now, which
// only sleeps and timed waits move on; leaving virtual time makes it the new base.
struct TimeBase {
    std::mutex mutex;
    std::condition_variable rescaled;  // wakes sleepers when the scale or the mode changes
    double scale = 1.0;
    RealClock::time_point real_base = RealClock::now();
    Clock::time_point base{std::chrono::duration_cast<Clock::duration>(real_base.time_since_epoch())};
    bool virtual_time = false;
    Clock::time_point virtual_now;

    Clock::time_point NowLocked(RealClock::time_point real) const {
        if (virtual_time) return virtual_now;
        const std::chrono::duration<double, std::nano> since = real - real_base;
        return base + std::chrono::duration_cast<Clock::duration>(since / scale);
    }
    // Under virtual time a wait's deadline is reached at once: platform time moves on to it.
    void ReachLocked(Clock::time_point deadline) { virtual_now = std::max(virtual_now, deadline); }
    RealClock::duration RealUntilLocked(Clock::time_point deadline, RealClock::time_point real) const {
        if (virtual_time) return RealClock::duration::zero();
        const std::chrono::duration<double, std::nano> left = deadline - NowLocked(real);
        if (left.count() <= 0) return RealClock::duration::zero();
        return std::chrono::duration_cast<RealClock::duration>(left * scale) + RealClock::duration(1);
    }
};

TimeBase& Base() {
    static TimeBase* base = new TimeBase;  // threads may outlive static destruction
    return *base;
}

// Constant initialised, so it can be counted while the process exits.
std::atomic<int> g_timed_waits{0};

}  // namespace

Clock::time_point Clock::now() noexcept {
    TimeBase& b = Base();
    std::lock_guard<std::mutex> lock(b.mutex);
    return b.NowLocked(RealClock::now());
}

bool Clock::SetTimeScale(double scale) {
    if (!(scale >= 1e-6 && scale <= 1e3)) return false;
    TimeBase& b = Base();
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        const RealClock::time_point real = RealClock::now();
        b.base = b.NowLocked(real);
        b.real_base = real;
        b.scale = scale;
    }
    b.rescaled.notify_all();
    return true;
}

void Clock::SetVirtualTime(bool on) {
    TimeBase& b = Base();
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        if (on == b.virtual_time) return;
        const RealClock::time_point real = RealClock::now();
        if (on) {
            b.virtual_now = b.NowLocked(real);
        } else {
            b.base = b.virtual_now;
            b.real_base = real;
        }
        b.virtual_time = on;
    }
    b.rescaled.notify_all();
}

bool Clock::VirtualTime() {
    TimeBase& b = Base();
    std::lock_guard<std::mutex> lock(b.mutex);
    return b.virtual_time;
}

double Clock::TimeScale() {
    TimeBase& b = Base();
    std::lock_guard<std::mutex> lock(b.mutex);
    return b.scale;
}

RealClock::duration Clock::RealTimeUntil(time_point deadline) {
    TimeBase& b = Base();
    std::lock_guard<std::mutex> lock(b.mutex);
    return b.RealUntilLocked(deadline, RealClock::now());
}

RealClock::duration Clock::WaitLeft(time_point deadline) {
    TimeBase& b = Base();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (b.virtual_time) b.ReachLocked(deadline);
    return b.RealUntilLocked(deadline, RealClock::now());
}

Clock::TimedWait::TimedWait() { ++g_timed_waits; }

Clock::TimedWait::~TimedWait() { --g_timed_waits; }

int Clock::TimedWaits() { return g_timed_waits; }

void Clock::SleepUntil(time_point deadline) {
    const TimedWait counted;
    TimeBase& b = Base();
    std::unique_lock<std::mutex> lock(b.mutex);
    for (;;) {
        if (b.virtual_time) b.ReachLocked(deadline);
        const RealClock::time_point real = RealClock::now();
        const RealClock::duration left = b.RealUntilLocked(deadline, real);
        if (left == RealClock::duration::zero()) return;
        b.rescaled.wait_until(lock, real + left);
    }
}

void Clock::SleepForever() {
    const TimedWait counted;
    TimeBase& b = Base();
    std::unique_lock<std::mutex> lock(b.mutex);
    for (;;) b.rescaled.wait(lock);
}

void Clock::SleepFor(duration time) { SleepUntil(now() + time); }

}  // namespace orvane::platform

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

ULONGLONG GetTickCount64() {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    return static_cast<ULONGLONG>(
        duration_cast<milliseconds>(orvane::platform::Clock::now().time_since_epoch()).count());
}

void Sleep(DWORD dwMilliseconds) {
    using orvane::platform::Clock;
    if (dwMilliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    if (dwMilliseconds == INFINITE) Clock::SleepForever();
    Clock::SleepFor(std::chrono::milliseconds(dwMilliseconds));
}
