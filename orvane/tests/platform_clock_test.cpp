// The platform's time service: tick counts, Sleep and timed waits, at real time, scaled and
// virtual.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "orvane/platform/win/clock.h"

namespace {

using namespace std::chrono_literals;
using orvane::platform::Clock;
using orvane::platform::ScopedTimeScale;
using orvane::platform::ScopedVirtualTime;

// A generous bound on real time for work that a shortened wait makes short; without the scale
// the waits below would take from minutes to hours.
constexpr auto kRealLimit = 60s;

uint64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TEST(ClockTest, AtRealTimeTicksAreTheSystemsMonotonicMilliseconds) {
    ASSERT_EQ(Clock::TimeScale(), 1.0);
    const uint64_t before = SteadyMs();
    const ULONGLONG ticks = GetTickCount64();
    const uint64_t after = SteadyMs();
    EXPECT_GE(ticks, before);
    EXPECT_LE(ticks, after);
    // The 32-bit count is the low half of the 64-bit one (compared modulo 2^32, across a tick).
    const ULONGLONG first = GetTickCount64();
    const DWORD narrow = GetTickCount();
    const ULONGLONG last = GetTickCount64();
    EXPECT_LE(static_cast<DWORD>(narrow - static_cast<DWORD>(first)), last - first);
}

TEST(ClockTest, ScaleOutsideItsRangeIsRefused) {
    for (double scale : {0.0, -1.0, 1e-7, 1e4, std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(scale);
        EXPECT_FALSE(Clock::SetTimeScale(scale));
        EXPECT_EQ(Clock::TimeScale(), 1.0);
    }
    ScopedTimeScale fast(1e-6);
    EXPECT_EQ(Clock::TimeScale(), 1e-6);
}

TEST(ClockTest, ScaledSleepIsShortWhileTheTicksMoveOnByTheWholeWait) {
    ScopedTimeScale fast(1e-4);
    // Ten minutes of platform time: 60 ms of real time at this scale.
    auto sleeper = std::async(std::launch::async, [] {
        const ULONGLONG before = GetTickCount64();
        const Clock::time_point start = Clock::now();
        Sleep(600000);
        return std::make_pair(GetTickCount64() - before, Clock::now() - start);
    });
    ASSERT_EQ(sleeper.wait_for(kRealLimit), std::future_status::ready);
    const auto [ticks, elapsed] = sleeper.get();
    EXPECT_GE(ticks, 600000u);
    EXPECT_GE(elapsed, 600s);
}

TEST(ClockTest, TimeRunsOnWithoutAJumpWhenTheScaleChanges) {
    double previous = 1.0;
    for (double scale : {1e-3, 1.0, 1e-5, 2.0, 1.0}) {
        SCOPED_TRACE(scale);
        const auto real_before = std::chrono::steady_clock::now();
        const Clock::time_point before = Clock::now();
        ASSERT_TRUE(Clock::SetTimeScale(scale));
        const Clock::time_point after = Clock::now();
        const auto real_after = std::chrono::steady_clock::now();
        // No more platform time passed than the real time between the reads allows at the faster
        // of the two scales (and a nanosecond for rounding).
        using Nanoseconds = std::chrono::duration<double, std::nano>;
        const double fastest = std::min(previous, scale);
        const double allowed = Nanoseconds(real_after - real_before).count() / fastest + 1;
        EXPECT_GE(after, before);
        EXPECT_LE(Nanoseconds(after - before).count(), allowed);
        previous = scale;
    }
}

TEST(ClockTest, ANewScaleReachesASleepUnderWay) {
    std::promise<void> started;
    auto sleeper = std::async(std::launch::async, [&] {
        started.set_value();
        Sleep(3600 * 1000);  // an hour at the scale in force when it starts
    });
    started.get_future().wait();
    std::this_thread::sleep_for(20ms);  // most likely asleep by now; either way it must end soon
    ScopedTimeScale fast(1e-6);
    EXPECT_EQ(sleeper.wait_for(kRealLimit), std::future_status::ready);
}

TEST(ClockTest, TimedWaitEndsAtItsPlatformDeadlineOrWhenReady) {
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;
    {
        ScopedTimeScale fast(1e-4);
        auto waiter = std::async(std::launch::async, [&] {
            std::unique_lock<std::mutex> lock(mutex);
            const Clock::time_point start = Clock::now();
            const bool result = Clock::WaitFor(cv, lock, 10min, [&] { return ready; });
            return std::make_pair(result, Clock::now() - start);
        });
        ASSERT_EQ(waiter.wait_for(kRealLimit), std::future_status::ready);
        const auto [result, elapsed] = waiter.get();
        EXPECT_FALSE(result);
        EXPECT_GE(elapsed, 10min);
    }
    // At real time an hour's wait ends as soon as it is told.
    auto waiter = std::async(std::launch::async, [&] {
        std::unique_lock<std::mutex> lock(mutex);
        return Clock::WaitFor(cv, lock, 1h, [&] { return ready; });
    });
    {
        std::lock_guard<std::mutex> lock(mutex);
        ready = true;
    }
    cv.notify_all();
    ASSERT_EQ(waiter.wait_for(kRealLimit), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

// A test tells that a thread has reached a sleep or a timed wait by the count of those under way.
TEST(ClockTest, SleepsAndTimedWaitsUnderWayAreCounted) {
    ASSERT_EQ(Clock::TimedWaits(), 0);
    std::mutex mutex;
    std::condition_variable cv;
    auto sleeper = std::async(std::launch::async, [] { Sleep(3600 * 1000); });
    auto waiter = std::async(std::launch::async, [&] {
        std::unique_lock<std::mutex> lock(mutex);
        Clock::WaitFor(cv, lock, 1h, [] { return false; });
    });
    const auto deadline = std::chrono::steady_clock::now() + kRealLimit;
    while (Clock::TimedWaits() != 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(Clock::TimedWaits(), 2);
    {
        ScopedTimeScale fast(1e-6);
        ASSERT_EQ(sleeper.wait_for(kRealLimit), std::future_status::ready);
        ASSERT_EQ(waiter.wait_for(kRealLimit), std::future_status::ready);
    }
    EXPECT_EQ(Clock::TimedWaits(), 0);
}

TEST(ClockTest, SleepOfZeroOnlyYields) {
    auto sleeper = std::async(std::launch::async, [] { Sleep(0); });
    EXPECT_EQ(sleeper.wait_for(kRealLimit), std::future_status::ready);
}

// Waits for a task within the real-time guard. A task still asleep after it is hurried on with a
// tiny scale (which `hurry` holds until after the task's end), so that a failure ends the test
// instead of hanging it.
template <class T>
bool EndsInTime(std::future<T>& task, std::optional<ScopedTimeScale>& hurry) {
    if (task.wait_for(kRealLimit) == std::future_status::ready) return true;
    hurry.emplace(1e-6);
    return false;
}

// Lets some real time pass without a sleep of the platform.
void LetRealTimePass() {
    const auto until = std::chrono::steady_clock::now() + 5ms;
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

// Under virtual time platform time stands still between sleeps, and a sleep moves it on by
// exactly its length without waiting for real time (an hour's sleep would outlast the guard).
TEST(VirtualTimeTest, OnlySleepsMoveTimeOnAndByExactlyTheirLength) {
    ScopedVirtualTime virtual_time;
    std::optional<ScopedTimeScale> hurry;
    auto sleeper = std::async(std::launch::async, [] {
        const Clock::time_point start = Clock::now();
        const ULONGLONG ticks = GetTickCount64();
        LetRealTimePass();
        const Clock::time_point idle = Clock::now();
        Sleep(3600 * 1000);
        const Clock::time_point slept = Clock::now();
        Clock::SleepFor(1ms);
        Clock::SleepUntil(start);  // a deadline already passed moves nothing back
        return std::make_tuple(idle - start, slept - start, Clock::now() - start, GetTickCount64() - ticks);
    });
    ASSERT_TRUE(EndsInTime(sleeper, hurry));
    const auto [idle, slept, total, ticks] = sleeper.get();
    EXPECT_EQ(idle, Clock::duration::zero());
    EXPECT_EQ(slept, 1h);
    EXPECT_EQ(total, 1h + 1ms);
    EXPECT_EQ(ticks, 3600u * 1000u + 1u);
}

// A timed wait that is ready returns at once and leaves time alone; one that is not times out at
// once with time at its deadline.
TEST(VirtualTimeTest, TimedWaitTimesOutAtOnceAtItsDeadline) {
    ScopedVirtualTime virtual_time;
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<ScopedTimeScale> hurry;
    auto waiter = std::async(std::launch::async, [&] {
        std::unique_lock<std::mutex> lock(mutex);
        const Clock::time_point start = Clock::now();
        const bool ready = Clock::WaitFor(cv, lock, 10s, [] { return true; });
        const Clock::duration after_ready = Clock::now() - start;
        const bool timed_out = !Clock::WaitFor(cv, lock, 2h, [] { return false; });
        return std::make_tuple(ready, after_ready, timed_out, Clock::now() - start);
    });
    ASSERT_TRUE(EndsInTime(waiter, hurry));
    const auto [ready, after_ready, timed_out, total] = waiter.get();
    EXPECT_TRUE(ready);
    EXPECT_EQ(after_ready, Clock::duration::zero());
    EXPECT_TRUE(timed_out);
    EXPECT_EQ(total, 2h);
}

// Turning virtual time on and off makes no jump; afterwards time follows real time at the scale
// in force again.
TEST(VirtualTimeTest, TimeRunsOnWithoutAJumpAcrossTheMode) {
    ScopedTimeScale fast(1e-3);
    Clock::time_point before_on, on, slept;
    {
        const auto real_before = std::chrono::steady_clock::now();
        before_on = Clock::now();
        ScopedVirtualTime virtual_time;
        EXPECT_TRUE(Clock::VirtualTime());
        on = Clock::now();
        const auto real_on = std::chrono::steady_clock::now();
        using Nanoseconds = std::chrono::duration<double, std::nano>;
        EXPECT_GE(on, before_on);
        EXPECT_LE(Nanoseconds(on - before_on).count(), Nanoseconds(real_on - real_before).count() / 1e-3 + 1);
        Sleep(1000);
        slept = Clock::now();
        EXPECT_EQ(slept - on, 1s);
    }
    EXPECT_FALSE(Clock::VirtualTime());
    EXPECT_EQ(Clock::TimeScale(), 1e-3);
    const Clock::time_point off = Clock::now();
    EXPECT_GE(off, slept);
    LetRealTimePass();  // 5 ms of real time: 5 s of platform time at this scale
    EXPECT_GE(Clock::now() - off, 5s);
}

// A sleep and a timed wait begun at real time end when virtual time is turned on, with time
// moved on to their deadlines.
TEST(VirtualTimeTest, SleepsAndTimedWaitsUnderWayEndWhenItIsTurnedOn) {
    ASSERT_EQ(Clock::TimedWaits(), 0);
    std::mutex mutex;
    std::condition_variable cv;
    const Clock::time_point start = Clock::now();
    std::optional<ScopedTimeScale> hurry;
    auto sleeper = std::async(std::launch::async, [] { Sleep(3600 * 1000); });
    auto waiter = std::async(std::launch::async, [&] {
        std::unique_lock<std::mutex> lock(mutex);
        return Clock::WaitFor(cv, lock, 2h, [] { return false; });
    });
    const auto deadline = std::chrono::steady_clock::now() + kRealLimit;
    while (Clock::TimedWaits() != 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(Clock::TimedWaits(), 2);
    ScopedVirtualTime virtual_time;
    ASSERT_TRUE(EndsInTime(sleeper, hurry));
    ASSERT_TRUE(EndsInTime(waiter, hurry));
    EXPECT_FALSE(waiter.get());
    EXPECT_GE(Clock::now() - start, 2h);
}

}  // namespace
