// The short way to the world's cameras (sim/world.h): AddCamera adds a bare camera, one that no
// USB device carries; RemoveCamera takes a bare camera out, or unplugs the USB device of one;
// Cameras lists them in the order the video input category does.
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
