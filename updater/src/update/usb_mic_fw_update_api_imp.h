// The update API over USB HID.
#pragma once

#include <string>

#include "src/update/usb_mic_fw_update_api.h"

class UsbMicFwUpdateApiImp final : public UsbMicFwUpdateApiCommon {
  public:
    // Reads UsbDevCfg.ini beside the executable.
    UsbMicFwUpdateApiImp();
    // Reads UsbDevCfg.ini in configDirectory (which ends in a separator).
    explicit UsbMicFwUpdateApiImp(const std::wstring& configDirectory);
    // Sends the closing Reset message; the HID device itself stays open.
    ~UsbMicFwUpdateApiImp();

    bool OpenDevice() override;
    bool ReadDeviceVersion() override;
    bool IsDeviceMatched() override;
    bool IsPackageNewer() override;
    int Update() override;
    int GetDeviceCount() override;
    bool IsDeviceOccupied() override;
    int AddDeviceId(int vid, int pid) override;
    void SetPort(const char* port) override;

    // 0, or -249 when the record read is not valid.
    int ReadDeviceOsRelease();

    static constexpr int kIdleStepMs = 2500;
    static constexpr uint32_t kChunkSize = 456;
    static constexpr int kMaxChunks = 8;

  private:
    // Adds the identities that UsbDevCfg.ini in directory lists to DeviceIdTable.
    void ReadConfig(const std::wstring& directory);

    int mVersionRead = 0;
};

extern UsbMicFwUpdateApiImp* UsbApiInstance;
