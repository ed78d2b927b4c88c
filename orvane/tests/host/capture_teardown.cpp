// A capture object whose sink drops the object's own last handle while the process exits or the
// library is unloaded. The library's teardown of it must never run its stop on the streaming thread
// that the stop waits for, nor leave that thread in the library's code once the library is gone.
// The library comes in with a host module (capture_module.cpp) loaded at run time, so that this
// program can act after the library's own teardown at exit.
//
//   capture_teardown [--runs N] MODE MODULE LIBRARY
//
// exit-while-ending: the sink drops its handle and main returns; the sink's call ends only once the
// exiting main thread waits: in the library's teardown, if that waits for the call, or else after
// it, for the delivery of that call to end. Just before it returns, the sink drops the last
// handle of a second capture object, which the library's teardown must still take apart.
// exit-after-end: the sink drops its handle only after the library's own teardown at exit has run;
// a second capture object in a static handle of the module goes with the module.
// unload: the sink drops its handle, then the module is unloaded; the sink's call ends once the
// unloading thread waits or the unload is over. Nothing of the library may be left afterwards.
//
// With --runs, the program runs itself N times in that mode and fails when any run fails.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvane/platform/sim/camera_world.h"
#include "orvane/tests/host/process_threads.h"
#include "orvane/tests/host/repeated_runs.h"

// A capture object left to the end of the process keeps its streaming thread, which is never
// joined: that is what leaving it means, so the thread sanitizer is not to report it.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }

