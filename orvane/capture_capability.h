// A capture format: what a device offers or what a caller asks for.
#pragma once

#include <cstdint>

namespace orvane {

// Stored as a plain int32 in CaptureCapability::pixel_format.
enum PixelFormat : int32_t {
    kUnspecified = 0,  // in a request: no preference
    kI420 = 1,
    kIYUV = 2,
    kRGB24 = 3,
    kARGB = 4,
    kRGB565 = 5,
    kYUY2 = 6,  // DV formats are listed with this code too
    kYV12 = 7,
    kUYVY = 8,
    kMJPG = 9,
    kBGRA = 10,
};

// Crosses the library's interface by value and by pointer: field order and widths are fixed.
struct CaptureCapability {
    int32_t width = 0;
    // Negative for a bottom-up source.
    int32_t height = 0;
    int32_t max_fps = 0;
    int32_t pixel_format = kUnspecified;
    bool interlaced = false;
};

}  // namespace orvane
