// A host watching hot-plug events through the exported interface only; the simulated world (the
// platform's control API) plays the person who plugs a camera in and pulls it out again.
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "orvane/orvane.h"
#include "orvane/platform/sim/world.h"
#include "orvane/platform/win/clock.h"
#include "orvane/platform/win/device_notification.h"

#ifdef ORVANE_IMPLEMENTATION
#error "a host sees only the exported interface"
#endif

namespace {

int g_failures = 0;

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++g_failures;
    }
}

// Unique ids are compared without regard to case.
bool SameId(std::string a, std::string b) {
    for (auto* s : {&a, &b}) {
        for (auto& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return a == b;
}

class Watcher : public orvane::UsbMonitorInterface::Observer {
  public:
    void OnDeviceAdded(const orvane::UsbEndpoint& endpoint) override {
        std::lock_guard<std::mutex> lock(mutex_);
        added_.push_back(endpoint);
        changed_.notify_all();
    }
    void OnDeviceRemoved(const orvane::UsbEndpoint& endpoint) override {
        std::lock_guard<std::mutex> lock(mutex_);
        removed_.push_back(endpoint);
        changed_.notify_all();
    }

    // The n-th arrival (or removal), if it comes within a minute.
    bool Wait(bool added, size_t n, orvane::UsbEndpoint* out) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto& list = added ? added_ : removed_;
        if (!changed_.wait_for(lock, std::chrono::minutes(1), [&] { return list.size() >= n; })) return false;
        *out = list[n - 1];
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<orvane::UsbEndpoint> added_;
    std::vector<orvane::UsbEndpoint> removed_;
};

// The index of the capture device with that unique id, or -1.
int FindCaptureDevice(const std::string& unique_id, std::string* name) {
    std::unique_ptr<orvane::DeviceInfo> info(orvane::Factory::CreateDeviceInfo());
    if (!info) return -1;
    for (uint32_t i = 0; i < info->DeviceCount(); ++i) {
        char device_name[256] = {};
        char device_id[1024] = {};
        if (info->GetDeviceByIndex(i, device_name, sizeof(device_name), device_id, sizeof(device_id), nullptr,
                                   0) != 0)
            continue;
        if (SameId(device_id, unique_id)) {
            *name = device_name;
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The world's side: the monitor hears nothing until its window listens.
void WaitUntilListening() {
    while (orvane::platform::DeviceNotifications().empty()) std::this_thread::yield();
}

}  // namespace

int main() {
    namespace sim = orvane::platform::sim;
    orvane::platform::ScopedTimeScale faster(0.1);  // the monitor's waits, a tenth as long

    Watcher watcher;
    std::shared_ptr<orvane::UsbMonitorInterface> monitor = orvane::UsbMonitorInterface::Create();
    Check(monitor != nullptr, "monitor created");
    if (!monitor) return 1;
    monitor->SetObserver(&watcher);
    Check(monitor->Start() && monitor->IsRunning(), "monitor started");
    WaitUntilListening();

    sim::CameraConfig camera;
    camera.friendly_name = L"Hot-plug Camera";
    auto peripheral = sim::World::Get().Plug(sim::UsbCamera(camera, 4, 2));
    Check(peripheral != nullptr, "camera plugged in");
    if (!peripheral) return 1;

    orvane::UsbEndpoint added;
    Check(watcher.Wait(true, 1, &added), "OnDeviceAdded");
    Check(added.vid() == 0x1234 && added.pid() == 0x5678, "vendor and product IDs");
    Check(added.port() == 4 && added.hub() == 2, "port and hub");
    std::vector<orvane::Device> functions = added.subdevices();
    Check(functions.size() == 1 && functions[0].type == orvane::kCamera, "one camera function");
    if (functions.size() == 1) {
        // The function's interface path (the first path of its list) is the capture device's id.
        std::string name;
        const std::string capture_id = functions[0].interface_path.c_str();
        Check(FindCaptureDevice(capture_id, &name) >= 0, "the camera is among the capture devices");
        Check(name == "Hot-plug Camera", "capture device name");
    }

    Check(sim::World::Get().Unplug(peripheral), "camera unplugged");
    orvane::UsbEndpoint removed;
    Check(watcher.Wait(false, 1, &removed), "OnDeviceRemoved");
    Check(SameId(removed.unique_id(), added.unique_id()), "the removal names the device that was added");
    Check(removed.port() == 0 && removed.vid() == 0 && removed.subdevices().empty(),
          "removal has only the id");
    if (functions.size() == 1) {
        std::string name;
        Check(FindCaptureDevice(functions[0].interface_path.c_str(), &name) < 0,
              "the camera has left the list");
    }

    monitor->Stop();
    Check(!monitor->IsRunning(), "monitor stopped");
    if (g_failures == 0) std::printf("hot-plug host: ok\n");
    return g_failures == 0 ? 0 : 1;
}
