// The picture that simulated cameras deliver: colour bars that move one bar width every
// eight frames, in whatever pixel layout the connected media type names.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane/platform/dshow/dshow.h"

namespace orvane::platform::sim {

struct Rgb {
    std::uint8_t r, g, b;
};

// The pattern's colour at (x, y) of frame `frame` for a picture `width` pixels wide. The top
// kPatternTopRows rows show the bars shifted by half the set, so a picture turned upside down
// shows, and a JPEG's blocks do not blur the edge between the two.
inline constexpr int kPatternTopRows = 16;
Rgb PatternColor(int x, int y, int frame, int width);

// One frame in the layout of `mt` (MJPG is JPEG-encoded; DV carries a small stand-in
// payload); empty when the layout is unknown.
std::vector<BYTE> RenderFrame(const AM_MEDIA_TYPE& mt, int frame);

// The largest sample a media type's frames need.
std::size_t MaxFrameBytes(const AM_MEDIA_TYPE& mt);

// The stand-in DV payload: magic "SDV1", width, height, frame number (little-endian 32 bits).
inline constexpr std::size_t kDvPayloadBytes = 16;
bool ParseDvPayload(const BYTE* data, std::size_t size, int* width, int* height, int* frame);

// A baseline JPEG, as cameras send in MJPG samples, of `pixels`: width x height, rows top
// down, three bytes a pixel in the colour space `input`. Chroma is halved both ways, or only
// horizontally with `subsample422`.
enum class JpegInput { kRgb, kYCbCr };
std::vector<BYTE> EncodeJpeg(const BYTE* pixels, int width, int height, JpegInput input, int quality,
                             bool subsample422 = false);

// Writes a frame of the pattern in an uncompressed layout (subtype) into `out`.
std::vector<BYTE> RenderRaw(const GUID& subtype, int width, int height, int frame);

}  // namespace orvane::platform::sim
