// The sink filter at the end of a running capture graph: simulated cameras deliver through
// the platform's graph manager, allocator and capture pins into a capture object.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "orvane/platform/dshow/filter_graph.h"
#include "orvane/platform/sim/camera_world.h"
#include "orvane/platform/sim/test_pattern.h"
#include "orvane/src/windows/ds_utils.h"
#include "orvane/src/windows/sink_filter_ds.h"
#include "orvane/tests/sink_test_support.h"
#include "orvane/video_frame_buffer.h"

namespace orvane {
namespace {

using namespace orvane::test;
using namespace std::chrono_literals;
namespace sim = platform::sim;

// A capture graph as the capture object builds it: the camera's filter and the sink filter,
// the capture pin set to a format and connected directly to the sink's pin.
class SinkGraphTest : public ::testing::Test {
  protected:
    // COM starts multithreaded, and S_FALSE (already initialised on this thread) passes the >= 0
    // check. Cameras left from an earlier test are removed before enumeration can see them. The
    // count of outstanding task-memory blocks is taken before any graph exists, so TearDown's
    // comparison covers everything this test allocates.
    void SetUp() override {
        ASSERT_GE(CoInitializeEx(nullptr, COINIT_MULTITHREADED), 0);
        sim::RemoveAllCameras();
        task_blocks_ = platform::OutstandingTaskMemBlocks();
        Build();
    }
    // The graph and its filters are released before the cameras are removed and before COM is shut
    // down. Equal block counts mean every task-memory allocation made during the test, such as the
    // media types from GetStreamCaps, was freed.
    void TearDown() override {
        Teardown();
        sim::RemoveAllCameras();
        EXPECT_EQ(platform::OutstandingTaskMemBlocks(), task_blocks_);
        CoUninitialize();
    }

    // Gives each build a fresh capture object and graph, so tests that loop can call Teardown and
    // Build again without state carrying over. The sink gets the capture pointer at construction
    // and reports frames to it.
    void Build() {
        capture_ = std::make_unique<RecordingCapture>();
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   reinterpret_cast<void**>(&graph_)),
                  S_OK);
        control_ = QueryAs<IMediaControl>(graph_, IID_IMediaControl);
        ASSERT_NE(control_, nullptr);
        sink_ = new (std::nothrow) ComObject<SinkFilter>(capture_.get());
        // This reference belongs to the test. It is the one Teardown expects to be the last when
        // it releases the sink, after the graph has removed the filter.
        sink_->AddRef();
        ASSERT_EQ(graph_->AddFilter(sink_, L"SinkFilter"), S_OK);
        // The sink's free input pin, held by the test until Teardown. Every connection made here
        // ends at this pin.
        sink_pin_ = FindFreeInputPin(sink_);
        ASSERT_NE(sink_pin_, nullptr);
    }

    // Stops the graph, takes it apart and releases everything, in the capture object's order.
    void Teardown() {
        // The graph is stopped first, so no filter is still streaming when it is taken out.
        // Filters are removed from the graph before any test reference is released.
        if (control_) control_->Stop();
        if (graph_) {
            if (sink_) graph_->RemoveFilter(sink_);
            if (camera_filter_) graph_->RemoveFilter(camera_filter_);
            if (decoder_) graph_->RemoveFilter(decoder_);
        }
        SafeRelease(sink_pin_);
        SafeRelease(capture_pin_);
        SafeRelease(camera_filter_);
        SafeRelease(decoder_);
        SafeRelease(control_);
        SafeRelease(graph_);
        // Release must return exactly zero: after RemoveFilter and the pin release above, the
        // reference taken in Build is the last one. The pointer is cleared so a second Teardown,
        // as in the fixture's own TearDown after a test has rebuilt, skips it.
        if (sink_) {
            EXPECT_EQ(sink_->Release(), 0u);
            sink_ = nullptr;
        }
        // The capture object goes last, once the sink that points at it has been destroyed.
        capture_.reset();
    }

