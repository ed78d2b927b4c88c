// The simulated device world: one world with one control API for tests and the demo.
//
// A USB peripheral sits at a port and a hub and has functions (PeripheralConfig). Plugging it in
// puts its device node and its function nodes into the device-node tree (what SetupAPI and the
// Configuration Manager see) and each camera function into the video input category (what the
// system device enumerator lists); removing it takes them all out again. Every service lists what
// is in the tree at the moment it is asked, so none of them can lag behind another. Listeners
// hear each interface that arrives or leaves, with its class and path, on the thread that makes
// the change, after the change (the USB device's own interface first on arrival, last on
// removal); the hot-plug monitor's device broadcasts are made from them.
//
// A bare camera (AddCamera) is a camera that no USB device carries: it is listed in the video
// input category with the "DevicePath" its configuration gives, and the device tree does not
// know it. Raw node trees and per-node faults stay with DevNodeWorld, which is this world's tree.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "orvane/platform/sim/camera.h"
#include "orvane/platform/sim/devnode_world.h"
#include "orvane/platform/sim/peripheral.h"

namespace orvane::platform::sim {

class World {
  public:
    static World& Get();

    // Plugs a new peripheral in; null when the tree refuses it (a USB path or an instance id
    // already present, such as a second device with the same ids and serial at one place).
    std::shared_ptr<Peripheral> Plug(PeripheralConfig config);
    // Takes it out of every service; false when it was not plugged in.
    bool Unplug(const std::shared_ptr<Peripheral>& peripheral);
    // Plugs it in again as it was configured last, with new cameras; false when it is present or
    // the tree refuses it.
    bool Replug(const std::shared_ptr<Peripheral>& peripheral);
    // Leaves and comes back at the same port and hub with `next` (other ids, functions, camera
    // firmware): listeners hear the removal, then the arrival. False when it was not plugged in
    // or the tree refuses `next` (it is then absent).
    bool Reenumerate(const std::shared_ptr<Peripheral>& peripheral, PeripheralConfig next);

    std::shared_ptr<Camera> AddCamera(CameraConfig config);
    // A bare camera leaves the category; a camera on a USB device leaves with its device.
    void RemoveCamera(const std::shared_ptr<Camera>& camera);
    // Every camera of the video input category, bare ones first, then those present on USB
    // devices in the order the devices were plugged in.
    std::vector<std::shared_ptr<Camera>> Cameras() const;
    // Removes every camera (unplugging the USB devices that carry one) and the enumerator fault.
    void RemoveAllCameras();
    // The system device enumerator's CreateClassEnumerator answers this for the video category
    // when it is not S_OK (S_OK: normal behaviour).
    void SetClassEnumeratorResult(HRESULT hr);
    HRESULT class_enumerator_result() const;

    int AddListener(DevNodeListener listener) { return tree().AddListener(std::move(listener)); }
    void RemoveListener(int token) { tree().RemoveListener(token); }

    // Unplugs everything, removes the bare cameras and clears every fault.
    void Reset();

    DevNodeWorld& tree() { return DevNodeWorld::Get(); }

  private:
    World() = default;
    std::shared_ptr<Peripheral> Find(const Camera* camera) const;
    bool PlugIn(const std::shared_ptr<Peripheral>& peripheral, Peripheral::Enumeration enumeration);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Camera>> bare_;
    std::vector<std::shared_ptr<Peripheral>> peripherals_;
    HRESULT enumerator_result_ = S_OK;
};

}  // namespace orvane::platform::sim
