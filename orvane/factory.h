// Where hosts get the library's objects.
#pragma once

#include <memory>

#include "orvane/device_info.h"
#include "orvane/endpoint.h"
#include "orvane/export.h"
#include "orvane/fireware.h"
#include "orvane/video_capture.h"

namespace orvane {

// Static operations only; never instantiated.
class ORVANE_EXPORT Factory {
  public:
    // The caller owns the result and deletes it; null on failure.
    static DeviceInfo* CreateDeviceInfo();
    // Empty on failure. A new object takes 640x480 at 30 fps, I420, not interlaced, as the format
    // last asked for (GetCurrentCapability). With `connect` true it also connects in the device
    // format that best matches that one (choosing it prints the choice, and the first time the
    // device's capabilities, to standard output) and pauses, and is empty when that fails; a
    // StartStreaming with the same format then only runs it. With `connect` false nothing is
    // connected: the first StartStreaming with another format connects in it, but one with that
    // same format runs with nothing connected, and no frame comes.
    static std::shared_ptr<VideoCaptureInterface> CreateVideoCapture(const char* device_unique_id,
                                                                     bool connect);
    // Attaches to the endpoint's function of that type; the delegate is not owned. Empty on failure.
    static std::shared_ptr<FirewareInterface> CreateFireware(const UsbEndpoint& endpoint, FirewareType type,
                                                             FirewareInterface::Delegate* delegate);

    Factory() = delete;
    Factory(const Factory&) = delete;
    Factory& operator=(const Factory& other);

  private:
    ~Factory();
};

}  // namespace orvane
