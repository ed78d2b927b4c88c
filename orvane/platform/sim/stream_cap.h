// The stream capabilities of a simulated camera's capture pin and the media types they make.
#pragma once

#include <optional>
#include <vector>

#include "orvane/platform/dshow/dshow.h"

namespace orvane::platform::sim {

// One stream capability of the capture pin, as a media type.
struct StreamCap {
    GUID subtype = MEDIASUBTYPE_YUY2;
    GUID major = MEDIATYPE_Video;
    GUID format_type = FORMAT_VideoInfo;  // or FORMAT_VideoInfo2
    LONG width = 640;
    LONG height = 480;                   // as in the bitmap header (sign kept)
    REFERENCE_TIME frame_time = 333333;  // AvgTimePerFrame
    DWORD interlace_flags = 0;           // VIDEOINFOHEADER2 only
    // The frame-rate list of this capability (frame intervals in 100 ns); GetFrameRateList
    // answers frame_rate_list_result instead when that is not S_OK.
    std::vector<LONGLONG> frame_intervals;
    HRESULT frame_rate_list_result = S_OK;
    // When set, the media type carries exactly these bytes as its format block, with cbFormat
    // their count (none at all: no block), instead of the header built from the fields above;
    // so that the library's handling of short, long and missing blocks can be reached.
    std::optional<std::vector<BYTE>> format_block;
};

// Helpers for building capabilities.
StreamCap Cap(GUID subtype, LONG width, LONG height, int fps = 30, GUID format_type = FORMAT_VideoInfo);
LONGLONG IntervalForFps(int fps);

// A media type of a capability, in task memory (null when out of memory).
AM_MEDIA_TYPE* MakeMediaType(const StreamCap& cap);

// Whether a media type names the capability's format (the height's sign aside); never for a
// type without a bitmap header.
bool SameFormat(const StreamCap& cap, const AM_MEDIA_TYPE& mt);

}  // namespace orvane::platform::sim
