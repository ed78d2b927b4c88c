// The creatable classes of the platform's DirectShow, as the COM class table holds them.
#pragma once

#include "orvane/platform/dshow.h"

namespace orvane::platform {

HRESULT CreateSystemDeviceEnum(REFIID riid, void** ppv);
HRESULT CreateFilterGraph(REFIID riid, void** ppv);
HRESULT CreateMemoryAllocator(REFIID riid, void** ppv);
HRESULT CreateDvDecoder(REFIID riid, void** ppv);

// Media-type helpers shared by the platform's filters.
AM_MEDIA_TYPE* AllocMediaType(const AM_MEDIA_TYPE& src);           // deep copy in task memory
void CopyMediaType(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE& src);  // deep copy into dst
void FreeMediaTypeContents(AM_MEDIA_TYPE* mt);
void DeleteMediaType(AM_MEDIA_TYPE* mt);
// The bitmap header of a video media type, or null.
const BITMAPINFOHEADER* VideoBitmapHeader(const AM_MEDIA_TYPE& mt);
REFERENCE_TIME VideoFrameTime(const AM_MEDIA_TYPE& mt);

}  // namespace orvane::platform