namespace {

namespace sim = orvane::platform::sim;
using namespace std::chrono_literals;

constexpr auto kGuard = 10s;

const char kOwnPath[] =
    "\\\\?\\usb#vid_1234&pid_5678&mi_00#7&1a2b&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
const char kKeptPath[] =
    "\\\\?\\usb#vid_1234&pid_9abc&mi_00#7&3c4d&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";

using StreamFunction = bool (*)(const char*, bool (*)(), void (*)());
using KeepFunction = bool (*)(const char*);
using DropFunction = void (*)();

std::atomic<bool> g_drop_now{false};
std::atomic<bool> g_dropped{false};
std::atomic<bool> g_main_past{false};  // main returned, or began the unload
std::atomic<bool> g_unloaded{false};
std::atomic<long> g_samples_at_drop{0};
std::shared_ptr<sim::Camera> g_own_camera;
std::shared_ptr<sim::Camera> g_kept_camera;
std::shared_ptr<sim::Camera> g_held_camera;
DropFunction g_drop_held = nullptr;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

// A joined thread can stay listed for a moment after the join: waits until the count is `count`.
// False when it does not come to that in time.
bool ThreadsComeTo(int count) {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (orvane::test::ProcessThreads() != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Waits, without a time limit of its own, until `done` holds; a hang is the test run's to catch.
template <class Predicate>
void Await(Predicate done) {
    while (!done()) std::this_thread::yield();
}

bool DropOnFirstFrame() { return true; }
bool DropWhenTold() { return g_drop_now.load(); }
void NoteDrop() { g_dropped = true; }
// Keeps the sink's call open until the main thread has gone past its last step and waits.
void NoteDropAndHoldTheCall() {
    if (g_own_camera) g_samples_at_drop = g_own_camera->samples_delivered();
    g_dropped = true;
    Await([] { return g_unloaded.load() || (g_main_past.load() && orvane::test::ThreadSleeps(getpid())); });
    if (g_drop_held) g_drop_held();
}

void* LoadModule(const char* module, StreamFunction* stream, KeepFunction* keep) {
    void* handle = dlopen(module, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) Fail(dlerror());
    *stream = reinterpret_cast<StreamFunction>(dlsym(handle, "capture_module_stream"));
    *keep = reinterpret_cast<KeepFunction>(dlsym(handle, "capture_module_keep"));
    if (*stream == nullptr || *keep == nullptr) Fail("the module lacks its functions");
    return handle;
}

std::shared_ptr<sim::Camera> AddCamera(const char* path) {
    sim::CameraConfig config;
    config.device_path = std::wstring(path, path + std::strlen(path));
    config.caps = {sim::Cap(MEDIASUBTYPE_YUY2, 640, 480)};
    return sim::AddCamera(config);
}

// Runs after the library's own teardown at exit: the module, and the library with it, were
// loaded after this was registered.
void DropAfterTheLibraryEnded() {
    const long before = g_own_camera->samples_delivered();
    g_drop_now = true;
    // A sample counts once its delivery has ended: by the second one, a whole delivery saw the
    // request, dropped the handle and handed the object over.
    if (!g_own_camera->WaitForSamples(before + 2, kGuard)) Fail("the stream stood still");
    if (!g_dropped) Fail("the sink did not drop its handle");
    // The module's static handle went with the module, before the library's teardown.
    if (g_kept_camera->streaming() || g_kept_camera->active_filters() != 0) Fail("the kept object is left");
    // The object was left as it is: its stream ends with its camera, before the platform goes.
    sim::RemoveCamera(g_own_camera);
    if (!g_own_camera->WaitForStreamEnd(kGuard)) Fail("the stream outlived its camera");
    std::printf("dropped after the library's teardown at exit: ok\n");
    std::fflush(stdout);
}

// Runs after the library's own teardown at exit: the delivery whose sink dropped the handle ends.
void AwaitTheDroppingDelivery() {
    if (!g_own_camera->WaitForSamples(g_samples_at_drop + 1, kGuard))
        Fail("the dropping delivery did not end");
    // Both objects were stopped and taken apart before the library's threads ended.
    if (g_own_camera->streaming() || g_own_camera->active_filters() != 0) Fail("the object is left");
    if (g_held_camera->streaming() || g_held_camera->active_filters() != 0) Fail("the second object is left");
    std::printf("exited while the sink that dropped its object was called: ok\n");
    std::fflush(stdout);
}

int ExitWhileEnding(const char* module) {
    if (std::atexit(AwaitTheDroppingDelivery) != 0) Fail("atexit");
    g_own_camera = AddCamera(kOwnPath);
    g_held_camera = AddCamera(kKeptPath);
    StreamFunction stream;
    KeepFunction keep;
    void* handle = LoadModule(module, &stream, &keep);
    auto hold = reinterpret_cast<KeepFunction>(dlsym(handle, "capture_module_hold"));
    g_drop_held = reinterpret_cast<DropFunction>(dlsym(handle, "capture_module_drop_held"));
    if (hold == nullptr || g_drop_held == nullptr) Fail("the module lacks its functions");
    if (!hold(kKeptPath)) Fail("cannot stream the second camera");
    if (!stream(kOwnPath, DropOnFirstFrame, NoteDropAndHoldTheCall)) Fail("cannot stream");
    Await([] { return g_dropped.load(); });
    g_main_past = true;
    return 0;
}

int ExitAfterEnd(const char* module) {
    if (std::atexit(DropAfterTheLibraryEnded) != 0) Fail("atexit");
    g_own_camera = AddCamera(kOwnPath);
    g_kept_camera = AddCamera(kKeptPath);
    StreamFunction stream;
    KeepFunction keep;
    LoadModule(module, &stream, &keep);
    if (!stream(kOwnPath, DropWhenTold, NoteDrop)) Fail("cannot stream");
    if (!keep(kKeptPath)) Fail("cannot stream the kept camera");
    if (!g_kept_camera->WaitForSamples(1, kGuard)) Fail("no frame from the kept camera");
    return 0;
}

int Unload(const char* module, const char* library) {
    // A thread made and ended first, so that threads a runtime (a sanitizer's) starts along with
    // the first one are in the count already; the count is taken once that thread is gone.
    std::atomic<pid_t> first_thread{0};
    std::thread([&] { first_thread = gettid(); }).join();
    const std::string first_entry = "/proc/self/task/" + std::to_string(first_thread.load());
    Await([&] { return access(first_entry.c_str(), F_OK) != 0; });
    const int threads_before = orvane::test::ProcessThreads();
    auto camera = AddCamera(kOwnPath);
    StreamFunction stream;
    KeepFunction keep;
    void* handle = LoadModule(module, &stream, &keep);
    if (!stream(kOwnPath, DropOnFirstFrame, NoteDropAndHoldTheCall)) Fail("cannot stream");
    Await([] { return g_dropped.load(); });
    g_main_past = true;
    dlclose(handle);
    g_unloaded = true;
    int failures = 0;
    if (dlopen(library, RTLD_NOW | RTLD_NOLOAD) != nullptr) {
        std::fprintf(stderr, "FAILED: the library stayed loaded\n");
        ++failures;
    }
    // The object was stopped and taken apart before the library went.
    if (camera->streaming() || camera->active_filters() != 0) {
        std::fprintf(stderr, "FAILED: the camera is still in use: streaming %d, %d filters\n",
                     camera->streaming() ? 1 : 0, camera->active_filters());
        ++failures;
    }
    if (!ThreadsComeTo(threads_before)) {
        std::fprintf(stderr, "FAILED: %d threads before, %d after\n", threads_before,
                     orvane::test::ProcessThreads());
        ++failures;
    }
    if (failures == 0) std::printf("unloaded after the sink dropped its object: ok\n");
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (int status = 0; orvane::test::RepeatWhenAsked(argc, argv, &status)) return status;
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s [--runs N] exit-while-ending|exit-after-end|unload MODULE LIBRARY\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "exit-while-ending") return ExitWhileEnding(argv[2]);
    if (mode == "exit-after-end") return ExitAfterEnd(argv[2]);
    if (mode == "unload") return Unload(argv[2], argv[3]);
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
}
