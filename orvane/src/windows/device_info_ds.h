// Capture-device information over DirectShow: the video input devices, a device's capture
// filter, its capability list with the records that set a chosen format, its property pages.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "orvane/capture_capability.h"
#include "orvane/platform/dshow/dshow.h"
#include "orvane/src/device_info_impl.h"

namespace orvane {

// Kept beside each listed capability.
struct StreamCapsRecord {
    CaptureCapability capability;
    int32_t stream_caps_index;   // index for IAMStreamConfig::GetStreamCaps
    int32_t frame_rate_control;  // bool: max_fps came from the frame-rate list
};

// The pixel format of a media subtype; kUnspecified for a subtype that is not listed.
int32_t SubtypeToPixelFormat(const GUID& subtype);

// The "usb#vid_xxxx&pid_yyyy" part of a device path, or the empty string.
void ProductIdFromDevicePath(const char* device_path, char* out, uint32_t out_size);

class DeviceInfoDS : public DeviceInfoImpl {
  public:
    DeviceInfoDS();
    ~DeviceInfoDS() override;

    uint32_t DeviceCount() override;
    int32_t GetDeviceByIndex(uint32_t deviceNumber, char* deviceNameUTF8, uint32_t deviceNameLength,
                             char* deviceUniqueIdUTF8, uint32_t deviceUniqueIdUTF8Length,
                             char* productUniqueIdUTF8, uint32_t productUniqueIdUTF8Length) override;
    int32_t ShowSettingsDialog(const char* deviceUniqueIdUTF8, const char* dialogTitleUTF8,
                               void* parentWindow, uint32_t positionX, uint32_t positionY) override;
    int32_t Init() override;
    int32_t CreateCapabilityMap(const char* device_unique_id) override;

    // The listing; callers hold ds_mutex. The number of listed devices, 0 when the category
    // cannot be enumerated, -1 when a text of the wanted device does not convert.
    int32_t GetDeviceInfo(uint32_t deviceNumber, char* deviceNameUTF8, uint32_t deviceNameLength,
                          char* deviceUniqueIdUTF8, uint32_t deviceUniqueIdUTF8Length,
                          char* productUniqueIdUTF8, uint32_t productUniqueIdUTF8Length);
    // The device's capture filter with a reference for the caller, or null. Takes no lock.
    IBaseFilter* GetDeviceFilter(const char* deviceUniqueIdUTF8, char* productUniqueIdUTF8 = nullptr,
                                 uint32_t productUniqueIdUTF8Length = 0);
    int32_t GetStreamCapsRecord(int32_t capability_index, StreamCapsRecord* out);

  private:
    ICreateDevEnum* device_enumerator = nullptr;
    bool com_initialized = true;
    std::vector<StreamCapsRecord> stream_caps;
    std::mutex ds_mutex;
};

}  // namespace orvane
