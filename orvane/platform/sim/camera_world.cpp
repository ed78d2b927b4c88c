/*
 * Each function forwards to the matching member of the World singleton, so these calls and
 * World::Get() act on the same cameras and the same enumerator result.
 */
#include "orvane/platform/sim/camera_world.h"

#include "orvane/platform/sim/world.h"

namespace orvane::platform::sim {

std::shared_ptr<Camera> AddCamera(CameraConfig config) { return World::Get().AddCamera(std::move(config)); }

void RemoveCamera(const std::shared_ptr<Camera>& camera) { World::Get().RemoveCamera(camera); }

void RemoveAllCameras() { World::Get().RemoveAllCameras(); }

std::vector<std::shared_ptr<Camera>> Cameras() { return World::Get().Cameras(); }

void SetClassEnumeratorResult(HRESULT hr) { World::Get().SetClassEnumeratorResult(hr); }

}  // namespace orvane::platform::sim
