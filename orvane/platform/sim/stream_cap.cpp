/*
 * Builds the stream capabilities of a simulated camera's capture pin and turns each one into a
 * DirectShow media type in task memory. Cap fills a capability from a subtype, size and frame
 * rate. MakeMediaType gets the header's bit count, compression and image size from the subtype
 * through Layout. It then either copies a configured format block as given or builds a
 * VIDEOINFOHEADER or VIDEOINFOHEADER2 around a bitmap header. SameFormat matches a media type back
 * to a capability and ignores the sign of the height, so top-down and bottom-up types of one
 * capability both match.
 */
#include "orvane/platform/sim/stream_cap.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "orvane/platform/dshow/media_type.h"
#include "orvane/platform/sim/test_pattern.h"

namespace orvane::platform::sim {

using dshow::VideoBitmapHeader;

// The interval is in 100 ns units: 30 fps gives 10000000 / 30 = 333333. A zero or negative rate
// gives 0 instead of dividing by zero.
LONGLONG IntervalForFps(int fps) { return fps > 0 ? 10000000LL / fps : 0; }

// The major type, interlace flags, frame-rate list and format block keep their StreamCap defaults.
StreamCap Cap(GUID subtype, LONG width, LONG height, int fps, GUID format_type) {
    StreamCap cap;
    cap.subtype = subtype;
    cap.width = width;
    cap.height = height;
    cap.frame_time = IntervalForFps(fps);
    cap.format_type = format_type;
    return cap;
}

namespace {

// The biCompression and biBitCount that MakeMediaType writes into a built bitmap header.
struct LayoutInfo {
    DWORD compression;
    WORD bit_count;
};

// Only the RGB subtypes get BI_RGB or BI_BITFIELDS. Every other subtype, unknown ones included,
// takes 16 bits unless it is one of the 12-bit planar layouts (NV12 gives 12) or MJPG or DV (24).
LayoutInfo Layout(const GUID& subtype) {
    if (subtype == MEDIASUBTYPE_RGB24) return {BI_RGB, 24};
    if (subtype == MEDIASUBTYPE_RGB32 || subtype == MEDIASUBTYPE_ARGB32) return {BI_RGB, 32};
    if (subtype == MEDIASUBTYPE_RGB565) return {BI_BITFIELDS, 16};
    WORD bits = 16;
    if (subtype == MEDIASUBTYPE_I420 || subtype == MEDIASUBTYPE_IYUV || subtype == MEDIASUBTYPE_YV12 ||
        subtype == MEDIASUBTYPE_NV12)
        bits = 12;
    else if (subtype == MEDIASUBTYPE_MJPG)
        bits = 24;
    else if (subtype == MEDIASUBTYPE_dvsd || subtype == MEDIASUBTYPE_dvsl || subtype == MEDIASUBTYPE_dvhd)
        bits = 24;
    return {subtype.Data1, bits};  // FourCC subtypes carry their code in the first field
}

}  // namespace

AM_MEDIA_TYPE* MakeMediaType(const StreamCap& cap) {
    auto* mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (mt == nullptr) return nullptr;
    // Zeroing leaves pbFormat null and cbFormat 0, which is the result when there is no format
    // block and the format type is neither of the two video ones.
    std::memset(mt, 0, sizeof(*mt));
    mt->majortype = cap.major;
    mt->subtype = cap.subtype;
    mt->formattype = cap.format_type;
    LayoutInfo layout = Layout(cap.subtype);
    // In 64 bits: a height of INT_MIN has no 32-bit magnitude, and a sample of such sides no
    // 32-bit size (it is reported as the largest the fields hold).
    const std::uint64_t pixels = static_cast<std::uint64_t>(std::abs(std::int64_t{cap.width})) *
                                 static_cast<std::uint64_t>(std::abs(std::int64_t{cap.height}));
    // The count is split into whole groups of eight pixels plus the rest so the product stays
    // exact. For 640x480 YUY2: 307200 / 8 * 16 = 614400 plus 0. For 3x1 at 12 bits: 0 plus 3 * 12
    // / 8 = 4.
    std::uint64_t image = pixels / 8 * layout.bit_count + pixels % 8 * layout.bit_count / 8;
    // DV samples have the fixed payload size whatever the picture's sides.
    if (cap.subtype == MEDIASUBTYPE_dvsd || cap.subtype == MEDIASUBTYPE_dvsl ||
        cap.subtype == MEDIASUBTYPE_dvhd)
        image = kDvPayloadBytes;
    // MJPG samples vary in size, so the sample size is 0, while biSizeImage still carries the
    // uncompressed estimate.
    bool compressed = cap.subtype == MEDIASUBTYPE_MJPG;
    mt->bFixedSizeSamples = compressed ? FALSE : TRUE;
    mt->bTemporalCompression = FALSE;
    mt->lSampleSize = compressed ? 0 : static_cast<ULONG>(std::min<std::uint64_t>(image, 0x7FFFFFFF));
    BITMAPINFOHEADER* bmi = nullptr;
    // A configured block is copied as given and bmi stays null, so no header field is written into
    // it. An empty block gives cbFormat 0 and a null pbFormat.
    if (cap.format_block) {
        mt->cbFormat = static_cast<ULONG>(cap.format_block->size());
        if (!cap.format_block->empty()) {
            mt->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(cap.format_block->size()));
            // Only mt has been allocated at this point, so freeing it releases everything.
            if (mt->pbFormat == nullptr) {
                CoTaskMemFree(mt);
                return nullptr;
            }
            std::memcpy(mt->pbFormat, cap.format_block->data(), cap.format_block->size());
        }
    } else if (cap.format_type == FORMAT_VideoInfo2) {
        mt->cbFormat = sizeof(VIDEOINFOHEADER2);
        auto* vih = static_cast<VIDEOINFOHEADER2*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER2)));
        if (vih == nullptr) {
            CoTaskMemFree(mt);
            return nullptr;
        }
        std::memset(vih, 0, sizeof(*vih));
        vih->AvgTimePerFrame = cap.frame_time;
        vih->dwInterlaceFlags = cap.interlace_flags;
        // The picture aspect is 4:3 whatever the width and height.
        vih->dwPictAspectRatioX = 4;
        vih->dwPictAspectRatioY = 3;
        bmi = &vih->bmiHeader;
        mt->pbFormat = reinterpret_cast<BYTE*>(vih);
    } else if (cap.format_type == FORMAT_VideoInfo) {
        mt->cbFormat = sizeof(VIDEOINFOHEADER);
        auto* vih = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
        if (vih == nullptr) {
            CoTaskMemFree(mt);
            return nullptr;
        }
        std::memset(vih, 0, sizeof(*vih));
        vih->AvgTimePerFrame = cap.frame_time;
        bmi = &vih->bmiHeader;
        mt->pbFormat = reinterpret_cast<BYTE*>(vih);
    }
    // Runs only for headers built here.
    if (bmi) {
        bmi->biSize = sizeof(BITMAPINFOHEADER);
        bmi->biWidth = cap.width;
        bmi->biHeight = cap.height;
        bmi->biPlanes = 1;
        bmi->biBitCount = layout.bit_count;
        bmi->biCompression = layout.compression;
        // biSizeImage is capped at the largest DWORD, while lSampleSize above is capped at
        // 0x7FFFFFFF.
        bmi->biSizeImage = static_cast<DWORD>(std::min<std::uint64_t>(image, 0xFFFFFFFF));
    }
    return mt;
}

// Heights are compared as 64-bit magnitudes, so a biHeight of -480 matches a capability height of
// 480, and INT_MIN cannot overflow the negation.
bool SameFormat(const StreamCap& cap, const AM_MEDIA_TYPE& mt) {
    const BITMAPINFOHEADER* bmi = VideoBitmapHeader(mt);
    if (bmi == nullptr) return false;
    return mt.majortype == cap.major && mt.subtype == cap.subtype && mt.formattype == cap.format_type &&
           bmi->biWidth == cap.width &&
           std::abs(std::int64_t{bmi->biHeight}) == std::abs(std::int64_t{cap.height});
}

}  // namespace orvane::platform::sim
