// Capture objects when the library's stop thread cannot be started, as when the system has no
// thread to give. A teardown handed over from inside a sink call must then neither run its stop on
// the streaming thread nor wait there: the object is left as it is until the process ends. The
// stop thread is never started in this process, so every test here runs without it.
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

#include "orvane/factory.h"
#include "orvane/platform/sim/camera.h"
#include "orvane/platform/sim/camera_world.h"
#include "orvane/platform/win/clock.h"
#include "orvane/src/capture_lifecycle_thread.h"
#include "orvane/tests/deadlock_signal.h"
#include "orvane/video_capture.h"

// A capture object left to the end of the process keeps its streaming thread, which is never
// joined: that is what leaving it means, so the thread sanitizer is not to report it.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }

namespace orvane {
namespace {

namespace sim = platform::sim;
using namespace std::chrono_literals;

using test::AwaitOrEnd;
using test::kDeadlockGuard;
using test::Signal;
constexpr CaptureCapability kFormat{640, 480, 30, kYUY2, false};

const char kPathA[] =
    "\\\\?\\usb#vid_1234&pid_5678&mi_00#7&1a2b&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
const char kPathB[] =
    "\\\\?\\usb#vid_1234&pid_9abc&mi_00#7&3c4d&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";

std::shared_ptr<sim::Camera> AddCamera(const char* path) {
    sim::CameraConfig config;
    config.device_path = std::wstring(path, path + std::strlen(path));
    config.caps = {sim::Cap(MEDIASUBTYPE_YUY2, 640, 480)};
    return sim::AddCamera(config);
}

// Counts its calls; `hook` runs inside each.
class CountingSink : public VideoSinkInterface<VideoFrame> {
  public:
    void OnVideoFrame(const VideoFrame&) override {
        ++calls;
        if (hook) hook();
    }
    std::atomic<int> calls{0};
    std::function<void()> hook;
};

class CaptureWithoutStopThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::RemoveAllCameras();
        // Never undone: a stop thread started once would serve every later test.
        CaptureLifecycleThread::SetStopThreadStartFailsForTesting(true);
    }
    void TearDown() override { sim::RemoveAllCameras(); }
};

TEST_F(CaptureWithoutStopThreadTest, OwnLastHandleDroppedInsideTheSinkLeavesTheStreamWithoutItsSink) {
    auto camera = AddCamera(kPathA);
    CountingSink sink;
    auto capture = Factory::CreateVideoCapture(kPathA, true);
    ASSERT_NE(capture, nullptr);
    Signal dropped;
    sink.hook = [&] {
        if (!capture) return;
        capture.reset();  // the last handle, on the streaming thread
        dropped.Set();
    };
    ASSERT_TRUE(capture->StartStreaming(kFormat));
    capture->SetSink(&sink);
    AwaitOrEnd(dropped, "the drop inside the sink");

    // Nothing stops the stream, and the sink, let go of at the drop, hears none of it.
    const long sent = camera->samples_delivered();
    ASSERT_TRUE(camera->WaitForSamples(sent + 3, kDeadlockGuard));
    EXPECT_EQ(sink.calls.load(), 1);
    EXPECT_TRUE(camera->streaming());
    // Unplugged, the camera ends the stream, before this test's objects go.
    sim::RemoveCamera(camera);
    EXPECT_TRUE(camera->WaitForStreamEnd(kDeadlockGuard));
}

TEST_F(CaptureWithoutStopThreadTest, AnotherObjectDroppedInsideASinkIsNotWaitedFor) {
    // A's sink drops B's last handle while B's sink is held inside its own call.
    auto camera_a = AddCamera(kPathA);
    auto camera_b = AddCamera(kPathB);
    CountingSink sink_a, sink_b;
    std::shared_ptr<VideoCaptureInterface> a = Factory::CreateVideoCapture(kPathA, true);
    std::shared_ptr<VideoCaptureInterface> b = Factory::CreateVideoCapture(kPathB, true);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    Signal b_inside, release_b, dropped;
    std::atomic<bool> b_held{false}, b_in_call{false}, b_in_call_after_drop{false};
    sink_b.hook = [&] {
        if (b_held.exchange(true)) return;
        b_in_call = true;
        b_inside.Set();
        release_b.Wait();
        b_in_call = false;
    };
    std::atomic<bool> drop_now{false};
    sink_a.hook = [&] {
        if (!drop_now.exchange(false)) return;
        b.reset();
        b_in_call_after_drop = b_in_call.load();
        dropped.Set();
    };
    b->SetSink(&sink_b);
    ASSERT_TRUE(b->StartStreaming(kFormat));
    AwaitOrEnd(b_inside, "B's first frame");
    a->SetSink(&sink_a);
    ASSERT_TRUE(a->StartStreaming(kFormat));
    drop_now = true;
    // The drop returns while B's sink is still inside its call.
    AwaitOrEnd(dropped, "dropping B inside A's OnVideoFrame");
    EXPECT_TRUE(b_in_call_after_drop.load());
    release_b.Set();

    // B is left as it is: its stream goes on into its sink.
    const int b_calls = sink_b.calls.load();
    ASSERT_TRUE(camera_b->WaitForSamples(camera_b->samples_delivered() + 2, kDeadlockGuard));
    EXPECT_GT(sink_b.calls.load(), b_calls);
    // A host thread's drop needs no stop thread: it stops the stream itself and waits.
    a.reset();
    EXPECT_FALSE(camera_a->streaming());
    EXPECT_EQ(camera_a->active_filters(), 0);
    // Unplugged, B's camera ends its stream, before the sinks go.
    sim::RemoveCamera(camera_b);
    EXPECT_TRUE(camera_b->WaitForStreamEnd(kDeadlockGuard));
}

}  // namespace
}  // namespace orvane
