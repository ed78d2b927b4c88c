/*
 * Draws the moving colour-bar pattern and writes one frame of it in the layout a media type names.
 * PatternColor gives every pixel, so all layouts of one frame number show the same picture.
 * RenderFrame reads the bitmap header and sends MJPG to libjpeg through EncodePatternJpeg and
 * EncodeJpeg. DV gets a fixed 16-byte tagged record that ParseDvPayload reads back. Every other
 * layout goes to RenderRaw, which writes planar YUV, packed 4:2:2 or RGB. MaxFrameBytes gives an
 * upper bound on what RenderFrame returns, for sizing sample buffers.
 */
#include "orvane/platform/sim/test_pattern.h"

#include <jpeglib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "orvane/platform/dshow/media_type.h"

namespace orvane::platform::sim {
namespace {

// The eight bar colours are in the 16 to 235 studio levels, indexed by PatternColor.
constexpr Rgb kBars[8] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                          {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};

std::uint8_t Clamp(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// BT.601 studio range.
void ToYuv(Rgb c, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
    *y = Clamp(((66 * c.r + 129 * c.g + 25 * c.b + 128) >> 8) + 16);
    *u = Clamp(((-38 * c.r - 74 * c.g + 112 * c.b + 128) >> 8) + 128);
    *v = Clamp(((112 * c.r - 94 * c.g - 18 * c.b + 128) >> 8) + 128);
}

// Builds top-down RGB rows of the pattern and encodes them at quality 85 with chroma halved both
// ways.
std::vector<BYTE> EncodePatternJpeg(int width, int height, int frame) {
    std::vector<BYTE> rgb(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            Rgb c = PatternColor(x, y, frame, width);
            BYTE* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            p[0] = c.r, p[1] = c.g, p[2] = c.b;
        }
    return EncodeJpeg(rgb.data(), width, height, JpegInput::kRgb, 85);
}

}  // namespace

std::vector<BYTE> EncodeJpeg(const BYTE* pixels, int width, int height, JpegInput input, int quality,
                             bool subsample422) {
    // jpeg_mem_dest sets up an output buffer owned by libjpeg. It is copied into the result and
    // freed only after compression finishes.
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    jpeg_mem_dest(&cinfo, &out, &out_size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = input == JpegInput::kRgb ? JCS_RGB : JCS_YCbCr;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    // Luma sampled 2x1 against the default 1x1 chroma halves chroma horizontally only. Without
    // this, the defaults halve it both ways.
    if (subsample422) {
        cinfo.comp_info[0].h_samp_factor = 2;
        cinfo.comp_info[0].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo, TRUE);
    // Rows are read at a stride of width * 3 bytes from the top, whichever input colour space is
    // used.
    while (cinfo.next_scanline < cinfo.image_height) {
        // libjpeg takes rows as non-const; it only reads them.
        JSAMPROW row = const_cast<BYTE*>(&pixels[static_cast<std::size_t>(cinfo.next_scanline) * width * 3]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<BYTE> result(out, out + out_size);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return result;
}

// For width 640, bar_width is 80. At x = 200, y = 20, frame 17 the bar is (2 + 2 + 0) % 8 = 4. The
// same x at y = 10 adds 4 and gives bar 0. A negative sum from a negative x or frame falls back to
// bar 0.
Rgb PatternColor(int x, int y, int frame, int width) {
    int bar_width = width >= 8 ? width / 8 : 1;
    int bar = (x / bar_width + frame / 8 + (y < kPatternTopRows ? 4 : 0)) % 8;
    return kBars[bar < 0 ? 0 : bar];
}

std::vector<BYTE> RenderRaw(const GUID& subtype, int width, int height, int frame) {
    int w = width;
    std::vector<BYTE> out;
    // An empty result comes back for a non-positive width, a zero height, or INT_MIN, which has no
    // positive magnitude. A negative height means top-down rows.
    if (w <= 0 || height == 0 || height == std::numeric_limits<int>::min()) return out;
    int h = height < 0 ? -height : height;
    bool bottom_up = height > 0;
    std::size_t W = static_cast<std::size_t>(w), H = static_cast<std::size_t>(h);
    // Chroma sizes round up: a 5x3 picture has a 3x2 chroma plane.
    std::size_t cw = (W + 1) / 2, ch = (H + 1) / 2;
    // The Y plane comes first, then two cw*ch chroma areas. I420 puts U before V, YV12 swaps them,
    // and NV12 interleaves U,V pairs from the first area. Each 2x2 block takes its chroma from its
    // top-left pixel. Planar rows are written top-down whatever the height's sign.
    auto planar = [&](bool swap_uv, bool interleaved) {
        out.assign(W * H + cw * ch * 2, 0);
        BYTE* Y = out.data();
        BYTE* U = Y + W * H;
        BYTE* V = U + cw * ch;
        for (std::size_t y = 0; y < H; ++y)
            for (std::size_t x = 0; x < W; ++x) {
                std::uint8_t yy, uu, vv;
                ToYuv(PatternColor(static_cast<int>(x), static_cast<int>(y), frame, w), &yy, &uu, &vv);
                Y[y * W + x] = yy;
                if (x % 2 == 0 && y % 2 == 0) {
                    std::size_t ci = (y / 2) * cw + x / 2;
                    if (interleaved) {
                        U[ci * 2] = uu;
                        U[ci * 2 + 1] = vv;
                    } else {
                        (swap_uv ? V : U)[ci] = uu;
                        (swap_uv ? U : V)[ci] = vv;
                    }
                }
            }
    };
    // Each pixel pair shares four bytes, ordered Y0 U Y1 V for YUY2 and U Y0 V Y1 for UYVY and
    // HDYC. Chroma comes from the even pixel. Rows are written top-down whatever the height's
    // sign.
    auto packed422 = [&](bool uyvy) {
        out.assign(W * H * 2, 0);
        for (std::size_t y = 0; y < H; ++y)
            for (std::size_t x = 0; x < W; ++x) {
                std::uint8_t yy, uu, vv;
                ToYuv(PatternColor(static_cast<int>(x), static_cast<int>(y), frame, w), &yy, &uu, &vv);
                BYTE* p = &out[(y * W + (x & ~std::size_t{1})) * 2];
                if (uyvy) {
                    p[(x & 1) ? 3 : 1] = yy;
                    if (!(x & 1)) p[0] = uu, p[2] = vv;
                } else {
                    p[(x & 1) ? 2 : 0] = yy;
                    if (!(x & 1)) p[1] = uu, p[3] = vv;
                }
            }
    };
    auto rgb = [&](int bytes_per_pixel) {
        // Rows are padded to four bytes: 3 pixels at 3 bytes each gives 9, which rounds to 12.
        std::size_t stride = (W * bytes_per_pixel + 3) & ~std::size_t{3};
        out.assign(stride * H, 0);
        for (std::size_t y = 0; y < H; ++y) {
            // Only the RGB layouts follow the sign: with a positive height, picture row y is
            // stored at buffer row H - 1 - y.
            std::size_t row = bottom_up ? H - 1 - y : y;
            for (std::size_t x = 0; x < W; ++x) {
                Rgb c = PatternColor(static_cast<int>(x), static_cast<int>(y), frame, w);
                BYTE* p = &out[row * stride + x * bytes_per_pixel];
                if (bytes_per_pixel == 2) {
                    // RGB565 keeps the top 5, 6 and 5 bits of red, green and blue and is stored
                    // low byte first.
                    std::uint16_t v =
                        static_cast<std::uint16_t>(((c.r >> 3) << 11) | ((c.g >> 2) << 5) | (c.b >> 3));
                    p[0] = static_cast<BYTE>(v & 0xFF);
                    p[1] = static_cast<BYTE>(v >> 8);
                } else {
                    // Bytes go in blue, green, red order, with alpha 255 in 32-bit layouts.
                    p[0] = c.b, p[1] = c.g, p[2] = c.r;
                    if (bytes_per_pixel == 4) p[3] = 255;
                }
            }
        }
    };
    // An unlisted subtype leaves out empty.
    if (subtype == MEDIASUBTYPE_I420 || subtype == MEDIASUBTYPE_IYUV)
        planar(false, false);
    else if (subtype == MEDIASUBTYPE_YV12)
        planar(true, false);
    else if (subtype == MEDIASUBTYPE_NV12)
        planar(false, true);
    else if (subtype == MEDIASUBTYPE_YUY2)
        packed422(false);
    else if (subtype == MEDIASUBTYPE_UYVY || subtype == MEDIASUBTYPE_HDYC)
        packed422(true);
    else if (subtype == MEDIASUBTYPE_RGB24)
        rgb(3);
    else if (subtype == MEDIASUBTYPE_RGB32 || subtype == MEDIASUBTYPE_ARGB32)
        rgb(4);
    else if (subtype == MEDIASUBTYPE_RGB565)
        rgb(2);
    return out;
}

std::vector<BYTE> RenderFrame(const AM_MEDIA_TYPE& mt, int frame) {
    const BITMAPINFOHEADER* bmi = dshow::VideoBitmapHeader(mt);
    if (bmi == nullptr) return {};
    int w = bmi->biWidth;
    int h = bmi->biHeight;
    if (h == std::numeric_limits<int>::min()) return {};  // no picture has that many rows
    // The JPEG is always encoded top-down at the height's magnitude.
    if (mt.subtype == MEDIASUBTYPE_MJPG) return EncodePatternJpeg(w, h < 0 ? -h : h, frame);
    if (mt.subtype == MEDIASUBTYPE_dvsd || mt.subtype == MEDIASUBTYPE_dvsl ||
        mt.subtype == MEDIASUBTYPE_dvhd) {
        // The record is the tag, then width, height magnitude and frame as 32-bit values in host
        // byte order, zero-padded to kDvPayloadBytes.
        std::vector<BYTE> out(kDvPayloadBytes, 0);
        std::memcpy(out.data(), "SDV1", 4);
        std::int32_t fields[3] = {w, h < 0 ? -h : h, frame};
        std::memcpy(out.data() + 4, fields, sizeof(fields));
        return out;
    }
    return RenderRaw(mt.subtype, w, h, frame);
}

// A negative width counts as 0. Rows of 4 bytes a pixel, padded to four, plus 4096 bytes cover
// every raw layout and the JPEG: 640x480 gives 2560 * 480 + 4096 = 1232896.
std::size_t MaxFrameBytes(const AM_MEDIA_TYPE& mt) {
    const BITMAPINFOHEADER* bmi = dshow::VideoBitmapHeader(mt);
    if (bmi == nullptr) return 0;
    std::size_t w = static_cast<std::size_t>(bmi->biWidth < 0 ? 0 : bmi->biWidth);
    std::size_t h = static_cast<std::size_t>(std::abs(std::int64_t{bmi->biHeight}));
    if (mt.subtype == MEDIASUBTYPE_dvsd || mt.subtype == MEDIASUBTYPE_dvsl || mt.subtype == MEDIASUBTYPE_dvhd)
        return kDvPayloadBytes;
    // Enough for any raw layout up to 32 bits a pixel and for a JPEG of the pattern.
    return ((w * 4 + 3) & ~std::size_t{3}) * h + 4096;
}

bool ParseDvPayload(const BYTE* data, std::size_t size, int* width, int* height, int* frame) {
    // On false the three outputs are left untouched.
    if (data == nullptr || size < kDvPayloadBytes || std::memcmp(data, "SDV1", 4) != 0) return false;
    std::int32_t fields[3];
    std::memcpy(fields, data + 4, sizeof(fields));
    *width = fields[0], *height = fields[1], *frame = fields[2];
    return true;
}

}  // namespace orvane::platform::sim
