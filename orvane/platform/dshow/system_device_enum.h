// The system device enumerator (CLSID_SystemDeviceEnum), which registers itself with the COM
// runtime and lists the members of the registered device categories.
#pragma once

#include "orvane/platform/dshow/dshow.h"

namespace orvane::platform::dshow {

HRESULT CreateSystemDeviceEnum(REFIID riid, void** ppv);

}  // namespace orvane::platform::dshow
