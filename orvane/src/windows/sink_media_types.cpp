/*
 * Translates between DirectShow video media types and the library's capture formats, in both
 * directions. CapabilityFromMediaType reads the bitmap header out of a VIDEOINFOHEADER or
 * VIDEOINFOHEADER2 block, requires the subtype and the compression code to agree, and normalises
 * the height. FillOfferedMediaType goes the other way: it picks a row of kOfferedLayouts and
 * writes a VIDEOINFOHEADER, with frame time and image size, into the caller's block. The layout
 * table is the one place that ties each offered pixel format to its subtype, compression code and
 * bit count.
 */
#include "orvane/src/windows/sink_media_types.h"

#include <cstddef>
#include <cstring>
#include <limits>

namespace orvane {
namespace {

// The parameter type admits only four-character literals (four characters plus the terminator), so
// a wrong-length code fails to compile.
constexpr DWORD FourCc(const char (&code)[5]) { return MakeFourCC(code[0], code[1], code[2], code[3]); }

// One row per offered pixel format: the subtype GUID, the biCompression value and the biBitCount
// written into the offer.
struct Layout {
    int32_t pixel_format;
    const GUID* subtype;
    DWORD compression;
    WORD bit_count;
};

// The offered layouts. MJPG is announced with 12 bits, as the stream's nominal size.
constexpr Layout kOfferedLayouts[] = {
    {kI420, &MEDIASUBTYPE_I420, FourCc("I420"), 12}, {kRGB24, &MEDIASUBTYPE_RGB24, BI_RGB, 24},
    {kYUY2, &MEDIASUBTYPE_YUY2, FourCc("YUY2"), 16}, {kUYVY, &MEDIASUBTYPE_UYVY, FourCc("UYVY"), 16},
    {kMJPG, &MEDIASUBTYPE_MJPG, FourCc("MJPG"), 12},
};

// Truncating signed 32-bit arithmetic that wraps instead of overflowing.
int32_t WrappingProduct(int32_t a, int32_t b) {
    // The multiply is done on unsigned values, where wrapping modulo 2^32 is defined, and the
    // result is converted back to int32_t.
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

}  // namespace

bool CapabilityFromMediaType(const AM_MEDIA_TYPE* mt, CaptureCapability* out) {
    if (mt == nullptr || out == nullptr || !IsEqualGUID(mt->majortype, MEDIATYPE_Video) ||
        mt->pbFormat == nullptr || mt->cbFormat == 0)
        return false;

    std::size_t header_offset;
    if (IsEqualGUID(mt->formattype, FORMAT_VideoInfo)) {
        // The block must hold the whole header structure, not just the part up to bmiHeader,
        // before anything is read from it.
        if (mt->cbFormat < sizeof(VIDEOINFOHEADER)) return false;
        header_offset = offsetof(VIDEOINFOHEADER, bmiHeader);
    } else if (IsEqualGUID(mt->formattype, FORMAT_VideoInfo2)) {
        if (mt->cbFormat < sizeof(VIDEOINFOHEADER2)) return false;
        header_offset = offsetof(VIDEOINFOHEADER2, bmiHeader);
    } else {
        return false;
    }
    // The block comes from another filter: no alignment is promised.
    BITMAPINFOHEADER header;
    std::memcpy(&header, mt->pbFormat + header_offset, sizeof(header));

    int32_t pixel_format;
    const GUID& subtype = mt->subtype;
    // Except for HDYC, each subtype is accepted only when biCompression matches it, so a
    // mislabelled block is rejected rather than misread.
    if (IsEqualGUID(subtype, MEDIASUBTYPE_MJPG) && header.biCompression == FourCc("MJPG")) {
        pixel_format = kMJPG;
    } else if (IsEqualGUID(subtype, MEDIASUBTYPE_I420) && header.biCompression == FourCc("I420")) {
        pixel_format = kI420;
    } else if (IsEqualGUID(subtype, MEDIASUBTYPE_YUY2) && header.biCompression == FourCc("YUY2")) {
        pixel_format = kYUY2;
    } else if (IsEqualGUID(subtype, MEDIASUBTYPE_UYVY) && header.biCompression == FourCc("UYVY")) {
        pixel_format = kUYVY;
    } else if (IsEqualGUID(subtype, MEDIASUBTYPE_HDYC)) {
        pixel_format = kUYVY;  // UYVY with HD colorimetry; drivers fill the field either way
    } else if (IsEqualGUID(subtype, MEDIASUBTYPE_RGB24) && header.biCompression == BI_RGB) {
        pixel_format = kRGB24;
    } else {
        return false;
    }

    // The lowest height has no positive counterpart in 32 bits.
    if (header.biHeight == std::numeric_limits<int32_t>::min()) return false;
    // Worked cases: YUY2 with -480 gives 480; RGB24 with 480 (bottom-up) gives -480; RGB24 with
    // -480 (top-down) gives 480.
    int32_t height = header.biHeight < 0 ? -header.biHeight : header.biHeight;
    // A positive RGB height is a bottom-up bitmap; the negative height makes the conversion
    // flip it upright.
    if (pixel_format == kRGB24 && header.biHeight > 0) height = -header.biHeight;

    out->width = header.biWidth;
    out->height = height;
    out->pixel_format = pixel_format;
    return true;
}

void FillOfferedMediaType(const CaptureCapability& capability, int32_t pixel_format, AM_MEDIA_TYPE* mt,
                          BYTE* format) {
    // If pixel_format is in no row, the first row (I420) is used.
    const Layout* layout = &kOfferedLayouts[0];
    for (const Layout& each : kOfferedLayouts)
        if (each.pixel_format == pixel_format) layout = &each;

    VIDEOINFOHEADER vih{};
    // AvgTimePerFrame is in 100-nanosecond units: 30 fps gives 333333. A max_fps of zero leaves it
    // at 0.
    if (capability.max_fps != 0) vih.AvgTimePerFrame = 10000000 / capability.max_fps;
    vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih.bmiHeader.biPlanes = 1;
    vih.bmiHeader.biWidth = capability.width;
    vih.bmiHeader.biHeight = capability.height;
    vih.bmiHeader.biBitCount = layout->bit_count;
    vih.bmiHeader.biCompression = layout->compression;
    // bit_count / 4 and the final / 2 together make bits per pixel divided by 8. For I420 at
    // 640x480: 3 * 480 * 640 / 2 = 460800. For RGB24: 6 * 480 * 640 / 2 = 921600.
    const int32_t image_size =
        WrappingProduct(WrappingProduct(layout->bit_count / 4, capability.height), capability.width) / 2;
    vih.bmiHeader.biSizeImage = static_cast<DWORD>(image_size);
    std::memcpy(format, &vih, sizeof(vih));

    mt->majortype = MEDIATYPE_Video;
    mt->subtype = *layout->subtype;
    mt->bFixedSizeSamples = TRUE;
    mt->bTemporalCompression = FALSE;
    mt->lSampleSize = static_cast<ULONG>(image_size);
    mt->formattype = FORMAT_VideoInfo;
    // The media type points at the caller's block instead of owning a copy, so the block must live
    // as long as mt is used.
    mt->pUnk = nullptr;
    mt->cbFormat = kOfferedFormatBlockSize;
    mt->pbFormat = format;
}

}  // namespace orvane
