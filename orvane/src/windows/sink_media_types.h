// The bridge between the DirectShow media types of the sink filter's input pin and the
// capture formats of the rest of the capture code, in both directions.
#pragma once

#include <cstdint>

#include "orvane/capture_capability.h"
#include "orvane/platform/dshow/dshow.h"
#include "orvane/src/capture_capability_compare.h"

namespace orvane {

// What the sink's input pin offers, in its base order.
inline constexpr int32_t kOfferedPixelFormats[] = {kI420, kYUY2, kRGB24, kUYVY, kMJPG};
inline constexpr int kOfferedPixelFormatCount =
    sizeof(kOfferedPixelFormats) / sizeof(kOfferedPixelFormats[0]);

// Translates a video media type into a capture format. On success writes width, height and
// pixel_format of *out (max_fps and interlaced keep their values) and returns true; on
// failure leaves *out untouched. An uncompressed RGB24 type with a positive height is a
// bottom-up bitmap and comes out with the height negated.
bool CapabilityFromMediaType(const AM_MEDIA_TYPE* mt, CaptureCapability* out);

// Size of the format block of an offered media type.
inline constexpr ULONG kOfferedFormatBlockSize = sizeof(VIDEOINFOHEADER);

// Fills the zeroed `mt` and its zeroed VIDEOINFOHEADER block `format` (kOfferedFormatBlockSize
// bytes, owned by the caller) with the media type offered for `pixel_format`, one of
// kOfferedPixelFormats, at the size and frame rate of `capability`.
void FillOfferedMediaType(const CaptureCapability& capability, int32_t pixel_format, AM_MEDIA_TYPE* mt,
                          BYTE* format);

}  // namespace orvane
