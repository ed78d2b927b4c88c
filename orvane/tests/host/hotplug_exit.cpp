// Ends the process while monitors run, each way a host may: returning from main with a monitor in
// a static handle while an arrival is being looked up, or calling exit() from inside a callback.
// The monitor thread must end without a crash or a hang, and nothing is reported afterwards.
//
// removal-queued: main returns while the arrival waits before its look-up and the device's
// removal is queued behind it. The exiting thread runs at idle priority on the one processor the
// monitor thread shares, so once the teardown wakes the arrival the monitor thread runs ahead of
// it: a removal handler still listed at that moment would be called. Once the teardown is over,
// the thread gets its processors and priority back for the rest of the exit (the leak check).
//
// host-drop RUNS: that many processes in turn, each of which returns from main while the monitor
// thread is inside the observer's OnDeviceAdded; once the library's teardown has begun, a host
// thread drops the monitor's last handle and then deletes the observer. The drop must not return
// while the callback runs.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "orvane/orvane.h"
#include "orvane/platform/sim/world.h"
#include "orvane/platform/win/clock.h"
#include "orvane/platform/win/device_notification.h"
#include "orvane/platform/win/window.h"
#include "orvane/tests/host/process_threads.h"
#include "orvane/tests/host/repeated_runs.h"

namespace {

std::atomic<bool> g_exiting{false};

class ExitingObserver : public orvane::UsbMonitorInterface::Observer {
  public:
    explicit ExitingObserver(bool exit_inside) : exit_inside_(exit_inside) {}
    void OnDeviceAdded(const orvane::UsbEndpoint&) override {
        if (g_exiting) std::abort();  // a callback after exit began
        if (exit_inside_) {
            g_exiting = true;
            std::exit(0);
        }
    }
    void OnDeviceRemoved(const orvane::UsbEndpoint&) override {
        if (g_exiting) std::abort();
    }

  private:
    bool exit_inside_;
};

// Made before the library's monitor window, so destroyed after it.
std::shared_ptr<orvane::UsbMonitorInterface> g_monitor;
ExitingObserver* g_observer = nullptr;

// The exiting thread's processors and scheduling, put back when this is destroyed: after the
// library's teardown (it is made before the monitor window) and before the sanitizer's leak check,
// which would otherwise run, with the threads it makes, on one processor at idle priority.
class SchedulingToRestore {
  public:
    SchedulingToRestore() {
        saved_ = sched_getaffinity(0, sizeof(affinity_), &affinity_) == 0 &&
                 sched_getparam(0, &param_) == 0 && (policy_ = sched_getscheduler(0)) != -1;
    }
    ~SchedulingToRestore() {
        if (!saved_) return;
        if (sched_setscheduler(0, policy_, &param_) != 0 ||
            sched_setaffinity(0, sizeof(affinity_), &affinity_) != 0)
            std::fprintf(stderr, "note: the exit goes on at the test's scheduling\n");
    }
    SchedulingToRestore(const SchedulingToRestore&) = delete;
    SchedulingToRestore& operator=(const SchedulingToRestore&) = delete;

  private:
    bool saved_ = false;
    cpu_set_t affinity_{};
    sched_param param_{};
    int policy_ = SCHED_OTHER;
};
SchedulingToRestore g_scheduling;

// Keeps the calling thread, and the threads it makes from now on, to one processor.
bool PinToOneProcessor() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return sched_setaffinity(0, sizeof(one), &one) == 0;
    }
    return false;
}

// ---- host-drop ----

std::atomic<bool> g_in_callback{false};
std::atomic<bool> g_dropping{false};
std::atomic<bool> g_drop_returned{false};
std::atomic<pid_t> g_host_thread{0};

// The host thread that drops the monitor, joined after the library's teardown (it is made before
// the monitor window), so that the process ends with no thread of its own left.
struct JoinedAtExit {
    std::thread thread;
    ~JoinedAtExit() {
        if (thread.joinable()) thread.join();
    }
};
JoinedAtExit g_host;

