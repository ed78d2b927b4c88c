// The middle layer of capture-device information: one device's capability list, cached, and
// the capability queries answered from it. The platform layer builds the list.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "orvane/capture_capability.h"
#include "orvane/device_info.h"
#include "orvane/src/capture_capability_compare.h"

namespace orvane {

// Equal after lower-casing each byte with the C library's tolower.
bool EqualsIgnoreCase(std::string a, std::string b);

class DeviceInfoImpl : public DeviceInfo {
  public:
    DeviceInfoImpl();
    ~DeviceInfoImpl() override;
    DeviceInfoImpl(const DeviceInfoImpl&) = delete;
    DeviceInfoImpl& operator=(const DeviceInfoImpl&) = delete;

    int32_t CapabilityCount(const char* deviceUniqueIdUTF8) override;
    int32_t GetCapability(const char* deviceUniqueIdUTF8, uint32_t deviceCapabilityNumber,
                          CaptureCapability* capability) override;
    int32_t GetCapabilities(const char* deviceUniqueIdUTF8,
                            std::vector<CaptureCapability>* capabilities) override;
    int32_t FindBestCapability(const char* deviceUniqueIdUTF8, const CaptureCapability& requested,
                               CaptureCapability* resulting) override;

    // 0 when the object is usable, -1 otherwise.
    virtual int32_t Init() = 0;
    // Rebuilds `capabilities` for the device, with cache_mutex held: the number of capabilities
    // (the id is then cached), or -1 with no device cached.
    virtual int32_t CreateCapabilityMap(const char* device_unique_id) = 0;

  protected:
    // True when the cached list is that of the device; rebuilds it otherwise. Needs cache_mutex.
    bool CacheIsCurrent(const char* device_unique_id, int32_t* rebuild_result);

    std::vector<CaptureCapability> capabilities;
    std::mutex cache_mutex;
    char* last_device_unique_id = nullptr;  // malloc'd copy, or null
    uint32_t last_device_unique_id_length = 0;
};

}  // namespace orvane
