// What every capture object shares, whatever captures: the device id, the capture mutex,
// the requested format, the host's sink, and the turning of one raw sample into a frame.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "orvane/capture_capability.h"
#include "orvane/src/capture_capability_compare.h"
#include "orvane/video_capture.h"
#include "orvane/video_frame.h"

namespace orvane {

// FourCC handed to the converter for a pixel format; 0xFFFFFFFF for none.
uint32_t PixelFormatToFourCc(int32_t pixel_format);

// Bytes a sample of this format must hold (height taken as its absolute value); 0 for an
// unknown format and -1 for MJPG, which is not length-tested.
int64_t ExpectedSampleLength(const CaptureCapability& format);

class VideoCaptureBase : public VideoCaptureInterface {
  public:
    VideoCaptureBase(const VideoCaptureBase&) = delete;
    VideoCaptureBase& operator=(const VideoCaptureBase&) = delete;

    // The sink is not owned. Either may be called from inside the sink's own OnVideoFrame:
    // the change then takes effect at once, for the next sample.
    void SetSink(VideoSinkInterface<VideoFrame>* sink) override;
    // Waits for a delivery under way; afterwards the old sink is never called again.
    void ClearSink() override;

    // Defaults only; a concrete capture object answers these.
    bool StartStreaming(const CaptureCapability& capability) override;
    bool StopStreaming() override;
    bool IsStreaming() override;
    bool GetCurrentCapability(CaptureCapability* capability) override;
    bool GetCapabilities(std::vector<CaptureCapability>* capabilities) override;

    // Converts one sample to a new I420 frame and hands it to the sink. 1 when a frame was
    // built (with or without a sink), 0 when the sample was dropped.
    int DeliverSample(const uint8_t* data, int64_t length, const CaptureCapability& format,
                      int64_t capture_time_ms);

    // Shared-handle deleter for capture objects: the object's stream is stopped
    // (StopForTeardown), then the object is destroyed on the capture lifecycle thread. On a host
    // thread the deleter stops the stream itself and waits for the destruction. When the last
    // handle goes inside the object's own OnVideoFrame, the sink is cleared at once and the
    // teardown is queued for the stop thread, held there until that delivery has ended: it
    // neither waits on the delivering thread nor pulls the object from under it. When the
    // process exits inside that delivery, the teardown is never let go and the object is left.
    // Inside the sink call of another capture object the teardown is queued without waiting, as
    // the thread it would wait for may be waiting for this one; that object's sink may be called
    // until the queued stop has run. A teardown that the stop thread cannot take (it has ended as the
    // process exits, or it cannot be started) is never run on the dropping thread: the object is
    // left as it is until the process ends.
    struct Deleter {
        void operator()(VideoCaptureBase* object) const;
    };

    // Creates a capture object in a shared handle that uses Deleter.
    template <class T, class... Args>
    static std::shared_ptr<T> CreateShared(Args&&... args) {
        return std::shared_ptr<T>(new T(std::forward<Args>(args)...), Deleter());
    }

  protected:
    VideoCaptureBase();
    ~VideoCaptureBase() override;

    // Ends the stream for good before the object is destroyed: once it returns, no sample is
    // delivered. May wait for the streaming thread, so it runs on the dropping host thread or on
    // the library's stop thread: never on the streaming thread, nor on the lifecycle thread.
    virtual void StopForTeardown() {}

    const char* device_unique_id() const { return device_unique_id_; }
    // Keeps a copy of id (null clears it).
    void set_device_unique_id(const char* id);

    // True on the thread that is delivering a sample of this object (the capture mutex is held).
    bool IsDeliveringOnThisThread() const;

    char* device_unique_id_ = nullptr;  // malloc'ed copy; freed here
    std::mutex capture_mutex_;
    CaptureCapability requested_capability_{640, 480, 30, kI420, false};
    VideoSinkInterface<VideoFrame>* sink_ = nullptr;

  private:
    class DeliveryScope;

    // Queues the object's teardown without waiting: the stop on the library's stop thread (once
    // this thread's delivery of it has ended, when it is inside one), then the destruction on
    // the lifecycle thread. When the stop thread cannot take it, the object is left to the end of
    // the process.
    static void HandOver(VideoCaptureBase* object, bool inside_own_delivery);
    static void LeaveToProcessEnd(VideoCaptureBase* object);

    // The next object left to the end of the process.
    VideoCaptureBase* next_left_ = nullptr;
    // The teardown handed over from inside this object's own delivery, let go once it ends.
    uint64_t held_teardown_ = 0;
};

}  // namespace orvane
