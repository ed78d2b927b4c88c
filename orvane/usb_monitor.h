// USB hot-plug notifications.
#pragma once

#include <memory>

#include "orvane/endpoint.h"
#include "orvane/export.h"

namespace orvane {

class ORVANE_EXPORT UsbMonitorInterface {
  public:
    // Implemented by the host; every callback runs on the library's monitor thread. Override only
    // what is needed: both callbacks do nothing by default.
    class ORVANE_EXPORT Observer {
      public:
        Observer();
        Observer(const Observer& other);
        Observer& operator=(const Observer& other);
        virtual ~Observer();

        // The full endpoint as the device tree lists it.
        virtual void OnDeviceAdded(const UsbEndpoint& endpoint);
        // Only the unique id is set.
        virtual void OnDeviceRemoved(const UsbEndpoint& endpoint);
    };

    static std::shared_ptr<UsbMonitorInterface> Create();

    UsbMonitorInterface();
    UsbMonitorInterface(const UsbMonitorInterface& other);
    UsbMonitorInterface& operator=(const UsbMonitorInterface& other);
    virtual ~UsbMonitorInterface();

    virtual bool Start() = 0;
    // On a host thread, returns once no callback of this monitor runs, and none starts later: it
    // waits for this monitor's callback under way (an arrival may take about two seconds), also one
    // that stopped this monitor itself. It waits for nothing else: not for another monitor's
    // callback, nor for the library's thread to end. Inside a callback it does not wait. Dropping
    // the last handle stops the monitor in the same way.
    virtual void Stop() = 0;
    virtual bool IsRunning() const = 0;
    // Not owned; keep it alive until the monitor is stopped or destroyed.
    virtual void SetObserver(Observer* observer) = 0;
    virtual void RemoveObserver() = 0;
};

}  // namespace orvane
