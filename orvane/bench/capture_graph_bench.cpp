// Full-HD frames through the whole capture graph (simulated camera, sink filter, frame delivery,
// host sink) beside DeliverSample alone on the same samples. The camera runs free: it hands the
// next sample over as soon as the graph has taken the last, and paints each of its buffers only
// once, so what is measured is the graph and the conversion, not the simulator. The CPU column is
// the whole process's CPU time per frame, the streaming thread's included.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvane/factory.h"
#include "orvane/platform/sim/camera.h"
#include "orvane/platform/sim/camera_world.h"
#include "orvane/platform/sim/test_pattern.h"
#include "orvane/src/video_capture_base.h"

namespace orvane {
namespace {

namespace sim = platform::sim;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
const char kPath[] =
    "\\\\?\\usb#vid_1234&pid_5678&mi_00#7&1a2b&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";

class CountingSink : public VideoSinkInterface<VideoFrame> {
  public:
    void OnVideoFrame(const VideoFrame& frame) override {
        benchmark::DoNotOptimize(frame.width());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++count_;
        }
        arrived_.notify_all();
    }
    long count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    void WaitFor(long count) {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait(lock, [&] { return count_ >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    long count_ = 0;
};

GUID Subtype(int32_t pixel_format) { return pixel_format == kMJPG ? MEDIASUBTYPE_MJPG : MEDIASUBTYPE_YUY2; }

void BM_WholeGraph(benchmark::State& state) {
    const int32_t pixel_format = static_cast<int32_t>(state.range(0));
    sim::RemoveAllCameras();
    sim::CameraConfig config;
    config.device_path = std::wstring(kPath, kPath + std::strlen(kPath));
    config.caps = {sim::Cap(Subtype(pixel_format), kWidth, kHeight)};
    config.free_running = true;
    sim::AddCamera(config);

    CountingSink sink;
    std::shared_ptr<VideoCaptureInterface> capture = Factory::CreateVideoCapture(kPath, false);
    if (!capture) {
        state.SkipWithError("no capture object");
        return;
    }
    capture->SetSink(&sink);
    if (!capture->StartStreaming({kWidth, kHeight, 30, pixel_format, false})) {
        state.SkipWithError("cannot start");
        return;
    }
    sink.WaitFor(10);  // warmed up
    long next = sink.count();
    for (auto _ : state) sink.WaitFor(++next);
    capture->StopStreaming();
    capture->ClearSink();
    capture.reset();
    sim::RemoveAllCameras();
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

class BenchCapture : public VideoCaptureBase {
  public:
    CameraControllerInterface* camera_controller() override { return nullptr; }
    VideoProcessingInterface* video_processing() override { return nullptr; }
};

// The sample the free-running camera sends: each of its buffers holds one of the picture's
// first frames, which all look alike (the bars first move at frame 8).
std::vector<BYTE> CameraSample(int32_t pixel_format) {
    VIDEOINFOHEADER vih{};
    vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih.bmiHeader.biWidth = kWidth;
    vih.bmiHeader.biHeight = kHeight;
    vih.bmiHeader.biPlanes = 1;
    vih.bmiHeader.biBitCount = pixel_format == kMJPG ? 24 : 16;
    vih.bmiHeader.biCompression = Subtype(pixel_format).Data1;
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = Subtype(pixel_format);
    mt.formattype = FORMAT_VideoInfo;
    mt.cbFormat = sizeof(vih);
    mt.pbFormat = reinterpret_cast<BYTE*>(&vih);
    return sim::RenderFrame(mt, 0);
}

void BM_DeliverSampleAlone(benchmark::State& state) {
    const int32_t pixel_format = static_cast<int32_t>(state.range(0));
    // As many copies as the camera's allocator has buffers (three), so the conversion reads from
    // memory as it does in the graph rather than from one sample that stays in the cache.
    const std::vector<std::vector<BYTE>> samples(3, CameraSample(pixel_format));
    const CaptureCapability format{kWidth, kHeight, 30, pixel_format, false};
    BenchCapture capture;
    CountingSink sink;
    capture.SetSink(&sink);
    std::size_t next = 0;
    for (auto _ : state) {
        const std::vector<BYTE>& sample = samples[next++ % samples.size()];
        if (capture.DeliverSample(sample.data(), static_cast<int64_t>(sample.size()), format, 0) != 1) {
            state.SkipWithError("sample dropped");
            break;
        }
    }
    capture.ClearSink();
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void Formats(benchmark::internal::Benchmark* b) {
    b->ArgName("pixel_format")
        ->Arg(kYUY2)
        ->Arg(kMJPG)
        ->UseRealTime()
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_WholeGraph)->Apply(Formats);
BENCHMARK(BM_DeliverSampleAlone)->Apply(Formats);

}  // namespace
}  // namespace orvane

BENCHMARK_MAIN();
