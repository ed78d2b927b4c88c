// The DirectShow capture object against simulated cameras: graph building, the format chosen
// for a request and what the camera and the sink filter are told, DV, running and pausing,
// frames, and the object's end from host threads and from inside its own sink.
#include "orvane/src/windows/video_capture_ds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane/factory.h"
#include "orvane/log.h"
#include "orvane/platform/dshow/filter_graph.h"
#include "orvane/platform/sim/camera.h"
#include "orvane/platform/sim/camera_world.h"
#include "orvane/platform/win/clock.h"
#include "orvane/src/capture_lifecycle_thread.h"
#include "orvane/src/windows/ds_utils.h"
#include "orvane/tests/deadlock_signal.h"
#include "orvane/tests/log_collector.h"

namespace orvane {

// What the host cannot see: the graph and the sink filter's pin.
struct VideoCaptureDSTestPeer {
    // The accessors hand back what get() returns, with no reference added here. The tests never
    // release these pointers and use them only while they still hold the capture object.
    static IGraphBuilder* graph(VideoCaptureInterface* capture) { return Of(capture)->graph_builder.get(); }
    static IPin* sink_pin(VideoCaptureInterface* capture) { return Of(capture)->sink_pin.get(); }
    // This pointer stays null until a DV connection has created the decoder. The DV test checks it
    // both before and after its first StartStreaming.
    static IBaseFilter* dv_decoder(VideoCaptureInterface* capture) { return Of(capture)->dv_decoder.get(); }

  private:
    // The static_cast checks nothing, so the pointer passed in must really be a VideoCaptureDS.
    // Every test passes objects that came from Factory::CreateVideoCapture.
    static VideoCaptureDS* Of(VideoCaptureInterface* capture) {
        return static_cast<VideoCaptureDS*>(capture);
    }
};

namespace {

namespace sim = platform::sim;
using Peer = VideoCaptureDSTestPeer;
using namespace std::chrono_literals;
using testing_support::ClearLog;
using testing_support::CollectedLog;
using testing_support::CollectLog;

using test::AwaitOrEnd;
using test::kDeadlockGuard;
using test::Signal;

// These are three distinct device ids for the simulated world. kPath is the default in both
// CameraWith and Create. The other two let a test hold up to three cameras at once without their
// ids colliding.
const char kPath[] =
    "\\\\?\\usb#vid_1234&pid_5678&mi_00#7&1a2b&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
const char kSecondPath[] =
    "\\\\?\\usb#vid_1234&pid_9abc&mi_00#7&3c4d&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
const char kThirdPath[] =
    "\\\\?\\usb#vid_1234&pid_def0&mi_00#7&5e6f&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";

// Each byte becomes one wchar_t. That is enough for the plain ASCII paths above.
std::wstring Wide(const char* s) { return std::wstring(s, s + std::strlen(s)); }

// The config's device path matches the id that Create later passes, so the factory finds this
// camera. The capabilities are listed back in the order given here, as
// CurrentAndListedCapabilities shows.
sim::CameraConfig CameraWith(std::vector<sim::StreamCap> caps, const char* path = kPath) {
    sim::CameraConfig config;
    config.device_path = Wide(path);
    config.caps = std::move(caps);
    return config;
}

// A cap with an explicit interval list is what the frame-rate cases call one with frame-rate
// control. A cap without the list has none.
sim::StreamCap WithRateList(sim::StreamCap cap, std::vector<LONGLONG> intervals) {
    cap.frame_intervals = std::move(intervals);
    return cap;
}

// The first media type that the sink's pin offers: the capability it was told.
struct SinkRequest {
    // The subtype is compared against the camera's set format in the MJPG and frame-rate tests.
    GUID subtype;
    LONG width, height;
    // This is in 100-nanosecond units. For example, 30 fps is 10,000,000 / 30 = 333333 after
    // truncation.
    REFERENCE_TIME frame_time;
};

// A failed enumeration, or a missing first type, returns the zeroed SinkRequest. The comparisons
// that follow then fail instead of reading through a null pointer.
SinkRequest ToldTheSink(VideoCaptureInterface* capture) {
    SinkRequest told{};
    IEnumMediaTypes* types = nullptr;
    EXPECT_EQ(Peer::sink_pin(capture)->EnumMediaTypes(&types), S_OK);
    if (types == nullptr) return told;
    AM_MEDIA_TYPE* mt = nullptr;
    ULONG fetched = 0;
    // Only the first offered type is fetched. The enumerator is released at once, because nothing
    // else is read from it.
    types->Next(1, &mt, &fetched);
    types->Release();
    EXPECT_EQ(fetched, 1u);
    if (mt == nullptr) return told;
    EXPECT_EQ(mt->formattype, FORMAT_VideoInfo);
    // The format block is read as VIDEOINFOHEADER. Every frame-rate case passes through the
    // FORMAT_VideoInfo expectation here, including the one whose camera cap uses VIDEOINFOHEADER2,
    // so the sink is told a plain VIDEOINFOHEADER either way.
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
    // All fields are copied out before the media type is destroyed.
    told = {mt->subtype, vih->bmiHeader.biWidth, vih->bmiHeader.biHeight, vih->AvgTimePerFrame};
    // DestroyMediaType frees the format block as well as the AM_MEDIA_TYPE itself.
    DestroyMediaType(mt);
    return told;
}

// Keeps the last frame and counts them; an optional hook runs inside each call. Tests declare it
// before the capture object that feeds it, so that it outlives that object.
class FrameSink : public VideoSinkInterface<VideoFrame> {
  public:
    // The copy and the counters change under mutex_. The notify and the hook happen after the lock
    // is released.
    void OnVideoFrame(const VideoFrame& frame) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            last_ = frame;
            ++count_;
            // after_close_ grows only for deliveries that begin after Close() has returned. A
            // non-zero value therefore means a frame reached the sink after the test declared it
            // let go.
            if (closed_) ++after_close_;
        }
        // The predicate in WaitForMore rechecks count_, so notifying outside the lock loses no
        // wake-up.
        arrived_.notify_all();
        // The hook runs without mutex_. Hooks call Close(), which locks the same non-recursive
        // std::mutex, and that would deadlock if the lock were still held here.
        if (hook) hook(frame);
    }

    // Waits for `more` frames beyond those seen so far.
    bool WaitForMore(int more) {
        // The target is fixed at the moment of the call. For example, with count_ at 5,
        // WaitForMore(2) waits for 7 and returns false if kDeadlockGuard passes first.
        std::unique_lock<std::mutex> lock(mutex_);
        const int target = count_ + more;
        return arrived_.wait_for(lock, kDeadlockGuard, [&] { return count_ >= target; });
    }
    VideoFrame last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }
    // From now on every call is counted as one too many.
    void Close() {
        // This is called right after the capture object's last handle is dropped or its sink is
        // cleared, so any later delivery shows up in after_close().
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    int after_close() {
        std::lock_guard<std::mutex> lock(mutex_);
        return after_close_;
    }

    // The streaming thread reads the hook on every frame without a lock. For that reason the tests
    // assign it before SetSink makes deliveries possible.
    std::function<void(const VideoFrame&)> hook;

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    // The sink starts with an empty built frame, so last() has something to return before any
    // delivery.
    VideoFrame last_ = VideoFrame::Builder().build();
    int count_ = 0;
    bool closed_ = false;
    int after_close_ = 0;
};

// A camera with a YUY2 and an I420 format whose filter sets `stopping` once a stop or pause has
// begun, before it waits for the streaming thread.
std::shared_ptr<sim::Camera> AddCameraSignallingStops(Signal& stopping) {
    // There are two formats so that the format-change case has a second one to move to: 640x480
    // YUY2 and 320x240 I420. The caller's Signal is captured by reference and must outlive the
    // camera.
    sim::CameraConfig config =
        CameraWith({sim::Cap(MEDIASUBTYPE_YUY2, 640, 480), sim::Cap(MEDIASUBTYPE_I420, 320, 240)});
    // The simulated filter runs this when a stop or pause begins, before it waits for the
    // streaming thread. A hook blocked on `stopping` therefore knows the stop is under way and is
    // waiting for it.
    config.while_stopping = [&stopping] { stopping.Set(); };
    return sim::AddCamera(config);
}

int LifecycleThreadComInits() {
    // Drain runs first. Teardowns queued by dropped objects may still hold a COM initialisation on
    // the lifecycle thread, and counting before they finish would count those too.
    CaptureLifecycleThread::Drain();  // teardowns still on their way
    int count = -1;
    // init_count is per thread, so it is read on the lifecycle thread itself. If the lambda never
    // ran, count stays -1, and any expectation of 0 or 1 then fails.
    CaptureLifecycleThread::Run([&] { count = platform::CurrentApartment().init_count; });
    return count;
}

class VideoCaptureDSTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test starts with no cameras and an empty log. It collects every log record so that
        // tests can assert on what was written.
        sim::RemoveAllCameras();
        ClearLog();
        SetOrvaneLogCallback(CollectLog);
    }
    void TearDown() override {
        // The DV decoder failure is reset here as well. A test that stops early at an ASSERT
        // inside its loop would otherwise leave the failure set for the next test.
        SetOrvaneLogCallback(nullptr);
        sim::RemoveAllCameras();
        platform::SetCreateInstanceFailure(CLSID_DVVideoCodec, S_OK);
        // Every capture object has gone, and with it every COM initialisation it made.
        EXPECT_EQ(LifecycleThreadComInits(), 0);
    }

    static std::shared_ptr<VideoCaptureInterface> Create(bool connect, const char* id = kPath) {
        // `connect` chooses whether the build also connects the pins and pauses the graph. The
        // tests below show both outcomes.
        return Factory::CreateVideoCapture(id, connect);
    }
};

// ---- building ----------------------------------------------------------------------------------

TEST_F(VideoCaptureDSTest, FactoryGivesNothingForBadIdsAndIncompleteDevices) {
    // `camera` edits the config of a camera that otherwise builds. `null_id` makes the factory
    // receive nullptr rather than the case's string.
    struct Case {
        const char* name;
        std::function<void(sim::CameraConfig&)> camera;  // null: no camera at all
        std::string id;
        bool null_id;
    };
    // Each case gives one reason to refuse a build: no id, an id over 1024 bytes, an id no camera
    // has, or a camera lacking camera control, image adjustment, or a capture-category pin.
    const Case cases[] = {
        {"null id", [](sim::CameraConfig&) {}, "", true},
        {"id of 1025 bytes", [](sim::CameraConfig&) {}, std::string(1025, 'a'), false},
        {"unknown id", [](sim::CameraConfig&) {}, "\\\\?\\usb#vid_ffff&pid_ffff#0", false},
        {"no camera control", [](sim::CameraConfig& c) { c.has_camera_control = false; }, kPath, false},
        {"no image adjustment", [](sim::CameraConfig& c) { c.has_proc_amp = false; }, kPath, false},
        {"no capture pin", [](sim::CameraConfig& c) { c.capture_category = PIN_CATEGORY_PREVIEW; }, kPath,
         false},
    };
    // Both connect modes must refuse. The camera is re-added on every pass, so active_filters
    // counts only this attempt.
    for (const Case& c : cases) {
        for (bool connect : {false, true}) {
            sim::RemoveAllCameras();
            sim::CameraConfig config = CameraWith({sim::Cap(MEDIASUBTYPE_YUY2, 640, 480)});
            c.camera(config);
            // The camera is added after the case's edit, so the factory sees the incomplete
            // device.
            auto camera = sim::AddCamera(config);
            EXPECT_EQ(Create(connect, c.null_id ? nullptr : c.id.c_str()), nullptr)
                << c.name << " " << connect;
            // What a failed build had taken is given back.
            EXPECT_EQ(camera->active_filters(), 0) << c.name;
        }
    }
    // Refusals are silent: no case here writes a log record.
    EXPECT_TRUE(CollectedLog().empty());
}

