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
    // Empty on failure.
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
