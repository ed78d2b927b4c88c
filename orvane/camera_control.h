// Camera controls (pan, zoom, tilt) and image adjustment of a capture device.
#pragma once

#include <cstdint>

#include "orvane/export.h"

namespace orvane {

// What a getter reports: the device's range and step, its default and its current value. The
// bits of `flags` are 1 for automatic and 2 for manual. From CameraControllerInterface they are the
// modes the property supports; from VideoProcessingInterface, the mode it is in now. A property
// the device does not have normally reads as min, max and step 0 (value -1 for pan, tilt and
// zoom; all fields 0 for an image adjustment).
struct ControlRange {
    int32_t min = 0;
    int32_t max = 0;
    int32_t value = 0;
    int32_t step = 0;
    int32_t default_value = 0;
    int32_t flags = 0;
};

// Owned by its capture object; never deleted by the host.
class ORVANE_EXPORT CameraControllerInterface {
  public:
    CameraControllerInterface();
    CameraControllerInterface(const CameraControllerInterface& other);
    CameraControllerInterface& operator=(const CameraControllerInterface& other);

    // Hosts are built against this order: pan, zoom, tilt.
    virtual bool SetPan(int32_t value) = 0;
    virtual bool SetZoom(int32_t value) = 0;
    virtual bool SetTilt(int32_t value) = 0;
    virtual ControlRange GetPan() = 0;
    virtual ControlRange GetZoom() = 0;
    virtual ControlRange GetTilt() = 0;

  protected:
    virtual ~CameraControllerInterface();
};

// Owned by its capture object; never deleted by the host.
class ORVANE_EXPORT VideoProcessingInterface {
  public:
    VideoProcessingInterface();
    VideoProcessingInterface(const VideoProcessingInterface& other);
    VideoProcessingInterface& operator=(const VideoProcessingInterface& other);

    virtual bool SetBrightness(int32_t value) = 0;
    virtual bool SetContrast(int32_t value) = 0;
    virtual bool SetSaturation(int32_t value) = 0;
    virtual bool SetSharpness(int32_t value) = 0;
    virtual bool SetHue(int32_t value) = 0;
    virtual bool SetPowerlineFrequency(int32_t value) = 0;
    virtual ControlRange GetBrightness() = 0;
    virtual ControlRange GetContrast() = 0;
    virtual ControlRange GetSaturation() = 0;
    virtual ControlRange GetSharpness() = 0;
    virtual ControlRange GetHue() = 0;
    virtual ControlRange GetPowerlineFrequency() = 0;

  protected:
    virtual ~VideoProcessingInterface();
};

}  // namespace orvane
