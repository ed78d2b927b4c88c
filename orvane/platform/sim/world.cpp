/*
 * Holds the process-wide device world. Plugging a peripheral records it in the world's list under
 * the mutex, gives it a fresh enumeration, and then adds its USB device to the device-node tree
 * outside the lock. Unplugging removes that device by its interface path. Bare cameras live only
 * in the world's own list, while cameras on USB devices are found through the tree's present
 * functions, and Cameras joins the two. A registration built at load time makes the video input
 * category list whatever Cameras returns, unless a non-S_OK enumerator result has been set.
 */
#include "orvane/platform/sim/world.h"

#include <algorithm>
#include <utility>

#include "orvane/platform/dshow/device_category.h"

namespace orvane::platform::sim {
namespace {

// When a result other than S_OK is set, it is answered without listing anything. Otherwise every
// camera is appended to the caller's list, bare ones first.
HRESULT ListCameras(std::vector<std::shared_ptr<dshow::CategoryDevice>>* devices) {
    const World& world = World::Get();
    if (HRESULT hr = world.class_enumerator_result(); hr != S_OK) return hr;
    for (auto& camera : world.Cameras()) devices->push_back(std::move(camera));
    return S_OK;
}

// Built during static initialisation, this ties the video input category to ListCameras before any
// test code runs.
const dshow::DeviceCategoryRegistration kVideoInput(CLSID_VideoInputDeviceCategory, ListCameras);

}  // namespace

World& World::Get() {
    static World* world = new World;  // threads may outlive static destruction
    return *world;
}

std::shared_ptr<Peripheral> World::Plug(PeripheralConfig config) {
    auto peripheral = std::make_shared<Peripheral>();
    // Only a peripheral whose device the tree accepted is returned. On refusal the caller gets
    // null, but PlugIn has already put the peripheral in the list, where a later PlugIn can drop
    // it once nothing else holds it.
    if (!PlugIn(peripheral, Peripheral::Enumerate(std::move(config)))) return nullptr;
    return peripheral;
}

bool World::PlugIn(const std::shared_ptr<Peripheral>& peripheral, Peripheral::Enumeration enumeration) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The world keeps what is plugged in, and what a test may still plug in again, so that
        // removing a camera can find its device.
        std::erase_if(peripherals_, [](const std::shared_ptr<Peripheral>& p) {
            // A use count of 1 means the list holds the only reference, so nothing can replug it.
            // Only such peripherals that are also absent are dropped.
            return p.use_count() == 1 && !p->present();
        });
        // Replug and Reenumerate pass a peripheral that is already listed, and this search keeps
        // it from being added twice.
        if (std::find(peripherals_.begin(), peripherals_.end(), peripheral) == peripherals_.end())
            peripherals_.push_back(peripheral);
    }
    // The device is copied before the enumeration is moved into the peripheral, because
    // AddUsbDevice still needs it afterwards.
    UsbDevice device = enumeration.device;
    peripheral->set_enumeration(std::move(enumeration));
    // Not under the world's lock: listeners may call back into the world.
    return tree().AddUsbDevice(device);
}

bool World::Unplug(const std::shared_ptr<Peripheral>& peripheral) {
    // Null and absent peripherals return false without asking the tree.
    if (!peripheral || !peripheral->present()) return false;
    return tree().RemoveUsbDevice(peripheral->interface_path());
}

bool World::Replug(const std::shared_ptr<Peripheral>& peripheral) {
    // A present peripheral is refused, so Replug never puts a second enumeration on top of a live
    // one.
    if (!peripheral || peripheral->present()) return false;
    // Each enumeration brings new device objects: what the last one handed out stays absent.
    return PlugIn(peripheral, Peripheral::Enumerate(peripheral->config()));
}

bool World::Reenumerate(const std::shared_ptr<Peripheral>& peripheral, PeripheralConfig next) {
    // Unplugging first makes listeners hear the removal before the arrival. If the peripheral was
    // not present, nothing changes and false is returned.
    if (!Unplug(peripheral)) return false;
    const PeripheralConfig last = peripheral->config();
    // Port and hub always come from the last enumeration, whatever `next` says.
    next.port = last.port;
    next.hub = last.hub;
    return PlugIn(peripheral, Peripheral::Enumerate(std::move(next)));
}

std::shared_ptr<Camera> World::AddCamera(CameraConfig config) {
    auto camera = std::make_shared<Camera>(std::move(config));
    std::lock_guard<std::mutex> lock(mutex_);
    // Bare cameras never enter the tree and are listed only through bare_.
    bare_.push_back(camera);
    return camera;
}

std::shared_ptr<Peripheral> World::Find(const Camera* camera) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& peripheral : peripherals_) {
        for (const auto& function : peripheral->functions()) {
            // The match is by address: the result is the peripheral whose function holds this very
            // camera object.
            if (function.camera.get() == camera) return peripheral;
        }
    }
    return nullptr;
}

void World::RemoveCamera(const std::shared_ptr<Camera>& camera) {
    if (!camera) return;
    if (camera->on_usb_device()) {
        // A camera on a USB device takes its whole peripheral out with it. Find answers null when
        // no listed peripheral carries the camera, and Unplug then returns false.
        Unplug(Find(camera.get()));
        return;
    }
    // The flag is cleared before the camera leaves the list, so anything still holding the camera
    // sees it absent.
    camera->internal().present = false;
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(bare_, camera);
}

std::vector<std::shared_ptr<Camera>> World::Cameras() const {
    std::vector<std::shared_ptr<Camera>> cameras;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // bare_ is copied under the lock, and the tree is asked after the lock is released.
        cameras = bare_;
    }
    for (const auto& function : DevNodeWorld::Get().PresentFunctions()) {
        // Only functions that are Camera objects are listed; a peripheral's other functions are
        // skipped.
        if (auto camera = std::dynamic_pointer_cast<Camera>(function)) cameras.push_back(std::move(camera));
    }
    return cameras;
}

void World::RemoveAllCameras() {
    // A snapshot is taken first, because RemoveCamera locks the mutex itself and unplugging
    // changes the tree.
    std::vector<std::shared_ptr<Camera>> cameras = Cameras();
    for (const auto& camera : cameras) RemoveCamera(camera);
    std::lock_guard<std::mutex> lock(mutex_);
    enumerator_result_ = S_OK;
}

void World::SetClassEnumeratorResult(HRESULT hr) {
    std::lock_guard<std::mutex> lock(mutex_);
    enumerator_result_ = hr;
}

HRESULT World::class_enumerator_result() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return enumerator_result_;
}

void World::Reset() {
    // The tree is reset outside the world's lock, in the same way AddUsbDevice is called in
    // PlugIn.
    tree().Reset();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& camera : bare_) camera->internal().present = false;
    bare_.clear();
    // Clearing peripherals_ drops the world's references, so a peripheral that nothing else holds
    // is destroyed here.
    peripherals_.clear();
    enumerator_result_ = S_OK;
}

}  // namespace orvane::platform::sim