TEST_F(VideoCaptureDSTest, WithoutConnectTheGraphHoldsBothFiltersUnconnected) {
    // The two formats give the second request something other than the stored default to connect
    // to.
    auto camera = sim::AddCamera(
        CameraWith({sim::Cap(MEDIASUBTYPE_YUY2, 640, 480), sim::Cap(MEDIASUBTYPE_I420, 320, 240)}));
    FrameSink sink;
    auto capture = Create(false);
    ASSERT_NE(capture, nullptr);
    // A use_count of 1 means the factory hands back the only owner. Resetting this pointer
    // therefore ends the object.
    EXPECT_EQ(capture.use_count(), 1);
    // There are two filters, the camera's and the sink's. No decoder is added for YUY2 or I420.
    EXPECT_EQ(platform::dshow::GraphFilterCount(Peer::graph(capture.get())), 2);
    IPin* peer = nullptr;
    // On VFW_E_NOT_CONNECTED, ConnectedTo leaves peer null, so there is no reference to release.
    EXPECT_EQ(Peer::sink_pin(capture.get())->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    // Building without connect sets no format on the camera.
    EXPECT_TRUE(camera->set_formats().empty());
    EXPECT_FALSE(capture->IsStreaming());

    // The default request equals the stored one: the graph only runs, unconnected, and no
    // frame comes.
    EXPECT_TRUE(capture->StartStreaming({640, 480, 30, kI420, false}));
    EXPECT_TRUE(capture->IsStreaming());
    EXPECT_TRUE(camera->set_formats().empty());
    // IsStreaming is true while the camera is not streaming. The graph runs, but the unconnected
    // capture pin has nowhere to deliver.
    EXPECT_FALSE(camera->streaming());

    // Any other request connects first.
    capture->SetSink(&sink);
    // 320x240 differs from the stored 640x480 request, so the object connects and picks the
    // camera's I420 cap of that size. The sink was set first so that frames from this connection
    // reach it.
    EXPECT_TRUE(capture->StartStreaming({320, 240, 30, kI420, false}));
    ASSERT_EQ(camera->set_formats().size(), 1u);
    EXPECT_EQ(camera->set_formats()[0].subtype, MEDIASUBTYPE_I420);
    ASSERT_TRUE(sink.WaitForMore(1));
    EXPECT_EQ(sink.last().width(), 320);
    EXPECT_EQ(sink.last().height(), 240);
}

TEST_F(VideoCaptureDSTest, ConnectWithAnMjpgBestFormatSetsItTellsTheSinkAndPauses) {
    // The default request is 640x480 at 30 fps. Only the MJPG cap has that size, so it is chosen
    // over the smaller YUY2 one. Its interval list allows either 60 or 30 fps.
    auto camera =
        sim::AddCamera(CameraWith({sim::Cap(MEDIASUBTYPE_YUY2, 320, 240),
                                   WithRateList(sim::Cap(MEDIASUBTYPE_MJPG, 640, 480, 60),
                                                {sim::IntervalForFps(60), sim::IntervalForFps(30)})}));
    FrameSink sink;
    auto capture = Create(true);
    ASSERT_NE(capture, nullptr);
    ASSERT_EQ(camera->set_formats().size(), 1u);
    // The record is copied, so the checks below do not depend on the vector returned by
    // set_formats().
    const sim::SetFormatRecord set = camera->set_formats()[0];
    EXPECT_EQ(set.subtype, MEDIASUBTYPE_MJPG);
    EXPECT_EQ(set.width, 640);
    EXPECT_EQ(set.height, 480);
    EXPECT_EQ(set.frame_time, 333333);  // 60 fps limited to the 30 asked for
    // The sink is told the same subtype, size and interval that the camera was set to.
    const SinkRequest told = ToldTheSink(capture.get());
    EXPECT_EQ(told.subtype, MEDIASUBTYPE_MJPG);
    EXPECT_EQ(told.width, 640);
    EXPECT_EQ(told.height, 480);
    EXPECT_EQ(told.frame_time, 333333);

    // Paused: connected, not streaming, until StartStreaming runs it.
    EXPECT_FALSE(capture->IsStreaming());
    // No sample has been delivered: a paused graph passes nothing on.
    EXPECT_EQ(camera->samples_delivered(), 0);
    capture->SetSink(&sink);
    EXPECT_TRUE(capture->StartStreaming({640, 480, 30, kI420, false}));
    EXPECT_TRUE(capture->IsStreaming());
    EXPECT_EQ(camera->set_formats().size(), 1u);  // the same request: no reconnection
    // The first frame after the run has the MJPG size, 640x480.
    ASSERT_TRUE(sink.WaitForMore(1));
    EXPECT_EQ(sink.last().width(), 640);
    EXPECT_EQ(sink.last().height(), 480);
}

TEST_F(VideoCaptureDSTest, FrameRateRuleAndFrameInterval) {
    // `set_interval` is what the camera's format is set to. `sink_interval` is what the sink pin
    // offers, both in 100-nanosecond units.
    struct Case {
        const char* name;
        sim::StreamCap cap;
        int requested_fps;
        REFERENCE_TIME set_interval;   // what the camera's format is set to
        REFERENCE_TIME sink_interval;  // 10,000,000 / the frame rate the sink is told
    };
    // 10,000,000 / 60 = 166666 after truncation.
    const sim::StreamCap at60 = sim::Cap(MEDIASUBTYPE_YUY2, 640, 480, 60);  // interval 166666
    sim::StreamCap rate0 = sim::Cap(MEDIASUBTYPE_YUY2, 640, 480);
    rate0.frame_time = 20000000;  // one frame in two seconds: 0 whole frames per second
    // In every row the sink is told the lower of the requested and the cap's whole frame rates. A
    // cap that comes to 0 fps is passed over for the request. The camera is set to that same
    // interval only when its cap has a rate list; otherwise it keeps its own. For example, 15 fps
    // for 30 gives 10,000,000 / 15 = 666666 on both sides, and 7 fps gives 1428571.
    const Case cases[] = {
        {"60 for 30, frame-rate control", WithRateList(at60, {166666, 333333}), 30, 333333, 333333},
        {"60 for 30, no frame-rate control", at60, 30, 166666, 333333},
        {"0 fps, no frame-rate control", rate0, 30, 20000000, 333333},
        {"0 fps, frame-rate control", WithRateList(rate0, {20000000}), 30, 333333, 333333},
        {"15 for 30, frame-rate control", WithRateList(sim::Cap(MEDIASUBTYPE_YUY2, 640, 480, 15), {666666}),
         30, 666666, 666666},
        {"60 for 7, frame-rate control", WithRateList(at60, {166666}), 7, 1428571, 1428571},
        {"60 for 30, VIDEOINFOHEADER2, frame-rate control",
         WithRateList(sim::Cap(MEDIASUBTYPE_YUY2, 640, 480, 60, FORMAT_VideoInfo2), {166666, 333333}), 30,
         333333, 333333},
    };
    // Each case starts from a fresh camera. The request is YUY2, which differs from the stored
    // I420 default, so StartStreaming always connects and leaves exactly one set_formats record.
    for (const Case& c : cases) {
        sim::RemoveAllCameras();
        auto camera = sim::AddCamera(CameraWith({c.cap}));
        auto capture = Create(false);
        ASSERT_NE(capture, nullptr) << c.name;
        EXPECT_TRUE(capture->StartStreaming({640, 480, c.requested_fps, kYUY2, false})) << c.name;
        ASSERT_EQ(camera->set_formats().size(), 1u) << c.name;
        EXPECT_EQ(camera->set_formats()[0].frame_time, c.set_interval) << c.name;
        EXPECT_EQ(ToldTheSink(capture.get()).frame_time, c.sink_interval) << c.name;
    }
}

TEST_F(VideoCaptureDSTest, StreamCapsWithoutAFormatLeaveThePinsToAgreeOnOne) {
    // The cap is a single YUY2 format at 60 fps whose rate list holds only its own interval.
    auto camera =
        sim::AddCamera(CameraWith({WithRateList(sim::Cap(MEDIASUBTYPE_YUY2, 640, 480, 60), {166666})}));
    FrameSink sink;
    auto capture = Create(false);
    ASSERT_NE(capture, nullptr);
    std::vector<CaptureCapability> listed;
    ASSERT_TRUE(capture->GetCapabilities(&listed));  // the list is built while the pin answers
    // From now on the pin answers S_FALSE for its format: nothing is set on it, and the plain
    // connection still comes about.
    camera->Update([](sim::CameraConfig& c) {
        c.fail_stream_caps_index = 0;
        c.fail_stream_caps_result = S_FALSE;
    });
    capture->SetSink(&sink);
    EXPECT_TRUE(capture->StartStreaming({640, 480, 30, kYUY2, false}));
    // With its stream caps unreadable, the camera gets no SetFormat call at all.
    EXPECT_TRUE(camera->set_formats().empty());
    ASSERT_TRUE(sink.WaitForMore(1));
    // The frame still has the only size the camera offers.
    EXPECT_EQ(sink.last().width(), 640);
}

TEST_F(VideoCaptureDSTest, StartStreamingReconnectsOnlyForAChangedRequest) {
    auto camera = sim::AddCamera(
        CameraWith({sim::Cap(MEDIASUBTYPE_YUY2, 640, 480), sim::Cap(MEDIASUBTYPE_I420, 320, 240)}));
    FrameSink sink;
    auto capture = Create(true);
    ASSERT_NE(capture, nullptr);
    // The connected build has already set one format.
    ASSERT_EQ(camera->set_formats().size(), 1u);
    capture->SetSink(&sink);

    // The counts are cumulative from the build onwards.
    struct Step {
        const char* name;
        CaptureCapability request;
        std::size_t set_formats_after;  // one more for each reconnection
        int stream_starts_after;        // one more for each stop (or pause) and run
    };
    // Requests compare field by field. A change in any one field, including interlaced,
    // reconnects: one more format and one more start. Repeating the same request changes nothing.
    const Step steps[] = {
        {"equal field for field", {640, 480, 30, kI420, false}, 1, 1},  // paused until now
        {"only interlaced differs", {640, 480, 30, kI420, true}, 2, 2},
        {"the same again", {640, 480, 30, kI420, true}, 2, 2},
        {"another size", {320, 240, 30, kI420, true}, 3, 3},
        {"another frame rate", {320, 240, 25, kI420, true}, 4, 4},
        {"another pixel format", {320, 240, 25, kYUY2, true}, 5, 5},
    };
    // After each step the current capability is exactly the request, and at least one frame
    // arrives. Each reconnection therefore delivers again.
    for (const Step& s : steps) {
        EXPECT_TRUE(capture->StartStreaming(s.request)) << s.name;
        EXPECT_EQ(camera->set_formats().size(), s.set_formats_after) << s.name;
        EXPECT_EQ(camera->stream_starts(), s.stream_starts_after) << s.name;
        // This is default-constructed and then overwritten by GetCurrentCapability.
        CaptureCapability current;
        EXPECT_TRUE(capture->GetCurrentCapability(&current));
        EXPECT_EQ(current, s.request) << s.name;
        EXPECT_TRUE(capture->IsStreaming()) << s.name;
        ASSERT_TRUE(sink.WaitForMore(1)) << s.name;
    }
    EXPECT_EQ(sink.last().width(), 320);

    // Paused, then run again without reconnecting.
    EXPECT_TRUE(capture->StopStreaming());
    EXPECT_FALSE(capture->IsStreaming());
    EXPECT_TRUE(capture->StartStreaming(steps[5].request));
    EXPECT_EQ(camera->set_formats().size(), 5u);
    // The pause and the restart add one run and no format: 5 formats and 6 starts.
    EXPECT_EQ(camera->stream_starts(), 6);
    EXPECT_TRUE(capture->IsStreaming());
    // Two more frames show the rerun delivers steadily.
    EXPECT_TRUE(sink.WaitForMore(2));
}

TEST_F(VideoCaptureDSTest, CurrentAndListedCapabilities) {
    // The MJPG cap is the only one at 1280x720, and it runs at 15 fps.
    auto camera = sim::AddCamera(
        CameraWith({sim::Cap(MEDIASUBTYPE_YUY2, 640, 480), sim::Cap(MEDIASUBTYPE_MJPG, 1280, 720, 15)}));
    auto capture = Create(false);
    ASSERT_NE(capture, nullptr);
    CaptureCapability current;
    EXPECT_TRUE(capture->GetCurrentCapability(&current));
    // Before any request, the current capability is the stored default. It is I420 although
    // neither cap is.
    EXPECT_EQ(current, (CaptureCapability{640, 480, 30, kI420, false}));
    std::vector<CaptureCapability> listed;
    EXPECT_TRUE(capture->GetCapabilities(&listed));
    // The list maps one to one onto the camera's caps, in the same order. Each entry has its own
    // rate and a pixel format taken from its subtype.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], (CaptureCapability{640, 480, 30, kYUY2, false}));
    EXPECT_EQ(listed[1], (CaptureCapability{1280, 720, 15, kMJPG, false}));

    // The format asked for, not the device format chosen for it.
    EXPECT_TRUE(capture->StartStreaming({1280, 720, 30, kI420, false}));
    EXPECT_TRUE(capture->GetCurrentCapability(&current));
    EXPECT_EQ(current, (CaptureCapability{1280, 720, 30, kI420, false}));
    // The camera is set to MJPG, because that is the only cap at 1280x720.
    EXPECT_EQ(camera->set_formats().back().subtype, MEDIASUBTYPE_MJPG);
}

TEST_F(VideoCaptureDSTest, AFailedReconnectionLeavesTheGraphStoppedAndTheRequestStored) {
    auto camera = sim::AddCamera(
        CameraWith({sim::Cap(MEDIASUBTYPE_YUY2, 640, 480), sim::Cap(MEDIASUBTYPE_I420, 320, 240)}));
    FrameSink sink;
    auto capture = Create(true);
    ASSERT_NE(capture, nullptr);
    capture->SetSink(&sink);
    // This request equals the default, so the connected, paused graph only runs.
    ASSERT_TRUE(capture->StartStreaming({640, 480, 30, kI420, false}));
    ASSERT_TRUE(sink.WaitForMore(1));

    // From now on every pin connection the camera is asked for returns E_FAIL.
    camera->Update([](sim::CameraConfig& c) { c.connect_result = E_FAIL; });
    const CaptureCapability c{320, 240, 30, kI420, false};
    // The changed size needs a reconnection. That reconnection fails, and afterwards neither the
    // object nor the camera is streaming.
    EXPECT_FALSE(capture->StartStreaming(c));
    EXPECT_FALSE(capture->IsStreaming());
    EXPECT_FALSE(camera->streaming());
    CaptureCapability current;
    EXPECT_TRUE(capture->GetCurrentCapability(&current));
    // The failed request is stored anyway as current. That is why repeating it takes the
    // no-reconnect path below.
    EXPECT_EQ(current, c);
    // The same request again only runs the stopped, unconnected graph.
    const std::size_t formats = camera->set_formats().size();
    EXPECT_TRUE(capture->StartStreaming(c));
    EXPECT_EQ(camera->set_formats().size(), formats);
    EXPECT_FALSE(camera->streaming());
    // Another request connects again once the camera lets it.
    camera->Update([](sim::CameraConfig& config) { config.connect_result = S_OK; });
    // 640x480 YUY2 differs from the stored 320x240 I420 request, so this connects again.
    EXPECT_TRUE(capture->StartStreaming({640, 480, 30, kYUY2, false}));
    EXPECT_TRUE(sink.WaitForMore(1));
    // A failed reconnection on a non-DV camera writes no log record.
    EXPECT_TRUE(CollectedLog().empty());
}

// ---- frames ------------------------------------------------------------------------------------

// Luma of the camera's eight colour bars, whose RGB is: white 235,235,235; yellow 235,235,16;
// cyan 16,235,235; green 16,235,16; magenta 235,16,235; red 235,16,16; blue 16,16,235; black
// 16,16,16. The bars move one place every eight frames. Uncompressed layouts carry BT.601 studio
// range, Y = ((66R + 129G + 25B + 128) >> 8) + 16; JPEG carries full range, Y = 0.299R + 0.587G +
// 0.114B, which the decoder hands on unchanged.
constexpr int kBarLuma[8] = {218, 197, 161, 140, 108, 86, 51, 30};
// As a worked example, studio-range white gives (220 × 235 + 128) >> 8 = 202, plus 16 = 218. Black
// gives (220 × 16 + 128) >> 8 = 14, plus 16 = 30. Full-range JPEG keeps white at 235 and black at
// 16.
constexpr int kJpegBarLuma[8] = {235, 210, 170, 145, 106, 81, 41, 16};

// True when the frame shows the eight bars, in order, starting at any of them.
::testing::AssertionResult ShowsTheBars(const VideoFrame& frame, int tolerance,
                                        const int* bar_luma = kBarLuma) {
    // Every frame checked here is read through GetI420, including those captured as YUY2, UYVY,
    // RGB24 or MJPG.
    const I420BufferInterface* i420 = frame.video_frame_buffer()->GetI420();
    // Each bar is sampled at its centre column on the middle row. For example, at 640x480 the bar
    // width is 80, so bar 3 is read at column 280 of row 240.
    const int bar_width = frame.width() / 8;
    auto luma = [&](int bar) {
        return int(i420->data_y()[(frame.height() / 2) * i420->stride_y() + bar * bar_width + bar_width / 2]);
    };
    // Because the bars move, the first bar may show any of the eight colours, so its luma decides
    // the starting index. Neighbouring table entries are at least 21 apart (25 in the JPEG table),
    // so with tolerances up to 4 only one index can match.
    int first = -1;
    for (int k = 0; k < 8 && first < 0; ++k)
        if (std::abs(luma(0) - bar_luma[k]) <= tolerance) first = k;
    if (first < 0) return ::testing::AssertionFailure() << "first bar has luma " << luma(0);
    for (int bar = 0; bar < 8; ++bar) {
        // The index wraps around. A frame starting at bar 6 must read 6, 7, 0, 1 and so on through
        // 5.
        const int expected = bar_luma[(first + bar) % 8];
        if (std::abs(luma(bar) - expected) > tolerance)
            return ::testing::AssertionFailure()
                   << "bar " << bar << " luma " << luma(bar) << ", expected " << expected;
    }
    return ::testing::AssertionSuccess();
}

TEST_F(VideoCaptureDSTest, FramesHaveTheRequestedSizeAndTheCamerasPicture) {
    // The tolerance is 1 for the raw YUV layouts, 2 for RGB24 and 4 for MJPG.
    struct Case {
        const char* name;
        sim::StreamCap cap;
        CaptureCapability request;
        int tolerance;  // JPEG is lossy
        const int* bar_luma = kBarLuma;
    };
    const Case cases[] = {
        {"YUY2", sim::Cap(MEDIASUBTYPE_YUY2, 640, 480), {640, 480, 30, kYUY2, false}, 1},
        {"I420", sim::Cap(MEDIASUBTYPE_I420, 320, 240), {320, 240, 30, kI420, false}, 1},
        {"UYVY", sim::Cap(MEDIASUBTYPE_UYVY, 352, 288), {352, 288, 30, kUYVY, false}, 1},
        {"RGB24 bottom-up", sim::Cap(MEDIASUBTYPE_RGB24, 320, 240), {320, 240, 30, kRGB24, false}, 2},
        {"MJPG", sim::Cap(MEDIASUBTYPE_MJPG, 1280, 720), {1280, 720, 30, kMJPG, false}, 4, kJpegBarLuma},
    };
    // Each case builds its own camera, sink and capture object. The capture object is declared
    // after the sink, so it is destroyed first.
    for (const Case& c : cases) {
        sim::RemoveAllCameras();
        sim::AddCamera(CameraWith({c.cap}));
        FrameSink sink;
        auto capture = Create(false);
        ASSERT_NE(capture, nullptr) << c.name;
        capture->SetSink(&sink);
        // The request equals the only cap, so the connection sets that cap unchanged.
        ASSERT_TRUE(capture->StartStreaming(c.request)) << c.name;
        ASSERT_TRUE(sink.WaitForMore(2)) << c.name;
        const VideoFrame frame = sink.last();
        EXPECT_EQ(frame.width(), c.request.width) << c.name;
        EXPECT_EQ(frame.height(), c.request.height) << c.name;
        // The frame size is the requested one, and the picture survives each conversion within the
        // case's tolerance.
        EXPECT_TRUE(ShowsTheBars(frame, c.tolerance, c.bar_luma)) << c.name;
        capture->ClearSink();
    }
}

// ---- DV ----------------------------------------------------------------------------------------

TEST_F(VideoCaptureDSTest, DvCameraGoesThroughOneDecoderForEveryFormat) {
    // The camera has two DV formats, 720x480 at 30 fps and 720x576 at 25 fps. It offers no
    // uncompressed layout.
    auto camera = sim::AddCamera(
        CameraWith({sim::Cap(MEDIASUBTYPE_dvsd, 720, 480), sim::Cap(MEDIASUBTYPE_dvsd, 720, 576, 25)}));
    FrameSink sink;
    auto capture = Create(false);
    ASSERT_NE(capture, nullptr);
    // No decoder exists before the first connection.
    EXPECT_EQ(Peer::dv_decoder(capture.get()), nullptr);
    capture->SetSink(&sink);
    // YUY2 is asked of a camera offering only dvsd. The frames below show that the sink still gets
    // decoded pictures.
    ASSERT_TRUE(capture->StartStreaming({720, 480, 30, kYUY2, false}));
    IBaseFilter* decoder = Peer::dv_decoder(capture.get());
    ASSERT_NE(decoder, nullptr);
    // There are three filters: the camera's, the decoder and the sink's.
    EXPECT_EQ(platform::dshow::GraphFilterCount(Peer::graph(capture.get())), 3);
    IBaseFilter* found = nullptr;
    // FindFilterByName returns an added reference, so it is released below. The peer's pointer to
    // the decoder is not.
    ASSERT_EQ(Peer::graph(capture.get())->FindFilterByName(L"VideoDecoderDV", &found), S_OK);
    EXPECT_EQ(found, decoder);
    found->Release();
    ASSERT_TRUE(sink.WaitForMore(2));
    EXPECT_EQ(sink.last().width(), 720);
    EXPECT_EQ(sink.last().height(), 480);
    // The decoded DV picture carries the same studio-range bars as the uncompressed layouts.
    EXPECT_TRUE(ShowsTheBars(sink.last(), 1));

    // A format change disconnects all four pins and connects them again through the same decoder.
    ASSERT_TRUE(capture->StartStreaming({720, 576, 25, kYUY2, false}));
    EXPECT_EQ(Peer::dv_decoder(capture.get()), decoder);
    EXPECT_EQ(platform::dshow::GraphFilterCount(Peer::graph(capture.get())), 3);
    // The second record is the 720x576 format asked for.
    ASSERT_EQ(camera->set_formats().size(), 2u);
    EXPECT_EQ(camera->set_formats()[1].height, 576);
    ASSERT_TRUE(sink.WaitForMore(2));
    EXPECT_EQ(sink.last().height(), 576);
    EXPECT_TRUE(CollectedLog().empty());
}

TEST_F(VideoCaptureDSTest, DvConnectionFailuresAndTheirLogRecords) {
    // `line` is 0 when nothing should be logged. Otherwise it is compared with the single record's
    // line field.
    struct Case {
        const char* name;
        std::function<void(sim::CameraConfig&)> fault;
        HRESULT decoder_creation;
        int line;  // 0: nothing logged
        std::string message;
    };
    // The failures fall at three points: the camera pin to the decoder, the decoder to the sink (a
    // busy result and a refused type log different messages), and creating the decoder at all,
    // which logs nothing.
    const Case cases[] = {
        {"capture pin to decoder", [](sim::CameraConfig& c) { c.connect_result = E_FAIL; }, S_OK, 310,
         "Failed to connect capture device to the dv devoder: -2147467259"},
        {"decoder busy", [](sim::CameraConfig& c) { c.decoder_connect_result = MakeHresult(0x80070004); },
         S_OK, 318, "Failed to connect the capture device, busy"},
        {"decoder to sink", [](sim::CameraConfig& c) { c.decoder_connect_result = VFW_E_TYPE_NOT_ACCEPTED; },
         S_OK, 320, "Failed to connect capture device to the send graph: -2147220950"},
        {"no decoder", [](sim::CameraConfig&) {}, REGDB_E_CLASSNOTREG, 0, ""},
    };
    for (const Case& c : cases) {
        sim::RemoveAllCameras();
        sim::CameraConfig config = CameraWith({sim::Cap(MEDIASUBTYPE_dvsd, 720, 480)});
        c.fault(config);
        sim::AddCamera(config);
        // Only CLSID_DVVideoCodec is made to fail. The build creates no decoder, so it succeeds in
        // every case.
        platform::SetCreateInstanceFailure(CLSID_DVVideoCodec, c.decoder_creation);
        auto capture = Create(false);
        ASSERT_NE(capture, nullptr) << c.name;
        // The log is cleared after the build, so only StartStreaming's records are counted.
        ClearLog();
        const CaptureCapability dv{720, 480, 30, kYUY2, false};
        EXPECT_FALSE(capture->StartStreaming(dv)) << c.name;
        auto log = CollectedLog();
        if (c.line == 0) {
            EXPECT_TRUE(log.empty()) << c.name;
        } else {
            ASSERT_EQ(log.size(), 1u) << c.name;
            EXPECT_EQ(log[0].line, c.line) << c.name;
            EXPECT_EQ(log[0].severity, 3) << c.name;
            EXPECT_EQ(log[0].function, "orvane::VideoCaptureDS::ConnectDVCamera") << c.name;
            EXPECT_EQ(log[0].message, c.message) << c.name;
            // ends_with compares only the tail of the recorded file path.
            EXPECT_TRUE(log[0].file.ends_with("src/windows/video_capture_ds.cpp")) << log[0].file;
        }
        CaptureCapability current;
        // A failed DV connection still stores the request as current, just as a failed non-DV
        // reconnection does.
        EXPECT_TRUE(capture->GetCurrentCapability(&current));
        EXPECT_EQ(current, dv) << c.name;
        // The failure is reset inside the loop so that the next case's build and connection start
        // clear.
        platform::SetCreateInstanceFailure(CLSID_DVVideoCodec, S_OK);
    }
}

// ---- controls ----------------------------------------------------------------------------------

TEST_F(VideoCaptureDSTest, ControllersDriveTheCapturedCamera) {
    sim::CameraConfig config = CameraWith({sim::Cap(MEDIASUBTYPE_YUY2, 640, 480)});
    // The zoom range of the simulated camera includes the 250 set below.
    config.camera_controls[CameraControl_Zoom] =
        sim::Control{100, 400, 10, 100, CameraControl_Flags_Manual, 100, 0};
    config.proc_amp[VideoProcAmp_Hue] = sim::Control{-180, 180, 1, 0, VideoProcAmp_Flags_Manual, 0, 0};
    auto camera = sim::AddCamera(config);
    auto capture = Create(true);
    ASSERT_NE(capture, nullptr);
    // The two interfaces come from the capture object, and repeated calls return the same
    // pointers.
    CameraControllerInterface* controller = capture->camera_controller();
    VideoProcessingInterface* processing = capture->video_processing();
    ASSERT_NE(controller, nullptr);
    ASSERT_NE(processing, nullptr);
    EXPECT_EQ(capture->camera_controller(), controller);
    EXPECT_EQ(capture->video_processing(), processing);
    // Each set goes through the simulated camera, and the matching get reads the new value back.
    EXPECT_TRUE(controller->SetZoom(250));
    EXPECT_TRUE(processing->SetHue(-90));
    EXPECT_EQ(controller->GetZoom().value, 250);
    EXPECT_EQ(processing->GetHue().value, -90);
    // There are two records, in call order: zoom on the camera control, then hue on the image
    // adjustment, told apart by the proc_amp flag.
    auto calls = camera->control_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].proc_amp);
    EXPECT_EQ(calls[0].property, CameraControl_Zoom);
    EXPECT_TRUE(calls[1].proc_amp);
    EXPECT_EQ(calls[1].property, VideoProcAmp_Hue);
}

