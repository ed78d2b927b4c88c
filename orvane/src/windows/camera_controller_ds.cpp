#include "orvane/src/windows/camera_controller_ds.h"

#include <iterator>

namespace orvane {
namespace {

bool KnownKind(CameraControlKind kind) {
    return kind >= 0 && static_cast<std::size_t>(kind) < std::size(kCameraControlProperties);
}

}  // namespace

CameraControllerDS::CameraControllerDS(IBaseFilter* filter) : filter(filter) {}

CameraControllerDS::~CameraControllerDS() = default;

bool CameraControllerDS::Init() {
    if (filter == nullptr) return false;
    return SUCCEEDED(filter->QueryInterface(IID_IAMCameraControl, control.Receive()));
}

ControlRange CameraControllerDS::Get(CameraControlKind kind) {
    LONG min = 0, max = 0, step = 0, default_value = 0, caps = 0;
    LONG value = -1, mode = 0;
    if (control && KnownKind(kind)) {
        const LONG property = kCameraControlProperties[kind];
        // Neither result is looked at: an unsupported property shows as what the device left
        // in the presets. The mode that Get reports is not passed on.
        control->GetRange(property, &min, &max, &step, &default_value, &caps);
        control->Get(property, &value, &mode);
    }
    return ControlRange{min, max, value, step, default_value, caps};
}

bool CameraControllerDS::Set(CameraControlKind kind, int32_t value) {
    const ControlRange range = Get(kind);
    if (value < range.min || value > range.max) return false;
    if (!control || !KnownKind(kind)) return false;
    // The device gets the property's capability flags as the mode.
    return SUCCEEDED(control->Set(kCameraControlProperties[kind], value, range.flags));
}

}  // namespace orvane
