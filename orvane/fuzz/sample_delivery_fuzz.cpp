// Sample delivery: one raw sample of any pixel format, size and length, with any bytes, turned
// into a frame. A frame that comes out must be whole: the absolute size of the format, every
// plane readable, handed to the sink exactly once.
//
// Input: the pixel format (a byte: 0 to 10 that value, 11 to 15 values no format has), a byte of
// options (bit 0: sizes are 32-bit, else 16-bit; bit 1: the sample has the length the format asks
// for, its bytes repeating the rest of the input; bit 2: one byte fewer, bit 3: one byte more),
// width, height, then the sample.
#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "orvane/fuzz/fuzz_input.h"
#include "orvane/src/video_capture_base.h"

// After the standard headers: it uses size_t and FILE without declaring them.
#include <jpeglib.h>

namespace {

using orvane::fuzzing::FuzzInput;
using orvane::fuzzing::TouchPlane;

// Sizes past this many pixels are not tried, for the fuzzer's speed and memory, not the library's
// sake; 31x32768 still fits.
constexpr int64_t kMaxPixels = int64_t{1} << 20;

class Capture final : public orvane::VideoCaptureBase {
  public:
    Capture() = default;
    orvane::CameraControllerInterface* camera_controller() override { return nullptr; }
    orvane::VideoProcessingInterface* video_processing() override { return nullptr; }
};

class Sink final : public orvane::VideoSinkInterface<orvane::VideoFrame> {
  public:
    int expected_width = 0;
    int expected_height = 0;
    // The luma the frame must carry, when known; compared within a mean difference per pixel.
    std::vector<uint8_t> expected_luma;
    int tolerance = 0;
    int frames = 0;

