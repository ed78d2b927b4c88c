// A host that calls exit() from inside OnVideoFrame, its capture handle held each way a host may.
// The exit runs the host's static destructors on the streaming thread, inside the sink's call; the
// process must end with the status given, at once, whatever goes at exit.
//
//   capture_exit [--runs N] MODE
//
// global: the sink is a global made before the global handle, so the handle goes first.
// local-static: the handle is a function-local static.
// leaked: the handle is never dropped.
// dropped: the sink drops the global handle itself, then exits.
// other-cleared: a second capture object streams into a global sink of its own; before it exits,
// the first sink lets go of that sink with ClearSink while a call of it is under way, as
// video_capture.h asks. That sink must not be called once cleared, nor after it is destroyed.
//
// With --runs, the program runs itself N times in that mode and fails when any run fails.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "orvane/factory.h"
#include "orvane/platform/sim/camera_world.h"
#include "orvane/tests/host/process_threads.h"
#include "orvane/tests/host/repeated_runs.h"
#include "orvane/video_capture.h"

// Never deleted: a handle that no exit drops, kept where the leak checker finds it.
std::shared_ptr<orvane::VideoCaptureInterface>* g_leaked_capture = nullptr;

namespace {

namespace sim = orvane::platform::sim;
using namespace std::chrono_literals;

// Far longer than an exit takes, under any sanitizer.
constexpr auto kGuard = 20s;
constexpr int kFramesBeforeExit = 3;
constexpr orvane::CaptureCapability kFormat{640, 480, 30, orvane::kYUY2, false};

const char kPathA[] =
    "\\\\?\\usb#vid_1234&pid_5678&mi_00#7&1a2b&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
const char kPathB[] =
    "\\\\?\\usb#vid_1234&pid_9abc&mi_00#7&3c4d&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

template <class Predicate>
void Await(Predicate done) {
    while (!done()) std::this_thread::yield();
}

std::atomic<pid_t> g_exiting_thread{0};
std::atomic<bool> g_b_held{false};
std::atomic<bool> g_b_cleared{false};
std::atomic<bool> g_b_destroyed{false};

// The second object's sink: holds one call open until the first sink is seen waiting for it, and
// must never be called once cleared or destroyed.
class OtherSink final : public orvane::VideoSinkInterface<orvane::VideoFrame> {
  public:
    ~OtherSink() override { g_b_destroyed = true; }
    void OnVideoFrame(const orvane::VideoFrame&) override {
        if (g_b_destroyed) Fail("the second sink was called after it was destroyed");
        if (g_b_cleared) Fail("the second sink was called after ClearSink returned");
        const pid_t waiter = g_exiting_thread.load();
        if (waiter == 0 || g_b_held.exchange(true)) return;
        Await([waiter] { return orvane::test::ThreadSleeps(waiter); });
        if (g_b_cleared) Fail("ClearSink returned while a call of the second sink was under way");
    }
};

class ExitingSink final : public orvane::VideoSinkInterface<orvane::VideoFrame> {
  public:
    void OnVideoFrame(const orvane::VideoFrame&) override;
};

// Made before the handles, so destroyed after them.
ExitingSink g_sink;
OtherSink g_other_sink;
std::shared_ptr<orvane::VideoCaptureInterface> g_capture;
std::shared_ptr<orvane::VideoCaptureInterface> g_other;
std::string g_mode;
int g_frames = 0;

std::shared_ptr<orvane::VideoCaptureInterface>& LocalStaticCapture() {
    static std::shared_ptr<orvane::VideoCaptureInterface> capture =
        orvane::Factory::CreateVideoCapture(kPathA, true);
    return capture;
}

void ExitingSink::OnVideoFrame(const orvane::VideoFrame&) {
    if (++g_frames < kFramesBeforeExit) return;
    if (g_mode == "dropped") g_capture.reset();  // the last handle, on the streaming thread
    if (g_mode == "other-cleared") {
        g_exiting_thread = gettid();
        Await([] { return g_b_held.load(); });
        // Waits for the second sink's call, held open until this thread is seen waiting.
        g_other->ClearSink();
        g_b_cleared = true;
    }
    std::exit(0);
}

void AddCamera(const char* path) {
    sim::CameraConfig config;
    config.device_path = std::wstring(path, path + std::strlen(path));
    config.caps = {sim::Cap(MEDIASUBTYPE_YUY2, 640, 480)};
    sim::AddCamera(config);
}

bool Stream(orvane::VideoCaptureInterface* capture, orvane::VideoSinkInterface<orvane::VideoFrame>* sink) {
    if (capture == nullptr) return false;
    capture->SetSink(sink);
    return capture->StartStreaming(kFormat);
}

int Run(const std::string& mode) {
    g_mode = mode;
    AddCamera(kPathA);
    orvane::VideoCaptureInterface* capture = nullptr;
    if (mode == "global" || mode == "dropped" || mode == "other-cleared") {
        g_capture = orvane::Factory::CreateVideoCapture(kPathA, true);
        capture = g_capture.get();
    } else if (mode == "local-static") {
        capture = LocalStaticCapture().get();
    } else if (mode == "leaked") {
        g_leaked_capture = new std::shared_ptr<orvane::VideoCaptureInterface>(
            orvane::Factory::CreateVideoCapture(kPathA, true));
        capture = g_leaked_capture->get();
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    if (mode == "other-cleared") {
        AddCamera(kPathB);
        g_other = orvane::Factory::CreateVideoCapture(kPathB, true);
        if (!Stream(g_other.get(), &g_other_sink)) Fail("cannot stream the second camera");
    }
    // A hang in the exit ends the run as a failure.
    std::thread([] {
        std::this_thread::sleep_for(kGuard);
        Fail("exit() inside the sink did not end the process");
    }).detach();
    if (!Stream(capture, &g_sink)) Fail("cannot stream");
    // Only the sink's exit() ends the process.
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (int status = 0; orvane::test::RepeatWhenAsked(argc, argv, &status)) return status;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s [--runs N] global|local-static|leaked|dropped|other-cleared\n",
                     argv[0]);
        return 2;
    }
    return Run(argv[1]);
}
