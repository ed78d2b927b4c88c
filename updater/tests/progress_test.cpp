#include "src/update/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/captured_output.h"

namespace {

using ProgressOutput = testsupport::CapturedOutput;

constexpr int kInterval = 2500;

// A progress object on a hand-driven clock; steps are taken by calling Run directly.
struct Driven {
    explicit Driven(uint32_t start = 1000, int interval = kInterval)
        : now(start), progress(interval, 0, [this] { return now.load(); }) {
        progress.SetOutput(out.file());
    }
    void Idle(uint32_t ms) { now += ms; }
    void Step() {
        Idle(kInterval + 1);
        progress.Run();
    }
    void Report(int p) { progress.Report(p, &lastPrinted); }

    std::atomic<uint32_t> now;
    ProgressOutput out;
    ProgressAutoUpdater progress;
    int lastPrinted = -1;
};

TEST(ProgressAutoUpdater, StepsOnlyAfterTheIdleStepHasPassed) {
    Driven d;
    d.progress.Run();
    d.Idle(kInterval);  // exactly the idle step is not more than it
    d.progress.Run();
    EXPECT_EQ(d.out.Text(), "");
    d.Idle(1);
    d.progress.Run();
    EXPECT_EQ(d.out.Text(), "Progress=0%\n");
    d.progress.Run();  // the step restarted the idle time
    EXPECT_EQ(d.out.Text(), "Progress=0%\n");
}

TEST(ProgressAutoUpdater, IdleStepIsTheOneGiven) {
    for (int interval : {2500, 6000}) {
        SCOPED_TRACE(interval);
        Driven d(1000, interval);
        d.Idle(static_cast<uint32_t>(interval));
        d.progress.Run();
        EXPECT_EQ(d.out.Text(), "");
        d.Idle(1);
        d.progress.Run();
        EXPECT_EQ(d.out.Text(), "Progress=0%\n");
    }
}

TEST(ProgressAutoUpdater, IdleTimeIsASigned32BitDifferenceAcrossTheWrap) {
    Driven d(0xFFFFFF00u);
    d.Idle(kInterval + 1);  // wraps past zero
    d.progress.Run();
    EXPECT_EQ(d.out.Text(), "Progress=0%\n");
}

TEST(ProgressAutoUpdater, SilenceClimbsToNinetyNineAndStops) {
    Driven d;
    std::string expected;
    for (int i = 0; i <= 99; ++i) expected += "Progress=" + std::to_string(i) + "%\n";
    for (int i = 0; i < 150; ++i) d.Step();
    EXPECT_EQ(d.out.Text(), expected);
    EXPECT_EQ(d.progress.Percent(), 99);
    d.Report(100);
    d.Step();
    EXPECT_EQ(d.out.Text(), expected + "Progress=100%\n");
}

// Each action is a report of that percentage, or a thread step for kStep.
constexpr int kStep = -1000;

struct ReportCase {
    const char* what;
    std::vector<int> actions;
    std::string expected;
};

TEST(ProgressAutoUpdater, ReportsRaiseAndReprintAfterSteps) {
    const ReportCase cases[] = {
        {"a report prints its value", {5}, "Progress=5%\n"},
        {"an equal report prints nothing", {5, 5}, "Progress=5%\n"},
        {"a lower report prints nothing", {5, 3}, "Progress=5%\n"},
        {"a step before the first report shows 0", {kStep, 1}, "Progress=0%\nProgress=1%\n"},
        {"after a step an equal report reprints", {5, kStep, 6}, "Progress=5%\nProgress=6%\nProgress=6%\n"},
        {"after a step a lower report reprints the current value",
         {5, kStep, 2},
         "Progress=5%\nProgress=6%\nProgress=6%\n"},
        {"only one reprint", {5, kStep, 2, 2}, "Progress=5%\nProgress=6%\nProgress=6%\n"},
        {"100 is shown and never passed",
         {98, kStep, kStep, 100, kStep},
         "Progress=98%\nProgress=99%\nProgress=100%\n"},
    };
    for (const ReportCase& c : cases) {
        Driven d;
        for (int a : c.actions) {
            if (a == kStep) {
                d.Step();
            } else {
                d.Report(a);
            }
        }
        EXPECT_EQ(d.out.Text(), c.expected) << c.what;
    }
    // A report restarts the idle step.
    Driven d;
    d.Idle(kInterval);
    d.Report(10);
    d.Idle(kInterval);
    d.progress.Run();
    EXPECT_EQ(d.out.Text(), "Progress=10%\n");
}

TEST(GetLocalTimeMs, FollowsTheWallClock) {
    const uint32_t a = GetLocalTimeMs();
    const auto wall = static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)) * 1000ULL);
    const uint32_t b = GetLocalTimeMs();
    EXPECT_GE(static_cast<int32_t>(b - a), 0);
    EXPECT_LT(std::abs(static_cast<int32_t>(a - wall)), 2000);
}

// Waits until the condition holds; the bound only keeps a broken build from hanging.
bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool WaitForPercent(ProgressAutoUpdater& p, int percent) {
    return Eventually([&] { return p.Percent() >= percent; });
}

TEST(BaseThread, StartStopAndRestart) {
    // The clock moves only when the test moves it, past the idle step each time: one move lets
    // the thread take exactly one step, however late either of them runs.
    constexpr int kIdle = 10;
    std::atomic<uint32_t> now{0};
    ProgressAutoUpdater p(kIdle, 1, [&now] { return now.load(); });
    ProgressOutput out;
    p.SetOutput(out.file());
    const auto step = [&](int expected) {
        now += kIdle + 1;
        return WaitForPercent(p, expected);
    };

    p.Stop();  // never started: returns at once
    EXPECT_FALSE(p.IsRunning());

    EXPECT_EQ(p.Start(), 0);
    EXPECT_EQ(p.Name(), "AutoProgress");
    EXPECT_EQ(p.Start(), -1);
    for (int percent = 0; percent <= 2; ++percent) {
        ASSERT_TRUE(step(percent));
        EXPECT_EQ(p.Percent(), percent);
    }
    p.Stop();
    EXPECT_FALSE(p.IsRunning());
    now += kIdle + 1;  // due for a step, which only a running thread takes
    EXPECT_EQ(p.Percent(), 2);

    EXPECT_EQ(p.Start(), 0);
    ASSERT_TRUE(WaitForPercent(p, 3));  // the step that was due
    ASSERT_TRUE(step(4));
    p.RequestStop();
    p.Stop();
    EXPECT_FALSE(p.IsRunning());
    EXPECT_EQ(p.Percent(), 4);
    EXPECT_EQ(out.Text(), "Progress=0%\nProgress=1%\nProgress=2%\nProgress=3%\nProgress=4%\n");
}

TEST(BaseThread, ThreadEndsWhenRunReturnsFalseAndCanStartAgain) {
    struct Counter : BaseThread {
        bool Run() override { return ++steps < 3; }
        std::atomic<int> steps{0};
    } t;
    EXPECT_EQ(t.Start(), 0);
    EXPECT_TRUE(Eventually([&] { return !t.IsRunning(); }));
    EXPECT_EQ(t.steps, 3);
    EXPECT_EQ(t.Start(), 0);
    EXPECT_TRUE(Eventually([&] { return !t.IsRunning(); }));
    t.Stop();
    EXPECT_EQ(t.steps, 4);
}

}  // namespace
