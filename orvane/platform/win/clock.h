// The platform's one time service. Sleep, the tick counts and every timed wait of the platform go
// through it, so that tests can make time run faster: at a time scale of 0.001 a Sleep(1000)
// takes a real millisecond, and the tick counts move on by the whole 1000 ms, so that code which
// measures elapsed ticks sees the time it waited for. The default scale is 1, real time.
//
// Platform time is steady. At scale 1 it is the system's monotonic time; at another scale it runs
// 1/scale times as fast as real time from the moment the scale was set.
//
// Under virtual time (tests) platform time does not follow real time at all: a sleep moves it on
// to the sleep's end at once, and a timed wait that is not ready when it starts moves it on to its
// deadline at once and times out. An outcome that hangs on a limit of platform time then depends
// only on the sleeps and waits the code makes, never on how long a frozen or busy process took.
// That is sound for sleep-like waits (pauses, polls, paced retries); a wait for another thread to
// do something times out at once, and a thread that sleeps in an endless loop runs hot, so a test
// that turns it on must have neither.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "orvane/platform/win/win_types.h"

namespace orvane::platform {

class Clock {
  public:
    // A std::chrono clock of platform time, for waits such as "until one second after the try".
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<Clock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;

    // Real time per unit of platform time, from 1e-6 to 1e3; false (nothing changes) outside that.
    // Waits under way follow the new scale.
    static bool SetTimeScale(double scale);
    static double TimeScale();

    // Turns virtual time on or off. Platform time runs on from where it stands, without a jump;
    // sleeps and timed waits under way end or follow the real scale again.
    static void SetVirtualTime(bool on);
    static bool VirtualTime();

    static void SleepFor(duration time);
    static void SleepUntil(time_point deadline);

    // Waits on `cv` (whose mutex `lock` holds) until `ready()` is true or platform time reaches the
    // deadline; answers ready() as a timed condition-variable wait does.
    template <class Predicate>
    static bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          time_point deadline, Predicate ready) {
        const TimedWait counted;
        while (!ready()) {
            const auto left = WaitLeft(deadline);
            if (left <= std::chrono::steady_clock::duration::zero()) return ready();
            // In slices, so that a new scale reaches a wait that nobody wakes.
            cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(left, kSlice));
        }
        return true;
    }
    template <class Predicate>
    static bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, duration timeout,
                        Predicate ready) {
        return WaitUntil(cv, lock, now() + timeout, ready);
    }

    // The real time that passes until platform time reaches `deadline`, at the present scale;
    // none under virtual time.
    static std::chrono::steady_clock::duration RealTimeUntil(time_point deadline);

    // Sleeps for ever, at any scale and under virtual time, without moving platform time on.
    [[noreturn]] static void SleepForever();

    // For tests: the threads now inside a sleep or a timed wait of the platform, so that a test
    // can tell that a thread has reached one.
    static int TimedWaits();

  private:
    // Counts a sleep or timed wait for as long as it lasts.
    class TimedWait {
      public:
        TimedWait();
        ~TimedWait();
        TimedWait(const TimedWait&) = delete;
        TimedWait& operator=(const TimedWait&) = delete;
    };

    // The real time a timed wait has still to wait for `deadline`; under virtual time none, and
    // platform time has reached the deadline.
    static std::chrono::steady_clock::duration WaitLeft(time_point deadline);

    static constexpr std::chrono::milliseconds kSlice{50};
};

// Sets a time scale for a scope (a test) and puts the previous one back at its end.
class ScopedTimeScale {
  public:
    explicit ScopedTimeScale(double scale) : previous_(Clock::TimeScale()) { Clock::SetTimeScale(scale); }
    ~ScopedTimeScale() { Clock::SetTimeScale(previous_); }
    ScopedTimeScale(const ScopedTimeScale&) = delete;
    ScopedTimeScale& operator=(const ScopedTimeScale&) = delete;

  private:
    double previous_;
};

// Turns virtual time on for a scope (a test) and puts the previous mode back at its end.
class ScopedVirtualTime {
  public:
    ScopedVirtualTime() : previous_(Clock::VirtualTime()) { Clock::SetVirtualTime(true); }
    ~ScopedVirtualTime() { Clock::SetVirtualTime(previous_); }
    ScopedVirtualTime(const ScopedVirtualTime&) = delete;
    ScopedVirtualTime& operator=(const ScopedVirtualTime&) = delete;

  private:
    bool previous_;
};

}  // namespace orvane::platform

inline constexpr DWORD INFINITE = 0xFFFFFFFF;

// Milliseconds of platform time since the system started; the 32-bit count wraps after 49.7 days.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
// Waits that many milliseconds of platform time; 0 gives up the rest of the time slice, INFINITE
// never returns.
void Sleep(DWORD dwMilliseconds);
