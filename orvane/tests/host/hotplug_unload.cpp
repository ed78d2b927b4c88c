// Loads liborvane.so at run time, starts monitors, and unloads the library while they run (its
// handles are never released, as a host that unloads the library without stopping would do). The
// monitor thread must end with the unload, and the process must go on without a crash.
#include <dirent.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "orvane/platform/sim/world.h"
#include "orvane/platform/win/device_notification.h"
#include "orvane/platform/win/window.h"
#include "orvane/tests/host/process_threads.h"
#include "orvane/usb_monitor.h"

namespace {

using CreateFunction = std::shared_ptr<orvane::UsbMonitorInterface> (*)();

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    namespace sim = orvane::platform::sim;
    // A thread made and ended first, so that threads a runtime (a sanitizer's) starts along with
    // the first one are in the count already.
    std::thread([] {}).join();
    const int threads_before = orvane::test::ProcessThreads();
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "FAILED: dlopen: %s\n", dlerror());
        return 1;
    }
    auto create =
        reinterpret_cast<CreateFunction>(dlsym(library, "_ZN6orvane19UsbMonitorInterface6CreateEv"));
    if (create == nullptr) {
        std::fprintf(stderr, "FAILED: no UsbMonitorInterface::Create\n");
        return 1;
    }
    // Never released: their code goes with the library.
    auto* first = new std::shared_ptr<orvane::UsbMonitorInterface>(create());
    auto* second = new std::shared_ptr<orvane::UsbMonitorInterface>(create());
    (*first)->Start();
    (*second)->Start();
    while (orvane::platform::DeviceNotifications().empty()) std::this_thread::yield();
    auto peripheral = sim::World::Get().Plug(sim::UsbCamera({}, 1, 1));

    dlclose(library);
    int failures = 0;
    if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) != nullptr) {
        std::fprintf(stderr, "FAILED: the library stayed loaded\n");
        ++failures;
    }
    if (!orvane::platform::Windows().empty() || !orvane::platform::WindowClasses().empty() ||
        !orvane::platform::DeviceNotifications().empty()) {
        std::fprintf(stderr, "FAILED: the window outlived the library\n");
        ++failures;
    }
    if (orvane::test::ProcessThreads() != threads_before) {
        std::fprintf(stderr, "FAILED: %d threads before, %d after\n", threads_before,
                     orvane::test::ProcessThreads());
        ++failures;
    }
    // The world goes on without a listener in the library.
    sim::World::Get().Unplug(peripheral);
    sim::World::Get().Plug(sim::UsbCamera({}, 1, 1));
    if (failures == 0) std::printf("unloaded with monitors running: ok\n");
    return failures == 0 ? 0 : 1;
}
