// Ends the process while monitors run, each way a host may: returning from main with a monitor in
// a static handle while an arrival is being looked up, or calling exit() from inside a callback.
// The monitor thread must end without a crash or a hang, and nothing is reported afterwards.
//
// removal-queued: main returns while the arrival waits before its look-up and the device's
// removal is queued behind it. The exiting thread runs at idle priority on the one processor the
// monitor thread shares, so once the teardown wakes the arrival the monitor thread runs ahead of
// it: a removal handler still listed at that moment would be called.
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "orvane/orvane.h"
#include "orvane/platform/sim/world.h"
#include "orvane/platform/win/clock.h"
#include "orvane/platform/win/device_notification.h"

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

}  // namespace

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

int main(int argc, char** argv) {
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
