// The update API over a serial line: one addressed device on a shared COM port.
#pragma once

#include <cstdint>

#include "src/uart/uart_link.h"
#include "src/update/usb_mic_fw_update_api.h"

// One device found on the line: the Identify reply data, byte for byte. Address 0 marks an
// empty entry.
struct UartDeviceListEntry {
    uint8_t address;
    uint8_t status;
    uint8_t id[16];
};
static_assert(sizeof(UartDeviceListEntry) == 18);

constexpr int kUartDeviceListSize = 10;

class UartMicFwUpdateApiImp;
// The process's serial API object while the command line holds one.
extern UartMicFwUpdateApiImp* UartApiInstance;

class UartMicFwUpdateApiImp : public UsbMicFwUpdateApiCommon {
  public:
    static constexpr int kIdleStepMs = 6000;

    UartMicFwUpdateApiImp();
    UartMicFwUpdateApiImp(const UartMicFwUpdateApiImp&) = delete;
    UartMicFwUpdateApiImp& operator=(const UartMicFwUpdateApiImp&) = delete;

    bool OpenDevice() override;
    bool ReadDeviceVersion() override;
    bool IsDeviceMatched() override;
    bool IsPackageNewer() override;
    int Update() override;
    int GetDeviceCount() override;
    bool IsDeviceOccupied() override;
    int AddDeviceId(int vid, int pid) override;
    UartDeviceListEntry* ListDevices() override;
    void SetPort(const char* port) override;
    void SetAddress(int address) override;

    virtual ~UartMicFwUpdateApiImp();
    // Text command by its form ("runcmd:...", "start update:", "stop update:"); len counts
    // the NUL. 1 when acknowledged, else 0.
    virtual int SendCommand(const char* text, int len, int timeoutMs);
    virtual int SendFile(const wchar_t* localPath, const char* remoteName);
    virtual uint8_t* SendReadRequest(const char* path, int offset);
    virtual uint8_t* GetRxBuffer();

    // Reads /etc/os-release in pieces into mDeviceInfo: 0, or -249 when the record is not valid.
    int ReadDeviceOsRelease();

    // Shorter waits for tests.
    void SetTimeouts(const UartTimeouts& timeouts);
    UartLink* Link() { return mLink; }

  private:
    UartDeviceListEntry mList[kUartDeviceListSize] = {};
    UartLink* mLink = nullptr;
    int mListCount = 0;
    const char* mPortName = nullptr;
};