    // Adds a camera and its filter to the graph.
    std::shared_ptr<sim::Camera> AddCamera(sim::CameraConfig config) {
        // A 500 microsecond interval lets the tests that wait for several frames finish quickly.
        config.frame_interval = 500us;
        auto camera = sim::AddCamera(config);
        ICreateDevEnum* devices = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                   reinterpret_cast<void**>(&devices)),
                  S_OK);
        IEnumMoniker* monikers = nullptr;
        EXPECT_EQ(devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0), S_OK);
        devices->Release();
        IMoniker* moniker = nullptr;
        // Takes the first video input device. Every test removes all cameras before adding one, so
        // that device is the camera just added.
        if (monikers && monikers->Next(1, &moniker, nullptr) == S_OK) {
            EXPECT_EQ(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                            reinterpret_cast<void**>(&camera_filter_)),
                      S_OK);
            moniker->Release();
        }
        SafeRelease(monikers);
        EXPECT_NE(camera_filter_, nullptr);
        // Without a filter there is no capture pin, and a later Connect fails its interface
        // lookup.
        if (camera_filter_ == nullptr) return camera;
        EXPECT_EQ(graph_->AddFilter(camera_filter_, L"VideoCaptureFilter"), S_OK);
        // Only the pin in the capture category is used. The sink connects to it directly, with no
        // intermediate filter.
        capture_pin_ = FindOutputPin(camera_filter_, PIN_CATEGORY_CAPTURE);
        EXPECT_NE(capture_pin_, nullptr);
        return camera;
    }

    // Sets the capture pin to its capability `index`, tells the sink and connects the two.
    HRESULT Connect(int index, const CaptureCapability& requested) {
        // Reads the capture pin's capability at `index`, which the pin fills with a newly
        // allocated media type. The sink is told the requested capability before SetFormat and the
        // connection, so it already knows it when the pins negotiate. The connection is made only
        // if the pin accepted the format.
        IAMStreamConfig* config = QueryAs<IAMStreamConfig>(capture_pin_, IID_IAMStreamConfig);
        EXPECT_NE(config, nullptr);
        if (config == nullptr) return E_NOINTERFACE;
        AM_MEDIA_TYPE* mt = nullptr;
        VIDEO_STREAM_CONFIG_CAPS caps{};
        EXPECT_EQ(config->GetStreamCaps(index, &mt, reinterpret_cast<BYTE*>(&caps)), S_OK);
        sink_->RequestCapability(requested);
        HRESULT hr = config->SetFormat(mt);
        // The media type is freed whether or not SetFormat succeeded, which keeps the task-memory
        // check in TearDown balanced.
        DestroyMediaType(mt);
        config->Release();
        if (FAILED(hr)) return hr;
        // Passing no media type lets the pins negotiate, starting from the format just set on the
        // capture pin.
        return graph_->ConnectDirect(capture_pin_, sink_pin_, nullptr);
    }

    std::unique_ptr<RecordingCapture> capture_;
    IGraphBuilder* graph_ = nullptr;
    IMediaControl* control_ = nullptr;
    SinkFilter* sink_ = nullptr;
    IPin* sink_pin_ = nullptr;
    IBaseFilter* camera_filter_ = nullptr;
    IPin* capture_pin_ = nullptr;
    IBaseFilter* decoder_ = nullptr;
    // The outstanding task-memory block count recorded in SetUp.
    long task_blocks_ = 0;
};

struct Rgb {
    int r, g, b;
};

// The colour of a frame at (x, y), converted from I420 by the library.
Rgb ColorAt(const VideoFrame& frame, int x, int y) {
    const I420BufferInterface* i420 = frame.video_frame_buffer()->GetI420();
    const int w = frame.width(), h = frame.height();
    std::vector<uint8_t> argb(static_cast<std::size_t>(w) * h * 4);
    EXPECT_EQ(I420ToARGB(i420->data_y(), i420->stride_y(), i420->data_u(), i420->stride_u(), i420->data_v(),
                         i420->stride_v(), argb.data(), w * 4, w, h),
              0);
    const uint8_t* p = &argb[(static_cast<std::size_t>(y) * w + x) * 4];
    return {p[2], p[1], p[0]};
}

// What the camera's pattern looks like after the way back from the layout.
Rgb Expected(int x, int y, int width, bool jpeg) {
    sim::Rgb c = sim::PatternColor(x, y, 0, width);
    Rgb want{c.r, c.g, c.b};
    // Worked values for the expansion below: 16 becomes 0, 128 becomes 112*255/219 = 130, 235
    // becomes 255, and anything under 16 clamps to 0.
    if (jpeg) {
        // A JPEG holds full-range samples, which the I420 conversion reads as studio range.
        auto expand = [](int v) { return std::clamp((v - 16) * 255 / 219, 0, 255); };
        want = {expand(want.r), expand(want.g), expand(want.b)};
    }
    return want;
}

struct LayoutCase {
    const char* name;
    sim::StreamCap cap;
    int32_t pixel_format;  // of the requested capability
    HRESULT connect;       // what the direct connection answers
};