// ---- threads -----------------------------------------------------------------------------------

TEST_F(VideoCaptureDSTest, DroppingTheLastHandleFromAHostThreadStopsBeforeTakingTheGraphApart) {
    auto camera = sim::AddCamera(CameraWith({sim::Cap(MEDIASUBTYPE_YUY2, 640, 480)}));
    // RemovalsFromActiveGraphs counts filters removed from graphs that were still running. Taking
    // a baseline lets the check below show the drop stopped the graph before removing anything.
    const int removals_before = platform::dshow::RemovalsFromActiveGraphs();
    FrameSink sink;
    auto capture = Create(true);
    ASSERT_NE(capture, nullptr);
    capture->SetSink(&sink);
    ASSERT_TRUE(capture->StartStreaming({640, 480, 30, kYUY2, false}));
    ASSERT_TRUE(sink.WaitForMore(2));

    // The host thread holds no other handle, so this reset ends the object on that thread.
    std::thread host([&] {
        capture.reset();
        // Close comes right after the reset returns, so any frame delivered after the drop is
        // counted.
        sink.Close();
        // Gone when the drop returns: stopped, every filter removed and released.
        EXPECT_FALSE(camera->streaming());
        EXPECT_EQ(camera->active_filters(), 0);
    });
    host.join();
    EXPECT_EQ(platform::dshow::RemovalsFromActiveGraphs(), removals_before);  // stopped first
    // Zero means no frame arrived after the drop returned.
    EXPECT_EQ(sink.after_close(), 0);
}

