// The memory allocator (CLSID_MemoryAllocator), which registers itself with the COM runtime.
#pragma once

#include "orvane/platform/dshow/dshow.h"

namespace orvane::platform::dshow {

HRESULT CreateMemoryAllocator(REFIID riid, void** ppv);

}  // namespace orvane::platform::dshow