// Holds the monitor thread in OnDeviceAdded until the host thread's drop has either returned (the
// fault) or waits.
class HeldObserver : public orvane::UsbMonitorInterface::Observer {
  public:
    void OnDeviceAdded(const orvane::UsbEndpoint&) override {
        g_in_callback = true;
        while (!g_dropping || !(g_drop_returned || orvane::test::ThreadSleeps(g_host_thread)))
            std::this_thread::yield();
        if (g_drop_returned) {
            std::fprintf(stderr, "FAILED: the drop returned while the callback ran\n");
            std::fflush(nullptr);
            std::_Exit(1);
        }
        ++calls_;  // the observer is still there
    }

  private:
    int calls_ = 0;
};

int HostDropOnce() {
    orvane::platform::Clock::SetTimeScale(0.001);
    auto* observer = new HeldObserver;
    auto monitor = orvane::UsbMonitorInterface::Create();
    monitor->SetObserver(observer);
    monitor->Start();
    while (orvane::platform::DeviceNotifications().empty()) std::this_thread::yield();
    const HWND window = orvane::platform::DeviceNotifications().at(0).window;
    // The host's own thread holds the only handle; it outlives main.
    g_host.thread = std::thread([monitor = std::move(monitor), observer, window]() mutable {
        g_host_thread = gettid();
        // The teardown has begun once it asked the window to close.
        for (;;) {
            const std::vector<UINT> queued = orvane::platform::QueuedMessages(window);
            if (std::find(queued.begin(), queued.end(), WM_CLOSE) != queued.end()) break;
            std::this_thread::yield();
        }
        g_dropping = true;
        monitor.reset();
        g_drop_returned = true;
        delete observer;
    });
    namespace sim = orvane::platform::sim;
    sim::World::Get().Plug(sim::UsbCamera({}, 2, 1));
    while (!g_in_callback) std::this_thread::yield();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "host-drop") == 0) {
        const int runs = std::atoi(argv[2]);
        char once[] = "host-drop-once";
        char* const args[] = {argv[0], once, nullptr};
        if (!orvane::test::RunRepeatedly(runs, args)) return 1;
        std::printf("%d exits with a host thread dropping its monitor: ok\n", runs);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "host-drop-once") == 0) return HostDropOnce();
    const bool exit_inside = argc > 1 && std::strcmp(argv[1], "inside-callback") == 0;
    const bool removal_queued = argc > 1 && std::strcmp(argv[1], "removal-queued") == 0;
    if (removal_queued) {
        // Only makes the interleaving likely: where the system refuses, the run still checks.
        if (!PinToOneProcessor()) std::fprintf(stderr, "note: the threads run on any processor\n");
        // The arrival's wait before its look-up lasts minutes: only the teardown ends it.
        orvane::platform::Clock::SetTimeScale(1000);
    }
    g_observer = new ExitingObserver(exit_inside);  // outlives everything: never deleted
    g_monitor = orvane::UsbMonitorInterface::Create();
    g_monitor->SetObserver(g_observer);
    g_monitor->Start();
    auto second = orvane::UsbMonitorInterface::Create();  // a running one the host drops at exit
    second->Start();
    while (orvane::platform::DeviceNotifications().empty()) std::this_thread::yield();

    namespace sim = orvane::platform::sim;
    auto camera = sim::World::Get().Plug(sim::UsbCamera({}, 2, 1));
    if (removal_queued) {
        while (orvane::platform::Clock::TimedWaits() == 0) std::this_thread::yield();
        sim::World::Get().Unplug(camera);
        sched_param idle{};
        if (sched_setscheduler(0, SCHED_IDLE, &idle) != 0)
            std::fprintf(stderr, "note: the exiting thread keeps its priority\n");
        g_exiting = true;
        std::printf("exiting with an arrival waiting and a removal queued\n");
        return 0;
    }
    if (exit_inside) {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // exit comes from the callback
    }
    // The arrival waits half a second of real time before its first look-up: exit meanwhile.
    g_exiting = true;
    std::printf("exiting with monitors running\n");
    return 0;
}
