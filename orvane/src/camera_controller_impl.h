// The middle layer of the camera controls: each named operation is the generic Set or Get of
// one kind, which the device layer maps onto its own properties.
#pragma once

#include <cstdint>

#include "orvane/camera_control.h"

namespace orvane {

enum CameraControlKind : int32_t {
    kPan = 0,
    kTilt = 1,
    kZoom = 2,
};

class CameraControllerImpl : public CameraControllerInterface {
  public:
    bool SetPan(int32_t value) override;
    bool SetZoom(int32_t value) override;
    bool SetTilt(int32_t value) override;
    ControlRange GetPan() override;
    ControlRange GetZoom() override;
    ControlRange GetTilt() override;

  protected:
    CameraControllerImpl() = default;
    ~CameraControllerImpl() override;

  public:
    // True when the device took the value.
    virtual bool Set(CameraControlKind kind, int32_t value) = 0;
    virtual ControlRange Get(CameraControlKind kind) = 0;
};

}  // namespace orvane