TEST_F(VideoCaptureDSTest, DroppingTheLastHandleInsideOnVideoFrame) {
    // The second pass reconnects to 320x240 I420 before any frame reaches the sink. The drop
    // therefore happens on the stream of the newer connection.
    for (const char* path : {"running", "after a format change"}) {
        sim::RemoveAllCameras();
        auto camera = sim::AddCamera(
            CameraWith({sim::Cap(MEDIASUBTYPE_YUY2, 640, 480), sim::Cap(MEDIASUBTYPE_I420, 320, 240)}));
        FrameSink sink;
        auto capture = Create(true);
        ASSERT_NE(capture, nullptr);
        Signal dropped;
        // Only the first call drops the handle. Any later delivery returns at once and is visible
        // in `drops`.
        std::atomic<int> drops{0};
        sink.hook = [&](const VideoFrame&) {
            if (drops++ > 0) return;
            capture.reset();  // the last handle, on the streaming thread
            sink.Close();
            dropped.Set();
        };
        ASSERT_TRUE(capture->StartStreaming({640, 480, 30, kYUY2, false})) << path;
        if (std::string(path) != "running") {
            ASSERT_TRUE(capture->StartStreaming({320, 240, 30, kI420, false}));
        }
        // SetSink comes last, so the hook sees only frames from the chosen connection.
        capture->SetSink(&sink);
        ASSERT_TRUE(dropped.Wait()) << path;
        // The teardown is handed over at the drop; its stop waits for that delivery to end and
        // ends the camera's stream. Once the library's threads have finished it, nothing is left.
        ASSERT_TRUE(camera->WaitForStreamEnd(kDeadlockGuard)) << path;
        // Once the stream has ended, the rest of the teardown still runs on the library's threads.
        // Drain waits for it before the filter count is read.
        CaptureLifecycleThread::Drain();
        EXPECT_FALSE(camera->streaming()) << path;
        EXPECT_EQ(camera->active_filters(), 0) << path;
        EXPECT_EQ(sink.after_close(), 0) << path;  // the sink was let go of at the drop
        EXPECT_EQ(drops.load(), 1) << path;
    }
}

