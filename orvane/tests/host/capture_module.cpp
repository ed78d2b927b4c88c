// A host module that a program loads and unloads at run time; it links the library, so unloading
// it unloads the library too. It streams a camera into a sink that drops the capture object's last
// handle inside its own call once the program says so, and may keep a second capture object in a
// static handle of its own, or hold one that the program drops.
#include <memory>
#include <new>

#include "orvane/factory.h"
#include "orvane/video_capture.h"

namespace {

class OwnDroppingSink final : public orvane::VideoSinkInterface<orvane::VideoFrame> {
  public:
    OwnDroppingSink(bool (*should_drop)(), void (*after_drop)())
        : should_drop_(should_drop), after_drop_(after_drop) {}

    void OnVideoFrame(const orvane::VideoFrame&) override {
        if (!handle || !should_drop_()) return;
        handle.reset();  // the last handle, on the streaming thread
        after_drop_();
    }

    std::shared_ptr<orvane::VideoCaptureInterface> handle;

  private:
    bool (*should_drop_)();
    void (*after_drop_)();
};

class IdleSink final : public orvane::VideoSinkInterface<orvane::VideoFrame> {
  public:
    void OnVideoFrame(const orvane::VideoFrame&) override {}
};

// In storage that is never destroyed: as the module goes, the streaming thread may still be
// inside the sink's call.
alignas(OwnDroppingSink) unsigned char g_sink_storage[sizeof(OwnDroppingSink)];

// Declared before the handle that feeds it, so that it outlives that object.
IdleSink g_idle_sink;
std::shared_ptr<orvane::VideoCaptureInterface> g_kept;
// Not a static handle: it goes only when the program drops it.
std::shared_ptr<orvane::VideoCaptureInterface>* g_held = nullptr;

constexpr orvane::CaptureCapability kFormat{640, 480, 30, orvane::kYUY2, false};

}  // namespace

// Streams the camera `id`; inside a sink call for which should_drop() answers true the sink drops
// the object's last handle, then calls after_drop() before it returns. False when it cannot stream.
extern "C" __attribute__((visibility("default"))) bool capture_module_stream(const char* id,
                                                                             bool (*should_drop)(),
                                                                             void (*after_drop)()) {
    auto* sink = new (g_sink_storage) OwnDroppingSink(should_drop, after_drop);
    sink->handle = orvane::Factory::CreateVideoCapture(id, true);
    if (!sink->handle) return false;
    sink->handle->SetSink(sink);
    return sink->handle->StartStreaming(kFormat);
}

// Streams the camera `id` from a handle that the module's static keeps until the module goes.
extern "C" __attribute__((visibility("default"))) bool capture_module_keep(const char* id) {
    g_kept = orvane::Factory::CreateVideoCapture(id, true);
    if (!g_kept) return false;
    g_kept->SetSink(&g_idle_sink);
    return g_kept->StartStreaming(kFormat);
}

// Streams the camera `id`, with no sink, from a handle that only capture_module_drop_held drops.
extern "C" __attribute__((visibility("default"))) bool capture_module_hold(const char* id) {
    g_held =
        new std::shared_ptr<orvane::VideoCaptureInterface>(orvane::Factory::CreateVideoCapture(id, true));
    return *g_held && (*g_held)->StartStreaming(kFormat);
}

extern "C" __attribute__((visibility("default"))) void capture_module_drop_held() {
    delete g_held;
    g_held = nullptr;
}
