// The middle layer of the image adjustments: each named operation is the generic Set or Get
// of one kind, which the device layer maps onto its own properties.
#pragma once

#include <cstdint>

#include "orvane/camera_control.h"

namespace orvane {

enum VideoProcessingKind : int32_t {
    kBrightness = 0,
    kContrast = 1,
    kSaturation = 2,
    kSharpness = 3,
    kHue = 4,
    kPowerlineFrequency = 5,
};

class VideoProcessingImpl : public VideoProcessingInterface {
  public:
    bool SetBrightness(int32_t value) override;
    bool SetContrast(int32_t value) override;
    bool SetSaturation(int32_t value) override;
    bool SetSharpness(int32_t value) override;
    bool SetHue(int32_t value) override;
    bool SetPowerlineFrequency(int32_t value) override;
    ControlRange GetBrightness() override;
    ControlRange GetContrast() override;
    ControlRange GetSaturation() override;
    ControlRange GetSharpness() override;
    ControlRange GetHue() override;
    ControlRange GetPowerlineFrequency() override;

  protected:
    VideoProcessingImpl() = default;
    ~VideoProcessingImpl() override;

  public:
    // True when the device took the value, and also when it was not sent (see the device layer).
    virtual bool Set(VideoProcessingKind kind, int32_t value) = 0;
    virtual ControlRange Get(VideoProcessingKind kind) = 0;
};

}  // namespace orvane