TEST_F(VideoCaptureDSTest, ComInitialisationStaysBalancedOnEveryThread) {
    // The camera has a single YUY2 format.
    sim::AddCamera(CameraWith({sim::Cap(MEDIASUBTYPE_YUY2, 640, 480)}));
    FrameSink sink;
    std::shared_ptr<VideoCaptureInterface> capture;
    // A host thread in a single-threaded apartment of its own creates the object...
    std::thread creator([&] {
        // S_OK means this call made the thread's first initialisation, an apartment-threaded one.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        capture = Create(true);
        // A count of 1 after Create means it left the creating thread's COM count just as it found
        // it.
        EXPECT_EQ(platform::CurrentApartment().init_count, 1);
        // This balances the CoInitializeEx above before the thread ends. The capture object lives
        // on past it.
        CoUninitialize();
    });
    creator.join();
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(LifecycleThreadComInits(), 1);  // the object's own, while it lives
    // ...a thread without COM runs it and another drops it.
    capture->SetSink(&sink);
    // This thread never initialises COM. A count of 0 afterwards shows StartStreaming does not
    // initialise COM on the calling thread.
    std::thread([&] {
        EXPECT_TRUE(capture->StartStreaming({640, 480, 30, kYUY2, false}));
        EXPECT_EQ(platform::CurrentApartment().init_count, 0);
    }).join();
    ASSERT_TRUE(sink.WaitForMore(1));
    // The drop happens on a third thread, which also ends with no COM initialisation.
    std::thread([&] {
        capture.reset();
        EXPECT_EQ(platform::CurrentApartment().init_count, 0);
    }).join();
    EXPECT_EQ(platform::CurrentApartment().init_count, 0);
    // The object's own initialisation on the lifecycle thread went with it.
    EXPECT_EQ(LifecycleThreadComInits(), 0);
}

TEST_F(VideoCaptureDSTest, IsStreamingInsideOnVideoFrameWhileAnotherThreadStops) {
    struct Case {
        const char* name;
        std::function<void(std::shared_ptr<VideoCaptureInterface>&)> stop;
    };
    // There are three ways for another thread to end the delivery: a pause, a reconnection to
    // 320x240 I420, or dropping the last handle.
    const Case cases[] = {
        {"pause", [](auto& capture) { EXPECT_TRUE(capture->StopStreaming()); }},
        {"format change",
         [](auto& capture) {
             EXPECT_TRUE(capture->StartStreaming({320, 240, 30, kI420, false}));
         }},
        {"last handle dropped", [](auto& capture) { capture.reset(); }},
    };
    for (const Case& c : cases) {
        sim::RemoveAllCameras();
        Signal stopping;
        // `stopping` is set by the camera's filter as soon as a stop or pause begins.
        auto camera = AddCameraSignallingStops(stopping);
        FrameSink sink;
        auto capture = Create(true);
        ASSERT_NE(capture, nullptr) << c.name;
        // The hook uses a raw pointer because the stopper may reset `capture` while the hook is
        // inside. The test relies on the stop waiting for this delivery to end.
        VideoCaptureInterface* raw = capture.get();
        Signal inside;
        std::atomic<int> answers{0};
        std::atomic<bool> asked{false};
        // exchange lets only the first frame ask. Later frames return at once.
        sink.hook = [&](const VideoFrame&) {
            if (asked.exchange(true)) return;
            inside.Set();
            // The other thread is now stopping the graph and waits for this one to leave.
            if (!stopping.Wait()) return;
            // The answer is ignored. What matters is that IsStreaming returns while the stop is
            // waiting for this thread; if it waited on the stop, the two threads would wait on
            // each other.
            raw->IsStreaming();
            ++answers;
        };
        capture->SetSink(&sink);
        ASSERT_TRUE(capture->StartStreaming({640, 480, 30, kYUY2, false})) << c.name;
        ASSERT_TRUE(inside.Wait()) << c.name;
        // join returns only after the stop has finished, and the stop waits for the hook to leave.
        std::thread stopper([&] { c.stop(capture); });
        stopper.join();
        // A count of 1 means the hook reached IsStreaming and returned from it.
        EXPECT_EQ(answers.load(), 1) << c.name;
        // Only the pause and format-change cases leave a handle. The sink is cleared before the
        // object goes.
        if (capture) {
            capture->ClearSink();
            capture.reset();
        }
    }
}

TEST_F(VideoCaptureDSTest, OpeningACameraInsideOnVideoFrameWhileThatStreamIsDropped) {
    // A's sink opens camera B while A's last handle goes: the drop waits for A's streaming thread
    // to leave, and that thread waits for B to be built.
    enum class Dropper { kHostThread, kAnotherSink };
    struct Case {
        const char* name;
        Dropper dropper;
    };
    const Case cases[] = {
        {"dropped on a host thread", Dropper::kHostThread},
        {"dropped inside another capture object's OnVideoFrame", Dropper::kAnotherSink},
    };
    for (const Case& c : cases) {
        sim::RemoveAllCameras();
        Signal stopping;
        sim::CameraConfig config_a = CameraWith({sim::Cap(MEDIASUBTYPE_YUY2, 640, 480)});
        // Only camera A signals its stops. B and C stream plainly.
        config_a.while_stopping = [&] { stopping.Set(); };
        auto camera_a = sim::AddCamera(config_a);
        auto camera_b = sim::AddCamera(CameraWith({sim::Cap(MEDIASUBTYPE_YUY2, 640, 480)}, kSecondPath));
        auto camera_c = sim::AddCamera(CameraWith({sim::Cap(MEDIASUBTYPE_YUY2, 640, 480)}, kThirdPath));

        // The sinks are declared before the capture objects so they outlive them.
        FrameSink sink_a, sink_b, sink_c;
        std::shared_ptr<VideoCaptureInterface> a = Create(true);
        std::shared_ptr<VideoCaptureInterface> b;
        std::shared_ptr<VideoCaptureInterface> other;  // the dropping sink's capture object
        ASSERT_NE(a, nullptr) << c.name;
        Signal inside, opened, dropped;
        std::atomic<bool> entered{false};
        // A's hook acts on the first frame only. It waits until the drop has begun stopping A,
        // then builds B on A's streaming thread, while that drop is waiting for this thread to
        // leave.
        sink_a.hook = [&](const VideoFrame&) {
            if (entered.exchange(true)) return;
            inside.Set();
            // The drop has begun to stop this stream and waits for this thread to leave.
            if (!stopping.Wait()) return;
            b = Factory::CreateVideoCapture(kSecondPath, true);
            opened.Set();
        };
        std::atomic<bool> drop_now{false};
        if (c.dropper == Dropper::kAnotherSink) {
            // C's hook drops A on C's streaming thread once drop_now is raised. exchange(false)
            // makes that happen only once.
            sink_c.hook = [&](const VideoFrame&) {
                if (!drop_now.exchange(false)) return;
                a.reset();
                dropped.Set();
            };
            // C is built and streaming before A starts, so its hook is running when drop_now is
            // set.
            other = Create(true, kThirdPath);
            ASSERT_NE(other, nullptr) << c.name;
            other->SetSink(&sink_c);
            ASSERT_TRUE(other->StartStreaming({640, 480, 30, kYUY2, false})) << c.name;
        }
        a->SetSink(&sink_a);
        ASSERT_TRUE(a->StartStreaming({640, 480, 30, kYUY2, false})) << c.name;
        AwaitOrEnd(inside, "A's first frame");

        std::thread host;
        if (c.dropper == Dropper::kHostThread) {
            host = std::thread([&] {
                a.reset();
                dropped.Set();
            });
        } else {
            // C's hook reads this flag on its next frame.
            drop_now = true;
        }
        AwaitOrEnd(opened, "opening camera B inside A's OnVideoFrame");
        AwaitOrEnd(dropped, "dropping A's last handle");
        if (host.joinable()) host.join();
        // B must have been built whole while A's stop was waiting on its streaming thread.
        ASSERT_NE(b, nullptr) << c.name;

        // A is gone once its teardown has run; B is whole and streams.
        CaptureLifecycleThread::Drain();
        // After Drain, A's teardown has removed its filter and ended its stream.
        EXPECT_EQ(camera_a->active_filters(), 0) << c.name;
        EXPECT_FALSE(camera_a->streaming()) << c.name;
        // B still holds its filter, which shows the build made inside A's stop was not taken apart
        // with A.
        EXPECT_EQ(camera_b->active_filters(), 1) << c.name;
        b->SetSink(&sink_b);
        EXPECT_TRUE(b->StartStreaming({640, 480, 30, kYUY2, false})) << c.name;
        EXPECT_TRUE(sink_b.WaitForMore(1)) << c.name;
        // `other` and `b` are released before the loop's sinks go out of scope.
        other.reset();
        b.reset();
    }
}

