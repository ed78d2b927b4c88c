// The hot-plug monitor: reports USB devices that arrive (with their full endpoint from the USB
// device tree) and leave (with only their unique id) to the host's observer, from the monitor
// thread of SystemEventWindow.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "orvane/platform/win/win_types.h"
#include "orvane/src/windows/handler_list.h"
#include "orvane/usb_monitor.h"

namespace orvane {

class UsbMonitorImpl : public UsbMonitorInterface {
  public:
    // An arrival waits this long before its first look-up, and this long after each miss.
    static constexpr std::chrono::milliseconds kArrivalDelay{500};
    static constexpr std::chrono::milliseconds kRetryDelay{300};
    static constexpr int kLookups = 5;

    UsbMonitorImpl();
    ~UsbMonitorImpl() override;

    bool Start() override;
    void Stop() override;
    bool IsRunning() const override;
    void SetObserver(Observer* observer) override;
    void RemoveObserver() override;

    // The handlers listed with SystemEventWindow; they run on the monitor thread.
    void OnDeviceArrival(const std::string& path, const GUID& interface_class);
    void OnDeviceRemoval(const std::string& path, const GUID& interface_class);

  private:
    // Stop, and the destructor in any case.
    void Unlist();

    std::atomic<Observer*> observer_{nullptr};
    std::atomic<bool> running_{false};
    // Its registration with SystemEventWindow: the key both of its handlers are listed under, and
    // their calls under way (shared with the lists, which may outlive this monitor).
    const uint64_t key_;
    const std::shared_ptr<HandlerList::Calls> calls_;
};

}  // namespace orvane
