// HID interfaces of real devices through the kernel's hidraw nodes.
#pragma once

#include <optional>
#include <string>

#include "platform/hid.h"

namespace platform {

// What sysfs tells about one hidraw node.
struct HidrawNodeInfo {
    std::string node;  // "hidraw3"
    HidAttributes attributes;
    int interfaceNumber = -1;  // USB interface, -1 when not a USB interface
};

class HidrawBackend : public HidBackend {
  public:
    // sysRoot and devRoot stand for /sys and /dev (tests point them at a fake tree).
    explicit HidrawBackend(std::string sysRoot = "/sys", std::string devRoot = "/dev");

    std::vector<std::wstring> ListInterfaces() override;
    bool GetAttributes(const std::wstring& path, HidAttributes* out) override;
    std::unique_ptr<HidHandle> Open(const std::wstring& path) override;

    // The node behind an interface path ("...#hidraw3#..." or "<devRoot>/hidraw3").
    std::optional<std::string> NodeOfPath(const std::wstring& path) const;
    std::optional<HidrawNodeInfo> ReadNode(const std::string& node) const;
    // The interface path built for a node: \\?\hid#vid_XXXX&pid_XXXX&mi_NN#hidrawN#{class}.
    static std::wstring InterfacePath(const HidrawNodeInfo& info);

  private:
    std::string mSysRoot;
    std::string mDevRoot;
};

}  // namespace platform
