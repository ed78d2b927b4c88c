// Uses the library the way a host does: exported headers, the shared library, nothing else.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "orvane/orvane.h"

#ifdef ORVANE_IMPLEMENTATION
#error "a host sees only the exported interface"
#endif

namespace {

// Counts failed checks; main returns 1 when any check failed, 0 otherwise.
int g_failures = 0;

// Reports a failure without stopping, so every later check still runs and each failure is printed.
void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++g_failures;
    }
}

// Drops every log line; it is installed at the start of main and removed with nullptr before main
// returns.
void HostLog(const char*, int, const char*, int, const char*) {}

// A host overrides only the callbacks it needs.
class Watcher : public orvane::UsbMonitorInterface::Observer {
  public:
    void OnDeviceAdded(const orvane::UsbEndpoint& endpoint) override { added = endpoint.unique_id(); }
    std::string added;
};

// last stays -1 until a progress call reaches the override, so the check below can tell a call
// from none.
class Progress : public orvane::FirewareInterface::Delegate {
  public:
    void OnUpgradeProgressUpdated(int percent) override { last = percent; }
    int last = -1;
};

}  // namespace

int main() {
    orvane::SetOrvaneLogCallback(&HostLog);

    orvane::UsbEndpoint endpoint;
    endpoint.set_unique_id("\\\\?\\usb#vid_046d&pid_085e#1");
    endpoint.set_port(3);
    endpoint.set_subdevices({orvane::Device{"USB\\CAM\\1", "capture", "Camera", orvane::kCamera}});
    // The checks below expect the moved-to endpoint to hold the one function, and the source to
    // lose its list but keep its port of 3.
    orvane::UsbEndpoint moved(std::move(endpoint));
    Check(moved.subdevices().size() == 1, "moved endpoint keeps the functions");
    Check(endpoint.subdevices().empty() && endpoint.port() == 3, "move source keeps its fields only");

    orvane::StorageEndpoint storage;
    Check(storage.number() == -1, "default drive number");

    // No device is plugged in here: the listing is empty and a lookup leaves its output alone.
    std::vector<orvane::UsbEndpoint> devices = orvane::IORegistry::EnumerateUsbDeviceTree();
    Check(devices.empty(), "empty listing");
    // moved is passed as the lookup's output, so its port still being 3 shows a miss wrote
    // nothing.
    Check(!orvane::IORegistry::GetUsbEndpointByUniqueId(moved.unique_id(), &moved), "no lookup hit");
    Check(moved.port() == 3, "lookup miss leaves output");

    Watcher watcher;
    orvane::UsbMonitorInterface::Observer& observer = watcher;
    // Called through a base-class reference, so only virtual dispatch reaches Watcher's override.
    observer.OnDeviceAdded(moved);
    observer.OnDeviceRemoved(moved);  // the library's empty default
    Check(watcher.added == moved.unique_id(), "observer override");

    Progress progress;
    orvane::FirewareInterface::Delegate& delegate = progress;
    delegate.OnUpgradeProgressUpdated(5);
    // Progress does not override this callback, so last must still be 5 afterwards.
    delegate.OnUpgradeFinished("fw.bin", orvane::FirewareInterface::kUpgradeSucceeded, "");
    Check(progress.last == 5, "delegate override");

    orvane::SetOrvaneLogCallback(nullptr);
    if (g_failures == 0) std::printf("host program: ok\n");
    return g_failures == 0 ? 0 : 1;
}
