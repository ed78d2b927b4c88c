#include "orvane/platform/sim/camera_world.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "orvane/platform/dshow/device_category.h"
#include "orvane/platform/sim/capture_filter.h"

namespace orvane::platform::sim {
namespace {

// A camera as the video input category's monikers see it.
class CameraDevice final : public dshow::CategoryDevice {
  public:
    explicit CameraDevice(std::shared_ptr<Camera> camera) : camera_(std::move(camera)) {}
    HRESULT ReadProperties(std::map<std::wstring, std::wstring>* values) override {
        CameraConfig config = camera_->config();
        if (config.property_bag_result != S_OK) return config.property_bag_result;
        auto put = [&](const wchar_t* name, const std::optional<std::wstring>& value) {
            if (value) (*values)[name] = *value;
        };
        put(L"FriendlyName", config.friendly_name);
        put(L"Description", config.description);
        put(L"DevicePath", config.device_path);
        return S_OK;
    }
    HRESULT BindFilter(REFIID riid, void** ppv) override { return BindCaptureFilter(camera_, riid, ppv); }

  private:
    std::shared_ptr<Camera> camera_;
};

struct World {
    std::mutex mutex;
    std::vector<std::shared_ptr<Camera>> cameras;
    // One moniker face per camera, so a camera's monikers stay alike across enumerations.
    std::map<const Camera*, std::shared_ptr<CameraDevice>> devices;
    HRESULT enumerator_result = S_OK;
};

World& TheWorld() {
    static World* world = new World;
    return *world;
}

HRESULT ListCameras(std::vector<std::shared_ptr<dshow::CategoryDevice>>* devices) {
    std::lock_guard<std::mutex> lock(TheWorld().mutex);
    if (TheWorld().enumerator_result != S_OK) return TheWorld().enumerator_result;
    for (const auto& camera : TheWorld().cameras) devices->push_back(TheWorld().devices.at(camera.get()));
    return S_OK;
}

const dshow::DeviceCategoryRegistration kVideoInput(CLSID_VideoInputDeviceCategory, ListCameras);

}  // namespace

std::shared_ptr<Camera> AddCamera(CameraConfig config) {
    auto camera = std::make_shared<Camera>(std::move(config));
    std::lock_guard<std::mutex> lock(TheWorld().mutex);
    TheWorld().cameras.push_back(camera);
    TheWorld().devices[camera.get()] = std::make_shared<CameraDevice>(camera);
    return camera;
}

void RemoveCamera(const std::shared_ptr<Camera>& camera) {
    if (!camera) return;
    camera->internal().present = false;
    std::lock_guard<std::mutex> lock(TheWorld().mutex);
    auto& list = TheWorld().cameras;
    list.erase(std::remove(list.begin(), list.end(), camera), list.end());
    TheWorld().devices.erase(camera.get());
}

void RemoveAllCameras() {
    std::lock_guard<std::mutex> lock(TheWorld().mutex);
    for (auto& camera : TheWorld().cameras) camera->internal().present = false;
    TheWorld().cameras.clear();
    TheWorld().devices.clear();
    TheWorld().enumerator_result = S_OK;
}

std::vector<std::shared_ptr<Camera>> Cameras() {
    std::lock_guard<std::mutex> lock(TheWorld().mutex);
    return TheWorld().cameras;
}

void SetClassEnumeratorResult(HRESULT hr) {
    std::lock_guard<std::mutex> lock(TheWorld().mutex);
    TheWorld().enumerator_result = hr;
}

}  // namespace orvane::platform::sim
