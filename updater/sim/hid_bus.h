// The simulated HID interfaces of the machine: microphone arrays and any other HID
// interfaces a test puts there. Serves as the HID backend in process.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/hid.h"
#include "sim/hid_device.h"

namespace sim {

// The vendor and product ID of built-in identity index (0 to 7; 0 and 7 are recovery mode).
std::pair<uint16_t, uint16_t> BuiltinIdentity(int index);

class SimHidBus : public platform::HidBackend, public std::enable_shared_from_this<SimHidBus> {
  public:
    std::shared_ptr<SimHidDevice> AddDevice(SimHidDevice::Config config,
                                            std::shared_ptr<DeviceCore> core = nullptr);
    // A microphone array with an identity and the usual interface number.
    std::shared_ptr<SimHidDevice> AddMicArray(uint16_t vid, uint16_t pid,
                                              std::shared_ptr<DeviceCore> core = nullptr);
    // The same with a built-in identity (see BuiltinIdentity).
    std::shared_ptr<SimHidDevice> AddMicArray(int identity, std::shared_ptr<DeviceCore> core = nullptr);
    // An interface of some other device (keyboard, another function): listed, never answers.
    void AddOtherInterface(const std::wstring& path, platform::HidAttributes attributes);
    std::vector<std::shared_ptr<SimHidDevice>> devices();

    std::vector<std::wstring> ListInterfaces() override;
    bool GetAttributes(const std::wstring& path, platform::HidAttributes* out) override;
    std::unique_ptr<platform::HidHandle> Open(const std::wstring& path) override;

    // The present microphone array at this path (paths compare without regard to case).
    std::shared_ptr<SimHidDevice> Find(const std::wstring& path);

  private:
    struct Other {
        std::wstring path;
        platform::HidAttributes attributes;
    };
    std::mutex mMutex;
    std::vector<std::shared_ptr<SimHidDevice>> mDevices;
    std::vector<Other> mOthers;
};

}  // namespace sim