TEST_F(SinkGraphTest, EveryLayoutTheCamerasOfferReachesTheCaptureObjectUpright) {
    // The requested pixel format differs from the subtype in some rows: HDYC requests kUYVY, and
    // NV12 requests kI420.
    const LayoutCase cases[] = {
        {"YUY2", sim::Cap(MEDIASUBTYPE_YUY2, 64, 48), kYUY2, S_OK},
        {"YUY2 VIDEOINFOHEADER2", sim::Cap(MEDIASUBTYPE_YUY2, 64, 48, 30, FORMAT_VideoInfo2), kYUY2, S_OK},
        {"UYVY", sim::Cap(MEDIASUBTYPE_UYVY, 64, 48), kUYVY, S_OK},
        {"HDYC", sim::Cap(MEDIASUBTYPE_HDYC, 64, 48), kUYVY, S_OK},
        {"I420", sim::Cap(MEDIASUBTYPE_I420, 64, 48), kI420, S_OK},
        {"RGB24 bottom-up", sim::Cap(MEDIASUBTYPE_RGB24, 64, 48), kRGB24, S_OK},
        {"RGB24 top-down", sim::Cap(MEDIASUBTYPE_RGB24, 64, -48), kRGB24, S_OK},
        {"MJPG", sim::Cap(MEDIASUBTYPE_MJPG, 64, 48), kMJPG, S_OK},
        {"MJPG VIDEOINFOHEADER2", sim::Cap(MEDIASUBTYPE_MJPG, 64, 48, 30, FORMAT_VideoInfo2), kMJPG, S_OK},
        // Layouts the sink does not take.
        {"IYUV", sim::Cap(MEDIASUBTYPE_IYUV, 64, 48), kIYUV, VFW_E_NO_ACCEPTABLE_TYPES},
        {"YV12", sim::Cap(MEDIASUBTYPE_YV12, 64, 48), kYV12, VFW_E_NO_ACCEPTABLE_TYPES},
        {"NV12", sim::Cap(MEDIASUBTYPE_NV12, 64, 48), kI420, VFW_E_NO_ACCEPTABLE_TYPES},
        {"RGB565", sim::Cap(MEDIASUBTYPE_RGB565, 64, 48), kRGB565, VFW_E_NO_ACCEPTABLE_TYPES},
        {"RGB32", sim::Cap(MEDIASUBTYPE_RGB32, 64, 48), kARGB, VFW_E_NO_ACCEPTABLE_TYPES},
    };
    // Each layout gets a freshly built graph and camera, so a refused connection cannot affect the
    // next case.
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        Teardown();
        sim::RemoveAllCameras();
        Build();
        sim::CameraConfig config;
        // The camera lists a 32x16 YUY2 capability first and the case's capability second.
        // Connect(1, ...) therefore selects the case's capability.
        config.caps = {sim::Cap(MEDIASUBTYPE_YUY2, 32, 16), c.cap};
        auto camera = AddCamera(config);
        // The requested height is the cap's own height, so the top-down RGB24 case asks for -48.
        // Every delivered frame must still be 48 rows high.
        ASSERT_EQ(Connect(1, {64, c.cap.height, 30, c.pixel_format, false}), c.connect);
        // A refused layout must leave the sink's pin unconnected.
        if (c.connect != S_OK) {
            IPin* peer = nullptr;
            EXPECT_EQ(sink_pin_->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
            continue;
        }
        ASSERT_EQ(control_->Run(), S_OK);
        // Three frames must arrive before the wait fails. Only frames[0] is checked for colour,
        // but every frame is checked for size.
        ASSERT_TRUE(capture_->WaitForFrames(3));
        ASSERT_EQ(control_->Stop(), S_OK);
        const auto frames = capture_->Frames();
        for (const VideoFrame& f : frames) {
            EXPECT_EQ(f.width(), 64);
            EXPECT_EQ(f.height(), 48);
        }
        // The first frame shows the pattern's bars where they belong, top rows at the top.
        const bool jpeg = c.pixel_format == kMJPG;
        // The samples cover eight columns 8 pixels apart, each at a top, middle and bottom row. A
        // tolerance of 12 per channel absorbs rounding in the conversions on both sides.
        for (int x : {4, 12, 20, 28, 36, 44, 52, 60}) {
            for (int y : {1, 23, 46}) {
                const Rgb want = Expected(x, y, 64, jpeg);
                const Rgb got = ColorAt(frames[0], x, y);
                EXPECT_NEAR(got.r, want.r, 12) << "x " << x << " y " << y;
                EXPECT_NEAR(got.g, want.g, 12) << "x " << x << " y " << y;
                EXPECT_NEAR(got.b, want.b, 12) << "x " << x << " y " << y;
            }
        }
    }
}

