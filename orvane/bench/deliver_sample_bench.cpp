// Sample-to-frame delivery against the bare conversion it wraps, for full-HD samples.
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "orvane/platform/sim/test_pattern.h"
#include "orvane/src/i420_frame_buffer.h"
#include "orvane/src/video_capture_base.h"

namespace orvane {
namespace {

// Every sample and every I420 buffer in the file is full HD. Since kWidth is even, the chroma
// stride (kWidth + 1) / 2 used below comes to exactly 960.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Both control getters return null, so a VideoCaptureBase can be built and fed through
// DeliverSample directly, with no device or graph.
class BenchCapture : public VideoCaptureBase {
  public:
    CameraControllerInterface* camera_controller() override { return nullptr; }
    VideoProcessingInterface* video_processing() override { return nullptr; }
};

// It only passes the frame's width through DoNotOptimize, so the delivered frame counts as used
// and the work that produced it cannot be optimized away.
class CountingSink : public VideoSinkInterface<VideoFrame> {
  public:
    void OnVideoFrame(const VideoFrame& frame) override { benchmark::DoNotOptimize(frame.width()); }
};

// A picture with some structure, so the JPEG has real content to decode.
uint8_t Pattern(int x, int y, int channel) { return uint8_t((x * (channel + 1) + y * (3 - channel)) & 0xff); }

// Two bytes per pixel. Even bytes take channel 0, and odd bytes alternate between channel 1 at
// even x and channel 2 at odd x, which gives Y U Y V order. For example, x = 1, y = 0 writes
// Pattern(1,0,0) = 1 and Pattern(1,0,2) = 3.
std::vector<uint8_t> MakeYuy2() {
    std::vector<uint8_t> s(size_t(kWidth) * kHeight * 2);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            s[(size_t(y) * kWidth + x) * 2] = Pattern(x, y, 0);
            s[(size_t(y) * kWidth + x) * 2 + 1] = Pattern(x, y, 1 + (x & 1));
        }
    return s;
}

// Three bytes per pixel, channel c from Pattern: 6,220,800 bytes for full HD.
std::vector<uint8_t> MakeRgb24() {
    std::vector<uint8_t> s(size_t(kWidth) * kHeight * 3);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            for (int c = 0; c < 3; ++c) s[(size_t(y) * kWidth + x) * 3 + c] = Pattern(x, y, c);
    return s;
}

// This is the same picture as MakeRgb24, encoded at quality 85, so the MJPG run decodes content
// with the same structure as the raw formats.
std::vector<uint8_t> MakeMjpg() {
    std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            for (int c = 0; c < 3; ++c) rgb[(size_t(y) * kWidth + x) * 3 + c] = Pattern(x, y, c);
    // Cameras send 4:2:2.
    return platform::sim::EncodeJpeg(rgb.data(), kWidth, kHeight, platform::sim::JpegInput::kRgb, 85, true);
}

// A sample together with the format it is delivered as.
struct Input {
    std::vector<uint8_t> sample;
    CaptureCapability format;
};

// All three statics are built on the first call, before any timed loop, so neither the pattern
// fill nor the JPEG encode is measured. Any format other than YUY2 or MJPG gets the RGB24 input.
const Input& GetInput(int32_t pixel_format) {
    static const Input yuy2{MakeYuy2(), {kWidth, kHeight, 30, kYUY2, false}};
    static const Input mjpg{MakeMjpg(), {kWidth, kHeight, 30, kMJPG, false}};
    static const Input rgb24{MakeRgb24(), {kWidth, -kHeight, 30, kRGB24, false}};  // bottom-up
    return pixel_format == kYUY2 ? yuy2 : pixel_format == kMJPG ? mjpg : rgb24;
}

// kIsRate divides the iteration count by the elapsed time, so the counter reads as frames per
// second.
void SetFps(benchmark::State& state) {
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Each iteration runs the whole delivery path, sink call included. Any result other than 1 ends
// the run with an error instead of timing dropped samples.
void BM_DeliverSample(benchmark::State& state) {
    const Input& in = GetInput(int32_t(state.range(0)));
    BenchCapture capture;
    CountingSink sink;
    capture.SetSink(&sink);
    for (auto _ : state) {
        if (capture.DeliverSample(in.sample.data(), int64_t(in.sample.size()), in.format, 0) != 1) {
            state.SkipWithError("sample dropped");
            break;
        }
    }
    SetFps(state);
}

// One buffer is allocated before the loop and reused, so only the conversion itself is timed.
void BM_ConvertToI420Only(benchmark::State& state) {
    const Input& in = GetInput(int32_t(state.range(0)));
    base::scoped_refptr<I420FrameBuffer> buffer =
        I420FrameBuffer::Create(kWidth, kHeight, kWidth, (kWidth + 1) / 2, (kWidth + 1) / 2);
    const uint32_t fourcc = PixelFormatToFourCc(in.format.pixel_format);
    for (auto _ : state) {
        // The crop is at 0,0 and the source height is the format's height: for RGB24 that is
        // negative, so libyuv reads the sample bottom-up. A return of 0 means success.
        const int r = libyuv::ConvertToI420(in.sample.data(), in.sample.size(), buffer->mutable_data_y(),
                                            buffer->stride_y(), buffer->mutable_data_u(), buffer->stride_u(),
                                            buffer->mutable_data_v(), buffer->stride_v(), 0, 0, kWidth,
                                            in.format.height, kWidth, kHeight, libyuv::kRotate0, fourcc);
        if (r != 0) {
            state.SkipWithError("conversion failed");
            break;
        }
        // Makes the buffer writes count as observable, so the conversion is not dropped as dead
        // stores.
        benchmark::ClobberMemory();
    }
    SetFps(state);
}

// Both, one after the other in each iteration, so that load from elsewhere on the machine
// hits them alike; reports the ratio of delivery time to bare conversion time.
void BM_DeliveryOverhead(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const Input& in = GetInput(int32_t(state.range(0)));
    BenchCapture capture;
    CountingSink sink;
    capture.SetSink(&sink);
    base::scoped_refptr<I420FrameBuffer> buffer =
        I420FrameBuffer::Create(kWidth, kHeight, kWidth, (kWidth + 1) / 2, (kWidth + 1) / 2);
    const uint32_t fourcc = PixelFormatToFourCc(in.format.pixel_format);
    Clock::duration deliver{}, convert{};
    for (auto _ : state) {
        // Three timestamps split each iteration into the delivery part (t0 to t1) and the bare
        // conversion part (t1 to t2).
        const Clock::time_point t0 = Clock::now();
        const int delivered =
            capture.DeliverSample(in.sample.data(), int64_t(in.sample.size()), in.format, 0);
        const Clock::time_point t1 = Clock::now();
        const int converted = libyuv::ConvertToI420(
            in.sample.data(), in.sample.size(), buffer->mutable_data_y(), buffer->stride_y(),
            buffer->mutable_data_u(), buffer->stride_u(), buffer->mutable_data_v(), buffer->stride_v(), 0, 0,
            kWidth, in.format.height, kWidth, kHeight, libyuv::kRotate0, fourcc);
        // Placed before t2 so the conversion's writes fall inside its own interval.
        benchmark::ClobberMemory();
        const Clock::time_point t2 = Clock::now();
        if (delivered != 1 || converted != 0) {
            state.SkipWithError("sample not converted");
            break;
        }
        deliver += t1 - t0;
        convert += t2 - t1;
        // With UseManualTime this value, covering both parts, is the reported iteration time.
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    const double deliver_s = std::chrono::duration<double>(deliver).count();
    const double convert_s = std::chrono::duration<double>(convert).count();
    if (deliver_s > 0 && convert_s > 0) {
        state.counters["deliver_fps"] = double(state.iterations()) / deliver_s;
        state.counters["convert_fps"] = double(state.iterations()) / convert_s;
        // Delivery time over conversion time: 12 ms of delivery against 10 ms of conversion reads
        // as 1.2.
        state.counters["overhead"] = deliver_s / convert_s;
    }
}

// One run per layout: YUY2, MJPG and RGB24, reported in milliseconds.
void Formats(benchmark::internal::Benchmark* b) {
    b->ArgName("fmt")->Arg(kYUY2)->Arg(kMJPG)->Arg(kRGB24)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_DeliverSample)->Apply(Formats);
BENCHMARK(BM_ConvertToI420Only)->Apply(Formats);
BENCHMARK(BM_DeliveryOverhead)->Apply(Formats)->UseManualTime();

}  // namespace
}  // namespace orvane

BENCHMARK_MAIN();
