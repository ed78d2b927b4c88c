// A capture object: streams one device's video into the host's sink.
#pragma once

#include <vector>

#include "orvane/camera_control.h"
#include "orvane/capture_capability.h"
#include "orvane/export.h"
#include "orvane/video_frame.h"

namespace orvane {

// Made by Factory::CreateVideoCapture; lives until its last shared handle is dropped.
class ORVANE_EXPORT VideoCaptureInterface {
  public:
    VideoCaptureInterface();
    VideoCaptureInterface(const VideoCaptureInterface& other);
    VideoCaptureInterface& operator=(const VideoCaptureInterface& other);

    // The sink is not owned; keep it alive until ClearSink or the end of the capture object.
    virtual void SetSink(VideoSinkInterface<VideoFrame>* sink) = 0;
    virtual void ClearSink() = 0;
    virtual bool StartStreaming(const CaptureCapability& requested) = 0;
    virtual bool StopStreaming() = 0;
    virtual bool IsStreaming() = 0;
    // The format last asked for.
    virtual bool GetCurrentCapability(CaptureCapability* capability) = 0;
    virtual bool GetCapabilities(std::vector<CaptureCapability>* capabilities) = 0;
    // Owned by the capture object and valid as long as it lives.
    virtual CameraControllerInterface* camera_controller() = 0;
    virtual VideoProcessingInterface* video_processing() = 0;

  protected:
    virtual ~VideoCaptureInterface();
};

}  // namespace orvane