    void OnVideoFrame(const orvane::VideoFrame& frame) override {
        ++frames;
        FUZZ_CHECK(frame.width() == expected_width && frame.height() == expected_height);
        const auto buffer = frame.video_frame_buffer();
        FUZZ_CHECK(buffer);
        const orvane::I420BufferInterface* i420 = buffer->GetI420();
        FUZZ_CHECK(i420 != nullptr);
        FUZZ_CHECK(i420->stride_y() >= i420->width() && i420->stride_u() >= i420->chroma_width() &&
                   i420->stride_v() >= i420->chroma_width());
        TouchPlane(i420->data_y(), i420->stride_y(), i420->width(), i420->height());
        TouchPlane(i420->data_u(), i420->stride_u(), i420->chroma_width(), i420->chroma_height());
        TouchPlane(i420->data_v(), i420->stride_v(), i420->chroma_width(), i420->chroma_height());
        if (expected_luma.empty()) return;
        // A frame that was never written, written upside down or from the wrong place shows here.
        int64_t difference = 0;
        for (int row = 0; row < expected_height; ++row) {
            const uint8_t* got = i420->data_y() + static_cast<int64_t>(row) * i420->stride_y();
            const uint8_t* want = expected_luma.data() + static_cast<int64_t>(row) * expected_width;
            for (int col = 0; col < expected_width; ++col) difference += std::abs(got[col] - want[col]);
        }
        FUZZ_CHECK(difference <= int64_t{tolerance} * expected_width * expected_height);
    }
};

// libjpeg's own decoding of a JPEG to grey, the luma a camera frame of it must carry; empty when
// libjpeg finds fault with the stream or its size is not the one given.
struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

std::vector<uint8_t> DecodeLuma(const std::vector<uint8_t>& jpeg, int width, int height) {
    jpeg_decompress_struct cinfo;
    JpegError error;
    cinfo.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = [](j_common_ptr c) {
        std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
    };
    error.manager.emit_message = [](j_common_ptr c, int level) {
        if (level < 0) ++c->err->num_warnings;
    };
    // Static: a local changed between setjmp and longjmp would not be safe to use afterwards.
    static std::vector<uint8_t> luma;
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return {};
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK || static_cast<int>(cinfo.image_width) != width ||
        static_cast<int>(cinfo.image_height) != height) {
        jpeg_destroy_decompress(&cinfo);
        return {};
    }
    cinfo.out_color_space = JCS_GRAYSCALE;
    // The converter decodes with the fast integer transform, which strong quantisation drives far
    // from the accurate one.
    cinfo.dct_method = JDCT_IFAST;
    jpeg_start_decompress(&cinfo);
    luma.resize(static_cast<size_t>(width) * height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = luma.data() + static_cast<size_t>(cinfo.output_scanline) * width;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    const bool clean = cinfo.err->num_warnings == 0;
    jpeg_destroy_decompress(&cinfo);
    return clean ? luma : std::vector<uint8_t>();
}

int32_t PixelFormat(uint8_t selector) {
    static constexpr int32_t kUnknown[] = {-1, 11, INT_MAX, INT_MIN, 0x47504a4d};
    selector %= 16;
    return selector <= 10 ? selector : kUnknown[selector - 11];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    orvane::CaptureCapability format;
    format.pixel_format = PixelFormat(in.U8());
    const uint8_t options = in.U8();
    format.width = (options & 1) ? in.I32() : in.I16();
    format.height = (options & 1) ? in.I32() : in.I16();
    format.max_fps = 30;
    const int64_t abs_width = format.width < 0 ? -int64_t{format.width} : format.width;
    const int64_t abs_height = format.height < 0 ? -int64_t{format.height} : format.height;
    if (abs_width * abs_height > kMaxPixels) return 0;

    std::vector<uint8_t> sample(in.rest(), in.rest() + in.rest_size());
    const int64_t expected = orvane::ExpectedSampleLength(format);
    if ((options & 2) && expected >= 0 && expected <= 6 * kMaxPixels) {
        int64_t length = expected;
        if (options & 4) --length;
        if (options & 8) ++length;
        if (length < 0) length = 0;
        std::vector<uint8_t> fitted(static_cast<size_t>(length));
        for (size_t i = 0; i < fitted.size() && !sample.empty(); ++i) fitted[i] = sample[i % sample.size()];
        sample.swap(fitted);
    }

    Capture capture;
    Sink sink;
    sink.expected_width = static_cast<int>(abs_width);
    sink.expected_height = static_cast<int>(abs_height);
    const bool planar = format.pixel_format == orvane::kI420 || format.pixel_format == orvane::kIYUV ||
                        format.pixel_format == orvane::kYV12;
    if (planar && static_cast<int64_t>(sample.size()) == expected && abs_width > 0 && abs_height > 0) {
        // Planar samples carry their luma first; a bottom-up one comes out upright.
        sink.expected_luma.resize(static_cast<size_t>(abs_width * abs_height));
        for (int64_t row = 0; row < abs_height; ++row) {
            const int64_t from = format.height < 0 ? abs_height - 1 - row : row;
            std::copy_n(sample.begin() + from * abs_width, abs_width,
                        sink.expected_luma.begin() + row * abs_width);
        }
    } else if (format.pixel_format == orvane::kMJPG && abs_width > 0 && abs_height > 0) {
        sink.expected_luma = DecodeLuma(sample, static_cast<int>(abs_width), static_cast<int>(abs_height));
        sink.tolerance = 1;
    }
    capture.SetSink(&sink);
    // An exact-size copy, so that a read past the sample's end is seen.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[sample.size()]);
    std::copy(sample.begin(), sample.end(), exact.get());
    const int delivered =
        capture.DeliverSample(exact.get(), static_cast<int64_t>(sample.size()), format, 1234);
    FUZZ_CHECK(delivered == sink.frames);
    // FUZZ_TRACE=1 shows what became of the sample, for checking a seed.
    static const bool trace = std::getenv("FUZZ_TRACE") != nullptr;
    if (trace) {
        std::fprintf(stderr, "format %d %dx%d, %zu bytes: %s%s\n", format.pixel_format, format.width,
                     format.height, sample.size(), delivered ? "frame" : "dropped",
                     delivered && !sink.expected_luma.empty() ? ", luma checked" : "");
    }
    if (format.pixel_format != orvane::kMJPG && delivered == 1) {
        FUZZ_CHECK(static_cast<int64_t>(sample.size()) == expected);
    }
    capture.ClearSink();
    return 0;
}
