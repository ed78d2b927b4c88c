// Ends the process while monitors run, each way a host may: returning from main with a monitor in
// a static handle while an arrival is being looked up, or calling exit() from inside a callback.
// The monitor thread must end without a crash or a hang, and nothing is reported afterwards.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "orvane/orvane.h"
#include "orvane/platform/sim/world.h"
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

  private:
    bool exit_inside_;
};

// Made before the library's monitor window, so destroyed after it.
std::shared_ptr<orvane::UsbMonitorInterface> g_monitor;
ExitingObserver* g_observer = nullptr;

}  // namespace

int main(int argc, char** argv) {
    const bool exit_inside = argc > 1 && std::strcmp(argv[1], "inside-callback") == 0;
    g_observer = new ExitingObserver(exit_inside);  // outlives everything: never deleted
    g_monitor = orvane::UsbMonitorInterface::Create();
    g_monitor->SetObserver(g_observer);
    g_monitor->Start();
    auto second = orvane::UsbMonitorInterface::Create();  // a running one the host drops at exit
    second->Start();
    while (orvane::platform::DeviceNotifications().empty()) std::this_thread::yield();

    namespace sim = orvane::platform::sim;
    sim::World::Get().Plug(sim::UsbCamera({}, 2, 1));
    if (exit_inside) {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // exit comes from the callback
    }
    // The arrival waits half a second of real time before its first look-up: exit meanwhile.
    g_exiting = true;
    std::printf("exiting with monitors running\n");
    return 0;
}
