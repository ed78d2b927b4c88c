// The DirectShow capture object: one filter graph per object with the device's capture
// filter, the library's sink filter and, for DV cameras, a DV decoder; the format chosen for a
// request, running and pausing, and the device's controls.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "orvane/platform/dshow/dshow.h"
#include "orvane/src/video_capture_base.h"
#include "orvane/src/windows/camera_controller_ds.h"
#include "orvane/src/windows/com_ptr.h"
#include "orvane/src/windows/device_info_ds.h"
#include "orvane/src/windows/sink_filter_ds.h"
#include "orvane/src/windows/video_processing_ds.h"

namespace orvane {

class VideoCaptureDS : public VideoCaptureBase {
  public:
    VideoCaptureDS();
    ~VideoCaptureDS() override;

    // Reconnects first when the request differs from the format last asked for, then runs.
    // Inside this object's own sink call a request to reconnect answers false and the same
    // request answers whether the graph runs; neither changes anything.
    bool StartStreaming(const CaptureCapability& requested) override;
    // Pauses: the device stays open. Inside this object's own sink call: false, nothing changes.
    bool StopStreaming() override;
    bool IsStreaming() override;
    // The format last asked for, not the device format chosen for it.
    bool GetCurrentCapability(CaptureCapability* capability) override;
    bool GetCapabilities(std::vector<CaptureCapability>* capabilities) override;
    CameraControllerInterface* camera_controller() override;
    VideoProcessingInterface* video_processing() override;

    // Builds the graph; with `connect` also connects it in the default format and pauses it.
    bool Init(const char* device_unique_id, bool connect);

    // Stores the request, sets the best matching device format and connects the pins.
    bool ApplyCapability(const CaptureCapability& requested);
    // Capture pin to DV decoder to sink: 0, -1 for a missing decoder pin, or the HRESULT.
    int32_t ConnectDVCamera();

  protected:
    void StopForTeardown() override;

  private:
    friend struct VideoCaptureDSTestPeer;

    DeviceInfoDS device_info;
    ComPtr<IBaseFilter> capture_filter;
    ComPtr<IGraphBuilder> graph_builder;
    ComPtr<IMediaControl> media_control;
    ComPtr<SinkFilter> sink_filter;
    ComPtr<IPin> sink_pin;
    ComPtr<IPin> capture_pin;
    ComPtr<IBaseFilter> dv_decoder;
    ComPtr<IPin> dv_input_pin;
    ComPtr<IPin> dv_output_pin;
    std::mutex streaming_mutex;
    std::unique_ptr<CameraControllerDS> camera_controller_ds;
    std::unique_ptr<VideoProcessingDS> video_processing_ds;
    // Guards requested_capability against GetCurrentCapability while a request is stored; held
    // only for the copy.
    std::mutex capability_mutex;
};

// The body of Factory::CreateVideoCapture.
std::shared_ptr<VideoCaptureInterface> CreateVideoCaptureDS(const char* device_unique_id, bool connect);

}  // namespace orvane