TEST_F(VideoCaptureDSTest, StopOrReconnectInsideItsOwnOnVideoFrameIsRefusedAndTheStreamGoesOn) {
    // `running` is both the started request and the request repeated in the last case.
    const CaptureCapability running{640, 480, 30, kYUY2, false};
    struct Case {
        const char* name;
        std::function<bool(VideoCaptureInterface*)> call;
        bool answer;
    };
    // The object refuses, with false, to stop or reconnect itself from inside its own sink.
    // Repeating the running request needs neither, so it answers true.
    const Case cases[] = {
        {"StopStreaming", [](VideoCaptureInterface* capture) { return capture->StopStreaming(); }, false},
        {"StartStreaming with another size",
         [](VideoCaptureInterface* capture) {
             return capture->StartStreaming({320, 240, 30, kI420, false});
         },
         false},
        {"StartStreaming differing only in interlaced",
         [](VideoCaptureInterface* capture) {
             return capture->StartStreaming({640, 480, 30, kYUY2, true});
         },
         false},
        // Nothing to reconnect: it runs already.
        {"StartStreaming with the request it runs",
         [&](VideoCaptureInterface* capture) { return capture->StartStreaming(running); }, true},
    };
    for (const Case& c : cases) {
        sim::RemoveAllCameras();
        auto camera = sim::AddCamera(
            CameraWith({sim::Cap(MEDIASUBTYPE_YUY2, 640, 480), sim::Cap(MEDIASUBTYPE_I420, 320, 240)}));
        FrameSink sink;
        auto capture = Create(true);
        ASSERT_NE(capture, nullptr) << c.name;
        // The cases' calls take a raw pointer, and the object stays held by `capture` throughout.
        VideoCaptureInterface* raw = capture.get();
        // A sink that acts after three frames.
        Signal answered;
        // The increment is atomic, so exactly one delivery sees 3 and makes the call.
        std::atomic<int> frames{0};
        // The answer starts at -1, so an expectation fails if the hook never answered.
        std::atomic<int> answer{-1};
        sink.hook = [&](const VideoFrame&) {
            if (++frames != 3) return;
            answer = c.call(raw) ? 1 : 0;
            answered.Set();
        };
        capture->SetSink(&sink);
        ASSERT_TRUE(capture->StartStreaming(running)) << c.name;
        // This baseline is taken after the start, so equal counts later show the call from inside
        // changed nothing.
        const int starts = camera->stream_starts();
        const std::size_t formats = camera->set_formats().size();
        AwaitOrEnd(answered, c.name);
        EXPECT_EQ(answer.load(), c.answer ? 1 : 0) << c.name;

        // Nothing has changed, and frames go on coming in the format it runs.
        ASSERT_TRUE(sink.WaitForMore(3)) << c.name;
        EXPECT_TRUE(capture->IsStreaming()) << c.name;
        EXPECT_TRUE(camera->streaming()) << c.name;
        EXPECT_EQ(camera->stream_starts(), starts) << c.name;
        EXPECT_EQ(camera->set_formats().size(), formats) << c.name;
        CaptureCapability current;
        EXPECT_TRUE(capture->GetCurrentCapability(&current));
        // Even a refused reconnection does not store its request as current.
        EXPECT_EQ(current, running) << c.name;
        EXPECT_EQ(sink.last().width(), 640) << c.name;
        EXPECT_EQ(sink.last().height(), 480) << c.name;

        // A host thread can stop it.
        EXPECT_TRUE(capture->StopStreaming()) << c.name;
        EXPECT_FALSE(capture->IsStreaming()) << c.name;
        EXPECT_FALSE(camera->streaming()) << c.name;
    }
}

TEST_F(VideoCaptureDSTest, AnotherCaptureObjectCanBeStoppedAndReconnectedInsideOnVideoFrame) {
    // Only the object whose sink is being called refuses: A's sink drives B.
    auto camera_a = sim::AddCamera(CameraWith({sim::Cap(MEDIASUBTYPE_YUY2, 640, 480)}));
    auto camera_b = sim::AddCamera(CameraWith(
        {sim::Cap(MEDIASUBTYPE_YUY2, 640, 480), sim::Cap(MEDIASUBTYPE_I420, 320, 240)}, kSecondPath));
    FrameSink sink_a, sink_b;
    auto a = Create(true);
    auto b = Create(true, kSecondPath);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    b->SetSink(&sink_b);
    ASSERT_TRUE(b->StartStreaming({640, 480, 30, kYUY2, false}));
    ASSERT_TRUE(sink_b.WaitForMore(1));

    Signal done;
    std::atomic<bool> acted{false};
    // Both start at -1, so a hook that never wrote them fails both expectations.
    std::atomic<int> reconnected{-1}, stopped{-1};
    // Both calls run on A's streaming thread and act on B, whose own sink is not inside a call
    // from A.
    sink_a.hook = [&](const VideoFrame&) {
        if (acted.exchange(true)) return;
        reconnected = b->StartStreaming({320, 240, 30, kI420, false}) ? 1 : 0;
        stopped = b->StopStreaming() ? 1 : 0;
        done.Set();
    };
    a->SetSink(&sink_a);
    ASSERT_TRUE(a->StartStreaming({640, 480, 30, kYUY2, false}));
    AwaitOrEnd(done, "A's sink stopping B");
    EXPECT_EQ(reconnected.load(), 1);
    EXPECT_EQ(stopped.load(), 1);
    // 640x480 YUY2 differs from the default I420, so B's start reconnected once before the I420
    // change.
    EXPECT_EQ(camera_b->set_formats().size(), 3u);  // built, YUY2 asked for, then I420
    EXPECT_FALSE(b->IsStreaming());
    EXPECT_FALSE(camera_b->streaming());
    // Stopping B from A's sink leaves A running.
    EXPECT_TRUE(a->IsStreaming());
}

