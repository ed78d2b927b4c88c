// The capture filter of a simulated camera: what binding the camera's moniker makes, with its
// pins, controls, property pages, topology and streaming thread.
#pragma once

#include <memory>

#include "orvane/platform/sim/camera.h"

namespace orvane::platform::sim {

// Binds a new capture filter of `camera`, answering riid: refused while the camera is absent
// or its configuration injects a bind fault (with the thread's last error set).
HRESULT BindCaptureFilter(const std::shared_ptr<Camera>& camera, REFIID riid, void** ppv);

// The camera whose capture filter this is, or null.
std::shared_ptr<Camera> CameraOfFilter(IUnknown* filter);

}  // namespace orvane::platform::sim
