// Capture-device information: the video capture devices and their capture formats.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane/capture_capability.h"
#include "orvane/export.h"

namespace orvane {

// Made by Factory::CreateDeviceInfo; the host owns it and deletes it.
class ORVANE_EXPORT DeviceInfo {
  public:
    DeviceInfo();
    DeviceInfo(const DeviceInfo& other);
    DeviceInfo& operator=(const DeviceInfo& other);

    virtual uint32_t DeviceCount() = 0;
    // Fills the buffers whose size is not 0; 0 for a listed index, -1 otherwise.
    virtual int32_t GetDeviceByIndex(uint32_t deviceNumber, char* deviceNameUTF8, uint32_t deviceNameLength,
                                     char* deviceUniqueIdUTF8, uint32_t deviceUniqueIdUTF8Length,
                                     char* productUniqueIdUTF8, uint32_t productUniqueIdUTF8Length) = 0;
    virtual int32_t CapabilityCount(const char* deviceUniqueIdUTF8) = 0;
    virtual int32_t GetCapability(const char* deviceUniqueIdUTF8, uint32_t deviceCapabilityNumber,
                                  CaptureCapability* capability) = 0;
    virtual int32_t GetCapabilities(const char* deviceUniqueIdUTF8,
                                    std::vector<CaptureCapability>* capabilities) = 0;
    // The index of the chosen capability, copied to *resulting; -1 when none fits.
    virtual int32_t FindBestCapability(const char* deviceUniqueIdUTF8, const CaptureCapability& requested,
                                       CaptureCapability* resulting) = 0;
    virtual int32_t ShowSettingsDialog(const char* deviceUniqueIdUTF8, const char* dialogTitleUTF8,
                                       void* parentWindow, uint32_t positionX, uint32_t positionY) = 0;
    virtual ~DeviceInfo();
};

}  // namespace orvane
