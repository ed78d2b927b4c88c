// Media-type helpers shared by the platform's filters and by tests.
#pragma once

#include "orvane/platform/dshow/dshow.h"

namespace orvane::platform::dshow {

// A deep copy in task memory; null when there is no memory for it or its format block.
AM_MEDIA_TYPE* AllocMediaType(const AM_MEDIA_TYPE& src);
// A deep copy into dst: S_OK, or E_OUTOFMEMORY with dst holding no format block and no object.
HRESULT CopyMediaType(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE& src);
void FreeMediaTypeContents(AM_MEDIA_TYPE* mt);
void DeleteMediaType(AM_MEDIA_TYPE* mt);
// The bitmap header of a video media type, or null.
const BITMAPINFOHEADER* VideoBitmapHeader(const AM_MEDIA_TYPE& mt);
REFERENCE_TIME VideoFrameTime(const AM_MEDIA_TYPE& mt);
// Whether `mt` matches a partial media type (fields left GUID_NULL match anything).
bool MatchesPartial(const AM_MEDIA_TYPE& mt, const AM_MEDIA_TYPE* partial);

}  // namespace orvane::platform::dshow
