// The simulated cameras of the device world, in the order the video input category lists them.
// Tests and the demo add and remove cameras here and script them through their control API.
#pragma once

#include <memory>
#include <vector>

#include "orvane/platform/sim/camera.h"

namespace orvane::platform::sim {

std::shared_ptr<Camera> AddCamera(CameraConfig config);
void RemoveCamera(const std::shared_ptr<Camera>& camera);
void RemoveAllCameras();
std::vector<std::shared_ptr<Camera>> Cameras();

// The system device enumerator's CreateClassEnumerator answers this for the video category
// when it is not S_OK (S_OK: normal behaviour).
void SetClassEnumeratorResult(HRESULT hr);

}  // namespace orvane::platform::sim
