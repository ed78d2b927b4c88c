// USB devices as the library reports them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/export.h"

namespace orvane {

// The kind of one function of a USB device, as stored in Device::type.
enum DeviceType : uint32_t {
    kCamera = 0,
    kAudioCapture = 1,
    kAudioRender = 2,
    kHid = 3,
    kDisk = 4,
};

// Which function of a device a firmware updater opens; the same numbers as DeviceType.
enum class FirewareType : uint32_t {
    kCamera = DeviceType::kCamera,
    kAudioCapture = DeviceType::kAudioCapture,
    kAudioRender = DeviceType::kAudioRender,
    kHid = DeviceType::kHid,
    kDisk = DeviceType::kDisk,
};

// One function of a USB device; copied member by member.
struct Device {
    std::string instance_id;
    // The list of device interface paths exactly as the system gives it: each path ends with a
    // NUL and one more NUL ends the list. Read as a C string it is the first path.
    std::string interface_path;
    std::string name;
    uint32_t type = kCamera;
};

class ORVANE_EXPORT Endpoint {
  public:
    Endpoint();
    Endpoint(const Endpoint& other);
    // No move: a move copies.
    Endpoint& operator=(const Endpoint& other);

    virtual std::string unique_id() const;
    virtual uint8_t port() const;
    virtual uint8_t hub() const;
    virtual uint16_t pid() const;
    virtual uint16_t vid() const;
    virtual std::string name() const;
    virtual void set_unique_id(const std::string& unique_id);
    virtual void set_port(uint8_t port);
    virtual void set_hub(uint8_t hub);
    virtual void set_pid(uint16_t pid);
    virtual void set_vid(uint16_t vid);
    virtual void set_name(const std::string& name);
    virtual ~Endpoint();

  private:
    std::string unique_id_;
    uint8_t port_ = 0;
    uint8_t hub_ = 0;
    uint16_t pid_ = 0;
    uint16_t vid_ = 0;
    std::string name_;
};

class ORVANE_EXPORT UsbEndpoint : public Endpoint {
  public:
    UsbEndpoint();
    UsbEndpoint(const UsbEndpoint& other);
    // Copies the Endpoint fields and takes over the function list; the source's list is left empty.
    UsbEndpoint(UsbEndpoint&& other);
    UsbEndpoint& operator=(const UsbEndpoint& other);
    UsbEndpoint& operator=(UsbEndpoint&& other);
    ~UsbEndpoint() override;

    std::vector<Device> subdevices() const;
    void set_subdevices(const std::vector<Device>& subdevices);

  private:
    std::vector<Device> subdevices_;
};

// Offered to hosts; nothing in the library creates one.
class ORVANE_EXPORT StorageEndpoint : public Endpoint {
  public:
    StorageEndpoint();
    StorageEndpoint(const StorageEndpoint& other);
    // No move: a move copies and the source keeps its values.
    StorageEndpoint& operator=(const StorageEndpoint& other);
    ~StorageEndpoint() override;

    int32_t number() const;
    void set_number(int32_t number);

  private:
    int32_t number_ = -1;
};

}  // namespace orvane
