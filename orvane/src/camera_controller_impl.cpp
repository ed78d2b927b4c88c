/*
 * Implements the named pan, tilt and zoom controls by passing each to the generic Set or Get with
 * its kind, leaving the device mapping to the subclass.
 */
#include "orvane/src/camera_controller_impl.h"

namespace orvane {

CameraControllerImpl::~CameraControllerImpl() = default;

bool CameraControllerImpl::SetPan(int32_t value) { return Set(kPan, value); }
bool CameraControllerImpl::SetZoom(int32_t value) { return Set(kZoom, value); }
bool CameraControllerImpl::SetTilt(int32_t value) { return Set(kTilt, value); }
ControlRange CameraControllerImpl::GetPan() { return Get(kPan); }
ControlRange CameraControllerImpl::GetZoom() { return Get(kZoom); }
ControlRange CameraControllerImpl::GetTilt() { return Get(kTilt); }

}  // namespace orvane
