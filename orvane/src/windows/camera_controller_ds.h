// Camera controls over a capture filter's IAMCameraControl.
#pragma once

#include <cstdint>

#include "orvane/platform/dshow/dshow.h"
#include "orvane/src/camera_controller_impl.h"
#include "orvane/src/windows/com_ptr.h"

namespace orvane {

// IAMCameraControl property of each CameraControlKind, by kind.
inline constexpr LONG kCameraControlProperties[] = {
    CameraControl_Pan,   // kPan
    CameraControl_Tilt,  // kTilt
    CameraControl_Zoom,  // kZoom
};

class CameraControllerDS : public CameraControllerImpl {
  public:
    // The filter is neither owned nor referenced: the capture object holds it.
    explicit CameraControllerDS(IBaseFilter* filter);
    ~CameraControllerDS() override;
    CameraControllerDS(const CameraControllerDS&) = delete;
    CameraControllerDS& operator=(const CameraControllerDS&) = delete;

    // False when the filter has no camera control.
    bool Init();

    // A value outside the device's range is refused (false) and not sent.
    bool Set(CameraControlKind kind, int32_t value) override;
    // flags: the capability flags of the range. Presets: 0, and -1 for the value.
    ControlRange Get(CameraControlKind kind) override;

  private:
    IBaseFilter* filter;
    ComPtr<IAMCameraControl> control;
};

}  // namespace orvane
