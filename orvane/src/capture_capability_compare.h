// Equality of capture formats for the library's own use: a request against the one in force, a
// listed format against one read by its number. The exported record declares no comparison, so
// that hosts built as C++17 compile against it.
#pragma once

#include "orvane/capture_capability.h"

namespace orvane {

inline bool operator==(const CaptureCapability& a, const CaptureCapability& b) {
    return a.width == b.width && a.height == b.height && a.max_fps == b.max_fps &&
           a.pixel_format == b.pixel_format && a.interlaced == b.interlaced;
}

}  // namespace orvane