TEST_F(SinkGraphTest, DvCameraDeliversThroughTheDecoder) {
    sim::CameraConfig config;
    config.caps = {sim::Cap(MEDIASUBTYPE_dvsd, 32, 16)};
    AddCamera(config);
    // A DV camera is connected through the platform's DV decoder rather than directly. The test
    // owns the decoder reference, and Teardown removes and releases it.
    ASSERT_EQ(CoCreateInstance(CLSID_DVVideoCodec, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&decoder_)),
              S_OK);
    ASSERT_EQ(graph_->AddFilter(decoder_, L"VideoDecoderDV"), S_OK);
    IPin* dv_in = FindFreeInputPin(decoder_);
    IPin* dv_out = FindOutputPin(decoder_, GUID_NULL);
    ASSERT_NE(dv_in, nullptr);
    ASSERT_NE(dv_out, nullptr);
    // DV formats are listed as YUY2; the sink offers that first and the decoder takes it.
    sink_->RequestCapability({32, 16, 30, kYUY2, false});
    // Both hops are direct connections: camera to decoder, then decoder to sink. The sink's pin
    // must end up with YUY2 as its connection type.
    ASSERT_EQ(graph_->ConnectDirect(capture_pin_, dv_in, nullptr), S_OK);
    ASSERT_EQ(graph_->ConnectDirect(dv_out, sink_pin_, nullptr), S_OK);
    AM_MEDIA_TYPE mt{};
    ASSERT_EQ(sink_pin_->ConnectionMediaType(&mt), S_OK);
    EXPECT_TRUE(IsEqualGUID(mt.subtype, MEDIASUBTYPE_YUY2));
    // The connection media type is cleared here, so the format block it allocated does not count
    // against the task-memory check.
    ClearMediaType(&mt);
    ASSERT_EQ(control_->Run(), S_OK);
    ASSERT_TRUE(capture_->WaitForFrames(3));
    ASSERT_EQ(control_->Stop(), S_OK);
    const auto frames = capture_->Frames();
    for (const VideoFrame& f : frames) {
        EXPECT_EQ(f.width(), 32);
        EXPECT_EQ(f.height(), 16);
    }
    // The decoded picture is the camera's pattern.
    for (int x : {2, 6, 10, 14, 18, 22, 26, 30}) {
        for (int y : {1, 14}) {
            // The decoder's output goes through no JPEG range expansion, so jpeg is false.
            const Rgb want = Expected(x, y, 32, false);
            const Rgb got = ColorAt(frames[0], x, y);
            EXPECT_NEAR(got.r, want.r, 12) << "x " << x << " y " << y;
            EXPECT_NEAR(got.g, want.g, 12) << "x " << x << " y " << y;
            EXPECT_NEAR(got.b, want.b, 12) << "x " << x << " y " << y;
        }
    }
    dv_in->Release();
    dv_out->Release();
}

