// Device monikers: what the system device enumerator hands out for each member of a category,
// binding to the device's filter and to its property bag.
#pragma once

#include <memory>
#include <vector>

#include "orvane/platform/dshow/device_category.h"
#include "orvane/platform/dshow/dshow.h"

namespace orvane::platform::dshow {

// A new moniker of `device` with one reference for the caller, or null.
IMoniker* CreateDeviceMoniker(std::shared_ptr<CategoryDevice> device);

// An IEnumMoniker over monikers of `devices`, in order.
HRESULT CreateMonikerEnum(std::vector<std::shared_ptr<CategoryDevice>> devices, IEnumMoniker** out);

}  // namespace orvane::platform::dshow
