// The DV video decoder (CLSID_DVVideoCodec), which registers itself with the COM runtime.
#pragma once

#include "orvane/platform/dshow/dshow.h"

namespace orvane::platform::dshow {

HRESULT CreateDvDecoder(REFIID riid, void** ppv);

}  // namespace orvane::platform::dshow
