// DirectShow helpers shared by the capture code: pin lookup and media-type memory.
#pragma once

#include <cstdint>

#include "orvane/platform/dshow/dshow.h"

namespace orvane {

// The first output pin of `category` (GUID_NULL: of any category), with a reference; or null.
IPin* FindOutputPin(IBaseFilter* filter, const GUID& category);
// The first unconnected input pin, with a reference; or null.
IPin* FindFreeInputPin(IBaseFilter* filter);
// Deep copy: a new format block (task memory) and a reference to pUnk.
HRESULT CloneMediaType(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE* src);
// Frees the format block and releases pUnk; the structure stays.
void ClearMediaType(AM_MEDIA_TYPE* mt);
// ClearMediaType, then frees the structure itself (task memory).
void DestroyMediaType(AM_MEDIA_TYPE* mt);
// The smallest of the first `count` intervals; callers pass count >= 1.
int64_t MinFrameInterval(const int64_t* intervals, int32_t count);

}  // namespace orvane
