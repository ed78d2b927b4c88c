// A simulated USB peripheral: a device at a port and a hub with its functions (cameras, HID, a
// disk, audio endpoints), as the world plugs it into the device-node tree. The handle stays with
// the physical device while it is unplugged, plugged in again or re-enumerated.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane/platform/sim/camera.h"
#include "orvane/platform/sim/devnode_world.h"

namespace orvane::platform::sim {

enum class FunctionKind { kCamera, kHid, kDisk, kAudioCapture, kAudioRender };

// One function of a peripheral, one device node below the USB device's own.
struct FunctionConfig {
    FunctionKind kind = FunctionKind::kCamera;
    // kCamera: the camera behind the function. Its "DevicePath" is the function's interface path,
    // whatever device_path says.
    CameraConfig camera;
    // kCamera: scripts a new camera (its firmware's controls, say) before the system sees it.
    std::function<void(Camera&)> prepare;
    // Other kinds: makes the object hung on the function's node (a disk with its volume) from
    // the function's interface path, at each enumeration.
    std::function<std::shared_ptr<NodeFunction>(const std::wstring& interface_path)> make_device;
    // Defaults by kind: the camera's friendly name or a name of the kind; setup classes "Camera",
    // "HIDClass", "DiskDrive", "AudioEndpoint"; an interface path made from the peripheral's ids
    // and the function's place, as the system makes them.
    std::optional<std::wstring> name;
    std::optional<std::wstring> setup_class;
    std::optional<std::wstring> interface_path;
};

FunctionConfig CameraFunction(CameraConfig camera = {});
FunctionConfig HidFunction();
FunctionConfig DiskFunction();

struct PeripheralConfig {
    int port = 1;
    int hub = 1;
    std::uint16_t vid = 0x1234;
    std::uint16_t pid = 0x5678;
    // Empty: one made from the port and the hub, as the system names a device without a serial
    // number, so the device keeps its paths when it comes back at the same place.
    std::wstring serial;
    std::optional<std::wstring> name;  // the USB device node's friendly name
    std::vector<FunctionConfig> functions = {FunctionConfig{}};
};

// A peripheral with one camera function.
PeripheralConfig UsbCamera(CameraConfig camera = {}, int port = 1, int hub = 1);

class Peripheral {
  public:
    // The functions of the present enumeration, in the order of the configuration.
    struct Function {
        FunctionKind kind;
        std::wstring instance_id;
        std::wstring interface_path;
        std::shared_ptr<Camera> camera;        // kCamera only
        std::shared_ptr<NodeFunction> device;  // what make_device made
    };

    PeripheralConfig config() const;
    // The path of its USB device interface, and the instance id of its device node.
    std::wstring interface_path() const;
    std::wstring instance_id() const;
    bool present() const;
    std::vector<Function> functions() const;
    // The cameras of the present enumeration (the first one, or null).
    std::vector<std::shared_ptr<Camera>> cameras() const;
    std::shared_ptr<Camera> camera() const;

    // Used by the world: the node tree of `config`, with new cameras for its camera functions.
    struct Enumeration {
        PeripheralConfig config;
        UsbDevice device;
        std::vector<Function> functions;
        std::shared_ptr<NodeFunction> token;  // hung on the USB device's node
    };
    static Enumeration Enumerate(PeripheralConfig config);
    void set_enumeration(Enumeration enumeration);

  private:
    mutable std::mutex mutex_;
    Enumeration enumeration_;
};

}  // namespace orvane::platform::sim