// One YUY2 frame is 32*16*2 = 1024 bytes. The plain sample below is one frame of 0x80 bytes.
TEST_F(SinkGraphTest, StopHoldsSamplesBackUntilRunAndDisconnectWaitsForStop) {
    sim::CameraConfig config;
    config.caps = {sim::Cap(MEDIASUBTYPE_YUY2, 32, 16)};
    auto camera = AddCamera(config);
    ASSERT_EQ(Connect(0, {32, 16, 30, kYUY2, false}), S_OK);
    ASSERT_EQ(control_->Run(), S_OK);
    ASSERT_TRUE(capture_->WaitForFrames(2));
    // Disconnecting while running or paused is refused by the graph and the pin alike.
    EXPECT_EQ(sink_pin_->Disconnect(), VFW_E_NOT_STOPPED);
    EXPECT_EQ(graph_->Disconnect(sink_pin_), VFW_E_NOT_STOPPED);
    ASSERT_EQ(control_->Pause(), S_OK);
    EXPECT_EQ(sink_pin_->Disconnect(), VFW_E_NOT_STOPPED);

    // The frame count at Stop is the baseline: nothing may be added to it until the graph runs
    // again.
    ASSERT_EQ(control_->Stop(), S_OK);
    const std::size_t stopped_at = capture_->FrameCount();
    EXPECT_FALSE(camera->streaming());
    // The pin refuses samples now, whoever sends them.
    IMemInputPin* mem = QueryAs<IMemInputPin>(sink_pin_, IID_IMemInputPin);
    ASSERT_NE(mem, nullptr);
    PlainSample plain(std::vector<BYTE>(32 * 16 * 2, 0x80));
    // S_FALSE here means the sample is refused without an error.
    EXPECT_EQ(mem->Receive(&plain), S_FALSE);
    // 20 ms is forty camera intervals, long enough for any stray delivery to show in the count.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(capture_->FrameCount(), stopped_at);

    // Pausing does not take samples again; running does, over the same connection.
    ASSERT_EQ(control_->Pause(), S_OK);
    EXPECT_EQ(mem->Receive(&plain), S_FALSE);
    ASSERT_EQ(control_->Run(), S_OK);
    // Two frames beyond the count at Stop prove delivery resumed over the connection made earlier.
    ASSERT_TRUE(capture_->WaitForFrames(stopped_at + 2));
    mem->Release();

    ASSERT_EQ(control_->Stop(), S_OK);
    // Once stopped, the graph disconnects both pins. The pin's own Disconnect then returns S_FALSE
    // because nothing is left to disconnect.
    EXPECT_EQ(graph_->Disconnect(capture_pin_), S_OK);
    EXPECT_EQ(graph_->Disconnect(sink_pin_), S_OK);
    EXPECT_EQ(sink_pin_->Disconnect(), S_FALSE);
}

// A host may ask whether the graph streams from its frame callback while another thread
// runs, pauses or stops the graph: the filter's state is read and written on different threads.
TEST_F(SinkGraphTest, StateIsAnsweredWhileAnotherThreadChangesIt) {
    sim::CameraConfig config;
    config.caps = {sim::Cap(MEDIASUBTYPE_YUY2, 32, 16)};
    AddCamera(config);
    ASSERT_EQ(Connect(0, {32, 16, 30, kYUY2, false}), S_OK);
    std::atomic<bool> done{false};
    std::atomic<int> asked{0};
    std::atomic<int> odd_answers{0};
    // The asker thread queries the sink with a zero timeout. Any failure, or a state outside the
    // three defined ones, counts as an odd answer. The graph's answer is not checked; only the
    // call's overlap with the state changes matters.
    std::thread asker([&] {
        while (!done.load()) {
            FILTER_STATE state = State_Stopped;
            if (sink_->GetState(0, &state) != S_OK ||
                (state != State_Stopped && state != State_Paused && state != State_Running))
                ++odd_answers;
            OAFilterState graph_state = State_Stopped;
            control_->GetState(0, &graph_state);
            ++asked;
        }
    });
    while (asked.load() == 0) std::this_thread::yield();
    // Twenty full Run, Pause, Stop cycles give the asker many transitions to overlap with.
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(control_->Run(), S_OK);
        ASSERT_EQ(control_->Pause(), S_OK);
        ASSERT_EQ(control_->Stop(), S_OK);
    }
    done = true;
    asker.join();
    EXPECT_EQ(odd_answers.load(), 0);
    FILTER_STATE state = State_Running;
    // After the last Stop, a zero-timeout query must report Stopped.
    EXPECT_EQ(sink_->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
}

TEST_F(SinkGraphTest, FormatChangeInTheStream) {
    sim::CameraConfig config;
    config.caps = {sim::Cap(MEDIASUBTYPE_YUY2, 32, 16), sim::Cap(MEDIASUBTYPE_I420, 16, 8)};
    // After two samples the camera switches to I420 16x8, one of its listed capabilities. The
    // first two frames keep 32x16, and the rest must have the new size.
    config.switch_after_samples = 2;
    config.switch_to = sim::Cap(MEDIASUBTYPE_I420, 16, 8);
    AddCamera(config);
    ASSERT_EQ(Connect(0, {32, 16, 30, kYUY2, false}), S_OK);
    ASSERT_EQ(control_->Run(), S_OK);
    ASSERT_TRUE(capture_->WaitForFrames(4));
    ASSERT_EQ(control_->Stop(), S_OK);
    const auto frames = capture_->Frames();
    EXPECT_EQ(frames[0].width(), 32);
    EXPECT_EQ(frames[1].height(), 16);
    for (std::size_t i = 2; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].width(), 16) << i;
        EXPECT_EQ(frames[i].height(), 8) << i;
    }
    // No recorded graph events means the sink accepted the change without raising an error.
    EXPECT_TRUE(platform::dshow::RecordedGraphEvents(graph_).empty());
}

