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
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "orvane/fuzz/fuzz_input.h"
#include "orvane/src/video_capture_base.h"

namespace {

using orvane::fuzzing::FuzzInput;
using orvane::fuzzing::TouchPlane;

#define FUZZ_CHECK(condition)                                                       \
    do {                                                                            \
        if (!(condition)) {                                                         \
            std::fprintf(stderr, "sample_delivery_fuzz: failed: %s\n", #condition); \
            std::abort();                                                           \
        }                                                                           \
    } while (0)

// Frames past this many pixels are not tried: the fuzzer's memory limit, not the library's.
constexpr int64_t kMaxPixels = int64_t{1} << 24;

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
    }
};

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
        std::fprintf(stderr, "format %d %dx%d, %zu bytes: %s\n", format.pixel_format, format.width,
                     format.height, sample.size(), delivered ? "frame" : "dropped");
    }
    if (format.pixel_format != orvane::kMJPG && delivered == 1) {
        FUZZ_CHECK(static_cast<int64_t>(sample.size()) == expected);
    }
    capture.ClearSink();
    return 0;
}
