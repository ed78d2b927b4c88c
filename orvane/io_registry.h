// The USB devices attached to the PC, with their camera, audio, HID and disk functions.
#pragma once

#include <string_view>
#include <vector>

#include "orvane/endpoint.h"
#include "orvane/export.h"

namespace orvane {

// Holds nothing: every call walks the present devices afresh on the caller's thread.
class ORVANE_EXPORT IORegistry {
  public:
    // Every present USB device with at least one recognised function, in the system's order.
    // Empty when nothing qualifies or the list cannot be had.
    static std::vector<UsbEndpoint> EnumerateUsbDeviceTree();
    // Compares unique ids without regard to ASCII case. On a miss *out is left as it was.
    static bool GetUsbEndpointByUniqueId(std::string_view unique_id, UsbEndpoint* out);

    IORegistry& operator=(const IORegistry& other);
    IORegistry& operator=(IORegistry&& other);
};

}  // namespace orvane