TEST_F(SinkGraphTest, AFormatChangeTheSinkRefusesWhenAskedNeverHappens) {
    sim::CameraConfig config;
    config.caps = {sim::Cap(MEDIASUBTYPE_YUY2, 32, 16)};
    config.switch_after_samples = 1;
    // RGB565 is a layout the sink refuses at connection time. The camera asks before switching, so
    // every frame stays at the 32-wide YUY2 format and no event is recorded.
    config.switch_to = sim::Cap(MEDIASUBTYPE_RGB565, 32, 16);
    AddCamera(config);
    ASSERT_EQ(Connect(0, {32, 16, 30, kYUY2, false}), S_OK);
    ASSERT_EQ(control_->Run(), S_OK);
    ASSERT_TRUE(capture_->WaitForFrames(4));
    ASSERT_EQ(control_->Stop(), S_OK);
    for (const VideoFrame& f : capture_->Frames()) EXPECT_EQ(f.width(), 32);
    EXPECT_TRUE(platform::dshow::RecordedGraphEvents(graph_).empty());
}

TEST_F(SinkGraphTest, AnUntranslatableFormatChangeAbortsUntilEndFlush) {
    sim::CameraConfig config;
    config.caps = {sim::Cap(MEDIASUBTYPE_YUY2, 32, 16)};
    config.switch_after_samples = 2;
    config.switch_to = sim::Cap(MEDIASUBTYPE_RGB565, 32, 16);
    // Here the RGB565 switch arrives after two samples without being offered to the sink first.
    config.switch_unasked = true;  // a driver that does not ask the sink first
    auto camera = AddCamera(config);
    ASSERT_EQ(Connect(0, {32, 16, 30, kYUY2, false}), S_OK);
    ASSERT_EQ(control_->Run(), S_OK);
    // The camera goes on sending; the pin answers each sample with an error now.
    ASSERT_TRUE(camera->WaitForSamples(8, 10s));
    // Of the eight samples the camera sent, only the two before the switch reached the capture
    // object.
    EXPECT_EQ(capture_->FrameCount(), 2u);
    auto events = platform::dshow::RecordedGraphEvents(graph_);
    // A single EC_ERRORABORT with VFW_E_TYPE_NOT_ACCEPTED is recorded, even though every later
    // sample was also rejected.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, EC_ERRORABORT);
    EXPECT_EQ(events[0].param1, VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_EQ(events[0].param2, 0);
    // After EndFlush samples reach the capture object again, in the last format it knew.
    ASSERT_EQ(sink_pin_->EndFlush(), S_OK);
    ASSERT_TRUE(capture_->WaitForFrames(4));
    ASSERT_EQ(control_->Stop(), S_OK);
    for (const VideoFrame& f : capture_->Frames()) EXPECT_EQ(f.width(), 32);
    EXPECT_EQ(platform::dshow::RecordedGraphEvents(graph_).size(), 1u);
}

TEST_F(SinkGraphTest, BuildingAndTearingDownManyTimesLeavesNothingBehind) {
    sim::CameraConfig config;
    config.caps = {sim::Cap(MEDIASUBTYPE_MJPG, 32, 16), sim::Cap(MEDIASUBTYPE_YUY2, 32, 16)};
    std::shared_ptr<sim::Camera> camera;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        Teardown();
        sim::RemoveAllCameras();
        Build();
        camera = AddCamera(config);
        // Even rounds connect MJPG (index 0), and odd rounds connect YUY2 (index 1).
        const int index = round % 2;
        ASSERT_EQ(Connect(index, {32, 16, 30, index == 0 ? kMJPG : kYUY2, false}), S_OK);
        ASSERT_EQ(control_->Run(), S_OK);
        ASSERT_TRUE(capture_->WaitForFrames(2));
        // Half the rounds drop the graph while it runs.
        if (round % 4 < 2) {
            ASSERT_EQ(control_->Stop(), S_OK);
        }
    }
    Teardown();
    // After the last teardown the camera reports no filter still open on it and no stream running.
    EXPECT_EQ(camera->active_filters(), 0);
    EXPECT_FALSE(camera->streaming());
    // The final Build gives TearDown its usual fixture to take apart, so the task-memory check
    // also covers a fresh build after the loop.
    Build();
}

}  // namespace
}  // namespace orvane
