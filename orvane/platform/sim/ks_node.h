// The topology node objects of a simulated camera's capture filter: a node's IKsControl reaches
// the camera's firmware.
#pragma once

#include <memory>

#include "orvane/platform/sim/camera.h"

namespace orvane::platform::sim {

// A node object of `camera` answering iid; without `has_control` it has no IKsControl.
HRESULT CreateKsNode(std::shared_ptr<Camera> camera, bool has_control, REFIID iid, void** ppv);

}  // namespace orvane::platform::sim