TEST_F(VideoCaptureDSTest, StopOrReconnectInsideOnVideoFrameWhileAnotherThreadStops) {
    const CaptureCapability running{640, 480, 30, kYUY2, false};
    // The format-change case moves to this request. The checks below use it to tell whether the
    // change took effect.
    const CaptureCapability other_format{320, 240, 30, kI420, false};
    struct HostStop {
        const char* name;
        std::function<void(std::shared_ptr<VideoCaptureInterface>&)> stop;
    };
    // These are the three things the host thread does while the sink is inside its call.
    const HostStop host_stops[] = {
        {"pause", [](auto& capture) { EXPECT_TRUE(capture->StopStreaming()); }},
        {"format change", [&](auto& capture) { EXPECT_TRUE(capture->StartStreaming(other_format)); }},
        {"last handle dropped", [](auto& capture) { capture.reset(); }},
    };
    struct SinkCall {
        const char* name;
        std::function<bool(VideoCaptureInterface*)> call;
        int answer;  // -1: either, as long as it answers
    };
    // For the running request, either answer is accepted: the host's stop has already begun, and
    // the answer may depend on how far it got.
    const SinkCall sink_calls[] = {
        {"StopStreaming", [](VideoCaptureInterface* capture) { return capture->StopStreaming(); }, 0},
        {"StartStreaming with another request",
         [](VideoCaptureInterface* capture) {
             return capture->StartStreaming({640, 480, 30, kYUY2, true});
         },
         0},
        {"StartStreaming with the request it runs",
         [&](VideoCaptureInterface* capture) { return capture->StartStreaming(running); }, -1},
    };
    // All nine pairings of a host action with a call from inside the sink are run.
    for (const HostStop& h : host_stops) {
        for (const SinkCall& s : sink_calls) {
            const std::string name = std::string(s.name) + " inside, " + h.name + " outside";
            sim::RemoveAllCameras();
            Signal stopping;
            auto camera = AddCameraSignallingStops(stopping);
            FrameSink sink;
            auto capture = Create(true);
            ASSERT_NE(capture, nullptr) << name;
            VideoCaptureInterface* raw = capture.get();
            Signal inside, answered, stopped;
            std::atomic<bool> asked{false};
            std::atomic<int> answer{-1};
            // The hook waits until the host's stop has begun and is waiting for this thread, then
            // makes its call.
            sink.hook = [&](const VideoFrame&) {
                if (asked.exchange(true)) return;
                inside.Set();
                // The other thread is stopping the graph now and waits for this one to leave.
                if (!stopping.Wait()) return;
                answer = s.call(raw) ? 1 : 0;
                answered.Set();
            };
            capture->SetSink(&sink);
            ASSERT_TRUE(capture->StartStreaming(running)) << name;
            AwaitOrEnd(inside, name.c_str());
            // The stopper signals when its action has returned, so the test can wait for both
            // sides with a guard.
            std::thread stopper([&] {
                h.stop(capture);
                stopped.Set();
            });
            // Both the hook's call and the host's action must finish, so neither thread waited on
            // the other forever.
            AwaitOrEnd(answered, name.c_str());
            AwaitOrEnd(stopped, name.c_str());
            stopper.join();
            if (s.answer >= 0) {
                EXPECT_EQ(answer.load(), s.answer) << name;
            }
            // What the host thread asked for is what came about.
            if (capture) {
                CaptureCapability current;
                EXPECT_TRUE(capture->GetCurrentCapability(&current));
                // The current capability changes only when the host asked for the other format.
                const bool changed = current == other_format;
                EXPECT_EQ(changed, std::string(h.name) == "format change") << name;
                // Only the format change leaves it running. A pause leaves it stopped, and the
                // call from inside the sink overrides neither.
                EXPECT_EQ(capture->IsStreaming(), changed) << name;
                capture->ClearSink();
                capture.reset();
            } else {
                // The dropped object's teardown runs on the library's threads. Drain waits for it
                // before the filter count is read.
                CaptureLifecycleThread::Drain();
                EXPECT_EQ(camera->active_filters(), 0) << name;
            }
        }
    }
}

TEST_F(VideoCaptureDSTest, DroppingAnotherCaptureObjectInsideOnVideoFrame) {
    // A's sink drops B's last handle while B's sink is held inside its own call.
    for (const bool clear_first : {false, true}) {
        const char* name = clear_first ? "B's sink cleared first" : "B dropped as it is";
        sim::RemoveAllCameras();
        auto camera_a = sim::AddCamera(CameraWith({sim::Cap(MEDIASUBTYPE_YUY2, 640, 480)}));
        auto camera_b = sim::AddCamera(CameraWith({sim::Cap(MEDIASUBTYPE_YUY2, 640, 480)}, kSecondPath));
        FrameSink sink_a, sink_b;
        std::shared_ptr<VideoCaptureInterface> a = Create(true);
        std::shared_ptr<VideoCaptureInterface> b = Create(true, kSecondPath);
        ASSERT_NE(a, nullptr) << name;
        ASSERT_NE(b, nullptr) << name;

        Signal b_inside, release_b, clearing, dropped;
        std::atomic<bool> b_held{false}, b_in_call{false};
        // B's hook holds its first delivery inside the call until release_b is set.
        sink_b.hook = [&](const VideoFrame&) {
            if (b_held.exchange(true)) return;
            b_in_call = true;
            b_inside.Set();
            release_b.Wait();
            b_in_call = false;
        };
        std::atomic<bool> drop_now{false};
        // b_in_call_after_clear starts true, so it fails unless it is written after ClearSink
        // returns.
        std::atomic<bool> b_in_call_after_clear{true}, b_in_call_after_drop{false};
        // A's hook acts once, when drop_now is raised, and does everything on A's streaming
        // thread.
        sink_a.hook = [&](const VideoFrame&) {
            if (!drop_now.exchange(false)) return;
            if (clear_first) {
                clearing.Set();
                b->ClearSink();  // waits for B's call under way
                b_in_call_after_clear = b_in_call.load();
                // Closing after ClearSink counts any B delivery that still reaches the sink.
                sink_b.Close();
            }
            // This reset is B's last handle.
            b.reset();
            b_in_call_after_drop = b_in_call.load();
            dropped.Set();
        };
        b->SetSink(&sink_b);
        // B starts first and is held inside its first frame before A is started.
        ASSERT_TRUE(b->StartStreaming({640, 480, 30, kYUY2, false})) << name;
        AwaitOrEnd(b_inside, "B's first frame");
        a->SetSink(&sink_a);
        ASSERT_TRUE(a->StartStreaming({640, 480, 30, kYUY2, false})) << name;
        drop_now = true;
        if (clear_first) {
            // ClearSink is now blocked on B's held call. Releasing B lets it return.
            AwaitOrEnd(clearing, "A's sink clearing B's sink");
            release_b.Set();
            AwaitOrEnd(dropped, "dropping B inside A's OnVideoFrame");
            // False means ClearSink returned only after B's call had left.
            EXPECT_FALSE(b_in_call_after_clear.load()) << name;
        } else {
            // The drop returns while B's sink is still inside its call: it does not wait for B.
            AwaitOrEnd(dropped, "dropping B inside A's OnVideoFrame");
            EXPECT_TRUE(b_in_call_after_drop.load()) << name;
            release_b.Set();
        }
        // B's teardown, handed to the library's threads, stops its stream and takes it apart.
        ASSERT_TRUE(camera_b->WaitForStreamEnd(kDeadlockGuard)) << name;
        CaptureLifecycleThread::Drain();
        EXPECT_EQ(camera_b->active_filters(), 0) << name;
        // With the sink cleared first, no B delivery reached it after Close. Without it, sink_b
        // was never closed.
        EXPECT_EQ(sink_b.after_close(), 0) << name;
        // Dropping B inside A's call leaves A running.
        EXPECT_TRUE(a->IsStreaming()) << name;
        a.reset();
    }
}

TEST_F(VideoCaptureDSTest, CameraUnpluggedWhileStreaming) {
    auto camera = sim::AddCamera(
        CameraWith({sim::Cap(MEDIASUBTYPE_YUY2, 640, 480), sim::Cap(MEDIASUBTYPE_I420, 320, 240)}));
    FrameSink sink;
    auto capture = Create(true);
    ASSERT_NE(capture, nullptr);
    capture->SetSink(&sink);
    ASSERT_TRUE(capture->StartStreaming({640, 480, 30, kYUY2, false}));
    ASSERT_TRUE(sink.WaitForMore(1));

    // The camera is removed while the graph runs and frames are arriving.
    sim::RemoveCamera(camera);
    // The camera's stream ends; what the host does next fails cleanly or does nothing.
    EXPECT_TRUE(camera->WaitForStreamEnd(kDeadlockGuard));
    // Stopping a stream that the camera has already ended still answers true.
    EXPECT_TRUE(capture->StopStreaming());
    // The changed request needs a reconnection, which fails with the camera gone.
    EXPECT_FALSE(capture->StartStreaming({320, 240, 30, kI420, false}));
    EXPECT_FALSE(capture->IsStreaming());
    std::vector<CaptureCapability> listed;
    EXPECT_TRUE(capture->GetCapabilities(&listed));  // the list of the device as it was
    EXPECT_EQ(listed.size(), 2u);
    capture.reset();
    // Dropping the object releases the camera's filter even though the camera was removed.
    EXPECT_EQ(camera->active_filters(), 0);
}

}  // namespace
}  // namespace orvane
