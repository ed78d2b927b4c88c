// Media-type helpers shared by the platform's filters and by tests.
#pragma once

#include "orvane/platform/dshow/dshow.h"

namespace orvane::platform::dshow {

AM_MEDIA_TYPE* AllocMediaType(const AM_MEDIA_TYPE& src);           // deep copy in task memory
void CopyMediaType(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE& src);  // deep copy into dst
void FreeMediaTypeContents(AM_MEDIA_TYPE* mt);
void DeleteMediaType(AM_MEDIA_TYPE* mt);
// The bitmap header of a video media type, or null.
const BITMAPINFOHEADER* VideoBitmapHeader(const AM_MEDIA_TYPE& mt);
REFERENCE_TIME VideoFrameTime(const AM_MEDIA_TYPE& mt);
// Whether `mt` matches a partial media type (fields left GUID_NULL match anything).
bool MatchesPartial(const AM_MEDIA_TYPE& mt, const AM_MEDIA_TYPE* partial);

}  // namespace orvane::platform::dshow
