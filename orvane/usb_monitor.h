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

        // The full endpoint as the device tree lists it. An arrival waits 0.5 s and then looks the
        // device up, again every 0.3 s, five times at most, and holds the thread meanwhile: with
        // several started monitors each one waits and looks in turn, so the k-th hears the
        // device about k times 0.5 s after it arrived.
        virtual void OnDeviceAdded(const UsbEndpoint& endpoint);
        // Only the unique id is set. It has no wait of its own, but comes after the arrivals
        // before it on the thread: about 0.5 s for each monitor's arrival that finds the device,
        // 2 s for each that looks in vain because the device has left meanwhile.
        virtual void OnDeviceRemoved(const UsbEndpoint& endpoint);
    };

    static std::shared_ptr<UsbMonitorInterface> Create();

    UsbMonitorInterface();
    UsbMonitorInterface(const UsbMonitorInterface& other);
    UsbMonitorInterface& operator=(const UsbMonitorInterface& other);
    virtual ~UsbMonitorInterface();

    virtual bool Start() = 0;
    // On a host thread, returns once no callback of this monitor runs, and none starts later: it
    // waits for this monitor's callback under way, also one that stopped this monitor itself. An
    // arrival of this monitor that is waiting or looking the device up is under way: Stop returns
    // only after its wait and lookups (up to about 0.5 s, or 2 s when the device has left
    // meanwhile), and calls OnDeviceAdded for it first when the device is found and the observer
    // is still set (RemoveObserver before Stop drops it). It waits for nothing else: not for
    // another monitor's callback, nor for the library's thread to end. Inside a callback it does
    // not wait. Dropping the last handle stops the monitor in the same way, also at exit or unload
    // when the handle goes before the library's own end: a handle of the program made after the
    // process's first Start (a function-local static or a lazily made singleton made then)
    // delivers an arrival under way after main has returned, and one in a module's static
    // (whenever made) delivers it inside the module's dlclose. A handle that goes after the
    // library's end (a global of the program, a static made before the first Start, or one never
    // released) is cut off by it: an arrival under way is dropped, and nothing is reported after.
    virtual void Stop() = 0;
    virtual bool IsRunning() const = 0;
    // Not owned; keep it alive until the monitor is stopped or destroyed.
    virtual void SetObserver(Observer* observer) = 0;
    virtual void RemoveObserver() = 0;
};

}  // namespace orvane
